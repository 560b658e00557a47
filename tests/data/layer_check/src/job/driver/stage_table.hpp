#pragma once

#include "job/data/rows.hpp"
#include "job/stage.hpp"
