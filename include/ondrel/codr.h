/* ondrel: the C interface.
 *
 * Fourteen functions drive the library. Integers are 32-bit signed, reals 64-bit IEEE doubles,
 * texts are a pointer and a length (the text ends at the first NUL within the length, if any).
 * Results go through parameters; every function with a status writes it:
 *   0          the call left no messages;
 *   1          the handle led to no object that could keep the call's messages;
 *   +s / -s    the largest severity among the call's messages, positive when the call terminated;
 *   4          codr_check: messages were produced; codr_output_json: the buffer is too short.
 * codr_initialise returns 0 (created), 1 (the text names no object kind) or 2 (any other failure).
 * The messages of the last call that left any are read as JSON under the identifier
 * "ERROR_INFORMATION". One call at a time: the library is not re-entrant.
 */
#ifndef ONDREL_CODR_H
#define ONDREL_CODR_H

#include <stdint.h>

#if defined(ONDREL_BUILDING_LIBRARY)
#define CODR_API __attribute__((visibility("default")))
#else
#define CODR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The host's handle variable holds NULL (no object) or what codr_initialise stored there. */
typedef void *codr_handle;

/* The host's monitor function: it writes its answer into *status (0 go on, > 0 abort, < 0 finish);
 * text is NUL-terminated and text_length counts the NUL. */
typedef void (*codr_monitor_function)(int32_t *status, const char *text, int32_t text_length);

CODR_API void codr_initialise(int32_t *status, codr_handle *handle, const char *text, int32_t text_length);
CODR_API void codr_input_info(int32_t *status, codr_handle *handle, const char *text, int32_t text_length);
/* The object keeps the address of data, not a copy: keep it alive and unchanged while the object exists. */
CODR_API void codr_input_real_2d(int32_t *status, codr_handle *handle, const char *text, int32_t text_length,
                                 const double *data, int32_t nrow, int32_t ncol);
CODR_API void codr_register_function(int32_t *status, codr_handle *handle, codr_monitor_function callback,
                                     const char *name, int32_t name_length);
CODR_API void codr_check(int32_t *status, codr_handle *handle, char *buffer, int32_t *buffer_length);
CODR_API void codr_process(int32_t *status, codr_handle *handle, const char *text, int32_t text_length);
CODR_API void codr_output_json(int32_t *status, codr_handle *handle, const char *id, int32_t id_length,
                               char *buffer, int32_t *buffer_length);
CODR_API void codr_output_real(int32_t *status, codr_handle *handle, const char *id, int32_t id_length,
                               double *rv, int32_t *lrv);
CODR_API void codr_output_integer(int32_t *status, codr_handle *handle, const char *id, int32_t id_length,
                                  int32_t *iv, int32_t *liv);
CODR_API void codr_output_real_scalar(int32_t *status, codr_handle *handle, const char *id, int32_t id_length,
                                      double *value);
CODR_API void codr_output_integer_scalar(int32_t *status, codr_handle *handle, const char *id,
                                         int32_t id_length, int32_t *value);
CODR_API void codr_output_table_data(int32_t *status, codr_handle *handle, const char *id, int32_t id_length,
                                     double *rv, int32_t *lrv, int32_t *iv, int32_t *liv, char *cv,
                                     int32_t *lcv);
CODR_API void codr_dump(codr_handle *handle);
CODR_API void codr_cleanup(codr_handle *handle);

#ifdef __cplusplus
}
#endif

#endif /* ONDREL_CODR_H */
