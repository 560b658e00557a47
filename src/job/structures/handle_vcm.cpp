/*
 * Reads linear constraints on variance parameters from the job and prepares the arrays that
 * l_aivcm works on. read_entries collects one row of X per accepted entry, with entry_parameter
 * finding the parameter it belongs to; the rows are then sorted, marked in GAMLINK and handed over
 * with GMCON as working storage. Failures are signalled through eh.terminate, which is tested
 * between the steps. When no entries are accepted, GMCON is still set up, one element per
 * parameter.
 */
#include "job/structures/handle_vcm.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "job/structures/handle_vcm_ib.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// Only records the error and returns, so the caller has to leave by itself.
void stop(error_handler &eh, const std::string &message) {
  eh.eht_add({.message = message, .etype = ehs_error, .ecode = ehc_invalid_syntax, .terminate = true});
}

std::size_t at(i8b i) {
  return static_cast<std::size_t>(i);
}

// The rows of X read from the entries, in the order of acceptance.
struct vcm_rows {
  // X holds R rows of C values, row after row; row r belongs to params[r - 1] and names[r - 1], so
  // the three must be extended and sorted together.
  i8b R = 0, C = 0;
  std::vector<wp> X;
  std::vector<i8b> params;
  std::vector<std::string> names;
};

// The parameter an entry names, 0 with the run terminated when it names none it may.
i8b entry_parameter(error_handler &eh, json_core &json, const json_value *entry, i8b NGAMMA, i8b first,
                    const string_array &labels, const std::string &term) {
  // A "term_id" takes precedence over the name, which is then used only in messages. Parameters
  // below `first` are refused on either path.
  bool has_id = false;
  i8b V = 0;
  get_value_from_jptr_integer_i8b_by_key(eh, json, entry, "term_id", V, {.found = &has_id});
  if (eh.terminate)
    return 0;
  if (has_id) {
    if (V < first || V > NGAMMA) {
      stop(eh, "invalid ID supplied for a VCM entry, value = " + std::to_string(V) +
                   ", supplied values must be in the range [" + std::to_string(first) + ", " +
                   std::to_string(NGAMMA) + "]");
      return 0;
    }
    return V;
  }
  if (term.empty()) {
    stop(eh, "was expecting either a name or ID number in each of the VCM entries");
    return 0;
  }
  V = 0;
  // The position of a label is its parameter number. Trailing blanks are ignored, and the first
  // match ends the search.
  for (i8b i = 1; i <= std::min(labels.sat_size(), NGAMMA) && V == 0; ++i)
    if (const auto &t = labels.elements(i).text; t && rtrim_view(*t) == rtrim_view(term))
      V = i;
  if (V == 0) {
    stop(eh, "VCM constraint was supplied for the term " + term + ", but it is not in the model");
    return 0;
  }
  if (V < first) {
    stop(eh, "VCM constraint not permitted on variance parameter " + term);
    return 0;
  }
  return V;
}

// Step through the entries of `node`, accepting those with a non-empty "vcm". False with the run
// terminated on a bad entry.
bool read_entries(error_handler &eh, json_core &json, const json_value *node, i8b NGAMMA, i8b first,
                  const string_array &labels, vcm_rows &v) {
  std::vector<char> used;
  if (!alloc_guarded(eh, NGAMMA, NGAMMA + 1, sizeof(char), [&] { used.assign(at(NGAMMA + 1), 0); }))
    return false;
  const i8b members = node->is_container() ? node->child_count() : 0;
  i8b n = 0;
  farray1<wp> row;
  for (const json_value *e = node->is_container() ? node->first_child() : nullptr; e != nullptr;
       e = e->next()) {
    ++n;
    if (!e->is_object())
      continue;
    bool has_vcm = false;
    get_value_from_jptr_real_wp_1d_by_key(eh, json, e, "vcm", row, {.found = &has_vcm});
    if (eh.terminate)
      return false;
    // Entries without values are passed over, not refused, because the list may be
    // "initial_values", where "vcm" is optional.
    if (!has_vcm || !row.allocated() || row.size() == 0)
      continue;
    std::string term;
    get_value_from_jptr_string_by_key(eh, json, e, "term", term, {.default_value = ""});
    if (eh.terminate)
      return false;
    const i8b V = entry_parameter(eh, json, e, NGAMMA, first, labels, term);
    if (eh.terminate)
      return false;
    if (used[at(V)]) {
      stop(eh, "at least two sets of VCM information has been supplied for " + term);
      return false;
    }
    used[at(V)] = 1;
    const i8b length = row.size();
    if (v.C == 0) {
      v.C = length;
      // Room for this entry and those after it: with 5 members and the first accepted at n = 2, 4
      // rows are reserved. The guarded reservation covers the later appends to X.
      const i8b room = members - n + 1;
      if (!alloc_guarded(eh, room * v.C, room * v.C, sizeof(wp), [&] {
            v.X.reserve(at(room * v.C));
            v.params.reserve(at(room));
            v.names.reserve(at(room));
          }))
        return false;
    } else if (length != v.C) {
      stop(eh, "the same number of values should be supplied for each of the VCM entries");
      if (!term.empty())
        eh.eht_add({.message = std::to_string(length) + " values supplied for " + term + ", expected " +
                               std::to_string(v.C) + " values",
                    .etype = ehs_continuation});
      return false;
    }
    ++v.R;
    v.params.push_back(V);
    v.X.insert(v.X.end(), row.data(), row.data() + length);
    v.names.push_back(term);
  }
  return true;
}

} // namespace

