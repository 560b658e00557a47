// The model-fit object: creation, API options, stored job texts, the host's inputs and the dumps.
#include "api/odr_object.hpp"

#include "foundation/debug_dump.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/dbg_dump_json_ib.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/move_json_node.hpp"
#include "json_access/report_json_error_ib.hpp"

#include <new>

namespace ondrel {

void odr_options::aopt_dump(bool heading, i8b indent) const {
  if (heading)
    dump_title("options", false, false, indent);
  pp_dump_integer_i8b_scalar("debug_level", debug_level, indent + 1);
  pp_dump_logical_scalar("clean_up_sa_files", clean_up_sa_files, indent + 1);
  pp_dump_character_scalar("tmp_file_root", tmp_file_root, indent + 1);
}

// These values repeat the member initialisers in the struct, so a changed default has to be
// changed in both places.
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
  // An unset root is written as "", so the key is present in every text and a reader cannot tell
  // unset from empty.
  json.add(o, "tmp_file_root", tmp_file_root.value_or(""));
  json.serialize(root.get(), text);
  parse_any_json_errors(eh, json);
}

void odr_options::aopt_from_jptr(error_handler &eh, json_core &json, json_value *node,
                                 bool move_to_api_options, bool *moved) {
  eht_scope scope(eh, "AOPT_FROM_JPTR");
  bool any_moved = false;
  // Shared by the ways out below, so that `moved` is filled in and the JSON library's errors are
  // collected after a failure too. A key moved before a later key failed still counts as moved.
  const auto finish = [&] {
    if (moved != nullptr)
      *moved = any_moved;
    parse_any_json_errors(eh, json);
  };
  // Leaving before the target is looked up means that an empty "options" block stays where it is
  // and no "api_options" is made for it.
  if (node == nullptr || node->child_count() == 0)
    return finish();

  json_value *target = nullptr;
  if (move_to_api_options) {
    json_value *parent = node->parent();
    target = parent != nullptr ? parent->member("api_options") : nullptr;
    if (target == nullptr)
      target = json.add_object(parent, "api_options");
  }
  // After each key: stop at a failure; move a key that was there.
  bool found = false;
  json_value *member = nullptr;
  // `found` and `member` describe the latest read only, so this has to run after each key and
  // before the next one is read. The handler is tested twice because the move can fail as well as
  // the read.
  const auto carry_on = [&] {
    if (eh.terminate)
      return false;
    if (found && move_to_api_options) {
      move_json_node(eh, json, member, target);
      any_moved = true;
    }
    return !eh.terminate;
  };

  get_value_from_jptr_logical_by_key(eh, json, node, "clean_up_sa_files", clean_up_sa_files,
                                     {.found = &found, .node_found = &member});
  if (!carry_on())
    return finish();
  get_value_from_jptr_integer_i8b_by_key(eh, json, node, "debug_level", debug_level,
                                         {.found = &found, .node_found = &member});
  if (!carry_on())
    return finish();
  // The reader fills a plain string, so the optional goes through a local copy. It is assigned
  // back only when the key was found and valid; otherwise an unset root would turn into an empty
  // one.
  std::string root_name = tmp_file_root.value_or("");
  get_value_from_jptr_string_by_key(eh, json, node, "tmp_file_root", root_name,
                                    {.found = &found, .node_found = &member});
  if (found && !eh.terminate)
    tmp_file_root = std::move(root_name);
  if (!carry_on())
    return finish();

  // With {"options": {"debug_level": 3}} the only key has moved out, so the whole block goes. With
  // a further key that is not an API option the block stays and keeps that key. After the destroy
  // `node` must not be used.
  if (move_to_api_options && node->child_count() == 0)
    json.destroy(node);
  finish();
}

bool odr_object::aot_debug_dump(std::string_view section) const {
  return debug_dump(options.debug_level, section);
}

void odr_object::aot_store_jstr(error_handler &eh, std::string_view text) {
  eht_scope scope(eh, "ODR_MT_STORE_JSTR");
  // `n` is the number of texts in use, not the array's size. The first five texts all ask for 5
  // entries; with n = 5 the request is for 6, and from there it grows by one per text.
  const i8b n = n_jstr;
  jstr.sat_resize(eh, n >= 5 ? n + 1 : 5, n);
  if (jstr.sat_size() <= n)
    return; // the resize failed and said so
  try {
    jstr.elements(n + 1).text = std::string(text);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = static_cast<i8b>(text.size())});
    return;
  }
  // The count goes up only after the copy has succeeded, so a failed allocation leaves an entry
  // that no loop up to `n_jstr` reaches.
  n_jstr = n + 1;
}

void odr_object::aot_dump(std::optional<std::string_view> title) const {
  const std::string_view t = title.value_or("ODR object");
  dump_title(t, true);
  options.aopt_dump(true, 0);
  if (n_jstr <= 0)
    io_write_line(unit_stdout, " no JSON available");
  for (i8b i = 1; i <= n_jstr; ++i)
    dbg_dump_json_string(jstr.elements(i).text.value_or(""), "JSON file " + to_string_integer_i8b(i));
  dump_title(t, true, true);
}

