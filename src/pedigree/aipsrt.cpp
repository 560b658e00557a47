#include "pedigree/aipsrt.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "pedigree/aipsrt_mod.hpp"
#include "pedigree/aipsrt_trim.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <unistd.h>
#include <vector>

namespace ondrel {

namespace {

constexpr std::size_t npos = std::string::npos;
constexpr std::size_t line_width = 4096; // a longer pedigree line is read as its first 4096 characters

// Blanks and commas of a quoted name become "_"; the quotes become blanks.
void unquote(std::string &line, const std::function<void()> &notice) {
  for (std::size_t q = line.find('"'); q != npos; q = line.find('"', q)) {
    const std::size_t close = line.find('"', q + 1);
    if (close != npos) {
      for (std::size_t k = q + 1; k < close; ++k)
        if (line[k] == ' ' || line[k] == ',') {
          line[k] = '_';
          notice();
        }
      line[close] = ' ';
    }
    line[q] = ' ';
  }
}

// The CSV steps: leading fields dropped, blanks next to commas removed and blanks inside names made
// "_", empty fields given "0". False when nothing is left for a leading field to drop.
bool csv_fields(std::string &line, i8b cskip, const std::function<void()> &notice) {
  std::size_t col = 0;
  for (i8b k = 0; k < cskip; ++k) {
    const std::size_t b = line.find_first_not_of(' ', col);
    if (b == npos)
      return false;
    const std::size_t c = line.find(',', b);
    if (c == npos) {
      col = b;
      break;
    }
    col = c + 1;
  }
  line.erase(0, col);
  std::size_t end = rtrim_view(line).size();
  for (std::size_t b = line.find(' '); b != npos && b < end; b = line.find(' ', b)) {
    if (b == 0 || line[b + 1] == ' ' || line[b + 1] == ',' || line[b - 1] == ',') {
      const bool short_line = end < 4;
      line.erase(b, 1);
      --end;
      if (short_line)
        break;
    } else {
      line[b++] = '_';
      notice();
    }
  }
  for (std::size_t c = line.find(",,"); c != npos; c = line.find(",,", c))
    line.insert(c + 1, "0");
  return true;
}

// At most four commas become field breaks; a run of empty fields reads as unknown parents ("*"), and
// the text after the run moves right as far as it reaches. True when a run was met.
bool comma_rounds(std::string &line) {
  bool run = false;
  for (int round = 0; round < 4; ++round) {
    const std::size_t c = line.find(',');
    if (c == npos)
      break;
    const std::string_view at = std::string_view(line).substr(c);
    if (at.starts_with(",,,,")) {
      line.replace(c, 3, " * * *");
    } else if (at.starts_with(",,,")) {
      line.replace(c, 2, " * *");
    } else if (at.starts_with(",,")) {
      line.replace(c, 1, " *");
    } else if (at.starts_with(", ,")) {
      line.replace(c, 2, " *");
    } else {
      line[c] = ' ';
      continue;
    }
    run = true;
  }
  return run;
}

// Nothing but blanks after `end`: the line ends there and `fill` is written after it.
void fill_missing(std::string &line, std::size_t end, std::string_view fill) {
  if (line.find_first_not_of(' ', end) == npos) {
    line.resize(end);
    line.append(fill);
  }
}

} // namespace

void l_readline(error_handler &eh, pedigree_sort_line &s, const pedigree_read_options &opt) {
  eht_scope scope(eh, "L_READLINE");
  std::string &line = s.line;
  s.status = 0;
  line.resize(rtrim_view(line).size());
  // Once per run: a pedigree of a million lines with two-word names would otherwise give a million.
  const std::function<void()> blank_notice = [&] {
    if (!s.blank_notice)
      eh.eht_add({.message = "Embedded blank in Pedigree Name changed to _", .etype = ehs_notice});
    s.blank_notice = true;
  };
  if (opt.csv && !csv_fields(line, opt.cskip, blank_notice)) {
    s.status = 1;
    return;
  }
  unquote(line, blank_notice);
  std::replace(line.begin(), line.end(), '\t', ',');
  if (comma_rounds(line) && !s.comma_notice) {
    s.comma_notice = true;
    eh.eht_add({.message = "Multiple successive COMMAs/TABs imply unknown parent", .etype = ehs_notice});
  }
  if (line.find_first_not_of(' ') == npos) {
    s.status = 1; // a CSV line of leading fields only
    return;
  }
  std::size_t pos = 0, end = 0;
  l_get_tag(line, pos, end, false, s.identity, opt.upcase);
  fill_missing(line, end, " 0 0");
  pos = end;
  l_get_tag(line, pos, end, true, s.sire, opt.upcase);
  fill_missing(line, end, " 0");
  pos = end;
  l_get_tag(line, pos, end, true, s.dam, opt.upcase);
  const std::size_t rest = line.find_first_not_of(' ', end);
  s.rest.assign(rest == npos ? std::string_view() : rtrim_view(std::string_view(line).substr(rest)));
  if (s.rest.size() > sort_field_width)
    s.rest.resize(sort_field_width);
}

namespace {

// One sorting run.
class pedigree_sort {
public:
  pedigree_sort(error_handler &eh, std::string_view file, const pedigree_sort_options &opt)
      : eh_(eh), opt_(opt), file_(rtrim_view(file)) {}
  ~pedigree_sort() {
    if (trim_.unit > 0)
      io_close(trim_.unit);
    if (in_ > 0)
      io_close(in_);
    if (out_ > 0)
      io_close(out_, true);
  }

