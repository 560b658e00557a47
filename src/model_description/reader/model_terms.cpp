/*
 * Turns term nodes of the JSON model into rows of the factor table held in model_tables.
 * add_term_from_jptr picks the routine by kind of node, and an interaction calls it back for each
 * member, so nested terms are resolved before the row that joins them is made. A term is looked up
 * by its user-facing name first and appended only when that fails. The table, trait_count and the
 * initial values are shared by every level of the recursion, so members leave their effects for
 * the terms read after them.
 */
#include "model_description/reader/model_terms.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/interaction_term_names.hpp"
#include "model_description/name_rules.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/term_names.hpp"
#include "model_description/term_node_predicates.hpp"

#include <algorithm>
#include <vector>

namespace ondrel {

void add_term_from_jptr(error_handler &eh, const communication &ct, std::string_view part, json_core &json,
                        const json_value *term, i8b &factor, model_tables &mt, i8b &trait_count,
                        i8b passthrough, i8b *recurse_lvl, initial_values *ivs,
                        const user_dataset_store *udst, const ainv_mtxs *known) {
  eht_scope scope(eh, "ADD_TERM_FROM_JPTR");
  factor = 0;
  if (jptr_is_interaction(json, term)) {
    add_interaction_from_jptr(eh, ct, part, json, term, factor, mt, trait_count, passthrough, recurse_lvl,
                              ivs, udst, known);
  } else if (jptr_is_function(json, term)) {
    add_function_from_jptr(eh, ct, part, json, term, factor, mt, trait_count, passthrough, recurse_lvl, ivs,
                           udst, known);
  } else {
    add_special_term_from_jptr(eh, ct, json, term, factor, mt, trait_count);
    // A special term never expands, so a caller that repeats while the counter is 1 or more stops
    // after this one pass.
    if (recurse_lvl != nullptr)
      *recurse_lvl = 0;
  }
}

void get_gmcstr(error_handler &eh, json_core &json, const json_value *term, i8b &code) {
  eht_scope scope(eh, "GET_GMCSTR");
  code = 1;
  std::string text;
  bool found = false;
  get_value_from_jptr_string_by_key(eh, json, term, "ps_constraints", text, {.found = &found});
  // Trimmed text of no or one character is looked up as a code; longer text leaves the default of
  // 1 without a message.
  if (found && rtrim_view(text).size() < 2) {
    code = get_constraint_id(text);
    // A letter that names no constraint must not pass as "no constraint".
    if (code == 0)
      report_json_error(
          eh, {.message = std::string(rtrim_view(text)) + " is not a valid value for a constraint code",
               .key = "ps_constraints",
               .kind = json_error_unrecognised_value,
               .terminate = true,
               .json = &json,
               .jptr = term});
  }
  parse_any_json_errors(eh, json);
}

void add_special_term_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                                const json_value *term, i8b &factor, model_tables &mt, i8b &trait_count) {
  eht_scope scope(eh, "ADD_SPECIAL_TERM_FROM_JPTR");
  std::string f;
  get_facname_from_jptr(eh, ct, json, term, f);
  factor = mt.mt_factor_id(f);
  const bool is_trait = equal_trimmed(f, ct.variable_name_trait);
  // "mv" names the entry "mv_estimates": a second "mv" is the first one's factor, kept as it is.
  if (factor == 0 && equal_trimmed(f, ct.variable_name_mv))
    for (i8b k = 1; k <= mt.NFACT; ++k)
      if (mt.INTER(1, k) == inter_mv_estimates) {
        factor = k;
        return;
      }
  if (factor != 0) {
    // The trait factor keeps the constraint code it has; only other known factors take theirs from
    // this term.
    if (!is_trait) {
      i8b code = 0;
      get_gmcstr(eh, json, term, code);
      // Factors appended outside this module may have left the constraint codes short.
      if (mt.GMCSTR.size() < factor)
        reallocate_factor_information(eh, mt.NFACT, mt);
      // Tested again because the reallocation can fail; the code is then dropped rather than
      // written past the end of the array.
      if (mt.GMCSTR.size() >= factor)
        mt.GMCSTR(factor) = code;
    }
    return;
  }
  // factor is 0 from here on and is set only on the last line, so a failed append or an unknown
  // name returns 0.
  i8b n = 0;
  if (equal_trimmed(f, ct.variable_name_mv)) {
    if ((n = mt.mt_append_factor(eh, "mv_estimates")) == 0)
      return;
    mt.INTER(1, n) = inter_mv_estimates;
    mt.GMCSTR(n) = 1;
  } else if (is_trait || equal_trimmed(f, ct.variable_name_mu)) {
    if ((n = mt.mt_append_factor(eh, f)) == 0)
      return;
    if (is_trait) {
      // The trait factor copies trait_count as it stands at this moment, so terms that change the
      // count must come earlier to be seen here.
      mt.FLEVEL(n) = trait_count;
    } else {
      mt.FLEVEL(n) = 1;
      if (trait_count == 0)
        trait_count = 1;
      mt.GMCSTR(n) = 1;
    }
    mt.INTER(1, n) = inter_trait_factor;
    mt.INTER(3, n) = -1;
  } else if (equal_trimmed(f, ct.variable_name_units)) {
    if ((n = mt.mt_append_factor(eh, f)) == 0)
      return;
    mt.FLEVEL(n) = -9;
    mt.INTER(1, n) = inter_units;
    mt.GMCSTR(n) = 1;
  } else {
    eh.eht_add({.message = "unknown term (" + f + ") in the model", .ecode = ehc_invalid_syntax});
    if (!is_valid_variable_name(ct, f))
      eh.eht_add({.message = f + " is not a valid variable name", .etype = ehs_continuation});
    return;
  }
  factor = n;
}

