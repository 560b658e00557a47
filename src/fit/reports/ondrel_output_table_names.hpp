// Names of tables and columns that exist once per item (structure, prediction, parameter ...): a
// fixed tag, "_" and one or two indexes. Writers and readers form them here so that they agree.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// result = tag + "_" + i [+ "_" + j], indexes in minimal width ("GAMMAS_-1", "TABLE_PREDICT_MARGIN_2_5").
// The tag is taken whole, trailing blanks included; `result` is replaced.
void index_ctag(std::string &result, std::string_view tag, i8b i, std::optional<i8b> j = {});

} // namespace ondrel
