// One genotype record of a marker file: the key, the skipped fields and the marker values, coded into
// the genotype's words.
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/markers/marker_reader.hpp"
#include "json_access/marker_data_type.hpp"
#include "model_description/directives/inintr.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ondrel {

namespace {

std::string line_part(const marker_reader &rd, i8b from, i8b to) {
  from = std::max<i8b>(from, 1);
  to = std::min<i8b>(to, static_cast<i8b>(rd.gd.line.size()));
  return to < from
             ? std::string()
             : rd.gd.line.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(to - from + 1));
}

bool is_separator(char c) {
  return c == ' ' || c == ',' || c == '\t';
}

// Passes one field from p: blanks and at most one comma, then the field's characters. p is left on the
// separator after the field, where the next value is read from.
void l_fldskip(const marker_reader &rd, i8b &p) {
  const i8b end = rd.line_length();
  ++p;
  while (p < end && rd.at(p) == ' ')
    ++p;
  if (p < end && rd.at(p) == ',') {
    ++p;
    while (p < end && rd.at(p) == ' ')
      ++p;
    if (p < end && rd.at(p) == ',') { // an empty field
      --p;
      return;
    }
  }
  while (p < end && rd.at(p) != ' ' && rd.at(p) != ',')
    ++p;
}

// The code of a value in range; -1 for a value stored as missing.
i8b value_code(const marker_reader &rd, wp value) {
  if (value == missing_value || value < rd.range1 || value > rd.range2)
    return -1;
  const wp scaled = 2.0 * (value - rd.range1) / (rd.range2 - rd.range1) / static_cast<wp>(rd.md.step);
  return static_cast<i8b>(std::floor(scaled + 0.5)); // not negative: halves go up
}

// Code widths and codes per word are powers of two: slots by shifts and masks.
void write_slot(marker_reader &rd, i8b *column, i8b k, i8b code) {
  const i8b b = rd.md.smode;
  const int shift = static_cast<int>((k & (rd.md.values_per_word - 1)) * b);
  auto &word = reinterpret_cast<std::uint64_t &>(column[(k - 1) >> rd.word_shift]);
  const std::uint64_t mask = ((std::uint64_t{1} << b) - 1) << shift;
  word = (word & ~mask) | ((static_cast<std::uint64_t>(code) << shift) & mask);
}

// A code of a valid value: the extremes follow it into its slot.
void write_code(marker_reader &rd, i8b *column, i8b k, i8b code) {
  rd.min_code = std::min(rd.min_code, code);
  rd.max_code = std::max(rd.max_code, code);
  write_slot(rd, column, k, code);
}

i8b real_word(float x) {
  return static_cast<i8b>(static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(x)));
}

// Stores value k of the record: a real in its word, or its code (missing code when out of range).
void store_value(marker_reader &rd, i8b *column, i8b k, i8b iv, wp value) {
  marker_data &md = rd.md;
  if (md.smode == 32) {
    column[k - 1] = real_word(static_cast<float>(value));
    rd.min_value = std::min(rd.min_value, value);
    rd.max_value = std::max(rd.max_value, value);
    if (value == missing_value)
      ++rd.missing;
    return;
  }
  i8b code = value_code(rd, value);
  if (code < 0) {
    // One notice per value met out of range, for nine values at most; missing tokens are no news.
    if (value != missing_value && rd.noticed.size() < 9 &&
        std::find(rd.noticed.begin(), rd.noticed.end(), iv) == rd.noticed.end()) {
      rd.noticed.push_back(iv);
      rd.eh.eht_add({.message = "markers coded " + itext(iv) + " treated as missing, " +
                                "use !RANGE min max  if this value is to be included",
                     .etype = ehs_notice});
    }
    ++rd.missing;
    if (rd.first_missing_code == 0)
      rd.first_missing_code = iv;
    code = md.levels;
    write_slot(rd, column, k, code);
    return;
  }
  write_code(rd, column, k, code);
}

