// The standard text form of a model formula: dropped terms marked with the add symbol, no blanks around
// operators, brackets multiplied out, factorial and nested terms written as their main effects and
// interactions ("a*b" is "a+b+a:b", "a/b" is "a+a:b"). Terms are neither sorted nor made unique.
#pragma once

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct source_line;

// A factorial term of more factors than this would write out more than 65535 terms.
inline constexpr int max_factorial_factors = 16;
// The terms one formula may expand to, factorials written out: beyond it the model is refused at once
// rather than built, sized and fitted for minutes.
inline constexpr std::int64_t max_formula_terms = 100000;

void standardise_formula_string(error_handler &eh,                  // in/out: messages
                                const communication &ct,            // in: the front end's symbols
                                std::string_view formula,           // in: trailing blanks ignored
                                std::string &result,                // out: replaced
                                const source_line *line = nullptr); // in: named in messages

} // namespace ondrel
