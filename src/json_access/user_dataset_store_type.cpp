/*
 * Keeps the host's data sets, each a JSON description beside the array it describes, and hands out
 * values by variable name. udst_add appends an entry, reads its description, checks the array's
 * size against it and only then attaches the array; an entry that fails on the way stays in the
 * store, so the numbers of later ones do not depend on its success. The value getters share one
 * path: locate calls udst_find_var, which turns the name into a data set number and a variable
 * position, and udt_value reads the values there.
 */
#include "json_access/user_dataset_store_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numeric_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/allocate_or_report.hpp"

#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace ondrel {

namespace {

// Both tests are needed: name is unset before any reading, but a description without a name stores
// an empty text.
bool has_name(const user_dataset_info &info) {
  return info.name && !is_blank(*info.name);
}

// How messages name a data set: its name, else its number.
std::string dataset_label(const user_dataset_info &info, i8b d) {
  return has_name(info) ? *info.name : to_string_integer_i8b(d);
}

// "(rows x cols)".
std::string dims_text(i8b rows, i8b cols) {
  std::string s(1, '(');
  s += to_string_integer_i8b(rows);
  s += " x ";
  s += to_string_integer_i8b(cols);
  s += ')';
  return s;
}

} // namespace

// The description and the array go together, since the sizes in info say how DAT is to be read.
void user_dataset::udt_reset() {
  info.udit_reset();
  DAT = {};
}

namespace {

// One observation: its number in I5 (I10 beyond 2**16 observations, I20 beyond 2**30), then the values
// of the variables shown in E11.4, ten to a line.
void dump_observation(const user_dataset &ds, const fortran_format &fmt, i8b i, i8b columns, i4b unit) {
  std::vector<fmt_item> items;
  // One item more than the columns, for the observation number that leads the line.
  items.reserve(static_cast<std::size_t>(columns + 1));
  items.emplace_back(i);
  for (i8b c = 1; c <= columns; ++c)
    items.emplace_back(ds.udt_value(c, i));
  std::string out;
  write_formatted(fmt, items, out);
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  io_write_line(unit, out);
}

const fortran_format &observation_format(i8b nobs) {
  // Being static, the formats are built once, on the first call, and the reference returned stays
  // valid after it.
  static const fortran_format narrow("(I5,10(1X,E11.4))"), wide("(I10,10(1X,E11.4))"),
      widest("(I20,10(1X,E11.4))");
  // The loop finds the smallest power of two that reaches nobs: 65536 gives 16 bits and the narrow
  // format, whose I5 just holds its five digits, while 65537 gives 17 and the wide one. The bound
  // of 63 keeps the shift within a signed 64-bit number.
  i8b bits = 0; // the base-2 logarithm of nobs, rounded up
  while (bits < 63 && (i8b{1} << bits) < nobs)
    ++bits;
  return bits <= 16 ? narrow : bits <= 30 ? wide : widest;
}

} // namespace

void user_dataset::udt_dump(i8b level, std::optional<std::string_view> title, i8b max_rows,
                            std::optional<i8b> max_columns) const {
  const i4b unit = debug_channel();
  dump_title(title, true, false, level);
  info.udit_dump(level);
  if (max_rows >= 1) {
    // DAT is still unset when udst_add turned the description or the array down, so there are no
    // values to print.
    if (!DAT.associated()) {
      pp_dump_character_scalar_noalloc("DAT", "<not associated>", level);
    } else {
      dbg_dump_label("DAT", level, nullptr, true);
      const i8b nobs = info.number_of_observations;
      // A limit that is absent, below 1 or not smaller than the number of variables shows them
      // all.
      const i8b columns = max_columns && *max_columns >= 1 && *max_columns < info.number_of_variables
                              ? *max_columns
                              : info.number_of_variables;
      const fortran_format &fmt = observation_format(nobs);
      // When there are too many observations, half of max_rows goes to each end: 100 observations
      // with max_rows 10 print 1 to 5, the truncation line, then 96 to 100.
      const i8b head = nobs <= max_rows ? nobs : max_rows / 2;
      for (i8b i = 1; i <= head; ++i)
        dump_observation(*this, fmt, i, columns, unit);
      if (nobs > max_rows) {
        io_write_line(unit, " ... <truncated> ...");
        for (i8b i = nobs - max_rows / 2 + 1; i <= nobs; ++i)
          dump_observation(*this, fmt, i, columns, unit);
      }
    }
  }
  dump_title(title, true, true, level);
}

