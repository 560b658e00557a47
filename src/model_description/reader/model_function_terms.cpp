// Model-function calls as terms of the model: variance models, the "zero" and "out" factors, the
// design functions, and the expansion of at() and sat() into one factor per level.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/function_codes.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/not_built_yet.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/reader/model_terms.hpp"
#include "model_description/reader/new_ox_nextfact.hpp"
#include "model_description/reader/term_initial_values.hpp"
#include "model_description/term_names.hpp"
#include "model_description/term_node_predicates.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace ondrel {

namespace {

using vm_entry = variance_model_name;

// Matches by prefix, because an order and letters may follow the model's name, as in ante3v. The
// first entry that fits wins, so the order of variance_model_names decides when one name begins
// another.
const vm_entry *find_vmcode(std::string_view name) {
  for (const vm_entry &e : variance_model_names)
    if (name.starts_with(e.name))
      return &e;
  return nullptr;
}

std::optional<i8b> integer_of(std::string_view text, bool allow_real = false) {
  i8b v = 0, status = 0;
  to_value_integer_i8b(text, v, allow_real, &status);
  return status == 0 ? std::optional<i8b>(v) : std::nullopt;
}

// An argument the user left out: the blank marker, or a named argument not supplied.
bool is_blank_argument(const json_value *arg, std::string_view name) {
  if (arg == nullptr)
    return true;
  if (arg->is_object()) {
    const json_value *s = arg->member("supplied");
    if (s != nullptr && s->kind() == json_kind::logical && !s->logical_value())
      return true;
  }
  const std::string_view t = rtrim_view(name);
  return t.empty() || t == "NA" || t == json_blank_value;
}

// Holds one model-function call while it is read. The references are shared with the caller; the
// fields from f on are filled by read() and then used by the other methods, so those run only
// after it has resolved the arguments. factor stays 0 until a factor is found or added.
struct call_reader {
  error_handler &eh;
  const communication &ct;
  std::string_view part;
  json_core &json;
  model_tables &mt;
  i8b &trait_count;
  i8b passthrough;
  initial_values *ivs;
  const user_dataset_store *udst;
  const ainv_mtxs *known;

  std::string f{};          // user-facing name of the call
  const json_value *call{}; // the call object
  std::string fun{};        // function name
  const json_value *args{}; // its "arguments"
  i8b c = 0;                // argument count
  const json_value *a1{};   // first argument's value node
  std::string f1{}, f2{};   // names of arguments 1 and 2
  const json_value *a2{};   // second argument's value node
  bool f1_existed = false;  // a factor named f1 was in the table on entry
  i8b factor = 0;

  // Adds a term with every expansion; its factor number, 0 after an error.
  i8b add_all(const json_value *node) {
    // One node can add several factors: r carries the expansion number from call to call, and the
    // loop ends when it comes back below 1. id keeps what the last expansion left.
    i8b id = 0, r = 1;
    while (r >= 1 && !eh.terminate)
      add_term_from_jptr(eh, ct, part, json, node, id, mt, trait_count, passthrough, &r, ivs, udst, known);
    return eh.terminate ? 0 : id;
  }
  // The factor named `name`, adding the term `node` when there is none yet.
  i8b find_or_add(const std::string &name, const json_value *node) {
    const i8b id = mt.mt_factor_id(name);
    return id != 0 ? id : add_all(node);
  }
  void invalid_call(i4b id, std::optional<std::string> continuation = {}, std::string_view tail = "") {
    eh.eht_add({.message = "invalid function call in model (" + f + ")" + std::string(tail),
                .ecode = ehc_invalid_syntax,
                .id = id});
    if (continuation)
      eh.eht_add({.message = *continuation, .etype = ehs_continuation});
  }

