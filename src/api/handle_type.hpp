// Handles: the opaque values through which the host holds its objects, and their resolution back to
// a model-fit or an A-inverse object.
//
// A handle value is a token handed out by this module, never an address the host could misuse: the
// record behind it lives in a registry of live objects and is found there before any use, so a null,
// foreign or stale value is reported as a bad handle and nothing it points at is ever read. Tokens are
// never reused, so a handle kept after clean-up cannot reach an object made later.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct odr_object;
struct ainv_object;

// The host's handle variable holds null or a value that allocate_handle stored there.
using host_handle = void *;

// Type codes of a resolved handle.
inline constexpr i8b handle_for_odr_object = 111;
inline constexpr i8b handle_for_ainv_object = 222;
inline constexpr i8b handle_is_unknown = 0;
inline constexpr i8b handle_is_null = -888;
inline constexpr i8b handle_is_invalid = -999;

// Written into every record and checked at each resolve.
inline constexpr i8b object_handle_tag = 0x4f4e4452454c4831; // "ONDRELH1"

struct object_handle {
  i8b tag = object_handle_tag;
  i8b type = handle_is_unknown;
  void *object = nullptr; // an odr_object for 111, an ainv_object for 222; never null in a live record
};

// Makes a record for the object and stores its handle; the handle stays null when no record can be
// had (no message).
void store_type_in_handle(host_handle &handle, i8b type, void *object);
// Classifies a handle value: 111, 222, 0 (a record of another kind), -888 (null), -999 (not a live
// handle). `record` is set only for a live record.
void cptr_to_handle_type(host_handle handle, object_handle *&record, i8b &type);
// Resolves a handle for a caller ready for the kinds whose pointers it passes; on failure the
// pointers are null and the handler holds the bad-handle message (severity 999).
void handle_to_object(error_handler &eh, host_handle handle, i8b &type, odr_object **odr = nullptr,
                      ainv_object **ainv = nullptr, std::optional<std::string_view> handle_name = {});
void report_handle_type_error(error_handler &eh, i8b type, std::optional<std::string_view> handle_name = {});
// Creates an object of kind 111 or 222 behind a new handle; a handle that is not null is destroyed
// first, and when that fails nothing is made.
void allocate_handle(error_handler &eh, i8b type, host_handle &handle);
// Destroys the object behind the handle and sets the handle to null; a null handle is left alone,
// any other value that is not a live handle is reported and left as it is.
void deallocate_handle(error_handler &eh, host_handle &handle);
// "handle_for_ainv_object (222)", or with `phrase` "an ainv object"; `with_code` defaults to the
// opposite of `phrase`.
std::string handle_for_int_2_string(i8b type, std::optional<bool> with_code = {},
                                    std::optional<bool> phrase = {});

// The number of live handles (for tests and leak checks).
i8b live_handle_count();

} // namespace ondrel
