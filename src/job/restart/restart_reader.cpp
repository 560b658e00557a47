/*
 * Reads a restart file from its unit, strictly forward, and puts the stored variance parameters
 * into the current model's tables, along with the equation order of an unchanged model from the
 * order file. `aidcon_retrieve` builds one reader, and its `run` checks the response and counts,
 * tries the order, finds the residual header, then takes the residual part and the terms. The
 * layout version found in that header decides how the later records are parsed. Values pass
 * through a shared buffer, from which they are placed directly or handed to `restart_carry`.
 * Records that fit nothing must still be consumed in full, or the next read would start inside
 * them. Nothing is rolled back: when reading stops early, values already placed stay.
 */
#include "job/restart/restart_reader.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/restart/restart_carry.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

namespace ondrel {

namespace {

constexpr std::string_view failed_read = "failed to read .rsv file ";
// Bounds the further lines `older_values` reads for one record, so a wrong count cannot run
// through the file: 5 + 500 * 8 = 4005 values in version 1, 4 + 500 * 6 = 3004 in version 0.
constexpr i8b older_record_lines = 500;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The items of a free-format line: separated by blanks, tabs or a comma.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> t;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == ','))
      ++i;
    const std::size_t from = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != ',')
      ++i;
    if (i > from)
      t.push_back(line.substr(from, i - from));
  }
  return t;
}

// An item with a decimal point or an exponent letter is refused before the field is read, so "3.0"
// or "1E2" is no integer here.
bool to_integer(std::string_view s, i8b &v) {
  return !s.empty() && s.find_first_of(".eEdD") == std::string_view::npos &&
         read_integer_field(s, fmt_blank::null, v) == fmt_ok;
}
bool to_real(std::string_view s, wp &v) { return !s.empty() && read_real_field(s, 0, fmt_blank::null, v) == fmt_ok; }

// A fixed field of a record, blank past its end.
std::string_view field(std::string_view line, std::size_t from, std::size_t width) {
  // `substr` throws when it starts beyond the end of the line; a short line yields an empty field
  // instead.
  if (from >= line.size())
    return {};
  return line.substr(from, std::min(width, line.size() - from));
}
bool integer_field(std::string_view line, std::size_t from, std::size_t width, i8b &v) {
  return read_integer_field(field(line, from, width), fmt_blank::null, v) == fmt_ok;
}
bool real_field(std::string_view line, std::size_t from, std::size_t width, int d, wp &v) {
  return read_real_field(field(line, from, width), d, fmt_blank::null, v) == fmt_ok;
}

// Where the text first occurs, from 1 (0: nowhere).
std::size_t column_of(std::string_view s, std::string_view what) {
  // Counting from 1 leaves 0 free for "nowhere". Empty text is found at 1, so callers must rule it
  // out first, as `candidate` does for its parts.
  const std::size_t p = s.find(what);
  return p == std::string_view::npos ? 0 : p + 1;
}

// One record of a structure or section as stored: its name, three integers, and with the older layouts
// its values.
struct stored_record {
  std::string name;
  // The structure's order, its number of values and its class, in that order. From version 2 on
  // `name` is left empty and the name goes to `string_` alone.
  i8b k1 = 0, k2 = 0, k3 = 0;
};

// Holds references to the caller's tables and changes parameters through them, so a reader must
// not outlive the call that made it. The records are consumed in file order, and its methods
// depend on where the previous one left the unit.
class rsv_reader {
public:
  rsv_reader(error_handler &eh, const restart_read_inputs &in, const restart_model &m,
             const restart_parameters &par, restart_settings &set)
      : eh_(eh), in_(in), m_(m), par_(par), set_(set) {}

