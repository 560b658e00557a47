// The "contrast" members: contrast, subset and group factors defined on a base factor by a value list.
#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/driver/job_item_support.hpp"
#include "job/driver/job_items.hpp"
#include "json_access/directive_text_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/inintr.hpp"
#include "model_description/directives/k7vpvclit.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/directives/ox_pickds.hpp"
#include "model_description/reader/model_tables.hpp"
#include "foundation/communication_type.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

// 1-based position of `word` in `line`, 0 when absent.
i8b position_of(const std::string &line, std::string_view word) {
  // The found offset is counted from 0, so it is raised by one; that leaves 0 free to mean that
  // the word is absent.
  const std::size_t at = line.find(word);
  return at == std::string::npos ? 0 : static_cast<i8b>(at) + 1;
}

// Positions are 1-based, and one outside the line reads as a blank. The scan for the end of a name
// relies on this to stop at the end of the line without a bounds test.
char char_at(const std::string &line, i8b p) {
  return p >= 1 && p <= static_cast<i8b>(line.size()) ? line[static_cast<std::size_t>(p - 1)] : ' ';
}

// The first non-blank position at or after p; 0 when the rest is blank.
i8b first_non_blank(const std::string &line, i8b p) {
  for (i8b k = std::max<i8b>(p, 1); k <= static_cast<i8b>(line.size()); ++k)
    if (line[static_cast<std::size_t>(k - 1)] != ' ')
      return k;
  return 0;
}

// The first character outside "_".."z", "@".."Z" and "0".."9"; 0 when every one is allowed.
char forbidden_character(std::string_view name) {
  // The name "a.b" yields '.', which lies in none of the three ranges.
  for (const char c : name)
    if (!((c >= '_' && c <= 'z') || (c >= '@' && c <= 'Z') || (c >= '0' && c <= '9')))
      return c;
  return 0;
}

// The last position k in from..n with v(k) != 0, or from - 1 when there is none.
i8b last_non_zero(const farray1<wp> &v, i8b from, i8b n) {
  // Zeros between non-zero values are kept and only trailing ones fall away: with from = 2 and the
  // values 3 0 5 0, m starts at 1 and ends at 3.
  i8b m = from - 1;
  for (i8b k = from; k <= n; ++k)
    if (v(k) != 0.0)
      m = k;
  return m;
}

// The warning of a contrast whose coefficient count does not match its base factor, with the values
// ten to a continuation line.
void coefficient_count_warning(error_handler &eh, const std::string &kind, const std::string &name,
                               const std::string &base, i8b expected, const farray1<wp> &v, i8b n) {
  eh.eht_add({.message = "expected " + to_string_integer_i8b(expected) + " coefficients in definition of " + kind +
                         " " + name + " based on factor " + base + ", found " + to_string_integer_i8b(n),
              .etype = ehs_warning});
  std::string line;
  for (i8b k = 1; k <= n; ++k) {
    const std::string value = to_string_real_wp(v(k), "F8.3");
    // Right-justifies the value in eight characters. The size test keeps the unsigned subtraction
    // from wrapping when the text is longer than eight.
    line += std::string(value.size() < 8 ? 8 - value.size() : 0, ' ') + value + " ";
    // The test on n flushes a last line that is not full: 23 values give lines of 10, 10 and 3.
    // With n = 0 the warning has no continuation line.
    if (k % 10 == 0 || k == n) {
      eh.eht_add({.message = std::string(rtrim_view(line)), .etype = ehs_continuation});
      line.clear();
    }
  }
}

// Tells the walk over the "contrast" members whether to go on to the next member or to end.
enum class step { next, stop };

// Reads one member at a time into the shared model tables and matrix store. Because these are
// references, a factor added by one definition raises NFACT for the next one.
struct contrast_reader {
  error_handler &eh;
  const job_item_tables &t;
  i8b &subset_number;

  qualifier_factor_tables tables() const { return {.ct = t.ct, .mt = t.mt, .trait_count = t.trait_count, .known = &t.store}; }

  // Only the integer is kept. The position is a copy and the real a local, so the caller's scan is
  // not moved.
  void read_subset_number(std::string &line, i8b p) {
    i8b iv = 0;
    wp rv = 0.0;
    ox_inintr(eh, line, p, iv, rv);
    subset_number = iv;
  }

