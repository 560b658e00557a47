#include "api/ainv_object_type.hpp"

#include "api/ainverse_output_table_names.hpp"
#include "foundation/debug_dump.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/dbg_dump_json_ib.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "output/output_scalar_type.hpp"

#include <new>
#include <span>

namespace ondrel {

namespace names = ainverse_output_table_names;

// The table type of the inverse: 4, a code without a name (its JSON "type" reads "<UNKNOWN>").
constexpr i8b ainv_matrix_table_type = 4;

void allocate_ainv_object(error_handler &eh, ainv_object *&object) {
  eht_scope scope(eh, "ALLOCATE_AINV_OBJECT");
  object = nullptr;
  ainv_object *o = nullptr;
  try {
    o = new ainv_object();
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail});
    return;
  }
  deallocate_ainv_object(*o);
  object = o;
}

void deallocate_ainv_object(ainv_object &object) {
  object.eht.eht_reset(true);
  object.otst.otst_reset();
  object.debug_level = 0;
  object.jstr.reset();
}

void ainv_check(error_handler &eh, ainv_object &object) {
  eht_scope scope(eh, "AINV_CHECK");
  if (!object.jstr || is_blank(*object.jstr))
    eh.eht_add({.message = "no information on the pedigree has been supplied", .etype = ehs_error});
}

void ainv_process(error_handler &eh, ainv_object &object) {
  eht_scope scope(eh, "AINV_PROCESS");
  ainv_check(eh, object);
  eh.eht_add(
      {.message = "processing an A-inverse object is not implemented yet", .ecode = ehc_not_implemented});
}

bool ainv_object::ainvt_debug_dump(std::string_view section) const {
  return debug_dump(debug_level, section);
}

void ainv_object::ainvt_dump(std::optional<std::string_view> title) const {
  const std::string_view t = title.value_or("ODR object");
  dump_title(t, true);
  if (jstr && !is_blank(*jstr))
    dbg_dump_json_string(*jstr, "JSON file");
  else
    io_write_line(unit_stdout, " no information available");
  dump_title(t, true, true);
}

} // namespace ondrel
