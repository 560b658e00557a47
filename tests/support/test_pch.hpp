// Precompiled once for all test programs: GoogleTest and the project headers most tests include.
// Only headers that are cheap to keep stable belong here; a change to one rebuilds every test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/json_core.hpp"
#include "foundation/kinds.hpp"
#include "foundation/unit_io.hpp"
