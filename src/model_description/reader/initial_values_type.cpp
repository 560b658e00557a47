/*
 * Stores the starting data of model terms in a growable array and prints it as a listing. it_add
 * hands out an index through which the entry's fields can be filled; it_has_info then tells
 * whether anything beyond the names is there, and it_remove takes back the last entry. The count
 * in use is kept apart from the array's length, so slots after it are reused without a new
 * allocation.
 */
#include "model_description/reader/initial_values_type.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>

namespace ondrel {

namespace {

inline constexpr i8b first_capacity = 10;

std::string number_text(wp x) {
  return std::string(rtrim_view(to_string_real_wp(x)));
}

// Measures the text that number_line will print, so both go through number_text; a vector with no
// elements gives 0.
i8b widest(const farray1<wp> &v) {
  i8b w = 0;
  for (i8b k = v.lbound(); k <= v.ubound(); ++k)
    w = std::max<i8b>(w, static_cast<i8b>(number_text(v(k)).size()));
  return w;
}

std::string number_line(const farray1<wp> &v, i8b width) {
  std::string line;
  for (i8b k = v.lbound(); k <= v.ubound(); ++k) {
    const std::string t = number_text(v(k));
    line += ' ';
    // Right-aligns: with width 7, a text of 4 characters gets 3 blanks besides the separating one.
    // The max keeps a text longer than width from giving a negative count, which the cast would
    // turn into a huge one.
    line.append(static_cast<std::size_t>(std::max<i8b>(width - static_cast<i8b>(t.size()), 0)), ' ');
    line += t;
  }
  return line;
}

} // namespace

void initial_values::it_add(error_handler &eh, std::string_view term, std::string_view partial_term,
                            i8b &index) {
  eht_scope scope(eh, "IT_ADD");
  index = 0;
  if (!entries.allocated()) {
    if (!alloc_guarded(eh, first_capacity, first_capacity, sizeof(ivalue_data),
                       [&] { entries.allocate(1, first_capacity); }))
      return;
    count = 0;
  }
  if (count >= entries.size()) {
    // Entries move into the larger array, so growing never copies their vectors.
    const i8b want = 2 * count;
    // With all 10 slots in use, the next add asks for 20. The larger array is complete before it
    // replaces entries.
    if (!alloc_guarded(eh, want, want, sizeof(ivalue_data), [&] {
          farray1<ivalue_data> grown(1, want);
          for (i8b i = 1; i <= count; ++i)
            grown(i) = std::move(entries(i));
          entries = std::move(grown);
        }))
      return;
  }
  ivalue_data &e = entries(++count);
  // The slot may still hold an old entry, because it_reset without release only sets the count to
  // 0.
  e = ivalue_data{};
  e.term = term;
  e.partial_term = partial_term;
  index = count;
}

i8b initial_values::it_size() const {
  return entries.allocated() ? std::min(count, entries.size()) : 0;
}

bool initial_values::it_has_info(std::optional<i8b> i) const {
  const i8b k = i.value_or(count);
  // An empty store ends here too, as the default index is then 0.
  if (k < 1 || k > it_size())
    return false;
  const ivalue_data &e = entries(k);
  // The two names are not looked at: an entry holding only them carries nothing.
  return e.values.size() > 0 || e.coord.size() > 0 || !is_blank(e.use_as_same) ||
         !is_blank(e.ps_constraints) || !is_blank(e.eq_constraints) || !is_blank(e.subsection) || e.sing != 0;
}

void initial_values::it_remove(std::optional<i8b> i) {
  const i8b k = i.value_or(count);
  // Removal just lowers the count, which fits only the last entry; taking out an earlier one would
  // mean shifting the later ones and changing their indexes.
  if (k != count || k < 1 || k > it_size())
    return;
  entries(k) = ivalue_data{};
  --count;
}

void initial_values::it_reset(bool release) {
  count = 0;
  if (release && entries.allocated())
    entries.deallocate();
}

void initial_values::it_dump(std::optional<std::string_view> title) const {
  if (title)
    io_write_line(unit_stdout, " " + std::string(*title) + "...");
  if (it_size() == 0) {
    io_write_line(unit_stdout, " no values");
  } else {
    // Both widths span all the entries, so the numbers line up from one entry to the next.
    i8b wv = 0;
    i8b wc = 0;
    for (i8b i = 1; i <= count; ++i) {
      wv = std::max(wv, widest(entries(i).values));
      wc = std::max(wc, widest(entries(i).coord));
    }
    struct labelled {
      std::string ivalue_data::*field;
      std::string_view label;
    };
    static constexpr labelled texts[] = {{&ivalue_data::use_as_same, "USE_AS_SAME    :"},
                                         {&ivalue_data::ps_constraints, "PS_CONSTRAINTS :"},
                                         {&ivalue_data::eq_constraints, "EQ_CONSTRAINTS :"},
                                         {&ivalue_data::subsection, "SUBSECTION     :"}};
    for (i8b i = 1; i <= count; ++i) {
      const ivalue_data &e = entries(i);
      io_write_line(unit_stdout, std::to_string(i) + "  " + e.term + "  " + e.partial_term);
      if (e.values.size() > 0)
        io_write_line(unit_stdout, number_line(e.values, wv));
      if (e.coord.size() > 0) {
        io_write_line(unit_stdout, "  COORD ...");
        io_write_line(unit_stdout, number_line(e.coord, wc));
        io_write_line(unit_stdout, "  ... COORD");
      }
      for (const labelled &t : texts)
        if (!is_blank(e.*t.field))
          io_write_line(unit_stdout, "  " + std::string(t.label) + " " + e.*t.field);
      if (e.sing != 0)
        io_write_line(unit_stdout, "  SING           : T");
    }
  }
  if (title)
    io_write_line(unit_stdout, " ..." + std::string(*title));
}

} // namespace ondrel
