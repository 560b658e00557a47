/*
 * Turns the columns listed in a "group" statement into one grouped variable, and offers the name
 * lookup and level count that go with it. Control runs from the root through each data set to a
 * group_expansion object built for that data set alone, which numbers and indexes the variables,
 * takes the statements in order and then sweeps out the marked entries. Members are marked while
 * the statements run and removed only after the last one, so a later statement can still see that
 * a variable is taken.
 */
#include "model_description/api_expand_datasets.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/general_json_utilities.hpp"

#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ondrel {

namespace {

// The name of a variable entry, reported as a missing key when it has none.
bool read_variable_name(error_handler &eh, json_core &json, const json_value *entry, std::string &name) {
  bool found = false;
  // Callers reuse one string over a whole loop, so it is emptied first to keep the previous
  // entry's name from showing through.
  name.clear();
  get_value_from_jptr_string_by_key(eh, json, entry, "name", name, {.found = &found});
  if (!found && !eh.terminate)
    report_json_error(eh, {.key = "name", .kind = json_error_missing_key});
  return found && !eh.terminate;
}

// The group rewrite of one data set. Variables are found by name through an index kept in step with
// the rewrite (for each name its entries in the order they stand), so that many statements over many
// variables need no scan of "variables" per element.
class group_expansion {
public:
  group_expansion(error_handler &eh, json_core &json) : eh_(eh), json_(json) {}

  void run(json_value *dataset);

private:
  error_handler &eh_;
  json_core &json_;
  json_value *variables_ = nullptr;
  std::vector<std::string> names_; // the names by position, as they were before any statement
  // A list holds several entries when a name repeats. Lookups use its front, so the front has to
  // be swapped whenever that entry is renamed.
  std::unordered_map<std::string, std::vector<json_value *>> entries_named_;
  // Kept apart from the index because an empty statement makes no variable and yet uses up its
  // identifier.
  std::unordered_set<std::string> identifiers_;

  // Storing and looking up both go through here, so names that differ only in trailing blanks
  // share one slot.
  static std::string key(std::string_view name) { return std::string(rtrim_view(name)); }
  json_value *first_named(std::string_view name) const {
    const auto it = entries_named_.find(key(name));
    return it == entries_named_.end() || it->second.empty() ? nullptr : it->second.front();
  }
  void fail(const std::string &message) { eh_.eht_add({.message = message, .ecode = ehc_invalid_syntax}); }