  void run(std::string &sorted_name, json_core &json, const json_value *root, const json_value *node) {
    handle_trim_info(eh_, json, root, node, trim_);
    if (eh_.terminate)
      return;
    open_and_check_file(
        eh_, {.new_unit = &in_, .stem = file_, .form = "formatted", .status = "old", .action = "read"});
    if (eh_.terminate)
      return;
    sorted_name = file_ + (trim_.field >= 1 ? ".TRM" : ".SRT");
    if (!open_copy(sorted_name) || !copy_header() || !start_table())
      return;
    if (!read_lines() || !after_reading() || !trim() || !order())
      return;
    for (i8b i = 1; i <= t_.n; ++i)
      if (!t_.written(i))
        write(i);
    if (!finish(sorted_name))
      return;
    eh_.eht_add({.message = "sorted pedigree written to: " + sorted_name + ", first " +
                            to_string_integer_i8b(written_parents_ > 0 ? written_parents_ : K_ - 1) +
                            " rows include all parents and base individuals",
                 .etype = ehs_notice});
  }

private:
  // The copy goes to a new file beside the sorted name; it takes that name only at the end.
  bool open_copy(const std::string &sorted_name) {
    io_settings s;
    s.form = io_form::formatted;
    s.action = io_action::write;
    s.status = io_file_status::new_file;
    for (int k = 0; k < 100; ++k) {
      temp_ = sorted_name + "." + to_string_integer_i8b(static_cast<i8b>(::getpid())) + "_" + to_string_integer_i8b(k) + ".tmp";
      const int st = io_open_new_unit(out_, temp_, s);
      if (st == io_ok)
        return true;
      out_ = 0;
      if (st != io_err_file_exists)
        break;
    }
    eh_.eht_add({.message = "unable to open file " + sorted_name, .etype = ehs_error, .terminate = true});
    return false;
  }

  bool copy_header() {
    std::string line;
    for (i8b k = 1; k <= opt_.skip; ++k) {
      if (io_read_line(in_, line) != io_ok) {
        eh_.eht_add({.message = "error reading from file " + file_,
                     .etype = ehs_error,
                     .ecode = ehc_io,
                     .terminate = true});
        return false;
      }
      put(rtrim_view(line));
    }
    return true;
  }

