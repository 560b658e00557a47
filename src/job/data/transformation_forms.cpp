/*
 * Turns texts that describe changes to a data field, such as "V5=3", "NA 0" or "D<2", into entries
 * of three parallel lists in the job data: target field, code and value. A variable's texts are
 * read in order, and a text is offered to the maths, function and missing-or-drop readers in turn
 * until one accepts it. The target field carries over from one text to the next. Keywords with a
 * list of numbers store it as a block in a shared array, and the entry's value is then the block's
 * position.
 */
#include "job/data/transformation_forms.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/data/job_data.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/term_names.hpp"
#include "numerics/random_streams.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

namespace ondrel {

// The index is the transformation code, so entries cannot be moved. Codes 1 to 12 are the
// operators in the order of maths_operator_code, and the same operators with a field as operand
// stand 16 places later: "*" is 3 and "*  V" is 19. The literal codes in the readers below, such
// as 39 for SIN, are positions in this table too.
const std::array<std::string_view, transformation_code_count> TRSTR = {
    "????", "+   ", "-   ", "*   ", "/   ", "^   ", "=   ", "<   ", ">   ", "<>  ", "==  ", "<=  ",
    ">=  ", "MISS", "MOD ", "DROP", "?   ", "+  V", "-  V", "*  V", "/  V", "^  V", "=  V", "<  V",
    ">  V", "<> V", "== V", "<= V", ">= V", "MisV", "MODV", "DRPV", "?  V", "Jdmy", "Jymd", "Jyd ",
    "SET ", "SUB ", "FLT ", "SIN ", "COS ", "SEQ ", "MIN ", "MAX ", "ARC ", "ARCV", "SINV", "COSV",
    "MINV", "MAXV", "EXP ", "NA  ", "NORM", "UNIF", "M<  ", "M<> ", "M>  ", "D<  ", "D<> ", "D>  ",
    "T60 ", "REP ", "NA  ", "DO  ", "COPY", "T65 ", "T66 ", "T67 ", "MM  ", "RES ", "DOM ", "SPLT"};

std::string trcode_to_string(i8b code) {
  // Guards the index into the table; a code outside it still shows its number in the text.
  if (code < 0 || code >= transformation_code_count)
    return "UNKNOWN (" + std::to_string(code) + ")";
  return std::string(TRSTR[static_cast<std::size_t>(code)]) + " (" + std::to_string(code) + ")";
}

// Keeps the last three decimal digits of the field's slot code without its sign: -2013 gives 13.
// The field number i counts from 1, and a field outside the list gives 0.
std::uint16_t get_trbase_nv(std::span<const i2b> field_factor_slot, i8b i) {
  if (i < 1 || i > static_cast<i8b>(field_factor_slot.size()))
    return 0;
  const int code = field_factor_slot[static_cast<std::size_t>(i - 1)];
  return static_cast<std::uint16_t>(std::abs(code) % 1000);
}

// The first field of variable k is one more than the summed widths of the variables before it, a
// width below 1 counting as 1. With widths 1, 4, 0 variable 3 starts at field 6.
i8b transformation_variables::field_of(i8b k) const {
  i8b f = 1;
  for (i8b j = 1; j < k && j <= static_cast<i8b>(factor_fields.size()); ++j)
    f += std::max<i8b>(factor_fields[static_cast<std::size_t>(j - 1)], 1);
  return f;
}

// Walks the same widths as field_of until it finds the span that holds f. Widths 1, 4, 0 give 4
// for fields 2 to 5 and 1 for field 6; a field beyond the variables counts as a single one.
i8b transformation_variables::fields_at(i8b f) const {
  i8b first = 1;
  for (i8b j = 1; j <= NFACT && j <= static_cast<i8b>(factor_fields.size()); ++j) {
    const i8b g = std::max<i8b>(factor_fields[static_cast<std::size_t>(j - 1)], 1);
    if (f >= first && f < first + g)
      return g;
    first += g;
  }
  return 1;
}

// Returns the variable's first field, not its number in the name list. Fields start at 1, so 0 is
// free to mean an unknown name.
i8b transformation_variables::field_named(std::string_view name) const {
  const i8b n = std::min<i8b>(NFACT, static_cast<i8b>(factor_names.size()));
  const i8b k = get_factor_id(n, factor_names, name);
  return k > 0 ? field_of(k) : 0;
}

namespace {

// The blank is among them, so it ends the left part of a form: "SIN 2" splits into "SIN" and "2"
// with an empty operator.
constexpr std::string_view operator_characters = "+=-*/^<>' ";
constexpr wp two_pi = 6.283185307179586;
constexpr wp comparison_shift = 1e-8;

bool is_operator_character(char c) {
  return operator_characters.find(c) != std::string_view::npos;
}

std::string trimmed(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && s[b] == ' ')
    ++b;
  return std::string(rtrim_view(s.substr(b)));
}

// A finite number, or nothing.
std::optional<wp> number_in(std::string_view text) {
  if (rtrim_view(text).empty())
    return std::nullopt;
  wp v = 0.0;
  // Starts as a failure, so only a conversion that sets it to 0 yields a number.
  i8b status = 1;
  to_value_real_wp(text, v, &status);
  if (status != 0 || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// "V" followed by an integer.
std::optional<i8b> field_reference(std::string_view text) {
  if (text.size() < 2 || text[0] != 'V')
    return std::nullopt;
  i8b k = 0;
  i8b status = 1;
  to_value_integer_i8b(text.substr(1), k, false, &status);
  // A blank after the "V" rules out a reference, so "V 3" and "V1 2" are turned away whatever the
  // conversion makes of them.
  if (status != 0 || text.substr(1).find(' ') != std::string_view::npos)
    return std::nullopt;
  return k;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_whitespace(text[i]))
      ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_whitespace(text[i]))
      ++i;
    if (i > start)
      words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Room for one more entry in each of the three lists.
bool make_room(error_handler &eh, job_data &jd, i8b needed) {
  try {
    // Each list is tested by itself, as their sizes may differ. Doubling keeps repeated single
    // appends cheap, and needed wins when doubling falls short, as from an empty list.
    for (farray1<i8b> *a : {&jd.transformation_targets, &jd.transformation_codes})
      if (!a->allocated() || a->size() < needed)
        a->resize_upper(std::max(needed, 2 * a->size()));
    if (!jd.transformation_values.allocated() || jd.transformation_values.size() < needed)
      jd.transformation_values.resize_upper(std::max(needed, 2 * jd.transformation_values.size()));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = needed});
    return false;
  }
  return true;
}

