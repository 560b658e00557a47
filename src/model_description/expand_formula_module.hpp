// Multiplying out the bracketed parts of a model formula, so that every term of the result is a plain
// term, an interaction or a protected function call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
struct communication;

// The text that stands for a formula whose expansion failed.
inline constexpr std::string_view formula_error_text = "*** Error in formula ***";

// A formula term whose expansion would give more terms than this is refused rather than allowed to
// exhaust memory.
inline constexpr std::int64_t max_expanded_terms = 100000;

// The formula `text` with its brackets multiplied out, terms joined by the add symbol and every dropped
// term after the first written as add and drop; after an error `formula_error_text`.
std::string expand_formula(error_handler &eh,       // in/out: messages
                           const communication &ct, // in: the front end's formula symbols
                           std::string_view text);  // in: a formula holding brackets

// One top-level term (or one component of a dsum() or str() term) multiplied out: function calls are
// kept whole, every bracketed sum is distributed over the operators around it, at any nesting.
std::string expand_formula_term(error_handler &eh, const communication &ct, std::string_view term);

// The first bracket fault of `text` ("(", "[" and "{" with their closers; quotation marks are not
// special here), or nothing when the brackets pair up.
std::optional<std::string> check_brackets(std::string_view text);

// The top-level terms of a formula, each with its drop symbol in front when it is dropped.
std::vector<std::string> split_formula_terms(const communication &ct, std::string_view text);

} // namespace ondrel