void odr_object::aot_destroy(bool keep_all) {
  if (keep_all)
    return;
  // The texts and their count are cleared together, because readers of `jstr` rely on `n_jstr` to
  // know which entries exist. Options, messages and the output store are not touched here.
  jstr.sat_empty();
  n_jstr = 0;
  cdt.cdt_destroy();
  data.jd_reset();
}

void odr_object::aot_reset_output() {
  aot_destroy(true);
}

void odr_object::aot_register_function(error_handler &eh, monitor_function fn, std::string_view name) {
  eht_scope scope(eh, "AOT_REGISTER_FUNCTION");
  ct.ct_register_function(eh, fn, name);
}

void odr_object::aot_check_for_api_options_from_jptr(error_handler &eh, json_core &json, json_value *root,
                                                     bool *moved) {
  eht_scope scope(eh, "AOT_CHECK_FOR_API_OPTIONS_FROM_JPTR");
  // Cleared first because the read that sets it is skipped when there is no "options" block or an
  // earlier step failed.
  if (moved != nullptr)
    *moved = false;
  // Read into a copy: a job that names a bad option leaves every option as it was.
  odr_options read = options;
  // "api_options" is read first and "options" over it, so a key given in both takes its value from
  // "options": debug_level 1 in the former and 4 in the latter gives 4.
  if (json_value *api = root != nullptr ? root->member("api_options") : nullptr)
    read.aopt_from_jptr(eh, json, api, false);
  if (!eh.terminate)
    if (json_value *general = root != nullptr ? root->member("options") : nullptr)
      read.aopt_from_jptr(eh, json, general, true, moved);
  // Library errors become handler messages before the test below, so they too keep the copy from
  // replacing the options.
  parse_any_json_errors(eh, json);
  if (!eh.terminate)
    options = std::move(read);
}

void odr_object::aot_check_for_api_options_from_jstr(error_handler &eh, std::string &text) {
  eht_scope scope(eh, "AOT_CHECK_FOR_API_OPTIONS_FROM_JSTR");
  json_core json;
  json.initialize();
  // A text that does not parse leaves the library's error for the next step to report.
  json_tree root(json.parse(text));
  // The text is written anew only when a key moved; otherwise the host's own spelling and layout
  // are kept as given.
  bool moved = false;
  aot_check_for_api_options_from_jptr(eh, json, root.get(), &moved);
  if (!eh.terminate && moved)
    json.serialize(root.get(), text);
}

void odr_object::aot_input_info(error_handler &eh, std::string &text) {
  // The check below already commits the new options, and storing the text can still fail after
  // that, hence the copy to go back to.
  const odr_options before = options;
  aot_check_for_api_options_from_jstr(eh, text);
  if (!eh.terminate)
    aot_store_jstr(eh, text);
  // A text that is not stored leaves no trace in the options either.
  if (eh.terminate)
    options = before;
}

void odr_object::aot_input_real_2d(error_handler &eh, std::string_view text, const wp *data, i8b nrow,
                                   i8b ncol) {
  // A data set refused (its description or its shape) is not kept: the object stays as it was, and
  // the host may give the corrected data set to it.
  const std::size_t before = cdt.host_data_sets.datasets.size();
  cdt.host_data_sets.udst_add(eh, text, data, nrow, ncol);
  // The add may fail before or after it has appended its entry. With 2 sets before and 3 after a
  // failure the last is dropped; with 2 still there nothing is.
  if (eh.terminate && cdt.host_data_sets.datasets.size() > before)
    cdt.host_data_sets.datasets.resize(before);
}

void allocate_odr_object(error_handler &eh, odr_object *&object) {
  eht_scope scope(eh, "ALLOCATE_ODR_OBJECT");
  // Set to null first and to the new object only at the end, so a failed allocation gives the
  // caller null and not an old pointer.
  object = nullptr;
  odr_object *o = nullptr;
  try {
    o = new odr_object();
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail});
    return;
  }
  deallocate_odr_object(*o);
  o->n_jstr = 0;
  o->eht.eht_reset(true);
  o->options.aopt_reset();
  o->ct.ct_reset(false);
  o->cdt.cdt_initialise(eh);
  o->cdt.front_end = front_end_api;
  o->otst.otst_reset();
  o->jstr.sat_empty();
  object = o;
}

// Clears the contents but does not free the object itself. allocate_odr_object also calls it on a
// new object, so it must work on one that has had no job.
void deallocate_odr_object(odr_object &object) {
  object.eht.eht_reset(true);
  object.options.aopt_reset();
  object.otst.otst_reset();
  object.jstr.sat_empty();
  object.n_jstr = 0;
}

// odr_process calls this before it merges anything, so a terminating message raised here would
// stop the run with the previous results still readable.
void odr_check(error_handler &eh, odr_object & /*object*/) {
  eht_scope scope(eh, "ODR_CHECK");
}

} // namespace ondrel
