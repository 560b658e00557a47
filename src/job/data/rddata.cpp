#include "job/data/rddata.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/data/day_numbers.hpp"
#include "job/data/job_data.hpp"
#include "job/data/level_coding.hpp"
#include "model_description/directives/gtline.hpp"
#include "pedigree/identifier_coding.hpp"
#include "pedigree/identity_labels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ondrel {

namespace {

constexpr std::string_view month_names = "JanFebMarAprMayJunJulAugSepOctNovDec";

bool blank_from(std::string_view line, std::size_t pos) {
  return line.find_first_not_of(' ', pos) == std::string_view::npos;
}

std::string first_60_trimmed(std::string_view line) {
  return std::string(rtrim_view(line.substr(0, 60)));
}

// Blanks before each comma: the comma moves left over them (two at a time past a pair of blanks, one
// past a blank after a field's text), so a field loses its trailing blanks and one of blanks only
// reads "*". One pass: each comma's run of blanks is settled once, left to right.
void move_commas_left(std::string &line) {
  // Each move writes at or before its comma only, so the search goes on after it.
  for (std::size_t j = line.find(','); j != std::string::npos; j = line.find(',', j + 1)) {
    if (j == 0 || line[j - 1] != ' ')
      continue;
    std::size_t s = j;
    while (s > 0 && line[s - 1] == ' ')
      --s;
    const std::size_t r = j - s;
    const bool after_text = s > 0 && line[s - 1] != ',';
    std::fill(line.begin() + static_cast<std::ptrdiff_t>(s), line.begin() + static_cast<std::ptrdiff_t>(j) + 1, ' ');
    if (r % 2 == 1 && !after_text) {
      line[s] = '*';
      line[s + 1] = ',';
    } else {
      line[s] = ',';
    }
  }
}

// Empty fields read "*": before a leading comma and between two commas.
void fill_empty_fields(std::string &line, std::string &scratch) {
  if (line.find(",,") == std::string::npos && (line.empty() || line[0] != ','))
    return;
  scratch.clear();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ',' && (i == 0 || line[i - 1] == ','))
      scratch.push_back('*');
    scratch.push_back(line[i]);
  }
  line.swap(scratch);
}

// Integer part of a date or time: optional sign and digits only.
bool whole(std::string_view t, i8b &v) {
  if (!t.empty() && t.front() == '+')
    t.remove_prefix(1);
  if (t.empty())
    return false;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

// Powers of ten held exactly by a double.
constexpr wp exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A mantissa of at most 2^53 as a double (exact): converted as a signed number, which takes one
// instruction where an unsigned one takes a branch and several.
[[gnu::always_inline]] inline wp exact_double(std::uint64_t m) {
  return static_cast<wp>(static_cast<std::int64_t>(m));
}

// A plain decimal (sign, digits, one optional point): its digits as an integer of at most 53 bits over
// a power of ten of at most 22 are two exact operands, so one division rounds as a full conversion
// does. False (nothing stored) for anything else, which the full conversion then reads.
inline bool plain_decimal(std::string_view token, wp &value) {
  const char *p = token.data(), *const e = p + token.size();
  bool negative = false;
  if (p < e && (*p == '-' || *p == '+'))
    negative = *p++ == '-';
  const auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
  const char *const first = p;
  std::uint64_t m = 0;
  for (; p < e && digit(*p) < 10; ++p)
    m = 10 * m + digit(*p);
  std::ptrdiff_t digits = p - first, fraction = 0;
  if (p < e && *p == '.') {
    const char *const point = ++p;
    for (; p < e && digit(*p) < 10; ++p)
      m = 10 * m + digit(*p);
    fraction = p - point;
    digits += fraction;
  }
  if (p != e || digits == 0 || digits > 19 || m > (std::uint64_t{1} << 53) || fraction > 22)
    return false;
  const wp v = exact_double(m) / exact_powers_of_ten[fraction];
  value = negative ? -v : v;
  return true;
}

static_assert(std::endian::native == std::endian::little, "words read from text: the first character lowest");

constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;

// The number the 8 characters of `w` give (the first one its lowest byte) when each is a digit: all
// checked and combined a word at a time, with no branch per character.
[[gnu::always_inline]] inline bool eight_digits(std::uint64_t w, std::uint64_t &number) {
  constexpr std::uint64_t zeros = byte_ones * '0', highs = byte_ones * 0xf0;
  // A byte is a digit when its upper half is 3 and adding 6 keeps it so (no carry leaves such a byte).
  if ((w & highs) != zeros || ((w + byte_ones * 6) & highs) != zeros)
    return false;
  std::uint64_t v = w - zeros;                        // the first digit the most significant
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffULL;   // pairs of digits
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffULL; // fours
  number = (v * 10000 + (v >> 32)) & 0xffffffffULL;  // all eight
  return true;
}

// The word of the n (1..8) characters at p moved to its top, the first `8 - n` bytes read as leading
// "0" characters (8 characters readable from p). Seven "0" shifted down by whole bytes fill them: no
// shift of 64 is needed when there are none.
[[gnu::always_inline]] inline std::uint64_t zero_led_top(const char *p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  const std::size_t lead = 8 * (8 - n);
  return (w << lead) | (((byte_ones * '0') >> 8) >> (56 - lead));
}

// The same word when the 8 characters before the token's end can be read (n from 1 to 8): they are
// its word already, the first `8 - n` put to "0" through a mask, with no shift.
[[gnu::always_inline]] inline std::uint64_t zero_led_tail(const char *p, std::size_t n) {
  static constexpr std::uint64_t kept[9] = {0,
                                            0xff00000000000000ULL,
                                            0xffff000000000000ULL,
                                            0xffffff0000000000ULL,
                                            0xffffffff00000000ULL,
                                            0xffffffffff000000ULL,
                                            0xffffffffffff0000ULL,
                                            0xffffffffffffff00ULL,
                                            ~std::uint64_t{0}};
  constexpr std::uint64_t zeros = byte_ones * '0';
  std::uint64_t w = 0;
  std::memcpy(&w, p + n - 8, sizeof w);
  return ((w ^ zeros) & kept[n]) ^ zeros;
}

// zero_led_top of the n (1..8) characters at p, from the word ending at them when `line` (the start of
// what can be read) lies 8 or more characters before their end.
[[gnu::always_inline]] inline std::uint64_t zero_led(const char *p, std::size_t n, const char *line) {
  return p + n >= line + 8 ? zero_led_tail(p, n) : zero_led_top(p, n);
}

// The digits of a plain decimal of n (1..8) characters without sign at p (8 characters readable from
// p) as one word: the first point (the lowest byte the test marks is exact) taken out, the characters
// before it moved up over it, "0" characters leading them to fill the word; and the digits after the
// point. False for a point alone. The characters are not checked: a second point, or any other
// character, is no digit, which the word's digit test finds.
[[gnu::always_inline]] inline bool decimal_word(const char *p, std::size_t n, std::uint64_t &word,
                                                std::size_t &fraction) {
  std::uint64_t w = zero_led_top(p, n);
  const std::uint64_t t = w ^ (byte_ones * '.');
  const std::uint64_t point = (t - byte_ones) & ~t & (byte_ones * 0x80);
  fraction = 0;
  if (point != 0) {
    if (n == 1)
      return false;
    const unsigned at = static_cast<unsigned>(std::countr_zero(point)) & ~7U;
    const std::uint64_t below = (std::uint64_t{1} << at) - 1;
    w = ((w & below) << 8) | (w & (~below << 8)) | '0';
    fraction = 7 - at / 8;
  }
  word = w;
  return true;
}

// A plain decimal of at most 8 characters after its sign, read 8 characters at once; false (nothing
// stored) for anything else and when fewer than 8 characters (after the sign) can be read at the
// token's start (`room` from its first). The value is that of plain_decimal.
[[gnu::always_inline]] inline bool short_decimal(std::string_view token, std::size_t room, wp &value) {
  const char *p = token.data();
  std::size_t n = token.size();
  bool negative = false;
  // Most start with a digit: the sign is looked for only when not.
  if (n > 0 && static_cast<unsigned char>(*p - '0') > 9) [[unlikely]] {
    negative = *p == '-';
    if (negative || *p == '+') {
      ++p;
      --n;
      if (room == 0)
        return false;
      --room;
    }
  }
  if (n - 1 >= 8 || room < 8)
    return false;
  std::uint64_t w = 0, m = 0;
  std::size_t fraction = 0;
  if (!decimal_word(p, n, w, fraction) || !eight_digits(w, m))
    return false;
  const wp v = exact_double(m) / exact_powers_of_ten[fraction];
  value = negative ? -v : v;
  return true;
}

// A real field's token in the line, for conversion once the record's fields are found.
struct real_token {
  const char *text;
  std::uint32_t length;
  std::uint32_t field;
};

// Two short unsigned decimals of 1..8 characters each (8 readable from each start), as short_decimal
// reads them, with no branch per character and the two in step; false (nothing stored) unless both are
// such decimals. The point is not taken out: read as "0", it makes the digits before it count 10 times
// too much, V = 10 I + F where the number's digits give m = I + F (I the part before the point at the
// place values of m, F the f digits after it). So 10 m = V + 9 F, at most 10^9 (with no point m = V,
// F = 0), and (V + 9 F) / 10^(f + 1), two exact operands, rounds as m / 10^f does.
// `line`: the start of what can be read before the tokens.
[[gnu::always_inline]] inline bool two_short_decimals(real_token a, real_token b, wp &x, wp &y,
                                                      const char *line) {
#ifdef __SSE2__
  if (a.length - 1 >= 8 || b.length - 1 >= 8)
    return false;
  const std::uint64_t wa = zero_led(a.text, a.length, line), wb = zero_led(b.text, b.length, line);
  const __m128i w = _mm_set_epi64x(static_cast<long long>(wb), static_cast<long long>(wa));
  const __m128i points = _mm_cmpeq_epi8(w, _mm_set1_epi8('.'));
  // Per word: its first point's lowest bit, the bits up to and below that point, the point's byte.
  const __m128i ones = _mm_set1_epi64x(1);
  const __m128i first = _mm_and_si128(points, _mm_sub_epi64(_mm_setzero_si128(), points));
  const __m128i upto = _mm_sub_epi64(_mm_slli_epi64(first, 8), ones); // all of a word with none
  const __m128i point = _mm_andnot_si128(_mm_sub_epi64(first, ones), upto);
  const __m128i d =
      _mm_sub_epi8(_mm_add_epi8(w, _mm_and_si128(point, _mm_set1_epi8('0' - '.'))), _mm_set1_epi8('0'));
  // Every byte a digit (below "0" wraps above 9); a second point is none.
  const __m128i nine = _mm_set1_epi8(9);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(d, nine), nine)) != 0xffff)
    return false;
  const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(points));
  // A point alone (its word's last byte) is no number.
  if ((a.length == 1 && (marks & 0x80U) != 0) || (b.length == 1 && (marks & 0x8000U) != 0))
    return false;
  // The digits after the point count 10 times (at most 90 a byte, no carry between bytes).
  const __m128i after = _mm_andnot_si128(upto, d);
  const __m128i e = _mm_add_epi8(_mm_add_epi8(d, after), _mm_slli_epi64(after, 3));
  // Pairs of digits (the first the more significant), then fours, then the eight of each word.
  const __m128i pairs = _mm_add_epi16(
      _mm_mullo_epi16(_mm_and_si128(e, _mm_set1_epi16(0xff)), _mm_set1_epi16(10)), _mm_srli_epi16(e, 8));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(100 | (1 << 16)));
  const __m128i eights =
      _mm_add_epi64(_mm_mul_epu32(fours, _mm_set1_epi64x(10000)), _mm_srli_epi64(fours, 32));
  const auto ma = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  const auto mb = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(eights, eights)));
  // The point's place from the word's end: 8 bytes when there is none.
  const auto fa = 8 - (static_cast<unsigned>(std::countr_zero((marks & 0xffU) | 0x100U)));
  const auto fb = 8 - (static_cast<unsigned>(std::countr_zero((marks >> 8) | 0x100U)));
  x = exact_double(ma) / exact_powers_of_ten[fa];
  y = exact_double(mb) / exact_powers_of_ten[fb];
  return true;