  void run(farray2<i8b> &IORD, i8b &order_saved);

private:
  int next_line(std::string &line) { return io_read_line(restart_file_unit, line); }
  // The next line that is neither empty nor a comment.
  int next_significant_line(std::string &line) {
    for (;;) {
      // The test relies on `io_ok` being zero; end of file comes back to the caller like a
      // failure.
      if (int st = next_line(line))
        return st;
      const std::size_t p = line.find_first_not_of(' ');
      if (p != std::string::npos && line[p] != '#')
        return io_ok;
    }
  }
  void notice(std::string_view text, i4b id = 0) {
    eh_.eht_add({.message = std::string(text), .etype = ehs_notice, .terminate = false, .id = id});
  }
  void failed(i4b id) { notice(std::string(failed_read) + std::string(rtrim_view(string_)), id); }
  bool same_response(std::string_view stored);
  bool counts(std::string_view line) {
    const auto t = tokens_of(line);
    // Items after the first two are ignored.
    return t.size() >= 2 && to_integer(t[0], stored1_) && to_integer(t[1], stored2_);
  }
  void retrieve_order(farray2<i8b> &IORD, i8b &order_saved);
  bool order_records_fit();
  bool header(std::string_view line);
  bool read_record(stored_record &r, i8b &X);
  bool older_values(std::string_view first, i8b X, std::size_t column, std::size_t width, i8b on_first,
                    i8b per_line);
  bool l_getgamma(i8b n, i8b f);
  bool residual_part();
  void term_part();
  bool pass_over(i8b n, i4b id);
  bool take_structures(i8b K, i8b n);
  bool candidate(i8b t, const restart_label_parts &parts) const;
  bool preferred(i8b t) const;
  std::string_view label_of(i8b t) const {
    const i8b l = m_.label_index(m_.label_index.lbound() + t - 1);
    // An index outside the label table gives an empty label rather than an access out of range.
    return l >= m_.labels.lbound() && l <= m_.labels.ubound() ? std::string_view(m_.labels(l)) : std::string_view();
  }
  i8b code_of(i8b t) const { return m_.term_codes(m_.term_codes.lbound() + t - 1); }
  bool fixed(i8b p) const { return par_.PCON(p) == 4; }
  // Drops a value whose parameter number is outside 1..NGAMMA or whose parameter is fixed (code
  // 4), so callers may pass positions they have not checked.
  void place(i8b p, wp v) {
    if (p >= 1 && p <= par_.NGAMMA && !fixed(p))
      par_.GAMMAS(p) = v;
  }

  error_handler &eh_;
  const restart_read_inputs &in_;
  const restart_model &m_;
  const restart_parameters &par_;
  restart_settings &set_;
  std::string string_;         // the name of the record being read
  std::vector<wp> buffer_;     // the stored values of one record (NGAMMA + 1)
  i8b stored_count_ = 0;       // values the last record holds (none placed when above the buffer)
  // False makes `l_getgamma` leave RP_GN and RP_scale as the job set them; `run` decides it before
  // the first record.
  bool relationships_ = true;
  i8b version_ = 0;
  // The equation and parameter counts of the counts line, which must agree with the current model
  // before a stored order is considered.
  i8b stored1_ = 0, stored2_ = 0;
};

// Trailing blanks do not count. On a difference the notice is given here and the caller just stops
// reading, before any parameter value has been placed.
bool rsv_reader::same_response(std::string_view stored) {
  const i8b r = m_.response_label;
  const std::string_view response =
      r >= m_.labels.lbound() && r <= m_.labels.ubound() ? std::string_view(m_.labels(r)) : std::string_view();
  if (rtrim_view(stored) == rtrim_view(response))
    return true;
  notice("ignoring initial parameter values from .rsv file, it pertains to " + std::string(rtrim_view(stored)) +
         " rather than " + std::string(rtrim_view(response)));
  return false;
}

