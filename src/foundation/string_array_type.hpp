// The string array: a list of texts of individual lengths (function arguments, the words of a line,
// factor level names, timer groups), and the tokenizer that fills it from a line of text.
//
// An array is in use or not in use (never allocated, or emptied); an array in use may have zero
// elements. Each element is set (holds a text, possibly empty) or unset. Texts keep their exact
// length, trailing blanks included, but every comparison pads the shorter text with blanks and
// compares bytes as unsigned values (compare_padded); an unset element compares as the empty text.
//
// The element storage keeps spare capacity, so that filling an array one element at a time is
// linear; sat_size is always the exact number of elements.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

struct string_array_element {
  std::optional<std::string> text{}; // absent: the element is unset
};

struct sat_concatenate_args {
  std::optional<std::string_view> separator{}; // one blank when absent
  i8b first = 1;
  std::optional<i8b> last{};        // the size when absent
  std::string_view no_sep_before{}; // one-character elements that attach to the text before them
  std::string_view no_sep_after{};  // one-character elements that attach to the text after them
  bool trim_elements = false;
};

struct sat_dump_args {
  std::optional<std::string_view> name{};
  std::optional<i8b> n{}; // the size when absent
  i8b indent = 0;         // accepted for callers; the layout does not indent
  i8b per_line = 1;       // below 1: all on one line
  std::string_view separator = ",";
  i4b unit = unit_stdout;
  bool show_index = false;
};

struct string_array {
  farray1<string_array_element> elements; // unallocated: the array is not in use

  // Sets the number of elements (a negative n gives zero), keeping at most `keep` leading ones.
  void sat_resize(error_handler &eh, i8b n, std::optional<i8b> keep = {});
  // Appends copies of elements first..last of `other` (an unset one as an empty text).
  void sat_append(error_handler &eh, const string_array &other, i8b first = 1, std::optional<i8b> last = {});
  // Removes elements first..last, or `count` elements from `first`, or everything from `first`.
  void sat_remove(error_handler &eh, i8b first, std::optional<i8b> count = {}, std::optional<i8b> last = {});
  // Joins a range of elements with a separator; blank elements never make two separators in a row.
  std::string sat_concatenate(const sat_concatenate_args &a = {}) const;
  bool sat_all_integers() const;
  i8b sat_size() const { return elements.allocated() ? elements.size() : 0; }
  bool sat_is_empty() const { return sat_size() == 0; }
  bool sat_is_used() const { return elements.allocated(); }
  void sat_dump(const sat_dump_args &a = {}) const;
  bool sat_is_same(const string_array &other) const;
  void sat_empty() { elements.deallocate(); }
  i8b sat_combined_length(std::optional<i8b> n = {}) const;
  // Stores a copy of `text` at counter + 1 (and advances `counter`), else at `index`, else after the
  // last element, growing the array as needed.
  void sat_set(error_handler &eh, std::string_view text, i8b *counter = nullptr,
               std::optional<i8b> index = {});
  // Position of the first element equal to `text` among the first n, 0 when none; with `sorted`
  // (the caller has sorted the array with sat_sort) by bisection.
  i8b sat_find(std::string_view text, std::optional<i8b> n = {}, bool sorted = false) const;
  // Heapsort of the first n elements, ascending; `order` (at least n entries) moves with the texts.
  // Not stable: where equal texts end is fixed by the heapsort itself, and callers rely on it.
  void sat_sort(std::span<i8b> order = {}, std::optional<i8b> n = {});
  // Each of the first n elements followed by the separator (one NUL by default).
  std::string sat_squash(error_handler &eh, std::optional<i8b> n = {}, bool trim_elements = false,
                         std::string_view separator = std::string_view("\0", 1));
  // Hands the elements over to `other` (emptied first); this array is then not in use.
  void sat_move(string_array &other);
};

struct parse_string_args {
  std::optional<std::string_view> sep_chars{};      // separator characters
  std::optional<std::string_view> sep_string{};     // when given, the only separator
  std::optional<std::string_view> open_chars{};     // open protected sections
  std::optional<std::string_view> close_chars{};    // their closers by position; the openers when absent
  bool split_protected = false;                     // a section's content becomes an element of its own
  bool clean = true;                                // compress and trim the white space of every element
  bool keep_seps = false;                           // every separator found becomes an element
  std::optional<i8b> max_items{};                   // stop once this many elements exist
  std::optional<std::string_view> kept_sep_chars{}; // separators that always become elements
};

// The tokenizer: splits the text (up to its last non-blank) at separators, keeping quoted and
// bracketed sections whole. The result is always in use.
string_array parse_string(std::string_view text, const parse_string_args &a = {});

// Splits name(arg, arg) into its name and its arguments; `name` is empty when the text is not a
// function text, and `args` is not in use when it has no argument list.
void parse_function_string(std::string_view text, std::string &name, string_array &args,
                           std::string_view open_char = "(", std::string_view close_char = ")",
                           std::string_view sep_chars = ",", std::string_view quote_chars = "\"",
                           std::optional<std::string_view> quote_close_chars = {});

} // namespace ondrel
