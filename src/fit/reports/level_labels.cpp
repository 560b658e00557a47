/*
 * Turns a level number of a model term into the text that names it. classname works out the term's
 * offset and field class and appends the result to a fixed-length buffer; get_level_name first
 * passes the level through resetlevel, then chooses the source by class: the number itself, a
 * pedigree identity, a stored label or a numeric value. The small table readers check positions
 * before reading, so a bad key yields a marker value or text instead of a read outside the table.
 */
#include "fit/reports/level_labels.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/data_store_type.hpp"
#include "pedigree/identity_labels.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

constexpr i8b kind_own_name = -25;
constexpr i8b kind_listed_positions = -37;

std::string integer_text(i8b v) {
  return to_string_integer_i8b(v);
}

// A level beyond the factor's label count is numbered from there: with 5 labels, level 7 becomes
// Extra_2. Otherwise a negative FLLKEY(3, k) means the labels lie in level order, and any other
// value is the base of a lookup through FLLMAP. A label reading NA is replaced by the level
// number.
std::string labelled_level(const level_label_tables &lt, i8b k, i8b g, i8b offset) {
  const i8b nlabels = lt.FLLKEY(2, k);
  if (g > nlabels)
    return "Extra_" + integer_text(g - nlabels);
  const i8b j = lt.FLLKEY(3, k) < 0 ? offset + g : level_map(lt, lt.FLLKEY(3, k) + offset + g);
  const std::string label = stored_label(lt, lt.FLLKEY(1, k) + j);
  return equal_trimmed(label, "NA") ? "Level_" + integer_text(g) : label;
}

// A position with no usable value is shown negated, so position 12 of a factor with 10 values
// prints as -12.
std::string numeric_level(error_handler &eh, const level_label_tables &lt, i8b k, i8b g, i8b offset) {
  const i8b j = offset + g;
  if (j > lt.FLLKEY(2, k) || j < 1)
    return integer_text(-j);
  i8b v = level_value(lt, k, j);
  if (v == undefined_level_value) {
    eh.eht_add({.message = "not expecting undefined factor information", .etype = ehs_internal});
    return integer_text(-j);
  }
  if (lt.FLLKEY(3, k) > 1)
    v = level_value(lt, k, level_map(lt, lt.FLLKEY(3, k) + j));
  return integer_text(v);
}

} // namespace

std::string identity_label(const level_label_tables &lt, i8b code) {
  i8b length = 0;
  // aipstr reports the label's length separately; the clamp keeps the cut inside the returned
  // text.
  std::string text = aipstr(lt.PEDID, length, code, lt.id_mode, lt.id_count);
  text.resize(static_cast<std::size_t>(std::clamp<i8b>(length, 0, static_cast<i8b>(text.size()))));
  return std::string(rtrim_view(text));
}

i8b integer_identity(const level_label_tables &lt, i8b code) {
  return code >= 1 && code <= static_cast<i8b>(lt.PEDID.size()) ? lt.PEDID[static_cast<std::size_t>(code - 1)]
                                                                : 0;
}

fspan1<const wp> value_list(const ainv_mtxs *store, i8b id) {
  if (store == nullptr)
    return {};
  i8b pos = 0, offset = 0;
  store->amtxs_pos_integer_i8b(id, pos, &offset);
  if (pos < 1 || pos > store->SIZE() || !store->m(pos).AINV.allocated())
    return {};
  const fspan1<const wp> values(store->m(pos).AINV);
  // The entry's values start after the offset: an offset of 3 skips the first three. The result
  // views the store's memory and must not outlive it.
  return values.section(values.lbound() + offset, values.ubound());
}

i8b level_map(const level_label_tables &lt, i8b i) {
  const auto &M = lt.FLLMAP;
  return M.extent(1) > 0 && i >= M.lbound(2) && i <= M.ubound(2) ? M(M.lbound(1), i) : 0;
}

std::string stored_label(const level_label_tables &lt, i8b s) {
  return s >= lt.FCTRLL.lbound() && s <= lt.FCTRLL.ubound() ? std::string(rtrim_view(lt.FCTRLL(s)))
                                                            : std::string("UNKNOWN");
}

