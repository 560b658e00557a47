/*
 * Compiles Fortran format texts into a flat list of ops, then walks that list to write items into
 * a string or to read them out of records. The parser fills the op list and a shared literal
 * string. One engine steps through them and calls a handler, either the writer or the reader,
 * which keeps the current column and edits one item per data descriptor. Real numbers take a fast
 * long double path and fall back to the standard library near rounding ties. List-directed input
 * and output skip the engine and use the same scanning and digit helpers. A format has to compile
 * successfully before it can be walked.
 */
#include "foundation/fortran_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace ondrel {

// Negative codes without a case of their own also read as end of file, which matches how
// line_feed::next() treats negative answers from a line source.
const char *fmt_status_text(int status) {
  switch (status) {
  case fmt_ok:
    return "ok";
  case fmt_end_of_file:
    return "end of file";
  case fmt_bad_value:
    return "value does not read as its item's type";
  case fmt_item_mismatch:
    return "item of a kind its edit descriptor cannot edit";
  case fmt_bad_format:
    return "invalid format";
  case fmt_line_error:
    return "error reading a line";
  default:
    return status < 0 ? "end of file" : "unknown status";
  }
}

// Gives uniform access to a list that is either an array of ready items or a plain array of one
// element type. The tag records what p_ points at, and for plain arrays an item is built on each
// access. The index is not checked against the list's size.
fmt_item fmt_items::operator[](iwb i) const {
  switch (t_) {
  case tag::item:
    return static_cast<const fmt_item *>(p_)[i];
  case tag::real:
    return fmt_item(static_cast<const double *>(p_)[i]);
  case tag::single:
    return fmt_item(static_cast<const float *>(p_)[i]);
  case tag::int8:
    return fmt_item(static_cast<const i8b *>(p_)[i]);
  case tag::int4:
    return fmt_item(static_cast<const i4b *>(p_)[i]);
  case tag::text:
    return fmt_item(static_cast<const std::string *>(p_)[i]);
  }
  return fmt_item(i8b{0});
}

// Same scheme as fmt_items, except that the items built here refer to the caller's variables,
// since the assign functions store through them. The const is cast away because p_ is held as a
// pointer to const.
read_item read_items::operator[](iwb i) const {
  switch (t_) {
  case tag::item:
    return static_cast<const read_item *>(p_)[i];
  case tag::real:
    return read_item(static_cast<double *>(const_cast<void *>(p_))[i]);
  case tag::single:
    return read_item(static_cast<float *>(const_cast<void *>(p_))[i]);
  case tag::int8:
    return read_item(static_cast<i8b *>(const_cast<void *>(p_))[i]);
  case tag::int4:
    return read_item(static_cast<i4b *>(const_cast<void *>(p_))[i]);
  }
  return static_cast<const read_item *>(p_)[i];
}

namespace {

using op = fortran_format::op;

// The order matters: is_data() is a single comparison with op_A, so a new data descriptor has to
// go before op_A and any other op after it. The switches in groups_fit_a_record() and
// format_engine::run() also treat a code they don't list as a data descriptor.
enum op_code : std::uint8_t {
  // data descriptors first
  op_I,
  op_F,
  op_E,
  op_D,
  op_ES,
  op_G,
  op_L,
  op_A,
  // the others
  op_X,
  op_T,
  op_TL,
  op_TR,
  op_lit,
  op_slash,
  op_colon,
  op_BN,
  op_BZ,
  op_open,
  op_close,
};
constexpr bool is_data(std::uint8_t code) {
  return code <= op_A;
}

constexpr int max_number = 1000; // widths, digits and positions are kept below this
constexpr long long max_repeat = 1000000000;
constexpr long long max_position = 100000; // X, T, TL, TR and r/ move no further: records stay bounded
constexpr int max_depth = 32;              // nesting of groups
constexpr int field_buffer = 2 * max_number + 400; // the longest edited field (F0.1000 of 1e308)

// ---------------------------------------------------------------------------------------------
// Compiling a format text.

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Recursive descent over the cleaned text. prepare() has to run before list(0), because the later
// methods rely on blanks being gone, letters being upper case and every literal having its closing
// quote. Ops and literal characters go straight into the caller's containers, which hold partial
// results after a failure.
struct format_parser {
  std::string t; // the text without blanks outside literals, upper case outside literals
  std::size_t p = 0;
  std::vector<op> &ops;
  std::string &lits;
  std::string err;
  // Index of the op that opens the last group closed at nesting depth 0, or -1 without such a
  // group. compile() turns it into the point where the format resumes when items are left over.
  std::int32_t last_top_group = -1;

  format_parser(std::vector<op> &o, std::string &l) : ops(o), lits(l) {}

  // Only the first message is kept, so the innermost cause survives while the failure passes up
  // through the callers. Returning false lets a caller write "return fail(...)".
  bool fail(const char *why) {
    if (err.empty())
      err = why;
    return false;
  }
  // Past the end this answers a null character, which matches no descriptor or digit, so callers
  // can look ahead without checking the length.
  char peek(std::size_t k = 0) const { return p + k < t.size() ? t[p + k] : '\0'; }
  bool digit_at(std::size_t k = 0) const { return peek(k) >= '0' && peek(k) <= '9'; }

  // An unsigned number at p; -1 when none is there, -2 when it is too large.
  long long number() {
    if (!digit_at())
      return -1;
    long long v = 0;
    while (digit_at()) {
      v = v * 10 + (t[p++] - '0');
      // Checked after each digit, so v can't overflow and an accepted count of up to 1000000000
      // fits the 32-bit rep field. The remaining digits are skipped to leave p behind the whole
      // number.
      if (v > max_repeat) {
        while (digit_at())
          ++p;
        return -2;
      }
    }
    return v;
  }