  // Turns one text into a new factor: find the qualifier, take the name, resolve the base factor,
  // read the value list into a store entry, then set the level counts by kind. The line is a copy
  // because the qualifier is blanked out in it.
  step definition(const json_value *member, std::string line) {
    model_tables &mt = t.mt;
    temporarily_pad_this_line(line);
    const i8b pcon = position_of(line, "!CON"), psub = position_of(line, "!SUB"), pgro = position_of(line, "!GRO");
    // With both qualifiers present the text is handed to the option scanner, whose result becomes
    // the subset number, and no definition is read here.
    if (pcon > 0 && psub > 0) {
      subset_number = ox_option_full(eh, line, "!SUB!sub", 4, 0, tables());
      return eh.terminate ? step::stop : step::next;
    }
    const std::string kind = pgro > 0 ? "group" : psub > 0 ? "subset" : "contrast";
    // Two qualifiers leave no position of the definition.
    if (pgro > 0 && (pcon > 0 || psub > 0)) {
      report_item_issue(eh, t.json, member, kind);
      return step::stop;
    }
    // The pairs were ruled out above, so at most one of the three is non-zero and the sum is its
    // position: 0 + 5 + 0 = 5.
    const i8b q = pcon + psub + pgro;
    if (q <= 0)
      return step::next;
    // Blanks the whole word, whatever letters follow the four that were matched, and leaves k just
    // behind it.
    i8b k = q;
    while (k <= static_cast<i8b>(line.size()) && line[static_cast<std::size_t>(k - 1)] != ' ')
      line[static_cast<std::size_t>(k++ - 1)] = ' ';
    const i8b p = first_non_blank(line, k);
    if (p == 0) {
      if (psub > 0)
        read_subset_number(line, k);
      return eh.terminate ? step::stop : step::next;
    }
    const char c = char_at(line, p);
    if (c == '!' && psub == 0)
      return step::next;
    // Characters below 'A', such as digits and signs, start no name. "!SUB 2" therefore gives the
    // subset number 2, while the other kinds skip the member.
    if (c < 'A') {
      if (psub > 0)
        read_subset_number(line, p);
      return eh.terminate ? step::stop : step::next;
    }
    i8b e = p;
    while (char_at(line, e + 1) != ' ')
      ++e;
    const std::string name = line.substr(static_cast<std::size_t>(p - 1), static_cast<std::size_t>(e - p + 1));
    // Starts right after the name. A text with nothing there, or with a further qualifier, is
    // passed over without a report.
    const std::string_view rest = std::string_view(line).substr(static_cast<std::size_t>(e));
    if (rtrim_view(rest).empty() || rest.find('!') != std::string_view::npos)
      return step::next;

    // The base term may add factors of its own (such as the trait factor).
    i8b found = 0, failure = 0, position = e + 1;
    wp real = 0.0;
    ox_pickds(eh, t.ct, line, found, position, pickds_add, mt, real, t.trait_count, false, &t.store, failure);
    if (eh.terminate)
      return step::stop;
    if (failure != 0 || found == 0) {
      report_item_issue(eh, t.json, member, kind);
      return step::stop;
    }
    // Must be taken after the base term was resolved, since that call may have raised NFACT. NFACT
    // itself is set to this number only at the end, so an early return does not count the
    // half-filled factor.
    const i8b added = mt.NFACT + 1;
    t.last_added = added;
    reallocate_factor_information(eh, added, mt);
    if (eh.terminate)
      return step::stop;
    // Set up as a contrast with one level; the subset and group branches below replace the kind
    // and the level count.
    mt.NLEV(added) = 1;
    mt.INTER(1, added) = inter_contrast;
    mt.FLEVEL(added) = 1;
    mt.FACTOR(added) = name;
    if (const char bad = forbidden_character(name); bad != 0) {
      report_item_issue(eh, t.json, member, kind);
      eh.eht_add({.message = std::string("character ") + bad + " is not permitted in this name: " + name,
                  .etype = ehs_continuation});
      return step::stop;
    }
    // The base factor, read again from right after the new name.
    i8b b = 0;
    // The first scan moved the position, so it is set back. This second scan also leaves it where
    // the value list is read from, and the base must be a factor before the new one.
    position = e + 1;
    ox_pickds(eh, t.ct, line, b, position, pickds_model_line, mt, real, t.trait_count, false, &t.store, failure);
    if (eh.terminate)
      return step::stop;
    if (failure != 0 || b < 1 || b >= added) {
      report_item_issue(eh, t.json, member, kind);
      return step::stop;
    }
    const i8b id = t.store.amtxs_get_free_pos(eh);
    if (eh.terminate || id < 1)
      return step::stop;
    ainv_mtx &entry = t.store.m(id);
    // Reserves by the level count of the base but by no less than 1000: 12 levels reserve 1000,
    // 2500 levels reserve 2500.
    entry.amtx_reserve(eh, {.grow_by = std::max<i8b>(mt.FLEVEL(b), 1000), .storage_type = storage_spline});
    if (eh.terminate)
      return step::stop;
    mt.INTER(3, added) = mt.INTER(3, b);
    // The factor refers to its values by the number of the store entry.
    mt.INTER(2, added) = id;
    i8b n = 0, status = 0;
    ox_k7vpvclit(eh, line, position, entry.AINV, n, false, status);
    // Keeps the count as read, even where trailing zeros are dropped from the factor's own count
    // further down.
    entry.nrow = n;
    if (eh.terminate)
      return step::stop;
    if (status != 0) {
      report_item_issue(eh, t.json, member, kind);
      return step::stop;
    }
    const farray1<wp> &v = entry.AINV;
    const std::string base(rtrim_view(mt.FACTOR(b)));
    // Holds only when the base is the trait factor and stands directly before the new one; its
    // level count is then taken from the list.
    const bool trait_case = base == rtrim_view(t.ct.variable_name_trait) && b == added - 1;
    const bool is_contrast = pgro == 0 && psub == 0;
    if (is_contrast) {
      // None of these messages returns from here. With L = 5 and n = 4 the count warning is given,
      // L = 1 with n = 3 warns of a covariate, and L = 2 with n = 3 raises the base to 3 levels.
      const i8b L = mt.FLEVEL(b);
      if (trait_case) {
        mt.FLEVEL(b) = n;
      } else if (n < 2 || (L >= 3 && L != n)) {
        coefficient_count_warning(eh, kind, name, base, L, v, n);
      } else if (L == 1) {
        eh.eht_add({.message = "contrast " + name + " is based on a covariate " + base, .etype = ehs_warning});
      } else if (L == 2 && n >= 3) {
        eh.eht_add({.message = "contrast " + name + ": " + base + " assigned " + to_string_integer_i8b(n) + " levels",
                    .etype = ehs_notice});
        mt.FLEVEL(b) = n;
      }
    } else if (trait_case) {
      // A list no longer than its last value is taken as level numbers: 1 3 gives 3 levels. A
      // longer one has one value per level: 1 2 0 gives 3 levels, and for a group n then drops to
      // 2.
      const i8b last = n >= 1 ? static_cast<i8b>(std::trunc(v(n))) : 0;
      if (n <= last) {
        mt.FLEVEL(b) = last;
      } else {
        mt.FLEVEL(b) = n;
        if (pgro > 0)
          n = last_non_zero(v, std::min<i8b>(n, 2), n);
      }
    } else if (mt.FLEVEL(b) >= 3 && n > mt.FLEVEL(b)) {
      eh.eht_add({.message = "!SUBGROUP/!SUBSET list for " + name + " is longer than declared size of " + base,
                  .etype = ehs_notice});
    }
    mt.INTER(4, added) = n;
    if (psub > 0) {
      // Trailing zeros are dropped, but the first two values stay: 1 3 4 0 gives 3, and 1 0 0
      // gives 2.
      const i8b m = last_non_zero(v, std::min<i8b>(n, 3), n);
      mt.FLEVEL(added) = m;
      mt.INTER(1, added) = inter_subset;
      mt.INTER(4, added) = m;
      mt.NLEV(added) = mt.NLEV(b);
      for (i8b k = 2; k <= m; ++k)
        if (v(k - 1) > v(k)) {
          // A negative count marks a list that is not in ascending order: 3 1 2 is stored as -3,
          // while FLEVEL stays 3.
          mt.INTER(4, added) = -m;
          break;
        }
    } else if (pgro > 0) {
      mt.INTER(1, added) = inter_group;
      // The number of levels is the largest group code, not the length of the list: 1 1 2 3 gives
      // 3. An empty list gives 0.
      wp largest = n >= 1 ? std::trunc(v(1)) : 0.0;
      for (i8b k = 2; k <= n; ++k)
        largest = std::max(largest, std::trunc(v(k)));
      mt.FLEVEL(added) = static_cast<i8b>(largest);
    }
    mt.NFACT = added;
    return step::next;
  }
};

} // namespace

// Runs each "contrast" text through one reader. The subset number is reset first and shared by all
// members, so a later one overwrites an earlier one.
void handle_contrast_subgroup_group(error_handler &eh, const job_item_tables &t, i8b &subset_number) {
  eht_scope scope(eh, "HANDLE_CONTRAST_SUBGROUP_GROUP");
  subset_number = 0;
  contrast_reader reader{eh, t, subset_number};
  for_each_member_named(t.root, "contrast", [&](const json_value *member) {
    std::string line;
    if (member->kind() != json_kind::string || !t.json.get_string(member, line)) {
      report_item_issue(eh, t.json, member, "contrast");
      return false;
    }
    return reader.definition(member, line) == step::next && !eh.terminate;
  });
  // Comes after the walk, so it is reached even when a member ended it early.
  parse_any_json_errors(eh, t.json);
}

} // namespace ondrel
