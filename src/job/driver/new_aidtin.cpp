/*
 * Turns the variable descriptions of a data set into tables of levels, fields, keyed factors and
 * input columns. new_aidtin makes one pass over the variables, counting them by i and their fields
 * by p, and has process_number_of_levels size those that are not pedigree identifiers. After the
 * pass it builds the level maps, works out how many fields are read and, if columns were named,
 * turns the adjustments per variable into adjustments per field; that last step needs the results
 * of the two before it. set_data_variable_links works on the filled factor table, and keynkey
 * stands apart: it ranks records by key.
 */
#include "job/driver/new_aidtin.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/core_data_type.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "job/data/transformation_forms.hpp"
#include "job/factor_adjustments_type.hpp"
#include "json_access/allocate_or_report.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "json_access/sort_utilities.hpp"
#include "model_description/api_expand_datasets.hpp"
#include "model_description/name_rules.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

namespace ondrel {

namespace {

constexpr std::string_view vt_string_factor = "vt_string_factor";
constexpr std::string_view vt_integer_factor = "vt_integer_factor";
constexpr std::string_view vt_integer_factor_1_to_n = "vt_integer_factor_1_to_n";
constexpr std::string_view vt_variate = "vt_variate";
constexpr i8b variable_factor_marker = 7500;
constexpr i8b factor_name_width = 48;

// Only these two types take a column of FLLKEY. A vt_integer_factor_1_to_n or a vt_variate gets no
// key number.
bool is_keyed(std::string_view field_type) {
  return field_type == vt_string_factor || field_type == vt_integer_factor;
}

bool has_member(const json_value *node, std::string_view key) {
  return node != nullptr && node->is_object() && node->member(key) != nullptr;
}

// The slot table grows to hold position p; new entries are 0.
void ensure_slot(error_handler &eh, farray1<i2b> &slots, i8b p) {
  // The table only grows here, and existing codes are kept, so the call can be repeated for any
  // position.
  if (p > slots.size())
    reallocate_integer_i2b_1d(eh, slots, {.upper = p, .keep = true, .fill = 0});
}

i2b narrow_slot(i8b v) {
  return static_cast<i2b>(v);
}

// Fresh tables of one entry per variable.
bool allocate_variable_tables(error_handler &eh, i8b n, model_tables &mt, job_data &jd) {
  // Starting from an empty model_tables drops whatever an earlier data set left. A false return
  // means that an error has been reported and the tables must not be used.
  mt = model_tables{};
  reallocate_factor_information(eh, n, mt);
  if (eh.terminate)
    return false;
  for (i8b k = 1; k <= n; ++k) {
    mt.FLEVEL(k) = 0;
    mt.NLEV(k) = 0;
  }
  if (!allocate_or_report(eh, jd.factor_marker, n) || !allocate_or_report(eh, jd.field_factor_slot, n))
    return false;
  try {
    // One column more than there are variables, so the table has a column even for n = 0. Keyed
    // factors number at most n, so k always fits.
    jd.FLLKEY.allocate(1, fllkey_rows, 1, n + 1);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = fllkey_rows * (n + 1)});
    return false;
  }
  return true;
}

} // namespace