// Records 1 to 3 + NSTRUC of the .veo file against the current model.
bool rsv_reader::order_records_fit() {
  // Each record must match in content and in length. On success the unit stands at the first chunk
  // of the order, which is where `retrieve_order` goes on reading.
  const i4b u = equation_order_unit;
  i8b head[6] = {};
  i4b version = 0;
  if (io_read_record(u, {io_bytes_out(head, 6), io_bytes_out(version)}) != io_ok)
    return false;
  const i8b key_length = static_cast<i8b>(m_.order_key.size());
  // `head[0]` is compared with the count from the restart file, which ties the two files to the
  // same run size. `head[2]` is read but not compared.
  if (version != equation_order_version || head[0] != stored1_ || head[1] != par_.NGAMMA ||
      head[3] != key_length || head[4] != m_.NT || head[5] != m_.NSTRUC)
    return false;
  std::vector<std::byte> rec;
  const auto equal_to = [&rec](auto value_at, i8b n) {
    // The length test comes first because the loop reads n integers from the raw bytes. `value_at`
    // is called with positions from 1, which the callers shift to the lower bound of their own
    // table.
    if (static_cast<i8b>(rec.size()) != n * static_cast<i8b>(sizeof(i8b)))
      return false;
    const i8b *p = reinterpret_cast<const i8b *>(rec.data());
    for (i8b i = 0; i < n; ++i)
      if (p[i] != value_at(i + 1))
        return false;
    return true;
  };
  if (io_read_record(u, rec) != io_ok ||
      !equal_to([&](i8b i) { return m_.order_key(m_.order_key.lbound() + i - 1); }, key_length))
    return false;
  if (io_read_record(u, rec) != io_ok ||
      !equal_to([&](i8b i) { return m_.label_index(m_.label_index.lbound() + i - 1); }, m_.NT))
    return false;
  // Rows 1 to 4 of the structure must agree, thus also its first parameter: a model whose
  // parameters have shifted does not get the old order.
  for (i8b c = 1; c <= m_.NSTRUC; ++c)
    if (io_read_record(u, rec) != io_ok || !equal_to([&](i8b i) { return m_.STRUC(i, c); }, 4))
      return false;
  i8b smallest = std::numeric_limits<i8b>::max();
  for (i8b p = 1; p <= par_.NGAMMA; ++p)
    smallest = std::min(smallest, par_.RP_GN(p));
  const i8b E = in_.E;
  // The limit on E keeps `4 * E` from overflowing and so has to be tested first. With E = 100 a
  // smallest RP_GN below 400 passes. With no parameters `smallest` stays at the largest integer
  // and the test fails.
  return E <= std::numeric_limits<i8b>::max() / 4 && smallest < 4 * E;
}

// Step 6: the order of the same model taken back from the .veo file. The writer stores the equation
// count as it is given; a stored count of E or -E is accepted, with record 1 holding the same count.
void rsv_reader::retrieve_order(farray2<i8b> &IORD, i8b &order_saved) {
  // When the counts differ or the order unit is not open, the method returns silently and leaves
  // `order_saved` as it was.
  const i8b E = in_.E;
  io_inquiry q;
  if ((stored1_ != E && stored1_ != -E) || stored2_ != par_.NGAMMA ||
      io_inquire_unit(equation_order_unit, q) != io_ok || !q.opened)
    return;
  const i4b u = equation_order_unit;
  bool ok = io_rewind(u) == io_ok && order_records_fit();
  if (ok) {
    std::vector<i8b> chunk;
    // One record holds up to 1024 equations. With E = 2500 the records cover 1..1024, 1025..2048
    // and 2049..2500, the last one holding 452.
    for (i8b e = 1; ok && e <= E; e += equation_order_chunk) {
      const i8b last = std::min(E, e + equation_order_chunk - 1);
      chunk.resize(static_cast<std::size_t>(last - e + 1));
      ok = io_read_record(u, {io_bytes_out(chunk.data(), static_cast<iwb>(chunk.size()))}) == io_ok;
      for (i8b k = e; ok && k <= last; ++k)
        IORD(2, k) = chunk[static_cast<std::size_t>(k - e)];
    }
  }
  // Earlier chunks may already be in the table when a later one fails, so row 2 is cleared as a
  // whole. The unit stays open and rewound with `order_saved` at 0, the state in which
  // `aidcon_save` writes a new order file.
  if (!ok) {
    io_rewind(u);
    order_saved = 0;
    for (i8b e = 1; e <= E; ++e)
      IORD(2, e) = 0;
    return;
  }
  // A positive count tells `aidcon_save` that the order need not be written again; the unit is
  // closed at the end for the same reason.
  order_saved = E;
  notice("Equation order retrieved from .veo file.");
  // Row 1 names the term of each equation; equation 1 is the data row.
  i8b e = 1;
  if (E >= 1)
    IORD(1, 1) = 0;
  for (i8b t = 1; t <= m_.NT; ++t) {
    const i8b n = in_.term_equations(in_.term_equations.lbound() + t - 1);
    // Terms of 1 and 3 equations get equation 2 and equations 3 to 5. The test against E keeps the
    // writes inside the table when the term sizes add up to more; equations beyond their sum keep
    // term 0.
    for (i8b j = 1; j <= n && e + 1 <= E; ++j)
      IORD(1, ++e) = t;
  }
  io_close(u);
}

