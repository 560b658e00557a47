/*
 * Saves the FLLKEY entries and levels of keyed factors as fixed-column text and restores them from
 * it by position. savevll opens the unit, hands it to write_file or read_file and closes it. Both
 * walk the variables in order through factor_of with the same skip test, because the file holds no
 * index, so their order and column widths must change together. The tables are reached through
 * pointers: reading changes the caller's arrays in place, and what was restored before a stop
 * stays.
 */
#include "job/data/level_label_file.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/data/initfll.hpp"
#include "job/data/job_data.hpp"
#include "matrices/data_store_type.hpp"
#include "pedigree/identity_labels.hpp"

#include <charconv>
#include <cstdio>
#include <new>

namespace ondrel {

namespace {

constexpr i8b values_per_line = 8;

std::string right(i8b v, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%*lld", width, static_cast<long long>(v));
  return buffer;
}

// The integer in columns [from, from + width) of a line; false when it is blank or no integer.
bool field_integer(std::string_view line, std::size_t from, std::size_t width, i8b &v) {
  // A start past the end would make substr throw; here a line cut short just counts as unreadable.
  if (from >= line.size())
    return false;
  std::string_view t = line.substr(from, width);
  while (!t.empty() && t.front() == ' ')
    t.remove_prefix(1);
  t = rtrim_view(t);
  if (!t.empty() && t.front() == '+')
    t.remove_prefix(1);
  // from_chars accepts neither leading blanks nor a plus sign, hence the stripping above. The
  // whole text must be used up, so "12 3" fails, though v may already hold 12.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// The keyed factor of variable j, from its first field's code (0 when none).
i8b factor_of(const level_label_file_tables &t, i8b j) {
  const i8b p =
      j <= static_cast<i8b>(t.first_fields.size()) ? t.first_fields[static_cast<std::size_t>(j - 1)] : 0;
  return p >= 1 && p <= static_cast<i8b>(t.field_factor_slot.size())
             ? t.field_factor_slot[static_cast<std::size_t>(p - 1)]
             : 0;
}

void write_file(error_handler &eh, i4b unit, const level_label_file_tables &t) {
  const farray2<i8b> &K = *t.FLLKEY;
  const farray1<std::string> &L = *t.FCTRLL;
  for (i8b j = 1; j <= static_cast<i8b>(t.variable_names.size()); ++j) {
    const i8b f = factor_of(t, j);
    if (f <= 0 || f > K.ubound(2))
      continue;
    // The header takes 48 + 14 + 14 + 10 + 10 + 10 = 106 columns.
    std::string line = fixed_label(t.variable_names[static_cast<std::size_t>(j - 1)], level_file_name_width);
    line += right(K(1, f), 14) + right(K(2, f), 14);
    for (i8b r = 3; r <= 5; ++r)
      line += right(K(r, f), 10);
    io_write_line(unit, line);
    const i8b levels = K(2, f);
    if (K(5, f) == keyed_string_factor) {
      for (i8b k = 1; k <= levels; ++k) {
        // K(1, f) is the offset before the factor's first label: with 100 there, level 1 is at
        // L(101).
        const i8b at = K(1, f) + k;
        // A label outside the list still gets its line, since the reader counts on exactly K(2, f)
        // of them.
        const bool held = L.allocated() && at >= L.lbound() && at <= L.ubound();
        io_write_line(unit, fixed_label(held ? std::string_view(L(at)) : label_not_given, t.label_width));
      }
    } else if (K(5, f) == keyed_integer_factor) {
      const ragged_column *column = f <= t.level_columns->size() ? &(*t.level_columns)(f) : nullptr;
      std::string values;
      for (i8b k = 1; k <= levels; ++k) {
        values += right(column != nullptr && k <= column->rct_size() ? column->values(k) : 0, 10);
        // Ten levels give a line of eight values and one of two; the second test writes out the
        // incomplete last line.
        if (k % values_per_line == 0 || k == levels) {
          io_write_line(unit, values);
          values.clear();
        }
      }
    } else {
      for (i8b k = 1; k <= levels; ++k) {
        i8b length = 0;
        const std::string label = aipstr(t.identity_keys, length, k, t.identity_base, t.identities);
        // A negative length would convert to a huge size and keep the whole string, so it is
        // raised to 0 first.
        io_write_line(unit, rtrim_view(std::string_view(label).substr(0, static_cast<std::size_t>(std::max<i8b>(length, 0)))));
      }
    }
  }
  (void)eh;
}

void read_file(error_handler &eh, i4b unit, const level_label_file_tables &t, const std::string &file) {
  farray2<i8b> &K = *t.FLLKEY;
  farray1<std::string> &L = *t.FCTRLL;
  std::string line;
  for (i8b j = 1; j <= static_cast<i8b>(t.variable_names.size()); ++j) {
    const i8b f = factor_of(t, j);
    if (f <= 0 || f > K.ubound(2))
      continue;
    if (io_read_line(unit, line) != io_ok)
      return;
    const std::string_view name = t.variable_names[static_cast<std::size_t>(j - 1)];
    const std::string label = fixed_label(line, level_file_name_width);
    if (compare_padded(label, fixed_label(name, level_file_name_width)) != 0) {
      eh.eht_add({.message = "labels of " + std::string(rtrim_view(name)) + " and later variables not restored from " + file,
                  .etype = ehs_warning});
      return;
    }
    // Element 0 is unused, so that r is also the FLLKEY row.
    i8b entry[6] = {0, 0, 0, 0, 0, 0};
    // Each start is the sum of the widths before it, as write_file lays them out: 48, 48 + 14 =
    // 62, 62 + 14 = 76, then 86 and 96.
    const std::size_t at[6] = {0, 48, 62, 76, 86, 96}, width[6] = {0, 14, 14, 10, 10, 10};
    for (int r = 1; r <= 5; ++r)
      if (!field_integer(line, at[r], width[r], entry[r]))
        return;
    const i8b levels = entry[2];
    // For labels the offset is checked too, because entry[1] + k is used as an index that must be
    // at least 1.
    if (levels < 0 || (entry[5] == keyed_string_factor && entry[1] < 0))
      return;
    for (int r = 2; r <= 5; ++r)
      K(r, f) = entry[r];
    if (entry[5] == keyed_string_factor) {
      // Room for the labels restored: the file may come from a job with longer label lists.
      const i8b needed = entry[1] + levels;
      try {
        if (!L.allocated())
          L.allocate(1, 0);
        // With offset 100, 20 levels and an upper bound of 90, the list grows to 120. Positions 91
        // to 120 first get the placeholder, then 101 to 120 get the labels read, so the gap 91 to
        // 100 is never left without text.
        if (L.ubound() < needed) {
          const i8b was = L.ubound();
          L.resize_upper(needed);
          for (i8b p = was + 1; p <= needed; ++p)
            L(p) = fixed_label(label_not_given, t.label_width);
        }
      } catch (const std::bad_alloc &) {
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = needed});
        return;
      }
      for (i8b k = 1; k <= levels; ++k) {
        if (io_read_line(unit, line) != io_ok)
          return;
        L(entry[1] + k) = fixed_label(line, t.label_width);
      }
    } else if (entry[5] == keyed_integer_factor) {
      if (f > t.level_columns->size())
        return;
      ragged_column &column = (*t.level_columns)(f);
      column.rct_reserve(eh, levels, false, false);
      if (eh.terminate)
        return;
      // The inner loop advances k, so each pass takes one line: for ten levels, eight values from
      // the first and two from the second.
      for (i8b k = 1; k <= levels;) {
        if (io_read_line(unit, line) != io_ok)
          return;
        for (i8b p = 0; p < values_per_line && k <= levels; ++p, ++k)
          if (!field_integer(line, static_cast<std::size_t>(10 * p), 10, column.values(k)))
            return;
      }
    }
    // Reached only once the reading of this factor has not stopped early; until then row 1 keeps
    // its former offset.
    K(1, f) = entry[1];
  }
}

} // namespace