namespace {

std::string element_text(const string_array &a, i8b i) {
  return a.elements(i).text.value_or(std::string());
}

// The levels a member contributes to a slot of INTER: a covariate or a factor of no levels counts 1.
i8b levels_or_one(i8b levels) {
  // Negative level codes also count as 1, so the slots never receive zero or a negative number.
  return levels < 2 ? 1 : levels;
}

} // namespace

// Leaves the entry alone unless its term is f. With ":" as the symbol, f "A:B", g "x:y" and
// partial term "B", the term becomes "x:y" and the partial term, matched as part 2 of f, becomes
// "y".
void l_fudge_initial_values(const communication &ct, ivalue_data &e, std::string_view f, std::string_view g) {
  if (equal_trimmed(f, g) || !equal_trimmed(e.term, f))
    return;
  e.term = g;
  // A partial term that is the whole interaction takes the whole new name, and no split is needed.
  if (equal_trimmed(e.partial_term, f)) {
    e.partial_term = g;
    return;
  }
  // The parentheses are passed so that an interaction symbol inside a call's arguments does not
  // split that call.
  const parse_string_args split{.sep_chars = ct.interaction_symbol, .open_chars = "(", .close_chars = ")"};
  const string_array fp = parse_string(f, split);
  for (i8b i = 1; i <= fp.sat_size(); ++i) {
    if (!equal_trimmed(element_text(fp, i), e.partial_term))
      continue;
    const string_array gp = parse_string(g, split);
    // When g has fewer parts than f, the partial term keeps its old text although the term is
    // already renamed.
    if (gp.sat_size() >= i)
      e.partial_term = element_text(gp, i);
    return;
  }
}