// The lists, the text and the variable a form reader works on.
struct form_context {
  error_handler &eh;
  std::string_view text;
  std::string_view name;
  // A reference, so a form that names a target moves it for the texts that follow as well.
  i8b &target;
  const transformation_variables &vars;
  i8b &count;
  job_data &jd;
  random_streams &streams;

  bool append(i8b code, wp value) { return append_at(target, code, value); }
  // The count rises only once all three lists have room, so every counted entry is complete. After
  // a failed allocation the error is recorded, nothing is stored and the result is false.
  bool append_at(i8b field, i8b code, wp value) {
    if (!make_room(eh, jd, count + 1))
      return false;
    ++count;
    jd.transformation_targets(count) = field;
    jd.transformation_codes(count) = code;
    jd.transformation_values(count) = value;
    return true;
  }
  void error(const std::string &message) { eh.eht_add({.message = message, .ecode = ehc_invalid_syntax}); }
  std::string in_text() const {
    return " in the transformation " + std::string(text) + " for variable " + std::string(name);
  }
  std::string for_keyword(std::string_view keyword) const {
    return " for the transformation " + std::string(keyword) + " for variable " + std::string(name);
  }
};

// ---- Maths forms ----------------------------------------------------------------------------------

i8b maths_operator_code(std::string_view op) {
  // The position plus one is the code, so this order must agree with the start of TRSTR: "<>" is
  // ninth and gives 9. Whole operators are compared, so "<=" is not taken for "<".
  static constexpr std::array<std::string_view, 12> ops = {"+", "-", "*",  "/",  "^",  "=",
                                                           "<", ">", "<>", "==", "<=", ">="};
  for (std::size_t k = 0; k < ops.size(); ++k)
    if (op == ops[k])
      return static_cast<i8b>(k) + 1;
  return 0;
}

