#pragma once

#include "foundation/kinds.hpp"
