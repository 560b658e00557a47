/*
 * Scans a list of values and levels character by character into an array, expanding ranges,
 * repeats and scaled groups in place. list_scanner works on references to the caller's text,
 * position, count and status, so results gathered before a rejection remain visible to the caller.
 * run prepares the text and offers a leading quoted name to l_from_file; if that does not supply
 * the list, scan goes through the text, storing by way of store and range_end. Both entry points
 * share this path: k7vpvclit calls attach before run, which enables continuation lines, while
 * ox_k7vpvclit stays within its text.
 */
#include "model_description/directives/k7vpvclit.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/gtline.hpp"
#include "model_description/directives/inintr.hpp"
#include "model_description/directives/level_lookup.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

constexpr i8b file_line_length = 4096; // characters of a secondary-file line that are used
constexpr i8b warn_step_below = 50;    // the step warning is given for 2 to 49 values stored

// Replaces every "..." by two blanks and a colon, the second form of the range operator.
void l_dots(std::string &text, std::size_t end) {
  std::string_view t(text.data(), std::min(end, text.size()));
  for (std::size_t at = t.find("..."); at != std::string_view::npos; at = t.find("...", at)) {
    // The replacement keeps the length, so positions into the text stay valid: "1...5" becomes "1
    // :5".
    text[at] = ' ';
    text[at + 1] = ' ';
    text[at + 2] = ':';
  }
}

// Meant for one list per object: run resets the count, group and status but not pending_, force_
// or real_mode_, so a second run would start with leftovers of the first.
class list_scanner {
public:
  list_scanner(error_handler &eh, std::string &text, i8b &position, farray1<wp> &values, i8b &count,
               bool continuous, i8b &status, std::optional<i8b> factor, const level_lookup_tables *tables)
      : eh_(eh), text_(text), pos_(position), values_(values), count_(count), status_(status),
        factor_(factor), tables_(tables), real_mode_(continuous) {}

  // The line-reader variant's connection to its input.
  void attach(bool echo, i4b &stream, std::string_view file_name, gtline_data &gd) {
    echo_ = echo;
    stream_ = &stream;
    file_name_ = file_name;
    gd_ = &gd;
  }

  void run();

private:
  error_handler &eh_;
  std::string &text_;
  i8b &pos_;
  farray1<wp> &values_;
  i8b &count_;
  i8b &status_;
  std::optional<i8b> factor_;
  const level_lookup_tables *tables_;
  // When set, a range takes its step from the last two values. Starts as `continuous`, and a
  // number written with a decimal point switches it on for the rest of the list.
  bool real_mode_;
  bool echo_ = false;
  i4b *stream_ = nullptr;
  std::string_view file_name_;
  gtline_data *gd_ = nullptr;
  std::string own_buffer_; // lines of a secondary file (host-text variant)
  i8b cap_ = 0;
  i8b lb_ = 1;
  // Carried over from one range to the next unless the colon branch of scan sets a new one.
  wp step_ = 1.0;
  // A colon was seen, so the next number is a range end and not a value of its own.
  bool pending_ = false;
  bool force_ = false;
  // Index of the first value in the open brace group, 0 when none is open.
  i8b group_ = 0;

