#include "pedigree/aipedm.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "pedigree/identity_labels.hpp"
#include "pedigree/k7vaig.hpp"
#include "pedigree/k7vain.hpp"
#include "pedigree/k7vaisic.hpp"
#include "pedigree/k7vvodped.hpp"
#include "pedigree/pedigree_detail.hpp"
#include "pedigree/reduceai.hpp"

#include <algorithm>
#include <new>

namespace ondrel {

namespace {

// Status of a pedigree whose identity tables were not formed, or whose parents conflict.
constexpr i8b conflicted_status = 300;

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

void note(error_handler &eh, const std::string &text, i8b severity = ehs_note) {
  eh.eht_add({.message = text, .etype = severity});
}

void fail(error_handler &eh, const std::string &text) {
  eh.eht_add({.message = text, .etype = ehs_error, .terminate = true});
}

std::string trimmed(std::string_view s) {
  return std::string(rtrim_view(s));
}

// The 8-character field of a code in the failure context lines.
std::string field8(i8b v) {
  std::string t = num(v);
  if (t.size() < 8)
    t.append(8 - t.size(), ' ');
  return t;
}

// The lines that show where a kernel stopped: the parents of identity s, then identities s-5 .. s.
void failure_context(error_handler &eh, const fit_pedigree &ped, i8b s) {
  if (s < 1 || s > ped.nrows)
    return;
  auto line = [&](i8b k) {
    i8b len = 0;
    const std::string l = aipstr(ped.ids.keys, len, k, ped.ids.mode_or_base(), ped.ids.n);
    const std::string label =
        trimmed(std::string_view(l).substr(0, static_cast<std::size_t>(std::max<i8b>(len, 0))));
    note(eh, "   " + label + field8(k) + field8(ped.parents(2, k)) + field8(ped.parents(3, k)),
         ehs_continuation);
  };
  for (i8b r = 2; r <= 3; ++r)
    if (ped.parents(r, s) > 0)
      line(ped.parents(r, s));
  for (i8b k = std::max<i8b>(1, s - 5); k <= s; ++k)
    line(k);
}

void l_method_old(error_handler &eh, fit_pedigree &ped, sparse_mtx_llist &work, wp &logdet, farray1<wp> &F,
                  i8b &status) {
  eht_scope scope(eh, "L_METHOD_OLD");
  const i8b n = ped.nrows;
  farray2<wp> pairs;
  try {
    pairs.allocate(1, 2, 1, std::max<i8b>(n, 1));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  i8b errors = 0;
  k7vain(eh, n, work, ped.parents, n, logdet, pairs, errors);
  if (eh.terminate)
    return;
  // Precedence errors leave no rows: the pedigree is out of order and nothing may be registered.
  if (errors > 0) {
    status = conflicted_status;
    return;
  }
  for (i8b k = 1; k <= n; ++k)
    F(k) = pairs(1, k) - 1.0;
}

void l_method_meuwissen(error_handler &eh, fit_pedigree &ped, sparse_mtx_llist &work,
                        const pedigree_method_options &opt, wp &logdet, farray1<wp> &F, i8b &status) {
  eht_scope scope(eh, "L_METHOD_MEUWISSEN");
  note(eh, "using an adapted version of Meuwissen & Luo GSE 1992 305-313:");
  const i8b n = ped.nrows;
  // The generations of selfing each line brought with it.
  if (opt.read.fgen && ped.fgen_values.allocated())
    for (i8b k = 1; k <= n; ++k)
      F(k) = ped.fgen_values(k);
  const farray1<i8b> no_sex;
  k7vaig(eh, n, work, ped.parents, logdet, opt.self, opt.read.mgs, opt.inbred, opt.base_inbreeding, false,
         opt.read.fgen, opt.bee, ped.groups, opt.goffset, F, status, no_sex);
  if (eh.terminate || status <= 0)
    return;
  if (ped.groups > 1)
    fail(eh,
         "Unable to form A-inverse from pedigree, maybe some parents are not assigned to a genetic group");
  if (opt.inbred)
    fail(eh, "Unable to form A-inverse from pedigree, selfing of INBRED lines is not allowed");
  failure_context(eh, ped, status);
  fail(eh, "failed processing pedigree at about line " + num(status) + " of " + num(n));
}

void l_method_sargolzaei(error_handler &eh, const fit_pedigree &ped, sparse_mtx_llist &work,
                         const pedigree_method_options &opt, wp &logdet, farray1<wp> &F) {
  eht_scope scope(eh, "L_METHOD_SARGOLZAEI");
  note(eh, "using an adapted version of SARGOLZAEI, IWAISAKI & COLLEAU (2005) J. ANIM. BREED. GENET. 122: "
           "325-331");
  const i8b n = ped.nrows;
  // The kernel processes rows by the key in row 1: the sire code, so that each sire is traced once
  // and every parent's inbreeding is final before its progeny need it.
  farray2<i8b> keyed;
  try {
    keyed.allocate(1, 3, 1, std::max<i8b>(n, 1));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 3 * n});
    return;
  }
  for (i8b k = 1; k <= n; ++k) {
    keyed(1, k) = ped.parents(2, k);
    keyed(2, k) = ped.parents(2, k);
    keyed(3, k) = ped.parents(3, k);
  }
  k7vaisic(eh, n, work, keyed, F, opt.read.mgs, opt.base_inbreeding, ped.groups, opt.goffset, logdet);
}

// The identity codes and labels as the caller keeps them. After a reduction (`reduced`, res.n the
// retained count m) the codes are the new codes of the retained identities in the order of the
// identities, and the labels those of the retained identities in the order of their old codes.
void identity_tables(error_handler &eh, const fit_pedigree &ped, bool reduced, pedigree_method_result &res) {
  const i8b n = res.n, p = res.mode;
  const i8b s = p < 3 ? p * n : p + n;
  try {
    res.codes.allocate(1, n);
    res.labels.allocate(1, s);
  } catch (const std::bad_alloc &) {
    res.codes.deallocate();
    res.labels.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = s});
    return;
  }
  const std::vector<i8b> &keys = ped.ids.keys;
  const auto key = [&](i8b k) { return keys[static_cast<std::size_t>(k - 1)]; };
  if (!reduced) {
    for (i8b k = 1; k <= n; ++k)
      res.codes(k) = ped.ids.sort_index(k);
    for (i8b k = 1; k <= s && k <= static_cast<i8b>(keys.size()); ++k)
      res.labels(k) = key(k);
    return;
  }
  const i8b N = ped.ids.n;
  for (i8b k = 1, kept = 0; k <= N && kept < n; ++k)
    if (const i8b c = ped.parents(3, ped.ids.sort_index(k)); c <= n)
      res.codes(++kept) = c;
  if (p < 3) {
    for (i8b c = 1; c <= n; ++c)
      for (i8b w = 1; w <= p; ++w)
        res.labels((c - 1) * p + w) = key((ped.parents(2, c) - 1) * p + w);
    return;
  }
  // Packed names: each header (offset * 128 + words) points into the words behind the n headers.
  i8b W = 0;
  for (i8b c = 1; c <= n; ++c) {
    const i8b h = key(ped.parents(2, c));
    const i8b offset = h / 128, count = h % 128;
    res.labels(c) = W * 128 + count;
    for (i8b w = 1; w <= count; ++w)
      res.labels(n + W + w) = key(N + offset + w);
    W += count;
  }
  res.mode = W;
  farray1<i8b> fitted;
  try {
    fitted.allocate(1, n + W);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n + W});
    return;
  }
  for (i8b k = 1; k <= n + W; ++k)
    fitted(k) = res.labels(k);
  res.labels.swap(fitted);
}

