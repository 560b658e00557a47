/*
 * Turns one line of prediction points into entries of the known-matrix store and links them from
 * the factor table. rdpval finds the qualifier, takes the word after it and picks a path: an
 * existing regular file goes to file_form, anything else to inline_form. Both paths resolve
 * covariates against the factor table, copy the points into a store entry and end in
 * record_points, which ties that entry to the covariate. Trouble is reported either through the
 * error flag, which leaves the decision to the caller, or through a terminating message, so each
 * step checks eh.terminate before going on.
 */
#include "model_description/directives/prediction_points.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/k7vpvclit.hpp"
#include "model_description/directives/ox_option.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/directives/ox_pickds.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

namespace ondrel {

namespace {

// Bounds both the search for the qualifier and the part of the line blanked afterwards.
inline constexpr std::size_t qualifier_columns = 80;

// A word of the line: its 1-based first character and its text (0 when none is left).
struct word {
  // Positions count from 1, which leaves 0 free to mean that no word was found.
  i8b at = 0;
  std::string text;
};

// `from` is 0-based while the returned position is 1-based, so a caller continues at `at - 1` plus
// the word's length. In "!PVAL x 1", from 5 gives at 7 and text "x", and the next search starts at
// 7.
word word_from(const std::string &line, std::size_t from) {
  const std::size_t b = line.find_first_not_of(' ', from);
  if (b == std::string::npos)
    return {};
  const std::size_t e = std::min(line.find(' ', b), line.size());
  return {static_cast<i8b>(b) + 1, line.substr(b, e - b)};
}

// The covariate's points go to its entry of the factor table and to its mark.
void record_points(error_handler &eh, model_tables &mt, farray1<i8b> &marks, i8b X, i8b id, i8b count) {
  // Non-zero values here are also what makes inline_form refuse a second list for the same
  // covariate.
  mt.INTER(2, X) = id;
  mt.INTER(4, X) = count;
  try {
    // The longer list is filled before the swap, so the old marks stay intact if the allocation
    // throws.
    if (!marks.allocated() || marks.ubound() < mt.NFACT) {
      farray1<i8b> grown(1, mt.NFACT);
      for (i8b k = 1; marks.allocated() && k <= marks.ubound(); ++k)
        grown(k) = marks(k);
      marks.swap(grown);
    }
    marks(X) = 1;
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = mt.NFACT});
  }
}

void inline_form(error_handler &eh, const communication &ct, std::string &line, ainv_mtxs &store, model_tables &mt,
                 i8b &trait_count, farray1<i8b> &marks, i8b &error_flag) {
  const i8b start = find_qualifier(line, "!PVA!pva", 4).first;
  const i8b X = ox_option_full(eh, line, "!PVA!pva", 4, 0, {.ct = ct, .mt = mt, .trait_count = trait_count, .known = &store});
  if (eh.terminate)
    return;
  const auto fail = [&] {
    error_flag = 1;
    eh.eht_add({.message = "\"!PVAL X k-points\" is intended to specify k (max 1000) valuesat which the covariate X "
                           "is to be predicted",
                .etype = ehs_warning});
  };
  // The range test comes first because the table lookups after it need a valid entry number.
  if (X < 1 || X > mt.NFACT || mt.NLEV(X) != 1 || mt.FLEVEL(X) != 1 || mt.INTER(2, X) != 0 || mt.INTER(4, X) != 0) {
    fail();
    return;
  }
  const i8b id = store.amtxs_get_free_pos(eh);
  if (eh.terminate || id < 1)
    return;
  ainv_mtx &entry = store.m(id);
  entry.amtx_reserve(eh, {.grow_by = pval_max_inline_points + 1, .storage_type = storage_pval, .exact = true});
  if (eh.terminate)
    return;
  i8b position = start, k = 0, status = 0;
  ox_k7vpvclit(eh, line, position, entry.AINV, k, true, status);
  entry.nrow = k;
  if (eh.terminate)
    return;
  // A letter ends the list; text after it that is not a further qualifier would be dropped unread,
  // so the line fails rather than predicting at part of what it gives.
  const std::size_t rest = line.find_first_not_of(' ', static_cast<std::size_t>(std::max<i8b>(position, 0)));
  // A 1-based position used as a 0-based index names the character after it; the max keeps a
  // negative position from wrapping to a huge offset. Text starting with "!" is accepted as a
  // further qualifier.
  const bool trailing = rest != std::string::npos && line[rest] != '!';
  // The room holds one point more than the warning allows, so that an overlong list is seen.
  if (status != 0 || trailing || k > pval_max_inline_points) {
    fail();
    return;
  }
  record_points(eh, mt, marks, X, id, k);
}

// The first n numbers of a file line, free format (blanks, tabs or commas between them); false when
// the line does not hold n numbers.
bool numbers_of(const std::string &text, i8b n, std::vector<wp> &out) {
  // Only the first n numbers count, and whatever follows them is ignored: with n = 2, "1, 2 abc"
  // gives 1 and 2. Runs of separators act as one, so "1,,2" also gives two numbers, not a gap.
  out.clear();
  std::size_t p = 0;
  while (static_cast<i8b>(out.size()) < n) {
    p = text.find_first_not_of(" \t,\r", p);
    if (p == std::string::npos)
      return false;
    const std::size_t e = std::min(text.find_first_of(" \t,\r", p), text.size());
    const std::string token = text.substr(p, e - p);
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // reject a good number.
    errno = 0;
    const double value = std::strtod(token.c_str(), &end);
    // The whole token has to convert: "1.5x" stops at the "x" and fails, and 1e999 fails as out of
    // range.
    if (end == token.c_str() || *end != '\0' || errno == ERANGE)
      return false;
    out.push_back(value);
    p = e;
  }
  return true;
}

