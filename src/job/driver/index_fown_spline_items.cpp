// The job items that name no data file: the selection-index coefficients ("gindex"), the user-ordered
// Wald test terms ("fown") and the knot points of a smoothing spline ("knot_points").
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/driver/job_item_support.hpp"
#include "job/driver/job_items.hpp"
#include "json_access/directive_text_utilities.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/k7vpvclit.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/directives/readmd.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/reader/new_ox_nextfact.hpp"
#include "model_description/term_names.hpp"

#include <algorithm>
#include <span>

namespace ondrel {

namespace {

// Size of the buffer the coefficients are read into before they are copied to an array of the
// exact length.
inline constexpr i8b gindex_capacity = 20;
// Kind code that an existing term must carry to be accepted as the spline for the knot points.
inline constexpr i8b kind_spline = -3;

// One "fown" text read into a group of FOWNL: its number of terms, then the terms, negated after the
// separator. A text that cannot be read leaves FOWNL as it was; the conditional tests are asked for
// after every text read.
void getfown(error_handler &eh, const job_item_tables &t, const json_value *member, farray1<i8b> &FOWNL,
             i8b &typeiii) {
  eht_scope scope(eh, "GETFOWN");
  std::string text;
  if (member->kind() != json_kind::string || !t.json.get_string(member, text)) {
    report_item_issue(eh, t.json, t.root, "the fown information", "fown");
    return;
  }
  // Kept unpadded for the notice at the end.
  const std::string original = text;
  temporarily_pad_this_line(text);
  const i8b nfact = t.mt.NFACT;
  // Element 1 holds the last used position, so an empty list has 1 there.
  if (!FOWNL.allocated()) {
    FOWNL.allocate(1, 2, 0);
  }
  if (FOWNL(1) < 1)
    FOWNL(1) = 1;
  const readmd_result r = readmd(eh, t.ct, text, t.mt, t.trait_count, &t.store);
  if (eh.terminate)
    return;
  if (r.failed) {
    eh.eht_add({.message = "failed to parse the fown directive: " + std::string(rtrim_view(text)),
                .etype = ehs_error,
                .terminate = false});
    return;
  }
  // Appends the group behind the last used position. From an empty list, terms 4 and 7 with groups
  // 0 and 1 give 4 2 4 -7; a further text with the single term 5 gives 6 2 4 -7 1 5.
  const i8b last = FOWNL(1), n = static_cast<i8b>(r.terms.size());
  farray1<i8b> grown;
  grown.allocate(1, last + n + 1, 0);
  std::copy_n(&FOWNL(1), std::min(last, FOWNL.ubound()), &grown(1));
  grown(last + 1) = n;
  for (i8b i = 1; i <= n; ++i) {
    const std::size_t e = static_cast<std::size_t>(i - 1);
    grown(last + 1 + i) = r.groups[e] >= 1 ? -r.terms[e] : r.terms[e];
  }
  grown(1) = last + n + 1;
  FOWNL = std::move(grown);
  typeiii = 1;
  // Parsing may add factors to the model tables. A changed count shows that the text named a term
  // the model does not have, which is told to the user but not undone.
  if (t.mt.NFACT != nfact) {
    eh.eht_add({.message = "the fown model information refers to model terms not in the model", .etype = ehs_notice});
    eh.eht_add({.message = "fown information: " + original, .etype = ehs_continuation});
  }
}

// The knot-point object: "knot_points" of "spline", else of "options"; null when neither has one.
const json_value *knot_points(const json_value *root) {
  // "spline" is tried first, so its knot points win when both objects have some. A holder that is
  // no object is passed over.
  for (const std::string_view holder : {"spline", "options"}) {
    const json_value *h = root != nullptr ? root->member(holder) : nullptr;
    if (const json_value *k = h != nullptr && h->is_object() ? h->member("knot_points") : nullptr)
      return k;
  }
  return nullptr;
}

} // namespace

// The result carries its own header: element -1 is the number of coefficients, element 0 the
// argument of the option, and the coefficients start at 1. Three coefficients with argument 2 give
// 3 2 followed by the three values.
void handle_gindex(error_handler &eh, const job_item_tables &t, farray1<wp> &gindex) {
  eht_scope scope(eh, "HANDLE_GINDEX");
  gindex.deallocate();
  const json_value *node = t.root != nullptr ? t.root->member("gindex") : nullptr;
  std::string line;
  const auto issue = [&] { report_item_issue(eh, t.json, t.root, "the gindex information", "gindex"); };
  if (node != nullptr) {
    // A second "gindex" is reported as an error, since only one text can be used.
    report_if_json_key_duplicated(eh, t.json, t.root, "gindex", ehs_error, true);
    if (!eh.terminate && (node->kind() != json_kind::string || !t.json.get_string(node, line)))
      issue();
  }
  if (node != nullptr && !eh.terminate) {
    temporarily_pad_this_line(line);
    const i8b argument =
        ox_option_full(eh, line, "!GIN!GIN", 4, 1, {.ct = t.ct, .mt = t.mt, .trait_count = t.trait_count,
                                                     .known = &t.store});
    farray1<wp> values(1, gindex_capacity);
    i8b n = 0, status = 0, position = 0;
    if (!eh.terminate)
      ox_k7vpvclit(eh, line, position, values, n, false, status);
    if (!eh.terminate && status != 0)
      issue();
    if (!eh.terminate) {
      // Built only after the list was read, with bounds from -1 to n to make room for the two
      // header elements.
      gindex.allocate(-1, n);
      gindex(-1) = static_cast<wp>(n);
      gindex(0) = static_cast<wp>(argument);
      std::copy_n(values.data(), n, &gindex(1));
    }
  }
  // Without a usable item the array is still allocated, with size 0, so on return it exists in
  // either case.
  if (!gindex.allocated())
    gindex.allocate(1, 0);
  parse_any_json_errors(eh, t.json);
}

// Clears the earlier results and collects the members one after another into the same list.
// Without any member, typeiii keeps the value it came with.
void handle_fown(error_handler &eh, const job_item_tables &t, i8b &fown_flag, std::string &fown_text,
                 farray1<i8b> &FOWNL, i8b &typeiii) {
  eht_scope scope(eh, "HANDLE_FOWN");
  fown_text.clear();
  fown_flag = 0;
  FOWNL.deallocate();
  for_each_member_named(t.root, "fown", [&](const json_value *member) {
    // Set before the text is read, so it tells that a member exists, not that it could be parsed.
    fown_flag = -1;
    getfown(eh, t, member, FOWNL, typeiii);
    return !eh.terminate;
  });
}

// Stores the knot points of one variable and links them to its spline term, which is added if the
// model does not have it yet. The name and the values must both be read first, because the term is
// looked up by variable and number of knots.
void handle_spline(error_handler &eh, const job_item_tables &t) {
  eht_scope scope(eh, "HANDLE_SPLINE");
  json_error_scope json_errors(eh, t.json);
  const json_value *knots = knot_points(t.root);
  if (knots == nullptr)
    return;
  std::string name;
  farray1<wp> values;
  get_value_from_jptr_string_by_key(eh, t.json, knots, "name", name);
  if (eh.terminate)
    return;
  bool found = false;
  get_value_from_jptr_real_wp_1d_by_key(eh, t.json, knots, "values", values, {.found = &found});
  // A missing "values" key ends the job, whereas an empty array passes and gives n = 0.
  if (!eh.terminate && !found)
    report_json_error(eh, {.key = "values", .kind = json_error_missing_key, .etype = ehs_error, .terminate = true,
                           .json = &t.json, .jptr = knots});
  if (eh.terminate)
    return;
  model_tables &mt = t.mt;
  const i8b n = values.allocated() ? values.size() : 0;
  name = trimmed_text(name);
  // The term name contains the number of knots. With parentheses and a comma as the configured
  // characters, variable age with 5 knots gives spl(age,5).
  const std::string spline = "spl" + t.ct.fun_open_brace + name + t.ct.fun_arg_sep + to_string_integer_i8b(n) +
                             t.ct.fun_close_brace;
  const std::span<const std::string> names(mt.FACTOR.data(),
                                           mt.FACTOR.allocated() ? static_cast<std::size_t>(mt.FACTOR.size()) : 0);
  i8b s = get_factor_id(mt.NFACT, names, spline);
  if (s >= 1) {
    // A term found by name must also be a spline with the same number of knots, or the values
    // would not fit it.
    if (mt.INTER(1, s) != kind_spline || mt.INTER(4, s) != n) {
      report_item_issue(eh, t.json, t.root, "the spline information", "spline");
      return;
    }
  } else {
    // Without the spline term, the variable itself has to be a factor already, since the new term
    // is built on it.
    const i8b x = get_factor_id(mt.NFACT, names, name);
    if (x < 1) {
      eh.eht_add({.message = "variable supplied with knot points (" + name + ") does not appear in the model",
                  .ecode = ehc_invalid_syntax});
      return;
    }
    setup_spl(eh, spline, mt, x, true, n);
    if (eh.terminate)
      return;
    // The term just added is the last factor, so its number is the new NFACT.
    s = mt.NFACT;
  }
  const i8b id = t.store.amtxs_get_free_pos(eh);
  if (eh.terminate || id < 1)
    return;
  ainv_mtx &entry = t.store.m(id);
  entry.amtx_reserve(eh, {.grow_by = n, .storage_type = storage_spline});
  if (eh.terminate)
    return;
  // Links the term to the store entry holding its knots; set only after the space was reserved, so
  // a failure leaves the old link.
  mt.INTER(2, s) = id;
  entry.nrow = n;
  // With no knots there is no first element whose address could be taken.
  if (n > 0)
    std::copy_n(values.data(), n, &entry.AINV(1));
}

} // namespace ondrel