  bool line_variant() const { return gd_ != nullptr; }
  // For a line state, the buffer can be longer than the part in use; characters past line_length
  // are not scanned.
  i8b end() const {
    const i8b n = static_cast<i8b>(text_.size());
    return line_variant() ? std::min(gd_->line_length, n) : n;
  }
  std::string_view scanned() const { return std::string_view(text_.data(), static_cast<std::size_t>(end())); }
  char at(i8b p) const { return p >= 1 && p <= end() ? text_[static_cast<std::size_t>(p - 1)] : ' '; }
  bool blank_from(i8b p) const { return inintr_detail::rest_is_blank(scanned(), p); }
  // i counts from 1 whatever the array's lower bound is.
  wp &v(i8b i) { return values_(lb_ + i - 1); }
  // A factor other than 0 makes ranges take their step from the values; quoted level names need a
  // factor of 1 or more.
  bool has_factor() const { return factor_ && *factor_ != 0; }
  bool names_levels() const { return factor_ && *factor_ >= 1; }
  std::string window(i8b first, i8b last) const {
    first = std::max<i8b>(first, 1);
    last = std::min(last, end());
    if (last < first)
      return {};
    return std::string(rtrim_view(
        scanned().substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1))));
  }

  // Numbers of the list line come through the variant's reader (the line reader's may continue on the
  // next line); those of a secondary file's line are read within that line.
  void read_number(std::string &text, i8b &p, wp &value) {
    i8b iv;
    if (!line_variant())
      ox_inintr(eh_, text, p, iv, value);
    else if (&text == &gd_->line)
      inintr(eh_, echo_, p, iv, value, nullptr, gd_, file_name_);
    else
      inintr(eh_, echo_, p, iv, value, &text);
  }
  // The operand of a repeat or a division: a number, or a quoted level name.
  bool read_operand(wp &value) {
    if (names_levels() && (at(pos_) == '"' || at(pos_) == '\'')) {
      const i8b level = ox_levnum(eh_, text_, pos_, *factor_, tables_, end());
      value = static_cast<wp>(level);
      return !eh_.terminate && level >= 0;
    }
    read_number(text_, pos_, value);
    return !eh_.terminate;
  }
  bool next_line();
  void reject() { status_ = 1; }
  void end_of_list();
  // Writes nothing when the array is full; scan turns that false into a rejection.
  bool store(wp value) {
    if (count_ >= cap_)
      return false;
    ++count_;
    v(count_) = value;
    return true;
  }
  bool range_end(wp e);
  bool l_from_file(bool &go_on);
  void read_file(i4b unit, std::string &buf, bool all, i8b field, i8b close);
  bool scan();
};

bool list_scanner::next_line() {
  // status_ serves as gtline's end flag and is then normalised to 1. The ellipses have to be
  // replaced again because text_ now holds a new line.
  gtline(eh_, echo_, *gd_, *stream_, file_name_, status_);
  if (eh_.terminate)
    return false;
  if (status_ != 0) {
    status_ = 1;
    return false;
  }
  l_dots(text_, static_cast<std::size_t>(end()));
  return true;
}

void list_scanner::end_of_list() {
  // An open group here means that no closing brace with its operator came, so its values are
  // unscaled.
  if (group_ != 0) {
    eh_.eht_add({.message = "invalid syntax on predict statement weight/values list, valid syntax example is "
                            "{10 12 : 20} / 3",
                 .etype = ehs_warning});
    status_ = 1;
  }
}

// Fills from the last stored value s towards e; s itself is already in the list. With steps taken
// from the values, "1 3 : 0" has step 2, which points away from 0, so -1 replaces it and 2, 1, 0
// follow the 3.
bool list_scanner::range_end(wp e) {
  const wp s = v(count_);
  // Neither case can advance towards e. A zero step comes from two equal values before the colon,
  // as in "5 5 : 9".
  if (e == s || step_ == 0.0)
    return false;
  if (step_ / (e - s) < 0.0) {
    if (count_ >= 2 && count_ < warn_step_below) {
      eh_.eht_add({.message = "list step size changed from " + to_string_real_wp(step_, "f8.2") + " " +
                              to_string_real_wp(s, "f8.2") + " " + to_string_real_wp(e, "f8.2"),
                   .etype = ehs_warning});
      eh_.eht_add({.message = "parsing: " + window(pos_ - 20, pos_), .etype = ehs_continuation});
    }
    step_ = e > s ? 1.0 : -1.0;
  }
  // Tested before the loop stores anything, so a range too long for the free entries is rejected
  // as a whole.
  if ((e - s) / step_ > static_cast<wp>(cap_ - count_))
    return false;
  if (step_ != 1.0) {
    const std::string notice =
        "Expanded ... " + window(pos_ - 10, pos_) + " with STEP of" + format_text("G12.4", {step_});
    eh_.eht_add({.message = rtrim_view(notice), .etype = ehs_notice});
  }
  wp value = s;
  // The 0.99 margin absorbs rounding in the running sum. For "10 12 : 20" with step 2, 18 + 1.98
  // is below 20, so 20 is stored, and 21.98 then ends the loop. For "1 3 : 6", 5 + 1.98 is beyond
  // 6 and 5 stays the last value.
  do {
    value += step_;
    if (!store(value))
      return false;
  } while (step_ > 0.0 ? value + 0.99 * step_ < e : value + 0.99 * step_ > e);
  pending_ = false;
  return true;
}

