/*
 * Maps opaque tokens to heap records that carry a kind code and an untyped object pointer, and
 * creates, resolves and destroys the objects behind them. Creation makes the object first and then
 * registers it under a fresh token; destruction goes through the same classification as any other
 * lookup before it touches the object. Resolution reports its outcome as a type code, which
 * callers compare with the two object kinds. All of this shares one registry, so a token stays
 * valid from its registration until `deallocate_handle` erases it.
 */
#include "api/handle_type.hpp"

#include "api/ainv_object_type.hpp"
#include "api/odr_object.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>

namespace ondrel {

namespace {

// The live records by token. Tokens step by 16 from an arbitrary base, so that they look like
// aligned addresses to a host that prints them and are never handed out twice.
struct handle_registry {
  // The map owns the records but not the objects they point to: `object` is a plain `void *`, so
  // erasing an entry frees the record alone. `destroy_object` has to run first.
  std::unordered_map<std::uintptr_t, std::unique_ptr<object_handle>> live;
  // The value the next registration will use. The first handle ends in 0x10, the second in 0x20.
  std::uintptr_t next_token = 0x0d4e0000'00000010u;
};

// A function-local static is built at first use, so it does not depend on the initialization order
// of other source files.
handle_registry &registry() {
  static handle_registry r;
  return r;
}

// The handle is used as a number to look up and is not dereferenced.
std::uintptr_t token_of(host_handle handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

// Frees an object of a known kind with everything it still owns.
void destroy_object(i8b type, void *object) {
  // The cast from `void *` is unchecked, so the type code must be the one the object was created
  // with. The contents are released before the object itself is deleted; a code other than 111 or
  // 222 does nothing.
  if (type == handle_for_odr_object) {
    auto *o = static_cast<odr_object *>(object);
    deallocate_odr_object(*o);
    delete o;
  } else if (type == handle_for_ainv_object) {
    auto *o = static_cast<ainv_object *>(object);
    deallocate_ainv_object(*o);
    delete o;
  }
}

} // namespace

// Ownership of the object stays with the caller when registration fails; only the new record is
// freed.
void store_type_in_handle(host_handle &handle, i8b type, void *object) {
  handle = nullptr;
  handle_registry &r = registry();
  try {
    auto record = std::make_unique<object_handle>();
    record->type = type;
    record->object = object;
    const std::uintptr_t token = r.next_token;
    // The insertion comes before the token is advanced and the handle is set. If it throws, no
    // handle has been given out and the next call uses the same token.
    r.live.emplace(token, std::move(record));
    r.next_token += 16;
    handle = reinterpret_cast<host_handle>(token);
  } catch (const std::bad_alloc &) {
    // The handle stays null; the caller finds it so when it resolves it.
  }
}

// The order matters: null is settled first, then the token is looked up, and only a record found
// in the map is read. A record of some other kind, say 333 with a non-null object, gives code 0
// and still sets `record`.
void cptr_to_handle_type(host_handle handle, object_handle *&record, i8b &type) {
  record = nullptr;
  if (handle == nullptr) {
    type = handle_is_null;
    return;
  }
  handle_registry &r = registry();
  auto it = r.live.find(token_of(handle));
  if (it == r.live.end() || it->second->tag != object_handle_tag) {
    type = handle_is_invalid;
    return;
  }
  record = it->second.get();
  if (record->object == nullptr)
    type = handle_is_null;
  else if (record->type == handle_for_odr_object || record->type == handle_for_ainv_object)
    type = record->type;
  else
    type = handle_is_unknown;
}

// A pointer left null by the caller means that kind is not accepted. A handle to an A-inverse
// object passed by a caller that gave only `odr` ends in the error report, with `type` still 222.
void handle_to_object(error_handler &eh, host_handle handle, i8b &type, odr_object **odr, ainv_object **ainv,
                      std::optional<std::string_view> handle_name) {
  if (odr != nullptr)
    *odr = nullptr;
  if (ainv != nullptr)
    *ainv = nullptr;
  object_handle *record = nullptr;
  cptr_to_handle_type(handle, record, type);
  if (type == handle_for_odr_object && odr != nullptr) {
    *odr = static_cast<odr_object *>(record->object);
    return;
  }
  if (type == handle_for_ainv_object && ainv != nullptr) {
    *ainv = static_cast<ainv_object *>(record->object);
    return;
  }
  report_handle_type_error(eh, type, handle_name);
}

// Gives for example "invalid handle for X, type = -999"; the name loses its trailing blanks, and
// without a name the "for" part is left out.
void report_handle_type_error(error_handler &eh, i8b type, std::optional<std::string_view> handle_name) {
  std::string text = "invalid handle";
  if (handle_name) {
    text += " for ";
    text += rtrim_view(*handle_name);
  }
  text += ", type = " + to_string_integer_i8b(type);
  eh.eht_add({.message = text, .etype = ehs_internal});
}

void allocate_handle(error_handler &eh, i8b type, host_handle &handle) {
  eht_scope scope(eh, "ALLOCATE_HANDLE");
  // Because a non-null value is treated as an existing handle, the variable must be set to null
  // before its first use. The old object goes before the new kind is checked, so an unknown `type`
  // still costs the caller the old object.
  if (handle != nullptr) {
    deallocate_handle(eh, handle);
    if (eh.terminate)
      return;
  }
  void *object = nullptr;
  if (type == handle_for_odr_object) {
    odr_object *o = nullptr;
    allocate_odr_object(eh, o);
    object = o;
  } else if (type == handle_for_ainv_object) {
    ainv_object *o = nullptr;
    allocate_ainv_object(eh, o);
    object = o;
  } else {
    eh.eht_add({.message = "Unknown handle", .etype = ehs_internal});
    return;
  }
  if (eh.terminate || object == nullptr) {
    // An object made before the failure is not left behind unreachable.
    destroy_object(type, object);
    return;
  }
  // A failed registration shows only as a null handle. The object would then be unreachable, so it
  // is destroyed here, and the caller has to test the handle since no message is added for this
  // case.
  store_type_in_handle(handle, type, object);
  if (handle == nullptr)
    destroy_object(type, object);
}

void deallocate_handle(error_handler &eh, host_handle &handle) {
  eht_scope scope(eh, "DEALLOCATE_HANDLE");
  object_handle *record = nullptr;
  i8b type = handle_is_null;
  cptr_to_handle_type(handle, record, type);
  switch (type) {
  case handle_for_odr_object:
  case handle_for_ainv_object:
    // The object is destroyed while the record still exists, because `record` dangles once the
    // entry is erased. Other copies of the handle value then resolve to -999, while this one is
    // null and can be passed again without effect.
    destroy_object(type, record->object);
    registry().live.erase(token_of(handle));
    handle = nullptr;
    break;
  case handle_is_invalid:
    eh.eht_add({.message = "Invalid handle", .etype = ehs_internal});
    break;
  // The record stays registered, since there is no known way to destroy its object.
  case handle_is_unknown:
    eh.eht_add({.message = "Unknown handle", .etype = ehs_internal});
    break;
  default: // null: nothing to do
    break;
  }
}

std::string handle_for_int_2_string(i8b type, std::optional<bool> with_code, std::optional<bool> phrase) {
  const bool as_phrase = phrase.value_or(false);
  // Asking for both gives, for -888, "a null object (-888)". A code outside the list gives
  // "<UNKNOWN>", followed by the number when the code is wanted.
  const bool add_code = with_code.value_or(!as_phrase);
  std::string text;
  switch (type) {
  case handle_for_odr_object:
    text = as_phrase ? "an odr object" : "handle_for_odr_object";
    break;
  case handle_for_ainv_object:
    text = as_phrase ? "an ainv object" : "handle_for_ainv_object";
    break;
  case handle_is_unknown:
    text = as_phrase ? "an unknown object" : "handle_is_unknown";
    break;
  case handle_is_null:
    text = as_phrase ? "a null object" : "handle_is_null";
    break;
  case handle_is_invalid:
    text = as_phrase ? "an invalid object" : "handle_is_invalid";
    break;
  default:
    text = "<UNKNOWN>";
    break;
  }
  if (add_code)
    text += " (" + to_string_integer_i8b(type) + ")";
  return text;
}

i8b live_handle_count() {
  return static_cast<i8b>(registry().live.size());
}

} // namespace ondrel
