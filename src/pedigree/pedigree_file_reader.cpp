/*
 * Reads a pedigree file into a table with one row per identity, where the row number equals the
 * identity's code. For each line run() opens a row, prepare() normalises the text and finds the
 * fields, and code_line() has aipack turn the names into codes and then keeps or drops the row. A
 * parent met for the first time takes the line's row and the line moves down one, so parents
 * precede their progeny. If a name turns up early among integer identities, the first lines are
 * coded again as names. finish() closes the identity table and settles the status, after which
 * run() copies the rows to the caller's arrays.
 */
#include "pedigree/pedigree_file_reader.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/gtline.hpp"
#include "model_description/directives/inintr.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <new>
#include <optional>
#include <vector>

namespace ondrel {

namespace {

// Sire and dam share the values 1 and 2 with the male and female codes of read_sex(), so a role
// can be compared directly with a sex. The value for both differs from either.
constexpr i8b role_sire = 1, role_dam = 2, role_both = 4;
constexpr i8b field_individual = 1, field_sire = 2, field_dam = 3;

const std::string out_of_order =
    "Pedigree is out of order, parents must appear before (above) their progeny,  "
    "try setting the pedigree sort option";

// A line as it reaches the coding: its normalised text and what was read before the names.
struct prepared_line {
  // Kept whole so that a restart can code the line again. The field starts stay valid because
  // later changes to the text, such as upper-casing, replace characters in place.
  std::string text;              // normalised, ending in one blank
  std::array<std::size_t, 3> at; // 0-based starts of the individual, sire and dam fields
  i8b retain = 0;
  i8b sex = 0;
  wp fgen = missing_value;
  i8b input_line = 0;
};

std::string trimmed_field(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(rtrim_view(s.substr(b)));
}

std::string field_at(const std::string &line, std::size_t at) {
  const std::size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The start of the blank-separated field after the one at `at`, or npos.
std::size_t next_field(const std::string &line, std::size_t at) {
  // Runs of blanks count as one separator.
  const std::size_t end = line.find(' ', at);
  return end == std::string::npos ? std::string::npos : line.find_first_not_of(' ', end);
}

class reader {
public:
  reader(error_handler &eh, gtline_data &gd, i4b &unit, std::string_view file,
         const pedigree_read_options &opt, fit_pedigree &ped)
      : eh_(eh), gd_(gd), unit_(unit), file_(file), opt_(opt), ped_(ped) {}

  void run();

private:
  error_handler &eh_;
  gtline_data &gd_;
  i4b &unit_;
  std::string_view file_;
  const pedigree_read_options &opt_;
  fit_pedigree &ped_;

  // rows_, role_ and fgen_ run in parallel and must grow together. A row holds the retain mark,
  // the sire code and the dam code.
  std::vector<std::array<i8b, 3>> rows_{std::array<i8b, 3>{}}; // rows 1..rowcount_; index 0 unused
  // 0 when no role is known, otherwise one of the role values; with xlinkr it also carries the sex
  // and is copied out as such.
  std::vector<i8b> role_{0};
  std::vector<wp> fgen_{0.0};
  i8b rowcount_ = 0;
  // shared_errors_ is also handed to aipack, so coding errors and the checks here count towards
  // the same limit of 11.
  i8b identical_ = 0, both_roles_ = 0, shared_errors_ = 0, short_lines_ = 0;
  i8b status_before_coding_ = 0; // status raised by lines that never reach the coding
  bool fgen_valid_ = true, blank_notice_ = false, stop_ = false;
  i8b lines_at_start_ = 0;
  std::string male_, female_;
  // Zero until the first sex code has been read; that code fixes how many characters are compared.
  std::size_t sex_length_ = 0;
  std::vector<prepared_line> early_; // the lines coded while a switch to names is still possible
  std::string piece_;                // the coder's copy of a field and what follows it

  void add(std::string text, i8b etype, bool terminate = false, bool unique = false) {
    eh_.eht_add({.message = text, .etype = etype, .terminate = terminate, .unique = unique});
  }
  // Counted from where this reading began, since gd_ may already have read other lines.
  i8b input_line() const { return gd_.lines_read - lines_at_start_; }
  // Takes the next row, clearing it first if a dropped line has used it before. rowcount_ advances
  // by one, so at most one element has to be appended.
  void open_row() {
    ++rowcount_;
    if (static_cast<i8b>(rows_.size()) <= rowcount_) {
      if (rows_.size() == rows_.capacity()) { // geometric growth, large blocks advised
        const std::size_t n = 2 * rows_.capacity() + 1024;
        reserve_large(rows_, n);
        reserve_large(role_, n);
        reserve_large(fgen_, n);
      }
      rows_.push_back({0, 0, 0});
      role_.push_back(0);
      fgen_.push_back(opt_.fgen_start);
    } else {
      rows_[static_cast<std::size_t>(rowcount_)] = {0, 0, 0};
      role_[static_cast<std::size_t>(rowcount_)] = 0;
      fgen_[static_cast<std::size_t>(rowcount_)] = opt_.fgen_start;
    }
  }
  std::array<i8b, 3> &row(i8b r) { return rows_[static_cast<std::size_t>(r)]; }
  i8b &role(i8b r) { return role_[static_cast<std::size_t>(r)]; }

  bool prepare(std::string line, prepared_line &out);
  void read_sex(prepared_line &p);
  void read_fgen(prepared_line &p);
  enum class coded { next, restart, stop };
  coded code_line(prepared_line &p);
  void restart_with_names();
  void finish();
};

// Steps 2 to 11 of a line: qualifiers, separators, quotes, skipped and found fields, sex and fgen.
// False when the line stores nothing (blank, too short, or reading stops).
bool reader::prepare(std::string line, prepared_line &p) {
  // No identity owns a row yet, so these checks of the file's form look at its opening lines.
  if (rowcount_ == 1) {
    // In little-endian two-byte text the high byte of a plain letter is zero, and one falls at
    // index 3 with or without a byte order mark.
    if (line.size() >= 4 && line[3] == '\0')
      add("pedigree file appears to be in some two-byte (Unicode?) coding that Ondrel may not handle "
          "correctly: " +
              trimmed_field(line.substr(0, 20)),
          ehs_notice);
    if (!opt_.csv && line.find(',') != std::string::npos)
      add("if pedigree is strictly COMMA delimited and entry names have embedded blanks, use the CSV "
          "qualifier",
          ehs_note);
  }
  // Qualifier: the line ends where it stands.
  if (const std::size_t q = line.find("!RE"); q != std::string::npos) {
    // "!RETAIN" gives 1 and any other word starting with "!RE" gives -1. The mark is stored if the
    // line keeps its row.
    p.retain = line.compare(q, 7, "!RETAIN") == 0 ? 1 : -1;
    line.resize(q);
  }
  // The closing blank ends the last field, so the field searches need no special case for the end
  // of the line.
  line += ' ';
  if (opt_.csv) {
    // Each pass removes or replaces the first blank, so the loop moves on to the closing one,
    // where it stops. "a b, c " first becomes "a_b, c ", then the blank after the comma goes,
    // leaving "a_b,c ".
    for (std::size_t b = line.find(' '); b != std::string::npos && b + 1 < line.size(); b = line.find(' ')) {
      if (b == 0 || line[b + 1] == ' ') {
        const bool short_line = line.size() <= 3;
        line.erase(b, 1);
        if (short_line)
          break;
        continue;
      }
      // A semicolon beside a blank is taken as a separator and made a comma, so that the next test
      // removes the blank.
      if (line[b - 1] == ';')
        line[b - 1] = ',';
      if (line[b + 1] == ';')
        line[b + 1] = ',';
      if (line[b + 1] == ',' || line[b - 1] == ',') {
        const bool short_line = line.size() <= 3;
        line.erase(b, 1);
        if (short_line)
          break;
        continue;
      }
      line[b] = '_';
      if (!blank_notice_) {
        blank_notice_ = true;
        add("Embedded blank in Pedigree file changed to _", ehs_notice);
      }
    }
    // Fills empty fields so that they still count: "A1,,D3" becomes "A1,0,D3". The search resumes
    // on the comma after the inserted 0, so ",,," is filled twice.
    for (std::size_t c = line.find(",,"); c != std::string::npos; c = line.find(",,", c + 2)) {
      line.insert(c + 1, "0");
      add(",, in Pedigree file changed to ,0,", ehs_notice);
    }
  }
  // Semicolons separate fields if the line has no comma; otherwise they stay part of the names.
  // Without csv, two separators in a row merge like blanks and do not mark an empty field.
  if (line.find(',') != std::string::npos)
    std::replace(line.begin(), line.end(), ',', ' ');
  else if (line.find(';') != std::string::npos)
    std::replace(line.begin(), line.end(), ';', ' ');
  // Blanks between a pair of quotes become underscores and the quotes become blanks, so 'John
  // Smith' is read as the single field John_Smith.
  if (!opt_.keep_quotes)
    for (char q : {'\'', '"'})
      for (std::size_t open = line.find(q); open != std::string::npos; open = line.find(q, open + 1)) {
        const std::size_t close = line.find(q, open + 1);
        if (close == std::string::npos)
          break; // an opening quote without partner stays
        for (std::size_t k = open + 1; k < close; ++k)
          if (line[k] == ' ')
            line[k] = '_';
        line[open] = ' ';
        line[close] = ' ';
        open = close;
      }
  std::size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos)
    return false;
  // A line with no field left after the skipped ones is passed over without a message.
  for (i8b k = 0; k < opt_.cskip && at != std::string::npos; ++k)
    at = next_field(line, at);
  if (at == std::string::npos)
    return false;
  for (int f = 0; f < 3; ++f) {
    if (at == std::string::npos) {
      ++ped_.status;
      // Counted separately because a restart resets the status but does not see this line again.
      ++status_before_coding_;
      ++short_lines_;
      // The eleventh short line ends the reading.
      const bool last = short_lines_ > 10;
      add("issue reading pedigree file at line: " + trimmed_field(line), ehs_error, last);
      add("three fields expected. Use * for UNKNOWN parents", ehs_continuation);
      if (last)
        stop_ = true;
      return false;
    }
    p.at[static_cast<std::size_t>(f)] = at;
    if (f < 2)
      at = next_field(line, at);
  }
  p.text = std::move(line);
  // Saved now because gd_ will have moved on if the line is coded again after a restart.
  p.input_line = input_line();
  if (opt_.xlinkr)
    read_sex(p);
  if (opt_.fgen)
    read_fgen(p);
  return true;
}

// The first sex code met stands for male and its length, at most 4, is the length compared. After
// "Male", "Female" is compared as "Fema" and becomes 2; after "M", "Male" also counts as male.
// Case matters, and a line without the field is male.
void reader::read_sex(prepared_line &p) {
  p.sex = 1;
  const std::size_t at = next_field(p.text, p.at[2]);
  if (at == std::string::npos)
    return;
  const std::string field = field_at(p.text, at);
  if (sex_length_ == 0) {
    sex_length_ = std::min<std::size_t>(4, field.size());
    male_ = field.substr(0, sex_length_);
    add("!XLINK coding: " + male_ + " represents males (XY)", ehs_notice);
  }
  const std::string code = field.substr(0, sex_length_);
  if (code == male_)
    return;
  p.sex = 2;
  // The first female code is remembered; another code is still taken as female but brings a notice
  // each time.
  if (code != female_) {
    if (female_.empty())
      female_ = code;
    add("!XLINK coding: " + code + " represents females (XX)", ehs_notice);
  }
}

// The value is the fourth field, or the fifth when a sex field comes before it. Without the field,
// p.fgen stays missing and the row keeps its starting value.
void reader::read_fgen(prepared_line &p) {
  std::size_t at = next_field(p.text, p.at[2]);
  if (opt_.xlinkr && at != std::string::npos)
    at = next_field(p.text, at);
  if (at == std::string::npos)
    return;
  std::string copy = p.text;
  // ox_inintr is given a 1-based position, hence the added 1.
  i8b position = static_cast<i8b>(at) + 1, integer = 0;
  wp value = missing_value;
  ox_inintr(eh_, copy, position, integer, value);
  p.fgen = value;
}

// Clears what coding has counted so far and opens row 1 for the first line to be coded again. Old
// rows need no clearing, since open_row() resets each one it reuses. short_lines_ is kept because
// short lines are not coded again.
void reader::restart_with_names() {
  ped_.ids.reset(5);
  rowcount_ = 0;
  identical_ = both_roles_ = shared_errors_ = 0;
  ped_.status = status_before_coding_;
  fgen_valid_ = true;
  open_row();
  add("ALPHA qualifier is required for AlphaNumeric pedigree names and is being invoked", ehs_notice);
}

// Steps 12 to 17 of a line: the dam, the sire and the individual coded and checked, the line's row kept
// or dropped.
reader::coded reader::code_line(prepared_line &p) {
  // Message texts are made only when a message needs them.
  const auto text19 = [&p] {
    return std::string(rtrim_view(std::string_view(p.text).substr(0, p.at[2] + 19)));
  };
  const auto whole = [&p] { return trimmed_field(p.text); };
  // Indexed by the field constants 1 to 3; element 0 is unused.
  i8b parent_code[4] = {0, 0, 0, 0}; // by field: individual, sire, dam
  bool reported = false, individual_added = false;
  // Parents are coded before the individual so that they get the lower codes. If the first line is
  // C with sire A and dam B, then B gets code and row 1, A gets 2, and C gets 3 with parents 2 and
  // 1.
  for (i8b f : {field_dam, field_sire, field_individual}) {
    std::size_t at = p.at[static_cast<std::size_t>(f - 1)];
    if (opt_.upcase)
      for (std::size_t k = at; k < p.text.size() && p.text[k] != ' '; ++k)
        p.text[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(p.text[k])));
    piece_.assign(p.text, at);
    i8b c = 0;
    bool added = false;
    aipack(eh_, piece_, ped_.ids, c, added, shared_errors_);
    if (eh_.terminate)
      return coded::stop;
    // A name has been met in a table of integer identities. While rowcount_ is below 4 the caller
    // can code the early lines again; later the mode goes back to 1 and reading stops with status
    // 1.
    if (ped_.ids.mode == aipack_restart_packed) {
      if (rowcount_ < 4)
        return coded::restart;
      ped_.ids.mode = 1;
      ped_.status = 1;
      add("ALPHA qualifier is required for AlphaNumeric pedigree names", ehs_notice);
      add(whole(), ehs_continuation);
      return coded::stop;
    }
    parent_code[f] = c;
    if (f != field_individual) {
      // Code 0 is an unknown parent, which has no row and no role.
      if (c == 0)
        continue;
      const i8b mine = f == field_sire ? role_sire : role_dam;
      if (!added) {
        // A parent met before keeps its row; here its role is checked. With mgs the dam column
        // holds a male, so being in both columns is no conflict.
        i8b &r = role(c);
        if (r == 0) {
          r = mine;
        } else if (r != mine && !opt_.mgs && r != role_both) {
          ++both_roles_;
          if (both_roles_ <= 10) {
            const std::string &label = f == field_sire ? opt_.sire_label : opt_.dam_label;
            const std::string &other = f == field_sire ? opt_.dam_label : opt_.sire_label;
            const std::string name = field_at(p.text, at);
            add("pedigree check: " + label + " " + name + " previously occurred as a " + other +
                    ", now at line " + to_string_integer_i8b(p.input_line) + ": " +
                    p.text.substr(0, p.at[2] + name.size()),
                ehs_note);
          }
          // Set to both so that the same identity is not counted again.
          r = role_both;
        }
        continue;
      }
      // A new parent: the genetic groups come first in the file.
      if (rowcount_ <= ped_.groups) {
        add("Genetic groups not properly declared, parents of Genetic group names may not be specified "
            "except as "
            "\" 0 0\", number of genetic groups reset to " +
                to_string_integer_i8b(rowcount_ - 1),
            ehs_error);
        // A group line cannot introduce a new parent, so the groups end before it: with 3 groups
        // declared and a new parent at row 2, one group remains.
        ped_.groups = rowcount_ - 1;
      }
      if (ped_.groups >= 1 && rowcount_ > ped_.groups) {
        add("pedigree check: " + field_at(p.text, at) + " must be assigned to a genetic group, line " +
                to_string_integer_i8b(p.input_line) + " " + to_string_integer_i8b(f) + " 0 " +
                to_string_integer_i8b(c) + " " + to_string_integer_i8b(rowcount_),
            ehs_note);
        // The test sees the status before it is raised, so a status already at 10 stops the
        // reading.
        if (ped_.status++ > 9)
          return coded::stop;
      }
      // The parent takes the line's row; the line moves down one.
      if (c != rowcount_) {
        eh_.eht_add({.message = "pedigree identity " + to_string_integer_i8b(c) + " does not own row " +
                                to_string_integer_i8b(rowcount_),
                     .etype = ehs_internal});
        return coded::stop;
      }
      role(rowcount_) = mine;
      open_row();
      continue;
    }
    // The individual: a code met before is checked against what its earlier row holds.
    individual_added = added;
    const i8b ind = c, sire = parent_code[field_sire], dam = parent_code[field_dam];
    if (ind != 0 && (sire == ind || dam == ind)) {
      add("an individual cannot be its own parent, faulty pedigree line " +
              to_string_integer_i8b(p.input_line) + ": " + whole(),
          ehs_error);
      ++shared_errors_;
      // The line's row is given back; rows taken by new parents on this line remain.
      --rowcount_;
      return shared_errors_ >= 11 ? coded::stop : coded::next;
    }
    // A code below the table's count belongs to an identity coded earlier.
    if (ind != 0 && ind < ped_.ids.n) {
      std::array<i8b, 3> &earlier = row(ind);
      // A parent equal to the one recorded is no order issue: a repeated line, or one completing an
      // earlier line, is not out of order.
      bool keeping = false;
      // A missing sire can be filled in if its code is lower. For individual 5 with no sire
      // recorded, sire 3 is stored, but sire 9 was coded after its progeny and is reported as out
      // of order.
      if (earlier[1] == 0 && sire < ind) {
        earlier[1] = sire;
      } else if (sire != earlier[1]) {
        // A repeat that names no parents does not erase those already known; keeping also skips
        // the dam check below.
        if (sire == 0 && dam == 0 && (earlier[1] != 0 || earlier[2] != 0)) {
          add("keeping pedigree previously specified for " + whole(), ehs_note);
          keeping = reported = true;
        } else {
          add(out_of_order, ehs_error, false, true);
          if (shared_errors_++ < 19) {
            add(whole(), ehs_error);
            add("ID positions:" + to_string_integer_i8b(ind) + ", " + to_string_integer_i8b(sire) + ", " +
                    to_string_integer_i8b(dam),
                ehs_continuation);
          }
          reported = true;
        }
      }
      if (!keeping) {
        if (earlier[2] == 0 && dam < ind) {
          earlier[2] = dam;
        } else if (dam != earlier[2]) {
          add(out_of_order, ehs_error, false, true);
          // An order error already counted for the sire is not counted a second time for the dam.
          if (!reported) {
            if (shared_errors_++ < 19) {
              add(whole(), ehs_error);
              add("ID positions:" + to_string_integer_i8b(ind) + ", " + to_string_integer_i8b(sire) + ", " +
                      to_string_integer_i8b(dam),
                  ehs_continuation);
            }
            reported = true;
          }
        }
      }
    }
    // Group lines.
    if (ped_.groups >= 1) {
      // Past the group rows, both parents must be known.
      if (rowcount_ > ped_.groups && (sire == 0 || dam == 0)) {
        add("invalid pedigree: " + text19() + " [" + to_string_integer_i8b(ind) + ", " +
                to_string_integer_i8b(sire) + ", " + to_string_integer_i8b(dam) + "]",
            ehs_note);
        add("individuals must have both parents identified unless they are Group identifiers",
            ehs_continuation);
        // A line without parents directly after the last group is taken as one more group: with 3
        // groups, such a line at row 4 makes it 4.
        if (rowcount_ == ped_.groups + 1 && sire == 0 && dam == 0) {
          add(text19() + " reassigned as a genetic group identifier", ehs_continuation);
          ped_.groups = rowcount_;
        } else if (ped_.status++ > 9) {
          return coded::stop;
        }
      } else if (rowcount_ <= ped_.groups) {
        // Notes of their own: no message precedes them that they could continue.
        if (sire != 0 && dam != 0) {
          add(text19() + " reassigned as a non group identifier", ehs_note);
          ped_.groups = rowcount_ - 1;
        } else if (sire != 0 || dam != 0) {
          ++shared_errors_;
          add(text19() + " has an invalid parentage definition", ehs_note);
        }
      }
    }
    if (shared_errors_ >= 11) {
      // The row number serves as a non-zero status, which keeps the sex array from being formed.
      ped_.status = rowcount_;
      add("invalid identifiers in Pedigree: Not an integer(iwb), maybe use ALPHA qualifier", ehs_error);
      return coded::stop;
    }
    // Role of the individual.
    const bool is_new = individual_added;
    // A group may stand in either parent column, so it gets both roles at once and causes no role
    // note later.
    if (rowcount_ <= ped_.groups && is_new)
      role(rowcount_) = role_both;
    else if (is_new)
      role(ind) = opt_.xlinkr ? p.sex : 0;
    else if (ind != 0 && role(ind) != 0 && p.sex != 0 && role(ind) != p.sex && rowcount_ < 100)
      add("inconsistent Sex code: " + whole(), ehs_note);
    // Values above 1 must be whole numbers: 0.5 and 3 pass, 2.5 does not. finish() gives a single
    // warning for the file.
    if (fgen_valid_ && opt_.fgen && !is_missing_value(p.fgen) && p.fgen > 1.00001 &&
        std::abs(p.fgen - std::nearbyint(p.fgen)) > 1e-8)
      fgen_valid_ = false;
    // The line's row: kept for a new individual, dropped otherwise.
    if (is_new) {
      row(rowcount_) = {p.retain, sire, dam};
      if (opt_.fgen && !is_missing_value(p.fgen))
        fgen_[static_cast<std::size_t>(rowcount_)] = p.fgen;
      return coded::next;
    }
    // The individual already owns a row, so the one opened for this line is released; new parents
    // from the line keep theirs.
    --rowcount_;
    if (ind == 0)
      return coded::next;
    std::array<i8b, 3> &earlier = row(ind);
    // This also catches a line whose parents were filled in by the order check above, such as a
    // base animal used as a parent before its own line.
    if (earlier[1] == sire && earlier[2] == dam) {
      if (!opt_.repeat)
        ++identical_;
    } else if (earlier[1] == 0 && earlier[2] == 0) {
      earlier[1] = sire;
      earlier[2] = dam;
      if (!reported)
        add("using pedigree line: " + text19(), ehs_note);
      add("parents previously missing", ehs_continuation);
    } else if (sire == 0 && dam == 0) {
      if (!reported) {
        // rowcount_ has just been lowered, so the added 1 gives the row this line had.
        add("ignoring Pedigree line " + to_string_integer_i8b(rowcount_ + 1) + ": " + text19(), ehs_note);
        add("parents previously give as " + to_string_integer_i8b(earlier[1]) + ", " +
                to_string_integer_i8b(earlier[2]),
            ehs_continuation);
      }
    } else {
      add("pedigree line: " + text19(), ehs_error, true);
      add("contradicts the parentage previously given, resolve the conflict and rerun", ehs_continuation);
      ++ped_.status;
      return coded::stop;
    }
  }
  return coded::next;
}

void reader::run() {
  lines_at_start_ = gd_.lines_read;
  const i8b mode = ped_.ids.mode;
  // The table is emptied but keeps its mode, and the results of an earlier reading are released
  // before anything can fail.
  ped_.ids.reset(mode);
  ped_.status = 0;
  ped_.nrows = 0;
  ped_.parents.deallocate();
  ped_.sex.deallocate();
  ped_.fgen_values.deallocate();
  try {
    // Room for as many identities as the file could name (a line of at least 6 bytes names at most
    // three): reserved, not touched, so the tables never move while they grow.
    io_inquiry q;
    const i8b bytes = io_inquire_unit(unit_, q) == io_ok && q.size > 0 ? q.size : 0;
    // Three names in 6 bytes is one identity per 2 bytes, so a file of 6000 bytes gets room for
    // 3100. The limit of 2^28 bounds the request for huge files; an unknown size gives 100.
    const std::size_t guess = static_cast<std::size_t>(std::min<i8b>(bytes / 2 + 100, i8b{1} << 28));
    reserve_large(rows_, guess);
    reserve_large(role_, guess);
    reserve_large(fgen_, guess);
    ped_.ids.reserve(static_cast<i8b>(guess), bytes);
    i8b seen_bytes = 0, seen_lines = 0;
    while (!stop_) {
      // Opened before the line is read. A line that stores nothing gives the row back, and the one
      // opened at the end of the file is left unused.
      open_row();
      while (gd_.record_pending) { // the rest of a record too long for one line is not pedigree data
        i8b end = 0;
        gtline(eh_, false, gd_, unit_, file_, end);
        if (eh_.terminate || end != 0)
          break;
      }
      i8b end = 0;
      gtline(eh_, false, gd_, unit_, file_, end);
      if (eh_.terminate)
        return;
      if (end != 0)
        break;
      // The identities of the whole file, about one a line, judged from the first lines' length.
      seen_bytes += std::max<i8b>(gd_.line_length, 0) + 1;
      // The division comes first and rounds down: for 1000000 bytes and 4096 lines totalling 81920
      // bytes, it gives 12 * 4096 = 49152 identities.
      if (++seen_lines == 4096 && bytes > 0)
        ped_.ids.expect(std::min<i8b>(bytes / seen_bytes * seen_lines, static_cast<i8b>(guess)));
      prepared_line p;
      const bool usable =
          prepare(gd_.line.substr(0, static_cast<std::size_t>(std::max<i8b>(gd_.line_length, 0))), p);
      // A stop set by prepare() passes this test, so the rows coded so far are still copied out
      // below.
      if (eh_.terminate && !stop_)
        return;
      if (!usable) {
        --rowcount_;
        continue;
      }
      coded outcome = code_line(p);
      if (outcome == coded::restart) {
        // Names after integer identities: the lines already read are coded again as names.
        restart_with_names();
        // The current line joins the earlier ones. restart_with_names() has already opened the row
        // for the first, so the others each open their own.
        std::vector<prepared_line> again;
        again.swap(early_);
        again.push_back(p);
        for (std::size_t k = 0; k < again.size() && outcome != coded::stop; ++k) {
          if (k > 0)
            open_row();
          outcome = code_line(again[k]);
          early_.push_back(again[k]);
        }
      } else if (ped_.ids.mode == 1 && early_.size() < 4) {
        early_.push_back(p); // kept while a later name could still switch the table to names
      }
      if (outcome == coded::stop || eh_.terminate)
        stop_ = true;
    }
  } catch (const std::bad_alloc &) {
    eh_.eht_add({.ecode = ehc_alloc_fail, .iv = 300});
    return;
  }
  // The closing checks apply to a file read to its end; after a stop, the status and messages
  // already raised stand.
  if (!stop_)
    finish();
  // The parent table as the methods read it: one column of three per identity (every identity owns
  // the row of its code).
  try {
    ped_.nrows = ped_.ids.n;
    ped_.parents.allocate(1, 3, 1, ped_.nrows);
    for (i8b r = 1; r <= ped_.nrows; ++r)
      for (i8b k = 1; k <= 3; ++k)
        ped_.parents(k, r) = row(r)[static_cast<std::size_t>(k - 1)];
    if (opt_.fgen) {
      ped_.fgen_values.allocate(1, ped_.nrows);
      for (i8b r = 1; r <= ped_.nrows; ++r)
        ped_.fgen_values(r) = fgen_[static_cast<std::size_t>(r)];
    }
    // Roles are handed out as sex codes if no problem has raised the status.
    if (opt_.xlinkr && ped_.status == 0) {
      ped_.sex.allocate(1, ped_.nrows);
      for (i8b r = 1; r <= ped_.nrows; ++r)
        ped_.sex(r) = role(r);
    }
  } catch (const std::bad_alloc &) {
    ped_.parents.deallocate();
    eh_.eht_add({.ecode = ehc_alloc_fail, .iv = 300});
  }
}

void reader::finish() {
  if (identical_ > 0)
    add("there are " + to_string_integer_i8b(identical_) +
            " duplicated pedigree lines including base animals used as parents before being declared",
        ehs_note);
  std::string none;
  // The close command travels in aipack's error argument, through a variable of its own so that
  // shared_errors_ is untouched.
  i8b code = 0, close = aipack_close_command;
  bool added = false;
  aipack(eh_, none, ped_.ids, code, added, close);
  // The first 10 were noted one by one while reading; beyond that the total is given.
  if (both_roles_ > 10 && !opt_.mgs)
    add(to_string_integer_i8b(both_roles_) + " individuals appear as both male and female parent", ehs_note);
  if (opt_.xlinkr && both_roles_ > 0)
    add("the use of the xlink option implies a fourth pedigree field; coding the Sex with the first "
        "individual a "
        "male",
        ehs_note);
  // Any counted error makes the status 300 and skips the change of method below.
  if (shared_errors_ > 0) {
    ped_.status = 300;
    return;
  }
  // Method 4 cannot be used once an identity is both sire and dam, so the caller's method is
  // changed to 3.
  if (both_roles_ > 0 && ped_.method == 4) {
    add("Sargolazaei method does not work for plant type pedigrees, changing to Meuwissen method",
        ehs_notice);
    ped_.method = 3;
  }
  if (!fgen_valid_)
    add("values in the fgen field of the pedigree should be integers or decimal values 0<f<1", ehs_warning);
}

} // namespace

// The reader lives for this call alone; what the caller keeps is in ped, with gd and unit advanced
// by the reading.
void l_aipedm_setup_ped(error_handler &eh, gtline_data &gd, i4b &unit, std::string_view file_name,
                        const pedigree_read_options &opt, fit_pedigree &ped) {
  eht_scope scope(eh, "L_AIPEDM_SETUP_PED");
  reader r(eh, gd, unit, file_name, opt, ped);
  r.run();
}

} // namespace ondrel