#else
  (void)a, (void)b, (void)x, (void)y, (void)line;
  return false; // each is read alone
#endif
}

// The characters c of word w as a quoted label reads them: blanks "_", commas ";" (bytes past the label
// are zero and stay so). Without `commas` the word holds none (a CSV field in quotes holding a comma
// is left to normalisation).
inline std::uint64_t quoted_characters(std::uint64_t w, bool commas) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, lows = 0x7f7f7f7f7f7f7f7fULL;
  // 0x80 in each byte of x that is zero, exactly (no borrow between bytes).
  const auto zero_bytes = [](std::uint64_t x) { return ~(((x & lows) + lows) | x | lows); };
  w += (zero_bytes(w ^ (ones * ' ')) >> 7) * ('_' - ' ');
  if (commas)
    w += (zero_bytes(w ^ (ones * ',')) >> 7) * (';' - ',');
  return w;
}

// A whole number of at most 8 digits (no sign) from its word, read as short_decimal reads.
[[gnu::always_inline]] inline bool whole_word(std::uint64_t w, i8b &value) {
  std::uint64_t m = 0;
  if (!eight_digits(w, m))
    return false;
  value = static_cast<i8b>(m);
  return true;
}

// The same from the token (`room` characters readable from its first).
[[gnu::always_inline]] inline bool short_whole(std::string_view token, std::size_t room, i8b &value) {
  const std::size_t n = token.size();
  return n - 1 < 8 && room >= 8 && whole_word(zero_led_top(token.data(), n), value);
}

// The same where the characters from `line` on can be read (8 from the token's first).
[[gnu::always_inline]] inline bool short_whole(std::string_view token, const char *line, i8b &value) {
  const std::size_t n = token.size();
  return n - 1 < 8 && whole_word(zero_led(token.data(), n, line), value);
}

// "*", ".", "NA" or "na": one or two characters, compared in place (inlined: every label asks).
[[gnu::always_inline]] inline bool missing_token(std::string_view token) {
  if (token.size() == 1)
    return token[0] == '*' || token[0] == '.';
  return token.size() == 2 && ((token[0] == 'N' && token[1] == 'A') || (token[0] == 'n' && token[1] == 'a'));
}

// How the record reader's own loop reads a field of a plain record: a real or the level of a known
// integer or label in place, anything else (and any token these do not take) through token_value.
enum : unsigned char { read_general, read_real, read_integer, read_label };

// Character classes of a plain line: what stops the scan of a field.
enum : unsigned char { c_plain, c_comma, c_blank, c_quote, c_special };

// Per character: in a CSV line (blank, comma) or not (both separators), "#" a comment or not.
constexpr std::array<unsigned char, 256> plain_classes(bool csv, bool hash) {
  std::array<unsigned char, 256> t{};
  t[static_cast<unsigned char>(',')] = c_comma;
  t[static_cast<unsigned char>(' ')] = csv ? c_blank : c_comma;
  t[static_cast<unsigned char>('"')] = c_quote;
  t[static_cast<unsigned char>('\'')] = c_special;
  t[static_cast<unsigned char>('*')] = c_special;
  if (hash)
    t[static_cast<unsigned char>('#')] = c_special;
  return t;
}
constexpr std::array<unsigned char, 256> plain_class_tables[2][2] = {
    {plain_classes(false, false), plain_classes(false, true)},
    {plain_classes(true, false), plain_classes(true, true)}};

using plain_token = text_reading_state::plain_token;

#ifdef __SSE2__
// The commas, blanks and double quotes of the 16 characters in x, the stops of most lines. Blanks and
// double quotes are the two characters that read as a double quote with their second bit set: one
// compare finds both.
[[gnu::always_inline]] inline __m128i common_stops(__m128i x) {
  return _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(',')),
                      _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8('"')));
}
#endif

