#include "job/data/aidfmt.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace ondrel {

namespace {

class format_scanner {
public:
  format_scanner(error_handler &eh, std::string &text, farray2<i8b> &table, i8b n)
      : eh_(eh), text_(text), table_(table), n_(n) {}

  void run();

private:
  char at(std::size_t p) {
    if (p >= text_.size())
      return ' '; // the end of the text reads as a blank
    char &ch = text_[p];
    if (ch >= 'a')
      ch = static_cast<char>(ch - 32);
    return ch;
  }
  bool digit(std::size_t p) const { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; }
  i8b number() {
    i8b v = 0;
    // Stops adding digits once the value reaches 100000, so a long digit string cannot overflow;
    // the second loop still steps over the rest.
    while (digit(pos_) && v < 100000)
      v = v * 10 + (text_[pos_++] - '0');
    while (digit(pos_))
      ++pos_;
    return v;
  }
  std::string trimmed() const {
    const std::string_view t = rtrim_view(text_);
    const std::size_t first = t.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string() : std::string(t.substr(first));
  }
  void error(i4b id) {
    eh_.eht_add({.message = "error parsing the format: " + trimmed(),
                 .ecode = ehc_invalid_syntax,
                 .id = id});
    failed_ = true;
  }
  // Emits field(s) of width w and d decimals; false when scanning must stop.
  bool emit(i8b w, i8b d);

  error_handler &eh_;
  std::string &text_;
  farray2<i8b> &table_;
  i8b n_;
  std::size_t pos_ = 0;
  // filled_ counts the fields written, c_ the columns passed on the current line, r_ holds a
  // repeat count until a descriptor uses it (0: none given), j_ the lines to pass before the next
  // field, and b_ the blank mode, which lasts until another B.
  i8b filled_ = 0, c_ = 0, r_ = 0, j_ = 0, b_ = 1;
  bool group_open_ = false;
  i8b group_count_ = 0;
  std::size_t group_start_ = 0;
  bool failed_ = false;
};

bool format_scanner::emit(i8b w, i8b d) {
  // Width and decimals have two digits each in the packed entry; 100 would carry into the part
  // above.
  if (w >= 100 || d >= 100) {
    error(7);
    return false;
  }
  i8b times = std::max<i8b>(r_, 1);
  while (times-- > 0 && filled_ < n_) {
    ++filled_;
    // In (2X,I4,F8.2/3A4) the I4 gives 1 and 20400, the F8.2 gives 1 and 60802. The first A4 gives
    // 11 and 400, the next 1 and 40400, since j_ is cleared after the first repeat.
    table_(1, filled_) = b_ + 10 * j_;
    table_(2, filled_) = d + 100 * w + 10000 * c_;
    j_ = 0;
    c_ += w;
    if (c_ >= format_last_column + 1) {
      error(6);
      return false;
    }
  }
  r_ = 0;
  j_ = 0;
  // False also means that all fields are filled; failed_ tells this from an error.
  return filled_ < n_;
}

void format_scanner::run() {
  const std::size_t open = text_.find('(');
  if (n_ > format_fields_max || open == std::string::npos) {
    error(1);
    return;
  }
  if (n_ <= 0)
    return;
  group_start_ = open + 1;
  const std::size_t outer_start = open + 1;
  pos_ = open + 1;
  // Equals no field count, so "()" passes its first ")" with 0 fields and is caught at the second.
  i8b emitted_at_restart = -1;
  for (;;) {
    const char ch = at(pos_);
    if (ch >= '0' && ch <= '9') {
      r_ = number();
      const char next = at(pos_);
      if (next == '(') {
        if (group_open_) {
          error(4);
          return;
        }
        group_open_ = true;
        group_count_ = r_;
        group_start_ = ++pos_;
        r_ = 0;
      } else if (next == '/') {
        // A count before "/" is used up here, because the case for "/" below adds a single line.
        j_ += r_;
        c_ = 0;
        r_ = 0;
        ++pos_;
      }
      continue;
    }
    ++pos_;
    switch (ch) {
    case ',':
    case 'D':
      break;
    case 'X':
      c_ += std::max<i8b>(r_, 1);
      r_ = 0;
      break;
    case 'B': {
      const char mode = at(pos_++);
      b_ = mode == 'M' ? 1 : mode == 'N' ? 2 : mode == 'Z' ? 0 : b_;
      break;
    }
    case '(':
      if (group_open_) {
        error(4);
        return;
      }
      group_open_ = true;
      group_count_ = 1;
      group_start_ = pos_;
      break;
    case '/':
      ++j_;
      c_ = 0;
      break;
    case 'T':
      c_ = number();
      break;
    case ')':
      if (group_open_ && group_count_ > 1) {
        // The count includes the pass just finished, so 3(...) jumps back twice.
        --group_count_;
        pos_ = group_start_;
      } else if (group_open_) {
        group_open_ = false;
      } else {
        // The whole description again for the following lines; one that gave no field would loop.
        if (emitted_at_restart == filled_) {
          error(5);
          return;
        }
        emitted_at_restart = filled_;
        // group_start_ outlives its group, so later lines resume inside the last group opened, or
        // at the outer start if there was none.
        pos_ = group_start_ > outer_start ? group_start_ : outer_start;
        ++j_;
        c_ = 0;
      }
      break;
    case 'A':
    case 'I':
      if (!emit(number(), 0))
        goto done;
      break;
    case 'F': {
      const i8b w = number();
      i8b d = 0;
      if (at(pos_) == '.') {
        ++pos_;
        const std::size_t first = pos_;
        const i8b decimals = number();
        // Only the first decimal digit counts, rounded by the next.
        const double fraction = static_cast<double>(decimals) / std::pow(10.0, static_cast<double>(pos_ - first));
        // F8.25 gives 0.25 * 10 = 2.5, rounded to 3 decimals.
        d = static_cast<i8b>(std::lround(fraction * 10.0));
      }
      if (w < d) {
        error(3);
        return;
      }
      if (!emit(w, d))
        goto done;
      break;
    }
    // The loop has no other test for the end of the text, so this case also ends an unclosed
    // description.
    case ' ':
      error(2);
      return;
    default:
      error(5);
      return;
    }
  }
// Scanning stops right after the last field's descriptor, so the closing ")" and what follows it
// are not blanked.
done:
  if (!failed_)
    std::fill(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, text_.size())), ' ');
}

} // namespace

void aidfmt(error_handler &eh, std::string &text, farray2<i8b> &table, i8b n) {
  eht_scope scope(eh, "AIDFMT");
  table.deallocate();
  try {
    // A negative n gives an empty table; the scanner then returns without blanking the text.
    table.allocate(1, 2, 1, std::max<i8b>(n, 0));
    table.fill(0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 2 * n});
    return;
  }
  format_scanner scanner(eh, text, table, n);
  scanner.run();
}

} // namespace ondrel