void user_dataset_store::udst_dump(i8b level, std::optional<std::string_view> title, i8b max_rows,
                                   std::optional<i8b> max_columns) const {
  dump_title(title, true, false, level);
  pp_dump_integer_i8b_scalar("Number of dataset", udst_size(), level);
  for (i8b d = 1; d <= udst_size(); ++d)
    udst_dataset(d).udt_dump(level, "Dataset " + to_string_integer_i8b(d), max_rows, max_columns);
  dump_title(title, true, true, level);
}

void user_dataset_store::udst_add(error_handler &eht, std::string_view jstr, const wp *data, i8b nrow,
                                  i8b ncol, i8b *position) {
  eht_scope scope(eht, "UDST_ADD");
  const i8b n = udst_size();
  // Set before anything can fail, so the caller learns the number of an entry whose description or
  // array is rejected further down. After a failed allocation no data set stands at that number.
  if (position != nullptr)
    *position = n + 1;
  // Growing the vector first means that push_back has room and cannot itself run out of memory.
  // The two failures can then be told apart by their id, and neither leaves a half-made entry
  // behind.
  try {
    datasets.reserve(static_cast<std::size_t>(n + 1));
  } catch (const std::bad_alloc &) {
    eht.eht_add({.ecode = ehc_alloc_fail, .iv = n + 1, .id = 1});
    return;
  }
  try {
    datasets.push_back(std::make_unique<user_dataset>());
  } catch (const std::bad_alloc &) {
    eht.eht_add({.ecode = ehc_alloc_fail, .id = 2});
    return;
  }
  // The vector holds pointers, so a data set keeps its address when later additions make the
  // vector grow.
  user_dataset &ds = *datasets.back();
  ds.info.udit_from_jstr(eht, jstr);
  // populated is tested besides terminate, so an incomplete description goes no further whatever
  // the handler made of its message.
  if (eht.terminate || !ds.info.populated)
    return;

  const user_dataset_info &info = ds.info;
  // The other case is row-major order, as a populated description cannot hold so_unknown:
  // udit_from_json rejects it.
  const bool by_columns = info.storage_order == so_column_major;
  // For 120 observations of 2 variables the array must be at least 120 x 2 by columns, or 2 x 120
  // by rows. A larger array is accepted.
  const i8b rows = by_columns ? info.number_of_observations : info.number_of_variables;
  const i8b cols = by_columns ? info.number_of_variables : info.number_of_observations;
  const std::string needed = dims_text(rows, cols);
  if (nrow < rows || ncol < cols) {
    eht.eht_add({.message = "supplied data is too small, it is " + dims_text(nrow, ncol) +
                            ", was expecting at least " + needed,
                 .ecode = ehc_too_small});
    return;
  }
  // Comes after the size test, so a null pointer with sizes that are too small is reported as too
  // small, and only one with sufficient sizes as missing.
  if (data == nullptr) {
    eht.eht_add(
        {.message = "supplied data is missing, was expecting at least " + needed, .ecode = ehc_too_small});
    return;
  }
  // The supplied extents are passed on, not the needed ones, because they fix where each column
  // starts in an array larger than its description.
  ds.DAT = {data, nrow, ncol};
}

