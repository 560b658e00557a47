/*
 * Reads a table of keyed covariate records from a text, binary or sparse file into flat arrays for
 * a model factor. Qualifiers on the directive line fix the key field, the first covariate and the
 * layout before the file name is taken from it. Dense records are parsed one at a time, recoded
 * and checked for a missing key, then gathered in a column store that is put in ascending key
 * order without repeats and handed over by swapping storage. Sparse files take a separate path
 * through the line reader and yield keys, cells, row starts and column numbers.
 */
#include "model_description/directives/getmbf.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/directive_files.hpp"
#include "model_description/directives/gtline.hpp"
#include "model_description/directives/k7vpvclit.hpp"
#include "model_description/directives/ox_option_full.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>

namespace ondrel {

namespace {

constexpr std::size_t text_line_limit = 4072; // characters of a text line that are read; more is refused
// A binary first record with this many values or more is refused, but the test applies just when
// the number of covariates has to be taken from that record.
constexpr i8b most_binary_values = 50000;
constexpr std::size_t most_recode_characters = 200;
constexpr i8b most_sparse_problems = 10;
constexpr std::string_view sparse_order_message =
    "issue parsing !MBF !SPARSE input, key Values and cell values must be order";

void add(error_handler &eh, const std::string &text, i8b etype, bool terminate = false) {
  eh.eht_add({.message = text, .etype = etype, .terminate = terminate});
}

std::string real_text(wp v) {
  std::string out;
  write_list({v}, out, false);
  // The min keeps substr from throwing when the text is blank and the search finds nothing. The
  // temporary that the view looks at lives to the end of the statement, so it is copied in time.
  return std::string(rtrim_view(out.substr(std::min(out.find_first_not_of(' '), out.size()))));
}

// Alphabetic pairs change the text of a line before it is split into fields, so they have no
// effect on binary files; numeric pairs change covariates after parsing. One list fills at most
// one of the two.
struct recoding {
  std::vector<std::pair<std::string, std::string>> alphabetic;
  std::vector<std::pair<i8b, i8b>> numeric;
};

enum class line_outcome { done, stop, flag }; // go on; stop (a message says why); error flag

// The "!RECODE" list: OLD=NEW;... of equal lengths (letters), or integer pairs old=new;... The recode
// text is blanked from the line.
line_outcome read_recoding(error_handler &eh, std::string &line, recoding &rec) {
  const auto at = line.find("!REC");
  if (at == std::string::npos)
    return line_outcome::done;
  const std::size_t word_end = std::min(line.find(' ', at), line.size());
  // The list must begin within the 11 characters after the qualifier word. Passing this test also
  // guarantees that the search for `start` finds a character.
  if (is_blank(std::string_view(line).substr(word_end, 11)))
    return line_outcome::flag;
  const std::size_t start = line.find_first_not_of(' ', word_end);
  const std::size_t end = std::min(line.find(' ', start), line.size());
  const std::string list = line.substr(start, end - start);
  // Blanking rather than erasing keeps the rest of the line in its columns.
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(at), line.begin() + static_cast<std::ptrdiff_t>(end),
            ' ');

