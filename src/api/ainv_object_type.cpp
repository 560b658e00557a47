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
  object.ainv.tainv_reset();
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
  json_core json;
  json.initialize();
  // The tree serves the engine only; it is released as soon as the engine is done with it.
  json_tree root;
  ainv_check(eh, object);
  if (!eh.terminate) {
    root.reset(json.parse(object.jstr ? std::string_view(*object.jstr) : std::string_view()));
    object.debug_level = 0;
    // The engine passes over names it does not know: a misspelt option ("inbred" for "inbreed") would
    // form another inverse than the one asked, so such a request is refused here.
    if (report_unknown_members(eh, root.get(), {},
                               {"id", "male", "female", "mv", "sex", "fgen", "fgen2", "groups", "groupoffset",
                                "selfing", "inbreed", "mgs", "psort", "options"}))
      get_value_from_jptr_integer_i8b_by_key(eh, json, root.get(), "options.debug", object.debug_level,
                                             {.default_value = 0});
  }
  if (!eh.terminate) {
    if (object.ainvt_debug_dump("INPUT_JSON"))
      dbg_dump_json_string(*object.jstr, "INPUT JSON");
    object.otst.otst_reset();
    call_ainverse_with_jptr(eh, json, root.get(), object.ainv, true);
    root.reset();
  }
  if (!eh.terminate)
    object.ainvt_populate_table_store(eh);
  if (!eh.terminate) {
    if (object.ainvt_debug_dump("ALL_OUTPUT_FULL"))
      object.otst.otst_dump("ALL OUTPUT", {}, true, true);
    else if (object.ainvt_debug_dump("ALL_OUTPUT_INFO"))
      object.otst.otst_dump("ALL OUTPUT", {}, false);
  }
  parse_any_json_errors(eh, json);
}

void ainv_object::ainvt_populate_table_store(error_handler &eh) {
  eht_scope scope(eh, "AINVT_POPULATE_TABLE_STORE");
  // A new table appended to the store, set up under `name`; null when the store could not grow.
  auto new_table = [&](std::string_view name, i8b rows, i8b type) -> output_table * {
    const i8b pos = otst.otst_register_table(eh);
    if (eh.terminate)
      return nullptr;
    output_table &t = otst.table(pos);
    t.ott_setup(eh, name, {.nrows = rows, .type = type});
    return &t;
  };
  // A table of one real column holding an engine array, which the table takes over (or copies, when
  // it cannot take it) and which is released then.
  auto real_table = [&](std::string_view name, std::string_view heading, farray1<wp> &values) {
    output_table *t = new_table(name, values.size(), ott_type_table);
    if (t == nullptr)
      return false;
    t->ott_add_column(eh, ot_col_type_real, "VALUES", {.name = heading});
    if (!t->ott_take_real_values(values.storage()))
      t->ott_set_column_real_wp(eh, 1, std::span<const wp>(values.storage()));
    values.deallocate();
    return true;
  };

  if (ainv.inbreeding.allocated() && !real_table(names::table_ainv_inbreeding, "INBREEDING", ainv.inbreeding))
    return;
  if (ainv.level_or_sex.allocated() && !real_table(names::table_ainv_gender, "GENDER", ainv.level_or_sex))
    return;

  if (ainv.pedigree.allocated()) {
    const i8b n = ainv.pedigree.extent(1);
    output_table *t = new_table(names::table_ainv_pedigree, n, ott_type_table);
    if (t == nullptr)
      return;
    for (std::string_view tag : {"OFFSPRING", "MALE", "FEMALE"})
      t->ott_add_column(eh, ot_col_type_integer, tag, {.name = tag});
    // Column c of the pedigree lies contiguous in its column-major store, from (1, c).
    for (i8b c = 1; c <= 3 && n > 0; ++c)
      t->ott_set_column_integer(eh, c, &ainv.pedigree(1, c), n, 1);
    ainv.pedigree.deallocate();
  }

  sparse_mtx_llist &m = ainv.SMTX;
  if (m.X.allocated()) {
    if (m.sm_type != sm_linked_list && m.sm_type != sm_sparse) {
      eh.eht_add(
          {.message = "was expecting SMTX to have a type of sm_linked_list or sm_sparse in the ainverse "
                      "type, type = " +
                      sm_sparse_mtx_type_int_2_string(m.sm_type),
           .etype = ehs_internal});
      return;
    }
    const i8b lx = m.LX;
    output_table *t = new_table(names::table_ainv_a, lx, ainv_matrix_table_type);
    if (t == nullptr)
      return;
    t->ott_add_column(eh, ot_col_type_real, "VALUES", {.name = "VALUES"});
    t->ott_add_column(eh, ot_col_type_integer, "ROWID", {.name = "ROWID"});
    if (m.sm_type == sm_sparse)
      t->ott_add_column(eh, ot_col_type_integer, "COLID", {.name = "COLID"});
    else
      t->ott_add_column(eh, ot_col_type_integer, "POS_NEXT", {.name = "NXT_LOC"});
    // Element k: its value, then its two index entries. The index pairs lie side by side in IX as
    // the integer store keeps a row's two cells, so a matrix holding exactly its LX elements is
    // handed over whole; otherwise the elements are copied.
    if (lx > 0) {
      if (m.X.size() != lx || !t->ott_take_real_values(m.X.storage()))
        t->ott_set_column_real_wp(eh, 1, &m.X(1), lx, 1);
      if (m.IX.extent(2) != lx || !t->ott_take_integer_values(m.IX.storage())) {
        t->ott_set_column_integer(eh, 2, &m.IX(1, 1), lx, 2);
        t->ott_set_column_integer(eh, 3, &m.IX(2, 1), lx, 2);
      }
    }
    m.spmt_empty();
  }

  if (ainv.uid.sat_size() > 0) {
    const i8b n = ainv.uid.sat_size();
    output_table *t = new_table(names::table_ainv_uid, n, ott_type_table);
    if (t == nullptr)
      return;
    t->ott_add_column(eh, ot_col_type_string, "VALUES", {.name = "UID"});
    // The identities are handed over as they are; a table that cannot take them gets copies.
    if (!t->ott_take_string_values(ainv.uid)) {
      for (i8b i = 1; i <= n; ++i) {
        t->ott_next_row(eh);
        if (eh.terminate)
          return;
        const std::optional<std::string> &id = ainv.uid.elements(i).text;
        t->ott_set_string_values(eh, id ? std::string_view(*id) : std::string_view());
      }
    }
    ainv.uid.sat_empty();
  }

  otst.otst_save_scalar_real_wp(eh, names::scalar_logdet, ainv.logdet);
  otst.otst_save_scalar_logical(eh, names::scalar_inverted, ainv.inverted);
  ainv.tainv_reset();
}

bool ainv_object::ainvt_debug_dump(std::string_view section) const {
  return debug_dump(debug_level, section);
}

void ainv_object::ainvt_dump(std::optional<std::string_view> title) const {
  const std::string_view t = title.value_or("ODR object");
  dump_title(t, true);
  if (jstr && !is_blank(*jstr))
    dbg_dump_json_string(*jstr, "JSON file");
  else if (otst.otst_is_used())
    otst.otst_dump("ALL OUTPUT", {}, true, true);
  else
    io_write_line(unit_stdout, " no information available");
  dump_title(t, true, true);
}

} // namespace ondrel