// Appends values from an open file until reading fails or the array is full. A full array gives a
// warning and leaves the status alone, unlike in scan. `all` takes the whole of each line,
// otherwise one field per line is used.
void list_scanner::read_file(i4b unit, std::string &buf, bool all, i8b field, i8b close) {
  auto exhausted = [&] {
    eh_.eht_add({.message = "Exhausted space for levels list:" + window(1, 50), .etype = ehs_warning});
  };
  while (io_read_line(unit, buf) == io_ok) {
    // The order matters: after the cut, the comment and the separators are dealt with, the trim
    // makes n the last character in use. Blanking the commas also keeps inintr from meeting a
    // trailing comma, which it reports as an error on a plain text.
    if (static_cast<i8b>(buf.size()) > file_line_length)
      buf.resize(static_cast<std::size_t>(file_line_length));
    if (const std::size_t hash = buf.find('#'); hash != std::string::npos)
      buf.resize(hash);
    std::replace(buf.begin(), buf.end(), ',', ' ');
    std::replace(buf.begin(), buf.end(), '\t', ' ');
    buf.resize(rtrim_view(buf).size());
    const i8b n = static_cast<i8b>(buf.size());
    if (n == 0 || is_blank(buf))
      continue;
    if (!all) {
      if (count_ >= cap_) {
        exhausted();
        return;
      }
      // Steps over field - 1 words. For field 2 of "10 20 30", p goes from 0 to the blank at 2 and
      // on to 3, so q becomes 4.
      std::size_t p = buf.find_first_not_of(' ');
      for (i8b skip = 1; skip < field && p != std::string::npos; ++skip) {
        p = buf.find(' ', p);
        p = p == std::string::npos ? p : buf.find_first_not_of(' ', p);
      }
      if (p == std::string::npos)
        continue; // the line ends before the field
      i8b q = static_cast<i8b>(p) + 1;
      wp value;
      read_number(buf, q, value);
      if (eh_.terminate)
        return;
      store(value);
      continue;
    }
    if (names_levels() && buf.find_first_of("\"'") != std::string::npos) {
      const std::size_t dq = buf.find('"');
      i8b q = static_cast<i8b>(dq != std::string::npos ? dq : buf.find('\'')) + 1;
      // Nothing in this loop but ox_levnum moves q, so progress along the line depends on that
      // call.
      while (q < n - 1) {
        if (count_ >= cap_) {
          exhausted();
          return;
        }
        const i8b level = ox_levnum(eh_, buf, q, *factor_, tables_, n);
        if (eh_.terminate)
          return;
        store(static_cast<wp>(level));
      }
      continue;
    }
    i8b q = 1;
    for (;;) {
      if (count_ >= cap_) {
        exhausted();
        return;
      }
      wp value;
      read_number(buf, q, value);
      if (eh_.terminate)
        return;
      // The end of the text reads as a blank, so q is n + 1 after a number that closes the line.
      // As this test comes first, a closing "NA" is stored as missing, while a missing value
      // earlier drops the rest of the line.
      if (q > n) {
        store(value);
        break;
      }
      if (value == missing_value) {
        eh_.eht_add({.message = "Ignoring non-numeric value: " +
                                std::string(rtrim_view(std::string_view(buf).substr(
                                    static_cast<std::size_t>(std::max<i8b>(q, 1) - 1), 11))),
                     .etype = ehs_warning});
        eh_.eht_add(
            {.message = "in secondary input file: " + window(1, close + 2), .etype = ehs_continuation});
        break;
      }
      store(value);
    }
  }
}