  // The letter A has code 65, so a list starting with a letter is taken as text, while one
  // starting with a digit or a sign is numeric.
  if (static_cast<unsigned char>(list.front()) > 64) {
    if (list.size() > most_recode_characters)
      return line_outcome::flag;
    const std::size_t n = list.find('=');
    if (n == std::string::npos || n == 0)
      return line_outcome::flag; // no pair
    // The first '=' fixes the length n for all pairs, so they lie 2n + 2 apart. In "AA=00;AB=01" n
    // is 2: the first pair ends at 5, where the ';' stands, and the second starts at 6 and ends at
    // 11, the size of the list. A trailing ';' is an error here, because another pair is then
    // expected.
    for (std::size_t base = 0;; base += 2 * n + 2) {
      const std::size_t after = base + 2 * n + 1;
      if (after > list.size() || list[base + n] != '=') {
        add(eh, "issue in alpha !MBF !RECODE string: OLD=NEW, NEW string must be same length as OLD string",
            ehs_error, true);
        return line_outcome::stop;
      }
      rec.alphabetic.emplace_back(list.substr(base, n), list.substr(base + n + 1, n));
      if (after == list.size())
        break;
      if (list[after] != ';') {
        add(eh, "issue in alpha !MBF !RECODE string: OLD=NEW, NEW string must be same length as OLD string",
            ehs_error, true);
        return line_outcome::stop;
      }
    }
    return line_outcome::done;
  }
  // Unlike the alphabetic form, this one accepts a trailing ';', since p then equals the size and
  // the loop ends. "1=0;2=1" gives the pairs (1, 0) and (2, 1).
  for (std::size_t p = 0; p < list.size();) {
    const std::size_t q = std::min(list.find(';', p), list.size());
    const std::string_view pair = std::string_view(list).substr(p, q - p);
    const auto eq = pair.find('=');
    wp old_value = 0.0, new_value = 0.0;
    if (eq == std::string_view::npos || !free_format_real(pair.substr(0, eq), old_value) ||
        !free_format_real(pair.substr(eq + 1), new_value))
      return line_outcome::flag;
    // The casts drop fractions, so an old value of 1.7 is matched as 1.
    rec.numeric.emplace_back(static_cast<i8b>(old_value), static_cast<i8b>(new_value));
    p = q + 1;
  }
  return line_outcome::done;
}

// The records of a dense file, one at a time, as values.
class record_source {
public:
  // The error handler and the recoding are held by reference and must outlive the source. The unit
  // is not owned: the caller closes it.
  record_source(error_handler &eh, i4b unit, int binary_bytes, const recoding &rec)
      : eh_(eh), unit_(unit), binary_bytes_(binary_bytes), rec_(rec) {}

  // The next record's values; false at the end of the reading (stop set when a message or the error
  // flag says why). `counted` fields (all when 0) are checked for missing and invalid values.
  bool next(std::vector<wp> &fields, std::size_t counted, line_outcome &stop) {
    stop = line_outcome::done;
    return binary_bytes_ > 0 ? next_binary(fields) : next_text(fields, counted, stop);
  }
  // These totals run over the text records read so far, including the one used for sizing; binary
  // records leave them alone.
  i8b missing = 0;
  i8b invalid = 0;
  std::string last_line;

private:
  bool next_binary(std::vector<wp> &fields) {
    if (io_read_record(unit_, bytes_) != io_ok)
      return false;
    // Leftover bytes that do not fill a value are ignored: 10 bytes of 4-byte reals give 2 values.
    const std::size_t n = bytes_.size() / static_cast<std::size_t>(binary_bytes_);
    fields.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (binary_bytes_ == 4) {
        float v;
        // Copying the bytes avoids any need for the buffer to be aligned for the value type.
        std::memcpy(&v, bytes_.data() + 4 * i, 4);
        fields[i] = v;
      } else {
        std::memcpy(&fields[i], bytes_.data() + 8 * i, 8);
      }
    }
    return true;
  }

  bool next_text(std::vector<wp> &fields, std::size_t counted, line_outcome &stop) {
    std::string &text = last_line;
    for (;;) {
      const int status = io_read_line(unit_, text);
      if (status == io_end_of_file)
        return false;
      if (status != io_ok) {
        add(eh_, "bad data values found when reading MBF file line: " + text, ehs_error, true);
        stop = line_outcome::stop;
        return false;
      }
      if (!is_blank(text))
        break;
    }
    if (rtrim_view(text).size() > text_line_limit) {
      add(eh_,
          "Failed to read MBF input file; line \"" + text.substr(0, 20) +
              "...] is too long, convert file to binary",
          ehs_warning);
      stop = line_outcome::flag;
      return false;
    }
    // Pairs apply in list order, each to the result of the one before, so "A=B;B=C" turns A into
    // C. The search resumes after the replacement, which keeps a pair such as "A=A" from looping
    // forever. The whole line is changed, key field included.
    for (const auto &[old_text, new_text] : rec_.alphabetic)
      for (auto p = text.find(old_text); p != std::string::npos; p = text.find(old_text, p + new_text.size()))
        text.replace(p, old_text.size(), new_text);
    fields.clear();
    // Separators tested inline: the library's set search calls memchr once per character.
    const auto separator = [](char ch) { return ch == ' ' || ch == ',' || ch == '\t'; };
    const std::size_t size = text.size();
    // A run of separators counts as one, so "1,,3" has two fields; a missing value has to be
    // written as NA or *.
    for (std::size_t p = 0;;) {
      while (p < size && separator(text[p]))
        ++p;
      if (p == size)
        break;
      std::size_t end = p + 1;
      while (end < size && !separator(text[end]))
        ++end;
      const std::string_view field = std::string_view(text).substr(p, end - p);
      // Fields beyond the counted ones are still stored, but do not add to the totals. An invalid
      // field is stored as a missing value.
      const bool count = counted == 0 || fields.size() < counted;
      wp v = missing_value;
      if (field == "NA" || field == "*")
        missing += count;
      else if (!free_format_real(field, v))
        invalid += count, v = missing_value;
      fields.push_back(v);
      p = end;
    }
    return true;
  }