// Settles FLEVEL and NLEV of variable i in one of two ways: by borrowing the coding of a variable
// named in "code_levels_as", or from its own level count, multiplied out by "group". The caller
// must have set FACTOR(i) and NLEV(i) = 1 beforehand, since the search and the field sum read
// them.
void process_number_of_levels(error_handler &eh, json_core &json, const json_value *variable, i8b i,
                              std::string_view name, std::string_view field_type, model_tables &mt,
                              i8b &extra_fields, i8b p, farray1<i2b> &field_factor_slot) {
  eht_scope scope(eh, "PROCESS_NUMBER_OF_LEVELS");
  extra_fields = 0;
  if (has_member(variable, "code_levels_as")) {
    std::string other;
    get_value_from_jptr_string_by_key(eh, json, variable, "code_levels_as", other);
    if (eh.terminate)
      return;
    i8b v = 0;
    // Only variables up to i can match, so the variable referred to has to be described earlier in
    // the list. Names are unique by then, which makes the first match the only one.
    for (i8b k = 1; k <= i && v == 0; ++k)
      if (equal_trimmed(mt.FACTOR(k), other))
        v = k;
    if (v == 0) {
      report_json_error(eh, {.message = other +
                                        " is an unknown variable when trying to match levels for variable " +
                                        std::string(name),
                             .key = "code_levels_as",
                             .kind = json_error_invalid_value,
                             .terminate = true});
      return;
    }
    // Fields are found by adding up NLEV, since a grouped variable takes several. With NLEV 1, 3,
    // 1 and v = 3 the sum is 5, the field of the third variable.
    i8b last_field = 0;
    for (i8b k = 1; k <= v; ++k)
      last_field += mt.NLEV(k);
    ensure_slot(eh, field_factor_slot, std::max(p, last_field));
    if (eh.terminate)
      return;
    // Both variables now carry the same field code and so refer to the same keyed factor.
    field_factor_slot(p) = field_factor_slot(last_field);
    mt.FLEVEL(i) = 2;
    return;
  }
  // This is the count used if the description does not change it: 1 for a covariate, 2 for a
  // factor.
  i8b nlevels = field_type == vt_variate ? 1 : 2;
  update_number_of_levels(eh, json, variable, nlevels);
  if (eh.terminate)
    return;
  mt.FLEVEL(i) = nlevels;
  if (nlevels <= 0) {
    eh.eht_add({.message = "invalid number of levels supplied for " +
                           fixed_label(mt.FACTOR(i), factor_name_width) +
                           ", supplied value = " + to_string_integer_i8b(nlevels),
                .ecode = ehc_invalid_syntax});
    return;
  }
  if (has_member(variable, "group")) {
    i8b g = 1;
    get_value_from_jptr_integer_i8b_by_key(eh, json, variable, "group", g);
    if (eh.terminate)
      return;
    // A variable occupies at least its own field.
    if (g < 1) {
      eh.eht_add({.message = "invalid group supplied for " + std::string(name) +
                             ", supplied value = " + to_string_integer_i8b(g),
                  .ecode = ehc_invalid_syntax});
      return;
    }
    // A group of g multiplies the levels and takes g fields, g - 1 of them beyond the variable's
    // own. A covariate at 1 level with group 4 gets FLEVEL 4, NLEV 4 and 3 extra fields.
    mt.FLEVEL(i) = nlevels * g;
    mt.NLEV(i) = g;
    extra_fields = g - 1;
  }
}