  void read(const json_value *term, i8b *recurse_lvl);
  bool expand_at(i8b *recurse_lvl);
  void variance_model(const vm_entry &vm);
  void design_function(i8b code);
  i8b append(std::string_view name) { return mt.mt_append_factor(eh, name); }
};

// Looks up the call's own factor, resolves the arguments, adding a nested call or interaction in
// the first, and then lets the function name select the builder: at() and sat() first, then
// variance models, zero and the coded design functions.
void call_reader::read(const json_value *term, i8b *recurse_lvl) {
  get_facname_from_jptr(eh, ct, json, term, f, &call);
  if (eh.terminate)
    return;
  eh.eht_set_msg_prefix("when processing " + f + ", ");
  factor = mt.mt_factor_id(f);
  // Comes before the test for an existing factor, so a repeated call still has its values saved.
  if (ivs != nullptr)
    save_initial_values(eh, ct, json, call, f, *ivs, udst);
  if (eh.terminate)
    return;
  const json_value *name_node = call != nullptr && call->is_object() ? call->member("name") : nullptr;
  if (name_node == nullptr || !json.get_string(name_node, fun)) {
    report_json_error(eh, {.key = "name", .kind = json_error_missing_key, .json = &json, .jptr = term});
    return;
  }
  fun = std::string(rtrim_view(fun));
  args = call->member("arguments");
  if (args == nullptr) {
    report_json_error(eh, {.key = "arguments", .kind = json_error_missing_key, .json = &json, .jptr = term});
    return;
  }
  c = args->child_count();
  if (c < 1) {
    return invalid_call(8, {}, ", no arguments supplied");
  }
  get_function_argument_from_jptr(eh, ct, json, args, 1, {.value = &a1, .name = &f1});
  if (eh.terminate)
    return;
  // Must be taken before add_all below, which may itself add f1; variance_model uses it to decide
  // on GMCSTR.
  f1_existed = mt.mt_factor_id(f1) != 0;
  if (a1 != nullptr && (jptr_is_interaction(json, a1) || jptr_is_function(json, a1)) && add_all(a1) == 0)
    return;
  if (c >= 2)
    get_function_argument_from_jptr(eh, ct, json, args, 2, {.value = &a2, .name = &f2});
  if (eh.terminate)
    return;
  if (fun == "at" || fun == "sat") {
    if (!expand_at(recurse_lvl))
      return;
  } else if (recurse_lvl != nullptr) {
    *recurse_lvl = 0;
  }
  // Nonzero either from the lookup of f or from expand_at; in both cases there is no row left to
  // add.
  if (factor != 0)
    return;
  // find_vmcode accepts a name that merely begins like a variance model, so one-character names
  // and those that never_a_variance_model reports are kept away from it and go on to the tests
  // below.
  if (fun.size() > 1 && !never_a_variance_model(fun))
    if (const vm_entry *vm = find_vmcode(fun)) {
      variance_model(*vm);
      return;
    }
  if (fun == "zero") {
    const i8b n = append(f);
    if (n == 0)
      return;
    mt.FLEVEL(n) = integer_of(f1, true).value_or(0);
    mt.INTER(1, n) = -39;
    mt.NLEV(n) = 0;
    mt.GMCSTR(n) = 1;
    factor = n;
    return;
  }
  if (const auto code = model_function_code(fun)) {
    design_function(*code);
    return;
  }
  // Variance models of the catalogue that have no structure yet: the Matern model and the isotropic
  // linear variance, with their v and h forms.
  for (const std::string_view base : {"mtrn", "ilv"})
    if (fun.starts_with(base) && (fun.size() == base.size() || (fun.size() == base.size() + 1 &&
                                                                (fun.back() == 'v' || fun.back() == 'h')))) {
      eh.eht_add(
          {.message = "the variance model " + fun + " is not implemented yet", .ecode = ehc_not_implemented});
      return;
    }
  eh.eht_add({.message = "unknown term (" + f + ") in the model", .ecode = ehc_invalid_syntax});
}

// One expansion of at() or sat() per call; false when the call ends here.
bool call_reader::expand_at(i8b *recurse_lvl) {
  if (recurse_lvl == nullptr) {
    eh.eht_add({.message = "RECURSE_LVL not present, when we were expecting it.", .etype = ehs_internal});
    return false;
  }
  // Expansion number, from 1. With the levels 2 and 5, m = 1 builds level 2 and sets *recurse_lvl
  // to 2; then m = 2 builds level 5 and sets it to 0, which tells the caller to stop.
  const i8b m = *recurse_lvl;
  if (m < 1) {
    eh.eht_add({.message = "expecting RECURSE_LVL > 0, RECURSE_LVL = " + to_string_integer_i8b(m),
                .etype = ehs_internal});
    return false;
  }
  if (c > 2) {
    invalid_call(3, to_string_integer_i8b(c) + " arguments were supplied, we were expecting at most 2");
    return false;
  }
  // A level argument left blank asks for every level.
  const bool all_levels = c == 1 || is_blank_argument(a2, f2);
  const i8b v = all_levels ? 1 : (a2 != nullptr && a2->is_array() ? a2->child_count() : 1);
  // A single level needs no expansion: read() goes on to build the call itself. The one-level
  // copies made below also end here, which stops the recursion.
  if (!all_levels && v == 1) {
    *recurse_lvl = 0;
    return true;
  }
  i8b o = v;
  if (all_levels) {
    const i8b b = find_or_add(f1, a1);
    if (b == 0)
      return false;
    o = mt.FLEVEL(b);
    // With a level count of 0 or 1 the call is still expanded into two levels.
    if (o < 2) {
      if (factor == 0)
        eh.eht_add({.message = f1 + " is assumed to have 2 levels. If more, specify the factor levels when "
                                    "defining the variables",
                    .etype = ehs_notice,
                    .unique = true});
      o = 2;
    }
  }
  if (m > o) {
    eh.eht_add({.message = "expecting RECURSE_LVL <= " + to_string_integer_i8b(o) +
                           ", RECURSE_LVL = " + to_string_integer_i8b(m),
                .etype = ehs_internal});
    return false;
  }
  if (factor == 0) {
    i8b level = m;
    if (!all_levels) {
      const json_value *e = a2->child(m);
      std::string text;
      if (e != nullptr)
        json.get_text(e, text);
      if (e == nullptr || e->kind() != json_kind::integer) {
        eh.eht_add({.message = "was expecting on integer value, but " + text + " was supplied",
                    .ecode = ehc_invalid_syntax});
        return false;
      }
      level = e->integer_value();
    }
    // Each level is built from a copy, since the original call is const and is read again for the
    // next expansion.
    json_value *copy = json.clone(call);
    if (copy == nullptr) {
      parse_any_json_errors(eh, json);
      return false;
    }
    // A stored name belongs to the call with all its levels, not to the copy for one of them.
    if (json_value *stored = copy->member("user_facing_factor_name"))
      json.destroy(stored);
    json_value *cargs = copy->member("arguments");
    // The old level argument goes first, so that the new one becomes argument 2 and the copy has
    // exactly two.
    if (c >= 2)
      json.destroy(cargs->child(2));
    json.add(cargs, "TEMP", level);
    // The nested call needs a counter of its own, as expand_at refuses a null one and *recurse_lvl
    // still holds the outer position. Initial values are passed as null because read() has already
    // dealt with them.
    i8b one = 1;
    const std::string prefix = eh.message_prefix;
    add_function_from_jptr(eh, ct, part, json, copy, factor, mt, trait_count, passthrough, &one, nullptr,
                           udst, known);
    eh.eht_set_msg_prefix(prefix);
    // Freed before the error test, so that a failed level does not leave the copy behind.
    json.destroy(copy);
    if (eh.terminate)
      return false;
  }
  *recurse_lvl = m == o ? 0 : m + 1;
  return true;
}

// Splits fun into the catalogue name, an optional order and trailing letters, then adds a row.
// With vm.name ante and fun ante3v, rest is 3v: the order becomes 3, and v goes to the letter
// loop, whose result is added to it.
void call_reader::variance_model(const vm_entry &vm) {
  const std::size_t t = vm.name.size();
  const i8b k = vm.structure_code;
  std::string_view rest = std::string_view(fun).substr(t);
  i8b order = 0, used = 0, status = 0;
  // A sign counts only when a digit follows; otherwise it is left to the letter loop. The casts
  // are needed because std::isdigit is undefined for negative char values.
  if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest[0])) ||
                        ((rest[0] == '+' || rest[0] == '-') && rest.size() > 1 &&
                         std::isdigit(static_cast<unsigned char>(rest[1]))))) {
    slice_off_value_integer_i8b(rest, order, used, &status);
    if (status != 0)
      order = used = 0;
  }
  rest.remove_prefix(static_cast<std::size_t>(used));
  // An order in the name wins: the second argument is read only when the name gave none or 0.
  if (order == 0 && c >= 2 && (fun == "xfa" || fun == "rr" || fun == "facv" || fun == "fa"))
    order = integer_of(f2).value_or(0);
  // The band of chol()/ante()/corb() is their second argument, also with a variance letter after the name;
  // so is the parameter count of own().
  if (order == 0 && c >= 2 &&
      (vm.name == "chol" || vm.name == "ante" || vm.name == "corb" || vm.name == "own"))
    order = integer_of(f2).value_or(0);
  for (char ch : rest) {
    const i8b add = variance_model_letter(ch);
    if (add < 0)
      return invalid_call(2);
    order += add;
  }
  i8b n = 0;
  // An integer first argument is a size, not a factor, so the row has no base factor and INTER(3,
  // n) is 0. With size 10 and order 2, FLEVEL is 12 for structure code 31 and 10 otherwise.
  if (const auto s = integer_of(f1)) {
    if ((n = append(f)) == 0)
      return;
    mt.NLEV(n) = 0;
    mt.INTER(1, n) = -40;
    mt.INTER(2, n) = k;
    mt.INTER(3, n) = 0;
    mt.INTER(4, n) = order;
    mt.FLEVEL(n) = *s + (k == 31 ? order : 0);
    mt.GMCSTR(n) = 1;
    factor = n;
    return;
  }
  const i8b b = find_or_add(f1, a1);
  if (b == 0)
    return;
  if (k == 20) {
    if (mt.INTER(1, b) != -1)
      return invalid_call(4, fun + " may only be used on a pedigree factor");
    if ((n = append(f)) == 0)
      return;
    // Copying all four entries gives the new row the same kind and links as the pedigree factor.
    for (i8b j = 1; j <= 4; ++j)
      mt.INTER(j, n) = mt.INTER(j, b);
    mt.FLEVEL(n) = mt.FLEVEL(b);
    mt.NLEV(n) = 1;
    mt.GMCSTR(n) = 1;
  } else if (k == 21) {
    // The order is written one row past the last factor, ahead of new_ox_nextfact, so the arrays
    // must hold that row first.
    reallocate_factor_information(eh, mt.NFACT + 1, mt);
    if (eh.terminate)
      return;
    mt.INTER(4, mt.NFACT + 1) = order;
    new_ox_nextfact(eh, ct, json, args, fun, f, -2, b, order, mt, passthrough, known);
  } else if (k == 31 && order == 0 && c >= 2) {
    new_ox_nextfact(eh, ct, json, args, fun, f, -11, b, order, mt, passthrough, known);
    if (!eh.terminate && mt.NFACT > 0)
      mt.INTER(2, mt.NFACT) = 31;
  } else {
    if ((n = append(f)) == 0)
      return;
    mt.NLEV(n) = mt.NLEV(b);
    mt.INTER(1, n) = -40;
    mt.INTER(2, n) = k;
    mt.INTER(3, n) = b;
    mt.INTER(4, n) = order;
    mt.FLEVEL(n) = mt.FLEVEL(b) + (k == 31 ? order : 0);
    // The code stays 0 when the first argument's factor was in the table before this call.
    if (!f1_existed)
      mt.GMCSTR(n) = 1;
  }
  if (eh.terminate)
    return;
  // From here on the call's row is taken to be the last one, whichever branch added it. Writing
  // FACTOR(n) directly can overwrite an indexed name, hence the call to mt_names_changed.
  n = mt.NFACT;
  mt.FACTOR(n) = f;
  mt.mt_names_changed();
  factor = n;
}

