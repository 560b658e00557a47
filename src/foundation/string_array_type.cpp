/*
 * Keeps a resizable 1-based list of texts, any of which may be unset, and cuts text into such
 * lists. Growth in sat_append and sat_set goes through sat_resize, which reports a failed
 * allocation to the error handler, so both test eh.terminate before touching the new positions.
 * Comparing, joining and measuring go through text_of, where unset counts as empty; sat_dump,
 * sat_all_integers and the unsorted sat_find tell the two apart. parse_function_string peels off
 * name and brackets and passes the inside to parse_string, whose string_splitter collects slices
 * that are then copied into elements.
 */
#include "foundation/string_array_type.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace ondrel {

namespace {

// The text an element compares as: an unset element is the empty text.
std::string_view text_of(const string_array_element &e) {
  return e.text ? std::string_view(*e.text) : "";
}

void report_alloc_failure(error_handler &eh, i8b size, std::optional<i4b> id = {}) {
  eh.eht_add({.ecode = ehc_alloc_fail, .iv = size, .id = id});
}

} // namespace

// A negative n is taken as zero, and an array not yet in use is allocated even then.
void string_array::sat_resize(error_handler &eh, i8b n, std::optional<i8b> keep) {
  eht_scope scope(eh, "SAT_RESIZE");
  i8b new_size = std::max<i8b>(n, 0);
  if (!elements.allocated()) {
    try {
      elements.allocate(1, new_size);
    } catch (const std::bad_alloc &) {
      report_alloc_failure(eh, n, 1);
    } catch (const std::length_error &) {
      report_alloc_failure(eh, n, 1);
    }
    return;
  }
  i8b size = elements.size();
  if (size == n)
    return;
  i8b kept = std::min(size, keep.value_or(size));
  // Growing first: a failure leaves the array exactly as it was.
  try {
    elements.resize_upper(new_size);
  } catch (const std::bad_alloc &) {
    report_alloc_failure(eh, n, 2);
    return;
  } catch (const std::length_error &) {
    report_alloc_failure(eh, n, 2);
    return;
  }
  // With size 5, n 8 and keep 2 this unsets elements 3 to 5.
  for (i8b i = std::max<i8b>(kept, 0) + 1; i <= std::min(size, new_size); ++i)
    elements(i).text.reset();
}

void string_array::sat_append(error_handler &eh, const string_array &other, i8b first,
                              std::optional<i8b> last) {
  eht_scope scope(eh, "SAT_APPEND");
  if (!other.sat_is_used())
    return;
  i8b n_other = other.sat_size();
  i8b l = std::min(last.value_or(n_other), n_other);
  i8b f = std::max<i8b>(first, 1);
  if (l < f)
    return;
  i8b e = sat_size();
  if (e == 0 && n_other == 1 && first <= 1) {
    // The array becomes a copy of the other, its one element set or unset alike.
    sat_resize(eh, 1, 0);
    if (eh.terminate)
      return;
    try {
      elements(1).text = other.elements(1).text;
    } catch (const std::bad_alloc &) {
      report_alloc_failure(eh, static_cast<i8b>(text_of(other.elements(1)).size()));
    }
    return;
  }
  // With 3 elements here and elements 2 to 4 taken from the other, the size becomes 3 + 4 - 2 + 1
  // = 6 and positions 4 to 6 are filled.
  sat_resize(eh, e + l - f + 1, e);
  if (eh.terminate)
    return;
  // Indexing (not references) keeps appending an array to itself correct.
  for (i8b k = 1; k <= l - f + 1; ++k) {
    // Looked up after the resize, since growing may move the elements. An unset source arrives as
    // a set, empty text, unlike in the single-element copy above.
    std::string_view source = text_of(other.elements(f + k - 1));
    try {
      elements(e + k).text.emplace(source);
    } catch (const std::bad_alloc &) {
      // The array already has its new length here; the positions filled so far keep their texts.
      report_alloc_failure(eh, static_cast<i8b>(source.size()));
      return;
    }
  }
}