i8b level_value(const level_label_tables &lt, i8b k, i8b j) {
  if (k < lt.FLLVAL.lbound() || k > lt.FLLVAL.ubound())
    return undefined_level_value;
  const ragged_column &c = lt.FLLVAL(k);
  return j >= 1 && j <= c.rct_size() && j >= c.values.lbound() && j <= c.values.ubound()
             ? c.values(j)
             : undefined_level_value;
}

// Five rows are required because get_level_name reads FLLKEY(5, k) once this test has passed.
bool factor_known(const level_label_tables &lt, i8b k) {
  return lt.FLLKEY.extent(1) >= 5 && k >= lt.FLLKEY.lbound(2) && k <= lt.FLLKEY.ubound(2);
}

// The two list kinds work in opposite directions. With the list 4, 7, 9, kind -37 searches for the
// value, so level 7 gives 2, while kind -27 reads by position, so level 2 gives 7. The list holds
// reals, hence the rounding; among duplicates the first match wins.
i8b resetlevel(i8b level, fspan1<const i8b> term_info, const ainv_mtxs *store) {
  const i8b kind = term_info(1);
  if (kind == kind_listed_positions) {
    const fspan1<const wp> list = value_list(store, term_info(2));
    const i8b n = std::min(term_info(4), list.size());
    for (i8b i = 1; i <= n; ++i)
      if (std::llround(list(i)) == level)
        return i;
    return -1;
  }
  if (kind == term_kind_listed_levels) {
    const fspan1<const wp> list = value_list(store, term_info(2));
    return level >= 1 && level <= list.size() ? static_cast<i8b>(std::llround(list(level))) : -1;
  }
  // Kind -33 and every other kind keep the level as it is.
  return level;
}

void get_level_name(error_handler &eh, std::string &name, i8b cls, std::string_view term_name, i8b offset,
                    i8b level, fspan1<const i8b> term_info, const level_label_tables &lt) {
  eht_scope scope(eh, "GET_LEVEL_NAME");
  // Tested before resetlevel, since such a term is named by itself whatever the level.
  if (term_info(1) == kind_own_name) {
    name = std::string(rtrim_view(term_name));
    return;
  }
  const i8b g = resetlevel(level, term_info, lt.store);
  if (g == -1) {
    name = "NA";
  } else if (cls == 0) {
    name = integer_text(g);
  } else if (cls == -2 || cls == -3) {
    name = "1";
  } else if (cls < 0) {
    name = lt.id_mode == 1 ? integer_text(integer_identity(lt, level)) : identity_label(lt, level + offset);
  } else if (!factor_known(lt, cls)) {
    name = "UNKNOWN";
  } else if (lt.FLLKEY(5, cls) == 1) {
    name = labelled_level(lt, cls, g, offset);
  } else {
    name = numeric_level(eh, lt, cls, g, offset);
  }
}

void classname(error_handler &eh, std::string &buffer, i8b t, i8b level, const level_label_tables &lt,
               fspan2<const i8b> INTER, fspan1<const std::string> names, fspan1<const i2b> FCLASS) {
  eht_scope scope(eh, "CLASSNAME");
  const fspan1<const i8b> term_info = INTER.column(t);
  // Levels that start at 4 give offset 3, so level 1 reads position 4.
  const i8b offset = term_info(1) == term_kind_level_offset ? term_info(4) - 1 : 0;
  const std::size_t used = rtrim_view(buffer).size();
  if (used == buffer.size() && used > 0)
    return;
  const std::size_t from = used == 0 ? 0 : used + 1;
  const i8b field = term_info(3);
  // A field outside FCLASS counts as class 0, which names the level by its plain number.
  const i8b cls = field >= 0 && field <= FCLASS.ubound() ? FCLASS(field) : 0;
  std::string name;
  get_level_name(eh, name, cls, names(t), offset, level, term_info, lt);
  if (used > 0)
    buffer[used] = '.';
  // Padding or cutting to the room left keeps the buffer's length fixed: with 12 characters and 7
  // used, the stop takes the eighth and the name gets 4.
  name.resize(buffer.size() - from, ' ');
  buffer.replace(from, std::string::npos, name);
}

} // namespace ondrel
