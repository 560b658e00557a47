#include "prediction/vpredict_statements.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "output/output_table_type.hpp"
#include "prediction/vpredict_parameters.hpp"

namespace ondrel {

void new_vcfunc(error_handler &eh, bool, output_table &, vpredict_parameters &, vpredict_kvectors &,
                std::string &line, i8b) {
  eht_scope scope(eh, "NEW_VCFUNC");
  eh.eht_add({.message = "VPREDICT statements are not implemented yet: " + std::string(rtrim_view(line)),
              .etype = ehs_error,
              .ecode = ehc_not_implemented,
              .terminate = false,
              .location = 2});
}

} // namespace ondrel