void sex_linked_component(error_handler &eh, fit_pedigree &ped, const pedigree_method_options &opt,
                          sparse_mtx_llist &work, ainv_mtxs &store, std::vector<std::string> &names,
                          farray1<wp> &F, pedigree_method_result &res, i8b &status) {
  const i8b n = res.n;
  work.spmt_empty();
  k7vaig(eh, n, work, ped.parents, res.logdet, opt.self, opt.read.mgs, opt.inbred, opt.base_inbreeding, true,
         false, 0.0, ped.groups, opt.goffset, F, status, ped.sex);
  if (eh.terminate)
    return;
  if (status > 0) {
    if (ped.groups > 1)
      fail(eh, "unable to form S-Inverse from predigree");
    failure_context(eh, ped, status);
    return;
  }
  res.nnz_x = work.LX;
  try {
    res.F_x.allocate(1, n);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  const i8b pos = store.amtxs_register_to_ainv(eh);
  if (eh.terminate || pos < 1)
    return;
  ++res.last_component;
  ainv_mtx &entry = store.m(pos);
  k7vaip(eh, entry, work, n, F, res.F_x, 0.0);
  if (eh.terminate)
    return;
  entry.ldet = res.logdet;
  entry.ngroups = ped.groups;
  entry.thrlev = ped.groups; // the groups are fixed effects, as in the autosomal part
  entry.name = "X-linked R M";
  pedigree_detail::set_component_name(names, res.last_component, "X-linked R M");
}

// Method 5: the additive and dominance matrices of model number `opt.dom`, written as files when the
// listing code asks; the caller's matrix count grows by the matrices registered.
void l_method_quorran(error_handler &eh, const fit_pedigree &ped, const pedigree_method_options &opt,
                      ainv_mtxs &store, std::vector<std::string> &names, farray1<wp> &F,
                      pedigree_method_result &res) {
  eht_scope scope(eh, "L_METHOD_QUORRAN");
  const i8b n = ped.nrows;
  if (opt.read.fgen && ped.fgen_values.allocated())
    for (i8b k = 1; k <= n; ++k)
      F(k) = ped.fgen_values(k);
  i8b registered = 0, failure = 0;
  k7vvodped(eh,
            {.parents = &ped.parents,
             .n = n,
             .m = res.last_component,
             .fgen = opt.read.fgen,
             .mgs = opt.read.mgs,
             .c = opt.dom,
             .write = opt.listing % 10,
             .root = opt.base_name},
            store, names, F, registered, failure);
  if (eh.terminate || failure != 0)
    return;
  res.last_component += registered;
  try {
    res.F.allocate(1, n);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  for (i8b k = 1; k <= n; ++k)
    res.F(k) = F(k);
  i8b pos = 0;
  store.amtxs_pos_integer_i8b(store.nainv_ids(2), pos);
  if (pos >= 1)
    res.logdet = store.m(pos).ldet;
}

// After a reduction (`before` identities, res.n kept): the parents as read, in the new codes (an
// absorbed parent unknown), and the inbreeding of each retained identity at its new code.
bool listing_after_reduction(error_handler &eh, const farray2<i8b> &renumbering, const farray2<i8b> &read,
                             i8b before, pedigree_method_result &res) {
  const i8b m = res.n;
  farray1<wp> F;
  try {
    res.listing_parents.allocate(1, 3, 1, std::max<i8b>(m, 1));
    F.allocate(1, m);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 3 * m});
    return false;
  }
  const auto new_code = [&](i8b old) {
    const i8b c = old >= 1 && old <= before ? renumbering(3, old) : 0;
    return c >= 1 && c <= m ? c : 0;
  };
  for (i8b c = 1; c <= m; ++c) {
    const i8b old = renumbering(2, c);
    res.listing_parents(1, c) = 1;
    res.listing_parents(2, c) = new_code(read(2, old));
    res.listing_parents(3, c) = new_code(read(3, old));
    F(c) = res.F(old);
  }
  res.F.swap(F);
  return true;
}