  // Runs two passes: the first drops blanks and raises case outside literals, the second finds out
  // whether the outer parentheses enclose everything. "( f 8.3, 'a b' )" becomes "F8.3,'a b'".
  bool prepare(std::string_view text) {
    t.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\'' || c == '"') {
        std::size_t j = i + 1;
        for (;; ++j) {
          if (j >= text.size())
            return fail("literal without its closing quote");
          if (text[j] == c) {
            // A doubled quote stands for one quote character inside the literal, so it doesn't end
            // it. Both are copied as they are here, and literal() reduces them to one.
            if (j + 1 < text.size() && text[j + 1] == c) {
              ++j;
              continue;
            }
            break;
          }
        }
        t.append(text.substr(i, j - i + 1));
        i = j;
      } else if (c != ' ' && c != '\t') {
        t.push_back(upper(c));
      }
    }
    // Strip the enclosing parentheses when the first one closes at the very end; otherwise the
    // whole text is the list ("F0.2", or "(F8.3),I5").
    if (!t.empty() && t.front() == '(') {
      int depth = 0;
      for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '\'' || c == '"') {
          // Parentheses inside a literal must not change the depth, as in "(')',I3)". The first
          // pass has already proved that each literal is closed.
          for (++i; i < t.size(); ++i)
            if (t[i] == c) {
              if (i + 1 < t.size() && t[i + 1] == c)
                ++i;
              else
                break;
            }
          continue;
        }
        if (c == '(')
          ++depth;
        if (c == ')' && --depth == 0) {
          if (i + 1 == t.size())
            t = t.substr(1, t.size() - 2);
          break;
        }
      }
    }
    return true;
  }

  // Called with p just behind the opening quote q. The loop has no bounds check because prepare()
  // has rejected literals without a closing quote. 'it''s' is stored as the four characters it's.
  bool literal(char q) {
    std::size_t start = lits.size();
    for (;;) {
      char c = t[p++];
      if (c == q) {
        if (peek() != q)
          break;
        ++p;
      }
      lits.push_back(c);
    }
    op o;
    o.code = op_lit;
    // An offset into the literal string is stored instead of a pointer, since the string may move
    // in memory as later literals are appended.
    o.link = static_cast<std::int32_t>(start);
    o.len = static_cast<std::int32_t>(lits.size() - start);
    ops.push_back(o);
    return true;
  }

  // A width or digit count that must be present.
  bool required(long long &v, const char *why, long long least = 0) {
    // Accepts least to 1000 inclusive. A missing number comes back as -1 and so fails with the
    // caller's message, as does a number below least; one that is too large gets the message about
    // 1000.
    v = number();
    if (v < least || v > max_number)
      return fail(v == -2 || v > max_number ? "number above 1000" : why);
    return true;
  }

  // ".d" when present; `need` makes it required.
  bool point(long long &d, bool need, const char *why, long long least = 0) {
    // The -1 stays in place when there is no point, and the editing code reads it as "not given".
    d = -1;
    if (peek() != '.')
      return need ? fail(why) : true;
    ++p;
    return required(d, why, least);
  }

  // "Ee" after Ew.d, Gw.d, ESw.d.
  bool exponent_digits(op &o) {
    // Commas between descriptors are optional, so an E here may start the next descriptor. Only an
    // E followed by a digit is an exponent width: in "E12.4E3" it is taken, while in "E12.4ES10.2"
    // it is left for list().
    if (peek() != 'E' || !digit_at(1))
      return true;
    ++p;
    long long e = number();
    if (e < 1 || e > 9)
      return fail("exponent digits must be 1 to 9");
    o.e = static_cast<std::uint8_t>(e);
    return true;
  }

  // Parses what follows the descriptor letter c and appends one op. r is the repeat count,
  // negative when none was written, which means one. Width and digits stay at -1 where the text
  // gives none, as for a plain A.
  bool data(char c, long long r) {
    op o;
    o.rep = static_cast<std::int32_t>(r < 0 ? 1 : r);
    long long w = -1, d = -1;
    switch (c) {
    case 'I':
      o.code = op_I;
      if (!required(w, "I needs a width") || !point(d, false, "I needs digits after the point"))
        return false;
      // An absent m is -1 and I0 has no fixed width, so neither is compared. I5.7 is refused here,
      // since seven digits could never fit in five columns.
      if (d > 0 && w > 0 && d > w)
        return fail("Iw.m needs m <= w");
      break;
    case 'F':
      o.code = op_F;
      if (!required(w, "F needs a width") || !point(d, true, "F needs .d"))
        return false;
      break;
    case 'E':
      o.code = op_E;
      if (peek() == 'S') {
        ++p;
        o.code = op_ES;
      } else if (peek() == 'N') {
        return fail("EN is not supported");
      }
      // E needs at least one digit because its digits all follow the point, as in 0.d. ES always
      // has one digit before the point, so ES10.0 is accepted.
      if (!required(w, "E needs a width", 1) || !point(d, true, "E needs .d", o.code == op_ES ? 0 : 1) ||
          !exponent_digits(o))
        return false;
      break;
    case 'D':
      o.code = op_D;
      if (!required(w, "D needs a width", 1) || !point(d, true, "D needs .d", 1))
        return false;
      break;
    case 'G':
      o.code = op_G;
      if (!required(w, "G needs a width"))
        return false;
      // G0 alone leaves d at -1, which makes edit_real() choose the shortest text that reads back.
      // G0.d keeps its digit count. Neither form accepts an exponent width.
      if (w == 0) {
        if (!point(d, false, "G0.d needs d", 1))
          return false;
      } else if (!point(d, true, "G needs .d", 1) || !exponent_digits(o)) {
        return false;
      }
      break;
    case 'L':
      o.code = op_L;
      if (!required(w, "L needs a width", 1))
        return false;
      break;
    case 'A':
      o.code = op_A;
      if (digit_at() && !required(w, "bad A width"))
        return false;
      break;
    }
    o.w = static_cast<std::int32_t>(w);
    o.d = static_cast<std::int32_t>(d);
    ops.push_back(o);
    return true;
  }

  // The count goes into rep, but it isn't a repeat: moved() reads it as a distance for X, TL and
  // TR and as a column number for T. The limit keeps columns, and with them the blanks put() has
  // to fill in, bounded.
  bool positioning(std::uint8_t code, long long n) {
    if (n == -1 || n == 0)
      return fail("T, TL and TR need a count of at least 1");
    if (n < 0 || n > max_position)
      return fail("position or count too large");
    op o;
    o.code = code;
    o.rep = static_cast<std::int32_t>(n);
    ops.push_back(o);
    return true;
  }

  // Parses descriptors up to the end of the text at depth 0, or up to the closing parenthesis of a
  // group. That parenthesis is left unread for the caller, which steps over it.
  bool list(int depth) {
    for (;;) {
      if (p >= t.size())
        return depth == 0 ? true : fail("missing )");
      char c = peek();
      if (c == ')')
        return depth > 0 ? true : fail("unbalanced )");
      // Commas are skipped wherever they stand between descriptors, so "I3,F8.2" and "I3F8.2" give
      // the same ops.
      if (c == ',') {
        ++p;
        continue;
      }
      // A count before the descriptor; -1 means none was written. Zero is refused because the
      // engine runs each group at least once.
      long long r = number();
      if (r == 0 || r == -2)
        return fail(r == 0 ? "zero count" : "count too large");
      if (p >= t.size())
        return fail("count without a descriptor");
      c = t[p++];
      switch (c) {
      case '(': {
        if (depth + 1 > max_depth)
          return fail("groups nested too deep");
        // Kept as an index, because parsing the group's contents appends to ops and may reallocate
        // it, which would leave a reference or pointer dangling.
        auto begin = static_cast<std::int32_t>(ops.size());
        op o;
        o.code = op_open;
        o.rep = static_cast<std::int32_t>(r < 0 ? 1 : r);
        ops.push_back(o);
        if (!list(depth + 1))
          return false;
        ++p; // the ')'
        op close;
        close.code = op_close;
        close.link = begin;
        ops.push_back(close);
        // Open and close ops point at each other by index. For "I3,2(F5.1)" the ops are I, open,
        // F, close at 0 to 3, so the open links to 3 and the close to 1.
        ops[begin].link = static_cast<std::int32_t>(ops.size() - 1);
        // Only groups at the outermost level count. A later one overwrites an earlier one, so the
        // last remains.
        if (depth == 0)
          last_top_group = begin;
        break;
      }
      case '\'':
      case '"':
        if (r >= 0)
          return fail("count before a literal");
        if (!literal(c))
          return false;
        break;
      case '/': {
        // Each repeat ends a record, so the count is limited like a position.
        if (r > max_position)
          return fail("position or count too large");
        op o;
        o.code = op_slash;
        o.rep = static_cast<std::int32_t>(r < 0 ? 1 : r);
        ops.push_back(o);
        break;
      }
      case ':': {
        if (r >= 0)
          return fail("count before :");
        op o;
        o.code = op_colon;
        ops.push_back(o);
        break;
      }
      case 'X':
        if (!positioning(op_X, r < 0 ? 1 : r))
          return false;
        break;
      case 'T': {
        if (r >= 0)
          return fail("count before T");
        std::uint8_t code = op_T;
        // TL and TR can't be confused with T followed by an L descriptor, since T itself has to be
        // followed directly by its column number.
        if (peek() == 'L' || peek() == 'R')
          code = t[p++] == 'L' ? op_TL : op_TR;
        if (!positioning(code, number()))
          return false;
        break;
      }
      case 'B': {
        if (r >= 0 || (peek() != 'N' && peek() != 'Z'))
          return fail("unknown edit descriptor");
        op o;
        o.code = t[p++] == 'N' ? op_BN : op_BZ;
        ops.push_back(o);
        break;
      }
      case 'I':
      case 'F':
      case 'E':
      case 'D':
      case 'G':
      case 'L':
      case 'A':
        if (!data(c, r))
          return false;
        break;
      case 'P':
        return fail("scale factors are not supported");
      default:
        return fail("unknown edit descriptor");
      }
    }
  }
};

// A group without data descriptors takes no item, so nothing ends its repeats early: the positions
// it moves through, repeats multiplied out, must fit the room of a record (a walk over a group such
// as 99999999(9999X) would otherwise run for minutes). Groups with data stop when the items run out.
// Returns false at the first group past the room.
bool groups_fit_a_record(const std::vector<op> &ops) {
  struct extent {
    long long rep = 1;
    long long positions = 0;
    bool data = false;
  };
  // One entry for each group still open. The first entry stands for the whole format, so
  // open.back() exists even outside any group.
  std::vector<extent> open{extent{}};
  const auto add = [&open](long long n) {
    long long &p = open.back().positions;
    // The sum stops at one past the limit, which is enough to tell that it is too large and keeps
    // long formats from overflowing it.
    p = std::min(p + n, max_position + 1);
  };
  for (const op &o : ops) {
    switch (o.code) {
    case op_open:
      open.push_back({.rep = o.rep});
      break;
    case op_close: {
      const extent g = open.back();
      open.pop_back();
      // A group holding data, directly or in an inner group, passes that on to the group around
      // it. Its repeats aren't limited here, because the walk stops at the first data descriptor
      // without an item.
      if (g.data) {
        open.back().data = true;
        add(g.positions);
        break;
      }
      // The division comes first so the product can't overflow. 200(500X) compares 200 with 100001
      // / 500 = 200 and goes on to a total of 100000, which passes; 201(500X) is past the limit. A
      // group without any positions still counts one per repeat, since each pass costs time.
      const long long total = g.positions > 0 && g.rep > (max_position + 1) / g.positions
                                  ? max_position + 1
                                  : g.rep * std::max(g.positions, 1LL);
      if (total > max_position)
        return false;
      add(total);
      break;
    }
    case op_lit:
      add(std::max<long long>(o.len, 1));
      break;
    case op_X:
    case op_T:
    case op_TL:
    case op_TR:
    case op_slash:
      add(o.rep);
      break;
    case op_colon:
    case op_BN:
    case op_BZ:
      add(1);
      break;
    default:
      open.back().data = true;
      add(static_cast<long long>(std::max(o.w, 1)) * o.rep);
      break;
    }
  }
  return true;
}

} // namespace