// The characters of a plain line that end a run of ordinary ones (a blank, comma, quote, apostrophe,
// asterisk or, with `hash`, comment mark) among the 16 at `p`, as a mask whose lowest bit is the
// first: compared at once, with no branch per character.
template <bool hash> [[gnu::always_inline]] inline unsigned stop_bits(const char *p) {
#ifdef __SSE2__
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const auto equal = [x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  // Every stop sorts below "-" (as a signed byte): when the only such characters are commas, blanks and
  // double quotes, as in most lines, these are the stops; otherwise the other kinds are compared too.
  const unsigned common = static_cast<unsigned>(_mm_movemask_epi8(common_stops(x)));
  const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8('-'));
  if (static_cast<unsigned>(_mm_movemask_epi8(low)) == common) [[likely]]
    return common;
  __m128i s = _mm_or_si128(equal('\''), equal('*'));
  if constexpr (hash)
    s = _mm_or_si128(s, equal('#'));
  return common | static_cast<unsigned>(_mm_movemask_epi8(s));
#else
  unsigned m = 0;
  for (unsigned i = 0; i < 16; ++i) {
    const char c = p[i];
    m |= static_cast<unsigned>(c == ',' || c == ' ' || c == '"' || c == '\'' || c == '*' || (hash && c == '#')) << i;
  }
  return m;
#endif
}

// The same for the 16 * `blocks` (at most 4) characters at p.
template <bool hash> std::uint64_t stop_mask(const char *p, std::size_t blocks) {
  std::uint64_t m = 0;
  for (std::size_t b = 0; b < blocks; ++b)
    m |= static_cast<std::uint64_t>(stop_bits<hash>(p + 16 * b)) << (16 * b);
  return m;
}

// The same for the 16 * `blocks` characters at p, 64 unless said.
std::uint64_t stop_mask(const char *p, bool hash, std::size_t blocks = 4) {
  return hash ? stop_mask<true>(p, blocks) : stop_mask<false>(p, blocks);
}

// The ends of runs of ordinary characters in a line read forwards: one mask serves 64 characters.
class run_ends {
public:
  run_ends(const char *line, bool hash) : line_(line), hash_(hash), mask_(stop_mask(line, hash)) {}
  // The first character at or after e that ends a run (64 readable characters follow it).
  std::size_t from(std::size_t e) {
    for (;;) {
      if (e - base_ >= 64) { // also when e is before the mask
        base_ = e;
        mask_ = stop_mask(line_ + e, hash_);
      }
      if (const std::uint64_t m = mask_ >> (e - base_); m != 0)
        return e + static_cast<unsigned>(std::countr_zero(m));
      e = base_ + 64;
    }
  }

private:
  const char *line_;
  bool hash_;
  std::size_t base_ = 0;
  std::uint64_t mask_;
};

// The ends of runs of ordinary characters in a line of up to 4096 characters, found for the whole of its
// first `size` characters and the one after them at once (64 readable characters follow them), 16 at a
// time: a search there is then one shift and one count, and past them it goes on as run_ends does.
class line_stops {
public:
  line_stops(const char *line, std::size_t size, bool hash) : line_(line), hash_(hash) {
    const std::size_t blocks = std::min<std::size_t>((size + 1) / 16 + 1, 4 * max_words);
    end_ = 16 * blocks;
    words_ = (blocks + 3) / 4;
    // The last mask's blocks past the line and the mask after it are clear.
    mask_[words_ - 1] = 0;
    mask_[words_] = 0;
    if (hash)
      fill<true>(line, blocks);
    else
      fill<false>(line, blocks);
  }
  // The first character at or after e that ends a run, for e within the first `size` characters or the
  // one after them: the 64 characters from e are seen at once, in e's mask and the next (the one past
  // the masks in use is clear). Inlined in every field's loop, where a call would cost as much.
  [[gnu::always_inline]] std::size_t within(std::size_t e) const {
    const std::size_t i = e / 64;
    const unsigned __int128 pair = (static_cast<unsigned __int128>(mask_[i + 1]) << 64) | mask_[i];
    if (const auto m = static_cast<std::uint64_t>(pair >> (e % 64)); m != 0) [[likely]]
      return e + static_cast<unsigned>(std::countr_zero(m));
    return beyond(e);
  }

private:
  // The masks of the first 16 * `blocks` characters, a block's 16 bits at a time (the first block's
  // the lowest bits of the first mask).
  template <bool hash> void fill(const char *line, std::size_t blocks) {
#ifdef __SSE2__
    // Commas, blanks and double quotes first, as stop_bits finds them, with one test for the whole line
    // of whether any other character sorts below "-" (as a signed byte): most lines hold none, else every
    // block is compared kind by kind.
    __m128i ordinary = _mm_set1_epi8(-1);
    for (std::size_t b = 0; b < blocks; ++b) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + 16 * b));
      const __m128i common = common_stops(x);
      ordinary = _mm_and_si128(ordinary, _mm_or_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(',')), common));
      const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(common));
      std::memcpy(reinterpret_cast<char *>(mask_.data()) + 2 * b, &bits, sizeof bits);
    }
    if (_mm_movemask_epi8(ordinary) == 0xffff) [[likely]]
      return;
#endif
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto bits = static_cast<std::uint16_t>(stop_bits<hash>(line + 16 * b));
      std::memcpy(reinterpret_cast<char *>(mask_.data()) + 2 * b, &bits, sizeof bits);
    }
  }

  // within() past the 64 characters from e.
  [[gnu::noinline]] std::size_t beyond(std::size_t e) const {
    for (std::size_t i = e / 64 + 1; i < words_; ++i)
      if (mask_[i] != 0)
        return 64 * i + static_cast<unsigned>(std::countr_zero(mask_[i]));
    e = std::max(e, end_);
    return run_ends(line_ + e, hash_).from(0) + e;
  }

  static constexpr std::size_t max_words = 65;
  const char *line_;
  bool hash_;
  std::size_t end_ = 0;   // the characters the masks cover
  std::size_t words_ = 0; // the masks in use
  std::array<std::uint64_t, max_words + 1> mask_;
};

// Whether the n characters at p are blanks and commas only.
bool blank_or_commas(const char *p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == ' ' || c == ','; });
}

// The end of the run of blanks from p, at most `body`: 16 characters at a time (16 readable ones follow
// `body`), so that a long run of padding costs a few steps.
std::size_t blanks_end(const char *line, std::size_t p, std::size_t body) {
#ifdef __SSE2__
  const __m128i blanks = _mm_set1_epi8(' ');
  for (; p < body; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + p));
    if (const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, blanks))) & 0xffffU;
        other != 0)
      return std::min(body, p + static_cast<unsigned>(std::countr_zero(other)));
  }
#else
  for (; p < body; ++p)
    if (line[p] != ' ')
      return p;
#endif
  return body;
}