// Accepts an operator with an operand, the same after "Vn", "Vn" alone, and "TARGET" with a name.
// Another left part, such as "SIN" or "M", is no error here; false passes the text on to the next
// reader.
bool process_maths_transformations(form_context &c) {
  eht_scope scope(c.eh, "L_PROCESS_MATHS_TRANSFORMATIONS");
  if (c.text.size() < 2)
    return false;
  const maths_op_parts p = split_maths_op_string(c.text, false);
  // The new target stays in this local until the operand has been read, so a bad operand leaves
  // the context's target alone. "V5=3" moves the target to 5 and stores "=" with 3, while "V5"
  // only moves it.
  i8b target = c.target;
  if (!p.left.empty()) {
    if (const std::optional<i8b> k = field_reference(p.left)) {
      // Field 0 is the record's constant, below it lies outside the record.
      if (*k < 1) {
        c.error("invalid target field" + c.in_text());
        return false;
      }
      target = *k;
      if (p.op.empty() && p.operand.empty()) {
        c.target = target;
        return true;
      }
    } else if (p.left == "TARGET") {
      const i8b f = c.vars.field_named(p.operand);
      if (f == 0) {
        c.error("expected a variable name" + c.in_text());
        return false;
      }
      c.target = f;
      return true;
    } else {
      return false;
    }
  }
  const i8b code = maths_operator_code(p.op);
  if (code == 0 || static_cast<i8b>(c.text.size()) < static_cast<i8b>(p.op.size()) + 1)
    return false;
  i8b stored = code;
  wp value = 0.0;
  // The order of the tests settles clashes: "V3" is field 3 even if a variable has that name, and
  // a text that reads as a number is not looked up as a name. "*V3" and "*3" both store the value
  // 3 and differ only in their code.
  if (const std::optional<i8b> k = field_reference(p.operand)) {
    stored = code + trcode_field_operand;
    value = static_cast<wp>(*k);
  } else if (const std::optional<wp> v = number_in(p.operand)) {
    value = *v;
  } else if (const i8b f = c.vars.field_named(p.operand); f > 0) {
    stored = code + trcode_field_operand;
    value = static_cast<wp>(f);
  } else {
    c.error("expected either a numeric value or variable name" + c.in_text());
    return false;
  }
  c.target = target;
  return c.append(stored, value);
}

// ---- Function forms ----------------------------------------------------------------------------

struct trans_value {
  // False means the message has already been given, so the caller only has to skip its append.
  bool ok = false;
  wp value = 0.0;
  // Tells an omitted argument from the same number written out, which SIN and COS treat
  // differently.
  bool default_used = false;
  bool from_name = false;
};

// The single argument of a keyword; `names` allows a variable name (its field number).
trans_value get_trans_value(form_context &c, std::string_view keyword, const std::vector<std::string> &words,
                            std::optional<wp> default_value, bool names) {
  eht_scope scope(c.eh, "L_GET_TRANS_VALUE");
  trans_value r;
  // The keyword itself is words[0], so the list must not be empty.
  const std::size_t given = words.size() - 1;
  if (given == 0) {
    if (!default_value) {
      c.error("no argument supplied" + c.for_keyword(keyword));
      return r;
    }
    r.value = *default_value;
    r.default_used = r.ok = true;
    return r;
  }
  if (given > 1) {
    c.error((default_value ? "was expecting at most one argument" : "was expecting one argument") +
            c.for_keyword(keyword));
    return r;
  }
  const std::string &word = words[1];
  if (const std::optional<wp> v = number_in(word)) {
    r.value = *v;
    r.ok = true;
    return r;
  }
  if (!names) {
    c.error("invalid value (" + word + ") supplied as an argument" + c.for_keyword(keyword) +
            ", was expecting a numeric value ");
    return r;
  }
  const i8b f = c.vars.field_named(word);
  if (f == 0) {
    c.error("unknown string (" + word + ") supplied as an argument" + c.for_keyword(keyword));
    return r;
  }
  r.value = static_cast<wp>(f);
  r.from_name = r.ok = true;
  return r;
}