  bool number_columns();
  bool expand_statement(const json_value *statement);
};

// Every entry gets its own position as its column unless it names one, and every name is read.
bool group_expansion::number_columns() {
  i8b i = 0;
  std::string name;
  for (json_value *entry = variables_->first_child(); entry != nullptr; entry = entry->next()) {
    ++i;
    // An entry's own number may differ from its position: one at position 2 that gives 7 is
    // selected by 2 in a statement, but 7 goes into the group's list of columns.
    if (entry->is_object() && entry->member("user_column_number") == nullptr)
      json_.add(entry, "user_column_number", i);
    if (!read_variable_name(eh_, json_, entry, name))
      return false;
    entries_named_[key(name)].push_back(entry);
    names_.push_back(name);
  }
  return true;
}

// Resolves each element to an entry, checks it, adds its column to the group's list and marks it.
// With variables y, a and b in columns 1 to 3, "G": ["a", 3] turns the entry of a into G with
// columns [2, 3] and "group" 2, while the copy of a and the entry of b are marked. An empty array
// passes and makes no variable.
bool group_expansion::expand_statement(const json_value *statement) {
  const std::string id(statement->name());
  if (!statement->is_array()) {
    // Left to go on, the intake would get flagged copies, a renamed member and "group" still there.
    report_json_error(eh_, {.message = "was expecting an array for children of group",
                            .kind = json_error_general,
                            .terminate = true});
    return false;
  }
  if (!identifiers_.insert(key(id)).second) {
    fail("the group identifier, " + id + ", is not unique");
    return false;
  }
  // Tested before the group's own name enters the index, so a hit means that another entry holds
  // it. It also ensures that the identifier and the first member's name have different keys in the
  // swap further down.
  if (first_named(id) != nullptr) {
    fail("the group identifier, " + id + ", is not unique, it also appears as a variable name");
    return false;
  }
  const i8b n = static_cast<i8b>(names_.size());
  json_value *group_variable = nullptr;
  json_value *columns = nullptr;
  i8b first_levels = 0;
  std::string first_type, text, type;
  for (const json_value *element = statement->first_child(); element != nullptr; element = element->next()) {
    if (element->is_container() || element->kind() == json_kind::null) {
      report_json_error(eh_, {.key = id, .path = "group", .kind = json_error_invalid_value});
      return false;
    }
    // Numbers and strings are both compared as text, so 3 and "3" mean the same column, and a
    // variable whose name reads as an integer can be chosen only by its position.
    json_.get_text(element, text);
    i8b column = 0, status = 1;
    to_value_integer_i8b(text, column, false, &status);
    const bool by_column = status == 0;
    if (by_column && (column < 1 || column > n)) {
      fail("invalid column number (" + text + ") supplied for group " + id +
           " was expecting a value in the range [1, " + to_string_integer_i8b(n) + "]");
      return false;
    }
    // The rewrite leaves names_ alone, so a number keeps its meaning after earlier statements have
    // inserted copies and renamed entries. The range check above keeps the index inside the
    // vector.
    const std::string name = by_column ? names_[static_cast<std::size_t>(column - 1)] : text;
    json_value *entry = first_named(name);
    if (entry == nullptr) {
      fail("invalid column name (" + name + ") supplied for group " + id +
           ", a variable with that name could not be found");
      return false;
    }
    // Catches the first member of an earlier statement too, because the index then leads to its
    // marked copy. A variable listed twice in one statement also ends here.
    if (delete_this_node(json_, entry)) {
      fail("the value (" + (by_column ? text : name) + ") supplied for group " + id +
           ", appears in at least one other group statement");
      return false;
    }
    i8b user_column = 0;
    bool found = false;
    // Has to be read before the first member is rewritten, as its single number is then replaced
    // by the list.
    get_value_from_jptr_integer_i8b_by_key(eh_, json_, entry, "user_column_number", user_column,
                                           {.found = &found});
    if (!found && !eh_.terminate)
      report_json_error(eh_, {.key = "user_column_number", .kind = json_error_missing_key});
    // A missing type counts as "DEFAULT", so members that give no type agree with each other.
    get_value_from_jptr_string_by_key(eh_, json_, entry, "field_type", type, {.default_value = "DEFAULT"});
    i8b levels = 1;
    update_number_of_levels(eh_, json_, entry, levels);
    if (eh_.terminate)
      return false;
    if (group_variable == nullptr) {
      // The first member's entry becomes the group variable; a copy keeps the member in its place.
      json_value *copy = json_.clone(entry);
      // The copy was made before the renaming, so it still has the member's name and single column
      // number.
      json_.insert_after(entry, copy);
      json_.set(entry->member("name"), std::string_view(id));
      columns = json_.create_array("user_column_number");
      json_.replace(entry->member("user_column_number"), columns);
      // Without this swap, a later mention of the member would find the unmarked group variable
      // and pass the test for members already taken.
      entries_named_[key(name)].front() = copy;
      entries_named_[key(id)].push_back(entry);
      group_variable = entry;
      first_levels = levels;
      first_type = type;
      entry = copy;
    } else if (levels != first_levels) {
      fail("all variables used to define group " + id + " should have the same number of levels");
      return false;
    } else if (!equal_trimmed(type, first_type)) {
      fail("all variables used to define group " + id +
           " should be of the same type (i.e. all variates or all factors)");
      return false;
    }
    if (columns == nullptr) {
      eh_.eht_add({.message = "was expecting P_GRP_INDXS to be associaed", .etype = ehs_internal});
      return false;
    }
    json_.add(columns, "", user_column);
    // For the first member, entry is the copy by now, so the group variable itself is not marked.
    flag_node_to_delete(json_, entry);
  }
  if (group_variable != nullptr) {
    // A "group" the first member already carried would otherwise stand twice.
    if (json_value *count = group_variable->member("group"))
      json_.set(count, columns->child_count());
    else
      json_.add(group_variable, "group", columns->child_count());
  }
  return true;
}

void group_expansion::run(json_value *dataset) {
  json_value *group = dataset != nullptr && dataset->is_object() ? dataset->member("group") : nullptr;
  if (group == nullptr)
    return;
  variables_ = dataset->member("variables");
  if (variables_ == nullptr) {
    report_json_error(eh_, {.key = "variables", .kind = json_error_missing_key});
    return;
  }
  if (!group->is_object()) {
    report_json_error(eh_, {.key = "group", .path = "dataset", .kind = json_error_invalid_value});
    return;
  }
  if (!number_columns())
    return;
  for (const json_value *statement = group->first_child(); statement != nullptr;
       statement = statement->next())
    if (!expand_statement(statement))
      return;
  // Reached only when every statement succeeded. Marked entries must live until here because the
  // index holds plain pointers to them.
  clean_up_nodes(json_, variables_);
  json_.destroy(group);
}

} // namespace