// Starts by clearing the previous result, so an object can be compiled again. After a failure the
// op list is empty, ok_ stays false and error_ names the cause and quotes the format as given.
int fortran_format::compile(std::string_view text) {
  ops_.clear();
  literals_.clear();
  error_.clear();
  ok_ = false;
  reversion_ = 0;
  reversion_has_data_ = false;
  format_parser ps(ops_, literals_);
  bool ok = ps.prepare(text) && ps.list(0);
  if (ok && !groups_fit_a_record(ops_))
    ok = ps.fail("repeat counts that reach past the room of a record (100000 positions)");
  if (!ok) {
    error_ = ps.err + " in format " + std::string(text);
    ops_.clear();
    literals_.clear();
    return fmt_bad_format;
  }
  // Without a top-level group the format resumes at its first op.
  reversion_ = ps.last_top_group < 0 ? 0 : ps.last_top_group;
  // Records whether a resumed pass would consume an item. If it wouldn't, the engine would write
  // records forever without getting further, so it gives up instead.
  for (std::size_t i = static_cast<std::size_t>(reversion_); i < ops_.size(); ++i)
    if (is_data(ops_[i].code))
      reversion_has_data_ = true;
  ok_ = true;
  return fmt_ok;
}

// ---------------------------------------------------------------------------------------------
// Walking a compiled format: shared by writing and reading. The handler supplies data(op, item),
// literal(text), position(code, n), blank(code) and record_end(); a non-zero answer stops the walk.

struct format_engine {
  // Walks the ops with a program counter and a small stack of group repeats, handing the n items
  // out in order. It ends when the items run out at a data descriptor, at a colon or at the end of
  // the format. With n = 0, anything before the first data descriptor is still handled, so
  // literals get written.
  template <class H> static int run(const fortran_format &f, iwb n, H &h) {
    if (!f.ok_)
      return fmt_bad_format;
    struct frame {
      std::int32_t begin;
      std::int32_t left;
    };
    // The parser refuses groups nested deeper than max_depth, so the stack can't overflow.
    std::array<frame, max_depth + 1> stack;
    int sp = 0;
    iwb next = 0;
    const std::size_t end = f.ops_.size();
    std::size_t pc = 0;
    for (;;) {
      // With items left over, the format starts a new record and resumes at the last top-level
      // group, its repeat count included. For "I3,2(F5.1)" and five items, the first record takes
      // one integer and two reals and the second takes two more reals.
      if (pc == end) {
        if (next == n)
          return fmt_ok;
        if (!f.reversion_has_data_)
          return fmt_bad_format;
        if (int st = h.record_end())
          return st;
        pc = static_cast<std::size_t>(f.reversion_);
        sp = 0;
        continue;
      }
      const op &o = f.ops_[pc];
      switch (o.code) {
      case op_open:
        stack[sp++] = {static_cast<std::int32_t>(pc), o.rep};
        ++pc;
        break;
      case op_close:
        // The count drops after each pass, so 2(...) goes 2, 1, 0 and runs twice. The jump goes
        // behind the open op, as landing on it would push a new frame.
        if (--stack[sp - 1].left > 0) {
          pc = static_cast<std::size_t>(stack[sp - 1].begin) + 1;
        } else {
          --sp;
          ++pc;
        }
        break;
      case op_colon:
        // The colon acts only when no item is left; it then keeps a following literal, such as a
        // separator, from being written.
        if (next == n)
          return fmt_ok;
        ++pc;
        break;
      case op_slash:
        for (std::int32_t k = 0; k < o.rep; ++k)
          if (int st = h.record_end())
            return st;
        ++pc;
        break;
      case op_lit:
        if (int st =
                h.literal(std::string_view(f.literals_)
                              .substr(static_cast<std::size_t>(o.link), static_cast<std::size_t>(o.len))))
          return st;
        ++pc;
        break;
      case op_X:
      case op_T:
      case op_TL:
      case op_TR:
        h.position(o.code, o.rep);
        ++pc;
        break;
      case op_BN:
      case op_BZ:
        h.blank(o.code);
        ++pc;
        break;
      default: // data descriptors
        // The check comes before each repetition, so 5I3 with two items edits two fields and stops
        // there, and nothing behind the descriptor is handled.
        for (std::int32_t k = 0; k < o.rep; ++k) {
          if (next == n)
            return fmt_ok;
          if (int st = h.data(o, next++))
            return st;
        }
        ++pc;
        break;
      }
    }
  }
};

namespace {

// ---------------------------------------------------------------------------------------------
// Decimal digits. Correct rounding of the exact binary value (ties to even) is what std::to_chars
// gives with a precision; a faster path with 64-bit long double arithmetic serves up to 17 digits
// and falls back to to_chars whenever the value lies near a rounding tie.

constexpr int p10_min = -360;
constexpr int p10_max = 360;
// Needs a long double with at least 64 bits of mantissa. Where long double is no wider than double
// this is false, and all rounding goes through std::to_chars.
constexpr bool fast_path = std::numeric_limits<long double>::digits >= 64;
constexpr int fast_digits = 17;

constexpr std::array<std::uint64_t, 20> u10 = {1ULL,
                                               10ULL,
                                               100ULL,
                                               1000ULL,
                                               10000ULL,
                                               100000ULL,
                                               1000000ULL,
                                               10000000ULL,
                                               100000000ULL,
                                               1000000000ULL,
                                               10000000000ULL,
                                               100000000000ULL,
                                               1000000000000ULL,
                                               10000000000000ULL,
                                               100000000000000ULL,
                                               1000000000000000ULL,
                                               10000000000000000ULL,
                                               100000000000000000ULL,
                                               1000000000000000000ULL,
                                               10000000000000000000ULL};

// 10**k as long double, correctly rounded, for k in [p10_min, p10_max].
const long double *pow10l_table() {
  // Built once, on first use. Each power is parsed from text such as "1e-5" so that it is rounded
  // on its own; repeated multiplication would add up errors and break the margins used below.
  static const auto table = [] {
    std::array<long double, p10_max - p10_min + 1> t{};
    for (int k = p10_min; k <= p10_max; ++k) {
      char s[16] = "1e";
      auto r = std::to_chars(s + 2, s + sizeof s - 1, k);
      *r.ptr = '\0';
      t[static_cast<std::size_t>(k - p10_min)] = std::strtold(s, nullptr);
    }
    return t;
  }();
  // The pointer is shifted so that callers index it directly by exponent, negative ones included:
  // t[-3] is 10**-3.
  return table.data() - p10_min;
}

constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the n lowest decimal digits of c (zero-padded) to out.
void put_digits(char *out, std::uint64_t c, int n) {
  char *q = out + n;
  while (n >= 2) {
    // Takes two digits per division from the right. For c = 1235 and n = 4 it writes 35 and then
    // 12; for c = 5 and n = 3 it writes 05 and then 0.
    std::uint64_t k = (c % 100) * 2;
    c /= 100;
    *--q = two_digits[k + 1];
    *--q = two_digits[k];
    n -= 2;
  }
  if (n == 1)
    *--q = static_cast<char>('0' + c % 10);
}

// Number of decimal digits of c (0 for 0).
int count_digits(std::uint64_t c) {
  int n = 0;
  while (n < 20 && c >= u10[static_cast<std::size_t>(n)])
    ++n;
  return n;
}

// Digits and exponent from to_chars' scientific text "d.ddde+XX": answers e with value 0.ddd x 10**e.
int parse_scientific(const char *s, const char *end, char *dig, int &nd) {
  // "1.235e+02" yields the digits 1235 and answers 3, because 0.1235 x 10**3 is the same value.
  // The digits aren't terminated; nd tells how many there are.
  nd = 0;
  if (*s == '-')
    ++s;
  for (; s < end && *s != 'e'; ++s)
    if (*s != '.')
      dig[nd++] = *s;
  int x = 0;
  if (s < end) {
    ++s;
    bool neg = *s == '-';
    if (*s == '+' || *s == '-')
      ++s;
    // std::from_chars doesn't accept a leading plus sign, so the sign is taken off beforehand.
    std::from_chars(s, end, x);
    if (neg)
      x = -x;
  }
  return x + 1;
}

int round_significant_exact(double a, int n, char *dig) {
  char tmp[field_buffer];
  // In scientific form the precision counts the digits after the point, so n - 1 gives n
  // significant digits.
  auto r = std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific, n - 1);
  int nd = 0;
  return parse_scientific(tmp, r.ptr, dig, nd);
}

// The integer nearest to p (0 <= p < 2**63); false when p lies within `margin` of a half, where the
// error of p could decide the rounding.
bool nearest_integer(long double p, long double margin, std::uint64_t &c) {
  // The rounding direction at a tie doesn't matter here, because values close to a half are
  // refused just below and settled by the exact path.
  long long r = std::llrint(p); // the current rounding, to nearest: no switch of the x87 control word
  long double fr = p - static_cast<long double>(r);
  if (std::fabs(std::fabs(fr) - 0.5L) <= margin)
    return false;
  c = static_cast<std::uint64_t>(r);
  return true;
}

// A first guess of the decimal exponent e of a > 0 (10**(e-1) <= a < 10**e), off by at most one.
int estimate_exponent(double a) {
  auto bits = std::bit_cast<std::uint64_t>(a);
  int be = static_cast<int>((bits >> 52) & 0x7ff);
  // A subnormal has no implicit leading bit, so its exponent field says nothing about its size and
  // the logarithm is needed.
  if (be == 0)
    return static_cast<int>(std::floor(std::log10(a))) + 1;
  return static_cast<int>(std::floor((be - 1023) * 0.30102999566398120)) + 1;
}

