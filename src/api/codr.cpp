// The exported functions. Until the objects behind them exist, every call reports that it did nothing.
#include "ondrel/codr.h"

namespace {
constexpr int32_t not_available = 2;
}

extern "C" {

void codr_initialise(int32_t *status, codr_handle *, const char *, int32_t) {
  if (status) *status = not_available;
}
void codr_input_info(int32_t *status, codr_handle *, const char *, int32_t) {
  if (status) *status = 1;
}
void codr_input_real_2d(int32_t *status, codr_handle *, const char *, int32_t, const double *, int32_t,
                        int32_t) {
  if (status) *status = 1;
}
void codr_register_function(int32_t *status, codr_handle *, codr_monitor_function, const char *, int32_t) {
  if (status) *status = 1;
}
void codr_check(int32_t *status, codr_handle *, char *, int32_t *) {
  if (status) *status = 1;
}
void codr_process(int32_t *status, codr_handle *, const char *, int32_t) {
  if (status) *status = 1;
}
void codr_output_json(int32_t *status, codr_handle *, const char *, int32_t, char *, int32_t *) {
  if (status) *status = 1;
}
void codr_output_real(int32_t *status, codr_handle *, const char *, int32_t, double *, int32_t *) {
  if (status) *status = 1;
}
void codr_output_integer(int32_t *status, codr_handle *, const char *, int32_t, int32_t *, int32_t *) {
  if (status) *status = 1;
}
void codr_output_real_scalar(int32_t *status, codr_handle *, const char *, int32_t, double *) {
  if (status) *status = 1;
}
void codr_output_integer_scalar(int32_t *status, codr_handle *, const char *, int32_t, int32_t *) {
  if (status) *status = 1;
}
void codr_output_table_data(int32_t *status, codr_handle *, const char *, int32_t, double *, int32_t *,
                            int32_t *, int32_t *, char *, int32_t *) {
  if (status) *status = 1;
}
void codr_dump(codr_handle *) {}
void codr_cleanup(codr_handle *) {}

} // extern "C"