void string_array::sat_remove(error_handler &eh, i8b first, std::optional<i8b> count,
                              std::optional<i8b> last) {
  eht_scope scope(eh, "SAT_REMOVE");
  i8b m = sat_size();
  // `last` wins over `count`. With 6 elements, first 2 and count 3 give l = 4, so elements 2 to 4
  // go; first 0 and count 2 remove only element 1.
  i8b l = last ? *last : count ? first + *count - 1 : m;
  l = std::min(l, m);
  i8b f = std::max<i8b>(first, 1);
  if (l < f)
    return;
  // Erasing moves the later elements down in place: nothing to allocate, nothing to fail.
  auto &v = elements.storage();
  v.erase(v.begin() + (f - 1), v.begin() + l);
}

std::string string_array::sat_concatenate(const sat_concatenate_args &a) const {
  std::string r;
  if (!sat_is_used())
    return r;
  i8b last = std::min(a.last.value_or(sat_size()), sat_size());
  i8b i = std::max<i8b>(a.first, 1);
  if (last < i)
    return r;
  auto stored = [&](std::string_view t) { return a.trim_elements && !is_blank(t) ? rtrim_view(t) : t; };
  // Leading blank elements vanish; when all are blank the result is the last one as stored.
  for (; i <= last; ++i) {
    std::string_view t = text_of(elements(i));
    r.assign(stored(t));
    if (!is_blank(t))
      break;
  }
  std::string_view separator = a.separator.value_or(" ");
  // A missing separator means one blank. One given as empty also changes how blank elements are
  // treated: they are appended as they are instead of being dropped.
  bool explicit_empty_separator = a.separator && a.separator->empty();
  bool add_sep = true;
  for (++i; i <= last; ++i) {
    std::string_view t = text_of(elements(i));
    if (is_blank(t)) {
      if (explicit_empty_separator)
        r.append(t);
      // A blank element still asks for a separator before its successor, so "a", "", "b" give "a
      // b" by default.
      add_sep = true;
      continue;
    }
    bool next_sep = true;
    // Only one-character elements can suppress a separator. With "(" in no_sep_after and ")" in
    // no_sep_before, the elements "f", "(", "x", ")" join as "f (x)".
    if (t.size() == 1) {
      if (a.no_sep_before.find(t[0]) != std::string_view::npos)
        add_sep = false;
      if (a.no_sep_after.find(t[0]) != std::string_view::npos)
        next_sep = false;
    }
    if (add_sep)
      r.append(separator);
    r.append(stored(t));
    add_sep = next_sep;
  }
  return r;
}

// An unset element fails the test, whereas an array in use with zero elements passes it.
bool string_array::sat_all_integers() const {
  if (!sat_is_used())
    return false;
  for (const auto &e : elements)
    if (!e.text || !is_integer(*e.text))
      return false;
  return true;
}

void string_array::sat_dump(const sat_dump_args &a) const {
  if (a.name)
    io_write_line(a.unit, std::string(" ").append(*a.name).append("..."));
  if (sat_is_empty()) {
    io_write_line(a.unit, " None");
  } else {
    i8b n = std::min(a.n.value_or(sat_size()), sat_size());
    auto index_width = static_cast<i4b>(to_string_integer_i8b(n).size());
    std::string line;
    i8b on_line = 0;
    for (i8b i = 1; i <= n; ++i) {
      if (a.show_index)
        line.append(to_string_integer_i8b(i, index_width));
      const auto &e = elements(i);
      line.append(" ").append(e.text ? rtrim_view(*e.text) : std::string_view("<not allocated>"));
      // The last element also ends its line, so a partly filled line is still written. A per_line
      // of zero or less never matches the count and puts everything on one line.
      if (i == n || ++on_line == a.per_line) {
        io_write_line(a.unit, line);
        line.clear();
        on_line = 0;
      } else {
        line.append(a.separator);
      }
    }
  }
  if (a.name)
    io_write_line(a.unit, std::string(" ...").append(*a.name));
}