// Appends the block (count, values) of a list keyword; the number of values stored, -1 on an error.
i8b get_trans_array(form_context &c, std::string_view keyword, const std::vector<std::string> &words,
                    std::optional<i8b> largest = {}) {
  eht_scope scope(c.eh, "L_GET_TRANS_ARRAY");
  const i8b n = static_cast<i8b>(words.size()) - 1;
  if (n == 0) {
    c.error("no arguments supplied" + c.for_keyword(keyword));
    return -1;
  }
  if (largest && n > *largest) {
    c.error(std::to_string(n) + " arguments supplied" + c.for_keyword(keyword) + ", was expecting " +
            std::to_string(*largest));
    return -1;
  }
  farray1<wp> &a = c.jd.transformation_arrays;
  i8b &fill = c.jd.transformation_arrays_fill;
  try {
    if (!a.allocated())
      a.allocate(1, 1, 0.0);
    // Room for the count and all values is made first, so the writes below need no test of their
    // own.
    if (a.size() < fill + n + 1)
      a.resize_upper(fill + n + 1);
  } catch (const std::bad_alloc &) {
    c.eh.eht_add({.ecode = ehc_alloc_fail, .iv = fill + n + 1});
    return -1;
  }
  // The count goes in front of the values. With the fill at 4, "SET 5 7 9" writes 3 to slot 5 and
  // 5, 7, 9 to slots 6 to 8.
  a(++fill) = static_cast<wp>(n);
  for (i8b j = 1; j <= n; ++j) {
    const std::string &word = words[static_cast<std::size_t>(j)];
    const std::optional<wp> v = number_in(word);
    if (!v) {
      c.error("invalid value (" + word + ") supplied as argument " + std::to_string(j) +
              c.for_keyword(keyword) + ", was expecting a numeric value ");
      return -1;
    }
    a(++fill) = *v;
  }
  return n;
}

// The default seed after seed N, in single precision as the streams have always advanced it.
i4b next_default_seed(i4b N) {
  // Seed 100 gives 1700 less 100 / 7 = 14 in integer division, so 1686.
  const float product = 17.0F * static_cast<float>(N);
  const float rest = std::fabs(std::fmod(product, 2147483648.0F)) - static_cast<float>(N / 7);
  // A negative N makes the subtraction above an addition, which can pass the i4b range; the
  // remainder brings the value back before the cast.
  const double bounded = std::fmod(static_cast<double>(rest), 2147483647.0);
  return static_cast<i4b>(bounded);
}

void reseed(random_streams &rs, wp value) {
  // Clamping before the rounding turns an outsize seed into the nearest limit instead of
  // overflowing i4b.
  rs.base_seed = static_cast<i4b>(std::lround(std::clamp(value, -2147483647.0, 2147483647.0)));
  // Each stream starts from the default seed after the previous stream's: with 100 the first takes
  // 100 and the next 1686. The base seed ends up advanced past the last stream.
  for (i8b s = 1; s <= number_of_random_streams; ++s) {
    const i4b N = rs.base_seed;
    i4b used = 0;
    k7ursi(N, s, used, rs);
    rs.base_seed = next_default_seed(N);
  }
}

// Marker positions: strictly increasing; when there are as many as the target variable's fields, one
// more position extrapolated from the last two, so that the last marker field is imputed as well.
bool marker_positions(form_context &c, std::string_view keyword, i8b position, i8b n) {
  farray1<wp> &a = c.jd.transformation_arrays;
  if (n < 2) {
    c.error("at least two positions must be supplied to the transformation " + std::string(keyword) +
            " for variable " + std::string(c.name));
    return false;
  }
  // An equal pair fails like a falling one, so no two markers share a position.
  for (i8b j = 2; j <= n; ++j)
    if (!(a(position + j) - a(position + j - 1) > 0.0)) {
      c.error("values supplied to transformation " + std::string(keyword) + " must be strictly increasing");
      return false;
    }
  if (n != c.vars.fields_at(c.target))
    return true;
  try {
    if (a.size() < c.jd.transformation_arrays_fill + 1)
      a.resize_upper(c.jd.transformation_arrays_fill + 1);
  } catch (const std::bad_alloc &) {
    c.eh.eht_add({.ecode = ehc_alloc_fail, .iv = c.jd.transformation_arrays_fill + 1});
    return false;
  }
  // Positions 0, 10, 25 for a variable of 3 fields gain 2 * 25 - 10 = 40, and the count becomes 4.
  // The slot adjoins this block only because the block was the last one stored, so nothing may be
  // added to the array in between.
  a(++c.jd.transformation_arrays_fill) = 2.0 * a(position + n) - a(position + n - 1);
  a(position) = static_cast<wp>(n + 1);
  return true;
}