// Runs of values in range on the current piece, from marker k at p, coded without calls or copies: a
// lone 0, 1 or 2 between two equal separators, or a packed character. Each slot is written once into
// the zeroed column. The run stops short of the piece's last value, at a value the general path must
// see, or after the last marker; the next marker is returned.
i8b coded_run(marker_reader &rd, i8b *column, i8b k, i8b &p) {
  const marker_data &md = rd.md;
  const char *s = rd.gd.line.data() - 1; // s[q] is character q
  const i8b length = std::min<i8b>(rd.line_length(), static_cast<i8b>(rd.gd.line.size()));
  const i8b m = md.markers;
  const auto slot_mask = static_cast<std::uint64_t>(md.values_per_word - 1);
  const auto bits = static_cast<std::uint64_t>(md.smode);
  const int shift = rd.word_shift;
  auto *word = reinterpret_cast<std::uint64_t *>(column);
  const i8b *codes = rd.char_code.data();
  i8b low = rd.min_code, high = rd.max_code;
  // The codes of one word gather in a register and go to memory when the run leaves the word.
  i8b at = (k - 1) >> shift;
  std::uint64_t gathered = 0;
  const auto put = [&](i8b kk, i8b code) {
    if (const i8b w = (kk - 1) >> shift; w != at) {
      word[at] |= gathered;
      gathered = 0;
      at = w;
    }
    gathered |= static_cast<std::uint64_t>(code) << ((static_cast<std::uint64_t>(kk) & slot_mask) * bits);
  };
  const auto seen = [&](i8b code) {
    low = std::min(low, code);
    high = std::max(high, code);
  };
  if (rd.packed) {
    for (; k <= m && p + 2 <= length;) { // p + 1 < length: not the line's end
      // Eight characters 0, 1 or 2 at once: no byte of x - '0's has its top bit set, nor does it after
      // adding 7D (a character below '0' wraps to a top bit, one above '2' reaches one).
      if (k + 7 <= m && p + 9 <= length) {
        std::uint64_t x;
        std::memcpy(&x, s + p + 1, 8);
        const std::uint64_t t = x - 0x3030303030303030u;
        if (((t | (t + 0x7D7D7D7D7D7D7D7Du)) & 0x8080808080808080u) == 0) {
          i8b c[8], all = 0;
          for (int q = 0; q < 8; ++q)
            all |= c[q] = codes['0' + ((t >> (8 * q)) & 3)];
          if (all >= 0) {
            for (int q = 0; q < 8; ++q) {
              put(k + q, c[q]);
              seen(c[q]);
            }
            k += 8;
            p += 8;
            continue;
          }
        }
      }
      const i8b code = codes[static_cast<unsigned char>(s[p + 1])];
      if (code < 0)
        break;
      put(k, code);
      seen(code);
      ++k;
      ++p;
    }
  } else {
    // Codes of 8 bits fill a word with four markers, the first in slot 1.
    const bool four = md.values_per_word == 4;
    // Codes a multiple of the digit (0, a, 2a: the default range) fill a word by one product.
    const i8b a = codes[static_cast<unsigned char>('1')];
    const bool linear = four && codes[static_cast<unsigned char>('0')] == 0 && a >= 1 && a <= 127 &&
                        codes[static_cast<unsigned char>('2')] == 2 * a;
    for (; k <= m && p + 2 <= length;) { // p + 2 <= length: not the line's end
      const char c = s[p];
      if (c != ' ' && c != ',')
        break;
      if (linear && ((k - 1) & 3) == 0 && k + 3 <= m && p + 8 <= length) {
        word[at] |= gathered;
        gathered = 0;
        const i8b k0 = k;
        // Digits of the run: any 1 or 2 in the lanes' bits 0 and 1, any 0 in `zero`.
        std::uint64_t digits = 0, zero = 0;
        const std::uint64_t cc =
            static_cast<std::uint64_t>(static_cast<unsigned char>(c)) * 0x0100010001000100u;
        constexpr std::uint64_t units = 0x0001000100010001u;
        for (; k + 3 <= m && p + 8 <= length; k += 4, p += 8) {
          std::uint64_t x;
          std::memcpy(&x, s + p + 1, 8);
          const std::uint64_t t = (x & 0x00FF00FF00FF00FFu) - 0x0030003000300030u;
          if ((x & 0xFF00FF00FF00FF00u) != cc || ((t | (t + 0x007D007D007D007Du)) & 0xFF80FF80FF80FF80u) != 0)
            break;
          digits |= t;
          zero |= ~(t | (t >> 1)) & units;
          // d0 | d1 << 8 | d2 << 16 | d3 << 24, then slot 0 takes d3.
          std::uint64_t u = (t | (t >> 8)) & 0x0000FFFF0000FFFFu;
          u = (u | (u >> 16)) & 0xFFFFFFFFu;
          word[(k - 1) >> shift] = static_cast<std::uint64_t>(a) * (((u << 8) | (u >> 24)) & 0xFFFFFFFFu);
        }
        if (zero != 0)
          seen(0);
        if ((digits & units) != 0)
          seen(a);
        if ((digits & (units << 1)) != 0)
          seen(2 * a);
        at = (k - 1) >> shift;
        if (k != k0)
          continue;
      }
      // Four values at once: digits 0, 1 or 2 in the even bytes of x, each followed by the separator
      // c; lanes of 16 bits take the digits less '0' without borrows between them.
      if (k + 3 <= m && p + 8 <= length) {
        std::uint64_t x;
        std::memcpy(&x, s + p + 1, 8);
        const std::uint64_t t = (x & 0x00FF00FF00FF00FFu) - 0x0030003000300030u;
        if ((x & 0xFF00FF00FF00FF00u) ==
                static_cast<std::uint64_t>(static_cast<unsigned char>(c)) * 0x0100010001000100u &&
            ((t | (t + 0x007D007D007D007Du)) & 0xFF80FF80FF80FF80u) == 0) {
          const i8b c0 = codes['0' + (t & 3)], c1 = codes['0' + ((t >> 16) & 3)],
                    c2 = codes['0' + ((t >> 32) & 3)], c3 = codes['0' + ((t >> 48) & 3)];
          if ((c0 | c1 | c2 | c3) >= 0) {
            if (four && ((k - 1) & 3) == 0) {
              if (const i8b w = (k - 1) >> shift; w != at) {
                word[at] |= gathered;
                gathered = 0;
                at = w;
              }
              gathered |= static_cast<std::uint64_t>(c3) | static_cast<std::uint64_t>(c0) << 8 |
                          static_cast<std::uint64_t>(c1) << 16 | static_cast<std::uint64_t>(c2) << 24;
            } else {
              put(k, c0);
              put(k + 1, c1);
              put(k + 2, c2);
              put(k + 3, c3);
            }
            seen(std::min(std::min(c0, c1), std::min(c2, c3)));
            seen(std::max(std::max(c0, c1), std::max(c2, c3)));
            k += 4;
            p += 8;
            continue;
          }
        }
      }
      const char d = s[p + 1];
      if (s[p + 2] != c || d < '0' || d > '2')
        break;
      const i8b code = codes[static_cast<unsigned char>(d)];
      if (code < 0)
        break;
      put(k, code);
      seen(code);
      ++k;
      p += 2;
    }
  }
  if (at < rd.words)
    word[at] |= gathered;
  rd.min_code = low;
  rd.max_code = high;
  return k;
}

