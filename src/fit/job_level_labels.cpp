#include "fit/job_level_labels.hpp"

#include "fit/reports/level_labels.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/job_state.hpp"

namespace ondrel {

void job_level_labels(const job_state &job, level_label_tables &lt, farray1<i2b> &FCLASS) {
  const core_data &cdt = *job.cdt;
  lt.store = &cdt.known_matrices;
  lt.FCTRLL = fspan1<std::string>(job.cdt->FCTRLL);
  if (job.data == nullptr)
    return;
  const job_data &jd = *job.data;
  lt.FLLKEY = fspan2<const i8b>(jd.FLLKEY);
  lt.FLLMAP = fspan2<const i8b>(jd.level_order);
  lt.FLLVAL = fspan1<const ragged_column>(jd.level_columns);
  // The classes are read by data column from 0; the slots are kept by field position from 1. An
  // integer factor given by its number of levels has no level list: its codes are its levels.
  const farray1<i2b> &slot = jd.field_factor_slot;
  if (slot.allocated()) {
    FCLASS.allocate(slot.lbound() - 1, slot.ubound() - 1);
    for (i8b p = slot.lbound(); p <= slot.ubound(); ++p) {
      const i2b k = slot(p);
      const bool coded = jd.FLLKEY.allocated() && k >= 1 && k <= jd.FLLKEY.ubound(2) &&
                         jd.FLLKEY(5, k) == keyed_integer_factor && jd.FLLKEY(2, k) == 0;
      FCLASS(p - 1) = coded ? i2b{0} : k;
    }
  }
  const pedigree_step_output &ped = jd.pedigree;
  if (ped.labels.allocated())
    lt.PEDID = std::span<const i8b>(ped.labels.data(), static_cast<std::size_t>(ped.labels.size()));
  lt.id_mode = ped.mode;
  lt.id_count = ped.n;
}

} // namespace ondrel