// An array not in use differs from one in use with zero elements, but an unset element matches a
// set, empty one.
bool string_array::sat_is_same(const string_array &other) const {
  if (sat_is_used() != other.sat_is_used() || sat_size() != other.sat_size())
    return false;
  for (i8b i = 1; i <= sat_size(); ++i)
    if (compare_padded(text_of(elements(i)), text_of(other.elements(i))) != 0)
      return false;
  return true;
}

i8b string_array::sat_combined_length(std::optional<i8b> n) const {
  i8b c = std::min(sat_size(), n.value_or(sat_size()));
  i8b total = 0;
  for (i8b i = 1; i <= c; ++i)
    total += static_cast<i8b>(text_of(elements(i)).size());
  return total;
}

// The position comes from `counter`, advanced first, else from `index`, else it is one past the
// end. The counter stays advanced when an error follows.
void string_array::sat_set(error_handler &eh, std::string_view text, i8b *counter, std::optional<i8b> index) {
  eht_scope scope(eh, "SAT_ADD_STRING");
  i8b p;
  if (counter) {
    p = ++*counter;
  } else {
    p = index.value_or(sat_size() + 1);
  }
  if (p < 1) {
    eh.eht_add({.message = "string array position below 1", .etype = ehs_internal});
    return;
  }
  if (sat_size() < p) {
    sat_resize(eh, p);
    if (eh.terminate)
      return;
  }
  try {
    elements(p).text = text; // reuses the old text's storage when it is large enough
  } catch (const std::bad_alloc &) {
    report_alloc_failure(eh, static_cast<i8b>(text.size()));
  }
}

// Returns a 1-based position, or 0 when nothing matches. The sorted search needs the elements
// ascending under compare_padded, the order sat_sort leaves.
i8b string_array::sat_find(std::string_view text, std::optional<i8b> n, bool sorted) const {
  i8b c = std::min(sat_size(), n.value_or(sat_size()));
  if (c < 1)
    return 0;
  if (!sorted) {
    for (i8b i = 1; i <= c; ++i)
      if (elements(i).text && compare_padded(*elements(i).text, text) == 0)
        return i;
    return 0;
  }
  // Unset elements at the end are cut off first. One further in compares as the empty text and can
  // itself match, which the unsorted search rules out.
  i8b h = c;
  while (h >= 1 && !elements(h).text)
    --h;
  if (h < 1)
    return 0;
  i8b l = 1;
  if (h >= 3) {
    // A probe equal to or above the text pulls h down, so the search closes in on the first of
    // several equal texts. For a match at 4 of 5, m = 3 moves l to 3, then m = 4 moves h to 4.
    while (h - l > 1) {
      i8b m = (l + h) / 2;
      if (compare_padded(text_of(elements(m)), text) >= 0) {
        h = m;
      } else {
        l = m;
      }
    }
  }
  // No probe has looked at element 1, so l needs its own test, and it comes first so that the
  // lower position wins.
  if (compare_padded(text_of(elements(l)), text) == 0)
    return l;
  if (compare_padded(text_of(elements(h)), text) == 0)
    return h;
  return 0;
}