// Returns false only when the call must stop on an error. `go_on` stays true when no file was read
// and the text should be scanned as an ordinary list.
bool list_scanner::l_from_file(bool &go_on) {
  go_on = true;
  const char quote = at(pos_);
  // pos_ taken as a 0-based index is the character after the opening quote. With no closing quote,
  // or nothing between the quotes, no file is tried.
  const std::size_t found = scanned().find(quote, static_cast<std::size_t>(pos_));
  if (found == std::string_view::npos || static_cast<i8b>(found) + 1 == pos_ + 1)
    return true;
  const i8b close = static_cast<i8b>(found) + 1;
  const std::string name(
      scanned().substr(static_cast<std::size_t>(pos_), static_cast<std::size_t>(close - pos_ - 1)));
  i4b unit = -1;
  if (io_open_existing(unit, name) != io_ok) {
    eh_.eht_add({.message = "Failed to open " + name, .etype = ehs_warning});
    // A file that does not open costs a warning, and the scan resumes behind the closing quote.
    pos_ = close + 1;
    return true;
  }
  bool all = true;
  i8b field = 1;
  i8b spec_end = close;
  if (at(close + 1) == ',' && at(close + 2) == '*') {
    spec_end = close + 2;
  } else if (at(close + 1) == ',') {
    i8b q = close + 2;
    wp value;
    // read_field may blank a tab in its text, hence the copy. For 'dat',3 the name closes at 5,
    // reading starts at 7 and stops at 8, so spec_end is 7 and field is 3; a suffix that is no
    // number gives field 1.
    std::string suffix(scanned());
    i8b iv, start, stop;
    inintr_detail::read_field(suffix, q, iv, value, false, start, stop);
    spec_end = at(q) == ' ' || at(q) == ',' ? q - 1 : q;
    all = false;
    field = std::max<i8b>(iv, 1);
  }
  std::string &buf = line_variant() ? gd_->work_line : own_buffer_;
  read_file(unit, buf, all, field, close);
  // Closed, and the buffer restored, before the terminate test, so an error while reading leaves
  // neither undone.
  io_close(unit);
  if (line_variant())
    buf.resize(static_cast<std::size_t>(gtline_line_length), ' '); // the state's buffer keeps its length
  if (eh_.terminate)
    return false;
  for (i8b k = pos_; k <= std::min(spec_end, end()); ++k)
    text_[static_cast<std::size_t>(k - 1)] = ' ';
  pos_ = close;
  go_on = false;
  return true;
}