// GMCON is made afresh: 1 for a parameter with a positive link, 0 for the others up to NGAMMA, and
// -99.99 in whatever lies beyond. VCM parameters carry negative links and so get 0 here, which is
// why GAMLINK must be filled first.
void l_setup_gmcon(error_handler &eh, i8b NGAMMA, const farray1<i8b> &GAMLINK, farray1<wp> &GMCON,
                   i8b length) {
  eht_scope scope(eh, "L_SETUP_GMCON");
  GMCON.deallocate();
  length = std::max<i8b>(length, 0);
  if (!alloc_guarded(eh, length, length, sizeof(wp), [&] { GMCON.allocate(1, length, -99.99); }))
    return;
  for (i8b i = 1; i <= std::min(NGAMMA, length); ++i) {
    const bool linked =
        GAMLINK.allocated() && i >= GAMLINK.lbound() && i <= GAMLINK.ubound() && GAMLINK(i) > 0;
    GMCON(i) = linked ? 1.0 : 0.0;
  }
}

void handle_vcm(error_handler &eh, const communication &ct, json_core &json, const json_value *root,
                farray1<wp> &GMCON, farray1<i8b> &GAMLINK, i8b NGAMMA, farray1<wp> &GAMMAS, i8b first,
                const string_array &labels) {
  GMCON.deallocate();
  eht_scope scope(eh, "HANDLE_VCM");
  const json_value *node = root != nullptr ? root->member("vcm_values") : nullptr;
  if (node == nullptr && root != nullptr)
    node = root->member("initial_values");
  vcm_rows v;
  if (node != nullptr && read_entries(eh, json, node, NGAMMA, first, labels, v) && v.C > 0) {
    l_sort_vcm(eh, v.R, v.params, v.X, v.C, v.names);
    if (!eh.terminate) {
      reallocate_integer_i8b_1d(eh, GAMLINK, {.upper = NGAMMA, .keep = true, .exact = false, .fill = 0});
      reallocate_real_wp_1d(eh, GAMMAS, {.upper = NGAMMA, .keep = true, .exact = false, .fill = 0.0});
    }
    if (!eh.terminate) {
      // The whole group points to the parameter of the first sorted row, with the sign turned to
      // tell it from the positive ties of the constraint lines: parameters 4, 5 and 6 with 4 in
      // front all get -4.
      for (const i8b p : v.params)
        GAMLINK(p) = -v.params[0];
      for (i8b r = 1; r <= v.R; ++r) {
        const i8b p = v.params[at(r - 1)];
        // A zero or missing value cannot take part. The loop goes on after an error, so each such
        // parameter is named.
        if (GAMMAS(p) == 0.0 || GAMMAS(p) == missing_value)
          stop(eh, "VCM constraint not permitted on variance parameter " +
                       (v.names[at(r - 1)].empty() ? std::to_string(p) : v.names[at(r - 1)]));
      }
      // The tail behind the NGAMMA flags is the second view passed to l_aivcm: NGAMMA = 5, R = 3
      // and C = 2 give 5 + 12 + 2 = 19 elements. The views point into GMCON, so it must have its
      // full length before they are made.
      l_setup_gmcon(eh, NGAMMA, GAMLINK, GMCON, NGAMMA + 2 * v.R * v.C + 2);
    }
    if (!eh.terminate)
      l_aivcm(eh, ct, v.R, std::move(v.X), std::move(v.params), fspan1<wp>(GMCON.data(), 1, NGAMMA), GAMLINK,
              fspan1<wp>(GAMMAS.data(), 1, NGAMMA), v.C,
              fspan1<wp>(GMCON.data() + NGAMMA, 1, 2 * v.R * v.C + 2));
  }
  // Reached unallocated when there was no VCM or reading it failed; callers then get the plain
  // form without the tail.
  if (!GMCON.allocated())
    l_setup_gmcon(eh, NGAMMA, GAMLINK, GMCON, NGAMMA);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