  bool start_table() {
    // Room reserved (not touched) for about one identity per 16 bytes of the file, so that a large
    // pedigree is not copied while its table grows.
    io_inquiry q;
    const i8b bytes = io_inquire_file(file_, q) == io_ok ? q.size : 0;
    t_.create(std::clamp<i8b>(bytes / 16, 500, i8b{1} << 26));
    if (l_insert(eh_, t_, "0", 1, 1, 0, "", false) == 0)
      return false;
    t_.ident(1, 1) = 1;
    K_ = 1;
    return true;
  }

  // The next line that is not blank once its comment is removed; false at the end of the file.
  bool next_line() {
    std::string &line = s_.line;
    while (true) {
      const int st = io_read_line(in_, line);
      if (st != io_ok) {
        // A read error would leave the sorted copy short of the rest of the file.
        if (st != io_end_of_file)
          eh_.eht_add({.message = "error reading from file " + file_,
                       .etype = ehs_error,
                       .ecode = ehc_io,
                       .terminate = true});
        return false;
      }
      ++L_;
      if (line.size() > line_width)
        line.resize(line_width);
      if (L_ % 100000 == 0) {
        std::string text;
        write_list({"Sort Pedigree", t_.n, rtrim_view(line)}, text, false);
        io_write_line(unit_stdout, text);
      }
      if (const std::size_t hash = line.find('#'); hash != npos)
        line.resize(hash);
      if (!is_blank(line))
        return true;
    }
  }

  void place(i8b id) {
    if (t_.ident(1, id) != 0)
      return;
    ++K_;
    t_.ident(8, K_) = id;
    t_.ident(1, id) = 1;
  }

  // The identity named `name`, inserted when new; 0 when storage failed.
  i8b find_or_insert(const std::string &name, i8b rest_mode) {
    const i8b id = l_qfind(t_, name);
    return id != 0 ? id : l_insert(eh_, t_, name, 1, 1, rest_mode, "", opt_.read.upcase);
  }

  void fail(const std::string &text) {
    eh_.eht_add({.message = text, .etype = ehs_error, .ecode = ehc_io, .terminate = true});
  }

  bool read_lines() {
    while (next_line()) {
      l_readline(eh_, s_, opt_.read);
      if (s_.status == 1)
        continue;
      if (t_.n <= opt_.groups) {
        if (!group_line())
          return false;
        continue;
      }
      if (!is_blank(s_.rest)) {
        if (first_rest_.empty())
          first_rest_ = s_.rest;
        else if (s_.rest != first_rest_ && second_rest_.empty())
          second_rest_ = s_.rest;
      }
      l_prefetch(t_, s_.dam);
      l_prefetch(t_, s_.sire);
      l_prefetch(t_, s_.identity);
      const i8b d = find_or_insert(s_.dam, 0);
      if (d == 0)
        return false;
      place(d);
      const i8b s = find_or_insert(s_.sire, -d);
      if (s == 0)
        return false;
      place(s);
      const i8b i = l_qfind(t_, s_.identity);
      if (i == 0) {
        if (l_insert(eh_, t_, s_.identity, s, d, 1, s_.rest, opt_.read.upcase) == 0)
          return false;
        continue;
      }
      if (!known_identity(i, s, d))
        return false;
    }
    return !eh_.terminate;
  }

  bool group_line() {
    if (s_.sire != s_.dam && s_.dam != "0")
      eh_.eht_add(
          {.message = "Invalid 'parent' for genetic group " + s_.line.substr(0, 20), .etype = ehs_warning});
    if (l_qfind(t_, s_.identity) != 0)
      return true;
    const i8b g = l_insert(eh_, t_, s_.identity, 1, 1, 0, "", opt_.read.upcase);
    if (g == 0)
      return false;
    place(g);
    return true;
  }