// a > 0 and finite rounded to n significant digits: writes n digits to dig and answers e with
// a ~ 0.d1d2...dn x 10**e.
int round_significant(double a, int n, char *dig) {
  if (fast_path && n <= fast_digits) {
    const long double *t = pow10l_table();
    int e = estimate_exponent(a);
    // Scales a so that its n digits stand before the point and corrects the guessed exponent on
    // the way. For 123.456 and n = 4 the guess is 2: 12345.6 is not below 10**4, so e becomes 3, p
    // is 1234.56 and the digits are 1235 with e = 3.
    for (int tries = 0; tries < 3; ++tries) {
      long double p = static_cast<long double>(a) * t[n - e];
      if (p >= t[n]) {
        ++e;
        continue;
      }
      if (p < t[n - 1]) {
        --e;
        continue;
      }
      // p carries a relative error below 2**-63; 10**(n-18) keeps a wide margin around the tie.
      std::uint64_t c = 0;
      if (!nearest_integer(p, t[n - 18], c))
        break;
      // Rounding may carry into one more digit. 9.996 with n = 3 gives p = 999.6 and c = 1000,
      // which is turned into 100 with the exponent raised by one, so the result is 0.100 x 10**2.
      if (c == u10[static_cast<std::size_t>(n)]) {
        c = u10[static_cast<std::size_t>(n - 1)];
        ++e;
      }
      put_digits(dig, c, n);
      return e;
    }
  }
  return round_significant_exact(a, n, dig);
}

// a >= 0 and finite rounded at 10**-d: the integer digits (none below one) and d fraction digits.
void round_fixed(double a, int d, char *ip, int &nip, char *fp) {
  nip = 0;
  if (a == 0) {
    std::memset(fp, '0', static_cast<std::size_t>(d));
    return;
  }
  if (fast_path && d <= 27) { // 10**d is exact up to 27
    long double p = static_cast<long double>(a) * pow10l_table()[d];
    // Above this limit the error of p comes too close to the margin, so the exact path takes over.
    // It also keeps c within 18 digits.
    if (p < 1e17L) {
      std::uint64_t c = 0;
      if (nearest_integer(p, (p < 1 ? 1 : p) * 1e-18L, c)) {
        int nc = count_digits(c);
        // c holds all the digits with the point d places from the right. 0.999 with d = 2 gives c
        // = 100, so one integer digit "1" and the fraction "00"; 0.05 gives c = 5, which is padded
        // to "05". This branch needs nc > d with nc at most 18, so d stays within the u10 table.
        if (nc > d) {
          nip = nc - d;
          put_digits(ip, c / u10[static_cast<std::size_t>(d)], nip);
          put_digits(fp, c % u10[static_cast<std::size_t>(d)], d);
        } else {
          put_digits(fp, c, d);
        }
        return;
      }
    }
  }
  char tmp[field_buffer];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::fixed, d);
  const char *dot = std::find(tmp, r.ptr, '.');
  // With d = 0 the text has no point, std::find answers its end and all characters are integer
  // digits.
  nip = static_cast<int>(dot - tmp);
  // A lone zero before the point is dropped, since callers expect no integer digits below one and
  // layout_fixed() decides whether to show a zero.
  if (nip == 1 && tmp[0] == '0')
    nip = 0;
  std::memcpy(ip, tmp, static_cast<std::size_t>(nip));
  if (d > 0)
    std::memcpy(fp, dot + 1, static_cast<std::size_t>(d));
}

// The column after X, TR (n right), TL (n left, not before the start) or T (column n).
std::size_t moved(std::size_t pos, std::uint8_t code, std::int32_t n) {
  auto un = static_cast<std::size_t>(n);
  if (code == op_T)
    return un - 1;
  if (code == op_TL)
    return pos > un ? pos - un : 0;
  return pos + un;
}

// ---------------------------------------------------------------------------------------------
// Field layouts. Each writes into b and answers the length; 0 means the field does not fit.

std::size_t stars(char *b, int w) {
  // A field without a fixed width shows its overflow as a single asterisk.
  std::size_t n = static_cast<std::size_t>(w > 0 ? w : 1);
  std::memset(b, '*', n);
  return n;
}

std::size_t right_align(char *b, const char *s, std::size_t n, int w) {
  std::size_t pad = w > 0 && static_cast<std::size_t>(w) > n ? static_cast<std::size_t>(w) - n : 0;
  std::memset(b, ' ', pad);
  std::memcpy(b + pad, s, n);
  return pad + n;
}

// Blanks that right-align a field of len characters in w, then the minus sign; answers where the rest
// of the field goes.
char *begin_field(char *b, int w, int len, bool neg) {
  if (w > len) {
    std::memset(b, ' ', static_cast<std::size_t>(w - len));
    b += w - len;
  }
  if (neg)
    *b++ = '-';
  return b;
}

// Sign, integer digits, point, fraction digits. Below one the leading zero is optional: it is kept
// when the width allows (at least width: only with keep_zero), and always when there are no decimals.
std::size_t layout_fixed(char *b, bool neg, const char *ip, int nip, const char *fp, int nfp, int w,
                         bool keep_zero) {
  // The optional zero is left out of this length. -0.5 with two decimals needs 4 columns: width 5
  // gives -0.50, width 4 gives -.50, and width 3 answers 0, so the caller fills the field with
  // asterisks.
  int core = (neg ? 1 : 0) + nip + 1 + nfp;
  bool zero = false;
  if (nip == 0)
    zero = nfp == 0 || (w == 0 ? keep_zero : core + 1 <= w);
  int len = core + (zero ? 1 : 0);
  if (w > 0 && len > w)
    return 0;
  char *q = begin_field(b, w, len, neg);
  if (zero)
    *q++ = '0';
  std::memcpy(q, ip, static_cast<std::size_t>(nip));
  q += nip;
  *q++ = '.';
  std::memcpy(q, fp, static_cast<std::size_t>(nfp));
  q += nfp;
  return static_cast<std::size_t>(q - b);
}

// Sign, "0." and the digits (or "d." and the rest with sci), then the exponent x: letter, sign and
// two digits, sign and three digits without the letter, or letter, sign and edig digits.
std::size_t layout_exp(char *b, bool neg, const char *dig, int nd, int x, int w, int edig, char letter,
                       bool sci) {
  // With edig at 0 the exponent takes two digits up to 99 and three above. 3.14159 under E12.4
  // arrives as the digits 3142 with x = 1 and becomes 0.3142E+01 behind two blanks.
  const int ax = x < 0 ? -x : x;
  const int ndig = edig > 0 ? edig : ax <= 99 ? 2 : 3;
  // The exponent has more digits than its field, for example 12 with edig = 1.
  if (static_cast<std::uint64_t>(ax) >= u10[static_cast<std::size_t>(ndig)])
    return 0;
  char et[16];
  int ne = 0;
  // A three-digit exponent drops its letter to stay four characters long, as in +105 against E+05.
  if (edig > 0 || ax <= 99)
    et[ne++] = letter;
  et[ne++] = x < 0 ? '-' : '+';
  put_digits(et + ne, static_cast<std::uint64_t>(ax), ndig);
  ne += ndig;
  int core = (neg ? 1 : 0) + nd + 1 + ne;
  // The zero before the point is shown only if the width leaves room for it. The ES form has a
  // real digit there.
  bool zero = !sci && (w == 0 || core + 1 <= w);
  int len = core + (zero ? 1 : 0);
  if (w > 0 && len > w)
    return 0;
  char *q = begin_field(b, w, len, neg);
  if (sci) {
    *q++ = dig[0];
    *q++ = '.';
    std::memcpy(q, dig + 1, static_cast<std::size_t>(nd - 1));
    q += nd - 1;
  } else {
    if (zero)
      *q++ = '0';
    *q++ = '.';
    std::memcpy(q, dig, static_cast<std::size_t>(nd));
    q += nd;
  }
  std::memcpy(q, et, static_cast<std::size_t>(ne));
  q += ne;
  return static_cast<std::size_t>(q - b);
}

// Not-a-number and infinities.
std::size_t layout_special(char *b, double v, int w) {
  const char *s;
  if (std::isnan(v))
    s = "NaN";
  else if (!std::signbit(v))
    s = w >= 8 ? "Infinity" : "Inf";
  else
    s = w >= 9 ? "-Infinity" : "-Inf";
  std::size_t n = std::strlen(s);
  if (w > 0 && n > static_cast<std::size_t>(w))
    return stars(b, w);
  return right_align(b, s, n, w);
}

std::size_t edit_integer(char *b, i8b v, int w, int m) {
  // Negating in unsigned arithmetic gives the right magnitude for the smallest 64-bit value too,
  // which has no positive counterpart. m is the least number of digits, -1 when none was asked
  // for: -42 under I6.4 becomes -0042 behind one blank.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  int nd = u == 0 ? 1 : count_digits(u);
  // With m = 0 a zero has no digits at all, so Iw.0 leaves the whole field blank.
  if (m == 0 && v == 0)
    nd = 0;
  if (m > nd)
    nd = m;
  int len = (v < 0 ? 1 : 0) + nd;
  if (len == 0 && w == 0) { // I0.0 of zero
    b[0] = ' ';
    return 1;
  }
  if (w > 0 && len > w)
    return stars(b, w);
  char *q = begin_field(b, w, len, v < 0);
  if (nd > 0) {
    if (nd > 20) {
      std::memset(q, '0', static_cast<std::size_t>(nd - 20));
      q += nd - 20;
      nd = 20;
    }
    put_digits(q, u, nd);
    q += nd;
  }
  return static_cast<std::size_t>(q - b);
}