// True means the keyword was recognised, even if its argument was bad and only a message came of
// it; this keeps the caller from adding the unknown-transformation message. Keywords must match
// whole and in upper case.
bool process_function_transformations(form_context &c) {
  eht_scope scope(c.eh, "PROCESS_FUNCTION_TRANSFORMATIONS");
  const std::vector<std::string> words = words_of(c.text);
  if (words.empty())
    return false;
  const std::string &k = words[0];
  auto value_of = [&](std::optional<wp> default_value, bool names = false) {
    return get_trans_value(c, k, words, default_value, names);
  };
  if (k == "EXP")
    c.append(50, 0.0);
  else if (k == "ABS")
    c.append(trcode_abs_mod, 0.0);
  else if (k == "SIN" || k == "COS") {
    // A given argument is a period and is stored as a factor: "SIN 360" stores 6.2832 / 360 =
    // 0.01745. Without an argument the factor is 1, unlike "SIN 1", which stores 6.2832. Zero is
    // stored as it is, which avoids a division by it.
    const trans_value p = value_of(1.0);
    if (p.ok)
      c.append(k == "SIN" ? 39 : 40,
               p.default_used ? 1.0
                              : (p.value != 0.0 && p.value != missing_value ? two_pi / p.value : p.value));
  } else if (k == "SEQ") {
    if (const trans_value p = value_of(0.0); p.ok)
      c.append(trcode_seq, p.value);
  } else if (k == "JDDM")
    c.append(33, 1.0);
  else if (k == "JMMD" || k == "JYYM")
    c.append(34, 2.0);
  else if (k == "JYYD")
    c.append(35, 3.0);
  else if (k == "MOD" || k == "MAX" || k == "MIN") {
    // MOD shares its code with ABS, which is stored with the value 0, so "MOD 0" and "ABS" give
    // the same entry.
    if (const trans_value p = value_of(std::nullopt); p.ok)
      c.append(k == "MOD" ? trcode_abs_mod : (k == "MAX" ? 43 : 42), p.value);
  } else if (k == "NA") {
    // A variable name stands for its values: a missing value takes that field's value.
    if (const trans_value p = value_of(0.0, true); p.ok)
      c.append(p.from_name ? trcode_na_field : trcode_na, p.value);
  } else if (k == "NORMAL") {
    // Zero and negative values become 1 here, while UNIFORM below replaces only zero and keeps a
    // negative value.
    if (const trans_value p = value_of(1.0); p.ok)
      c.append(trcode_normal, p.value <= 0.0 ? 1.0 : p.value);
  } else if (k == "UNIFORM") {
    if (const trans_value p = value_of(1.0); p.ok)
      c.append(trcode_uniform, p.value == 0.0 ? 1.0 : p.value);
  } else if (k == "ARCSIN" || k == "ARCSINV") {
    // A number given to ARCSIN is the total itself; a name, or anything given to ARCSINV, is the
    // field holding the total.
    if (const trans_value p = value_of(std::nullopt, true); p.ok)
      c.append(k == "ARCSIN" && !p.from_name ? trcode_arc : trcode_arc_field, p.value);
  } else if (k == "SUB" || k == "SET") {
    // Noted before the block is stored, because storing moves the fill and the entry must point at
    // the slot of the count.
    const i8b position = c.jd.transformation_arrays_fill + 1;
    if (get_trans_array(c, k, words) >= 0)
      c.append(k == "SUB" ? trcode_sub : trcode_set, static_cast<wp>(position));
  } else if (k == "MM") {
    const i8b position = c.jd.transformation_arrays_fill + 1;
    const i8b n = get_trans_array(c, k, words);
    if (n >= 0 && marker_positions(c, k, position, n))
      c.append(trcode_marker_map, static_cast<wp>(position));
  } else if (k == "REPLACE" || k == "RESCALE") {
    const i8b position = c.jd.transformation_arrays_fill + 1;
    const i8b n = get_trans_array(c, k, words, 2);
    if (n == 1)
      c.error("1 arguments supplied" + c.for_keyword(k) + ", was expecting 2");
    else if (n == 2) {
      // The count is always 2 here, so its slot is reused for the number of fields of the target's
      // variable. At position 5 with 4 fields, "REPLACE 1 9" leaves 4, 1, 9 in slots 5 to 7.
      c.jd.transformation_arrays(position) = static_cast<wp>(c.vars.fields_at(c.target));
      c.append(k == "REPLACE" ? trcode_replace : trcode_rescale, static_cast<wp>(position));
    }
  } else if (k == "SEED") {
    // Takes effect while the text is read and stores no entry; a seed of 0 leaves the streams as
    // they are.
    if (const trans_value p = value_of(std::nullopt); p.ok && p.value != 0.0)
      reseed(c.streams, p.value);
  } else {
    return false;
  }
  return true;
}