void new_aidtin(error_handler &eh, const communication &ct, json_core &json, const json_value *dataset,
                core_data &cdt, model_tables &mt, job_data &jd) {
  eht_scope scope(eh, "NEW_AIDTIN");
  json_error_scope json_errors(eh, json);
  // Everything the pass fills is emptied first, so that a second data set does not inherit entries
  // from the one before. This happens before "variables" is looked up, so a missing list leaves
  // empty tables too.
  jd.factor_marker.deallocate();
  jd.field_factor_slot.deallocate();
  jd.FLLKEY.deallocate();
  jd.transformation_targets.allocate(1, 0);
  jd.transformation_codes.allocate(1, 0);
  jd.transformation_values.allocate(1, 0);
  jd.transformation_arrays.allocate(1, 1, 0.0);
  jd.transformation_arrays_fill = 1;
  jd.factor_adjustments = factor_adjustments{};
  mt = model_tables{};

  const json_value *variables = dataset != nullptr ? dataset->member("variables") : nullptr;
  if (variables == nullptr) {
    report_json_error(eh, {.key = "variables", .kind = json_error_missing_key});
    return;
  }
  // -1 stands until some keyed factor asks for sorting, which sets it to 1. The counts below are
  // running totals and must start at 0.
  cdt.level_recoding_size = -1;
  cdt.has_pedigree_factor = 0;
  cdt.number_of_transformations = 0;
  cdt.number_of_keyed_factors = 0;
  cdt.label_space = 0;
  const i8b n = variables->is_array() ? variables->child_count() : 0;
  if (!allocate_variable_tables(eh, n, mt, jd))
    return;
  jd.levels_declared.clear();

  i8b extra = 0;
  bool any_column_numbers = false;
  i8b i = 0;
  for (const json_value *element = variables->first_child(); element != nullptr; element = element->next()) {
    ++i;
    mt.NFACT = i;
    // One field is the default; only a "group" raises it, in process_number_of_levels.
    mt.NLEV(i) = 1;
    jd.factor_marker(i) = variable_factor_marker;
    // p is the variable's first field: extra holds the additional fields of the grouped variables
    // before it. After a single variable and a group of 3, the third variable has i = 3, extra = 2
    // and p = 5.
    const i8b p = i + extra;
    ensure_slot(eh, jd.field_factor_slot, p);
    if (eh.terminate)
      return;

    std::string name;
    bool found = false;
    get_value_from_jptr_string_by_key(eh, json, element, "name", name, {.found = &found});
    if (eh.terminate)
      return;
    if (!found) {
      report_json_error(eh, {.key = "name", .path = "variables", .idx = i, .kind = json_error_missing_key});
      return;
    }
    // A misspelt "field_type" or "number_of_levels" would turn a factor into a covariate and fit
    // another model than the one described.
    if (!report_unknown_members(eh, element, "variables." + std::string(rtrim_view(name)),
                                {"name", "field_type", "factor_labels", "label_length",
                                 "factor_labels_indexed_from", "is_pedigree_factor", "code_levels_as",
                                 "number_of_levels", "group", "sort", "transformations", "user_column_number",
                                 "column_number", "recode_factor_labels_from",
                                 "recode_factor_labels_because"}))
      return;
    mt.FACTOR(i) = name;
    check_variable_name_validity(ct, name, nullptr, &eh);
    if (eh.terminate)
      return;
    // Later steps look variables up by name and take the first match, so two equal names would
    // make the second unreachable.
    for (i8b k = 1; k < i; ++k)
      if (equal_trimmed(mt.FACTOR(k), name)) {
        eh.eht_add({.message = "duplicate variable name, " + std::string(rtrim_view(name)) +
                               ", has been supplied, variable names must be unique",
                    .ecode = ehc_invalid_syntax});
        return;
      }

    const bool has_labels = has_member(element, "factor_labels");
    std::string field_type;
    bool type_given = false;
    get_value_from_jptr_string_by_key(eh, json, element, "field_type", field_type, {.found = &type_given});
    if (eh.terminate)
      return;
    if (type_given) {
      if (field_type != vt_string_factor && field_type != vt_integer_factor &&
          field_type != vt_integer_factor_1_to_n && field_type != vt_variate) {
        report_json_error(eh, {.value = field_type,
                               .key = "field_type",
                               .path = "variables",
                               .idx = i,
                               .kind = json_error_invalid_value});
        return;
      }
    } else {
      // Without a declared type, labels make the variable a string factor and their absence makes
      // it a covariate. type_given is remembered because it changes the field code below.
      field_type = has_labels ? vt_string_factor : vt_variate;
    }

    if (field_type == vt_string_factor) {
      i8b label_length = 0;
      get_value_from_jptr_integer_i8b_by_key(eh, json, element, "label_length", label_length,
                                             {.default_value = 0});
      cdt.label_width = std::max(cdt.label_width, label_length);
    }

    if (has_member(element, "factor_labels_indexed_from")) {
      i8b first = 1;
      get_value_from_jptr_integer_i8b_by_key(eh, json, element, "factor_labels_indexed_from", first);
      if (eh.terminate)
        return;
      // Adjustments are set up only when some variable needs one. Labels indexed from 0 give a
      // shift of 1 and labels indexed from 5 a shift of -4, which moves the first index to 1.
      if (first != 1) {
        if (jd.factor_adjustments.initialised == 0)
          jd.factor_adjustments.famt_initialise(eh, n);
        if (eh.terminate)
          return;
        jd.factor_adjustments.entries(i).index_shift = static_cast<wp>(1 - first);
      }
    }

    bool pedigree = false;
    get_value_from_jptr_logical_by_key(eh, json, element, "is_pedigree_factor", pedigree,
                                       {.default_value = false});
    if (eh.terminate)
      return;
    i8b extra_fields = 0;
    // One entry is pushed per variable, in order and before the pedigree test, so that the list
    // stays in step with the factor numbers.
    jd.levels_declared.push_back(has_labels || has_member(element, "number_of_levels") ||
                                 has_member(element, "code_levels_as"));
    // A pedigree identifier has no level count yet and is marked by -1. It skips the level step,
    // so "group" and "code_levels_as" have no effect on it and it keeps one field.
    if (pedigree) {
      mt.FLEVEL(i) = -1;
      cdt.has_pedigree_factor = 1;
    } else {
      process_number_of_levels(eh, json, element, i, name, field_type, mt, extra_fields, p,
                               jd.field_factor_slot);
      if (eh.terminate)
        return;
    }

    if (is_keyed(field_type)) {
      // k numbers the keyed factors alone, not the variables, and is the column used in FLLKEY.
      const i8b k = ++cdt.number_of_keyed_factors;
      if (has_labels) {
        // A factor known only by its labels is coded apart from a declared one: for k = 2 the code
        // is -1002, not 2. Row 2 holds the level count when labels were given and 0 when the
        // levels are not known from the description.
        jd.field_factor_slot(p) = narrow_slot(type_given ? k : -1000 - k);
        jd.FLLKEY(2, k) = mt.FLEVEL(i);
      } else {
        jd.field_factor_slot(p) = narrow_slot(k);
        jd.FLLKEY(2, k) = 0;
      }
      bool sort = false;
      get_value_from_jptr_logical_by_key(eh, json, element, "sort", sort, {.default_value = false});
      if (eh.terminate)
        return;
      jd.FLLKEY(3, k) = sort ? 0 : -1;
      if (sort)
        cdt.level_recoding_size = 1;
      // Row 4 leads back from the keyed factor to its field, the reverse of field_factor_slot.
      jd.FLLKEY(4, k) = p;
      if (field_type == vt_string_factor) {
        // Row 1 is the offset of the factor's labels in a shared label space, taken before the
        // space is enlarged. Each factor reserves its levels, at least 5, plus one: factors of 3
        // and 12 levels start at 0 and 6 and leave label_space at 19.
        jd.FLLKEY(1, k) = cdt.label_space;
        cdt.label_space += std::max<i8b>(mt.FLEVEL(i), 5) + 1;
        jd.FLLKEY(5, k) = keyed_string_factor;
      } else {
        jd.FLLKEY(1, k) = -9999;
        jd.FLLKEY(5, k) = keyed_integer_factor;
      }
    }
    // This has to follow the keyed block, because it replaces the key number stored there. The
    // factor's FLLKEY column stays, and its row 4 still names field p.
    if (pedigree)
      jd.field_factor_slot(p) = slot_pedigree;

    // The spans cover the first i variables, so a transformation can refer to this variable and to
    // those before it, but not to later ones.
    const transformation_variables vars{
        .NFACT = i,
        .factor_names = std::span<const std::string>(mt.FACTOR.data(), static_cast<std::size_t>(i)),
        .factor_fields = std::span<const i8b>(mt.NLEV.data(), static_cast<std::size_t>(i))};
    process_data_transformations_from_jptr(eh, json, element, p, name, vars, cdt.number_of_transformations,
                                           jd, cdt.streams);
    if (eh.terminate)
      return;
    // Added only now, so that the extra fields shift the next variable and not this one.
    extra += extra_fields;
    any_column_numbers = any_column_numbers || has_member(element, "user_column_number");
  }

  // One field per variable plus the additional ones of the groups, which equals the sum of NLEV.
  cdt.LBIN = extra + n;
  // The lists keep their entries only.
  try {
    jd.transformation_targets.resize_upper(cdt.number_of_transformations);
    jd.transformation_codes.resize_upper(cdt.number_of_transformations);
    jd.transformation_values.resize_upper(cdt.number_of_transformations);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = cdt.number_of_transformations});
    return;
  }
  // Every field has its slot, the further fields of a last grouped variable included.
  ensure_slot(eh, jd.field_factor_slot, cdt.LBIN);
  mt.mt_names_changed();
  if (eh.terminate)
    return;
  // The level maps are stored by variable number, so they must be built before
  // l_prepare_data_reorder replaces the set with one indexed by field.
  new_aidtin_mod::l_prepare_factor_level_reorder(eh, json, variables, jd.factor_adjustments);
  if (eh.terminate)
    return;
  std::vector<i8b> fields(static_cast<std::size_t>(n));
  for (i8b k = 1; k <= n; ++k)
    fields[static_cast<std::size_t>(k - 1)] = mt.NLEV(k);
  cdt.LREAD = new_aidtin_mod::l_calculate_lread(eh, cdt.LBIN, cdt.number_of_transformations,
                                                jd.transformation_codes, jd.transformation_targets, fields);
  if (eh.terminate)
    return;
  // One variable with a column number is enough to start this step, and the step then demands one
  // from every variable.
  if (any_column_numbers)
    new_aidtin_mod::l_prepare_data_reorder(eh, json, variables, cdt.LREAD, jd.factor_adjustments);
}