// The list-directed text of a real: shortest digits that read back to the same value.
std::size_t list_real(char *b, double v, bool single) {
  bool neg = std::signbit(v);
  if (!std::isfinite(v)) {
    const char *s = std::isnan(v) ? "NaN" : neg ? "-Infinity" : "Infinity";
    std::size_t n = std::strlen(s);
    std::memcpy(b, s, n);
    return n;
  }
  char *q = b;
  if (neg)
    *q++ = '-';
  if (v == 0) {
    std::memcpy(q, "0.0", 3);
    return static_cast<std::size_t>(q + 3 - b);
  }
  char tmp[40];
  double a = std::fabs(v);
  // A single has to be converted as a float. As a double, 0.1f would show the extra digits of its
  // binary value, because more digits are then needed to read it back.
  auto r = single ? std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(a), std::chars_format::scientific)
                  : std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific);
  char dig[40];
  int nd = 0;
  int x = parse_scientific(tmp, r.ptr, dig, nd) - 1; // a = d1.d2... x 10**x
  // Values from 10**-5 up to just below 10**15 are written without an exponent: 10**14 is
  // 100000000000000.0 and 10**15 is 1.0E+15. At least one digit follows the point in both forms,
  // so the text still looks like a real.
  if (x >= -5 && x < 15) {
    if (x >= 0) {
      for (int i = 0; i <= x; ++i)
        *q++ = i < nd ? dig[i] : '0';
      *q++ = '.';
      if (nd > x + 1) {
        std::memcpy(q, dig + x + 1, static_cast<std::size_t>(nd - x - 1));
        q += nd - x - 1;
      } else {
        *q++ = '0';
      }
    } else {
      *q++ = '0';
      *q++ = '.';
      for (int i = 0; i < -x - 1; ++i)
        *q++ = '0';
      std::memcpy(q, dig, static_cast<std::size_t>(nd));
      q += nd;
    }
    return static_cast<std::size_t>(q - b);
  }
  *q++ = dig[0];
  *q++ = '.';
  if (nd > 1) {
    std::memcpy(q, dig + 1, static_cast<std::size_t>(nd - 1));
    q += nd - 1;
  } else {
    *q++ = '0';
  }
  *q++ = 'E';
  *q++ = x < 0 ? '-' : '+';
  int ax = x < 0 ? -x : x;
  int ne = ax >= 100 ? 3 : 2;
  put_digits(q, static_cast<std::uint64_t>(ax), ne);
  return static_cast<std::size_t>(q + ne - b);
}

std::size_t edit_logical(char *b, bool v, int w) {
  int n = w > 0 ? w : 1;
  std::memset(b, ' ', static_cast<std::size_t>(n - 1));
  b[n - 1] = v ? 'T' : 'F';
  return static_cast<std::size_t>(n);
}

// Powers of ten as the classic runtime forms them for the G switch: by repeated multiplication, and
// 0.1 for the power -1. The switch compares the value with these in binary, so values on a boundary
// (99999.95 for G14.6) go the way Fortran compilers send them.
double g_power(int k) {
  static const auto table = [] {
    // The table runs to 10**1001 so that each accepted digit count has an entry. Entries too large
    // for a double are infinite.
    std::array<double, max_number + 2> t{};
    double r = 1.0;
    for (std::size_t i = 0; i < t.size(); ++i, r *= 10)
      t[i] = r;
    return t;
  }();
  return k < 0 ? 1.0 / table[1] : table[static_cast<std::size_t>(k)];
}

// For Gw.d of a > 0: -1 for the exponent form, else the number k of integer digits of the fixed form
// (it then has d - k decimals): 10**(k-1) (1 - 0.5/10**d) <= a < 10**k (1 - 0.5/10**d).
int general_magnitude(double a, int d) {
  const double exp_d = g_power(d);
  const double r_sc = 1 - 0.5 / exp_d;
  // Leaves the fixed form to values that round into 0.1 up to 10**d. With d = 6, 999999.6 is
  // within 0.5 of 10**6 and would round to seven digits, so it takes the exponent form.
  if (a < 0.1 * r_sc || 0.5 >= exp_d - a)
    return -1;
  int low = 0, high = d + 1, lbound = 0, ubound = d + 1, mid = 0;
  // Binary search for the range holding a, with lbound the largest k known to fit. Each way out
  // leaves mid one above the answer, hence the mid - 1 at the end. For 123.456 and d = 6, mid goes
  // 3, 5, 4 and the answer is 3. A value equal to a boundary belongs to the range above it.
  while (low <= high) {
    mid = (low + high) / 2;
    double t = g_power(mid - 1) * r_sc;
    if (a < t) {
      ubound = mid;
      if (ubound == lbound + 1)
        break;
      high = mid - 1;
    } else if (a > t) {
      lbound = mid;
      if (ubound == lbound + 1) {
        ++mid;
        break;
      }
      low = mid + 1;
    } else {
      ++mid;
      break;
    }
  }
  return mid - 1;
}

// A real under F, E, D, ES or G.
std::size_t edit_real(char *b, const op &o, double v, bool single) {
  if (!std::isfinite(v))
    return layout_special(b, v, o.w);
  // The sign is taken before rounding, so -0.001 under F6.2 shows as -0.00.
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  char dig[field_buffer];
  char ip[field_buffer];
  std::size_t n = 0;
  switch (o.code) {
  case op_F: {
    int nip = 0;
    round_fixed(a, o.d, ip, nip, dig);
    n = layout_fixed(b, neg, ip, nip, dig, o.d, o.w, false);
    break;
  }
  case op_E:
  case op_D:
  case op_ES: {
    bool sci = o.code == op_ES;
    // ES shows one digit before the point in addition to its d decimals, and its exponent is one
    // lower than that of the 0.ddd form which round_significant() answers.
    int nd = sci ? o.d + 1 : o.d;
    int x = 0;
    if (a == 0)
      std::memset(dig, '0', static_cast<std::size_t>(nd));
    else
      x = round_significant(a, nd, dig) - (sci ? 1 : 0);
    n = layout_exp(b, neg, dig, nd, x, o.w, o.e, o.code == op_D ? 'D' : 'E', sci);
    break;
  }
  case op_G: {
    if (o.w == 0 && o.d < 0)
      return list_real(b, v, single);
    int d = o.d;
    int dec = d - 1; // decimals of the fixed form; zero takes d-1
    if (a != 0) {
      int k = general_magnitude(a, d);
      if (k < 0) {
        int e = round_significant(a, d, dig);
        n = layout_exp(b, neg, dig, d, e, o.w, o.e, 'E', false);
        break;
      }
      // Keeps d significant digits in total. 123.456 under G14.6 has k = 3 and so gets 3 decimals.
      dec = d - k;
    }
    int nip = 0;
    round_fixed(a, dec, ip, nip, dig);
    // The fixed form leaves blank the columns an exponent would take, so both forms line up in a
    // column: four by default, otherwise the letter, the sign and the e digits.
    int blanks = o.e > 0 ? o.e + 2 : 4;
    if (o.w == 0) {
      n = layout_fixed(b, neg, ip, nip, dig, dec, 0, true);
    } else if (o.w > blanks) {
      n = layout_fixed(b, neg, ip, nip, dig, dec, o.w - blanks, false);
      if (n > 0) {
        std::memset(b + n, ' ', static_cast<std::size_t>(blanks));
        n += static_cast<std::size_t>(blanks);
      }
    }
    break;
  }
  }
  return n > 0 ? n : stars(b, o.w);
}

// ---------------------------------------------------------------------------------------------
// Writing.

struct writer {
  // The handler for output. Text is appended to the caller's string, whose earlier contents are
  // never touched, because columns are counted from rec_start. Moving pos writes nothing by
  // itself; the blanks appear when put() next writes behind the end of the record.
  std::string &out;
  fmt_items items;
  std::size_t rec_start; // the left tab limit: T positions count from here
  std::size_t pos = 0;   // the next column, relative to rec_start
  int status = fmt_ok;
  char buf[field_buffer];

  writer(std::string &o, fmt_items it) : out(o), items(it), rec_start(o.size()) {}

  void put(const char *s, std::size_t n) {
    std::size_t len = out.size() - rec_start;
    // Fills the gap left by X, T or TR. After a move to the left, the text below overwrites what
    // is already there and only its remainder is appended.
    if (pos > len)
      out.append(pos - len, ' ');
    if (pos >= len) {
      out.append(s, n);
    } else {
      std::size_t k = std::min(n, len - pos);
      out.replace(rec_start + pos, k, s, k);
      out.append(s + k, n - k);
    }
    pos += n;
  }