void user_dataset_store::udst_find_var(error_handler &eht, std::string_view name, i8b &index, i8b &position,
                                       bool report_unknown, bool *found, bool check_unique) const {
  eht_scope scope(eht, "UDST_FIND_VAR");
  // Zeros mean that nothing was found; they are set first so that no earlier result of the caller
  // survives a failed search.
  index = 0;
  position = 0;
  bool reported = false;
  for (i8b d = 1; d <= udst_size(); ++d) {
    const user_dataset &ds = udst_dataset(d);
    const i8b c = ds.info.udit_find_var(name);
    if (c == 0)
      continue;
    if (index == 0) {
      // A name can match here although the add failed, for instance when the description was good
      // but the array too small. The search stops with an error instead of going on to a later
      // data set, which would quietly supply other values under the same name. This is reported
      // even when report_unknown is false.
      if (!ds.udt_usable()) {
        // Its add failed: there are no values to read.
        eht.eht_add({.message = "the variable " + std::string(name) + " cannot be used because dataset " +
                                dataset_label(ds.info, d) + " was not added successfully",
                     .etype = ehs_error,
                     .terminate = true});
        // Keeps the message about an unknown variable from following this one.
        reported = true;
        break;
      }
      index = d;
      position = c;
      // Without the uniqueness check the first match ends the search; with it the loop runs on,
      // looking for a second.
      if (!check_unique)
        break;
      continue;
    }
    // Reached only at a second match. index and position keep pointing at the first, so the
    // earliest data set added wins and the duplicate costs a warning only.
    const user_dataset_info &first = udst_dataset(index).info;
    eht.eht_add({.message = "the variable " + std::string(name) + " is not unique", .etype = ehs_warning});
    // The data sets are named only where they have names: the second message needs both, the third
    // just the first one's. The break below ends the search, so a third match is not mentioned.
    if (has_name(first)) {
      if (has_name(ds.info))
        eht.eht_add({.message = "it appears in datasets " + *first.name + " and " + *ds.info.name,
                     .etype = ehs_continuation});
      eht.eht_add(
          {.message = "the variable from " + *first.name + " will be used", .etype = ehs_continuation});
    }
    break;
  }
  if (index == 0 && report_unknown && !reported)
    eht.eht_add({.message = "the variable " + std::string(name) + " is unknown",
                 .etype = ehs_error,
                 .terminate = true});
  // Set on every way out of the loop, so a variable in an unusable data set also counts as not
  // found.
  if (found != nullptr)
    *found = index != 0;
}

namespace {

// Finds the variable for a value getter: its data set and position, or null when it is not there.
const user_dataset *locate(const user_dataset_store &store, error_handler &eht, std::string_view name,
                           bool *found, bool report_unknown, i8b &c) {
  i8b d = 0;
  // Uniqueness is checked for every getter, so each of them warns when the name occurs in two data
  // sets. c receives the position within the data set.
  store.udst_find_var(eht, name, d, c, report_unknown, found, true);
  return d == 0 ? nullptr : &store.udst_dataset(d);
}

// The value rounded halves away from zero, which must fit 32 bits.
bool to_integer(error_handler &eht, std::string_view name, i8b obs, wp x, i8b &out) {
  // r is empty when the rounded value does not fit, and out is then left alone. By the rounding
  // rule 2.5 gives 3 and -2.5 gives -3.
  const std::optional<i4b> r = to_nint_i4b(x);
  if (!r) {
    eht.eht_add({.message = "the variable " + std::string(name) + " holds a value at observation " +
                            to_string_integer_i8b(obs) + " that is out of the range of a 32-bit integer",
                 .etype = ehs_error,
                 .terminate = true});
    return false;
  }
  out = *r;
  return true;
}

// Every observation of a variable; integers rounded and checked as to_integer does.
template <class T>
void variable_values(const user_dataset_store &store, error_handler &eht, std::string_view name,
                     farray1<T> &values, bool *found, bool report_unknown) {
  // Emptied before the search, so that a caller never takes old values for the result of a failed
  // call.
  values.deallocate();
  i8b c = 0;
  const user_dataset *ds = locate(store, eht, name, found, report_unknown, c);
  if (ds == nullptr)
    return;
  const i8b n = ds->info.number_of_observations;
  if (!allocate_or_report(eht, values, n))
    return;
  for (i8b i = 1; i <= n; ++i) {
    // The choice is made at compile time: for real values the integer branch is dropped, which it
    // must be, as to_integer cannot write into a real element.
    if constexpr (std::is_same_v<T, wp>) {
      values(i) = ds->udt_value(c, i);
    } else if (!to_integer(eht, name, i, ds->udt_value(c, i), values(i))) {
      // One value out of range discards the whole result: if observation 3 fails, the integers
      // already stored for 1 and 2 go too.
      values.deallocate();
      return;
    }
  }
}

} // namespace