  // A line of an identity met before, with parents s and d.
  bool known_identity(i8b i, i8b s, i8b d) {
    const i8b s0 = t_.ident(2, i), d0 = t_.ident(3, i);
    if (s == i || d == i) {
      eh_.eht_add({.message = "an individual cannot be its own parent, faulty pedigree line " + to_string_integer_i8b(L_) +
                              ": " + std::string(rtrim_view(s_.line)),
                   .etype = ehs_note});
      if (errors_++ >= 30) {
        fail("failed to process the pedigree file " + file_);
        return false;
      }
    } else if (s == s0 && d == d0 && s * d >= 2) {
      if (!opt_.read.repeat)
        ++duplicates_;
    } else if (s0 == 1 && d0 == 1) {
      t_.ident(2, i) = s;
      t_.ident(3, i) = d;
      ++respecified_;
      if (!is_blank(s_.rest)) {
        t_.tags.push_back(s_.rest);
        t_.ident(6, i) = t_.next_slot++;
      }
    } else if (s == 1 && d == 1) {
      eh_.eht_add({.message = "respecification of " + s_.identity + " as a base animal at line " + to_string_integer_i8b(L_) +
                              " is ignored",
                   .etype = ehs_note});
    } else {
      eh_.eht_add({.message = "contradictory pedigree line " + to_string_integer_i8b(L_) + " " + s_.identity + " " + s_.sire +
                              " " + s_.dam + " was given as " + s_.identity + " " + std::string(t_.name(s0)) +
                              " " + std::string(t_.name(d0)),
                   .etype = ehs_note});
      const std::string stop = "failed to process the pedigree file,  having identified " + to_string_integer_i8b(t_.n) +
                               " individuals from " + to_string_integer_i8b(L_) + " lines of pedigree file " + file_;
      if (errors_ >= 50 || errors_++ >= L_ / 10 + 4) {
        fail(stop);
        return false;
      }
    }
    return true;
  }

  bool after_reading() {
    if (duplicates_ > 0)
      eh_.eht_add(
          {.message = "there were " + to_string_integer_i8b(duplicates_) + " duplicate lines in pedigree", .etype = ehs_note});
    if (respecified_ > 0)
      eh_.eht_add({.message = to_string_integer_i8b(respecified_) + " base animals were respecified with parentage",
                   .etype = ehs_note});
    if (errors_ > 0) {
      fail("failed to process the pedigree file " + file_);
      return false;
    }
    return true;
  }

  i8b pending(i8b k) const { return t_.ident(8, k); }
  i8b &pending(i8b k) { return t_.ident(8, k); }
  i8b sire(i8b p) const { return t_.ident(2, p); }
  i8b dam(i8b p) const { return std::abs(t_.ident(3, p)); }
  void mark_written(i8b p) { t_.ident(3, p) = -std::abs(t_.ident(3, p)); }

  void write(i8b p) {
    if (trim_.field >= 1 && t_.ident(9, p) == 0)
      return; // left out by the trimming
    sorted_line_into(line_, t_, p, first_rest_, second_rest_, opt_.groups, trim_.field);
    put(line_);
  }

  bool trim() {
    if (trim_.field < 1)
      return true;
    return trim_scan(eh_, t_, trim_) &&
           trim_pedigree(eh_, t_, K_, opt_.groups, trim_, file_, first_rest_, second_rest_);
  }

  void put(std::string_view line) {
    if (io_write_line(out_, line) != io_ok)
      write_failed_ = true;
  }