// Step 8: true when the residual layout of the file is the current one.
bool rsv_reader::header(std::string_view line) {
  // Column 31 must hold a character. The size is tested first, so a short line is not indexed past
  // its end.
  if (line.size() < 31 || line[30] == ' ') {
    notice("The .rsv file is from an older version of Ondrel and is not compatible with this version. It is "
           "ignored.");
    return false;
  }
  const auto t = tokens_of(field(line, 18, std::string_view::npos));
  i8b sections = 0, spat = 0;
  // A header with just two numbers is version 0. A different number of sections or of structures
  // per section ends the reading without a notice.
  version_ = 0;
  if (t.size() < 2 || !to_integer(t[0], sections) || !to_integer(t[1], spat) ||
      (t.size() >= 3 && !to_integer(t[2], version_)))
    return false;
  return sections == m_.NSECT && spat == m_.NSPAT;
}

// Values of an older record: `on_first` fields of `width` columns from `column` of its own line, then
// `per_line` on each further line.
bool rsv_reader::older_values(std::string_view first, i8b X, std::size_t column, std::size_t width, i8b on_first,
                              i8b per_line) {
  stored_count_ = X;
  // A record too long for the buffer is still read to its end, so the unit is in the right place
  // for the next one, but none of its values are stored.
  const bool keep = X <= static_cast<i8b>(buffer_.size());
  std::string line(first);
  std::size_t at = column;
  i8b left_on_line = on_first, further = 0;
  for (i8b i = 1; i <= X; ++i) {
    // In version 0, with 10 values, the first 4 stand at offsets 36, 49, 62 and 75 of the record's
    // own line and the other 6 start at offset 0 of the next line.
    if (left_on_line == 0) {
      if (++further > older_record_lines || next_line(line) != io_ok)
        return false;
      at = 0;
      left_on_line = per_line;
    }
    wp v = 0.0;
    if (!real_field(line, at, width, 0, v))
      return false;
    if (keep)
      buffer_[static_cast<std::size_t>(i - 1)] = v;
    at += width;
    --left_on_line;
  }
  return true;
}

// One VARIANCE or STRUCTURE record in the layout of the version; X its number of values.
bool rsv_reader::read_record(stored_record &r, i8b &X) {
  std::string line;
  if (next_line(line) != io_ok)
    return false;
  X = 0;
  if (version_ >= 2) {
    const auto t = tokens_of(line);
    if (t.size() < 4 || !to_integer(t[1], r.k1) || !to_integer(t[2], r.k2) || !to_integer(t[3], r.k3))
      return false;
    string_ = std::string(t[0]);
    X = r.k2;
    if (version_ >= 3)
      return true;
    // Version 2: the values follow the integers, over as many lines as they need.
    stored_count_ = X;
    // The items are views into `line` or into the last string of `held`. A new string is added
    // only once `rest` is empty, so growth of `held` cannot leave a view in use dangling.
    std::vector<std::string_view> rest(t.begin() + 4, t.end());
    std::vector<std::string> held;
    i8b i = 0;
    while (i < X) {
      if (rest.empty()) {
        held.emplace_back();
        if (next_line(held.back()) != io_ok)
          return false;
        rest = tokens_of(held.back());
        continue;
      }
      wp v = 0.0;
      if (!to_real(rest.front(), v))
        return false;
      // Values beyond the buffer are parsed and dropped; stopping here would leave the unit inside
      // the record.
      if (i < static_cast<i8b>(buffer_.size()))
        buffer_[static_cast<std::size_t>(i)] = v;
      rest.erase(rest.begin());
      ++i;
    }
    if (X > static_cast<i8b>(buffer_.size()))
      stored_count_ = X;
    return true;
  }
  r.name = std::string(field(line, 0, 18));
  string_ = r.name;
  if (!integer_field(line, 18, 8, r.k1) || !integer_field(line, 26, 5, r.k2) || !integer_field(line, 31, 5, r.k3))
    return false;
  // A negative count is taken as no values.
  X = std::max<i8b>(r.k2, 0);
  return version_ == 1 ? older_values(line, X, 38, 12, 5, 8) : older_values(line, X, 36, 13, 4, 6);
}