// `order` is permuted along with the texts, not filled in: to learn the old positions a caller
// presets it to 1, 2, 3 and so on.
void string_array::sat_sort(std::span<i8b> order, std::optional<i8b> n_sort) {
  i8b n = std::min(sat_size(), n_sort.value_or(sat_size()));
  if (n < 2)
    return;
  assert(order.empty() || static_cast<i8b>(order.size()) >= n);
  bool with_order = static_cast<i8b>(order.size()) >= n;
  auto &v = elements.storage();
  // An unset element sorts as the empty text and ends up set.
  for (i8b k = 0; k < n; ++k)
    if (!v[static_cast<std::size_t>(k)].text)
      v[static_cast<std::size_t>(k)].text.emplace();
  auto a = [&](i8b i) -> std::string & { return *v[static_cast<std::size_t>(i - 1)].text; };
  i8b unused = 0;
  auto o = [&](i8b i) -> i8b & { return with_order ? order[static_cast<std::size_t>(i - 1)] : unused; };
  auto less = [](const std::string &x, const std::string &y) { return compare_padded(x, y) < 0; };

  // The heapsort exactly as the library has always done it: callers depend on where equal texts end.
  i8b l = n / 2 + 1, r = n;
  std::string t;
  i8b q;
  for (;;) {
    // While l counts down to 1, each parent is sifted into place, building a heap with the largest
    // text on top. After that each pass moves the top to position r and sifts the text displaced
    // from there into the shorter heap.
    if (l > 1) {
      --l;
      t = std::move(a(l));
      q = o(l);
    } else {
      t = std::move(a(r));
      q = o(r);
      a(r) = std::move(a(1));
      o(r) = o(1);
      if (--r == 1) {
        a(1) = std::move(t);
        o(1) = q;
        return;
      }
    }
    // The children of i sit at 2i and 2i + 1, and the larger one moves up while t is below it. On
    // ties the strict comparison picks the left child and stops the descent, which fixes where
    // equal texts land.
    i8b i = l, j = 2 * l;
    while (j <= r) {
      if (j < r && less(a(j), a(j + 1)))
        ++j;
      if (!less(t, a(j)))
        break;
      a(i) = std::move(a(j));
      o(i) = o(j);
      i = j;
      j *= 2;
    }
    a(i) = std::move(t);
    o(i) = q;
  }
}

// The separator follows every element, the last one too: "a" and "b" with ";" give "a;b;". On an
// allocation failure the result is empty.
std::string string_array::sat_squash(error_handler &eh, std::optional<i8b> n, bool trim_elements,
                                     std::string_view separator) {
  eht_scope scope(eh, "SAT_SQUASH");
  i8b c = std::clamp<i8b>(n.value_or(sat_size()), 0, sat_size());
  auto item = [&](i8b i) {
    std::string_view t = text_of(elements(i));
    return trim_elements ? rtrim_view(t) : t;
  };
  i8b length = 0;
  for (i8b i = 1; i <= c; ++i)
    length += static_cast<i8b>(item(i).size() + separator.size());
  std::string r;
  try {
    r.reserve(static_cast<std::size_t>(length));
    for (i8b i = 1; i <= c; ++i)
      r.append(item(i)).append(separator);
  } catch (const std::bad_alloc &) {
    report_alloc_failure(eh, length);
    r.clear();
  }
  return r;
}

// Without the self test, moving an array onto itself would erase it.
void string_array::sat_move(string_array &other) {
  if (&other == this)
    return;
  other.sat_empty();
  other.elements.swap(elements);
}

// ---- The tokenizer ----------------------------------------------------------------------------------------

namespace {

// Scans the text and collects its elements as slices of it.
class string_splitter {
public:
  // The arguments are held by reference and the text as a view, so both must outlive the splitter.
  // A separator string takes precedence over separator characters, and kept ones count only when
  // sep_chars is given.
  string_splitter(std::string_view text, const parse_string_args &a) : text_(text), a_(a) {
    if (a.open_chars) {
      std::string_view open = *a.open_chars;
      closers_.resize(open.size());
      // The first occurrence of an opening character decides its closer.
      for (std::size_t k = std::min(open.size(), max_openers); k-- > 0;)
        set_opener(open[k], k + 1);
      // An opener without a closer of its own closes itself, as a quote does.
      for (std::size_t k = 0; k < open.size(); ++k)
        closers_[k] = a.close_chars && k < a.close_chars->size() ? (*a.close_chars)[k] : open[k];
    }
    if (a.sep_string) {
      sep_string_ = *a.sep_string;
    } else if (a.sep_chars) {
      for (char c : *a.sep_chars)
        mark(c, separator_bit);
      if (a.kept_sep_chars) {
        for (char c : *a.kept_sep_chars)
          mark(c, separator_bit);
        if (!is_blank(*a.kept_sep_chars))
          for (char c : *a.kept_sep_chars)
            mark(c, kept_bit);
      }
    }
  }

