#include "model_description/reader/term_loop.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/reader/model_terms.hpp"
#include "model_description/term_node_predicates.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace ondrel {

namespace {

// The starting value of a random term whose r-th factor is being listed.
wp random_start(const json_value *term, i8b r) {
  // A term without a value of its own starts at the single-precision 0.1 the engine has always used.
  const wp fallback = static_cast<wp>(0.1f);
  const json_value *values = term->is_object() ? term->member("values") : nullptr;
  const auto number = [&](const json_value *v) {
    if (v->kind() == json_kind::integer)
      return static_cast<wp>(v->integer_value());
    if (v->kind() == json_kind::real)
      return v->real_value();
    return fallback;
  };
  if (values == nullptr)
    return fallback;
  if (values->is_array())
    return values->child_count() >= r ? number(values->child(r)) : fallback;
  return number(values);
}

// Grows the lists to hold `count` entries. The foundation's growth releases an array when the
// handler has already terminated, and reading goes on after a failed part, so growth then runs under
// a handler of its own.
bool grow_term_lists(error_handler &eh, i8b count, const term_list_ref &t) {
  error_handler local;
  error_handler &h = eh.terminate ? local : eh;
  const realloc_1d_args<i8b> ints{.upper = count, .keep = true, .exact = false, .fill = 0};
  reallocate_integer_i8b_1d(h, t.NEWORD, ints);
  if (!h.terminate && t.TERMINIT != nullptr)
    reallocate_real_wp_1d(h, *t.TERMINIT, {.upper = count, .keep = true, .exact = false, .fill = 0.0});
  if (!h.terminate)
    reallocate_integer_i8b_1d(h, t.TERMLINK, ints);
  const bool ok = !h.terminate;
  if (&h == &local && local.message_count > 0)
    eh.eht_append(local);
  return ok;
}

// The factors already in the list and the entry of each, so that a formula of tens of thousands of
// terms is listed in linear time (a factorial of many factors writes out 2^n - 1 terms).
class listed_factors {
public:
  explicit listed_factors(const term_list_ref &t) {
    for (i8b k = 1; k <= t.count; ++k)
      seen_.emplace(t.NEWORD(k), k);
  }
  // The entry that lists `f`, 0 when none.
  i8b entry(i8b f) const {
    const auto at = seen_.find(f);
    return at == seen_.end() ? 0 : at->second;
  }
  void add(i8b f, i8b k) { seen_.emplace(f, k); }

private:
  std::unordered_map<i8b, i8b> seen_;
};

// False when the walk must stop.
bool list_term(error_handler &eh, json_core &json, const json_value *term, std::string_view part_name, i8b f,
               i8b r, i8b group, const term_list_ref &t, listed_factors &listed, const model_tables &mt) {
  if (t.TERMINIT != nullptr && (f == 0 || node_is_true(json, term, "drop")))
    return true;
  if (const i8b earlier = t.TERMINIT != nullptr ? listed.entry(f) : 0; earlier != 0) {
    // Leaving out a term that another part listed would fit it as the other kind of effect only.
    const std::string_view first = t.PARTS != nullptr && earlier <= std::ssize(*t.PARTS)
                                       ? (*t.PARTS)[static_cast<std::size_t>(earlier - 1)]
                                       : part_name;
    if (first == part_name)
      return true;
    eh.eht_add({.message = "the term " + std::string(rtrim_view(mt.FACTOR(f))) + " is in both the " +
                           std::string(first) + " and the " + std::string(part_name) +
                           " part of the model, a term belongs to one part only",
                .ecode = ehc_invalid_syntax});
    return false;
  }
  if (!grow_term_lists(eh, t.count + 1, t))
    return false;
  const i8b k = ++t.count;
  t.NEWORD(k) = f;
  listed.add(f, k);
  if (t.PARTS != nullptr)
    t.PARTS->push_back(part_name);
  t.TERMLINK(k) = group;
  if (t.TERMINIT != nullptr) {
    if (part_name == "random")
      (*t.TERMINIT)(k) = random_start(term, r);
    else if (part_name == "fixed" || part_name == "sparse")
      (*t.TERMINIT)(k) = 0.0;
  }
  return true;
}

struct term_loop_walk {
  error_handler &eh;
  const communication &ct;
  json_core &json;
  std::string_view part_name;
  i8b &link_counter;
  model_tables &mt;
  i8b &trait_count;
  i8b passthrough;
  const term_list_ref &t;
  initial_values *ivs;
  const user_dataset_store *udst;
  const ainv_mtxs *known;
  listed_factors listed{t};

  // False when the whole walk must stop.
  bool terms(const json_value *terms_node, i8b group) {
    for (const json_value *term = terms_node->first_child(); term != nullptr; term = term->next()) {
      if (jptr_is_linked_group(json, term)) {
        const json_value *linked = term->member("linked");
        if (linked == nullptr) {
          report_json_error(eh, {.key = "linked", .path = part_name, .kind = json_error_missing_key});
          return false;
        }
        ++link_counter;
        if (!terms(linked, link_counter))
          return false;
        continue;
      }
      i8b r = 1;
      while (r >= 1) {
        const i8b this_r = r;
        i8b f = 0;
        add_term_from_jptr(eh, ct, part_name, json, term, f, mt, trait_count, passthrough, &r, ivs, udst,
                           known);
        if (eh.terminate || !list_term(eh, json, term, part_name, f, this_r, group, t, listed, mt))
          return false;
      }
    }
    return true;
  }
};

} // namespace

void loop_over_terms_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                               const json_value *terms_node, std::string_view part_name, i8b &link_counter,
                               i8b group, model_tables &mt, i8b &trait_count, i8b passthrough,
                               const term_list_ref &terms, initial_values *ivs,
                               const user_dataset_store *udst, const ainv_mtxs *known) {
  eht_scope scope(eh, "LOOP_OVER_TERMS_FROM_JPTR");
  if (terms_node == nullptr)
    return;
  term_loop_walk w{eh,          ct,          json,  part_name, link_counter, mt,
                   trait_count, passthrough, terms, ivs,       udst,         known};
  w.terms(terms_node, group);
}

void parse_model_formula_from_jptr(error_handler &eh, const communication &ct, json_core &json,
                                   const json_value *part, model_tables &mt, i8b &trait_count,
                                   i8b passthrough, const term_list_ref &terms, initial_values *ivs,
                                   const user_dataset_store *udst, const ainv_mtxs *known) {
  eht_scope scope(eh, "PARSE_MODEL_FORMULA_FROM_JPTR");
  if (part == nullptr)
    return;
  const std::string_view part_name = part->name();
  const json_value *terms_node = part->is_object() ? part->member("terms") : nullptr;
  if (terms_node == nullptr) {
    report_json_error(eh, {.key = "terms", .path = part_name, .kind = json_error_missing_key});
    return;
  }
  i8b link_counter = 0;
  loop_over_terms_from_jptr(eh, ct, json, terms_node, part_name, link_counter, 0, mt, trait_count,
                            passthrough, terms, ivs, udst, known);
}

} // namespace ondrel
