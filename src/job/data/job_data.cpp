/*
 * Resets the record store first, then overwrites the whole job record.
 */
#include "job/data/job_data.hpp"

namespace ondrel {

void job_data::jd_reset() {
  records.dst_reset();
  *this = job_data{};
}

} // namespace ondrel