// n coded lines into the buffer, checked; with f >= 1 the relationships and constraint letters of
// parameters f.. are compared and taken. False: the reading ends.
bool rsv_reader::l_getgamma(i8b n, i8b f) {
  // With f = 0 the lines are just consumed and checked, which is how callers get past a record
  // that does not fit. Values go to the buffer; placing them is left to the caller.
  stored_count_ = n;
  const bool keep = n <= static_cast<i8b>(buffer_.size());
  std::string line;
  for (i8b i = 1; i <= n; ++i) {
    i8b gn = 0, rp_gn = 0;
    std::string type, pspace;
    wp value = 0.0, rp_scale = 0.0;
    if (next_line(line) != io_ok || read_list(line, {gn, type, pspace, value, rp_gn, rp_scale}) != fmt_ok) {
      failed(0);
      return false;
    }
    // The limit ends the whole reading, not just this record; parameters placed from earlier
    // records keep their new values.
    if (value > 1e9) {
      eh_.eht_add({.message = "Implausible variance parameter value (" + to_string_real_wp(value, "E12.4") +
                              " in .rsv file " + std::string(rtrim_view(string_)),
                   .etype = ehs_warning,
                   .terminate = false});
      eh_.eht_add({.message = "input from .rsv is aborted. If the value is reasonable, given the scale of the "
                              "data, rescale the data values and restart",
                   .etype = ehs_continuation});
      return false;
    }
    if (keep)
      buffer_[static_cast<std::size_t>(i - 1)] = value;
    const i8b p = f + i - 1;
    if (f < 1 || !keep || p > par_.NGAMMA)
      continue;
    // The order follows the constraint codes 1 to 4, so the position of a letter is its code: "U"
    // gives 3. Other letters give 0 and are not compared.
    static constexpr std::string_view letters = "PZUF";
    const std::size_t k = pspace.size() == 1 ? column_of(letters, pspace) : 0;
    const i8b current = par_.PCON(p);
    // A difference is reported and nothing more: the job's own code in PCON stays in force.
    if (k > 0 && current >= 1 && current <= 4 && current != static_cast<i8b>(k)) {
      notice("Parameter constraint difference in .rsv file: " + std::string(1, letters[current - 1]) + " ==> " +
             pspace);
      notice("Use .msv/.tsv to reset parameter constraints.");
    }
    if (relationships_ && (rp_gn > 0 || par_.RP_GN(p) > 0)) {
      // Shifts the tie from the file's numbering to the current one. If stored parameter 7 was
      // tied to 6 and now stands at p = 12, the result is 6 - 7 + 12 = 11.
      par_.RP_GN(p) = rp_gn - gn + p;
      par_.RP_scale(p) = rp_scale;
      // A tie is expected to stay within its own record. With f = 11 and n = 3 it should point to
      // 11..13; anything else is warned about but left in place.
      if (par_.RP_GN(p) < f || par_.RP_GN(p) > f + n - 1)
        eh_.eht_add({.message = " Possible VCC/VCM constraint problem parsing .rsv file: " +
                                std::string(rtrim_view(string_)),
                     .etype = ehs_warning,
                     .terminate = false});
    }
  }
  return true;
}

bool rsv_reader::residual_part() {
  for (i8b s = 1; s <= m_.NSECT; ++s) {
    const i8b ps = m_.RSECT(2, s), c1 = m_.RSECT(3, s);
    stored_record r;
    i8b X = 0;
    if (!read_record(r, X)) {
      failed(92);
      return false;
    }
    if (version_ >= 3) {
      // The section's own value is one coded line. It has to be consumed even when `place` then
      // drops the value because the parameter is fixed.
      if (!l_getgamma(1, ps))
        return false;
      place(ps, buffer_[0]);
    } else if (X >= 1 && ps >= 1 && ps <= par_.NGAMMA && !fixed(ps)) {
      par_.GAMMAS(ps) = buffer_[0]; // a fixed parameter keeps its value in every layout
    }
    for (i8b j = 1; j <= m_.NSPAT; ++j) {
      const i8b c = c1 + j - 1;
      if (!read_record(r, X)) {
        failed(95);
        return false;
      }
      const bool known = c >= 1 && c <= m_.NSTRUC;
      // Order and class must both agree. Otherwise 0 is passed below, so that the lines are
      // consumed without touching ties of an unrelated parameter.
      const bool same = known && m_.STRUC(1, c) == r.k1 && m_.STRUC(3, c) == r.k3;
      if (version_ >= 3 && !l_getgamma(X, same ? m_.STRUC(4, c) : 0))
        return false;
      if (!same || X > m_.STRUC(2, c) || X > static_cast<i8b>(buffer_.size()))
        continue;
      // Stored values fill the first X parameters of the structure; the remaining ones keep their
      // starting values.
      for (i8b i = 1; i <= X; ++i)
        place(m_.STRUC(4, c) + i - 1, buffer_[static_cast<std::size_t>(i - 1)]);
      // Marks a structure of class 10 or above that received fewer values than it has parameters.
      // Row 8 is optional in the caller's table, hence the test of its extent.
      if (X < m_.STRUC(2, c) && m_.STRUC(3, c) >= 10 && m_.STRUC.extent(1) >= 8)
        m_.STRUC(8, c) = 1;
    }
  }
  return true;
}