// Links are built from a running column total that is stored before the variable's own fields are
// added. With NLEV 1, 3, 1 the values of INTER(3,k) are 0, 1 and 4.
void set_data_variable_links(model_tables &mt) {
  i8b columns = 0;
  for (i8b k = 1; k <= mt.NFACT; ++k) {
    const i8b levels = mt.FLEVEL(k);
    mt.INTER(1, k) = levels;
    mt.INTER(2, k) = levels == -1 ? -1 : 0;
    mt.INTER(3, k) = columns;
    mt.INTER(4, k) = levels == -1 && mt.NLEV(k) == 1 ? 1 : 0;
    columns += mt.NLEV(k);
  }
}

namespace new_aidtin_mod {

// Marks the fields that are targets of an assignment, clears the marks inside groups, and walks
// back from LBIN to the last unmarked field. With three single fields and assignments to 1 and 3
// the result is 2: field 1 is still read, because it lies before a field that is needed.
i8b l_calculate_lread(error_handler &eh, i8b LBIN, i8b number_of_transformations,
                      const farray1<i8b> &transformation_codes, const farray1<i8b> &transformation_targets,
                      std::span<const i8b> factor_fields) {
  if (number_of_transformations <= 0)
    return LBIN;
  // The two assignments are recognised by their codes below; their mnemonics say which is which.
  if (trcode_to_string(transformation_assign_value).rfind("=   ", 0) != 0 ||
      trcode_to_string(transformation_assign_variable).rfind("=  V", 0) != 0) {
    eh.eht_add({.message = "check the assign op codes", .etype = ehs_internal});
    return LBIN;
  }
  // The extra element allows fields to be indexed from 1, and a negative LBIN counts as 0.
  std::vector<char> assigned(static_cast<std::size_t>(std::max<i8b>(LBIN, 0)) + 1, 0);
  for (i8b t = 1; t <= number_of_transformations; ++t) {
    const i8b code = transformation_codes(t);
    const i8b target = transformation_targets(t);
    // Other transformations leave the mark unset, since they may need the value that was read.
    // Targets outside the record are passed over so that they cannot index beyond the marks.
    if ((code == transformation_assign_value || code == transformation_assign_variable) && target >= 1 &&
        target <= LBIN)
      assigned[static_cast<std::size_t>(target)] = 1;
  }
  // A grouped variable is always read.
  i8b position = 0;
  // position is the last field of the variables handled so far. A size below 2 counts as one
  // field, and the clearing stops at LBIN.
  for (i8b g : factor_fields) {
    if (g >= 2) {
      for (i8b f = position + 1; f <= std::min(position + g, LBIN); ++f)
        assigned[static_cast<std::size_t>(f)] = 0;
      position += g;
    } else {
      ++position;
    }
  }
  for (i8b f = LBIN; f >= 1; --f)
    if (assigned[static_cast<std::size_t>(f)] == 0)
      return f;
  // Reached when assignments produce every field, and also for an empty record.
  return 0;
}

// Builds, for each variable that asks for it, a map from old level numbers to positions in the new
// "factor_labels". With new labels c, a, b and old labels a, b, c the map is 2, 3, 1: old level 1,
// a, is now the second label.
void l_prepare_factor_level_reorder(error_handler &eh, json_core &json, const json_value *variables,
                                    factor_adjustments &set) {
  eht_scope scope(eh, "L_PREPARE_FACTOR_LEVEL_REORDER");
  json_error_scope json_errors(eh, json);
  if (variables == nullptr)
    return;
  const i8b n = variables->child_count();
  i8b i = 0;
  for (const json_value *element = variables->first_child(); element != nullptr; element = element->next()) {
    // Counted for every element, also those without recoding, because i has to match the
    // variable's entry in the set.
    ++i;
    const json_value *from = element->is_object() ? element->member("recode_factor_labels_from") : nullptr;
    if (from == nullptr)
      continue;
    // A set already holding index shifts from new_aidtin is kept; initialising it again is avoided
    // by this test.
    if (set.initialised == 0)
      set.famt_initialise(eh, n);
    if (eh.terminate)
      return;
    if (!has_member(element, "factor_labels")) {
      report_json_error(
          eh, {.key = "factor_labels", .path = "variables", .idx = i, .kind = json_error_missing_key});
      return;
    }
    string_array labels;
    get_value_from_jptr_string_1d_by_key(eh, json, element, "factor_labels", labels);
    if (eh.terminate)
      return;
    const i8b m = labels.sat_size();
    // The labels are sorted for the search below, and position travels with them, so that a
    // label's place in the given order is still known afterwards.
    std::vector<i8b> position(static_cast<std::size_t>(m));
    for (i8b k = 0; k < m; ++k)
      position[static_cast<std::size_t>(k)] = k + 1;
    labels.sat_sort(position, m);

    string_array old_labels;
    bool strict = true;
    // The old labels are either listed or given as a count, where 3 stands for the labels 1, 2 and
    // 3. A count of 0 means that the number is not known: as many as there are new labels are
    // tried, and a missing one is then no error.
    if (from->is_array()) {
      get_value_from_jptr_string_1d(eh, json, from, old_labels);
    } else {
      i8b count = 0;
      get_value_from_jptr_integer_i8b(eh, json, from, count);
      if (count == 0) {
        strict = false;
        count = m;
      }
      for (i8b k = 1; k <= count; ++k)
        old_labels.sat_set(eh, to_string_integer_i8b(k));
    }
    if (eh.terminate)
      return;
    const i8b old_count = old_labels.sat_size();
    farray1<wp> &map = set.entries(i).level_map;
    if (!allocate_or_report(eh, map, old_count))
      return;
    for (i8b j = 1; j <= old_count; ++j) {
      const std::string old = old_labels.elements(j).text.value_or("");
      const i8b at = labels.sat_find(old, m, true);
      if (at > 0) {
        map(j) = static_cast<wp>(position[static_cast<std::size_t>(at - 1)]);
        continue;
      }
      // Without a known count the map ends before the first number that is not a label. For three
      // new labels including 1 and 2 but not 3, it is cut to two entries.
      if (!strict) {
        reallocate_real_wp_1d(eh, map, {.upper = j - 1, .keep = true});
        break;
      }
      std::string because, name;
      get_value_from_jptr_string_by_key(eh, json, element, "recode_factor_labels_because", because,
                                        {.default_value = ""});
      get_value_from_jptr_string_by_key(eh, json, element, "name", name, {.default_value = ""});
      eh.eht_add({.message = "in the function call " + because + ", when refactoring " + name + ", " + old +
                             " not found in the factor levels associated with the supplied matrix",
                  .ecode = ehc_invalid_syntax});
      return;
    }
  }
}

// Spreads the entries held per variable over the fields read and adds the source columns. Column 4
// for the first variable and 7, 8, 9 for the second give four entries with sources 4, 7, 8 and 9.
void l_prepare_data_reorder(error_handler &eh, json_core &json, const json_value *variables, i8b LREAD,
                            factor_adjustments &set) {
  eht_scope scope(eh, "L_PREPARE_DATA_REORDER");
  json_error_scope json_errors(eh, json);
  // A separate set is filled because the old one is still read by variable number i while entries
  // are written by field number e.
  factor_adjustments fresh;
  fresh.famt_initialise(eh, LREAD);
  if (eh.terminate || variables == nullptr)
    return;
  i8b e = 0;
  i8b i = 0;
  // More column numbers than fields read have no entry to go to: refused, naming the variable.
  auto next_entry = [&](const json_value *element) {
    // e is advanced before the test, so on success it already names the entry to fill.
    if (++e <= LREAD)
      return true;
    std::string name;
    get_value_from_jptr_string_by_key(eh, json, element, "name", name, {.default_value = ""});
    eh.eht_add({.message = "user_column_number of variable " + name + " gives more columns than the " +
                           to_string_integer_i8b(LREAD) + " fields read from a data record",
                .ecode = ehc_invalid_input});
    return false;
  };
  for (const json_value *element = variables->first_child(); element != nullptr; element = element->next()) {
    ++i;
    const json_value *columns = element->is_object() ? element->member("user_column_number") : nullptr;
    if (columns != nullptr && columns->kind() == json_kind::integer) {
      if (!next_entry(element))
        return;
      // A set that was never initialised has no coding to pass on, and then only the source column
      // is entered.
      if (set.initialised != 0 && i <= set.entries.size())
        fresh.entries(e).fat_populate_from(set.entries(i));
      fresh.entries(e).source_column = columns->integer_value();
    } else if (columns != nullptr && columns->is_array() && columns->first_child() != nullptr) {
      farray1<i8b> list;
      get_value_from_jptr_integer_1d(eh, json, columns, list);
      if (eh.terminate)
        return;
      for (i8b j = 1; j <= list.size(); ++j) {
        if (!next_entry(element))
          return;
        if (set.initialised != 0 && i <= set.entries.size()) {
          // Every column of the variable is coded alike: each gets the variable's map.
          fresh.entries(e).index_shift = set.entries(i).index_shift;
          fresh.entries(e).level_map = set.entries(i).level_map;
        }
        fresh.entries(e).source_column = list(j);
      }
    } else {
      // Reached for an absent column number as well as for an empty list or another kind of value:
      // once one variable names its columns, all must.
      report_json_error(eh, {.key = "user_column_number",
                             .path = "variables",
                             .idx = i,
                             .kind = json_error_general,
                             .terminate = true});
      return;
    }
  }
  // The caller's set is replaced only here, so an error return above leaves it as it was, still
  // indexed by variable.
  set.famt_populate_from(fresh);
}

} // namespace new_aidtin_mod

