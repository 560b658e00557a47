/*
 * Fills the selection-index vector from a job's directive lines. Whether the vector is allocated
 * tells if an index has already been taken, so the line loop tests that before each parse, and the
 * parser allocates before it can reject anything. The parser works on a zeroed vector in stages,
 * term first and weight count last, so a rejected line leaves both leading elements at zero.
 */
#include "prediction/directive_prediction_inputs.hpp"

#include "foundation/error_handler_type.hpp"
#include "json_access/directive_text_utilities.hpp"
#include "model_description/directives/k7vpvclit.hpp"
#include "model_description/directives/ox_option.hpp"
#include "model_description/reader/model_tables.hpp"

#include <new>

namespace ondrel {

void handle_tpredict(error_handler &eh, const std::vector<std::string> &lines, const model_tables &mt,
                     farray1<wp> &SELINDEX) {
  eht_scope scope(eh, "HANDLE_TPREDICT");
  for (std::string line : lines) {
    temporarily_pad_this_line(line);
    // The vector belongs to one selection index: "gindex" or a single "tpredict" line.
    if (SELINDEX.allocated()) {
      eh.eht_add({.message = "there looks to be something wrong with the way that selindex is implemented",
                  .etype = ehs_internal});
      break;
    }
    k7vpri(eh, line, mt, SELINDEX);
    if (eh.terminate)
      break;
  }
  if (!SELINDEX.allocated()) {
    try {
      SELINDEX.allocate(-1, -2);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = 0});
    }
  }
}

void k7vpri(error_handler &eh, const std::string &line, const model_tables &mt, farray1<wp> &SELINDEX) {
  eht_scope scope(eh, "K7VPRI");
  SELINDEX.deallocate();
  std::string text = line;
  i8b t = ox_option(eh, text, "!ONL!onl", 4, 1);
  if (t == 0)
    t = ox_option(eh, text, "!USE!use", 4, 1);
  const bool term_ok = t >= 1 && t <= mt.NFACT;
  try {
    // The weight count is not known yet, so the vector first reaches only to the term number. With
    // an unusable term it still has elements -1 and 0, which the assignment below and reject write
    // to.
    SELINDEX.allocate(-1, term_ok ? t : 0, 0.0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = t + 2});
    return;
  }
  SELINDEX(0) = static_cast<wp>(t);
  const auto reject = [&] {
    SELINDEX(0) = 0.0;
    eh.eht_add({.message = "Max is 20: Failed to parse " + line.substr(0, 30), .etype = ehs_warning});
  };
  const i8b av = find_qualifier(text, "!AV!av", 3).first;
  if (!term_ok || mt.NLEV(t) != 0 || av == 0) {
    reject();
    return;
  }
  const i8b B = ox_option(eh, text, "!AV!av", 3, 1);
  const i8b D = B >= 1 && B <= mt.NFACT ? mt.FLEVEL(B) : 0;
  if (D < 1 || (D != mt.INTER(3, t) && D != mt.INTER(4, t))) {
    reject();
    return;
  }
  // One value of room beyond D, so that a list longer than D is seen.
  farray1<wp> weights;
  i8b position = av, count = 0, status = 0;
  try {
    weights.allocate(1, D + 1);
    // The vector already reaches t, so only a larger D needs growth: t = 2 and D = 6 extends it to
    // 6, while t = 5 and D = 3 leaves elements 4 and 5 at zero.
    if (D > t)
      SELINDEX.resize_upper(D);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .terminate = true, .iv = D + 1});
    return;
  }
  ox_k7vpvclit(eh, text, position, weights, count, true, status);
  if (eh.terminate)
    return;
  if (status != 0 || count != D) {
    reject();
    return;
  }
  for (i8b k = 1; k <= D; ++k)
    SELINDEX(k) = weights(k);
  // Written last, so a nonzero count means that all weights are in place.
  SELINDEX(-1) = static_cast<wp>(D);
}

} // namespace ondrel