// Methods other than 5: the A-inverse formed in `work`, converted into component 2 (`entry`) and
// reduced when asked. False when the step must end.
bool form_additive(error_handler &eh, fit_pedigree &ped, const pedigree_method_options &opt,
                   sparse_mtx_llist &work, ainv_mtx &entry, farray1<wp> &F, pedigree_method_result &res,
                   i8b &status, bool &reduce) {
  i8b n = res.n;
  if (res.method <= 1) {
    l_method_old(eh, ped, work, res.logdet, F, status);
  } else if (res.method == 4) {
    l_method_sargolzaei(eh, ped, work, opt, res.logdet, F);
  } else {
    l_method_meuwissen(eh, ped, work, opt, res.logdet, F, status);
  }
  if (eh.terminate || status > 0) {
    return false;
  }
  res.groups = ped.groups;

  // Conversion into component 2
  res.nnz = work.LX;
  try {
    res.F.allocate(1, n);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  k7vaip(eh, entry, work, n, F, res.F, 0.0);
  if (eh.terminate) {
    return false;
  }
  entry.name = "NRM";
  entry.ldet = res.logdet;
  if (opt.goffset > 0.0) {
    entry.ngroups = 0;
    note(eh, "GRV, the ratio of Groups variance (Vg) to Additive variance (Va) is set at " +
                 to_string_real_wp(1.0 / opt.goffset) + " being the inverse of the !Goffset argument");
    note(eh,
         "a large value may bias the Va down so start with a value of 1but test other values (say 10, 0.1) "
         "to maximize the REML likelihood",
         ehs_continuation);
  } else {
    entry.ngroups = res.groups;
    // The groups are fixed effects: the G scores count the identities without them.
    entry.thrlev = res.groups;
  }
  if (reduce) {
    const auto label = [&ped](i8b code) {
      i8b len = 0;
      const std::string l = aipstr(ped.ids.keys, len, code, ped.ids.mode_or_base(), ped.ids.n);
      return trimmed(std::string_view(l).substr(0, static_cast<std::size_t>(std::max<i8b>(len, 0))));
    };
    // The listing wants parents, which the reduction overwrites with its renumbering.
    farray2<i8b> read_parents;
    if (opt.listing > 0)
      read_parents = ped.parents;
    const i8b before = n;
    reduceai(eh, n, ped.parents, entry, reduce, res.groups, label);
    if (eh.terminate)
      return false;
    res.n = n;
    if (reduce && opt.listing > 0 && !listing_after_reduction(eh, ped.parents, read_parents, before, res))
      return false;
  }
  work.spmt_empty();
  return true;
}

void exit_messages(error_handler &eh, i8b status, i8b n) {
  if (status == conflicted_status) {
    fail(eh, "pedigree is conflicted or out of order");
  } else if (status > 0) {
    fail(eh, "error processing pedigree for individual " + num(status) + " of " + num(n));
    note(eh, "try verifying the pedigree file", ehs_continuation);
  }
}

} // namespace