  error_handler &eh_;
  i4b unit_;
  int binary_bytes_;
  const recoding &rec_;
  std::vector<std::byte> bytes_;
};

// The sparse form, read through the line reader: "key column value column value ..." per line.
void l_spsmbf(error_handler &eh, i4b &unit, const std::string &file, i8b &key_count, i8b &covariates,
              farray1<i8b> &index, farray1<wp> &values, i8b &status) {
  eht_scope scope(eh, "GETMBF:L_SPSMBF");
  gtline_data gd;
  gd.input_stream = unit;
  std::vector<wp> keys, cells;
  // Each entry of `starts` is the 1-based position of a row's first cell, with one extra entry
  // closing the last row: rows of 2 and 1 cells give 1, 3, 4.
  std::vector<i8b> starts{1}, columns;
  farray1<wp> list(1, gtline_line_length);
  i8b problems = 0;
  // The declared size is saved because `covariates` grows below to the largest column seen.
  const i8b declared = covariates;
  for (;;) {
    i8b end = 0;
    gtline(eh, false, gd, unit, file, end);
    if (eh.terminate || end != 0)
      break;
    if (is_blank(gd.line))
      continue;
    i8b position = 0, count = 0, list_status = 0;
    ox_k7vpvclit(eh, gd.line, position, list, count, false, list_status);
    if (eh.terminate)
      break;
    // A line is a key followed by pairs, so its count is odd. A key alone is accepted as a row
    // without cells.
    if (list_status != 0 || count < 1 || count % 2 == 0) {
      add(eh, "issue parsing !MBF !SPARSE input", ehs_error);
      ++problems;
    } else {
      const wp key = list(1);
      // Keys must rise strictly; a repeated key is a problem here, whereas the dense form drops
      // the later record. The row is still appended so that checking can go on, and the problem
      // count keeps it from being returned.
      if (!keys.empty() && key <= keys.back()) {
        add(eh, std::string(sparse_order_message), ehs_error);
        ++problems;
      }
      i8b previous = 0;
      // The line "7 2 0.5 4 1.5" gives key 7 with 0.5 in column 2 and 1.5 in column 4. Because
      // `previous` starts at 0, a column below 1 fails the order test too.
      for (i8b i = 2; i < count; i += 2) {
        const i8b column = static_cast<i8b>(list(i));
        if (column <= previous) {
          add(eh, std::string(sparse_order_message), ehs_error);
          ++problems;
        }
        previous = column;
        columns.push_back(column);
        cells.push_back(list(i + 1));
      }
      keys.push_back(key);
      starts.push_back(static_cast<i8b>(cells.size()) + 1);
      if (declared > 0 && previous > declared) {
        add(eh,
            "issue parsing !MBF !SPARSE input, column number " + std::to_string(previous) +
                " exceeds declared size (" + std::to_string(declared) + ") in row " +
                std::to_string(keys.size()) + " (Key value " + format_text("(F10.2)", {key}),
            ehs_error);
        ++problems;
      }
      covariates = std::max(covariates, previous);
    }
    // The test runs once per line, so a single line can carry the count well past the limit before
    // reading stops.
    if (problems > most_sparse_problems)
      break;
  }
  // Any problem leaves keys or cells that a design could not use as they stand.
  if (problems > 0 || eh.terminate) {
    status = 1;
    return;
  }
  const i8b r = static_cast<i8b>(keys.size());
  const i8b z = static_cast<i8b>(cells.size());
  // The values hold r keys and then z cells; the index holds r + 1 row starts and then z column
  // numbers. With 2 rows and 3 cells that makes 5 values and 6 index entries, the columns from
  // entry 4 on.
  values.allocate(1, r + z);
  index.allocate(1, r + 1 + z);
  std::copy(keys.begin(), keys.end(), values.begin());
  std::copy(cells.begin(), cells.end(), values.begin() + r);
  std::copy(starts.begin(), starts.end(), index.begin());
  std::copy(columns.begin(), columns.end(), index.begin() + r + 1);
  key_count = r;
}

} // namespace

