/*
 * Turns an identity code into a blank-padded label of at least 256 characters. Depending on
 * mode_or_base, the keys are read as integers, as pairs of integers or as packed names found
 * through a header per code; codes outside 1..n never touch them.
 */
#include "pedigree/identity_labels.hpp"

#include "foundation/to_string_utilities.hpp"

#include <algorithm>

namespace ondrel {

namespace {

constexpr std::size_t label_length = 256;

// `text` right-justified in `width` characters, or whole when it is wider.
std::string right_justified(const std::string &text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

} // namespace

std::string aipstr(std::span<const i8b> keys, i8b &length, i8b code, i8b mode_or_base, i8b n) {
  std::string text;
  if (code > n) {
    text = "Extra_" + to_string_integer_i8b(code - mode_or_base);
    length = std::max<i8b>(10, static_cast<i8b>(text.size()));
  } else if (code < 1) {
    text = "0";
    length = 4;
  } else if (mode_or_base == 1) {
    // A name longer than the field is written in full, never as asterisks.
    text = right_justified(to_string_integer_i8b(keys[static_cast<std::size_t>(code - 1)]), 12);
    length = static_cast<i8b>(text.size());
  } else if (mode_or_base == 2) {
    const i8b hi = keys[static_cast<std::size_t>(2 * code - 2)];
    const i8b lo = keys[static_cast<std::size_t>(2 * code - 1)];
    std::string digits = to_string_integer_i8b(lo);
    // The low part is padded to 18 digits to keep its leading zeros: hi = 12 and lo = 345 give 12,
    // fifteen zeros and 345, 20 characters that stay whole.
    if (hi > 0)
      digits = to_string_integer_i8b(hi) + std::string(18 - digits.size(), '0') + digits;
    text = right_justified(digits, 16);
    length = static_cast<i8b>(text.size());
  } else {
    const i8b header = keys[static_cast<std::size_t>(code - 1)];
    // The low 7 bits hold the word count, the rest the offset: 259 gives w = 3 and offset = 2, so
    // keys[mode_or_base + 2] to keys[mode_or_base + 4] are read.
    const i8b w = header % 128;
    const i8b offset = header / 128;
    for (i8b j = 1; j <= w; ++j) {
      const i8b word = keys[static_cast<std::size_t>(mode_or_base + offset + j - 1)];
      for (int c = 3; c >= 0; --c) {
        const i8b ch = (word >> (8 * c)) & 255;
        text += (c < 3 && ch < 33) ? ' ' : static_cast<char>(ch);
      }
    }
    length = 4 * w;
  }
  text.resize(std::max<std::size_t>(label_length, text.size()), ' ');
  return text;
}

} // namespace ondrel