// The values of a genotype ran out at the end of input: the rest are missing.
void store_rest_missing(marker_reader &rd, i8b *column, i8b k) {
  marker_data &md = rd.md;
  for (; k <= md.markers; ++k) {
    if (md.smode == 32)
      column[k - 1] = real_word(static_cast<float>(missing_value));
    else
      write_slot(rd, column, k, md.levels);
    ++rd.missing;
  }
}

// Where a text key that starts at p ends (the separator after it): its first comma when the values are
// separated by commas, else its first blank or comma.
i8b key_end(const marker_reader &rd, i8b p) {
  i8b e = p;
  while (e < rd.line_length() && rd.at(e) != ',' && (rd.sep == ',' || rd.at(e) != ' '))
    ++e;
  return e;
}

// The separator of the values, from the first data line (whose tabs the line reader made commas). A
// run of blanks holding at most one comma separates two fields, so that a blank and a tab, or a stray
// tab in a blank-separated line, is one separator. The values are separated by commas when the runs
// after the first one holding a comma all hold one, and are at least as many as the runs of blanks
// alone: those can only be the blanks of a key such as "herd 12". Otherwise blanks separate them.
char value_separator(std::string_view line) {
  i8b blank_runs = 0, comma_runs = 0;
  bool comma_seen = false, blank_after_comma = false;
  std::size_t i = line.find_first_not_of(' ');
  while (i < line.size()) {
    const std::size_t run = line.find_first_of(" ,", i);
    if (run == std::string_view::npos)
      break;
    const std::size_t next = line.find_first_not_of(" ,", run);
    if (next == std::string_view::npos)
      break; // blanks after the last field
    const bool comma = line.substr(run, next - run).find(',') != std::string_view::npos;
    comma_runs += comma ? 1 : 0;
    blank_runs += comma ? 0 : 1;
    blank_after_comma = blank_after_comma || (comma_seen && !comma);
    comma_seen = comma_seen || comma;
    i = next;
  }
  return comma_runs > 0 && !blank_after_comma && comma_runs >= blank_runs ? ',' : ' ';
}