// Sorts row numbers rather than records and returns the rows to keep in ascending key order. The
// key is the first value of each record, hence the stride of `length`.
std::vector<std::size_t> l_chkmbford(error_handler &eh, std::span<const wp> records, i8b length, i8b count) {
  eht_scope scope(eh, "GETMBF:L_CHKMBFORD");
  const std::size_t len = static_cast<std::size_t>(length);
  std::vector<std::size_t> order(static_cast<std::size_t>(count));
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Files usually come in key order without repeats: then the order is the rows as they stand.
  bool ascending = true;
  for (std::size_t i = 1; ascending && i < order.size(); ++i)
    ascending = records[(i - 1) * len] < records[i * len];
  if (ascending)
    return order;
  // The stable sort keeps equal keys in file order, so the first record of a repeated key
  // survives. Keys 3, 1, 3 give rows 1, 0, 2; row 2 is then dropped and the result is 1, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return records[a * len] < records[b * len]; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const wp key = records[order[i] * len];
    if (kept > 0 && key == records[order[kept - 1] * len]) {
      add(eh, "duplicated data in MBF file dropped, KEY: " + real_text(key), ehs_error);
      continue;
    }
    // `kept` never exceeds i, so this overwrites just entries that have already been examined.
    order[kept++] = order[i];
  }
  order.resize(kept);
  return order;
}

// Applies the pairs in list order to the covariates, so "1=2;2=3" turns a 1 into a 3; the key is
// passed by value and is not recoded. The maximum is taken after recoding, because getmbf uses it
// as the level count of a level map.
void l_numeric_recode(error_handler &eh, std::span<wp> covariates, wp key, i8b records_accepted,
                      std::string_view factor_name, wp &running_maximum,
                      const std::vector<std::pair<i8b, i8b>> &pairs, i8b &status) {
  eht_scope scope(eh, "L_NUMERIC_RECODE");
  status = 0;
  for (const auto &[old_value, new_value] : pairs)
    for (wp &v : covariates)
      if (v == static_cast<wp>(old_value))
        v = static_cast<wp>(new_value);
  if (key == missing_value) {
    // Terminating: a fit must not go on with the records read before it.
    add(eh,
        "missing value not permitted in KEY field, record " + std::to_string(records_accepted + 2) + ": " +
            std::string(factor_name),
        ehs_error, true);
    status = 1;
    return;
  }
  for (const wp v : covariates)
    running_maximum = std::max(running_maximum, v);
}