// A plain line cut into the tokens its normalisation would give, without normalising it: fields of
// ordinary characters, or wholly in double quotes (the quotes dropped, blanks inside read "_", commas
// inside a free-format field ";"), cut at commas (CSV; an empty field reads "*", which normalisation
// inserts, so later columns move on by one) or at blanks and commas (free format). False, with `line`
// unchanged, for any other line: quotes elsewhere, apostrophes, asterisks, comments, blanks outside
// quotes in a CSV line other than before or after a field's text, commas inside CSV quotes, and blanks
// inside them before the embedded-blank notice was given. `line` ends in one blank, and 64 readable
// characters follow it.
bool split_padded_line(std::string &line, std::size_t size, bool csv, bool hash_is_normal, bool blanks_noted,
                       std::vector<plain_token> &tokens) {
  tokens.clear();
  const bool hash = !hash_is_normal;
  const std::array<unsigned char, 256> &cls = plain_class_tables[csv][hash];
  const auto at = [&](std::size_t i) { return cls[static_cast<unsigned char>(line[i])]; };
  const std::size_t body = size - 1; // the final blank, which ends every run
  // The end of the run of ordinary characters from e (at most the final blank).
  run_ends ends(line.data(), hash);
  const auto plain_end = [&](std::size_t e) { return ends.from(e); };
  bool convert = false; // some quoted field holds blanks (or commas) to convert
  // p at the opening quote; e to the closing one, which a separator or the line's end follows.
  const auto quoted = [&](std::size_t p, std::size_t &e, std::size_t column) {
    bool inner = false;
    for (e = p + 1;; ++e) {
      e = plain_end(e);
      if (e >= body)
        break;
      const unsigned char c = at(e);
      if (c == c_quote)
        break;
      if (c == c_special || (csv && line[e] == ','))
        return false;
      inner = true;
    }
    if (!(e < body && e > p + 1 && (e + 1 == body || at(e + 1) == c_comma || line[e + 1] == ' ')))
      return false;
    tokens.push_back({static_cast<std::uint32_t>(p + 1), static_cast<std::uint32_t>(e - p - 1),
                      static_cast<std::uint32_t>(column), inner});
    convert |= inner;
    return true;
  };
  if (csv) {
    if (body == 0)
      return true;
    std::size_t inserted = 0;
    for (std::size_t p = 0;;) {
      // Blanks before a field's text are passed over, as normalisation leaves them; a field of blanks
      // only is left to it (it reads "*" in a place that depends on the blanks).
      if (p < body && line[p] == ' ') {
        p = blanks_end(line.data(), p, body);
        if (p >= body || line[p] == ',')
          return false;
      }
      std::size_t e = p;
      if (p < body && line[p] == '"') {
        if (!quoted(p, e, p + inserted + 2))
          return false;
        ++e;
      } else {
        e = plain_end(e);
        tokens.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(e - p),
                          static_cast<std::uint32_t>(p + inserted + 1), false});
        if (e == p)
          ++inserted;
      }
      // Blanks after a field's text, before its comma: normalisation moves the comma over them, which
      // changes no column, unless the next field is empty (its "*" then takes a blank's place).
      if (e < body && line[e] == ' ') {
        e = blanks_end(line.data(), e, body);
        if (e >= body || line[e] != ',' || e + 1 >= body || line[e + 1] == ',')
          return false;
      }
      if (e >= body)
        break;
      if (line[e] != ',')
        return false;
      p = e + 1; // past the comma: a comma ending the line leaves an empty field
    }
    if (convert && !blanks_noted)
      return false;
  } else {
    for (std::size_t p = 0;;) {
      while (p < body && at(p) == c_comma)
        ++p;
      if (p >= body)
        break;
      std::size_t e = p;
      if (line[p] == '"') {
        if (!quoted(p, e, p + 2))
          return false;
        p = e + 1;
        continue;
      }
      e = plain_end(e);
      if (e < body && at(e) != c_comma)
        return false;
      tokens.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(e - p),
                        static_cast<std::uint32_t>(p + 1), false});
      p = e;
    }
  }
  if (convert)
    for (const plain_token &t : tokens)
      if (t.convert)
        for (std::size_t i = t.start; i < t.start + t.length; ++i)
          line[i] = line[i] == ' ' ? '_' : (line[i] == ',' ? ';' : line[i]);
  return true;
}

// The line is read 64 characters at a time: 64 blanks after it keep every read inside it.
bool split_plain_line(std::string &line, bool csv, bool hash_is_normal, bool blanks_noted,
                      std::vector<plain_token> &tokens) {
  const std::size_t size = line.size();
  line.append(64, ' ');
  const bool plain = split_padded_line(line, size, csv, hash_is_normal, blanks_noted, tokens);
  line.resize(size);
  return plain;
}

} // namespace

namespace rddata_mod {

bool text_real(std::string_view token, wp &value) {
  if (plain_decimal(token, value))
    return true;
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && (token[i] == '+' || token[i] == '-'))
    ++i;
  bool digits = false, point = false;
  std::size_t e = std::string_view::npos;
  for (; i < n; ++i) {
    const char c = token[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == 'e' || c == 'E' || c == 'd' || c == 'D') {
      e = i;
      break;
    } else {
      return false;
    }
  }
  if (!digits)
    return false;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    if (k < n && (token[k] == '+' || token[k] == '-'))
      ++k;
    if (k == n)
      return false;
    for (; k < n; ++k)
      if (token[k] < '0' || token[k] > '9')
        return false;
  }
  // from_chars takes no plus sign and no D exponent.
  std::string_view t = token;
  if (t.front() == '+')
    t.remove_prefix(1);
  char buf[64];
  if (e != std::string_view::npos && (token[e] == 'd' || token[e] == 'D')) {
    if (t.size() >= sizeof buf)
      return false;
    std::memcpy(buf, t.data(), t.size());
    buf[e - (token.size() - t.size())] = 'e';
    t = std::string_view(buf, t.size());
  }
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && p == t.data() + t.size();
}

void l_process_line(error_handler &eh, i8b record, i8b stored_fields, i8b fields_read, std::string &line,
                    bool continued, bool &csv, bool &semicolon, bool hash_is_normal, std::string &scratch,
                    bool *blanks_noted) {
  if (line.empty() || line.back() != ' ')
    line.push_back(' ');
  if (!hash_is_normal) {
    if (const std::size_t h = line.find('#'); h != std::string::npos) {
      if (csv && h > 0)
        line[h] = '_';
      else
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(h), line.end(), ' ');
    }
  }
  bool structured = true;
  if (csv) {
    if (record < 2 && fields_read == 0 && stored_fields >= 2) {
      const bool comma = line.find(',') != std::string::npos, semi = line.find(';') != std::string::npos;
      if (!comma && semi) {
        semicolon = true;
        eh.eht_add({.message = "CSV file appears to be \";\" delimited by: " + first_60_trimmed(line) +
                               ", treated as DSV with , interpreted as .",
                    .etype = ehs_notice});
      } else if (!comma) {
        csv = false;
        structured = false;
        eh.eht_add({.message = "line [" + first_60_trimmed(line) + " ...] does not have CSV structure as expected",
                    .etype = ehs_warning});
      }
    }
  }
  if (csv) {
    if (semicolon)
      for (char &c : line)
        c = c == ',' ? '.' : (c == ';' ? ',' : c);
    move_commas_left(line);
    fill_empty_fields(line, scratch);
    if (!continued) {
      const std::size_t last = line.find_last_not_of(' ');
      if (last != std::string::npos && line[last] == ',' && line.back() == ' ') {
        line.resize(last + 1);
        line += "* ";
      }
    }
    // Blanks inside a field become "_"; a run of blanks is passed in one go (a long run costs its length).
    const std::size_t end = line.find_last_not_of(' ');
    for (std::size_t i = line.find(' '); end != std::string::npos && i < end; i = line.find(' ', i)) {
      if (i == 0 || line[i - 1] == ',') {
        while (i < end && line[i] == ' ')
          ++i;
        continue;
      }
      while (i < end && line[i] == ' ')
        line[i++] = '_';
      if (blanks_noted == nullptr || !*blanks_noted)
        eh.eht_add({.message = "Embedded blanks in data fields are converted to UNDERSCORE",
                    .etype = ehs_notice,
                    .unique = true});
      if (blanks_noted != nullptr)
        *blanks_noted = true;
    }
  }
  if (structured) {
    for (const char q : {'\'', '"'}) {
      for (std::size_t p = line.find(q); p != std::string::npos;) {
        if (!(p == 0 || line[p - 1] == ',' || line[p - 1] == ' '))
          break;
        if (p + 1 < line.size() && line[p + 1] == q) {
          line[p] = '*';
          line[p + 1] = ' ';
          p = line.find(q, p + 2);
          continue;
        }
        const std::size_t e = line.find(q, p + 1);
        if (e == std::string::npos) {
          line[p] = ' ';
          p = line.find(q, p + 1);
          continue;
        }
        for (std::size_t j = p + 1; j < e; ++j)
          line[j] = line[j] == ' ' ? '_' : (line[j] == ',' ? ';' : line[j]);
        line[p] = line[e] = ' ';
        p = line.find(q, e + 1);
      }
    }
    std::replace(line.begin(), line.end(), ',', ' ');
  }
  // A run of asterisks reads as one.
  for (std::size_t i = line.find("**"); i != std::string::npos; i = line.find("**", i + 1)) {
    if (i > 0 && line[i - 1] != ' ')
      continue;
    std::size_t j = i;
    while (j < line.size() && line[j] == '*')
      ++j;
    if (j < line.size() && line[j] == ' ')
      std::fill(line.begin() + static_cast<std::ptrdiff_t>(i) + 1, line.begin() + static_cast<std::ptrdiff_t>(j), ' ');
    i = j - 1;
  }
  if (line.back() != ' ')
    line.push_back(' ');
}