void user_dataset_store::udst_get_value_integer(error_handler &eht, std::string_view name, i8b &value,
                                                bool *found, bool report_unknown) const {
  eht_scope scope(eht, "UDST_GET_VALUE_INTEGER");
  i8b c = 0;
  // A single value is that of observation 1, however many there are. value keeps what the caller
  // put there when the variable is not found or does not fit.
  if (const user_dataset *ds = locate(*this, eht, name, found, report_unknown, c)) {
    i8b v = 0;
    if (to_integer(eht, name, 1, ds->udt_value(c, 1), v))
      value = v;
  }
}

void user_dataset_store::udst_get_value_real_wp(error_handler &eht, std::string_view name, wp &value,
                                                bool *found, bool report_unknown) const {
  eht_scope scope(eht, "UDST_GET_VALUE_REAL");
  i8b c = 0;
  if (const user_dataset *ds = locate(*this, eht, name, found, report_unknown, c))
    value = ds->udt_value(c, 1);
}

void user_dataset_store::udst_get_value_integer_1d(error_handler &eht, std::string_view name,
                                                   farray1<i8b> &values, bool *found,
                                                   bool report_unknown) const {
  eht_scope scope(eht, "UDST_GET_VALUE_INTEGER_1D");
  variable_values(*this, eht, name, values, found, report_unknown);
}

void user_dataset_store::udst_get_value_real_wp_1d(error_handler &eht, std::string_view name,
                                                   farray1<wp> &values, bool *found,
                                                   bool report_unknown) const {
  eht_scope scope(eht, "UDST_GET_VALUE_REAL_1D");
  variable_values(*this, eht, name, values, found, report_unknown);
}

void user_dataset_store::udst_get_value_real_wp_2d(error_handler &eht, std::string_view name,
                                                   farray2<wp> &values, bool *found,
                                                   bool report_unknown) const {
  eht_scope scope(eht, "UDST_GET_VALUE_REAL_2D");
  values.deallocate();
  i8b c = 0;
  const user_dataset *ds = locate(*this, eht, name, found, report_unknown, c);
  if (ds == nullptr)
    return;
  const i8b rows = ds->info.number_of_observations;
  // The result runs from the named variable to the last one of its data set: with 5 variables and
  // the name at position 3 there are 3 columns, for variables 3, 4 and 5. The data set's own name
  // stands for position 1 and so yields the whole data set.
  const i8b cols = ds->info.number_of_variables - c + 1;
  try {
    values.allocate(1, rows, 1, cols);
  } catch (const std::bad_alloc &) {
    // Leaves the array empty, as after a variable that was not found.
    values.deallocate();
    eht.eht_add({.ecode = ehc_alloc_fail, .iv = sat_mul(rows, cols)});
    return;
  }
  // Column k of the result is variable c + k - 1 and row i is observation i, whatever the storage
  // order of the host's array, because udt_value takes the variable and the observation.
  for (i8b k = 1; k <= cols; ++k)
    for (i8b i = 1; i <= rows; ++i)
      values(i, k) = ds->udt_value(c + k - 1, i);
}

void user_dataset_store::udst_get_value_logical(error_handler &eht, std::string_view name, bool &value,
                                                bool *found, bool report_unknown) const {
  eht_scope scope(eht, "UDST_GET_VALUE_LOGICAL");
  i8b c = 0;
  if (locate(*this, eht, name, found, report_unknown, c) != nullptr) {
    value = false;
    eht.eht_add({.message = "a logical value taken from the data set variable " + std::string(name) +
                            " is not implemented yet",
                 .ecode = ehc_not_implemented});
  }
}

} // namespace ondrel
