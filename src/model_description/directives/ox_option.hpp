// The qualifier reader: finds one qualifier ("!SKI 3", "!KEY name") in a directive line, returns its
// number and blanks the qualifier and its argument in the line, so that what a caller has consumed is
// gone and leftovers can be reported.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct level_lookup_tables;

// Where the first spelling of a qualifier stands in the line, else the second: the 1-based position of
// its first character (0 when neither occurs or L <= 0) and the spelling found.
struct qualifier_found {
  i8b first = 0;
  std::string_view spelling{};
};
qualifier_found find_qualifier(const std::string &line, std::string_view alternatives, i8b L);

// `alternatives` holds two spellings of equal length `L` one after the other ("!SKI!ski"); the first is
// searched first. A non-positive L = -p searches nothing: the qualifier ends at position p and its
// argument starts at p + 1. Returns 0 when the qualifier is absent, else the signed number after it,
// the signed default when none follows, or 0 after a quoted argument. With `text_length_out` given, a
// quoted argument (and a word argument of the qualifiers that take one) is copied to `text_out` and its
// length set (0 on entry). `levels` belongs to the variant that resolves level names: here a quoted
// argument met with it given is an internal error.
i8b ox_option(error_handler &eh,                           // in/out: messages
              std::string &line,                           // in/out: the line; qualifier and argument blanked
              std::string_view alternatives,               // in: the two spellings
              i8b L,                                       // in: length of one spelling, or -p
              i8b default_value,                           // in: value when no number follows
              const level_lookup_tables *levels = nullptr, // in: must stay null here
              std::string *text_out = nullptr,             // out: a text argument
              i8b *text_length_out = nullptr);             // out: its length

} // namespace ondrel