// ---- Missing-value and drop forms -----------------------------------------------------------

bool process_miss_drop_transformations(form_context &c) {
  eht_scope scope(c.eh, "PROCESS_MISS_DROP_TRANSFORMATIONS");
  const maths_op_parts p = split_maths_op_string(c.text, true);
  // "<=" shares its code with "<" and ">=" with ">"; the difference is carried by the shifted
  // value below.
  const bool lt = p.op == "<" || p.op == "<=", gt = p.op == ">" || p.op == ">=", ne = p.op == "<>";
  i8b code = 0;
  const bool drop_form = p.left == "D" || p.left == "d";
  if (p.left == "M" || p.left == "m")
    code = p.op.empty() ? trcode_missing : lt ? 54 : ne ? 55 : gt ? 56 : 0;
  else if (drop_form)
    code = p.op.empty() ? trcode_drop : lt ? 57 : ne ? 58 : gt ? 59 : 0;
  else if (p.left == "DV" || p.left == "dv")
    code = trcode_drop;
  if (code == 0)
    return false;
  // The joining split hands "D *" over as the operand "*" without an operator, and the missing
  // value itself then becomes the value to match.
  const bool missing_only = p.operand == "*" && p.op.empty();
  wp value = missing_value;
  if (!missing_only) {
    const std::optional<wp> v = number_in(p.operand);
    if (!v) {
      c.error("expected a numeric value" + c.in_text());
      return false;
    }
    // The shift lets a strict comparison take in the bound itself: "M<=5" is stored as "M<" with
    // 5.00000001 and "M>=5" as "M>" with 4.99999999.
    value = *v + (p.op == "<=" ? comparison_shift : p.op == ">=" ? -comparison_shift : 0.0);
  }
  // "D" with a number stores two entries, first one that drops missing values: "D<2" gives the
  // drop code with the missing value, then 57 with 2. "DV" skips the first entry, so missing
  // values stay. A failed append has already recorded its error, hence the return of true.
  if (drop_form && !missing_only && !c.append(trcode_drop, missing_value))
    return true;
  if (!c.append(code, value))
    return true;
  if (code == trcode_drop || code >= 57) {
    c.eh.eht_add(
        {.message = "use the \"D *\" directive to discard ONLY records containing the missing value and",
         .etype = ehs_notice,
         .unique = true});
    c.eh.eht_add({.message = "the \"Dv c\" directive to discard records containing c but retain those with "
                             "missing values",
                  .etype = ehs_continuation,
                  .unique = true});
  }
  return true;
}

} // namespace