// n stored structure records of a term that matched nothing.
bool rsv_reader::pass_over(i8b n, i4b id) {
  for (i8b j = 1; j <= n; ++j) {
    stored_record r;
    i8b X = 0;
    if (!read_record(r, X)) {
      failed(id);
      return false;
    }
    if (version_ >= 3 && !l_getgamma(X, 0))
      return false;
  }
  return true;
}

bool rsv_reader::take_structures(i8b K, i8b n) {
  // The code packs two numbers: K = 30012 means 3 structures starting at 12, so j = 1..3 gives c =
  // 12, 13 and 14.
  const i8b count = K / 10000;
  for (i8b j = 1; j <= n; ++j) {
    const i8b c = K % 10000 + j - 1;
    stored_record r;
    i8b X = 0;
    if (!read_record(r, X)) {
      failed(99);
      return false;
    }
    const bool known = c >= 1 && c <= m_.NSTRUC && j <= count;
    if (version_ >= 3 && !l_getgamma(X, known && X <= m_.STRUC(2, c) ? m_.STRUC(4, c) : 0))
      return false;
    // When the stored term has another number of structures than the current one, no values are
    // carried over, but the loop goes on to consume its records.
    if (!known || X == 0 || m_.STRUC(2, c) == 0 || n != count || X > static_cast<i8b>(buffer_.size()))
      continue;
    const restart_stored_structure stored{
        .order = r.k1, .cls = r.k3, .v = std::span<const wp>(buffer_.data(), static_cast<std::size_t>(X))};
    // False from the carry ends the term part as a whole.
    if (!restart_carry(eh_, stored, m_, c, par_, set_))
      return false;
  }
  return true;
}

// Whether term t fits the stored label: exactly, or by its parts.
bool rsv_reader::candidate(i8b t, const restart_label_parts &parts) const {
  const std::string_view label = rtrim_view(label_of(t));
  // An exact label is accepted at once; the parts serve a term that was written differently in the
  // earlier run.
  if (label == rtrim_view(string_))
    return true;
  const std::string_view a = rtrim_view(parts.a), b = rtrim_view(parts.b), c = rtrim_view(parts.c);
  // A stored label whose first part strips to nothing names no term.
  const std::size_t ca = a.empty() ? 0 : column_of(label, a);
  if (ca == 0)
    return false;
  std::size_t cb = 0;
  if (!b.empty()) {
    // The second part must start to the right of the first. Stored "Variety.Site" fits
    // "at(Variety).Site", with columns 4 and 13, but not "Site.Variety", with columns 6 and 1.
    cb = column_of(label, b);
    if (cb == 0 || cb <= ca)
      return false;
  }
  return c.empty() || column_of(label, c) != cb;
}

// Whether a later term is to be preferred to one that fits only by parts.
bool rsv_reader::preferred(i8b t) const {
  const std::string_view stored = rtrim_view(string_);
  // Sets how much of the front of the two labels must agree. In "Variety.rr(Site,1)" the dot is at
  // column 8, so m = 8: the first 9 characters "Variety.r" and the text after the next
  // parenthesis, "Site,1)", are compared, and what stands between them does not count.
  std::size_t m = column_of(stored, ".rr");
  if (m == 0 && !starts_with(stored, "rr"))
    m = column_of(stored, ".xfa");
  if (starts_with(stored, "xfa") || starts_with(stored, "rr"))
    m = 1;
  const auto after_paren = [m](std::string_view s) {
    const std::size_t p = s.find('(', m);
    return rtrim_view(p == std::string_view::npos ? (m < s.size() ? s.substr(m) : std::string_view()) : s.substr(p + 1));
  };
  const auto head = [m](std::string_view s) {
    std::string h(s.substr(0, std::min(s.size(), m + 1)));
    // Padding makes a label shorter than m + 1 comparable instead of failing on length.
    h.resize(m + 1, ' ');
    return h;
  };
  for (i8b u = t + 1; u <= m_.NT; ++u) {
    const std::string_view label = rtrim_view(label_of(u));
    if (label == stored || (head(label) == head(stored) && after_paren(label) == after_paren(stored)))
      return true;
  }
  return false;
}

