// Number kinds and the constants every part of the library shares.
#pragma once

#include <cstdint>

namespace ondrel {

using i2b = std::int16_t; // 16-bit integer (compact codes)
using i4b = std::int32_t; // 32-bit integer (unit numbers, host integers)
using i8b = std::int64_t; // 64-bit integer
using iwb = std::int64_t; // working integer: counts, sizes, positions, indices
using wp = double;        // working real
using rp = float;         // single-precision real

// A datum that is missing is this real, compared exactly.
inline constexpr wp missing_value = -1e-37;
// An integer value that was not supplied.
inline constexpr i8b not_given = -987654;

// Error codes carried by messages.
inline constexpr i8b ehc_noerror = 0;
inline constexpr i8b ehc_invalid_json = 1;
inline constexpr i8b ehc_io_error = 2;
inline constexpr i8b ehc_invalid_input = 3;
inline constexpr i8b ehc_not_implemented = 4;
inline constexpr i8b ehc_too_small = 5;
inline constexpr i8b ehc_invalid_syntax = 6;
inline constexpr i8b ehc_io = 7;
inline constexpr i8b ehc_user_abort = 8;
inline constexpr i8b ehc_user_finish = 9;
inline constexpr i8b ehc_alloc_fail = -999;
inline constexpr i8b ehc_not_defined = not_given;

// Severities of messages.
inline constexpr i8b ehs_note = 1;
inline constexpr i8b ehs_notice = 2;
inline constexpr i8b ehs_warning = 3;
inline constexpr i8b ehs_error = 4;
inline constexpr i8b ehs_user = 5;
inline constexpr i8b ehs_info = 6;
inline constexpr i8b ehs_internal = 999;
inline constexpr i8b ehs_continuation = 9999;

// Standard units.
inline constexpr i4b unit_stdout = 6;
inline constexpr i4b unit_stderr = 0;

} // namespace ondrel