wp l_datetime(error_handler &eh, std::string_view text, i8b kind) {
  const std::string_view t = text.substr(0, std::min(text.find(' '), text.size()));
  const auto invalid = [&] {
    eh.eht_add({.message = "Invalid DATE string " + std::string(t), .etype = ehs_warning});
    return missing_value;
  };
  std::size_t p1 = t.find('/');
  if (p1 == std::string_view::npos)
    p1 = t.find(':');
  if (p1 == std::string_view::npos)
    p1 = t.find('-');
  if (p1 == std::string_view::npos || p1 < 1)
    return invalid();
  const char sep = t[p1];
  const std::size_t p2 = t.find(sep, p1 + 1);
  if (p2 == std::string_view::npos || p2 < p1 + 2)
    return invalid();
  i8b a = 0, b = 0, c = 0;
  const std::string_view middle = t.substr(p1 + 1, p2 - p1 - 1);
  if (!whole(t.substr(0, p1), a) || !whole(t.substr(p2 + 1), c))
    return invalid();
  if (middle.size() == 3 && !(middle[0] >= '0' && middle[0] <= '9') && middle[0] != '+' && middle[0] != '-') {
    const std::size_t at = month_names.find(middle);
    b = at == std::string_view::npos ? 0 : (static_cast<i8b>(at) + 3) / 3;
  } else if (!whole(middle, b)) {
    return invalid();
  }
  if (sep == ':') {
    if (a > 23 || b > 59 || c > 59)
      eh.eht_add({.message = "Invalid TIME string " + std::string(t), .etype = ehs_warning});
    return static_cast<wp>((a * 60 + b) * 60 + c);
  }
  const std::string s(1, sep);
  i8b y = 0, m = 0, d = 0;
  std::string form;
  if (kind == -3) {
    m = a, d = b, y = c;
    form = "MM" + s + "DD" + s + "CCYY";
  } else if (a >= 32 && c < 32) {
    y = a, m = b, d = c;
    form = "CCYY" + s + "MM" + s + "DD";
  } else {
    d = a, m = b, y = c;
    form = "DD" + s + "MM" + s + "CCYY";
  }
  // Once per form: a date column would otherwise repeat it for every record.
  eh.eht_add({.message = "Using DATE format " + form, .etype = ehs_notice, .unique = true});
  if (m == 0)
    return invalid();
  if (y <= 32)
    y += 2000;
  else if (y <= 199)
    y += 1900;
  if (y < 1900 || y > last_date_year || m < 1 || m > 12 || d < 1 || d > 31)
    return invalid();
  return static_cast<wp>(day_number(y, m, d));
}

} // namespace rddata_mod

namespace {

// One call of the reader.
class record_reader {
public:
  record_reader(error_handler &eh, text_input &in, const text_fields &f, std::span<wp> values, i8b record,
                text_reading_state &st, level_coder &coder, const text_pedigree &ped, const text_filter &filter,
                text_record &out)
      : eh_(eh), in_(in), gd_(*in.gd), f_(f), values_(values), record_(record), st_(st), coder_(coder),
        ped_(ped), filter_(filter), out_(out) {}

  void run();

private:
  bool fetch();
  void take_line();
  bool plain_record();
  bool ask(i8b k, std::string_view token, bool converted);
  [[gnu::always_inline]] bool two_reals(real_token a, real_token b);
  [[gnu::noinline]] bool reals_alone(real_token a, real_token b);
  [[gnu::always_inline]] bool resolve();
  bool fetch_line(bool normalise, bool direct = false);
  bool next_token(std::size_t &pos, std::size_t &start, std::string_view &token, i8b &column);
  void normalise_plain_line();
  [[gnu::noinline, gnu::cold]] void plan_fields();
  void prefetch_levels();
  void free_format();
  void fixed_format();
  // The token's value into field k; false when the record ends (error set or handler terminated).
  // `room`: the characters that can be read from the token's start (8 or more: numbers are read a word
  // at a time).
  bool token_value(i8b k, std::string_view token, i8b column, std::size_t room = 0);
  void fail(i8b k, i8b column) {
    out_.error_field = k;
    out_.error_column = column;
  }
  // Keyed factor c codes integer values.
  bool integer_factor(i2b c) const {
    return c >= 1 && f_.FLLKEY != nullptr && c <= f_.FLLKEY->ubound(2) &&
           (*f_.FLLKEY)(5, c) == keyed_integer_factor;
  }
  // A short whole number the coder knows already (most are): its level into x after one look-up.
  bool known_level(i2b c, std::string_view token, std::size_t room, wp &x) const {
    i8b v = 0;
    if (!short_whole(token, room, v))
      return false;
    const i8b level = coder_.known_integer(c, v);
    if (level > 0)
      x = static_cast<wp>(level);
    return level > 0;
  }
  // A label of at most 16 characters the coder knows already: its level into x after one look-up.
  bool known_label(i2b c, std::string_view token, std::size_t room, wp &x) const {
    if (token.size() > 16 || missing_token(token))
      return false;
    const short_label w = short_label_words(token, room);
    const i8b level = coder_.known_label(c, label_hash(w), w);
    if (level > 0)
      x = static_cast<wp>(level);
    return level > 0;
  }
  i2b kind(i8b k) const {
    return k <= static_cast<i8b>(f_.kinds.size()) ? f_.kinds[static_cast<std::size_t>(k - 1)] : i2b{0};
  }
  wp &value(i8b k) { return values_[static_cast<std::size_t>(k)]; }