void add_interaction_from_jptr(error_handler &eh, const communication &ct, std::string_view part,
                               json_core &json, const json_value *term, i8b &factor, model_tables &mt,
                               i8b &trait_count, i8b passthrough, i8b *recurse_lvl, initial_values *ivs,
                               const user_dataset_store *udst, const ainv_mtxs *known) {
  eht_scope scope(eh, "ADD_INTERACTION_FROM_JPTR");
  const i8b m = recurse_lvl != nullptr ? *recurse_lvl : 1;
  // Error returns hand back the counter they were given, so a caller that loops on it must test
  // the handler before calling again.
  const auto finish = [&](i8b counter) {
    if (recurse_lvl != nullptr)
      *recurse_lvl = counter;
  };
  // Compared with the count after the members are read, to tell whether one of them stored initial
  // values.
  const i8b ivs_count_on_entry = ivs != nullptr ? ivs->count : 0;
  factor = 0;
  std::string f;
  get_facname_from_jptr(eh, ct, json, term, f);
  // A known interaction gives 0 as its counter, which ends any repetition, and its constraint code
  // is not read again.
  if ((factor = mt.mt_factor_id(f)) != 0)
    return finish(0);

  const json_value *members = term != nullptr && term->is_object() ? term->member("interaction") : nullptr;
  if (members == nullptr) {
    report_json_error(eh,
                      {.key = "interaction", .kind = json_error_missing_key, .json = &json, .jptr = term});
    return finish(m);
  }
  const i8b c = members->child_count();
  if (c < 1) {
    eh.eht_add({.message = "invalid interaction term in the model (" +
                           json.serialize(term, {.compact = true}) + "), it has no factors",
                .ecode = ehc_invalid_syntax});
    return finish(m);
  }
  // Each member works on its own copy of the counter, starting from m, so one that expands cannot
  // disturb the others.
  std::vector<i8b> ids, counters;
  if (!alloc_guarded(eh, c, 2 * c, sizeof(i8b), [&] {
        ids.assign(static_cast<std::size_t>(c), 0);
        counters.assign(static_cast<std::size_t>(c), m);
      }))
    return finish(m);

  std::size_t i = 0;
  for (const json_value *member = members->first_child(); member != nullptr; member = member->next(), ++i) {
    add_term_from_jptr(eh, ct, part, json, member, ids[i], mt, trait_count, passthrough, &counters[i], ivs,
                       udst, known);
    // Only a terminating error stops the loop; after any other message the remaining members are
    // still read.
    if (eh.terminate)
      return finish(m);
  }

  // Counters {0, 2, 0} give M = 2 with one expanding member and pass; {1, 2} has two positive
  // counters and is refused.
  const i8b M = *std::max_element(counters.begin(), counters.end());
  if (M >= 1 && std::count_if(counters.begin(), counters.end(), [](i8b r) { return r > 0; }) > 1) {
    eh.eht_add({.message = "can only have one function in an interaction that expands to multiple terms",
                .ecode = ehc_invalid_syntax});
    eh.eht_add({.message = "the interaction " + f + " has expanding functions:", .etype = ehs_continuation});
    for (std::size_t k = 0; k < counters.size(); ++k)
      if (counters[k] != 0)
        eh.eht_add({.message = mt.FACTOR(ids[k]), .etype = ehs_continuation});
  }
  // An interaction of one member is that member's own factor; no row is appended.
  if (c == 1) {
    factor = ids[0];
    return finish(M);
  }

  // Combined from the left, (A:B):C: the data summary forms an interaction whose right part reads data,
  // and the levels run in the order written either way. The names are those of the written order.
  i8b p = ids.front();
  std::string name(rtrim_view(mt.FACTOR(p)));
  for (i8b j = 2; j <= c; ++j) {
    const i8b b = ids[static_cast<std::size_t>(j - 1)];
    name = combine_interaction_term_names(ct, name, rtrim_view(mt.FACTOR(b)));
    // A name already in the table becomes the left part of the next join. With A:B present, A:B:C
    // appends one row instead of two, and the reused row keeps its constraint code.
    if (const i8b g = mt.mt_factor_id(name); g != 0) {
      p = g;
      continue;
    }
    const i8b n = mt.mt_append_factor(eh, name);
    if (n == 0)
      return finish(m);
    // FLEVEL is the plain product, while slots 3 and 4 are floored at 1: levels 3 and 0 give
    // FLEVEL 0 and slots 3 and 1.
    mt.FLEVEL(n) = mt.FLEVEL(b) * mt.FLEVEL(p);
    mt.INTER(1, n) = p;
    mt.INTER(2, n) = b;
    mt.INTER(3, n) = levels_or_one(mt.FLEVEL(p));
    mt.INTER(4, n) = levels_or_one(mt.FLEVEL(b));
    // Only the last join carries the name of the whole interaction. The newest entry was filed
    // under the user-facing name f and must now follow the factor's name.
    if (j == c && ivs != nullptr && ivs->count > ivs_count_on_entry)
      l_fudge_initial_values(ct, ivs->entries(ivs->count), f, name);
    // The code is read from the interaction node at each join, so intermediate rows get the same
    // code as the final one.
    i8b code = 0;
    get_gmcstr(eh, json, term, code);
    mt.GMCSTR(n) = code;
    p = n;
  }
  factor = p;
  // The largest member counter goes back, so the caller repeats as long as the expanding member
  // has more to give.
  finish(M);
}

} // namespace ondrel
