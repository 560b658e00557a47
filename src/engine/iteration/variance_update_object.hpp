// The update object of k7vupd: the call's arguments by reference and the work arrays its passes
// share. Private to the update's own sources: the passes, the VCM blocks and the EM steps of US
// matrices.
#pragma once

#include "engine/iteration/variance_parameter_update.hpp"

#include <string>
#include <vector>

namespace ondrel::vupd_detail {

// Single-precision constants of the rules, widened as the rules compare with them.
constexpr wp c0_975f = static_cast<wp>(0.975f);
constexpr wp c0_01f = static_cast<wp>(0.01f);
constexpr wp c0_2f = static_cast<wp>(0.2f);
constexpr wp cm0_12f = static_cast<wp>(-0.12f);
constexpr wp c0_1f = static_cast<wp>(0.1f);
constexpr wp c1em5f = static_cast<wp>(1e-5f);
constexpr wp c0_994f = static_cast<wp>(0.994f);
constexpr wp c0_3f = static_cast<wp>(0.3f);
constexpr wp c0_7f = static_cast<wp>(0.7f);
constexpr wp c1em4f = static_cast<wp>(1e-4f);
constexpr wp c0_99f = static_cast<wp>(0.99f);
constexpr wp c0_8f = static_cast<wp>(0.8f);
constexpr wp c0_6f = static_cast<wp>(0.6f);
constexpr wp c0_9f = static_cast<wp>(0.9f);
constexpr wp c0_75f = static_cast<wp>(0.75f);
constexpr wp c1_01f = static_cast<wp>(1.01f);
constexpr wp c100_1f = static_cast<wp>(100.1f);
constexpr wp c0_51f = static_cast<wp>(0.51f);
constexpr wp c0_999f = static_cast<wp>(0.999f);
constexpr wp c0_005f = static_cast<wp>(0.005f);
constexpr wp sqrt250f = static_cast<wp>(15.811388f); // largest relative move of a variance
constexpr wp type5_top = 0.8999099761605263;         // 0.9f x 0.9999

inline iwb pk(iwb i, iwb k) {
  return i * (i - 1) / 2 + k;
}
inline iwb pks(iwb i, iwb k) {
  return i >= k ? pk(i, k) : pk(k, i);
}

enum class pass_end { done, retry, restart, leave };

// One call of the update: the arguments by reference and the work arrays the passes share.
struct update {
  error_handler &eh;
  farray1<wp> &GAMMAS;
  const i8b NGAMMA;
  const farray2<i8b> &AIMAP;
  const i8b NAI;
  farray1<wp> &AIMAT;
  farray1<wp> &AIOUT;
  farray1<wp> &SCORES;
  farray2<wp> &SCOREOUT;
  const i8b NSTRUC;
  const farray2<i8b> &STRUC;
  i8b &AIOPT10;
  i8b &AIOPT33;
  std::span<i8b, 4> AIOPT36;
  const wp DLOGL;
  farray1<wp> &STRVAL;
  const k7vupd_em_context &em;
  wp &NESTIM;
  farray1<wp> &GAMMA0;
  farray1<i8b> &PTYPE;
  farray1<i8b> &PCON;
  const farray1<i8b> &GAMLINK;
  const farray1<wp> &GAMCOEF;
  const i8b COEFDIM1;
  const i8b COEFDIM2;
  const farray1<wp> &GAMLOWER;
  const i8b AIOPT12;
  wp &STEPF;
  const i8b AIOPT62;
  i8b &MAXCHG;
  const i8b HELDPAR;
  i8b &NADJUST;
  const i8b ITER;
  wp &DAMPUSED;
  wp &STEPPREV;
  i8b &NAISING;

  iwb npacked = 0;
  farray1<wp> W{}, S{}, U{}, A{}, B{}, T{};
  std::vector<wp> work{}; // one row of the inverse sweep
  wp f = 1.0;             // inflation factor of the call
  wp L = 0.0;             // largest relative change of a loading in the pass
  wp R0 = 1.0;            // limit of the loading raise in the pass
  wp V = 1000.0;          // restart threshold
  i8b R = 0;              // adjustments of the earlier passes
  i8b em_count = -1;
  bool first_pass = true;
  bool restrained_without_restart = false;
  bool vcm_types_done = false;
  // The VCM block: M' and M2 (a x b, by columns), parameters Q1 and their rows Q2.
  iwb va = 0, vb = 0;
  std::vector<wp> Mt{}, M2{};
  std::vector<iwb> Q1{}, Q2{};

  i8b &aiopt(int k) { return AIOPT36[static_cast<std::size_t>(k - 36)]; }
  i8b param(iwb j) const { return AIMAP(2, j); }
  wp &w(iwb i, iwb k) { return W(pks(i, k)); }
  wp mt(iwb r, iwb k) const { return Mt[static_cast<std::size_t>((r - 1) + (k - 1) * va)]; }
  wp m2(iwb r, iwb k) const { return M2[static_cast<std::size_t>((r - 1) + (k - 1) * va)]; }
  iwb q1(iwb k) const { return Q1[static_cast<std::size_t>(k)]; }
  iwb q2(iwb k) const { return Q2[static_cast<std::size_t>(k)]; }

  void run();
  bool check_inputs();
  bool fail(const std::string &text);
  bool memory_failure(i8b size);
  bool allocate(farray1<wp> &a, iwb n, i8b size);
  bool allocate_outputs();
  void damping_at_entry();
  bool working_copies();
  pass_end one_pass();
  bool fold();
  void step_scaling();
  void diagnostics();
  void eliminate();
  void invert_row(wp *a, iwb j);
  void invert_into_aimat();
  pass_end update_loop();
  void restrain(iwb j, i8b p, wp x, wp SE);
  pass_end restart(wp VIF);
  pass_end repeated_passes();
  void xfa_raise(iwb i);
  pass_end step_halving();
  pass_end retry();
  void final_statistics();
  bool rows_after_update();
  void fill_tied_rows();
  void xfa_release();
  void relax_step_scale();
  // VCM blocks
  bool vcm_read_record();
  bool vcm_collect();
  void vcm_mark_rows(std::vector<char> &inblock) const;
  bool l_vcmcs();
  bool l_vcminv();
  bool l_vcmadj();
  void vcm_fix_if_stalled();
  // EM steps of US matrices
  i8b l_in_us(iwb j);
  i8b l_rgmstr_10(iwb i);
  void l_single_step_em(iwb i);
  void em_pull_back(i8b F, i8b NP);
  i8b em_call(i8b method, i8b filter);
};

} // namespace ondrel::vupd_detail