  error_handler &eh_;
  text_input &in_;
  gtline_data &gd_;
  const text_fields &f_;
  std::span<wp> values_;
  i8b record_;
  text_reading_state &st_;
  level_coder &coder_;
  const text_pedigree &ped_;
  const text_filter &filter_;
  text_record &out_;
  bool plain_ = false; // st_.line is a plain line as read (not normalised), cut into st_.tokens
  bool fetched_ = false; // the record's first line is in gd_.line already (plain_record read it)
  // The values and labels of a plain record that the coder did not know when asked: field, factor and
  // the value or label's words. (No initial values: the array is set up for each record read, not
  // cleared.)
  struct lookup {
    i8b field;
    i2b factor;
    bool label;
    i8b value;
    std::uint64_t hash, low, high;
    const char *text; // the token, in the line
    std::uint32_t length;
  };
  std::array<lookup, 16> lookups_;
  std::size_t pending_ = 0;
};

// The next piece of a line into st.line; false at the end of the input or after a failure.
bool record_reader::fetch() {
  if (out_.fields_read > 0 && !gd_.record_pending)
    ++out_.extra_lines;
  if (st_.held) {
    st_.held = false;
    st_.line.swap(st_.held_line);
    return true;
  }
  if (fetched_) {
    fetched_ = false;
  } else {
    i8b end = 0;
    gtline(eh_, false, gd_, *in_.unit, in_.file_name, end, in_.hash_is_normal);
    if (eh_.terminate || end != 0)
      return false;
  }
  take_line();
  return true;
}

// The line the line reader holds into st.line, with one blank after its last non-blank character.
void record_reader::take_line() {
  const std::size_t n = static_cast<std::size_t>(std::clamp<i8b>(gd_.line_length, 0, gtline_line_length));
  st_.line.assign(rtrim_view(std::string_view(gd_.line).substr(0, n)));
  st_.line.push_back(' ');
}

// The common record in one pass over the line as the line reader holds it, with no copy: one line of
// exactly NF plain fields (CSV: each ended by its comma, the last by the line's end, blanks around a
// field's text passed over; free format: separated by blanks and commas; fields wholly in double
// quotes), each a decimal of at most 19 digits in a field of reals or a level of an integer or label
// factor (a new one coded as token_value codes it, once the whole line has been read). True when the
// record was read so (or the input ended, or the handler terminated); false, with the line left for
// fetch, for any other line. What a false return may leave: values of fields the general reading
// rewrites, levels coded that it would code the same, and the levels of known factors past a real
// field that cannot be read (the general reading ends the record there, and its failure ends the
// reading, so they are never used).
bool record_reader::plain_record() {
  const i8b NF = f_.NF;
  if (!in_.plain_lines_direct || !st_.one_pass || st_.semicolon || st_.held || gd_.record_pending ||
      (st_.csv && record_ < 2))
    return false;
  i8b end = 0;
  gtline(eh_, false, gd_, *in_.unit, in_.file_name, end, in_.hash_is_normal);
  if (eh_.terminate || end != 0)
    return true;
  fetched_ = true;
  const std::string &line = gd_.line;
  // The line's text without trailing blanks.
  const auto used = static_cast<std::size_t>(std::clamp<i8b>(gd_.line_length, 0, gtline_line_length));
  std::size_t body = std::min(line.size(), used);
  // Most lines come with the one blank the line reader puts after them.
  if (body >= 2 && line[body - 1] == ' ' && line[body - 2] != ' ')
    --body;
  else
    body = rtrim_view(std::string_view(line.data(), body)).size();
  // The runs are found 64 characters at a time from any point up to the line's end.
  if (gd_.record_pending || body + 128 > line.size())
    return false;
  const bool csv = st_.csv;
  const line_stops ends(line.data(), body, !in_.hash_is_normal);
  const unsigned char *const reads = st_.field_reads.data();
  const char *const text = line.data();
  std::size_t p = 0;
  // A field in full from p: blanks before or after its text, a field in quotes, the last field. `e`
  // comes as the end of the run from p.
  const auto field = [&](i8b k, std::size_t p, std::size_t &e, std::string_view &token, bool &converted) {
    const std::size_t start = p;
    if (!csv) {
      while (p < body && (text[p] == ' ' || text[p] == ','))
        ++p;
    } else if (text[p] == ' ') {
      // Blanks before a field's text are passed over (a field of blanks only is left to normalisation).
      p = blanks_end(text, p, body);
      if (p >= body || text[p] == ',')
        return false;
    }
    if (p != start)
      e = ends.within(p);
    token = std::string_view(text + p, e - p);
    // A field wholly in double quotes: its blanks read "_", and in free format its commas ";".
    if (e == p && text[p] == '"') {
      for (e = p + 1;; ++e) {
        e = ends.within(e);
        if (e >= body || text[e] == '"')
          break;
        if (!(text[e] == ' ' && (!csv || st_.blanks_noted)) && !(text[e] == ',' && !csv))
          return false;
        converted = true;
      }
      if (e >= body || e == p + 1)
        return false;
      token = std::string_view(text + p + 1, e - p - 1);
      ++e;
    }
    if (token.empty() || e > body)
      return false;
    // Blanks after a CSV field's text, before its comma: normalisation moves the comma over them.
    if (csv && text[e] == ' ' && e < body) {
      e = blanks_end(text, e, body);
      if (e >= body || text[e] != ',' || e + 1 >= body || text[e + 1] == ',')
        return false;
    }
    // The field's end: its comma (CSV) or a separator, and after the last field the line's end.
    const bool ended = k < NF ? text[e] == ',' || (!csv && text[e] == ' ')
                              : e == body || (!csv && blank_or_commas(text + e, body - e));
    return ended && (!converted || reads[static_cast<std::size_t>(k - 1)] == read_label);
  };
  const char separator = csv ? ',' : ' '; // besides the comma
  real_token held{};                      // a real field not yet converted
  bool holding = false;                   // held is one
  for (i8b k = 1; k <= NF; ++k) {
    std::size_t e = ends.within(p);
    std::string_view token(text + p, e - p);
    bool converted = false;
    // The common field: ordinary characters up to its separator (in a CSV line its comma), the last
    // one up to the line's end.
    if (!(e > p && (k < NF ? e < body && (text[e] == ',' || text[e] == separator) : e == body)) &&
        !field(k, p, e, token, converted))
      return false;
    if (reads[static_cast<std::size_t>(k - 1)] == read_real) {
      // Converted two at a time (128 characters can be read past the line's end, so the word reads need
      // no check).
      const real_token t{token.data(), static_cast<std::uint32_t>(token.size()),
                         static_cast<std::uint32_t>(k)};
      if (!holding) {
        held = t;
        holding = true;
      } else if (holding = false; !two_reals(held, t)) {
        return false;
      }
    } else if (!ask(k, token, converted)) {
      return false;
    }
    p = e + 1;
  }
  // The last one of an odd count is converted as a pair with itself.
  if ((holding && !two_reals(held, held)) || !resolve())
    return eh_.terminate;
  fetched_ = false;
  out_.fields_read = NF;
  ++st_.one_pass_records;
  return true;
}

// The values of two real fields of a plain record (one when both are the same), together where both
// are short unsigned decimals; false when one is no decimal of at most 19 digits.
inline bool record_reader::two_reals(real_token a, real_token b) {
  return two_short_decimals(a, b, value(a.field), value(b.field), gd_.line.data()) || reals_alone(a, b);
}

// two_reals for any other pair: each in turn.
bool record_reader::reals_alone(real_token a, real_token b) {
  const auto one = [&](real_token t) {
    const std::string_view token(t.text, t.length);
    wp &x = value(t.field);
    return short_decimal(token, 128, x) || plain_decimal(token, x);
  };
  return one(a) && one(b);
}

// The level of a factor field of a plain record. A value or label the coder knows (most are) is
// stored at once; any other is put by for resolve, which codes it once the whole line has been read.
bool record_reader::ask(i8b k, std::string_view token, bool converted) {
  const i2b c = f_.kinds[static_cast<std::size_t>(k - 1)];
  i8b number = 0;
  short_label w;
  const bool label = st_.field_reads[static_cast<std::size_t>(k - 1)] != read_integer;
  std::uint64_t hash = 0;
  i8b level = 0;
  if (!label) {
    if (!short_whole(token, gd_.line.data(), number))
      return false;
    level = coder_.known_integer(c, number);
  } else {
    // "!" carries the record on to the next line.
    if (token.size() > 16 || missing_token(token) || token == "!")
      return false;
    w = short_label_words(token, 16);
    if (converted) {
      w.low = quoted_characters(w.low, !st_.csv);
      // A short label's second word is zero, which the conversion keeps.
      if (w.size > 8)
        w.high = quoted_characters(w.high, !st_.csv);
    }
    hash = label_hash(w);
    level = coder_.known_label(c, hash, w);
  }
  if (level > 0) [[likely]] {
    value(k) = static_cast<wp>(level);
    return true;
  }
  // A quoted label with blanks or commas is coded from its converted text: left to token_value.
  if (converted || pending_ == lookups_.size())
    return false;
  lookups_[pending_++] = {.field = k,
                          .factor = c,
                          .label = label,
                          .value = label ? static_cast<i8b>(w.size) : number,
                          .hash = hash,
                          .low = w.low,
                          .high = w.high,
                          .text = token.data(),
                          .length = static_cast<std::uint32_t>(token.size())};
  return true;
}

// The levels of the values and labels ask put by, in field order: each looked up again (an earlier
// one may have coded it) and, when still unknown, coded as token_value codes it. False when one is not
// coded, or the handler terminated.
inline bool record_reader::resolve() {
  const std::size_t n = pending_;
  pending_ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const lookup &l = lookups_[i];
    // A label's look-up holds its length in `value`.
    i8b level =
        l.label
            ? coder_.known_label(l.factor, l.hash,
                                 {.low = l.low, .high = l.high, .size = static_cast<std::size_t>(l.value)})
            : coder_.known_integer(l.factor, l.value);
    if (level <= 0) {
      bool bad = false;
      const std::string_view token(l.text, l.length);
      level = l.label ? coder_.code_label(eh_, token, l.field, l.factor)
                      : coder_.code_integer(eh_, token, l.factor, bad);
      if (eh_.terminate || bad || level <= 0)
        return false;
    }
    value(l.field) = static_cast<wp>(level);
  }
  return true;
}