std::string level_label_file_name(std::string_view base_name, std::string_view folder) {
  std::string_view stem = rtrim_view(base_name);
  while (!stem.empty() && stem.front() == ' ')
    stem.remove_prefix(1);
  // The size test comes first because size() - 3 would wrap round on a shorter name. The match is
  // case-sensitive: "run.ox" gives "run.vll", but "run.OX" gives "run.OX.vll".
  if (stem.size() >= 3 && stem.substr(stem.size() - 3) == ".ox")
    stem.remove_suffix(3);
  std::string name;
  concatenate_file_path(name, folder.empty() ? std::nullopt : std::optional<std::string_view>(folder),
                        std::string(stem) + ".vll");
  return name;
}

void savevll(error_handler &eh, i8b file_kind, const level_label_file_tables &t, const std::string &file) {
  eht_scope scope(eh, "SAVEVLL");
  i4b unit = -1;
  const int status =
      file_kind == 0
          ? io_open_new_unit(unit, file, {.form = io_form::formatted, .status = io_file_status::replace})
          : io_open_new_unit(unit, file,
                             {.form = io_form::formatted, .action = io_action::read, .status = io_file_status::old});
  if (status != io_ok) {
    eh.eht_add({.message = "unable to open file " + std::string(rtrim_view(file)),
                .etype = ehs_error,
                .ecode = ehc_io_error,
                .terminate = true});
    return;
  }
  if (file_kind == 0)
    write_file(eh, unit, t);
  else
    read_file(eh, unit, t, file);
  // read_file leaves by plain returns when it stops early, so the unit is closed here in those
  // cases too.
  io_close(unit);
}

} // namespace ondrel