// Scans from the current position to the end of the list; false when the call is over.
bool list_scanner::scan() {
  // Most branches leave pos_ on the last character they used, and the increment at the bottom
  // moves on; those that `continue` have set pos_ themselves. Square brackets and braces must be
  // tested before the u >= 64 branch, since their codes are above 64 too. Characters matching no
  // branch are passed over.
  for (;;) {
    const char c = at(pos_);
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') {
      if (blank_from(pos_)) {
        // The end of the text.
        const bool unfilled = force_ && count_ < cap_;
        // A comma right after a number is stepped over by the bottom increment and shows up only
        // here, as the previous character. The pos_ > 1 test lets a blank continuation line end
        // the list instead of asking for another.
        if (pos_ > 1 && (unfilled || at(pos_ - 1) == ',')) {
          if (!line_variant()) {
            // No next line to continue on: the list ends here.
            if (unfilled)
              status_ = 1;
            end_of_list();
            return false;
          }
          text_[static_cast<std::size_t>(pos_ - 2)] = ',';
          --pos_;
          if (!next_line())
            return false;
          pos_ = 1;
          continue;
        }
        end_of_list();
        return false;
      }
    } else if (c == '(' || c == ')' || c == '[' || c == ']') {
      eh_.eht_add({.message = std::string("illegal character '") + c + "' in predict is ignored",
                   .etype = ehs_warning});
      eh_.eht_add({.message = "context: " + window(pos_ - 10, pos_ + 10), .etype = ehs_continuation});
    } else if (c == '!') {
      --pos_;
      end_of_list();
      return false;
    } else if (c == ',') {
      if (line_variant() && blank_from(pos_ + 1)) {
        if (!next_line())
          return false;
        pos_ = 1;
        continue;
      }
    } else if (c == '{') {
      // Groups do not nest: a second brace moves the start. In "{10 20} * 3" as a whole list,
      // group_ is 1 and values 1 to 2 become 30 and 60.
      group_ = count_ + 1;
    } else if (c == '}') {
      if (group_ == 0 || blank_from(pos_ + 1)) {
        reject();
        return false;
      }
      i8b k = pos_ + 1;
      while (at(k) == ' ')
        ++k;
      const char op = at(k);
      if (op != '/' && op != '*') {
        reject();
        return false;
      }
      pos_ = k + 1;
      wp d;
      read_number(text_, pos_, d);
      if (eh_.terminate)
        return false;
      if (op == '/' && d == 0.0) {
        reject();
        return false;
      }
      for (i8b j = group_; j <= count_; ++j)
        v(j) = op == '/' ? v(j) / d : v(j) * d;
      group_ = 0;
    } else if ((c == '"' || c == '\'') && names_levels()) {
      const i8b level = ox_levnum(eh_, text_, pos_, *factor_, tables_, end());
      if (eh_.terminate)
        return false;
      if (level < 1 || !store(static_cast<wp>(level))) {
        reject();
        return false;
      }
    } else if (u >= 64) {
      // Leaves the position just before the character that ended the list, as for '!', so the
      // caller can go on from there.
      --pos_;
      end_of_list();
      return false;
    } else if (c == ':') {
      if (count_ == 0) {
        reject();
        return false;
      }
      // In "1 3 : 7" the step is 2 in real mode or with a factor, giving 1 3 5 7; otherwise step_
      // keeps its initial 1, giving 1 3 4 5 6 7.
      if (count_ == 1)
        step_ = 1.0;
      else if (real_mode_ || has_factor())
        step_ = v(count_) - v(count_ - 1);
      pending_ = true;
      ++pos_;
      continue;
    } else if (c == '*' || c == '/') {
      // Steps over one blank as well, because read_operand recognises a quoted name only at pos_
      // itself.
      pos_ += at(pos_ + 1) == ' ' ? 2 : 1;
      if (count_ == 0) {
        reject();
        return false;
      }
      wp operand;
      if (!read_operand(operand)) {
        if (!eh_.terminate)
          reject();
        return false;
      }
      if (c == '/') {
        if (operand == 0.0) {
          reject();
          return false;
        }
        v(count_) /= operand;
      } else {
        // The value stored last is the repeat count, and its entry is reused for the first copy.
        // For "2 3*5", count_ is 2 and n is 3, so entries 2 to 4 become 5 and count_ becomes 4.
        // Values too large to cast are turned into -1.
        const wp last = v(count_);
        const i8b n = std::isfinite(last) && std::abs(last) < 9.0e18 ? static_cast<i8b>(last) : -1;
        // Written as a difference so that a huge n cannot overflow the sum count_ + n - 1.
        if (n - 1 > cap_ - count_) {
          reject();
          return false;
        }
        if (n >= 1) {
          for (i8b j = count_; j <= count_ + n - 1; ++j)
            v(j) = operand;
          count_ += n - 1;
        } else {
          // A count of 0 only removes itself from the list; a negative one removes earlier values
          // too, down to an empty list.
          count_ = std::max<i8b>(count_ + n - 1, 0);
        }
      }
    } else if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      const i8b start = pos_;
      wp value;
      read_number(text_, pos_, value);
      if (eh_.terminate)
        return false;
      // A decimal point in the number makes later ranges use the spacing of the values: "0.5 1.0 :
      // 2.0" has step 0.5 and goes on with 1.5 and 2.0.
      if (scanned()
              .substr(static_cast<std::size_t>(start - 1),
                      static_cast<std::size_t>(std::max<i8b>(pos_ - start + 1, 1)))
              .find('.') != std::string_view::npos)
        real_mode_ = true;
      const bool ok = pending_ ? range_end(value) : store(value);
      if (!ok) {
        reject();
        return false;
      }
    }
    if (count_ > cap_)
      return false;
    ++pos_;
  }
}

