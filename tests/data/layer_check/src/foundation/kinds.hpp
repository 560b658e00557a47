#pragma once

#include "job/stage.hpp"