void l_pedstruct(error_handler &eh, i8b n, std::string_view sire_label, std::string_view dam_label, i8b G,
                 const farray2<i8b> &parents) {
  eht_scope scope(eh, "L_PEDSTRUCT");
  constexpr int is_sire = 1, is_dam = 2, sire_of_sire = 4, sire_of_dam = 8, dam_of_sire = 16, dam_of_dam = 32;
  std::vector<i8b> J, K;
  std::vector<int> role;
  try {
    J.assign(static_cast<std::size_t>(n + 1), 0);
    K.assign(static_cast<std::size_t>(n + 1), 0);
    role.assign(static_cast<std::size_t>(n + 1), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  auto at = [](i8b k) { return static_cast<std::size_t>(k); };
  i8b counts[6] = {0, 0, 0, 0, 0, 0};
  for (i8b j = n; j > G; --j) {
    const i8b s = parents(2, j), d = parents(3, j);
    const int r = role[at(j)];
    if (s > G && s <= n) {
      role[at(s)] |= is_sire | (r & is_sire ? sire_of_sire : 0) | (r & is_dam ? sire_of_dam : 0);
    }
    if (d > G && d <= n) {
      role[at(d)] |= is_dam | (r & is_sire ? dam_of_sire : 0) | (r & is_dam ? dam_of_dam : 0);
    }
    for (int b = 0; b < 6; ++b)
      if (r & (1 << b))
        ++counts[b];
  }
  i8b jmin = n, jmax = 0, kmin = n, kmax = 0;
  for (i8b i = G + 1; i <= n; ++i) {
    const i8b s = parents(2, i), d = parents(3, i);
    J[at(i)] = (s > G && s < i ? J[at(s)] : 0) + 1;
    K[at(i)] = (d > G && d < i ? K[at(d)] : 0) + 1;
    if (role[at(i)] == 0) {
      jmin = std::min(jmin, J[at(i)]);
      jmax = std::max(jmax, J[at(i)]);
      kmin = std::min(kmin, K[at(i)]);
      kmax = std::max(kmax, K[at(i)]);
    }
  }
  const std::string A = trimmed(sire_label), B = trimmed(dam_label);
  note(eh, num(n) + " identities in the pedigree,");
  note(eh, "generations on " + A + " side range " + num(jmin) + " to " + num(jmax), ehs_continuation);
  note(eh, "generations on " + B + " side range " + num(kmin) + " to " + num(kmax), ehs_continuation);
  // counts: sires, dams, sires of sires, sires of dams, dams of sires, dams of dams
  note(eh,
       A + ": " + num(counts[0]) + ", " + A + "_of_" + A + ": " + num(counts[2]) + ", " + B + "_of_" + A +
           ": " + num(counts[4]),
       ehs_continuation);
  note(eh,
       B + ": " + num(counts[1]) + ", " + A + "_of_" + B + ": " + num(counts[3]) + ", " + B + "_of_" + B +
           ": " + num(counts[5]),
       ehs_continuation);
}

void aipedm(error_handler &eh, gtline_data &gd, i4b &unit, std::string_view file_name,
            const pedigree_method_options &opt, ainv_mtxs &store, std::vector<std::string> &names,
            pedigree_method_result &res) {
  eht_scope scope(eh, "AIPEDM");
  res.parents.deallocate();
  res.F_x.deallocate();
  res.codes.deallocate();
  res.labels.deallocate();
  res.nnz = 0;
  i8b status = 0;
  fit_pedigree ped;
  farray1<wp> F;
  sparse_mtx_llist work;
  auto finish = [&]() {
    if (!res.F.allocated())
      res.F.allocate(1, 0);
    if (!res.F_x.allocated())
      res.F_x.allocate(1, 0);
    exit_messages(eh, status, res.n);
    res.parents.swap(ped.parents);
  };
  // The sex-linked inverse would be formed from the parent table the reduction renumbers: the
  // pedigree step refuses the pair.
  bool reduce = opt.reduce && !opt.read.xlinkr;
  const i8b component2 = store.amtxs_register_to_ainv(eh, 2);
  if (eh.terminate || component2 < 1) {
    finish();
    return;
  }

  // Reading
  ped.ids.mode = res.mode;
  ped.groups = res.groups;
  ped.method = res.method;
  l_aipedm_setup_ped(eh, gd, unit, file_name, opt.read, ped);
  res.n = ped.nrows;
  res.nrows = ped.nrows;
  res.groups = ped.groups;
  res.method = ped.method;
  status = ped.status;
  if (eh.terminate || status != 0) {
    if (status < 0)
      status = 0;
    finish();
    return;
  }
  i8b n = res.n;
  l_pedstruct(eh, n, opt.read.sire_label, opt.read.dam_label, res.groups, ped.parents);
  if (eh.terminate) {
    finish();
    return;
  }
  try {
    F.allocate(0, n);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n + 1});
    finish();
    return;
  }
  F.fill(0.0);

  // Method dispatch. Method 4 has no group, inbred-line or fgen mode: such pedigrees go to method 3.
  if (res.method == 4 && res.groups > 0)
    res.method = 3;
  if (res.method == 4 && (opt.inbred || opt.read.fgen)) {
    note(eh, "method 4 does not work for inbred or fgen pedigrees, changing to method 3", ehs_notice);
    res.method = 3;
  }
  if (res.method == 5 && (res.groups > 0 || opt.inbred)) {
    // The method forms group rows and inbred lines as ordinary base individuals: another model.
    eh.eht_add({.message = "genetic groups and inbred base lines are not implemented for the additive plus "
                           "dominance method (method 5)",
                .etype = ehs_error,
                .ecode = ehc_not_implemented,
                .terminate = true});
    finish();
    return;
  }
  if (res.method == 5) {
    l_method_quorran(eh, ped, opt, store, names, F, res);
    if (eh.terminate) {
      finish();
      return;
    }
    // The dominance matrices are registered over the identities as read: no reduction.
    if (reduce) {
      note(eh, "reducing the inverse relationship matrix not implemented for", ehs_notice);
      note(eh, "the Quorran method. No reduction will therefore be done", ehs_continuation);
      reduce = false;
    }
  } else if (!form_additive(eh, ped, opt, work, store.m(component2), F, res, status, reduce)) {
    finish();
    return;
  }
  n = res.n;

  // Identity codes and labels
  status = conflicted_status;
  res.mode = ped.ids.mode;
  identity_tables(eh, ped, reduce, res);
  if (eh.terminate) {
    finish();
    return;
  }
  res.nnz = store.m(component2).nnz;
  status = 0;
  if (res.mode >= 3) {
    res.mode = n;
    if (n < 3)
      note(eh, "an ALPHA pedigree must contain more than 2 individuals");
  } else if (reduce && ped.ids.mode >= 3) {
    // Fewer than three label words kept: the labels cannot be told from integer identities.
    note(eh, "an ALPHA pedigree must contain more than 2 individuals");
  }
  if (opt.read.xlinkr)
    sex_linked_component(eh, ped, opt, work, store, names, F, res, status);
  finish();
}

} // namespace ondrel