void list_scanner::run() {
  eht_scope scope(eh_, "K7VPVCLIT");
  cap_ = values_.allocated() ? std::max<i8b>(values_.size(), 0) : 0;
  lb_ = values_.allocated() ? values_.lbound() : 1;
  if (has_factor() && tables_ == nullptr) {
    eh_.eht_add({.message = "Not all the required arguments are present", .etype = ehs_internal});
    if (status_ != 0)
      status_ = 1;
    return;
  }
  count_ = 0;
  group_ = 0;
  status_ = 0;
  std::string_view tail = rtrim_view(scanned());
  // FORCE counts only as the last five characters, and blanking it keeps the positions valid. If
  // it stands alone in a line state, the list begins on the next line, and pos_ = 0 is the place
  // before its first character.
  if (tail.size() >= 5 && tail.substr(tail.size() - 5) == "FORCE") {
    force_ = true;
    for (std::size_t k = tail.size() - 5; k < tail.size(); ++k)
      text_[k] = ' ';
    if (blank_from(pos_)) {
      if (!line_variant()) {
        eh_.eht_add({.message = "SHOULD NOT BE GETTING HERE - AS IT REQUIRED READING FROM THE POX_FILE??",
                     .etype = ehs_internal});
        return;
      }
      if (!next_line())
        return;
      pos_ = 0;
    }
  }
  l_dots(text_, static_cast<std::size_t>(end()));
  step_ = 1.0;
  // The position names the character before the list, so reading starts one further; an empty list
  // ends with count 0.
  if (blank_from(pos_ + 1)) {
    end_of_list();
    return;
  }
  i8b k = std::max<i8b>(pos_ + 1, 1);
  while (at(k) == ' ')
    ++k;
  pos_ = k;
  // A file name is recognised only at the head of the list; quotes further on are left to scan as
  // level names. Once a file has been read, text after its specification is not scanned.
  if (at(pos_) == '"' || at(pos_) == '\'') {
    bool go_on = true;
    if (!l_from_file(go_on) || !go_on)
      return;
  }
  scan();
}

} // namespace

void ox_k7vpvclit(error_handler &eh, std::string &text, i8b &position, farray1<wp> &values, i8b &count,
                  bool continuous, i8b &status, std::optional<i8b> factor,
                  const level_lookup_tables *tables) {
  list_scanner scanner(eh, text, position, values, count, continuous, status, factor, tables);
  // Without attach, gd_ stays null, and that selects the behaviour for a text in memory.
  scanner.run();
}

void k7vpvclit(error_handler &eh, bool echo, i4b &stream, i8b &position, farray1<wp> &values, i8b &count,
               bool continuous, std::string_view file_name, gtline_data &gd, i8b &status,
               std::optional<i8b> factor, const level_lookup_tables *tables) {
  list_scanner scanner(eh, gd.line, position, values, count, continuous, status, factor, tables);
  // Must precede run, which already depends on gd_ for the end of the line and for reading further
  // lines.
  scanner.attach(echo, stream, file_name, gd);
  scanner.run();
}

} // namespace ondrel