// Takes one stored term per turn until the end of the file. Whichever way a turn goes, it must
// consume the label line and everything the term owns before the next one starts.
void rsv_reader::term_part() {
  for (;;) {
    std::string line;
    const int st = next_line(line);
    // End of file before a label line is the normal end; any other bad status is reported below.
    if (st == io_end_of_file)
      return;
    i8b n = 0, single = 0;
    wp value = 0.0;
    bool ok = st == io_ok;
    if (ok && version_ >= 3) {
      string_ = std::string(field(line, 0, 32));
      const auto t = tokens_of(field(line, 32, std::string_view::npos));
      // Missing numbers count as 0, so a line with a label alone owns no structures and no
      // parameter.
      ok = (t.size() < 1 || to_integer(t[0], n)) && (t.size() < 2 || to_integer(t[1], single));
    } else if (ok) {
      const bool v0 = version_ <= 0;
      const std::size_t lw = v0 ? 20 : 32, nw = v0 ? 6 : 7;
      i8b unused = 0;
      string_ = std::string(field(line, 0, lw));
      ok = integer_field(line, lw, nw, n) && integer_field(line, lw + nw, 5, single) &&
           integer_field(line, lw + nw + 5, 5, unused) &&
           (v0 ? real_field(line, lw + nw + 10, 13, 6, value)
               : real_field(line, lw + nw + 11, version_ == 2 ? 14 : 12, version_ == 2 ? 6 : 5, value));
    }
    if (!ok) {
      failed(98);
      return;
    }
    // The flag 1 marks a term with one parameter and no structure records. Its coded line is read
    // before the matching, so it is consumed whether or not a term fits.
    if (single == 1) {
      if (version_ >= 3) {
        if (!l_getgamma(1, 0))
          return;
        value = buffer_[0];
      }
    }
    const restart_label_parts parts = l_parsestrg(string_);
    bool matched = false;
    for (i8b t = std::max<i8b>(in_.first_term, 1); t <= m_.NT && !matched; ++t) {
      const i8b K = code_of(t);
      const bool structured = K > 10000, one = K >= 1 && K <= 10000;
      // A one-parameter term accepts only a stored record that is flagged as single. A structured
      // term may also match a single record; it then uses the record up and changes nothing.
      if (!(structured || (one && single == 1)) || !candidate(t, parts))
        continue;
      if (rtrim_view(label_of(t)) != rtrim_view(string_) && preferred(t))
        continue;
      // Ends the search, so a stored term serves at most one current term.
      matched = true;
      if (structured && single != 1 && !take_structures(K, n))
        return;
      if (one && !fixed(K)) {
        // A parameter fixed in this job keeps its value and code.
        par_.GAMMAS(K) = value;
        // A stored zero sets constraint code 7 as well, so the parameter does not restart from
        // zero under its old code.
        if (value == 0.0)
          par_.PCON(K) = 7;
      }
    }
    if (!matched && single != 1 && !pass_over(n, 96))
      return;
  }
}

