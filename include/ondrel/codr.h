/* ondrel: the C interface.
 *
 * Fourteen functions drive the library. A host creates an object behind a handle, gives it JSON texts
 * (and, for a model fit, arrays of reals), processes it and reads the results back by output
 * identifier, then destroys it. Two kinds of object exist: the model fit ("ODR") and the A-inverse
 * object ("AINV"), which turns a pedigree into the inverse relationship matrix.
 *
 * Values. Integers are 32-bit signed, reals 64-bit IEEE doubles, characters 8-bit. Every result goes
 * through a parameter; no function returns a value, throws or stops the process.
 *
 * Texts in. A text is a pointer and a length: the characters before the first NUL among the first
 * `length` characters, or all `length` of them when none is NUL; a length below 1 gives the empty
 * text. Identifiers, kind names and callback names are upper-cased (a-z only), so any case will do.
 * The library copies every text it is given; the host may free it when the call returns.
 *
 * Texts out (codr_check, codr_output_json). On entry *buffer_length is the capacity of buffer in
 * bytes. The text is returned without its trailing blanks and followed by one NUL; its length n counts
 * that NUL. It is copied only when n fits the capacity; *buffer_length becomes n either way. A host
 * asks first with buffer NULL (capacity 0) to learn n, then again with n bytes.
 *
 * Arrays out (codr_output_real, codr_output_integer, codr_output_table_data). On entry each count
 * (*lrv, *liv, *lcv) is the capacity of its array; a NULL array or a negative count offers no room.
 * When every capacity suffices the values are written from the start of each array and the counts
 * keep the values the host gave. When one is too small nothing is written, the status is 4 (the
 * message "size of at least one supplied array is too small") and every count becomes the length
 * needed; a second call with arrays of those lengths succeeds. The lengths of a whole table are also
 * the members "lrv", "liv" and "lcv" of its description ("AVAILABLE_OUTPUT:<table>").
 *
 * Status, written by every function that has one:
 *   0          the call left no messages;
 *   1          the handle led to no object (NULL, destroyed or never made): the messages are lost;
 *   +s         the call failed: s is the largest severity among its messages (1 note, 2 notice,
 *              3 warning, 4 error, 5 user, 6 info, 999 internal), the results were not written;
 *   -s         the call completed with messages of largest severity s (a warning gives -3);
 *   4          also: codr_check found something to report; codr_output_json: the buffer was too short
 *              (then *buffer_length is larger than the capacity given).
 * codr_initialise has its own statuses, listed at its declaration.
 *
 * Messages. The messages of the latest call on an object that left any are read with codr_output_json
 * under the identifier "ERROR_INFORMATION"; a call that leaves none (status 0) keeps them as they were.
 * A codr_output_json call that ends on a short buffer keeps them too.
 *
 * Ownership. The host owns its handle variable and every array and text it passes; the library keeps
 * none of them after the call, except the data array of codr_input_real_2d. The object belongs to the
 * library from codr_initialise to codr_cleanup. The library hands out no memory to free.
 *
 * Threads. Any thread may call any function, on any handle: every call holds one process-wide lock
 * for its whole duration, so calls from several threads (on separate handles or the same one) run one
 * after the other, never together; a long codr_process delays the other threads' calls until it ends.
 * Callbacks run on the calling thread, inside codr_process, and may call the library themselves.
 * Threads inside a fit (the numerical kernels, "maximum_number_of_threads") are unaffected.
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

/* The host's handle variable holds NULL (no object) or what codr_initialise stored there. Only
 * codr_initialise and codr_cleanup write it; the other functions take its address to read it. A value
 * copied elsewhere is not cleared by codr_cleanup; using it afterwards gives status 1. */
typedef void *codr_handle;

/* The host's monitor function, called with a JSON text (progress after each iteration, pending
 * messages between them). It writes its answer into *status: 0 go on, > 0 abort the fit, < 0 finish it
 * at the next opportunity. text is NUL-terminated, text_length counts the NUL, and the text is valid
 * only during the call. */
typedef void (*codr_monitor_function)(int32_t *status, const char *text, int32_t text_length);

/* Creates an object and stores its handle in *handle.
 * text: the kind name, "ODR" or "ONDREL" (model fit) or "AINV" or "AINVERSE" (A-inverse object),
 * trailing blanks ignored; or a JSON object whose string member "type" holds the kind name. A
 * text_length of exactly 0 means "ODR", whatever text points to.
 * *status: 0 created; 1 the text names no kind, *handle and its object are left as they were;
 * 2 any other failure (a JSON text that does not parse or has no string "type", no memory, a *handle
 * that holds no live handle).
 * *handle must hold NULL (set it so before the first call) or a live handle, whose object is destroyed
 * first and replaced by the new one. When the old object is gone and the new one cannot be made,
 * *handle is NULL afterwards. This call records no messages. */
CODR_API void codr_initialise(int32_t *status, codr_handle *handle, const char *text, int32_t text_length);

/* Gives the object a JSON text.
 * Model fit: a job text; the texts are stored in the order given and merged when the object is
 * processed. API options under "options" take effect now; a text that is not valid JSON is refused.
 * A-inverse object: the pedigree request; it replaces the text given before and is read only when
 * the object is processed. */
CODR_API void codr_input_info(int32_t *status, const codr_handle *handle, const char *text,
                              int32_t text_length);