  void text(std::string_view s, int w) {
    // A negative w means no width, so the text is written whole. Otherwise a longer text is cut to
    // its first w characters and a shorter one gets blanks on its left.
    if (w < 0)
      return put(s.data(), s.size());
    auto uw = static_cast<std::size_t>(w);
    if (s.size() >= uw)
      return put(s.data(), uw);
    std::size_t pad = uw - s.size();
    std::size_t len = out.size() - rec_start;
    if (pos == len) { // the usual case: no copy through buf
      out.append(pad, ' ');
      out.append(s);
      pos += uw;
      return;
    }
    std::string t(pad, ' ');
    t.append(s);
    put(t.data(), t.size());
  }

  // An item its descriptor cannot edit: asterisks, and the write goes on.
  int mismatch(const op &o) {
    // Answering fmt_ok keeps the engine going, so the problem is kept in status, which
    // write_formatted() reports at the end. An A without a width has w = -1 and gets one asterisk.
    status = fmt_item_mismatch;
    put(buf, stars(buf, o.w > 0 ? o.w : 1));
    return fmt_ok;
  }

  int data(const op &o, iwb i) {
    fmt_item it = items[i];
    switch (o.code) {
    case op_I:
      if (it.k != fmt_item::kind::integer)
        return mismatch(o);
      put(buf, edit_integer(buf, it.i, o.w, o.d));
      return 0;
    case op_L:
      if (it.k != fmt_item::kind::logical)
        return mismatch(o);
      put(buf, edit_logical(buf, it.l, o.w));
      return 0;
    case op_A:
      if (it.k != fmt_item::kind::text)
        return mismatch(o);
      text(it.s, o.w);
      return 0;
    case op_G:
      switch (it.k) {
      case fmt_item::kind::integer:
        put(buf, edit_integer(buf, it.i, o.w, -1));
        return 0;
      case fmt_item::kind::logical:
        put(buf, edit_logical(buf, it.l, o.w));
        return 0;
      case fmt_item::kind::text:
        // G0 writes the whole text, while a width of 0 would cut it to nothing.
        text(it.s, o.w == 0 ? -1 : o.w);
        return 0;
      default:
        break;
      }
      break;
    default:
      break;
    }
    if (it.k != fmt_item::kind::real && it.k != fmt_item::kind::single)
      return mismatch(o);
    put(buf, edit_real(buf, o, it.r, it.k == fmt_item::kind::single));
    return 0;
  }

  int literal(std::string_view s) {
    put(s.data(), s.size());
    return 0;
  }

  void position(std::uint8_t code, std::int32_t n) { pos = moved(pos, code, n); }

  void blank(std::uint8_t) {}

  int record_end() {
    out.push_back('\n');
    // T positions count from the new line now, so an earlier record can't be overwritten. A
    // pending move to the right is lost, which is why no blanks trail at the end of a record.
    rec_start = out.size();
    pos = 0;
    return 0;
  }
};

// Compiled formats by text, for the routines that take a format text. Bounded: cleared when full
// (nothing outside a call holds on to an entry).
struct text_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

const fortran_format &cached_format(std::string_view text) {
  // One map per thread, so lookups need no lock. The transparent hash and comparison allow a
  // search by string_view without building a string first.
  thread_local std::unordered_map<std::string, fortran_format, text_hash, std::equal_to<>> cache;
  auto it = cache.find(text);
  if (it != cache.end())
    return it->second;
  // Clearing invalidates references handed out before, so a caller has to be done with its format
  // before asking for another one.
  if (cache.size() >= 256)
    cache.clear();
  return cache.emplace(std::string(text), fortran_format(text)).first->second;
}

} // namespace

int write_formatted(const fortran_format &fmt, fmt_items items, std::string &out, bool advance) {
  if (!fmt.ok())
    return fmt_bad_format;
  writer w(out, items);
  int st = format_engine::run(fmt, items.size(), w);
  // The line end is added even if the walk stopped early, so a record that failed halfway is still
  // closed. Without advance, a pending move to the right is filled with blanks, so that text added
  // later begins in the right column.
  if (advance) {
    out.push_back('\n');
  } else if (w.pos > out.size() - w.rec_start) {
    out.append(w.pos - (out.size() - w.rec_start), ' ');
  }
  // An error that stopped the walk goes before an item mismatch, which didn't.
  return st != fmt_ok ? st : w.status;
}

int write_formatted(std::string_view fmt, fmt_items items, std::string &out, bool advance) {
  return write_formatted(cached_format(fmt), items, out, advance);
}

std::string format_text(const fortran_format &fmt, fmt_items items) {
  std::string out;
  // An invalid format gives an empty string. The status of the walk isn't passed on either, so a
  // caller who has to know about errors should use write_formatted().
  if (!fmt.ok())
    return out;
  writer w(out, items);
  format_engine::run(fmt, items.size(), w); // positioning blanks at the end are dropped, as a record end does
  return out;
}

std::string format_text(std::string_view fmt, fmt_items items) {
  return format_text(cached_format(fmt), items);
}

void write_list(fmt_items items, std::string &out, bool advance) {
  // Large enough for any 64-bit integer and for the longest text list_real() makes. Texts go to
  // out directly and have no limit.
  char b[64];
  for (iwb i = 0; i < items.size(); ++i) {
    fmt_item it = items[i];
    out.push_back(' ');
    switch (it.k) {
    case fmt_item::kind::integer: {
      auto r = std::to_chars(b, b + sizeof b, it.i);
      out.append(b, static_cast<std::size_t>(r.ptr - b));
      break;
    }
    case fmt_item::kind::real:
    case fmt_item::kind::single:
      out.append(b, list_real(b, it.r, it.k == fmt_item::kind::single));
      break;
    case fmt_item::kind::logical:
      out.push_back(it.l ? 'T' : 'F');
      break;
    case fmt_item::kind::text:
      out.append(it.s);
      break;
    }
  }
  if (advance)
    out.push_back('\n');
}

// ---------------------------------------------------------------------------------------------
// Reading.

int text_line_source::next_line(std::string &line) {
  if (pos_ >= text_.size())
    return fmt_end_of_file;
  std::size_t nl = text_.find('\n', pos_);
  std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
  // Drops one carriage return before the line end, so both kinds of line ends read alike. The test
  // against pos_ keeps an empty line from looking at the character before it.
  std::size_t stop = end > pos_ && text_[end - 1] == '\r' ? end - 1 : end;
  line.assign(text_.substr(pos_, stop - pos_));
  // Stepping behind the newline means a final one adds no empty record: "a\n" gives one line,
  // while "a\n\n" gives two.
  pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  return fmt_ok;
}