  // The blank is one of the separator characters (a kept blank separator survives cleaning).
  bool blank_is_separator() const { return !a_.sep_string && has(' ', separator_bit); }

  // p is the scan position and s the start of the current element, both 1-based; t leaves out
  // trailing blanks. No empty element is produced, so "a,,b" split at commas gives "a" and "b".
  void split(std::vector<std::string_view> &out) const {
    const i8b t = static_cast<i8b>(rtrim_view(text_).size());
    i8b p = 1, s = 1;
    auto emit = [&](i8b from, i8b to) {
      out.push_back(
          text_.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(to - from + 1)));
    };
    auto at = [&](i8b i) { return text_[static_cast<std::size_t>(i - 1)]; };
    while (p <= t && (!a_.max_items || static_cast<i8b>(out.size()) < *a_.max_items)) {
      char c = at(p);
      if (std::size_t k = opener(c); k > 0) {
        char close = closers_[k - 1];
        if (a_.split_protected) {
          if (s < p)
            emit(s, p - 1);
          if (a_.keep_seps)
            emit(p, p);
        }
        bool closed = false;
        i8b e = t;
        // A character that closes itself cannot nest, so its next occurrence ends the section.
        // Otherwise depth is counted, and in "(a(b)c)" the last bracket is the closer.
        if (close == c) {
          for (i8b i = p + 1; i <= t; ++i)
            if (at(i) == close) {
              e = i;
              closed = true;
              break;
            }
        } else {
          i8b depth = 1;
          for (i8b i = p + 1; i <= t; ++i) {
            if (at(i) == c) {
              ++depth;
            } else if (at(i) == close && --depth == 0) {
              e = i;
              closed = true;
              break;
            }
          }
        }
        if (a_.split_protected) {
          // An unclosed section runs to the end of the text; a closer is kept like a separator.
          i8b content_end = closed ? e - 1 : t;
          if (content_end >= p + 1)
            emit(p + 1, content_end);
          if (closed && a_.keep_seps)
            emit(e, e);
          // In "a,(b,c)" the section opens at 3 and its content is 4 to 6, so p becomes 8, past
          // the closer. An unclosed section gives t + 1, which ends the loop.
          p = content_end + (closed ? 2 : 1);
          s = p;
          continue;
        }
        // Jumping to the closer means separators inside are not examined: "a,(b,c)" gives "a" and
        // "(b,c)".
        p = e; // the section stays part of the current element
      }
      i8b sep_length = separator_at(p);
      if (sep_length > 0) {
        if (s < p)
          emit(s, p - 1);
        if (a_.keep_seps || has(at(p), kept_bit))
          emit(p, p + sep_length - 1);
        p += sep_length;
        s = p;
      } else {
        if (p == t)
          emit(s, t);
        ++p;
      }
    }
  }

private:
  // The match runs on the untrimmed text, so the separator "; " is still found at the end of "a;
  // ", although its blank lies beyond t.
  i8b separator_at(i8b p) const {
    if (a_.sep_string) {
      // An empty separator string separates nothing.
      bool match =
          !sep_string_.empty() && text_.substr(static_cast<std::size_t>(p - 1)).starts_with(sep_string_);
      return match ? static_cast<i8b>(sep_string_.size()) : 0;
    }
    return has(text_[static_cast<std::size_t>(p - 1)], separator_bit) ? 1 : 0;
  }