// First data line: separator and key kind; (after the key and skipped fields) the value layout.
void first_line_separator(marker_reader &rd) {
  rd.sep = value_separator(std::string_view(rd.gd.line)
                               .substr(0, static_cast<std::size_t>(std::clamp<i8b>(
                                              rd.line_length(), 0, static_cast<i8b>(rd.gd.line.size())))));
  if (rd.key_mode == marker_key_mode::numeric) {
    i8b p = 1;
    while (p < rd.line_length() && rd.at(p) == ' ')
      ++p;
    for (const i8b e = key_end(rd, p); p < e; ++p)
      if (rd.at(p) < '0' || rd.at(p) > '9') {
        rd.key_mode = marker_key_mode::text;
        break;
      }
  }
}

void first_line_layout(marker_reader &rd, i8b p) {
  const i8b from = std::clamp<i8b>(p, 1, std::max<i8b>(rd.line_length(), 1));
  const std::string_view rest(rd.gd.line.data() + from - 1,
                              static_cast<std::size_t>(rd.line_length() - from + 1));
  if (rest.find("-1") != std::string_view::npos) {
    if (rd.range1 == 0.0 && rd.range2 == 2.0) {
      rd.range1 = -1.0;
      rd.range2 = 1.0;
    }
    rd.packed = false;
  } else {
    // Only the characters of the line count: a short packed line is no separated one.
    // Only the characters of the line count, so that a short packed line is no separated one; a single
    // value reads the same either way.
    rd.packed = p + 2 < rd.line_length();
    for (i8b q = p + 1; q <= p + 10 && q < rd.line_length(); ++q)
      if (is_separator(rd.at(q)))
        rd.packed = false;
  }
  rd.eh.eht_add(
      {.message = "SNP data line begins: " + trimmed_text(line_part(rd, 1, p + 30)), .etype = ehs_notice});
  rd.first_line = false;
  if (rd.md.smode != 32)
    for (int c = 0; c < 256; ++c)
      rd.char_code[static_cast<std::size_t>(c)] = value_code(rd, static_cast<wp>(c - '0'));
}

// Passes the rest of a record cut into pieces whose end was not read. A record that ended right at a
// piece's end leaves no piece behind: the line read then is the next record's, and it is kept.
bool skip_record_rest(marker_reader &rd) {
  i8b skipped = 0;
  while (rd.gd.record_pending) {
    if (!rd.next_line())
      return false;
    if (!rd.gd.record_continued) {
      rd.line_held = true;
      break;
    }
    skipped += rd.line_length();
  }
  if (skipped > 1000)
    rd.eh.eht_add({.message = itext(skipped) + " characters skipped. Record ends: " +
                              line_part(rd, std::max<i8b>(rd.line_length(), 11) - 10, rd.line_length()),
                   .etype = ehs_note});
  return true;
}

void extra_fields_note(marker_reader &rd, i8b p) {
  const i8b n = rd.line_length();
  rd.eh.eht_add({.message = "check " + itext(rd.r) + " " + itext(p) + " " + itext(n) + ": " +
                            line_part(rd, 1, 10) + " ... " + line_part(rd, std::max<i8b>(p, 16) - 5, p - 1) +
                            "|" + line_part(rd, p, p + 5) + " ... " +
                            line_part(rd, std::max(std::max<i8b>(n, 25) - 10, p + 6), n),
                 .etype = ehs_note});
}

} // namespace