namespace {

bool is_blank_char(char c) {
  return c == ' ' || c == '\t';
}

// A real field turned into the text "digits e exponent" that std::from_chars rounds correctly.
struct real_text {
  static constexpr int max_kept = 780; // more digits than can matter for a double; a sticky digit follows
  char s[max_kept + 40];
  int n = 0;
  bool neg = false;
  int special = 0; // 1 not-a-number, 2 infinity
  bool zero = false;
};

bool match_word(std::string_view f, std::size_t &i, const char *w) {
  // i moves only when the whole word matches, so a caller can try another word at the same place.
  // w has to be in upper case.
  std::size_t k = 0;
  for (; w[k]; ++k)
    if (i + k >= f.size() || upper(f[i + k]) != w[k])
      return false;
  i += k;
  return true;
}

// Scans a numeric field: leading blanks skipped, then blanks inside per `blank`; d implied decimals
// when the mantissa has no point.
int scan_real(std::string_view f, int d, fmt_blank blank, real_text &rt) {
  std::size_t i = 0;
  const std::size_t n = f.size();
  while (i < n && is_blank_char(f[i]))
    ++i;
  if (i < n && (f[i] == '+' || f[i] == '-'))
    rt.neg = f[i++] == '-';
  if (i < n && (upper(f[i]) == 'N' || upper(f[i]) == 'I')) {
    if (match_word(f, i, "NAN")) {
      rt.special = 1;
      if (i < n && f[i] == '(') {
        std::size_t close = f.find(')', i);
        if (close == std::string_view::npos)
          return fmt_bad_value;
        i = close + 1;
      }
    } else if (match_word(f, i, "INF")) {
      rt.special = 2;
      // Takes the rest of "INFINITY" if it is there; "INF" alone is valid, so the answer is not
      // needed.
      match_word(f, i, "INITY");
    } else {
      return fmt_bad_value;
    }
    while (i < n && is_blank_char(f[i]))
      ++i;
    return i == n ? fmt_ok : fmt_bad_value;
  }
  // Leading blanks have been skipped by now in both modes. Under BZ only the blanks behind the
  // first character count as zeros.
  bool zeros = blank == fmt_blank::zero;
  bool point = false, sticky = false, any_digit = false;
  long long scale = 0; // value = digits x 10**(scale + exponent)
  int kept = 0;
  for (; i < n; ++i) {
    char c = f[i];
    if (is_blank_char(c)) {
      if (!zeros)
        continue;
      c = '0';
    }
    if (c >= '0' && c <= '9') {
      any_digit = true;
      // "0.005" keeps the single digit 5: two zeros after the point and the 5 itself each lower
      // scale, giving 5e-3.
      if (kept == 0 && c == '0') { // leading zeros carry no digits
        if (point)
          --scale;
        continue;
      }
      if (kept < real_text::max_kept) {
        rt.s[kept++] = c;
        if (point)
          --scale;
      } else {
        // Digits past the limit are dropped. One that isn't zero is remembered, and one before the
        // point still raises the scale, as it makes the number ten times larger.
        if (c != '0')
          sticky = true;
        if (!point)
          ++scale;
      }
    } else if (c == '.') {
      if (point)
        return fmt_bad_value;
      point = true;
    } else {
      break;
    }
  }
  // "1250" read with d = 2 becomes 1250e-2, that is 12.5. A written point overrides d.
  if (!point)
    scale -= d;
  long long ex = 0;
  if (i < n) {
    char c = upper(f[i]);
    if (!any_digit)
      return fmt_bad_value;
    // The letter may be left out if the exponent has a sign, so "1.5+3" reads as 1500.
    if (c == 'E' || c == 'D' || c == 'Q')
      ++i;
    else if (c != '+' && c != '-')
      return fmt_bad_value;
    bool eneg = false;
    if (i < n && (f[i] == '+' || f[i] == '-'))
      eneg = f[i++] == '-';
    int ndig = 0;
    for (; i < n; ++i) {
      char e = f[i];
      if (is_blank_char(e)) {
        if (!zeros)
          continue;
        e = '0';
      }
      if (e < '0' || e > '9')
        return fmt_bad_value;
      // Further digits are ignored from here on, which keeps ex from overflowing. It is then
      // already far outside the range of a double.
      if (ex < 100000000)
        ex = ex * 10 + (e - '0');
      ++ndig;
    }
    if (ndig == 0)
      return fmt_bad_value;
    if (eneg)
      ex = -ex;
  }
  // Also the way a blank field reads as zero.
  if (kept == 0) {
    rt.zero = true;
    return fmt_ok;
  }
  // A final 1 stands for all the dropped digits. It keeps the value just above what the kept
  // digits say, so one lying just past a rounding tie isn't taken for the tie itself.
  if (sticky)
    rt.s[kept++] = '1', --scale;
  long long total = scale + ex;
  rt.n = kept;
  rt.s[rt.n++] = 'e';
  auto r = std::to_chars(rt.s + rt.n, rt.s + sizeof rt.s, total);
  rt.n = static_cast<int>(r.ptr - rt.s);
  return fmt_ok;
}

template <class T> T real_value(const real_text &rt) {
  T v = 0;
  if (rt.special == 1) {
    v = std::numeric_limits<T>::quiet_NaN();
  } else if (rt.special == 2) {
    v = std::numeric_limits<T>::infinity();
  } else if (!rt.zero) {
    // Converts directly to T. Going through double for a float would round twice and could give a
    // different last bit.
    auto r = std::from_chars(rt.s, rt.s + rt.n, v);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for T: the exponent after the digits tells which.
      long long total = 0;
      std::from_chars(std::find(rt.s, rt.s + rt.n, 'e') + 1, rt.s + rt.n, total);
      long long digits = std::find(rt.s, rt.s + rt.n, 'e') - rt.s;
      // The count of digits plus the exponent places the leading digit: "1e400" gives 401 and so
      // infinity, "1e-400" gives -399 and so zero. Neither is reported as an error.
      v = digits + total > 0 ? std::numeric_limits<T>::infinity() : T(0);
    }
  }
  // Negating at the end also gives "-0" its sign.
  return rt.neg ? -v : v;
}

int scan_integer(std::string_view f, fmt_blank blank, i8b &value) {
  std::size_t i = 0;
  const std::size_t n = f.size();
  while (i < n && is_blank_char(f[i]))
    ++i;
  // A blank field reads as zero, whatever the blank mode.
  if (i == n) {
    value = 0;
    return fmt_ok;
  }
  bool neg = false;
  if (f[i] == '+' || f[i] == '-')
    neg = f[i++] == '-';
  std::uint64_t u = 0;
  int ndig = 0;
  // The negative side reaches one further, so the smallest 64-bit value can be read.
  const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < n; ++i) {
    char c = f[i];
    if (is_blank_char(c)) {
      if (blank == fmt_blank::null)
        continue;
      c = '0';
    }
    if (c < '0' || c > '9')
      return fmt_bad_value;
    auto k = static_cast<std::uint64_t>(c - '0');
    // Tests whether u * 10 + k would pass the limit before computing it, since the unsigned
    // product might wrap around.
    if (u > (limit - k) / 10)
      return fmt_bad_value;
    u = u * 10 + k;
    ++ndig;
  }
  if (ndig == 0)
    return fmt_bad_value;
  value = neg ? static_cast<i8b>(0 - u) : static_cast<i8b>(u);
  return fmt_ok;
}

int scan_logical(std::string_view f, bool &value) {
  std::size_t i = 0;
  while (i < f.size() && is_blank_char(f[i]))
    ++i;
  // Only the first letter behind an optional point counts, so "T", ".true." and "Tabc" all read as
  // true. Unlike the numeric scans, a blank field is an error.
  if (i < f.size() && f[i] == '.')
    ++i;
  if (i >= f.size())
    return fmt_bad_value;
  char c = upper(f[i]);
  if (c != 'T' && c != 'F')
    return fmt_bad_value;
  value = c == 'T';
  return fmt_ok;
}

// Stores a numeric or logical text into an item (list-directed values and formatted fields).
int assign_integer(const read_item &it, std::string_view f, fmt_blank blank) {
  i8b v = 0;
  if (int st = scan_integer(f, blank, v))
    return st;
  // A value outside the 32-bit range is refused before anything is stored, so the caller's
  // variable keeps its old value, as it does after any failed scan.
  if (it.k == read_item::kind::int4) {
    if (v < std::numeric_limits<i4b>::min() || v > std::numeric_limits<i4b>::max())
      return fmt_bad_value;
    *static_cast<i4b *>(it.p) = static_cast<i4b>(v);
  } else {
    *static_cast<i8b *>(it.p) = v;
  }
  return fmt_ok;
}

int assign_real(const read_item &it, std::string_view f, int d, fmt_blank blank) {
  real_text rt;
  if (int st = scan_real(f, d, blank, rt))
    return st;
  if (it.k == read_item::kind::single)
    *static_cast<float *>(it.p) = real_value<float>(rt);
  else
    *static_cast<double *>(it.p) = real_value<double>(rt);
  return fmt_ok;
}

int assign_logical(const read_item &it, std::string_view f) {
  bool v = false;
  if (int st = scan_logical(f, v))
    return st;
  *static_cast<bool *>(it.p) = v;
  return fmt_ok;
}

bool is_integer_item(const read_item &it) {
  return it.k == read_item::kind::int8 || it.k == read_item::kind::int4;
}
bool is_real_item(const read_item &it) {
  return it.k == read_item::kind::real || it.k == read_item::kind::single;
}

// Where readers get their lines: a first record, then an optional source.
struct line_feed {
  // After next(), rec is a view into buf. It stays valid only until the following next(), and
  // copying a line_feed would leave the copy's rec pointing into the original's buffer, so the
  // readers hold it by reference.
  std::string_view rec;
  std::string buf;
  line_source *more;

  int next() {
    // Without a source the first record is all there is, and asking for another one counts as the
    // end of the file.
    if (!more)
      return fmt_end_of_file;
    int st = more->next_line(buf);
    // Narrows the source's answers to two outcomes: negative is the end of the file, positive is a
    // line error.
    if (st < 0)
      return fmt_end_of_file;
    if (st > 0)
      return fmt_line_error;
    rec = buf;
    return fmt_ok;
  }
};

struct reader {
  // The handler for input. pos may run past the end of the record, for instance after X or a wide
  // field; fields there come out short or empty, which the numeric scans treat as blanks.
  line_feed &lf;
  read_items items;
  fmt_blank blank_mode;
  std::size_t pos = 0;

  // The next w characters of the record (fewer where it ends: the rest counts as blank padding).
  std::string_view field(std::size_t w) {
    std::size_t start = std::min(pos, lf.rec.size());
    std::size_t stop = std::min(pos + w, lf.rec.size());
    pos += w;
    return lf.rec.substr(start, stop - start);
  }

  int data(const op &o, iwb i) {
    read_item it = items[i];
    std::uint8_t code = o.code;
    // After this, a G that still has its own code belongs to a real item and takes the default
    // case of the switch below.
    if (code == op_G) { // G reads as the item's kind asks
      if (is_integer_item(it))
        code = op_I;
      if (it.k == read_item::kind::logical)
        code = op_L;
      if (it.k == read_item::kind::text)
        code = op_A;
    }
    if (code == op_A) {
      if (it.k != read_item::kind::text)
        return fmt_item_mismatch;
      auto &s = *static_cast<std::string *>(it.p);
      // A without a width takes the rest of the record, however long it is.
      if (o.w < 0) {
        s.assign(lf.rec.substr(std::min(pos, lf.rec.size())));
        pos = std::max(pos, lf.rec.size());
      } else {
        s.assign(field(static_cast<std::size_t>(o.w)));
        // field() may answer fewer than w characters at the end of a record, so the text is filled
        // with blanks on the right to exactly w.
        s.resize(static_cast<std::size_t>(o.w), ' ');
      }
      return fmt_ok;
    }
    if (o.w <= 0)
      return fmt_bad_format; // I0, F0.d, G0 cannot read
    std::string_view f = field(static_cast<std::size_t>(o.w));
    switch (code) {
    case op_I:
      return is_integer_item(it) ? assign_integer(it, f, blank_mode) : fmt_item_mismatch;
    case op_L:
      return it.k == read_item::kind::logical ? assign_logical(it, f) : fmt_item_mismatch;
    default:
      return is_real_item(it) ? assign_real(it, f, o.d, blank_mode) : fmt_item_mismatch;
    }
  }

