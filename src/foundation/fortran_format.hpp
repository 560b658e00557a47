// Edit-descriptor formatting: every report, dump and text file of the library is written and read
// through the classic edit-descriptor notation, interpreted here once.
//
// Output. Compile a format text once and reuse it (callers write millions of values with one format):
//
//     static const fortran_format f("(I5,3X,10(1X,E11.4),:,/,(8X,10(1X,E11.4)))");
//     std::string out;
//     write_formatted(f, {row, x1, x2}, out);          // appends "...\n"
//     write_formatted(f, std::span<const double>(v), out);
//     std::string t = format_text("F0.2", {3.14159}); // "3.14" (the text is compiled and cached)
//
// A format text is a descriptor list with or without its enclosing parentheses ("F0.2" or "(F0.2)").
// Descriptors, letters in either case, blanks ignored outside literals, commas optional:
//   Iw Iw.m I0        integer right-aligned; w asterisks when it does not fit; Iw.0 of 0 is blank
//   Fw.d F0.d         fixed point; the optional leading zero is dropped when the width needs it
//                     (and always for F0.d, which writes the least width: ".50"; "0." when d is 0)
//   Ew.d Ew.dEe Dw.d  "0." mantissa of d digits, exponent E+dd; a three-digit exponent drops the
//                     letter (0.100000000000000-100); with Ee, e exponent digits after the letter
//   ESw.d ESw.dEe     one digit before the point (1.2346E+04)
//   Gw.d Gw.dEe       fixed with d significant digits and 4 (e+2) trailing blanks when
//                     0.1 - 0.05*10**-d <= |x| < 10**d - 0.5, else Ew.d (the bounds compared in binary,
//                     as Fortran runtimes do: G14.6 of 99999.95 is "100000."); G0 writes the
//                     list-directed text, G0.d the Gw.d form at least width without trailing blanks;
//                     integer, logical and text items take Iw, Lw and Aw
//   Lw                T or F right-aligned
//   A Aw              the text; Aw right-aligns a shorter text and keeps the first w characters of a
//                     longer one; A0 writes nothing (built formats produce it for empty label lists)
//   nX TRn Tn TLn     move right n; to column n; left n (T and TL overwrite what is there)
//   'lit' "lit"       literal ('' and "" stand for the quote)
//   r(...)  r<desc>   repeat counts and nested groups
//   /  r/             end the record
//   :                 stop here when no items remain
//   BN BZ             blank mode of the reader (ignored on output)
// Items run out at the next data descriptor or ":"; items left after the last descriptor continue on a
// new record from the last parenthesised group of the outermost level (with its repeat count), or from
// the start when there is none. Rounding is the correctly rounded decimal of the exact binary value,
// ties to even. A negative value that rounds to zero keeps its sign (-0.00). Not-a-number and
// infinities are written "NaN", "Infinity" or "Inf" (sign in front when negative), right-aligned.
// Blanks that positioning leaves at the end of a record are not written, except at the end of a write
// that leaves its record open.
//
// List-directed ("free format") output writes each item after one blank: integers in their least
// width, reals in the shortest text that reads back to the same value (fixed notation for
// 1e-5 <= |x| < 1e15, always with a point: 1.0, 0.015, 1500.0; otherwise 1.5E+20; single-precision
// items with the shortest text of the float), logicals T or F, texts unchanged.
//
// Input. read_formatted reads items from records with the same descriptors; read_list reads
// list-directed input. Both take their lines from a line_source (or one record given as text) and
// answer a status: 0 read, negative at the end of the lines, positive on an error.
#pragma once

#include "foundation/kinds.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ondrel {

// Statuses of the write and read routines.
inline constexpr int fmt_ok = 0;
inline constexpr int fmt_end_of_file = -1;  // the lines ran out before every item was read
inline constexpr int fmt_bad_value = 1;     // a field or value that does not read as its item's type
inline constexpr int fmt_item_mismatch = 2; // an item of a kind its descriptor cannot edit
inline constexpr int fmt_bad_format = 3;    // a format that did not compile, or cannot serve this transfer
inline constexpr int fmt_line_error = 4;    // the line source reported an error

// A short text for a status, for messages.
const char *fmt_status_text(int status);

// How blanks inside a numeric input field are taken: ignored, or as zeros. Leading blanks never count;
// an all-blank field reads as zero in both modes.
enum class fmt_blank : std::uint8_t { null, zero };

// Integers written as integers (a char is not one: write texts as texts).
template <class T>
concept fmt_integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// One value to write.
struct fmt_item {
  enum class kind : std::uint8_t { integer, real, single, logical, text };
  kind k;
  i8b i = 0;
  double r = 0.0;
  bool l = false;
  std::string_view s;