void rsv_reader::run(farray2<i8b> &IORD, i8b &order_saved) {
  const i8b E = std::max<i8b>(in_.E, 0);
  try {
    // Done before the first read, so the caller has a zeroed table, with at least one column, even
    // if the file turns out unusable.
    IORD.allocate(1, 2, 1, std::max<i8b>(E, 1));
    IORD.fill(0);
    // One element more than there are parameters, so that `buffer_[0]` exists even when NGAMMA is
    // 0.
    buffer_.assign(static_cast<std::size_t>(std::max<i8b>(par_.NGAMMA, 0) + 1), 0.0);
  } catch (const std::bad_alloc &) {
    eh_.eht_add({.ecode = ehc_alloc_fail, .iv = 2 * E + par_.NGAMMA + 1});
    return;
  }
  io_rewind(restart_file_unit);
  string_.clear();
  i8b smallest = std::numeric_limits<i8b>::max();
  for (i8b p = 1; p <= par_.NGAMMA; ++p)
    smallest = std::min(smallest, par_.RP_GN(p));
  // Stored ties are refused in one case: the switch is 0 and at least one parameter has a negative
  // RP_GN, which marks a VCM block. Taking them then could overwrite that mark.
  relationships_ = !(in_.relationship_switch == 0 && smallest < 0);
  // 4.-5.
  std::string line;
  if (next_significant_line(line) != io_ok) {
    failed(90);
    return;
  }
  // The response line is optional here; without it this first line is already the counts line.
  if (starts_with(line, "Response ")) {
    if (!same_response(field(line, 9, 51)))
      return;
    if (next_significant_line(line) != io_ok) {
      failed(90);
      return;
    }
  }
  if (!counts(line)) {
    failed(90);
    return;
  }
  // 6.
  retrieve_order(IORD, order_saved);
  // 7.
  for (;;) {
    // Passes over the values meant for the human reader. The order has been tried by now, so it
    // stays in force even if the residual layout found below does not fit.
    if (next_significant_line(line) != io_ok) {
      failed(90);
      return;
    }
    if (starts_with(line, "RSTRUCTURE"))
      break;
    if (starts_with(line, "Response ") && !same_response(field(line, 9, 51)))
      return;
  }
  // 8.-11.
  if (!header(line) || !residual_part())
    return;
  // Given once the residual part is complete; a failure in the term part adds its own notice after
  // it.
  notice("restart values taken from " + std::string(rtrim_view(in_.file_name)));
  term_part();
}

} // namespace

// Reduces one part of a label to the name inside it: "at(Site,01)" becomes "Site,01" and then
// "Site". The result is empty when the outer parenthesis is not closed at the end or holds
// nothing.
std::string l_strpstrg(std::string_view part) {
  std::string s(rtrim_view(part));
  const std::size_t open = s.find('(');
  if (open != std::string::npos) {
    std::string rest = s.substr(open + 1) + "  "; // the blank padding the stored label carries
    const std::size_t close = rest.find(")  ");
    if (close == std::string::npos || close == 0)
      return {};
    s = rest.substr(0, close);
  }
  const std::size_t comma = s.find(',');
  if (comma != std::string::npos) {
    const std::size_t paren = s.find(')');
    // A comma is cut only if no closing parenthesis precedes it: "fac(pol(Site),3)" gives
    // "pol(Site),3", since the comma there follows an inner call.
    if (paren == std::string::npos || paren < comma)
      s.resize(comma);
  }
  return s;
}

// Splits at the first two dots outside parentheses, so "at(Site,1.5).Variety.Block" gives Site,
// Variety and Block after stripping. Without such a dot the whole label is the first part.
restart_label_parts l_parsestrg(std::string_view label) {
  restart_label_parts p{std::string(rtrim_view(label)), {}, {}};
  const std::string_view s = rtrim_view(label);
  int depth = 0, dots = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < s.size() && dots < 2; ++i) {
    if (s[i] == '(')
      ++depth;
    else if (s[i] == ')')
      --depth;
    else if (s[i] == '.' && depth == 0) {
      if (++dots == 1) {
        p.a = std::string(s.substr(0, i));
        // Provisional: the second part runs to the end of the label unless another dot outside
        // parentheses shortens it. After the second one the loop stops, and further dots stay in
        // the third part.
        p.b = std::string(s.substr(i + 1));
        first = i;
      } else {
        p.b = std::string(s.substr(first + 1, i - first - 1));
        p.c = std::string(s.substr(i + 1));
      }
    }
  }
  p.a = l_strpstrg(p.a);
  p.b = l_strpstrg(p.b);
  p.c = l_strpstrg(p.c);
  return p;
}

void aidcon_retrieve(error_handler &eh, const restart_read_inputs &in, const restart_model &m,
                     const restart_parameters &par, farray2<i8b> &IORD, i8b &order_saved,
                     restart_settings &settings) {
  eht_scope scope(eh, "AIDCON_RETRIEVE");
  // Returns before the table is allocated, so IORD and `order_saved` keep what the caller had in
  // them.
  if (!in.use_files) {
    eh.eht_add({.message = "attempting to read rsv and / or veo file, but we are not using files",
                .etype = ehs_internal});
    return;
  }
  rsv_reader(eh, in, m, par, settings).run(IORD, order_saved);
}

} // namespace ondrel