// The next physical line, its pieces put back together (columns count from its start and a CSV field
// is not split between pieces), normalised when asked; a plain one is left as read when `direct`.
bool record_reader::fetch_line(bool normalise, bool direct) {
  plain_ = false;
  if (!fetch())
    return false;
  while (gd_.record_pending) {
    std::string whole_line = std::move(st_.line);
    const i8b at = gd_.record_end; // the next piece starts here
    if (!fetch()) {
      st_.line = std::move(whole_line);
      if (eh_.terminate)
        return false;
      break;
    }
    // The line ended in a piece of blanks, which the line reader passes over: this is the next line.
    if (!gd_.record_continued) {
      st_.held_line.swap(st_.line);
      st_.held = true;
      st_.line = std::move(whole_line);
      break;
    }
    whole_line.resize(static_cast<std::size_t>(std::max<i8b>(at, 0)), ' ');
    whole_line += st_.line;
    st_.line = std::move(whole_line);
  }
  if (!normalise)
    return true;
  // The first line of record 1 decides the CSV structure, so it is always normalised.
  if (direct && in_.plain_lines_direct && !st_.semicolon && (record_ >= 2 || !st_.csv) &&
      split_plain_line(st_.line, st_.csv, in_.hash_is_normal, st_.blanks_noted, st_.tokens)) {
    plain_ = true;
    return true;
  }
  rddata_mod::l_process_line(eh_, record_, st_.stored_fields, out_.fields_read, st_.line, false, st_.csv,
                             st_.semicolon, in_.hash_is_normal, st_.scratch, &st_.blanks_noted);
  return !eh_.terminate;
}

// A plain line as its normalisation leaves it (no message: a plain line gives none), for the reports
// that show the line of a failed field.
void record_reader::normalise_plain_line() {
  if (!plain_)
    return;
  plain_ = false;
  rddata_mod::l_process_line(eh_, record_, st_.stored_fields, out_.fields_read, st_.line, false, st_.csv,
                             st_.semicolon, in_.hash_is_normal, st_.scratch, &st_.blanks_noted);
}

// The token after `pos` in the current line (for a plain line `pos` counts its tokens), with its start
// in the line and its column in the normalised line; false at the end of the line.
bool record_reader::next_token(std::size_t &pos, std::size_t &start, std::string_view &token, i8b &column) {
  if (plain_) {
    if (pos >= st_.tokens.size())
      return false;
    const plain_token &t = st_.tokens[pos++];
    start = t.start;
    token = t.length == 0 ? std::string_view("*") : std::string_view(st_.line).substr(t.start, t.length);
    column = static_cast<i8b>(t.column);
    return true;
  }
  const std::string_view line = st_.line;
  start = pos;
  while (start < line.size() && line[start] == ' ')
    ++start;
  if (start == line.size())
    return false;
  std::size_t end = start;
  while (end < line.size() && line[end] != ' ')
    ++end;
  token = line.substr(start, end - start);
  column = static_cast<i8b>(start) + 1;
  pos = end;
  return true;
}

bool record_reader::token_value(i8b k, std::string_view token, i8b column, std::size_t room) {
  wp &x = value(k);
  if (filter_.field == k && !filter_.text.empty()) {
    out_.filter_result = filter_reached;
    if ((token == filter_.text) != filter_.excludes)
      out_.filter_result = filter_matched;
  }
  if (missing_token(token)) {
    x = missing_value;
    return true;
  }
  const i2b c = kind(k);
  if (c == 0 || c < -1000) {
    if (static_cast<unsigned char>(token.front()) > '9') {
      eh_.eht_add({.message = "Maybe you want !A !L qualifiers for this factor: " + std::string(token),
                   .etype = ehs_notice});
      fail(k, column);
      return false;
    }
    // A plain decimal (most are) is read in place; anything else by the full conversion.
    if (!short_decimal(token, room, x) && !plain_decimal(token, x) && !rddata_mod::text_real(token, x)) {
      x = missing_value;
      fail(k, column);
      return false;
    }
    return true;
  }
  if (c == -2 || c == -3) {
    x = rddata_mod::l_datetime(eh_, token, c);
    if (is_missing_value(x)) {
      if (st_.failed_dates++ < 4)
        eh_.eht_add({.message = "error parsing !DATE (!TIME) field " + to_string_integer_i8b(k) + " of record " +
                                to_string_integer_i8b(record_) + " \"" + std::string(token) + "\"",
                     .ecode = ehc_invalid_syntax});
    }
    return true;
  }
  if (c == slot_pedigree) {
    std::string text(token);
    if (ped_.upcase)
      to_upper_case(text);
    const std::string name = text;
    text.push_back(' ');
    i8b code = 0;
    bool added = false;
    if (ped_.ids != nullptr)
      aipack(eh_, text, *ped_.ids, code, added, st_.pedigree_failures);
    if (eh_.terminate)
      return false;
    if (ped_.ids == nullptr || st_.pedigree_failures > 0 || added) {
      eh_.eht_add({.message = name + "  was not present in the pedigree", .etype = ehs_error, .terminate = false});
      // Where the identity table is out of order, a lookup can miss an identity that is there.
      if (ped_.ids != nullptr && ped_.ids->sort_index.allocated()) {
        normalise_plain_line();
        const farray1<i8b> &order = ped_.ids->sort_index;
        const i8b n = std::min(ped_.ids->n, order.size());
        std::string previous;
        i8b previous_code = 0;
        const std::string context(std::string_view(st_.line).substr(static_cast<std::size_t>(column - 1), 21));
        for (i8b i = 1; i <= n; ++i) {
          i8b length = 0;
          const i8b code_i = order(i);
          std::string label = aipstr(ped_.keys, length, code_i, ped_.mode_or_base, ped_.ids->n);
          label.resize(24, ' ');
          if (i > 1 && previous > label)
            eh_.eht_add({.message = justify_string(to_string_integer_i8b(i), 7) + " " +
                                    justify_string(to_string_integer_i8b(previous_code), 7) + " " +
                                    justify_string(to_string_integer_i8b(code_i), 7) + " " +
                                    justify_string(previous, 20) + " " + justify_string(label, 20) + " " + context,
                         .etype = ehs_continuation});
          previous = std::move(label);
          previous_code = code_i;
        }
      }
      fail(k, column);
      return false;
    }
    x = static_cast<wp>(code);
    return true;
  }
  // A keyed factor.
  i8b level = 0;
  if (integer_factor(c)) {
    if (known_level(c, token, room, x))
      return true;
    bool bad = false;
    level = coder_.code_integer(eh_, token, c, bad);
    if (bad) {
      fail(k, column);
      return false;
    }
  } else {
    level = coder_.code_label(eh_, token, k, c);
  }
  if (eh_.terminate || level == 0) {
    fail(k, column);
    return false;
  }
  x = static_cast<wp>(level);
  return true;
}

// How each field of a plain record is read in free_format's own loop, and what else of the reading is
// fixed for the file.
void record_reader::plan_fields() {
  const std::size_t NF = static_cast<std::size_t>(std::max<i8b>(f_.NF, 0));
  st_.planned = true;
  st_.fixed_layout = f_.format != nullptr && f_.format->allocated() && f_.format->extent(2) >= 1 &&
                     (*f_.format)(2, 1) >= 1;
  st_.field_reads.assign(NF, read_general);
  st_.fast_fields = NF > 0 && f_.skips.empty();
  for (std::size_t k = 0; k < NF; ++k) {
    const i2b c = kind(static_cast<i8b>(k) + 1);
    if (c == 0 || c < -1000)
      st_.field_reads[k] = read_real;
    else if (integer_factor(c))
      st_.field_reads[k] = read_integer;
    else if (c >= 1)
      st_.field_reads[k] = read_label;
    st_.fast_fields = st_.fast_fields && st_.field_reads[k] != read_general;
  }
  st_.one_pass = st_.fast_fields && !st_.fixed_layout && (filter_.field == 0 || filter_.text.empty());
}