  template <fmt_integer T> constexpr fmt_item(T v) : k(kind::integer), i(static_cast<i8b>(v)) {
    static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(i8b), "unsigned 64-bit items may not fit");
  }
  constexpr fmt_item(double v) : k(kind::real), r(v) {}
  constexpr fmt_item(float v) : k(kind::single), r(v) {}
  constexpr fmt_item(bool v) : k(kind::logical), l(v) {}
  constexpr fmt_item(std::string_view v) : k(kind::text), s(v) {}
  constexpr fmt_item(const char *v) : k(kind::text), s(v) {}
  fmt_item(const std::string &v) : k(kind::text), s(v) {}
};

// The items of one write: a braced list, or an array of one kind (no copies are made).
class fmt_items {
public:
  fmt_items(std::initializer_list<fmt_item> l)
      : p_(l.begin()), n_(static_cast<iwb>(l.size())), t_(tag::item) {}
  fmt_items(std::span<const fmt_item> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::item) {}
  fmt_items(std::span<const double> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::real) {}
  fmt_items(std::span<const float> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::single) {}
  fmt_items(std::span<const i8b> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::int8) {}
  fmt_items(std::span<const i4b> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::int4) {}
  fmt_items(std::span<const std::string> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::text) {}
  fmt_items(const std::vector<fmt_item> &v) : fmt_items(std::span<const fmt_item>(v)) {}
  fmt_items(const std::vector<double> &v) : fmt_items(std::span<const double>(v)) {}
  fmt_items(const std::vector<i8b> &v) : fmt_items(std::span<const i8b>(v)) {}
  fmt_items(const std::vector<i4b> &v) : fmt_items(std::span<const i4b>(v)) {}
  fmt_items(const std::vector<std::string> &v) : fmt_items(std::span<const std::string>(v)) {}

  iwb size() const { return n_; }
  fmt_item operator[](iwb i) const;

private:
  enum class tag : std::uint8_t { item, real, single, int8, int4, text };
  const void *p_;
  iwb n_;
  tag t_;
};

// One variable to read into. A text reads a whole token (list-directed) or a field (Aw: w characters,
// the record padded with blanks; A: the rest of the record).
struct read_item {
  enum class kind : std::uint8_t { int8, int4, real, single, logical, text };
  kind k;
  void *p;
  read_item(i8b &v) : k(kind::int8), p(&v) {}
  read_item(i4b &v) : k(kind::int4), p(&v) {}
  read_item(double &v) : k(kind::real), p(&v) {}
  read_item(float &v) : k(kind::single), p(&v) {}
  read_item(bool &v) : k(kind::logical), p(&v) {}
  read_item(std::string &v) : k(kind::text), p(&v) {}
};

// The targets of one read: a braced list of variables, or an array of one kind.
class read_items {
public:
  read_items(std::initializer_list<read_item> l)
      : p_(l.begin()), n_(static_cast<iwb>(l.size())), t_(tag::item) {}
  read_items(std::span<const read_item> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::item) {}
  read_items(std::span<double> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::real) {}
  read_items(std::span<float> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::single) {}
  read_items(std::span<i8b> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::int8) {}
  read_items(std::span<i4b> s) : p_(s.data()), n_(static_cast<iwb>(s.size())), t_(tag::int4) {}
  read_items(std::vector<double> &v) : read_items(std::span<double>(v)) {}
  read_items(std::vector<i8b> &v) : read_items(std::span<i8b>(v)) {}
  read_items(std::vector<i4b> &v) : read_items(std::span<i4b>(v)) {}

  iwb size() const { return n_; }
  read_item operator[](iwb i) const;

private:
  enum class tag : std::uint8_t { item, real, single, int8, int4 };
  const void *p_;
  iwb n_;
  tag t_;
};

// A compiled format. Copyable; compile once, use from any number of writes and reads.
class fortran_format {
public:
  fortran_format() = default;
  // Compiles `text`; ok() tells whether it succeeded.
  explicit fortran_format(std::string_view text) { compile(text); }

  // 0 when the text compiled, fmt_bad_format otherwise (error() says why; the format is then empty).
  int compile(std::string_view text);
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }

  // One descriptor or group marker of the compiled list (internal to the formatter).
  struct op {
    std::uint8_t code = 0;
    std::uint8_t e = 0;    // exponent digits of Ew.dEe (0: default)
    std::int32_t w = -1;   // width; -1 when absent
    std::int32_t d = -1;   // digits after the point, or m of Iw.m; -1 when absent
    std::int32_t rep = 1;  // repeat count, or the count of X, T, TL, TR and /
    std::int32_t link = 0; // group: index of the matching marker; literal: offset in the pool
    std::int32_t len = 0;  // literal length
  };

