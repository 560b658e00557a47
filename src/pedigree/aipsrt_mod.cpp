/*
 * Builds and searches an in-memory table of pedigree identities, and turns its entries back into
 * output lines. The caller empties the table with create, then for each token cut by l_get_tag
 * asks l_qfind for the identity and calls l_insert only when the answer is 0. Names and rest texts
 * share one tag store, while the hash index holds just numbers and hashes into it. The line
 * writers read the finished table and the trim marks in row 9, and handle_trim_info prepares the
 * settings that switch trimming on.
 */
#include "pedigree/aipsrt_mod.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/json_core.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <new>

namespace ondrel {

namespace {

std::uint64_t hash_of(std::string_view s) {
  return std::hash<std::string_view>{}(s);
}

// Linear probing: takes the first empty slot from the hash's home position, wrapping at the end.
// It relies on a power-of-two size, at least one empty slot and a name not yet present, since
// duplicates are not looked for.
void index_put(std::vector<sort_tag_table::index_slot> &index, const sort_tag_table::index_slot &e,
               std::uint64_t hash) {
  const std::size_t mask = index.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask)
    if (index[s].id == 0) {
      index[s] = e;
      return;
    }
}

// Keeps the index at most half full.
void index_grow(sort_tag_table &t) {
  // Tests for the identity about to be added: with 1024 slots the 512th still fits (2 * 512 =
  // 1024), while the 513th doubles the index to 2048.
  if (2 * (t.n + 1) <= static_cast<i8b>(t.index.size()))
    return;
  std::vector<sort_tag_table::index_slot> old;
  // The larger array is obtained before the swap, so a failed allocation leaves the present index
  // intact.
  assign_large(old, std::max<std::size_t>(1024, 2 * t.index.size()));
  old.swap(t.index);
  for (const sort_tag_table::index_slot &e : old)
    if (e.id != 0)
      index_put(t.index, e, e.hash);
}

void fold_upper(std::string &s) {
  // The cast to unsigned char matters: toupper is undefined for negative values, which a signed
  // char gives for bytes above 127.
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

} // namespace

// Numbering restarts at 1 but nothing is inserted here, so the first l_insert must be the unknown
// parent for it to become identity 1.
void sort_tag_table::create(i8b room) {
  ident.allocate(1, 9, 1, 0);
  reserve_large(ident.storage(), static_cast<std::size_t>(9 * room));
  tags.clear();
  reserve_large(tags, static_cast<std::size_t>(room));
  // Never left empty: the searches form their mask from size - 1 and read a slot even when no
  // identity exists.
  index.assign(1024, {});
  n = 0;
  next_slot = 1;
}

void l_prefetch(const sort_tag_table &t, std::string_view key) {
  const std::size_t mask = t.index.size() - 1;
  __builtin_prefetch(&t.index[hash_of(rtrim_view(key)) & mask]);
}

// The probe ends at the first empty slot, which the half-full limit guarantees to exist. Letter
// case counts, so when names are stored upper-cased the key must be upper-cased already.
i8b l_qfind(const sort_tag_table &t, std::string_view key) {
  key = rtrim_view(key);
  const std::uint64_t h = hash_of(key);
  const std::size_t mask = t.index.size() - 1;
  for (std::size_t s = h & mask; t.index[s].id != 0; s = (s + 1) & mask)
    if (t.index[s].hash == h && t.tags[t.index[s].name_slot - 1] == key)
      return t.index[s].id;
  return 0;
}

i8b l_insert(error_handler &eh, sort_tag_table &t, std::string_view name, i8b sire, i8b dam, i8b rest_mode,
             std::string_view rest, bool upcase) {
  // Index slots hold 32-bit slot numbers, and one insertion can use two slots, one for the name
  // and one for the rest text.
  if (t.next_slot + 2 > static_cast<i8b>(UINT32_MAX)) {
    eh.eht_add({.message = "the pedigree holds more identities than can be sorted",
                .etype = ehs_error,
                .ecode = ehc_alloc_fail,
                .terminate = true});
    return 0;
  }
  try {
    index_grow(t);
    t.ident.resize_columns(t.n + 1);
    std::string stored(rtrim_view(name).substr(0, sort_field_width));
    if (upcase)
      fold_upper(stored);
    const i8b id = t.n + 1;
    t.ident(4, id) = t.next_slot;
    t.ident(5, id) = static_cast<i8b>(stored.size());
    t.tags.push_back(std::move(stored));
    ++t.next_slot;
    // A rest mode of 0 or below is stored unchanged; for 1 or more the value becomes the slot of
    // the text, or 0 when the text is blank. sorted_line_into later tells these cases apart by
    // sign.
    i8b rest_slot = rest_mode;
    if (rest_mode >= 1) {
      rest_slot = 0;
      if (!is_blank(rest)) {
        t.tags.emplace_back(rtrim_view(rest).substr(0, sort_field_width));
        rest_slot = t.next_slot++;
      }
    }
    t.ident(1, id) = 0;
    t.ident(2, id) = sire;
    t.ident(3, id) = dam;
    t.ident(6, id) = rest_slot;
    t.ident(7, id) = 0;
    t.ident(8, id) = 0;
    t.ident(9, id) = 0;
    // Raised only after everything that can throw, so after a failed allocation the half-filled
    // column is not counted as an identity.
    t.n = id;
    // Hashes the stored name rather than the argument, because cutting and upper-casing may have
    // changed it and l_qfind compares with the stored form.
    const std::uint64_t h = hash_of(t.name(id));
    index_put(t.index, {static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(t.ident(4, id)), h}, h);
    return id;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 9 * 8 * (t.n + 1)});
    return 0;
  }
}

