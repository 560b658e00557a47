#include "job/structures/handle_vcm.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"

#include <algorithm>

namespace ondrel {

namespace {

// The entry holds a non-empty "vcm".
bool has_vcm(const json_value *entry) {
  const json_value *v = entry->member("vcm");
  return v != nullptr && (!v->is_container() || v->first_child() != nullptr);
}

} // namespace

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

void handle_vcm(error_handler &eh, const communication &, json_core &, const json_value *root,
                farray1<wp> &GMCON, const farray1<i8b> &GAMLINK, i8b NGAMMA) {
  GMCON.deallocate();
  eht_scope scope(eh, "HANDLE_VCM");
  const json_value *node = root != nullptr ? root->member("vcm_values") : nullptr;
  if (node == nullptr && root != nullptr)
    node = root->member("initial_values");
  if (node != nullptr && node->is_container())
    for (const json_value *e = node->first_child(); e != nullptr; e = e->next())
      if (e->is_object() && has_vcm(e)) {
        eh.eht_add({.message = "VCM constraints on variance parameters (\"vcm\") are not implemented yet",
                    .ecode = ehc_not_implemented});
        break;
      }
  if (!GMCON.allocated())
    l_setup_gmcon(eh, NGAMMA, GAMLINK, GMCON, NGAMMA);
}

} // namespace ondrel