void file_form(error_handler &eh, const communication &ct, std::string &line, const word &file, ainv_mtxs &store,
               model_tables &mt, i8b &trait_count, farray1<i8b> &marks, i8b &error_flag) {
  const std::string errtxt = line.substr(static_cast<std::size_t>(file.at - 1), 60);
  const auto failed_at = [&](i8b at) {
    // Shows the line up to 20 characters past the fault: for position 30, its first 50.
    const std::string shown = line.substr(0, std::min<std::size_t>(line.size(), static_cast<std::size_t>(at + 20)));
    eh.eht_add({.message = "FAILED to parse/process: \"" + shown + "\" at character " + to_string_integer_i8b(at),
                .etype = ehs_error,
                .terminate = true});
  };
  std::ifstream in(file.text);
  if (!in) {
    failed_at(file.at);
    return;
  }
  // One model entry per column of the file, 0 for a column passed over.
  std::vector<i8b> PVCOL;
  // The scanner may change the line it is given, so it works on a copy and messages quote the line
  // as it was.
  std::string scan = line;
  for (word w = word_from(scan, static_cast<std::size_t>(file.at - 1) + file.text.size());
       w.at != 0 && w.text[0] != '!';
       w = word_from(scan, static_cast<std::size_t>(w.at - 1) + w.text.size())) {
    // Tested before the word is looked at, so "skip" columns count towards the limit too.
    if (static_cast<i8b>(PVCOL.size()) == pval_max_file_columns) {
      failed_at(w.at);
      return;
    }
    std::string name = w.text;
    if (name.back() == ',')
      name.pop_back();
    if (name == "skip") {
      PVCOL.push_back(0);
      continue;
    }
    i8b X = 0, position = w.at, failure = 0;
    wp real = 0.0;
    ox_pickds(eh, ct, scan, X, position, pickds_lookup, mt, real, trait_count, false, &store, failure);
    // A leading "-" makes the scanner return a negated entry number; the sign has no meaning for a
    // column.
    X = std::abs(X);
    // The scanner's own complaint is followed by where in the line it was.
    if (failure != 0 || X < 1 || X > mt.NFACT) {
      failed_at(w.at);
      return;
    }
    if (eh.terminate)
      return;
    if (mt.NLEV(X) <= 0) {
      eh.eht_add({.message = std::string(rtrim_view(mt.FACTOR(X))) + " is not a variable in the data", .etype = ehs_error});
      failed_at(w.at);
      return;
    }
    PVCOL.push_back(X);
  }
  const i8b n = static_cast<i8b>(PVCOL.size());
  if (n == 0) {
    error_flag = 1;
    return;
  }
  // Each file line is read whole, however long.
  std::vector<std::vector<wp>> columns(static_cast<std::size_t>(n));
  std::vector<wp> values;
  std::string text;
  i8b good = 0;
  while (std::getline(in, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    if (!numbers_of(text, n, values)) {
      // Unreadable lines are passed over only until the first good one; after that they terminate
      // the read.
      if (good == 0)
        continue; // a heading
      eh.eht_add({.message = "!PVAL Couldn't parse line \"" + trimmed_text(text.substr(0, 60)) + "\" of " + trimmed_text(errtxt),
                  .etype = ehs_error,
                  .terminate = true});
      return;
    }
    ++good;
    for (i8b j = 0; j < n; ++j)
      columns[static_cast<std::size_t>(j)].push_back(values[static_cast<std::size_t>(j)]);
  }
  if (good == 0) {
    error_flag = 1;
    return;
  }
  // Store entries are taken only once the whole file has been read, so a bad line leaves none
  // behind. Skipped columns still use up a value: for "x skip z", the line "1 2 3" gives 1 to x
  // and 3 to z.
  for (i8b j = 0; j < n; ++j) {
    const i8b X = PVCOL[static_cast<std::size_t>(j)];
    if (X <= 0)
      continue;
    const i8b id = store.amtxs_get_free_pos(eh);
    if (eh.terminate || id < 1)
      return;
    ainv_mtx &entry = store.m(id);
    entry.amtx_reserve(eh, {.grow_by = good, .storage_type = storage_pval, .exact = true});
    if (eh.terminate)
      return;
    const std::vector<wp> &c = columns[static_cast<std::size_t>(j)];
    std::copy(c.begin(), c.end(), &entry.AINV(1));
    entry.nrow = good;
    record_points(eh, mt, marks, X, id, good);
    if (eh.terminate)
      return;
  }
}

} // namespace

void rdpval(error_handler &eh, const communication &ct, std::string &line, ainv_mtxs &store, model_tables &mt,
            i8b &trait_count, farray1<i8b> &marks, i8b &error_flag) {
  eht_scope scope(eh, "RDPVAL");
  error_flag = 0;
  const std::string head = line.substr(0, qualifier_columns);
  std::size_t q = head.find("!PVA");
  if (q == std::string::npos)
    q = head.find("!pva");
  if (q == std::string::npos) {
    error_flag = 1;
    return;
  }
  const std::size_t word_end = line.find(' ', q);
  const word target = word_end == std::string::npos ? word{} : word_from(line, word_end);
  if (target.at == 0) {
    error_flag = 1;
    return;
  }
  // With the error code argument the check does not throw, and a name that cannot be examined
  // falls through to the inline form. A file named like a covariate takes precedence over it.
  std::error_code ec;
  if (std::filesystem::is_regular_file(target.text, ec))
    file_form(eh, ct, line, target, store, mt, trait_count, marks, error_flag);
  else
    inline_form(eh, ct, line, store, mt, trait_count, marks, error_flag);
  if (eh.terminate || error_flag != 0)
    return;
  std::fill_n(line.begin(), std::min(line.size(), qualifier_columns), ' ');
}

} // namespace ondrel