void l_get_tag(std::string &line, std::size_t &pos, std::size_t &end, bool unknown_code, std::string &token,
               bool upcase) {
  pos = std::min(line.find_first_not_of(' ', pos), line.size());
  const auto token_end = [&] { return std::min(line.find(' ', pos), line.size()); };
  end = token_end();
  if (unknown_code) {
    const std::string_view tok(line.data() + pos, end - pos);
    if (tok == "." || tok == "*") {
      line[pos] = '0';
    } else if (tok == "NA") {
      // Overwrites in place to keep the line's length, so positions after the token stay valid:
      // "NA 12" becomes "0  12" and `end` moves back to just after the "0".
      line[pos] = '0';
      line[pos + 1] = ' ';
      end = pos + 1;
    }
  }
  // Only the token is cut; `end` still lies past the whole field, so the next call does not take
  // the tail of a long name for a new field.
  token.assign(line, pos, std::min(end - pos, sort_field_width));
  if (upcase)
    fold_upper(token);
}

std::string sorted_line(const sort_tag_table &t, i8b i, std::string_view first_rest,
                        std::string_view second_rest, i8b groups, i8b trim_field) {
  std::string line;
  sorted_line_into(line, t, i, first_rest, second_rest, groups, trim_field);
  return line;
}

void sorted_line_into(std::string &line, const sort_tag_table &t, i8b i, std::string_view first_rest,
                      std::string_view second_rest, i8b groups, i8b trim_field) {
  line.clear();
  const i8b mark = t.ident(9, i);
  // With trimming on, mark 0 means the identity was dropped, and the line stays empty.
  if (trim_field >= 1 && mark == 0)
    return;
  // Identity 1 and the groups are retained whatever their mark: with G = 2 these are identities 1
  // to 3. Otherwise mark 1, a data record, gives !RETAIN, and 2 or more, an ancestor that many
  // steps up less one, gives !REMOVE.
  const char *marker = i <= groups + 1 || mark == 1 ? " !RETAIN" : mark >= 2 ? " !REMOVE" : "";
  const auto parent_name = [&](i8b p) -> std::string_view {
    // A parent that trimming dropped has no line of its own, so it is written as unknown.
    return trim_field >= 1 && p != 1 && t.ident(9, p) == 0 ? "0" : t.name(p);
  };
  line.append(t.name(i)).append(" ");
  line.append(parent_name(t.ident(2, i))).append(" ");
  // The dam's sign is only a flag for "written or dropped"; a stored -7 still names identity 7.
  line.append(parent_name(std::abs(t.ident(3, i)))).append(" ");
  bool check = false;
  first_rest = rtrim_view(first_rest);
  // When the file has no rest text at all, no fourth field is written and no check is asked for.
  if (!first_rest.empty()) {
    const i8b rest = t.ident(6, i);
    if (rest > 0) {
      const std::string_view stored = t.tags[static_cast<std::size_t>(rest - 1)];
      line.append(stored.substr(0, std::min(stored.find(' '), stored.size())));
    } else {
      // An identity without rest text of its own borrows one so that the field is not missing: the
      // file's first text if it was first met as a sire, else the second. The trailing note flags
      // the borrowed value.
      line.append(rtrim_view(rest < 0 ? first_rest : second_rest));
      check = true;
    }
  }
  line.append(marker);
  if (check)
    line.append(" #Check 4th field");
}