// Ranks the records by key. It writes the identity while it checks the order, and returns at once
// if no key is smaller than the one before it; equal neighbours count as ordered and keep their
// places. Fewer than one record leaves the permutation untouched.
void keynkey(std::span<const i8b> keys, std::span<i8b> permutation, i8b n) {
  if (n < 1)
    return;
  permutation[0] = 1;
  bool sorted = true;
  for (i8b i = 2; i <= n; ++i) {
    permutation[static_cast<std::size_t>(i - 1)] = i;
    if (keys[static_cast<std::size_t>(i - 1)] < keys[static_cast<std::size_t>(i - 2)]) {
      sorted = false;
      break;
    }
  }
  if (sorted)
    return;
  // The index sort answers the opposite question, which record stands at each position. For keys
  // 30, 10, 20 it gives 2, 3, 1, whereas the ranks wanted are 3, 1, 2.
  sortix(n, keys, permutation);
  // Invert in place, cycle by cycle; a negated entry has been placed.
  for (i8b start = 1; start <= n; ++start) {
    if (permutation[static_cast<std::size_t>(start - 1)] < 0)
      continue;
    i8b position = start;
    i8b record = permutation[static_cast<std::size_t>(start - 1)];
    while (record != start) {
      // The next link of the cycle must be saved before its place is overwritten. For 2, 3, 1 the
      // walk from 1 stores -1 at record 2, then -2 at record 3, and the line after the loop closes
      // the cycle with -3 at record 1.
      const i8b next_record = permutation[static_cast<std::size_t>(record - 1)];
      permutation[static_cast<std::size_t>(record - 1)] = -position;
      position = record;
      record = next_record;
    }
    permutation[static_cast<std::size_t>(start - 1)] = -position;
  }
  // By now each entry has been placed and is negative, so one change of sign yields the ranks.
  for (i8b i = 0; i < n; ++i)
    permutation[static_cast<std::size_t>(i)] = -permutation[static_cast<std::size_t>(i)];
}

} // namespace ondrel