private:
  friend struct format_engine;
  std::vector<op> ops_;
  std::string literals_;
  std::int32_t reversion_ = 0;      // where output continues when items remain at the end
  bool reversion_has_data_ = false; // that part can take items
  bool ok_ = false;
  std::string error_;
};

// Writes `items` under `fmt`, appending to `out`; every record the write completes ends with '\n'.
// With `advance` false the last record is left open (no '\n', positioning blanks kept), and the next
// write appended to the same text continues it (its T positions count from where it starts).
// Answers fmt_ok, or fmt_item_mismatch (the field is filled with asterisks and the write goes on),
// or fmt_bad_format (items left but the format has no data descriptor to take them; nothing more is
// written).
int write_formatted(const fortran_format &fmt, fmt_items items, std::string &out, bool advance = true);
// The same with a format text, compiled on first use and kept for later calls.
int write_formatted(std::string_view fmt, fmt_items items, std::string &out, bool advance = true);

// The records of one write as a text: records separated by '\n', no '\n' after the last. A format
// that does not compile gives an empty text.
std::string format_text(const fortran_format &fmt, fmt_items items);
std::string format_text(std::string_view fmt, fmt_items items);

// List-directed output: appends one record holding each item after one blank (forms above).
void write_list(fmt_items items, std::string &out, bool advance = true);

// Where readers take their lines from: next_line fills `line` (without its end-of-line characters)
// and answers 0, negative at the end of the lines, or positive on an error.
class line_source {
public:
  virtual int next_line(std::string &line) = 0;

protected:
  ~line_source() = default;
};

// The lines of a text: split at '\n', a '\r' before it dropped; a last line without '\n' counts. The
// text is not copied: it must outlive the source.
class text_line_source final : public line_source {
public:
  explicit text_line_source(std::string_view text) : text_(text) {}
  int next_line(std::string &line) override;

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A line_source over a callable `int(std::string&)`.
template <class F> class line_source_fn final : public line_source {
public:
  explicit line_source_fn(F f) : f_(std::move(f)) {}
  int next_line(std::string &line) override { return f_(line); }

private:
  F f_;
};

// Reads `items` under `fmt`, starting on the next line of `lines`; "/" and format reversion move to the
// following lines. A record shorter than a field is taken as padded with blanks. On Fw.d, Ew.d, Dw.d,
// Gw.d and ESw.d input a field is any of 1.5, -15, 1.5E3, 1.5D3, 1.5E+3, 1.5+3, NaN, Inf (either case);
// without a point the last d digits of the mantissa are the decimals (F10.3 of "12345" is 12.345).
// `blank` is the blank mode at the start, blanks as zeros unless the caller says otherwise (BN and BZ
// change it). Items already read keep their values when the read stops early.
int read_formatted(const fortran_format &fmt, line_source &lines, read_items items,
                   fmt_blank blank = fmt_blank::zero);
// The same on one record (an internal read): needing a further record is the end of the lines.
int read_formatted(const fortran_format &fmt, std::string_view record, read_items items,
                   fmt_blank blank = fmt_blank::zero);
int read_formatted(std::string_view fmt, std::string_view record, read_items items,
                   fmt_blank blank = fmt_blank::zero);

// List-directed input from the next line of `lines` on: values separated by blanks, tabs or one comma;
// r*c stands for r copies of c and r* for r null values; an empty value between commas is null; a null
// value leaves its item unchanged; a slash ends the read (later items unchanged); a line that ends
// mid-list continues on the next. Texts are tokens or quoted ('..' or "..", doubled quote inside).
// Integers must be written as integers (2.0 is an error). The rest of the last line read is skipped.
// `items_done`, when given, receives the number of items dealt with before the read stopped (all of
// them on success).
int read_list(line_source &lines, read_items items, iwb *items_done = nullptr);
// The same starting on `record` (a line the caller already holds) and going on with `more` when
// given; without `more`, needing another line is the end of the lines.
int read_list(std::string_view record, read_items items, line_source *more = nullptr);

// The conversions of one input field, for readers that cut their own fields: a real as Fw.d reads it
// (d implied decimals when the field has no point), and an integer as Iw does.
int read_real_field(std::string_view field, int d, fmt_blank blank, double &value);
int read_integer_field(std::string_view field, fmt_blank blank, i8b &value);

} // namespace ondrel