  // The passes: the pending parents written once both their parents are; an entry whose parents are
  // not yet written is deferred, and deferred entries are retried first when one is written.
  bool order() {
    mark_written(1);
    i8b progress = 1, after_previous = 0;
    for (i8b D = K_; D > 1;) {
      i8b E = 1;
      for (i8b k = 2; k <= D; ++k) {
        i8b p = pending(k);
        if (t_.written(p))
          continue;
        while (true) {
          if (!t_.written(sire(p)) || !t_.written(dam(p))) {
            pending(++E) = p;
            break;
          }
          write(p);
          if (trim_.field >= 1 && t_.ident(9, p) > 0)
            ++written_parents_;
          mark_written(p);
          if (opt_.groups > 0 && progress > opt_.groups && (sire(p) == 1 || dam(p) == 1))
            eh_.eht_add({.message = std::string(t_.name(p)) + " should be assigned to a genetic group: " +
                                    std::string(t_.name(sire(p))) + std::string(t_.name(dam(p))),
                         .etype = ehs_warning});
          ++progress;
          if (E < 3)
            break;
          p = pending(E--);
          if (t_.written(p))
            break;
        }
      }
      if (progress == after_previous) {
        chain_report(D);
        return false;
      }
      after_previous = progress;
      D = E;
    }
    return true;
  }

  // Parentage runs in a cycle: the lines of the chain from the first pending entry, youngest to
  // oldest, then the error naming an identity of the cycle. No pedigree is written.
  void chain_report(i8b D) {
    const i8b ancestor = own_ancestor();
    eh_.eht_add({.message = "apparent error in pedigree relationships demonstrated in the following "
                            "pedigree chain (youngest to oldest):",
                 .etype = ehs_note});
    i8b c = pending(2), P = D;
    for (int step = 0; step < 21; ++step) {
      l_writetag(t_, c, first_rest_, second_rest_, opt_.groups, 0, 0, &eh_);
      for (i8b j = 2; j <= P; ++j)
        if (pending(j) == c) {
          pending(j) = pending(P--);
          mark_written(c);
          break;
        }
      if (!t_.written(dam(c))) {
        c = dam(c);
      } else if (!t_.written(sire(c))) {
        c = sire(c);
      } else {
        c = pending(2);
        if (P < 2)
          break;
      }
    }
    fail("failed processing the pedigree file " + file_ + ": identity " + std::string(t_.name(ancestor)) +
         " is its own ancestor");
  }

  // Unwritten parents followed from the first pending entry (dam before sire) until one repeats.
  i8b own_ancestor() const {
    std::vector<char> seen(static_cast<std::size_t>(t_.n + 1), 0);
    i8b c = pending(2);
    while (!seen[static_cast<std::size_t>(c)]) {
      seen[static_cast<std::size_t>(c)] = 1;
      if (!t_.written(dam(c)))
        c = dam(c);
      else if (!t_.written(sire(c)))
        c = sire(c);
      else
        break; // not reached: a pass without progress leaves every pending entry a pending parent
    }
    return c;
  }

  // The copy closed and renamed to the sorted name.
  bool finish(const std::string &sorted_name) {
    const i4b out = out_;
    out_ = 0;
    if (write_failed_ || io_close(out) != io_ok) {
      io_delete_file(temp_);
      fail("error writing to file " + sorted_name);
      return false;
    }
    if (io_rename_file(temp_, sorted_name) != io_ok) {
      io_delete_file(temp_);
      fail("unable to open file " + sorted_name + ": " + io_message());
      return false;
    }
    return true;
  }

  error_handler &eh_;
  const pedigree_sort_options &opt_;
  std::string file_;
  std::string temp_;
  i4b in_ = 0, out_ = 0;
  bool write_failed_ = false;
  sort_tag_table t_;
  pedigree_sort_line s_;
  std::string first_rest_, second_rest_;
  std::string line_; // the line being written, one buffer for the whole copy
  i8b K_ = 1, L_ = 0, errors_ = 0, duplicates_ = 0, respecified_ = 0, written_parents_ = 0;
  trim_settings trim_;
};

} // namespace

void aipsrt(error_handler &eh, json_core &json, const json_value *root, const json_value *node,
            std::string_view file_name, std::string &sorted_name, const pedigree_sort_options &opt) {
  eht_scope scope(eh, "AIPSRT");
  try {
    pedigree_sort(eh, file_name, opt).run(sorted_name, json, root, node);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 0});
  }
}

} // namespace ondrel
