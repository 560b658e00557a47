// The opener of formatted result files moved down to output/ so that the job's parameter-value tables
// use it too; this name stays for the report writers that include it here.
#pragma once

#include "output/opentxtcsv.hpp"