// The level cells of the factors of a plain line, asked for ahead of their look-ups (a large factor's
// table is read at random, so each look-up would wait for memory): all of a record's look-ups then
// wait together. Field k is token k when no field skips tokens.
void record_reader::prefetch_levels() {
  if (!plain_ || !f_.skips.empty())
    return;
  const std::size_t n = std::min(st_.tokens.size(), st_.field_reads.size());
  const char *const text = st_.line.data();
  const std::size_t size = st_.line.size();
  for (std::size_t k = 0; k < n; ++k) {
    const plain_token &t = st_.tokens[k];
    const std::string_view token(text + t.start, t.length);
    if (st_.field_reads[k] == read_integer) {
      if (i8b v = 0; short_whole(token, size - t.start, v))
        coder_.prefetch_integer(f_.kinds[k], v);
    } else if (st_.field_reads[k] == read_label && t.length >= 1 && t.length <= 16) {
      coder_.prefetch_label(f_.kinds[k], label_hash(short_label_words(token, size - t.start)));
    }
  }
}

void record_reader::free_format() {
  const i8b NF = f_.NF;
  std::size_t pos = 0;
  bool fresh = true;  // no token taken from this line yet
  i8b pending = -2;   // tokens still to pass before the next field; -2: not worked out yet
  i8b k = 0;
  const auto next_line = [&]() {
    if (!fetch_line(true, true))
      return false;
    pos = 0;
    fresh = true;
    return true;
  };
  // A plain line with no tokens to pass over: token k is field k, up to a continuation mark.
  if (plain_ && f_.skips.empty()) {
    const std::size_t n = std::min(st_.tokens.size(), st_.field_reads.size());
    const unsigned char *const reads = st_.field_reads.data();
    const char *const text = st_.line.data();
    const std::size_t size = st_.line.size();
    for (; pos < n; ++pos) {
      const plain_token &t = st_.tokens[pos];
      if (t.length == 1 && text[t.start] == '!')
        break;
      out_.fields_read = ++k;
      fresh = false;
      // An empty field reads "*", which is not in the line.
      const std::string_view token =
          t.length == 0 ? std::string_view("*") : std::string_view(text + t.start, t.length);
      const std::size_t room = t.length == 0 ? 0 : size - t.start;
      // A short number in a field of reals, or a known integer level or label, is stored here as
      // token_value would store it (a short number is no missing-value token and no label).
      if (k != filter_.field) {
        wp &x = value(k);
        switch (reads[pos]) {
        case read_real:
          if (short_decimal(token, room, x))
            continue;
          break;
        case read_integer:
          if (known_level(f_.kinds[pos], token, room, x))
            continue;
          break;
        case read_label:
          if (t.length > 0 && known_label(f_.kinds[pos], token, room, x))
            continue;
          break;
        default:
          break;
        }
      }
      if (!token_value(k, token, static_cast<i8b>(t.column), room))
        return;
    }
  }
  while (k < NF) {
    // The next token: one scan serves the end-of-line test and the token.
    std::size_t start = 0;
    std::string_view token;
    i8b column = 0;
    if (!next_token(pos, start, token, column)) {
      if (st_.csv) {
        for (i8b j = k + 1; j <= NF; ++j)
          value(j) = missing_value;
        out_.fields_read = NF;
        ++st_.csv_completed;
        return;
      }
      if (!next_line())
        return;
      continue;
    }
    if (pending == -2) {
      const i8b s = k < static_cast<i8b>(f_.skips.size()) ? f_.skips[static_cast<std::size_t>(k)] : 0;
      pending = std::max<i8b>(s, 0);
      // A field that already starts a fresh line is read there: moving again would lose a line.
      if (s < 0 && !fresh) {
        if (!next_line())
          return;
        continue;
      }
    }
    fresh = false;
    if (pending > 0) {
      --pending;
      continue;
    }
    ++k;
    out_.fields_read = k;
    pending = -2;
    if (token == "!") {
      if (k < NF) {
        --k;
        out_.fields_read = k;
        pending = 0;
        std::fill(st_.line.begin() + static_cast<std::ptrdiff_t>(start), st_.line.end(), ' ');
        pos = plain_ ? st_.tokens.size() : st_.line.size();
        continue;
      }
      value(k) = missing_value;
      return;
    }
    if (!token_value(k, token, column, st_.line.size() - std::min(start, st_.line.size())))
      return;
  }
}

void record_reader::fixed_format() {
  const farray2<i8b> &F = *f_.format;
  std::string field;
  for (i8b k = 1; k <= f_.NF; ++k) {
    out_.fields_read = k;
    const i8b c1 = F(1, k), c2 = F(2, k);
    for (i8b a = 0; a < c1 / 10; ++a)
      if (!fetch_line(false))
        return;
    const i8b S = c2 / 10000, W = (c2 / 100) % 100, D = c2 % 100;
    wp &x = value(k);
    x = missing_value;
    if (W <= 0 || S + W < 0 || S < 0) {
      eh_.eht_add({.message = "unexpected values for IC and ID in RDDATA", .etype = ehs_internal});
      if (eh_.terminate)
        return;
      continue;
    }
    const std::string_view line = st_.line;
    field.assign(static_cast<std::size_t>(W), ' ');
    if (static_cast<std::size_t>(S) < line.size())
      line.copy(field.data(), std::min<std::size_t>(static_cast<std::size_t>(W), line.size() - static_cast<std::size_t>(S)),
                static_cast<std::size_t>(S));
    const i8b column = S + 1;
    if (is_blank(field)) {
      if (c1 % 10 == 0)
        x = 0.0;
      continue;
    }
    if (field.find('*') != std::string::npos)
      continue;
    if (const std::size_t na = field.find("NA"); na != std::string::npos) {
      if ((na == 0 || field[na - 1] == ' ') && blank_from(field, na + 2))
        continue;
      // "NA" in another form: the field cannot be read (the record is not kept half read).
      fail(k, column);
      return;
    }
    if (D > 0 && field.find('.') == std::string::npos)
      field.insert(field.size() - static_cast<std::size_t>(std::min(D, W)), 1, '.');
    const std::size_t first = field.find_first_not_of(' ');
    const std::size_t last = field.find(' ', first);
    const std::string_view token = std::string_view(field).substr(first, last == std::string::npos ? std::string::npos : last - first);
    const i2b c = kind(k);
    if (c == 0 || c < -1000) {
      if (filter_.field == k && !filter_.text.empty()) {
        out_.filter_result = filter_reached;
        if ((token == filter_.text) != filter_.excludes)
          out_.filter_result = filter_matched;
      }
      if (!rddata_mod::text_real(token, x)) {
        x = missing_value;
        fail(k, column);
        return;
      }
      continue;
    }
    if (!token_value(k, rtrim_view(std::string_view(field).substr(first)), column))
      return;
  }
}

void record_reader::run() {
  out_ = text_record{};
  if (record_ < 2)
    coder_.build_indexes(eh_, f_.NF);
  if (eh_.terminate)
    return;
  // Every record starts on a new physical line.
  while (gd_.record_pending) {
    i8b end = 0;
    gtline(eh_, false, gd_, *in_.unit, in_.file_name, end, in_.hash_is_normal);
    if (eh_.terminate || end != 0)
      return;
  }
  // What is fixed for the file is worked out on its first record.
  if (record_ < 2 || !st_.planned ||
      st_.field_reads.size() != static_cast<std::size_t>(std::max<i8b>(f_.NF, 0)))
    plan_fields();
  const bool fixed = st_.fixed_layout;
  if (!fixed && plain_record())
    return;
  if (!fetch_line(true, !fixed))
    return;
  if (fixed) {
    fixed_format();
  } else {
    prefetch_levels();
    free_format();
  }
  // The read-error report shows the line as normalised.
  if (out_.error_field != 0 && !eh_.terminate)
    normalise_plain_line();
}

} // namespace

void rddata(error_handler &eh, text_input &in, const text_fields &fields, std::span<wp> values, i8b record,
            text_reading_state &st, level_coder &coder, const text_pedigree &pedigree, const text_filter &filter,
            text_record &out) {
  eht_scope scope(eh, "RDDATA");
  record_reader reader(eh, in, fields, values, record, st, coder, pedigree, filter, out);
  reader.run();
}

} // namespace ondrel