maths_op_parts split_maths_op_string(std::string_view text, bool sign_joining) {
  maths_op_parts r;
  const std::string_view t = rtrim_view(text);
  const std::size_t n = t.size();
  std::size_t I = 0;
  while (I < n && !is_operator_character(t[I]))
    ++I;
  if (I == n) {
    r.left = std::string(t);
    // Without an operator character, a letter or "DV" run together with a number is still parted:
    // "M0" gives "M" and "0", "DV0" gives "DV" and "0". Other texts, such as "NA", stay whole in
    // the left part.
    if (sign_joining && n > 1) {
      if (n > 2 && (t.substr(0, 2) == "DV" || t.substr(0, 2) == "dv") && number_in(t.substr(2))) {
        r.left = std::string(t.substr(0, 2));
        r.operand = std::string(t.substr(2));
      } else if (number_in(t.substr(1))) {
        r.left = std::string(t.substr(0, 1));
        r.operand = std::string(t.substr(1));
      }
    }
    return r;
  }
  r.left = trimmed(t.substr(0, I));
  std::size_t end = I + 1;
  // A sign ends the run because it belongs to the operand: "*-2" gives "*" and "-2". The first
  // operator character is taken whatever it is, so "-2" alone has "-" as its operator.
  while (end < n && is_operator_character(t[end]) && t[end] != '+' && t[end] != '-')
    ++end;
  r.op = trimmed(t.substr(I, end - I));
  r.operand = trimmed(t.substr(end));
  // After these short left parts a lone sign is part of the number: "D-5" becomes "D" with the
  // operand "-5" and no operator. A lone "*" likewise moves to the operand, where it marks the
  // missing value.
  if (sign_joining && (r.left.size() == 1 || r.left == "DV" || r.left == "dv")) {
    if ((r.op == "+" || r.op == "-") && number_in(r.operand)) {
      r.operand = r.op + r.operand;
      r.op.clear();
    } else if (r.operand.empty() && r.op == "*") {
      r.operand = "*";
      r.op.clear();
    }
  }
  return r;
}

bool process_transformation_text(error_handler &eh, std::string_view text, std::string_view name, i8b &target,
                                 const transformation_variables &vars, i8b &number_of_transformations,
                                 job_data &jd, random_streams &streams) {
  // The context holds only a view of this string, so it must live as long as c.
  const std::string t(rtrim_view(text));
  form_context c{eh, t, name, target, vars, number_of_transformations, jd, streams};
  // False from a reader passes the text on even after a message of its own, so a text like "+abc"
  // with an unknown name gets the general message as well.
  if (process_maths_transformations(c) || process_function_transformations(c) ||
      process_miss_drop_transformations(c))
    return true;
  c.error("an unknown transformation (" + t + ") was specified for variable " + std::string(name));
  return false;
}

void process_data_transformations_from_jptr(error_handler &eh, json_core &json, const json_value *variable,
                                            i8b field, std::string_view name,
                                            const transformation_variables &vars,
                                            i8b &number_of_transformations, job_data &jd,
                                            random_streams &streams) {
  // A null variable, one that is no object and one without this member all count as having no
  // transformations.
  const json_value *list =
      variable != nullptr && variable->is_object() ? variable->member("transformations") : nullptr;
  if (list == nullptr)
    return;
  json_error_scope json_errors(eh, json);
  std::vector<const json_value *> texts;
  if (list->is_array()) {
    for (const json_value *t = list->first_child(); t != nullptr; t = t->next())
      texts.push_back(t);
  } else {
    texts.push_back(list);
  }
  if (texts.empty())
    return;
  // A text stores at most two entries, as "D 5" does, hence twice the number of texts on top of
  // those already stored.
  if (!make_room(eh, jd, 2 * static_cast<i8b>(texts.size()) + number_of_transformations))
    return;
  // Starts at the variable's own field and is local, so a target moved by these texts does not
  // reach the next variable.
  i8b target = field;
  const std::string variable_name(rtrim_view(name));
  for (const json_value *t : texts) {
    std::string text;
    get_value_from_jptr_string(eh, json, t, text);
    // Reading stops at the first text that is not accepted, and entries stored before it stay. A
    // known keyword with a bad argument counts as accepted, so the texts after it are still read.
    if (!process_transformation_text(eh, text, variable_name, target, vars, number_of_transformations, jd,
                                     streams))
      break;
  }
}

} // namespace ondrel