// Both arrays are released and both counts zeroed first, so a return before the data are handed
// over leaves them empty. Callers must look at the error handler as well as `error_flag`: several
// returns that follow a terminating message or a failed allocation leave the flag at 0.
void getmbf(error_handler &eh, farray1<wp> &values, farray1<i8b> &index, const mbf_factor &factor,
            std::string &line, i8b &covariate_count, i8b &key_count, bool quiet,
            const qualifier_factor_tables &tables, i8b &error_flag) {
  values.deallocate();
  index.deallocate();
  eht_scope scope(eh, "GETMBF");
  error_flag = 0;
  covariate_count = 0;
  key_count = 0;
  auto qualifier = [&](std::string_view spellings, i8b length, i8b fallback) {
    return ox_option_full(eh, line, spellings, length, fallback, tables);
  };
  const i8b skip = qualifier("!SK!sk", 3, 1);
  const i8b key_given = qualifier("!KEY!key", 4, 1);
  const i8b no_key = qualifier("!NOK!nok", 4, 1);
  const bool level_map = qualifier("!FAC!fac", 4, 1) != 0;
  const i8b first_given = qualifier("!F!f", 2, 2);
  const i8b relative_first = qualifier("!RF!rf", 3, 2);
  const bool sparse = qualifier("!SP!sp", 3, 1) != 0;
  if (eh.terminate)
    return;
  // With neither qualifier the key is field 1. When k stays 0 no field is the key, and records are
  // numbered 1, 2, 3 instead.
  const i8b k = key_given == 0 && no_key == 0 ? 1 : key_given;
  // A relative position counts from the key: key 2 with 3 gives field 5. An absolute one is raised
  // to the field after the key if need be, so key 3 with 2 gives field 4. Either way the key lies
  // before the covariates.
  const i8b f = relative_first >= 1 ? k + relative_first : std::max(first_given, k + 1);

  recoding rec;
  // This has to precede the search for the file name, which then sees a line without the recode
  // text.
  if (const line_outcome o = read_recoding(eh, line, rec); o != line_outcome::done) {
    error_flag = o == line_outcome::flag;
    return;
  }
  const std::string name = directive_file_name(line, 199, true);
  if (name.empty()) {
    error_flag = 1;
    return;
  }
  // The min stops the subtraction from wrapping for names shorter than 4 characters. The
  // comparison is case-sensitive, and other endings mean text.
  const std::string_view ending =
      std::string_view(name).substr(name.size() - std::min<std::size_t>(name.size(), 4));
  const int binary_bytes = ending == ".bin" ? 4 : ending == ".dbl" ? 8 : 0;
  if (binary_bytes > 0)
    add(eh, (binary_bytes == 4 ? "assumed SP binary " : "assumed DP binary ") + name, ehs_note);
  i4b unit = -1;
  io_settings settings;
  settings.form = binary_bytes > 0 ? io_form::unformatted : io_form::formatted;
  settings.action = io_action::read;
  settings.status = io_file_status::old;
  if ((binary_bytes > 0 && sparse) || io_open_new_unit(unit, name, settings) != io_ok) {
    error_flag = 1;
    return;
  }
  // Closes the unit on each way out below, exceptions included.
  struct closer {
    i4b unit;
    ~closer() { io_close(unit); }
  } close_at_exit{unit};
  if (binary_bytes == 0)
    for (i8b i = 0; i < skip; ++i)
      if (io_skip_line(unit) != io_ok)
        break;

  if (sparse) {
    i8b c = factor.declared_levels, status = 0;
    l_spsmbf(eh, unit, name, key_count, c, index, values, status);
    if (status != 0) {
      error_flag = 1;
      return;
    }
    covariate_count = c;
    // The factor is a const reference, so this assignment relies on the member being mutable or
    // itself a reference; the caller sees the change.
    factor.kind = mbf_kind_sparse;
    return;
  }

  // Dense form.
  if (level_map)
    factor.declared_levels = 1;
  // A level map has one covariate, so c is 1 and sizing from the first record is skipped.
  i8b c = factor.declared_levels;
  record_source source(eh, unit, binary_bytes, rec);
  std::vector<wp> fields;
  line_outcome stop = line_outcome::done;
  // Set when the record that gave c still waits in `fields`; the reading loop stores it before
  // asking for another.
  bool first_pending = false;
  if (c <= 0) {
    // A counted length of 0 checks the whole record, as its useful length is not known yet.
    const bool got = source.next(fields, 0, stop);
    if (stop != line_outcome::done) {
      error_flag = stop == line_outcome::flag;
      return;
    }
    const i8b length = got ? static_cast<i8b>(fields.size()) : 0;
    if (binary_bytes > 0 && length >= most_binary_values) {
      add(eh, "Failed to read MBF input: too many fields (max 50000)", ehs_warning);
      error_flag = 1;
      return;
    }
    // With the covariates starting at field 2, a first record of 11 values gives 10 covariates. An
    // empty file has length 0, which leaves c below 1 and sets the error flag.
    c = length - f + 1;
    if (source.invalid > 0) {
      add(eh,
          "failed to properly read first data line in MBF file, there were " +
              std::to_string(source.missing) + " missing values and " + std::to_string(source.invalid) +
              " characters which are INVALID in:",
          ehs_error, true);
      eh.eht_add({.message = source.last_line.substr(0, 100), .etype = ehs_continuation});
    }
    if (source.invalid > 0 || c < 1) {
      error_flag = 1;
      return;
    }
    factor.declared_levels = c;
    first_pending = true;
  }
  const i8b length = f + c - 1; // values a record must hold
  const std::size_t width = static_cast<std::size_t>(c + 1);
  // The records are stored column by column with room for `room` rows: the result needs no second
  // array, the key order is applied a column at a time and the columns are closed up at the end.
  std::size_t room = 0;
  if (io_inquiry q; io_inquire_unit(unit, q) == io_ok && q.size > 0) {
    const auto bytes = static_cast<std::uint64_t>(q.size);
    std::uint64_t expected = 0;
    if (binary_bytes > 0) {
      expected = bytes / (8 + static_cast<std::uint64_t>(length) * static_cast<std::uint64_t>(binary_bytes));
    } else if (!source.last_line.empty()) {
      // From the first line's length, bounded by the least a record can take (a value and a separator).
      const std::uint64_t line = std::max<std::uint64_t>(source.last_line.size() + 1, 2);
      const std::uint64_t least = 2 * static_cast<std::uint64_t>(length);
      // A file of 10000 bytes whose first line has 99 characters gives 100 + 12 + 1 = 113 rows;
      // with 11 values per record the other bound is 455, so 113 is used. If c was declared, no
      // text line has been read yet and the minimum room applies.
      expected = std::min(bytes / line + bytes / line / 8 + 1, bytes / least + 1);
    }
    room = static_cast<std::size_t>(expected);
  }
  constexpr std::size_t least_room = 16;
  room = std::max(room, least_room);
  large_vector<wp> store;
  // Catching std::exception covers a request refused for its length as well as one that runs out
  // of memory.
  try {
    store.resize(room * width);
  } catch (const std::exception &) {
    room = least_room; // the size was only a guess: start small and grow
    try {
      store.resize(room * width);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(room * width)});
      return;
    }
  }
  // Records gather in blocks of rows (at most 256 KB) that go to the columns together: one record's
  // values written straight to their columns would each land on a different page.
  const std::size_t block = std::clamp<std::size_t>(32768 / width, 1, 64);
  // Holds rows one after another until a block is full: 64 rows at a width of 11, but 32 at a
  // width of 1001.
  std::vector<wp> pending;
  pending.reserve(block * width);
  std::size_t rows = 0; // records moved to the columns
  // Transposes the pending rows into the columns. An empty buffer is harmless, so the final call
  // needs no test.
  const auto flush = [&]() -> bool {
    const std::size_t n = pending.size() / width;
    if (rows + n > room) {
      const std::size_t wider = std::max(2 * room, rows + n);
      try {
        // Each column starts at a multiple of `room`, so growing moves every column to a new
        // offset; simply lengthening the store would leave them at the old spacing.
        large_vector<wp> grown(wider * width);
        for (std::size_t j = 0; j < width; ++j)
          std::copy_n(store.data() + j * room, rows, grown.data() + j * wider);
        store.swap(grown);
        room = wider;
      } catch (const std::bad_alloc &) {
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(wider * width)});
        return false;
      }
    }
    for (std::size_t j = 0; j < width; ++j) {
      wp *to = store.data() + j * room + rows;
      for (std::size_t i = 0; i < n; ++i)
        to[i] = pending[i * width + j];
    }
    rows += n;
    pending.clear();
    return true;
  };
  i8b r = 0;
  // Starting at minus infinity lets negative covariates set the maximum too.
  wp largest = -std::numeric_limits<wp>::infinity();
  for (;;) {
    if (!first_pending && !source.next(fields, static_cast<std::size_t>(length), stop)) {
      if (stop != line_outcome::done) {
        error_flag = stop == line_outcome::flag;
        return;
      }
      break;
    }
    first_pending = false;
    // Longer records are accepted and their extra fields ignored. This check also guarantees that
    // the key and the covariate span below lie inside `fields`.
    if (static_cast<i8b>(fields.size()) < length) {
      if (binary_bytes > 0)
        break; // a short record ends the reading
      add(eh, "Failed to read MBF file line " + source.last_line.substr(0, 20), ehs_error, true);
      return;
    }
    const wp key = k > 0 ? fields[static_cast<std::size_t>(k - 1)] : static_cast<wp>(r + 1);
    // The span is a view into `fields`, so recoding changes the values that are then appended to
    // the pending rows.
    const std::span<wp> covariates(fields.data() + (f - 1), static_cast<std::size_t>(c));
    i8b status = 0;
    l_numeric_recode(eh, covariates, key, r, factor.name, largest, rec.numeric, status);
    if (status != 0)
      return;
    pending.push_back(key);
    pending.insert(pending.end(), covariates.begin(), covariates.end());
    ++r;
    if (pending.size() == block * width && !flush())
      return;
  }
  // Moves the last, partly filled block, without which the final records would be missing from the
  // columns.
  if (!flush())
    return;

  if (!quiet)
    add(eh,
        "MBF factor " + std::string(factor.name) + ", " + std::to_string(r) + " of " + std::to_string(c) +
            " fields",
        ehs_note);
  if (source.invalid > 0) {
    add(eh,
        "failed to properly read data in the MBF file, there were " + std::to_string(source.missing) +
            " missing values and " + std::to_string(source.invalid) + " INVALID characters",
        ehs_error, true);
    error_flag = 1;
    return;
  }
  if (source.missing > 0) {
    i8b missing = source.missing;
    // The source also counts missing values in fields between the key and the first covariate.
    // With key 1 and covariates from field 4, an NA in field 2 is counted there but never stored,
    // so the stored columns are counted afresh.
    if (f > k + 1) { // fields were skipped: only the stored ones count
      missing = 0;
      for (std::size_t j = 0; j < width; ++j)
        missing += std::count(store.begin() + static_cast<std::ptrdiff_t>(j * room),
                              store.begin() + static_cast<std::ptrdiff_t>(j * room + rows), missing_value);
    }
    if (missing > 0)
      add(eh,
          "the " + std::to_string(missing) + " missing values in " + std::string(factor.name) +
              " which will be treated as ZEROs",
          ehs_notice);
  }
  // Column 0 holds the keys, so it is passed on its own as records of length 1.
  const std::vector<std::size_t> order = l_chkmbford(eh, std::span<const wp>(store.data(), rows), 1, r);
  const std::size_t kept = order.size();
  bool in_place = kept == rows;
  for (std::size_t i = 0; in_place && i < kept; ++i)
    in_place = order[i] == i;
  try {
    // Column j moves down from j * room to j * kept; it never reaches a later column's rows.
    std::vector<wp> column(in_place ? 0 : kept);
    for (std::size_t j = 0; j < width; ++j) {
      const wp *from = store.data() + j * room;
      wp *to = store.data() + j * kept;
      if (in_place) {
        // Column 0 never moves, nor does any column when the room is exactly filled. The old and
        // new places can overlap, hence memmove.
        if (to != from)
          std::memmove(to, from, kept * sizeof(wp));
        continue;
      }
      // Reordering goes through a separate buffer: writing straight to the target could overwrite
      // rows still to be read, as with the order 1, 0.
      for (std::size_t i = 0; i < kept; ++i)
        column[i] = from[order[i]];
      std::copy(column.begin(), column.end(), to);
    }
    // Row i of column j now stands at offset j * kept + i, keys first.
    store.resize(kept * width);
    if (store.capacity() - store.size() > store.size() / 4)
      store.shrink_to_fit(); // an estimate well above the file gives its room back
    values.allocate(1, 0);
    // Swapping hands the data over without a second copy.
    values.storage().swap(store);
    index.allocate(1, 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(kept * width)});
    return;
  }
  r = static_cast<i8b>(kept);
  key_count = r;
  covariate_count = c;
  if (level_map && c == 1) {
    factor.kind = mbf_kind_level_map;
    // For a level map the count returned is the largest covariate read: values 2, 5 and 3 give 5.
    // Without records the maximum is still minus infinity, which cannot be converted to an
    // integer.
    covariate_count = r > 0 ? static_cast<i8b>(largest) : 0;
  }
}

} // namespace ondrel