void api_expand_datasets(error_handler &eh, json_core &json, json_value *root) {
  eht_scope scope(eh, "API_EXPAND_DATASETS");
  for (json_value *c = root == nullptr ? nullptr : root->first_child(); c != nullptr && !eh.terminate;
       c = c->next())
    if (c->name() == "dataset")
      api_expand_dataset(eh, json, c);
  parse_any_json_errors(eh, json);
}

void api_expand_dataset(error_handler &eh, json_core &json, json_value *dataset) {
  eht_scope scope(eh, "API_EXPAND_DATASET");
  l_api_process_group(eh, json, dataset);
}

// The expansion object and its index last only for this call. Running out of memory becomes a
// message with the data set's member count, or 0 for a null data set.
void l_api_process_group(error_handler &eh, json_core &json, json_value *dataset) {
  eht_scope scope(eh, "L_API_PROCESS_GROUP");
  try {
    group_expansion(eh, json).run(dataset);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = dataset == nullptr ? 0 : dataset->child_count()});
  }
  parse_any_json_errors(eh, json);
}

// Marked entries are counted as well, so a match at the third entry gives 3, or -3 when it is
// marked. An entry without a name ends the search, even if a later one would match.
void api_find_var_colno(error_handler &eh, json_core &json, const json_value *variables,
                        std::string_view name, i8b *position, json_value **entry) {
  eht_scope scope(eh, "L_API_FIND_VAR_COLNO");
  if (entry != nullptr)
    *entry = nullptr;
  if (position != nullptr)
    *position = 0;
  i8b i = 0;
  std::string text;
  for (json_value *c = variables == nullptr ? nullptr : variables->first_child(); c != nullptr;
       c = c->next()) {
    ++i;
    if (!read_variable_name(eh, json, c, text))
      break;
    if (equal_trimmed(text, name)) {
      if (position != nullptr)
        *position = delete_this_node(json, c) ? -i : i;
      if (entry != nullptr)
        *entry = c;
      break;
    }
  }
  parse_any_json_errors(eh, json);
}

// The two sources are not combined: a "number_of_levels" of 1 beside three labels leaves nlevels
// as it came in, because the labels are then not looked at.
void update_number_of_levels(error_handler &eh, json_core &json, const json_value *variable, i8b &nlevels) {
  eht_scope scope(eh, "UPDATE_NUMBER_OF_LEVELS");
  if (variable == nullptr || !variable->is_object())
    return;
  if (variable->member("number_of_levels") != nullptr) {
    i8b given = 0;
    get_value_from_jptr_integer_i8b_by_key(eh, json, variable, "number_of_levels", given);
    if (given > 1)
      nlevels = given;
  } else if (const json_value *labels = variable->member("factor_labels")) {
    // A single label may be written without its array.
    nlevels = labels->is_array() ? labels->child_count() : 1;
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