  // One small table for every class of character: the low bits hold the 1-based index of an
  // opening character in open_chars (0 for none), two high bits mark separators and kept ones.
  static constexpr std::uint16_t separator_bit = 0x4000, kept_bit = 0x8000, opener_mask = 0x3fff;
  // Indexes above this would run into the flag bits, so later opening characters are not entered
  // in the table.
  static constexpr std::size_t max_openers = opener_mask;
  std::uint16_t &entry(char c) { return class_[static_cast<unsigned char>(c)]; }
  std::uint16_t entry(char c) const { return class_[static_cast<unsigned char>(c)]; }
  void mark(char c, std::uint16_t bit) { entry(c) |= bit; }
  bool has(char c, std::uint16_t bit) const { return (entry(c) & bit) != 0; }
  // Only the index bits are replaced; separator flags on the same character survive.
  void set_opener(char c, std::size_t k) {
    entry(c) = static_cast<std::uint16_t>((entry(c) & ~opener_mask) | k);
  }
  std::size_t opener(char c) const { return entry(c) & opener_mask; }

  std::string_view text_;
  const parse_string_args &a_;
  std::string_view sep_string_;
  std::string closers_;
  std::array<std::uint16_t, 256> class_{};
};

// With keep_blank an element that cleans down to nothing becomes one blank, so a blank separator
// kept as an element does not turn into an empty text.
void tidy_element(std::string &e, bool keep_blank) {
  compress_white_space(e);
  std::size_t n = rtrim_view(e).size();
  if (n == 0 && keep_blank) {
    e.assign(1, ' ');
  } else {
    e.resize(n);
  }
}

} // namespace

string_array parse_string(std::string_view text, const parse_string_args &a) {
  string_array result;
  try {
    string_splitter splitter(text, a);
    std::vector<std::string_view> pieces;
    splitter.split(pieces);
    // This runs even when there are no pieces, so an empty text also gives an array in use with
    // zero elements.
    result.elements.allocate(1, static_cast<i8b>(pieces.size()));
    bool keep_blank = a.keep_seps && splitter.blank_is_separator();
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      std::string &e = result.elements(static_cast<i8b>(k + 1)).text.emplace(pieces[k]);
      if (a.clean)
        tidy_element(e, keep_blank);
    }
  } catch (const std::bad_alloc &) {
    result.elements.allocate(1, 0); // in use with zero elements; nothing is reported
  }
  return result;
}

// "f(a,b)" gives the name "f" and arguments "a" and "b", while "f(a)b" leaves the name empty
// because the text must end in close_char. The text must not view `name` or `args`, which are
// emptied before it is read.
void parse_function_string(std::string_view text, std::string &name, string_array &args,
                           std::string_view open_char, std::string_view close_char,
                           std::string_view sep_chars, std::string_view quote_chars,
                           std::optional<std::string_view> quote_close_chars) {
  name.clear();
  args.sat_empty();
  std::string_view d = rtrim_view(text);
  // For an empty text the search returns npos, which the min turns into removing nothing.
  d.remove_prefix(std::min(d.size(), d.find_first_not_of(' ')));
  if (d.empty() || open_char.empty() || close_char.empty())
    return;
  std::size_t b = d.find(open_char[0]); // 0-based: a name precedes the bracket when b >= 1
  if (b == std::string_view::npos || b < 1 || d.back() != close_char[0])
    return;
  name.assign(d.substr(0, b));
  if (b + 2 >= d.size())
    return; // name(): no argument list at all
  // Openers and closers pair by position, so quote_close_chars needs as many characters as
  // quote_chars for the brackets to line up. Listing the bracket as an opener keeps a nested
  // "g(x,y)" as one argument.
  std::string open_chars(quote_chars);
  open_chars.append(open_char);
  std::string close_chars(quote_close_chars.value_or(quote_chars));
  close_chars.append(close_char);
  // For "f(a,b)" b is 1 and the size 6, so the slice starts at 2 and takes 3 characters, "a,b".
  args = parse_string(d.substr(b + 1, d.size() - b - 2),
                      {.sep_chars = sep_chars, .open_chars = open_chars, .close_chars = close_chars});
}

} // namespace ondrel