/* Gives a model fit one data set: data holds nrow x ncol reals in column-major order (element (i, j),
 * from 1, at data[(i - 1) + nrow * (j - 1)]); text is the JSON description of the data set (its
 * "dataset" member, or the description itself). With the storage order so_column_major (the default)
 * rows are observations and columns variables, otherwise the reverse; the array may be larger than
 * the description needs, not smaller. Data sets are used in the order given: the records come from the
 * first, and a fit refuses a later one that describes a variable of the first again. To fit another
 * data set, renew the object (codr_initialise on its handle) and give it that data set.
 * Ownership: the object keeps the address of data, not a copy. The host keeps the array allocated and
 * unchanged while the object exists, that is until codr_cleanup or codr_initialise on its handle.
 * An A-inverse object refuses data (status 999). */
CODR_API void codr_input_real_2d(int32_t *status, const codr_handle *handle, const char *text,
                                 int32_t text_length, const double *data, int32_t nrow, int32_t ncol);

/* Registers the host's monitor function with a model fit. name is the function type and must be
 * "MONITOR_FUNCTION"; any other name is an error (status 4) and keeps the function registered before.
 * A second registration replaces the first. An A-inverse object refuses callbacks (status 4). */
CODR_API void codr_register_function(int32_t *status, const codr_handle *handle,
                                     codr_monitor_function callback, const char *name, int32_t name_length);

/* Checks the object without processing it.
 * Nothing to report: *status 0 and *buffer_length 0.
 * Otherwise the check's messages become the object's "ERROR_INFORMATION", *status is 4 and that JSON
 * text is returned into buffer with the texts-out protocol (*buffer_length becomes its length n).
 * A handle that leads to no object gives status 1 and leaves buffer and *buffer_length alone. */
CODR_API void codr_check(int32_t *status, const codr_handle *handle, char *buffer, int32_t *buffer_length);

/* Checks and processes the object: a model fit merges text (a JSON job text; after its data set
 * descriptions, before the texts given by codr_input_info) and runs the job, calling the monitor
 * function as it goes; an A-inverse object computes from its pedigree text and ignores this one.
 * The results are read afterwards with the output functions. */
CODR_API void codr_process(int32_t *status, const codr_handle *handle, const char *text, int32_t text_length);

/* Returns the JSON text that id names, with the texts-out protocol: "AVAILABLE_OUTPUT" (what the
 * object holds; "AVAILABLE_OUTPUT:<name>" one table's, column's or scalar's description;
 * "AVAILABLE_OUTPUT_FULL" the same in full), "<table>" (its values), "<table>:TITLES",
 * "<table>:FOOTNOTES", "<scalar>", "ERROR_INFORMATION", "VERSION_INFORMATION", and for a model fit
 * "CURRENT_OPTIONS" and "INPUT_JSON[:<path>]". A prefix "OPTIONAL:" turns a request that cannot be
 * answered into an empty text ("" with n = 1) without a message.
 * An identifier with nothing to output gives *buffer_length 0 and status 0.
 * A buffer too short: status 4, nothing copied, *buffer_length the length n needed; the object's
 * messages are kept. A request that fails leaves buffer and *buffer_length as they were. */
CODR_API void codr_output_json(int32_t *status, const codr_handle *handle, const char *id, int32_t id_length,
                               char *buffer, int32_t *buffer_length);

/* Reads reals into rv with the arrays-out protocol: id names one real column ("<table>:<column tag>")
 * or a table whose columns are all real (its values row by row). */
CODR_API void codr_output_real(int32_t *status, const codr_handle *handle, const char *id, int32_t id_length,
                               double *rv, int32_t *lrv);

/* Reads integers into iv with the arrays-out protocol: id names one integer column or a table whose
 * columns are all integer. Values are delivered as 32-bit integers. */
CODR_API void codr_output_integer(int32_t *status, const codr_handle *handle, const char *id,
                                  int32_t id_length, int32_t *iv, int32_t *liv);

/* Reads a real scalar into *value. A scalar of another type (integer, logical, text) is an error; on
 * any failure *value is left as it was. */
CODR_API void codr_output_real_scalar(int32_t *status, const codr_handle *handle, const char *id,
                                      int32_t id_length, double *value);

/* Reads an integer scalar into *value; logical results are integer scalars 1 (true) or 0 (false). A
 * scalar of another type, or a value outside the 32-bit range, is an error; on any failure *value is
 * left as it was. */
CODR_API void codr_output_integer_scalar(int32_t *status, const codr_handle *handle, const char *id,
                                         int32_t id_length, int32_t *value);

/* Reads a whole table ("<table>") or one column ("<table>:<column tag>") with the arrays-out protocol,
 * values of a whole table row by row: rv the real columns (row r, real column p at
 * rv[(r - 1) * real columns + p - 1]), iv the integer columns likewise, cv the text cells (for each
 * row, each text column's cell followed by a NUL). When *lcv exceeds the text's length one more NUL
 * follows it. */
CODR_API void codr_output_table_data(int32_t *status, const codr_handle *handle, const char *id,
                                     int32_t id_length, double *rv, int32_t *lrv, int32_t *iv, int32_t *liv,
                                     char *cv, int32_t *lcv);

/* Writes a readable dump of the object to standard output (for a handle that leads to no object, the
 * handle error). No status; records no messages. */
CODR_API void codr_dump(const codr_handle *handle);

/* Destroys the object behind *handle with everything it owns and sets *handle to NULL; after this the
 * host may free the data arrays it gave the object. A NULL *handle is left alone, so cleaning up twice
 * is safe. A value that is no live handle is left as it is and nothing is freed. No status. */
CODR_API void codr_cleanup(codr_handle *handle);

#ifdef __cplusplus
}
#endif

#endif /* ONDREL_CODR_H */