  // A literal has no meaning for input, so the walk stops as soon as it reaches one.
  int literal(std::string_view) { return fmt_bad_format; }

  void position(std::uint8_t code, std::int32_t n) { pos = moved(pos, code, n); }

  // Holds from here to the end of the read or to the next BN or BZ, across records too.
  void blank(std::uint8_t code) { blank_mode = code == op_BZ ? fmt_blank::zero : fmt_blank::null; }

  int record_end() {
    // Columns count from the start of each line, and what is left of the old line is skipped.
    pos = 0;
    return lf.next();
  }
};

int read_with(const fortran_format &fmt, line_feed &lf, read_items items, fmt_blank blank) {
  reader r{lf, items, blank};
  return format_engine::run(fmt, items.size(), r);
}

// List-directed input.
struct list_reader {
  line_feed &lf;
  // Column of the next character to look at in lf.rec; it has to go back to 0 with each new line.
  std::size_t pos = 0;
  bool after_value = false; // a value was read and its separator not yet passed
  std::string quoted;       // a quoted text (it may run over lines)
  iwb done = 0;             // items dealt with so far

  enum class what { value, null, slash };

  // Blanks, tabs and stray line-end characters separate values.
  static bool is_space(char c) { return is_blank_char(c) || c == '\r' || c == '\n'; }
  static bool ends_token(char c) { return is_space(c) || c == ',' || c == '/'; }

  // Reads a quoted text starting at the quote; answers a status.
  int read_quoted() {
    char q = lf.rec[pos++];
    quoted.clear();
    for (;;) {
      if (pos >= lf.rec.size()) {
        // Running out of lines inside a quoted text is a bad value instead of an end of file,
        // because the value has begun but can't be completed.
        if (int st = lf.next())
          return st > 0 ? st : fmt_bad_value;
        // The text goes on at the start of the next line with nothing put in between.
        pos = 0;
        continue;
      }
      char c = lf.rec[pos++];
      if (c == q) {
        if (pos < lf.rec.size() && lf.rec[pos] == q) {
          ++pos;
        } else {
          return fmt_ok;
        }
      }
      quoted.push_back(c);
    }
  }

  // The next value, null value or slash. A value comes as `tok` (quoted tells a quoted text), with its
  // repeat count r (1 without one) and null_repeat set for "r*".
  int next(what &kind, std::string_view &tok, bool &is_quoted, iwb &r, bool &null_repeat) {
    for (;;) {
      while (pos < lf.rec.size() && is_space(lf.rec[pos]))
        ++pos;
      if (pos >= lf.rec.size()) {
        if (int st = lf.next())
          return st;
        pos = 0;
        continue;
      }
      char c = lf.rec[pos];
      if (c == ',') {
        ++pos;
        // The first comma after a value only ends that value; another one then stands for a null
        // value. In "1,,3" the items get 1, nothing and 3. The flag lasts over a line end, so a
        // comma may also open the next line.
        if (after_value) {
          after_value = false;
          continue;
        }
        kind = what::null;
        return fmt_ok;
      }
      if (c == '/') {
        // The slash is left unread, because run() stops at it.
        kind = what::slash;
        return fmt_ok;
      }
      kind = what::value;
      after_value = true;
      r = 1;
      null_repeat = false;
      // r*c and r*
      std::size_t k = pos;
      while (k < lf.rec.size() && lf.rec[k] >= '0' && lf.rec[k] <= '9')
        ++k;
      // Digits count as a repeat only if a star follows directly; otherwise the scan starts again
      // from pos and they are the value itself. "3*5" is 5 three times, "2*" is two null values.
      if (k > pos && k < lf.rec.size() && lf.rec[k] == '*') {
        i8b count = 0;
        if (scan_integer(lf.rec.substr(pos, k - pos), fmt_blank::null, count) || count < 1)
          return fmt_bad_value;
        r = count;
        pos = k + 1;
        if (pos >= lf.rec.size() || ends_token(lf.rec[pos])) {
          null_repeat = true;
          return fmt_ok;
        }
      }
      is_quoted = lf.rec[pos] == '\'' || lf.rec[pos] == '"';
      if (is_quoted) {
        if (int st = read_quoted())
          return st;
        tok = quoted;
        return fmt_ok;
      }
      std::size_t start = pos;
      while (pos < lf.rec.size() && !ends_token(lf.rec[pos]))
        ++pos;
      // A view into the current line, or into quoted for a quoted text. Both are overwritten by
      // later reads, so it has to be used or copied before next() is called again.
      tok = lf.rec.substr(start, pos - start);
      return fmt_ok;
    }
  }

  static int assign(const read_item &it, std::string_view tok, bool is_quoted) {
    // A text item takes any token as it is, quoted or not. For other kinds a quoted token is an
    // error even if it holds digits.
    if (it.k == read_item::kind::text) {
      static_cast<std::string *>(it.p)->assign(tok);
      return fmt_ok;
    }
    if (is_quoted)
      return fmt_bad_value;
    if (is_integer_item(it))
      return assign_integer(it, tok, fmt_blank::null);
    if (it.k == read_item::kind::logical)
      return assign_logical(it, tok);
    return assign_real(it, tok, 0, fmt_blank::null);
  }

  int run(read_items items) {
    iwb repeat_left = 0;
    bool repeat_null = false, repeat_quoted = false;
    std::string repeat_tok;
    // done moves on together with i, also on continue. After an error it therefore equals the
    // index of the item that failed.
    for (iwb i = 0; i < items.size(); done = ++i) {
      if (repeat_left > 0) {
        --repeat_left;
        if (!repeat_null)
          if (int st = assign(items[i], repeat_tok, repeat_quoted))
            return st;
        continue;
      }
      what kind = what::null;
      std::string_view tok;
      bool is_quoted = false, null_repeat = false;
      iwb r = 1;
      if (int st = next(kind, tok, is_quoted, r, null_repeat))
        return st;
      // A slash ends the input successfully, and the remaining items keep their values, as they do
      // for null values.
      if (kind == what::slash)
        return fmt_ok;
      if (kind == what::null)
        continue;
      // The token is copied because the next line would overwrite what it views. One of the r uses
      // is spent on the current item, hence r - 1. Repeats beyond the last item are dropped.
      if (r > 1) {
        repeat_left = r - 1;
        repeat_null = null_repeat;
        repeat_quoted = is_quoted;
        repeat_tok.assign(tok);
      }
      if (null_repeat)
        continue;
      if (int st = assign(items[i], tok, is_quoted))
        return st;
    }
    return fmt_ok;
  }
};

} // namespace

int read_formatted(const fortran_format &fmt, line_source &lines, read_items items, fmt_blank blank) {
  if (!fmt.ok())
    return fmt_bad_format;
  line_feed lf{{}, {}, &lines};
  // A formatted read begins on a fresh line, so one line is taken even if there are no items.
  if (int st = lf.next())
    return st;
  return read_with(fmt, lf, items, blank);
}

int read_formatted(const fortran_format &fmt, std::string_view record, read_items items, fmt_blank blank) {
  // A single record without a source: a slash, or a format that has to resume for more items, ends
  // the read with fmt_end_of_file.
  line_feed lf{record, {}, nullptr};
  return read_with(fmt, lf, items, blank);
}

int read_formatted(std::string_view fmt, std::string_view record, read_items items, fmt_blank blank) {
  return read_formatted(cached_format(fmt), record, items, blank);
}

// The unread rest of the last line is lost on return, so each call starts on a new line.
int read_list(line_source &lines, read_items items, iwb *items_done) {
  line_feed lf{{}, {}, &lines};
  list_reader r{lf, 0, false, {}, 0};
  int st = lf.next();
  if (st == fmt_ok)
    st = r.run(items);
  // Success counts all items as done, even when a slash ended the input early and left some
  // unchanged. If the first line can't be read, the count is 0.
  if (items_done)
    *items_done = st == fmt_ok ? items.size() : r.done;
  return st;
}

int read_list(std::string_view record, read_items items, line_source *more) {
  // Starts in the given record and asks the source for further lines only when the record runs
  // out. Without a source, too few values give fmt_end_of_file.
  line_feed lf{record, {}, more};
  list_reader r{lf, 0, false, {}, 0};
  return r.run(items);
}

int read_real_field(std::string_view field, int d, fmt_blank blank, double &value) {
  real_text rt;
  // value is left alone if the field doesn't read as a real.
  if (int st = scan_real(field, d, blank, rt))
    return st;
  value = real_value<double>(rt);
  return fmt_ok;
}

int read_integer_field(std::string_view field, fmt_blank blank, i8b &value) {
  return scan_integer(field, blank, value);
}

} // namespace ondrel
