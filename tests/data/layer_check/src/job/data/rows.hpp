#pragma once

#include "job/driver/stage_table.hpp"