bool l_writetag(const sort_tag_table &t, i8b i, std::string_view first_rest, std::string_view second_rest,
                i8b groups, i8b trim_field, i4b unit, error_handler *eh) {
  const std::string line = sorted_line(t, i, first_rest, second_rest, groups, trim_field);
  // A dropped identity counts as success, and returning here avoids writing an empty record for
  // it.
  if (trim_field >= 1 && t.ident(9, i) == 0)
    return true;
  if (eh != nullptr)
    eh->eht_add({.message = line, .etype = ehs_continuation});
  return unit > 0 ? io_write_line(unit, line) == io_ok : true;
}

void handle_trim_info(error_handler &eh, json_core &json, const json_value * /*root*/, const json_value *node,
                      trim_settings &s) {
  eht_scope scope(eh, "HANDLE_TRIM_INFO");
  s.unit = 0;
  const json_value *trim = node != nullptr ? node->member("trim") : nullptr;
  if (trim == nullptr) {
    s.noprune = true;
    return;
  }
  if (!report_unknown_members(eh, trim, "pedigree_file.trim",
                              {"noprune", "skip", "keep", "name", "type", "field"}))
    return;
  get_value_from_jptr_logical_by_key(eh, json, trim, "noprune", s.noprune, {.default_value = false});
  i8b skip = 0;
  get_value_from_jptr_integer_i8b_by_key(eh, json, trim, "skip", skip,
                                         {.novalue_value = 1, .default_value = 0});
  get_value_from_jptr_integer_i8b_by_key(eh, json, trim, "keep", s.keep,
                                         {.novalue_value = 5, .default_value = -1});
  bool found = false;
  get_value_from_jptr_string_by_key(eh, json, trim, "name", s.name, {.found = &found});
  s.name = std::string(rtrim_view(s.name));
  if (eh.terminate)
    return;
  if (!found || s.name.empty()) {
    report_json_error(eh, {.key = "name",
                           .kind = json_error_missing_key,
                           .etype = ehs_error,
                           .terminate = true,
                           .json = &json,
                           .jptr = trim});
    return;
  }
  std::string ext;
  split_file_path(s.name, nullptr, nullptr, &ext);
  fold_upper(ext);
  std::string type;
  get_value_from_jptr_string_by_key(eh, json, trim, "type", type, {.default_value = "ft_text"});
  if (eh.terminate)
    return;
  // The type is only validated; CSV handling follows from the file name's extension, folded to
  // upper case above.
  if (rtrim_view(type) != "ft_csv" && rtrim_view(type) != "ft_text") {
    report_json_error(eh, {.message = "expected either a text or csv file for the trim file",
                           .key = "type",
                           .kind = json_error_general,
                           .etype = ehs_error,
                           .terminate = true,
                           .json = &json,
                           .jptr = trim});
    return;
  }
  s.csv = rtrim_view(ext) == "CSV";
  open_and_check_file(
      eh, {.new_unit = &s.unit, .stem = s.name, .form = "formatted", .status = "old", .action = "read"});
  if (eh.terminate)
    return;
  std::string line;
  // A file shorter than its stated header is an error. The unit is still open on this return, so
  // the caller closes it here too.
  for (i8b k = 1; k <= skip; ++k)
    if (io_read_line(s.unit, line) != io_ok) {
      eh.eht_add({.message = "error reading from file " + s.name,
                  .etype = ehs_error,
                  .ecode = ehc_io,
                  .terminate = true});
      return;
    }
  s.field = 1;
  get_value_from_jptr_integer_i8b_by_key(eh, json, trim, "field", s.field, {.default_value = 1});
  // 0 would mean no trimming, so once a trim file is open the field is at least 1.
  if (s.field <= 0)
    s.field = 1;
}

} // namespace ondrel
