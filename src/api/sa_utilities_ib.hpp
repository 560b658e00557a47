// Removal of the work files that a stand-alone job may leave behind.
#pragma once

#include <string_view>

namespace ondrel {

// Deletes <base name>.csv, .ox, .oxk, .odr, .res, .rsv, .sln, .tmp, .tsv, .veo, .vvp, .xml, .yht, .log
// and .aov (trailing blanks of the base name dropped), then fort.19 and fort.7 in the working
// directory. A file that is missing, cannot be opened or is open in the library is passed over
// silently.
void sa_cleanup_files(std::string_view base_name);

} // namespace ondrel
