// The rewrites of at(), sat(), dsum() and vm() calls for the model reader: level labels become level
// numbers, a dsum() call becomes its generated terms, a vm() call becomes giv() on a "grm_file" entry.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/api_expand_datasets.hpp"
#include "model_description/api_process_model_function.hpp"
#include "model_description/general_json_utilities.hpp"
#include "model_description/name_rules.hpp"
#include "model_description/term_names.hpp"
#include "model_description/term_node_predicates.hpp"

#include <string>
#include <unordered_map>

namespace ondrel {

namespace {

// A level argument left out: absent, or the blank marker of the argument matching.
bool level_argument_absent(const json_core &json, const json_value *entry, const json_value *value) {
  // A missing value settles the answer before entry is read. Past this test entry is dereferenced,
  // so it must be non-null whenever value is; the callers here take both from the same argument
  // position.
  if (value == nullptr)
    return true;
  // The "supplied" member rules the argument out when it is a logical false. When it is missing,
  // true or of another kind, the value decides: blank, or the string NA once trimmed, counts as
  // left out.
  const json_value *s = entry->is_object() ? entry->member("supplied") : nullptr;
  if (s != nullptr && s->kind() == json_kind::logical && !s->logical_value())
    return true;
  return node_is_blank(json, value) ||
         (value->kind() == json_kind::string && equal_trimmed(value->string_value(), "NA"));
}

// Positions count from 1. A list shorter than position gives null instead of a node, so optional
// trailing arguments can be asked for directly.
json_value *argument_entry(json_value *arguments, i8b position) {
  return arguments != nullptr && position <= arguments->child_count() ? arguments->child(position) : nullptr;
}

// The calls of a copied term were processed with the original; the walk must not process them again.
void mark_calls_processed(json_core &json, json_value *node) {
  if (node == nullptr)
    return;
  // An object with an "arguments" member is taken to be a call. The mark is added unless it is
  // already true, and the recursion below goes on into the arguments, so nested calls are marked
  // as well.
  if (node->is_object() && node->member("arguments") != nullptr &&
      !node_is_true(json, node, "already_processed"))
    json.add(node, "already_processed", true);
  for (json_value *c = node->first_child(); c != nullptr; c = c->next())
    if (c->is_container())
      mark_calls_processed(json, c);
}

} // namespace

// Looks the variable up in the "dataset" children of root, in order, and stops at the first that
// has it. On success *entry is the variable's own node and *levels its "factor_labels", which is
// null for a variable without labels; callers therefore test entry, not levels, to learn whether
// the lookup succeeded.
void l_find_var_levels(error_handler &eh, const communication &ct, json_core &json, const json_value *root,
                       std::string_view variable, std::string_view prefix, json_value **levels,
                       json_value **entry) {
  eht_scope scope(eh, "L_FIND_VAR_LEVELS");
  // Both outputs are cleared first, so that each early return below leaves them null.
  if (levels != nullptr)
    *levels = nullptr;
  if (entry != nullptr)
    *entry = nullptr;
  // A reserved name is no error: the function returns silently with null outputs, and callers must
  // cope with a null entry while eh.terminate is unset.
  if (is_reserved_name(ct, variable))
    return;
  json_value *found = nullptr;
  for (const json_value *m = root != nullptr ? root->first_child() : nullptr;
       m != nullptr && found == nullptr; m = m->next()) {
    if (m->name() != "dataset")
      continue;
    const json_value *variables = m->is_object() ? m->member("variables") : nullptr;
    if (variables == nullptr) {
      report_json_error(eh, {.key = "variables",
                             .kind = json_error_missing_key,
                             .etype = ehs_internal,
                             .id = 4,
                             .json = &json,
                             .jptr = m});
      return;
    }
    api_find_var_colno(eh, json, variables, variable, nullptr, &found);
    if (eh.terminate)
      return;
  }
  if (found == nullptr) {
    eh.eht_add({.message = std::string(prefix) + "variable " + std::string(variable) +
                           " is not in the supplied dataset",
                .ecode = ehc_invalid_syntax});
    return;
  }
  if (levels != nullptr)
    *levels = found->member("factor_labels");
  if (entry != nullptr)
    *entry = found;
  parse_any_json_errors(eh, json);
}

// Checks one level of a factor and turns a label into its number, writing the number into the
// value node itself. An integer node is left as it is and just validated against the labels. With
// labels a, b, c the string "b" becomes 2 with label b, while the integer 2 stays 2 and also
// reports label b.
void l_convert_jptr_value_to_level_id(error_handler &eh, const communication &ct, json_core &json,
                                      const json_value *root, json_value *value, std::string_view variable,
                                      std::string_view prefix, std::string *label, bool *changed) {
  eht_scope scope(eh, "L_CONVERT_JPTR_VALUE_TO_LEVEL_ID");
  if (label != nullptr)
    label->clear();
  bool is_changed = false;
  std::string text;
  // Exits go through finish, which hands over the outputs and collects pending JSON errors. The
  // outputs are optional, hence the null tests, and label is trimmed of trailing blanks.
  const auto finish = [&] {
    if (changed != nullptr)
      *changed = is_changed;
    if (label != nullptr)
      *label = std::string(rtrim_view(text));
    parse_any_json_errors(eh, json);
  };
  // Clearing text here makes the caller's label come back empty after a rejected level. The range
  // hint is added as a continuation for integers, where the bounds are known.
  const auto invalid = [&](const std::string &shown, std::optional<i8b> range) {
    eh.eht_add({.message = std::string(prefix) + shown + " is not a valid level for variable " +
                           std::string(variable),
                .ecode = ehc_invalid_syntax});
    if (range)
      eh.eht_add({.message = "expecting a value between 1 and " + to_string_integer_i8b(*range),
                  .etype = ehs_continuation});
    text.clear();
  };
  if (value == nullptr || (value->kind() != json_kind::integer && value->kind() != json_kind::string)) {
    eh.eht_add({.message = std::string(prefix) +
                           "invalid factor level supplied, expected either an integer or string",
                .ecode = ehc_invalid_syntax});
    return finish();
  }
  json_value *levels = nullptr, *entry = nullptr;
  l_find_var_levels(eh, ct, json, root, variable, prefix, &levels, &entry);
  // An entry can be null without an error when the name is reserved; the value then stays
  // untouched, label is empty and changed is false.
  if (eh.terminate || entry == nullptr)
    return finish();
  const i8b count = levels != nullptr ? levels->child_count() : 0;
  if (value->kind() == json_kind::integer) {
    const i8b n = value->integer_value();
    // With labels present the integer must lie in 1..count, and changed is set although the node
    // keeps its number, because the label now differs from what was written. Without labels there
    // is no bound to test, and changed is set for numbers other than 1.
    if (levels != nullptr) {
      if (n < 1 || n > count) {
        invalid(to_string_integer_i8b(n), count);
        return finish();
      }
      json.get_text(levels->child(n), text);
      is_changed = true;
    } else {
      text = to_string_integer_i8b(n);
      is_changed = n != 1;
    }
    return finish();
  }
  // Quotes are removed before the comparison, so a quoted and a bare label match alike. The first
  // matching label wins. Without labels count is 0, so the loop never touches the null levels and
  // the string is rejected.
  std::string s(value->string_value());
  unquote_string(s);
  for (i8b i = 1; i <= count; ++i) {
    std::string l;
    json.get_text(levels->child(i), l);
    if (equal_trimmed(l, s)) {
      json.set(value, static_cast<std::int64_t>(i));
      text = s;
      is_changed = true;
      return finish();
    }
  }
  invalid(std::string(rtrim_view(s)), std::nullopt);
  finish();
}

// Converts the level argument of the call in place. A single level and an array of levels are both
// accepted, but the user-facing name is recorded just for a single one, since the array branch
// ignores the changed result.
void l_adjust_at(error_handler &eh, const communication &ct, json_core &json, const json_value *root,
                 json_value *call, json_value *arguments, std::string_view prefix,
                 std::string_view user_facing_name) {
  eht_scope scope(eh, "L_ADJUST_AT");
  std::string v;
  const json_value *cl = nullptr;
  get_function_argument_from_jptr(eh, ct, json, arguments, 1, {.name = &v});
  get_function_argument_from_jptr(eh, ct, json, arguments, 2, {.value = &cl});
  // The argument lookup hands out const nodes, yet the level has to be overwritten inside the
  // tree, so the cast points at the same node and not at a copy.
  json_value *L = const_cast<json_value *>(cl);
  // Without a level there is nothing to convert, and the call is left without the
  // "already_processed" mark.
  if (eh.terminate || level_argument_absent(json, argument_entry(arguments, 2), L))
    return parse_any_json_errors(eh, json);
  if (L->is_array()) {
    for (json_value *e = L->first_child(); e != nullptr; e = e->next()) {
      l_convert_jptr_value_to_level_id(eh, ct, json, root, e, v, prefix, nullptr, nullptr);
      if (eh.terminate)
        return;
    }
  } else {
    bool changed = false;
    l_convert_jptr_value_to_level_id(eh, ct, json, root, L, v, prefix, nullptr, &changed);
    if (eh.terminate)
      return;
    // A name that the call already carries is kept; adding a second member under the same key must
    // be avoided.
    if (changed && call->member("user_facing_factor_name") == nullptr)
      json.add(call, "user_facing_factor_name", user_facing_name);
  }
  json.add(call, "already_processed", true);
  parse_any_json_errors(eh, json);
}

// Replaces the call by one interaction term for each pair of model term and level, each joining a
// generated sat(cond, level) with a copy of the model term. Two terms and three levels give six
// terms. The call node is destroyed, and the caller's pointer is redirected to the first generated
// term, or to null when the model has no terms.
void l_adjust_dsum(error_handler &eh, const communication &ct, json_core &json, const json_value *root,
                   json_value *&call, json_value *arguments, std::string_view prefix) {
  eht_scope scope(eh, "L_ADJUST_DSUM");
  const json_value *model = nullptr, *levels_node = nullptr;
  std::string cond;
  get_function_argument_from_jptr(eh, ct, json, arguments, 1, {.value = &model});
  get_function_argument_from_jptr(eh, ct, json, arguments, 2, {.name = &cond});
  if (arguments != nullptr && arguments->child_count() > 2) {
    get_function_argument_from_jptr(eh, ct, json, arguments, 3, {.value = &levels_node});
    // A null levels_node means from here on that the levels come from the labels of cond itself.
    if (level_argument_absent(json, argument_entry(arguments, 3), levels_node))
      levels_node = nullptr;
  }
  if (eh.terminate)
    return;
  const json_value *terms = model != nullptr && model->is_object() ? model->member("terms") : nullptr;
  const i8b T = terms != nullptr ? terms->child_count() : 0;
  bool per_term = false;
  // Two shapes are accepted. A flat list such as [1, 2] serves all terms; a list of lists such as
  // [[1, 2], [3]] gives term 1 two levels and term 2 one, so its length must equal T. A mixture
  // such as [1, [2, 3]] has a = 1 against n = 2 and is rejected.
  if (levels_node != nullptr) {
    const i8b n = levels_node->child_count();
    i8b a = 0;
    for (const json_value *e = levels_node->first_child(); e != nullptr; e = e->next())
      a += e->is_array() ? 1 : 0;
    if (a > 0 && a != n) {
      eh.eht_add({.message = std::string(prefix) +
                             "expected the levels argument to either be a vector or a vector of vectors",
                  .ecode = ehc_invalid_syntax});
      return;
    }
    if (a > 0 && n != T) {
      eh.eht_add(
          {.message = std::string(prefix) +
                      "expected the number of elements in the levels argument to match the number of terms",
           .ecode = ehc_invalid_syntax});
      eh.eht_add({.message = "number of terms: " + to_string_integer_i8b(T) +
                             ", number of elements in levels: " + to_string_integer_i8b(n),
                  .etype = ehs_continuation});
      return;
    }
    per_term = a > 0;
  }
  // A call held by a term wrapper {"function": call, ...}: the terms go after the wrapper.
  json_value *anchor = call->parent() != nullptr && call->parent()->is_object() && call->name() == "function"
                           ? call->parent()
                           : call;
  // Terms and levels are both walked from last to first because each result is inserted right
  // after the same anchor and pushes the earlier ones back. For two terms and two levels the
  // insertions run (2,2), (2,1), (1,2), (1,1), which leaves the list in ascending order.
  json_value *first_new = nullptr;
  std::unordered_map<std::string, i8b> first_position; // of cond's own labels, built once
  for (i8b k = T; k >= 1; --k) {
    const json_value *term = terms->child(k);
    const json_value *Lk = per_term ? levels_node->child(k) : levels_node;
    bool own_labels = false;
    if (Lk == nullptr) {
      json_value *found = nullptr;
      l_find_var_levels(eh, ct, json, root, cond, prefix, &found, nullptr);
      if (eh.terminate)
        return;
      Lk = found;
      own_labels = found != nullptr;
      // Filling the map from the end lets a repeated label finish with its smallest position, the
      // one that the search in l_convert_jptr_value_to_level_id would find: labels a, b, a map a
      // to 1.
      if (own_labels && first_position.empty())
        for (i8b i = found->child_count(); i >= 1; --i) {
          std::string l;
          json.get_text(found->child(i), l);
          first_position[std::string(rtrim_view(l))] = i;
        }
    }
    // A level node without children, such as the plain integer 2, counts as one level. So does a
    // missing list: the sat call is then generated once, with cond as its sole argument.
    const i8b m = Lk != nullptr && Lk->child_count() > 0 ? Lk->child_count() : 1;
    for (i8b j = m; j >= 1; --j) {
      json_tree s(json.create_object("TEMP"));
      json.add(s.get(), "name", "sat");
      json_value *sargs = json.add_array(s.get(), "arguments");
      json.add(sargs, "TEMP", cond);
      std::string label;
      if (Lk != nullptr) {
        // The level is cloned because the conversion overwrites it with a number, while the source
        // list may be the dataset's own labels or be shared by several terms.
        json_value *level = json.clone(Lk->child_count() > 0 ? Lk->child(j) : Lk);
        json.add(sargs, level);
        std::string own;
        // The shortcut applies to string labels taken from cond's own list. User-supplied levels,
        // and labels of another kind or blank, go through the full conversion, which also
        // validates them.
        if (own_labels && level->kind() == json_kind::string)
          own = rtrim_view(level->string_value());
        if (const auto at = first_position.find(own); !own.empty() && at != first_position.end()) {
          // A label of the variable's own list: its position is known without searching the list.
          label = own;
          json.set(level, static_cast<std::int64_t>(at->second));
        } else {
          l_convert_jptr_value_to_level_id(eh, ct, json, root, level, cond, prefix, &label, nullptr);
        }
        if (eh.terminate)
          return;
      }
      json.add(s.get(), "already_processed", true);
      // The name is built from the label, not from the number now stored in the call. Without a
      // label, as when no level list exists, it falls back to "dsum".
      json.add(s.get(), "user_facing_factor_name",
               label.empty() ? std::string("dsum")
                             : combine_term_and_level_labels(ct, cond, label) + ct.var_sep_symbol);
      json_value *copy = nullptr;
      // An interaction term is copied and extended, so that the result stays one flat interaction
      // instead of one nested in another.
      if (jptr_is_interaction(json, term)) {
        copy = json.clone(term);
        mark_calls_processed(json, copy);
        json_value *members = copy->member("interaction");
        // release() passes the finished call from s to the tree; s must not be used for it
        // afterwards.
        json_value *moved = s.release();
        if (json_value *former_first = members->first_child()) {
          // The generated call goes in front of the term's members.
          json.insert_after(former_first, moved);
          // Insertion works after a node, so the front is reached by a swap: members A, B become
          // A, S, B, then S, B once A is detached, and finally S, A, B.
          json.detach(former_first);
          json.insert_after(moved, former_first);
        } else {
          json.add(members, moved);
        }
      } else {
        copy = json.create_object("TEMP");
        json_value *members = json.add_array(copy, "interaction");
        json.add(members, s.release());
        json_value *held = json.clone(term);
        mark_calls_processed(json, held);
        json.add(members, held);
      }
      json.insert_after(anchor, copy);
      // Overwritten on each pass; since the loops run backwards, the last value kept is the first
      // term in list order.
      first_new = copy;
    }
  }
  // The call is destroyed after the loops because it may itself be the anchor, and because terms
  // and levels_node are read from its arguments until then.
  json.destroy(call);
  call = first_new;
  parse_any_json_errors(eh, json);
}

// ---- vm() -----------------------------------------------------------------------------------------------

void l_flag_factor_for_recoding(error_handler &eh, json_core &json, json_value *root, std::string_view v,
                                std::string_view source, std::string_view N) {
  // Gives variable v the column labels of the matrix dataset named by source as its new factor
  // levels, and keeps the former levels in "recode_factor_labels_from" for the recoding. N is
  // stored as the reason and recognises a repeat of the same call.
  eht_scope scope(eh, "L_FLAG_FACTOR_FOR_RECODING");
  json_value *dataset = nullptr;
  bool found = false;
  get_primary_data_description(eh, json, root, dataset, &found);
  json_value *variables = found && dataset != nullptr ? dataset->member("variables") : nullptr;
  if (variables == nullptr)
    return parse_any_json_errors(eh, json);
  json_value *F = nullptr, *M = nullptr;
  find_node_in_jptr(eh, json, variables, "name", v, {.found_node = &F});
  find_node_in_jptr(eh, json, root, "name", source, {.found_node = &M, .child_name = "dataset"});
  const json_value *C = M != nullptr && M->is_object() ? M->member("column_labels") : nullptr;
  // A variable that is not found, or a matrix without column labels, means nothing to recode, and
  // the description stays unchanged.
  if (eh.terminate || F == nullptr || C == nullptr)
    return parse_any_json_errors(eh, json);
  if (F->member("code_levels_as") != nullptr) {
    eh.eht_add({.message =
                    "was not expecting to have to recode the factor levels for a variablethat was coded "
                    "the same as something else",
                .etype = ehs_internal});
    return;
  }
  // A second request is harmless in two cases: it comes from the same call text, or the labels
  // already set equal this matrix's column labels. Otherwise the factor would need two different
  // level orders at once, which is refused.
  if (F->member("recode_factor_labels_from") != nullptr) {
    const json_value *because = F->member("recode_factor_labels_because");
    if (because != nullptr && because->kind() == json_kind::string &&
        equal_trimmed(because->string_value(), N))
      return;
    const json_value *labels = F->member("factor_labels");
    if (labels != nullptr && json_arrays_same(json, labels, C))
      return;
    eh.eht_add({.message = std::string(v) +
                           " is already flagged as needing recoding, and the levels are not the same",
                .ecode = ehc_invalid_syntax});
    eh.eht_add({.message = "this is likely to be due to multiple inconsistent calls to the vm() function",
                .etype = ehs_continuation});
    return;
  }
  json_value *labels = F->member("factor_labels");
  json_value *field_type = F->member("field_type");
  // The old labels are renamed, not copied, which frees the name "factor_labels" for the new array
  // below. A variable without labels is accepted just as a 1-to-n integer factor, whose levels are
  // implied by their count.
  if (labels != nullptr) {
    json.rename(labels, "recode_factor_labels_from");
  } else if (field_type == nullptr || field_type->kind() != json_kind::string ||
             !equal_trimmed(field_type->string_value(), "vt_integer_factor_1_to_n")) {
    eh.eht_add({.message = "was expecting levels to be specified for " + std::string(v) +
                           " due to recoding needed in " + std::string(N),
                .etype = ehs_internal});
    return;
  }
  i8b n = 0;
  json_value *nlev = F->member("number_of_levels");
  // The factor may have fewer levels than the matrix has columns, but not more: 8 levels against
  // 10 columns raises the count to 10, while 12 against 10 is an error. n keeps the old count for
  // use below and stays 0 when none was given.
  if (nlev != nullptr) {
    json.get_integer(nlev, n);
    if (n > C->child_count()) {
      eh.eht_add({.message = to_string_integer_i8b(n) + " levels were explicitly specified for " +
                             std::string(v) +
                             " but this is greater than the number column labels supplied for the associated "
                             "matrix (" +
                             to_string_integer_i8b(C->child_count()) + ")",
                  .ecode = ehc_invalid_syntax});
      return;
    }
    json.set(nlev, static_cast<std::int64_t>(C->child_count()));
  }
  json_value *new_labels = json.add_array(F, "factor_labels");
  for (const json_value *c = C->first_child(); c != nullptr; c = c->next()) {
    std::string t;
    json.get_text(c, t);
    json.add(new_labels, "TMP", t);
  }
  // labels still points at the renamed node and here tells which kind of factor it was. Without
  // old labels the member holds the former count n as an integer instead of an array, so a reader
  // of it has to handle both kinds.
  if (labels == nullptr)
    json.add(F, "recode_factor_labels_from", static_cast<std::int64_t>(n));
  json.add(F, "recode_factor_labels_because", N);
  if (field_type != nullptr)
    json.destroy(field_type);
  parse_any_json_errors(eh, json);
}

// Rewrites the call in place to giv(v, k), where k is the position of the "grm_file" entry for
// source among the entries of that name. Options after the second argument move from the call to
// that entry.
void l_adjust_vm(error_handler &eh, const communication &ct, json_core &json, json_value *root,
                 json_value *call, json_value *arguments, std::string_view prefix,
                 std::string_view user_facing_name) {
  eht_scope scope(eh, "L_ADJUST_VM");
  std::string v, source;
  const json_value *cS = nullptr;
  get_function_argument_from_jptr(eh, ct, json, arguments, 1, {.name = &v});
  get_function_argument_from_jptr(eh, ct, json, arguments, 2, {.value = &cS, .name = &source});
  if (eh.terminate)
    return;
  json_value *S = const_cast<json_value *>(cS);
  if (S == nullptr) {
    report_json_error(eh, {.message = std::string(prefix) + "was expecting at least two arguments",
                           .etype = ehs_internal,
                           .id = 3,
                           .json = &json,
                           .jptr = call});
    return;
  }
  // This uses source as text and has to come before S is overwritten with a number further down.
  l_flag_factor_for_recoding(eh, json, root, v, source, user_facing_name);
  json_value *entry = nullptr;
  i8b k = 0;
  // Calls that name the same source share one entry, and k is then the position found. A new entry
  // goes in as the last of its name, so the count of such entries is its position: with two
  // present, the third gets k = 3.
  find_node_in_jptr(eh, json, root, "name", source,
                    {.found_node = &entry, .child_name = "grm_file", .position = &k});
  if (entry != nullptr) {
    std::string type;
    // The default makes an entry without a type fail the test below in the same way as one with a
    // different type.
    get_value_from_jptr_string_by_key(eh, json, entry, "type", type, {.default_value = "ft_unknown"});
    if (!equal_trimmed(type, "ft_data")) {
      eh.eht_add(
          {.message = "unexpected type in grm_file node, with name = " + source, .etype = ehs_internal});
      return;
    }
  } else {
    entry = json.add_object(root, "grm_file");
    json.add(entry, "name", source);
    json.add(entry, "type", "ft_data");
    k = json_count_named_children(json, root, "grm_file");
  }
  json.set(call->member("name"), std::string_view("giv"));
  json.set(S, static_cast<std::int64_t>(k));
  // The options by position (singG, invert, ldet), the ones the user left out skipped.
  for (i8b p = arguments->child_count(); p >= 3; --p) {
    // Going from the last argument down to the third keeps the positions of those still to be read
    // valid while arguments are destroyed.
    const json_value *raw = arguments->child(p);
    const json_value *s = raw->is_object() ? raw->member("supplied") : nullptr;
    // A missing "supplied" member counts as supplied; a logical false is needed to skip the
    // option.
    const bool supplied = !(s != nullptr && s->kind() == json_kind::logical && !s->logical_value());
    const json_value *value = nullptr;
    get_function_argument_from_jptr(eh, ct, json, arguments, p, {.value = &value});
    if (supplied && value != nullptr && !node_is_blank(json, value)) {
      if (p == 5) {
        wp ldet = 0.0;
        get_value_from_jptr_real_wp(eh, json, value, ldet);
        json.add(entry, "ldet", ldet);
      } else if (p == 4) {
        bool invert = false;
        get_value_from_jptr_logical(eh, json, value, invert);
        json.add(entry, "invert", invert);
      } else if (p == 3) {
        // The comparison is exact in case after unquoting and trimming. ND sets "nsd" and PSD sets
        // "psd", while PD is valid but stores nothing, so it leaves the entry as if the option had
        // been omitted.
        std::string singG;
        json.get_text(value, singG);
        unquote_string(singG);
        const std::string t(rtrim_view(singG));
        if (t == "ND") {
          json.add(entry, "nsd", true);
        } else if (t == "PSD") {
          json.add(entry, "psd", true);
        } else if (t != "PD") {
          eh.eht_add(
              {.message = "invalid value supplied for singG: " + t + ", was expecting one of: PD, ND or PSD",
               .ecode = ehc_invalid_syntax});
          return;
        }
      }
      if (eh.terminate)
        return;
    }
    // Runs for skipped options too, so that the rewritten call keeps just its first two arguments.
    json.destroy(arguments->child(p));
  }
  if (call->member("user_facing_factor_name") == nullptr)
    json.add(call, "user_facing_factor_name", user_facing_name);
  json.add(call, "already_processed", true);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