void call_reader::design_function(i8b code) {
  // This code has no base factor: its arguments are read as numbers, the first into INTER(4, n),
  // the second into INTER(2, n), which is 1 when only one is given.
  if (code == -28) {
    const i8b n = append(f);
    if (n == 0)
      return;
    get_gmcstr(eh, json, call, mt.GMCSTR(n));
    factor = n;
    mt.INTER(1, n) = -28;
    mt.INTER(2, n) = 1;
    mt.FLEVEL(n) = 1;
    mt.NLEV(n) = 0;
    mt.INTER(4, n) = integer_of(f1, true).value_or(0);
    if (c >= 2)
      mt.INTER(2, n) = integer_of(f2, true).value_or(0);
    return;
  }
  // The factors of both arguments are found (or added) before the call's own factor is appended, so
  // that the new factor is the last row when it is completed.
  const i8b b = find_or_add(f1, a1);
  if (b == 0)
    return;
  const bool numeric2 = c >= 2 && (is_numeric(f2) || is_quoted(f2));
  i8b b2 = 0;
  // A second argument that is neither a number nor quoted names a factor, except for the three
  // codes tested here, which leave b2 at 0.
  if (c >= 2 && !numeric2 && code != -22 && code != -23 && code != -15 && (b2 = find_or_add(f2, a2)) == 0)
    return;
  // Read before the append, so an error here leaves no half-filled row for this call.
  i8b gmcstr = 0;
  get_gmcstr(eh, json, call, gmcstr);
  if (eh.terminate)
    return;
  const i8b n = append(f);
  if (n == 0)
    return;
  factor = n;
  mt.GMCSTR(n) = gmcstr;
  if (code == -2 && (fun == "giv" || fun == "grm" || fun == "g"))
    mt.INTER(4, n) = 1;
  // Together these stand for the constant 1, as 1 / 10^0 in the scaled form used below.
  if (code == -12) {
    mt.INTER(3, n) = 1;
    mt.INTER(4, n) = 0;
  }
  i8b k = 0;
  if (c >= 2 && numeric2) {
    wp x = missing_value;
    if (!is_quoted(f2)) {
      k = integer_of(f2, true).value_or(0);
      to_value_real_wp(f2, x);
    }
    mt.FACONST(n) = x;
    if (code == -15) {
      mt.INTER(4, n) = k;
      mt.FLEVEL(n) = 1;
      mt.NLEV(n) = 0;
    } else if (code == -12) {
      // The constant is kept as a scaled integer of about eight digits; beyond 64 bits it cannot be.
      const wp scale = 8.0 - std::log10(std::fabs(x));
      // Truncation sets the limits: 5e8 gives a scale of about -0.7, which truncates to 0 and
      // passes, while 1e9 gives -1 and fails. At the other end 18 is the largest accepted, since
      // 10^19 does not fit a signed 64-bit integer. A quoted argument arrives here as
      // missing_value and is refused.
      if (x == 0.0 || x == missing_value || !std::isfinite(scale) || std::trunc(scale) < 0.0 ||
          std::trunc(scale) > 18.0) {
        invalid_call(0,
                     "the constant of " + fun + " must be a number of magnitude above 1e-11 and below 1e9");
        return;
      }
      // For x = 2.5 the scale is about 7.6, so e = 7 and p = 10^7; INTER(3, n) becomes 25000000
      // and INTER(4, n) 7. The cast drops any digits left after the point.
      const i8b e = static_cast<i8b>(std::trunc(scale));
      i8b p = 1;
      for (i8b j = 0; j < e; ++j)
        p *= 10;
      mt.INTER(4, n) = e;
      mt.INTER(3, n) = static_cast<i8b>(static_cast<wp>(p) * x);
    } else {
      mt.INTER(4, n) = k;
    }
  } else if (c >= 2) {
    if (code == -22 || code == -23 || code == -15) {
      mt.FACONST(n) = missing_value;
      mt.INTER(4, n) = 1;
    } else {
      mt.INTER(4, n) = b2;
    }
  }
  // k is still 0 here unless the second argument was an unquoted number.
  new_ox_nextfact(eh, ct, json, args, fun, f, code, b, k, mt, passthrough, known, false);
}

} // namespace

// Entry point for one call, also used by expand_at for each single-level copy. factor comes back
// as 0 when reading ended before a factor was found or added.
void add_function_from_jptr(error_handler &eh, const communication &ct, std::string_view part,
                            json_core &json, const json_value *term, i8b &factor, model_tables &mt,
                            i8b &trait_count, i8b passthrough, i8b *recurse_lvl, initial_values *ivs,
                            const user_dataset_store *udst, const ainv_mtxs *known) {
  eht_scope scope(eh, "ADD_FUNCTION_FROM_JPTR");
  // A nested call sets its own prefix; the caller's comes back when it is done.
  const std::string outer_prefix = eh.message_prefix;
  call_reader r{eh, ct, part, json, mt, trait_count, passthrough, ivs, udst, known};
  r.read(term, recurse_lvl);
  factor = r.factor;
  // read() has many early returns, so errors gathered by json are passed on here for all of them.
  parse_any_json_errors(eh, json);
  eh.eht_set_msg_prefix(outer_prefix);
}

} // namespace ondrel