bool l_getmkrdata(marker_reader &rd, i8b *column) {
  marker_data &md = rd.md;
  error_handler &eh = rd.eh;
  if (!rd.line_held && rd.gd.record_pending && !skip_record_rest(rd))
    return !eh.terminate;
  if (rd.line_held)
    rd.line_held = false;
  else if (!rd.next_line())
    return !eh.terminate;
  if (rd.first_line)
    first_line_separator(rd);

  i8b p = 1;
  if (rd.key_mode == marker_key_mode::numeric) {
    i8b iv = 0;
    wp rv = 0.0;
    inintr(eh, rd.in.echo, p, iv, rv, nullptr, &rd.gd, rd.file);
    if (eh.terminate)
      return false;
  } else if (rd.key_mode == marker_key_mode::text) {
    while (p < rd.line_length() && rd.at(p) == ' ')
      ++p;
    const i8b e = key_end(rd, p);
    rd.key = line_part(rd, p, e - 1);
    rd.key.resize(16, ' ');
    p = e;
  }
  if (rd.in.echo && rd.r % 100 == 0)
    io_write_line(rd.in.res_unit, itext(rd.r) + " " + itext(rd.r) + " " + line_part(rd, 1, p));
  for (i8b f = 1; f <= rd.in.options.cskip; ++f)
    l_fldskip(rd, p);
  // A long record may be cut right after its key: the values start on the next piece.
  if (rd.gd.record_pending && p + 1 >= rd.line_length()) {
    if (!rd.next_line())
      return !eh.terminate;
    p = 0;
  }
  if (rd.first_line)
    first_line_layout(rd, p);

  std::fill_n(column, rd.words, i8b{0});
  // Packed lines read one character after p; without a key the first character is a value.
  if (rd.packed && rd.key_mode == marker_key_mode::none)
    p = 0;
  const bool coded = md.smode != 32;
  i8b k = 1;
  for (; k <= md.markers; ++k) {
    if (coded && (rd.r > 20 || k > 20)) {
      k = coded_run(rd, column, k, p);
      if (k > md.markers)
        break;
    }
    const bool line_end =
        rd.packed ? p + 1 >= rd.line_length()
                  : p + 2 > rd.line_length() && (p >= rd.line_length() || rd.at(p) == ' ' || rd.at(p) == ',');
    if (line_end) {
      if (rd.r == 1 && rd.count_assumed && !rd.gd.record_pending) {
        md.markers = k - 1;
        break;
      }
      if (!rd.gd.record_pending && rd.r <= 10)
        eh.eht_add({.message = "maybe there are only " + itext(k - 1) + " regressors", .etype = ehs_notice});
      if (!rd.next_line()) {
        if (eh.terminate)
          return false;
        eh.eht_add({.message = itext(k - 1) + " marker values found", .etype = ehs_note});
        store_rest_missing(rd, column, k);
        return false;
      }
      p = rd.packed ? 0 : 1;
    }
    i8b iv = 0;
    wp value = 0.0;
    if (rd.packed) {
      ++p;
      const auto c = static_cast<unsigned char>(rd.at(p));
      iv = static_cast<i8b>(c) - '0';
      value = static_cast<wp>(iv);
      if (coded && (rd.r > 20 || k > 20)) {
        const i8b code = rd.char_code[c];
        if (code >= 0) {
          write_code(rd, column, k, code);
          continue;
        }
      }
    } else {
      const char c = rd.at(p), d = rd.at(p + 1);
      if ((c == ' ' || c == ',') && rd.at(p + 2) == c && d >= '0' && d <= '2') {
        iv = d - '0';
        value = static_cast<wp>(iv);
        p += 2;
        const i8b code = rd.char_code[static_cast<unsigned char>(d)];
        if (coded && code >= 0 && (rd.r > 20 || k > 20)) {
          write_code(rd, column, k, code);
          continue;
        }
      } else {
        inintr(eh, rd.in.echo, p, iv, value, nullptr, &rd.gd, rd.file);
        if (eh.terminate)
          return false;
      }
    }
    if (k <= 20 && rd.r <= 20)
      rd.sample[static_cast<std::size_t>(k)] =
          static_cast<i8b>(2.0 * (static_cast<wp>(iv) - rd.range1) / (rd.range2 - rd.range1));
    if (k == 20 && rd.in.echo) {
      std::string text = line_part(rd, 1, 44) + to_string_integer_i8b(rd.r, 5) + " ";
      for (std::size_t s = 1; s <= 20; ++s)
        text += to_string_integer_i8b(rd.sample[s], s <= 2 ? 2 : 1);
      io_write_line(rd.in.res_unit, text);
    }
    store_value(rd, column, k, iv, value);
  }

  // Values end at a piece's end: whether the record goes on shows in the next piece.
  bool more = p + 1 < rd.line_length();
  if (!more && rd.gd.record_pending) {
    if (rd.next_line())
      more = rd.gd.record_continued;
    if (eh.terminate)
      return false;
    rd.line_held = !more && rd.line_length() > 0;
    if (more)
      p = 0;
  }
  if (more) {
    if (rd.extra < 10)
      extra_fields_note(rd, p);
    ++rd.extra;
  }
  return false;
}

} // namespace ondrel
