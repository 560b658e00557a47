#include "api/odr_object.hpp"

#include "foundation/debug_dump.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <new>

namespace ondrel {

namespace {

// The steps of the model-fit object that are not built yet say so, as an error of code 4.
void report_not_implemented(error_handler &eh, std::string_view what) {
  eh.eht_add({.message = std::string(what) + " is not implemented yet for a model-fit object",
              .ecode = ehc_not_implemented});
}

} // namespace

void odr_options::aopt_reset() {
  debug_level = 0;
  clean_up_sa_files = true;
  tmp_file_root = "TEMP_SOMETHING";
}

void odr_options::aopt_to_jstr(std::string &text, error_handler &eh) const {
  text.clear();
  eht_scope scope(eh, "AOPT_TO_JSTR");
  json_core json;
  json.initialize();
  json_tree root(json.create_object("TOP_LEVEL"));
  json_value *o = json.add_object(root.get(), "options");
  json.add(o, "clean_up_sa_files", clean_up_sa_files);
  json.add(o, "debug_level", debug_level);
  json.add(o, "tmp_file_root", tmp_file_root.value_or(""));
  json.serialize(root.get(), text);
  parse_any_json_errors(eh, json);
}

bool odr_object::aot_debug_dump(std::string_view section) const {
  return debug_dump(options.debug_level, section);
}

void odr_object::aot_dump(std::optional<std::string_view> title) const {
  const std::string_view t = title.value_or("ODR object");
  dump_title(t, true);
  io_write_line(unit_stdout, " the dump of a model-fit object is not implemented yet");
  dump_title(t, true, true);
}

void odr_object::aot_register_function(error_handler &eh, monitor_function fn, std::string_view name) {
  eht_scope scope(eh, "AOT_REGISTER_FUNCTION");
  ct.ct_register_function(eh, fn, name);
}

void odr_object::aot_get_info_from_json(error_handler &eh, const string_array & /*parts*/,
                                        std::optional<std::string> &answer) {
  answer.reset();
  eht_scope scope(eh, "AOT_GET_INFO_FROM_JSON");
  report_not_implemented(eh, "the output of the standardised input (INPUT_JSON)");
}

void odr_object::aot_input_info(error_handler &eh, std::string & /*text*/) {
  report_not_implemented(eh, "the input of job texts");
}

void odr_object::aot_input_real_2d(error_handler &eh, std::string_view /*text*/, const wp * /*data*/,
                                   i8b /*nrow*/, i8b /*ncol*/) {
  report_not_implemented(eh, "the input of host data sets");
}

void allocate_odr_object(error_handler &eh, odr_object *&object) {
  eht_scope scope(eh, "ALLOCATE_ODR_OBJECT");
  object = nullptr;
  odr_object *o = nullptr;
  try {
    o = new odr_object();
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail});
    return;
  }
  deallocate_odr_object(*o);
  o->eht.eht_reset(true);
  o->options.aopt_reset();
  o->ct.ct_reset(false);
  object = o;
}

void deallocate_odr_object(odr_object &object) {
  object.eht.eht_reset(true);
  object.options.aopt_reset();
  object.otst.otst_reset();
}

void odr_check(error_handler &eh, odr_object & /*object*/) {
  eht_scope scope(eh, "ODR_CHECK");
}

void odr_process(error_handler &eh, odr_object & /*object*/, std::string_view /*text*/) {
  eht_scope scope(eh, "ODR_PROCESS");
  report_not_implemented(eh, "processing");
}

} // namespace ondrel
