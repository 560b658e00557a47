// The job items that name data files of special terms: the basis-function table ("mbf"), the family
// codes ("fam") and the prediction points of covariates ("pval").
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/driver/job_item_support.hpp"
#include "job/driver/job_items.hpp"
#include "json_access/directive_text_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/getfam.hpp"
#include "model_description/directives/getmbf.hpp"
#include "model_description/directives/ox_option_full.hpp"
#include "model_description/directives/prediction_points.hpp"
#include "model_description/reader/model_tables.hpp"

#include <new>

namespace ondrel {

namespace {

// Kind codes that INTER(1, factor) must hold after the option scanner has read an "mbf" or "fam"
// text; any other kind there is reported as an issue.
inline constexpr i8b kind_mbf = -24;
inline constexpr i8b kind_family = -33;

// The single-valued item `key` as a padded line; false when the job has none. A member that is no text
// is reported.
bool item_line(error_handler &eh, const job_item_tables &t, std::string_view key, std::string &line) {
  const json_value *node = t.root != nullptr ? t.root->member(key) : nullptr;
  if (node == nullptr)
    return false;
  // A member of the wrong type is reported here and then treated like an absent one, so callers
  // return on false without a message of their own.
  if (node->kind() != json_kind::string || !t.json.get_string(node, line)) {
    report_item_issue(eh, t.json, t.root, "the " + std::string(key) + " information", key);
    return false;
  }
  temporarily_pad_this_line(line);
  return true;
}

// A new register column (entry, rows, rows, 0); its number, or 0 when the table cannot grow.
i8b register_special_term(error_handler &eh, special_term_register reg, i8b entry, i8b rows) {
  // Columns are added one at a time, starting from a table of four rows and no columns. The count
  // is raised only after the space exists, so a failed allocation leaves it unchanged.
  try {
    if (!reg.table.allocated())
      reg.table.allocate(1, 4, 1, 0);
    if (reg.table.ubound(2) < reg.count + 1)
      reg.table.resize_columns(reg.count + 1);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 4 * (reg.count + 1)});
    return 0;
  }
  const i8b s = ++reg.count;
  reg.table(1, s) = entry;
  reg.table(2, s) = rows;
  reg.table(3, s) = rows;
  reg.table(4, s) = 0;
  return s;
}

qualifier_factor_tables scanner_tables(const job_item_tables &t) {
  return {.ct = t.ct, .mt = t.mt, .trait_count = t.trait_count, .known = &t.store};
}

} // namespace

// Lets the option scanner resolve the term, reads the table into a free store entry, registers
// that entry and last links the factor to the register column. Each step needs the number the one
// before it produced.
void handle_mbf(error_handler &eh, const job_item_tables &t, special_term_register reg) {
  eht_scope scope(eh, "HANDLE_MBF");
  json_error_scope json_errors(eh, t.json);
  std::string line;
  if (!item_line(eh, t, "mbf", line))
    return;
  model_tables &mt = t.mt;
  const auto issue = [&] { report_item_issue(eh, t.json, t.root, "the mbf information", "mbf"); };
  i8b d = ox_option_full(eh, line, "!MBF!mbf", 4, 10, scanner_tables(t));
  if (eh.terminate)
    return;
  // The newest factor must be of the mbf kind, and the number returned by the scanner must lie
  // within the factors.
  const i8b L = mt.NFACT;
  if (L < 1 || mt.INTER(1, L) != kind_mbf || d < 1 || d > L) {
    issue();
    return;
  }
  // The scanner answered with an earlier factor than the newest one. Work goes on with that
  // earlier factor and the user is told.
  if (d != L)
    eh.eht_add({.message = "ignoring redefinition of " + std::string(rtrim_view(mt.FACTOR(d))), .etype = ehs_notice});
  const i8b id = t.store.amtxs_get_free_pos(eh);
  if (eh.terminate || id < 1)
    return;
  ainv_mtx &entry = t.store.m(id);
  i8b columns = 0, rows = 0, error_flag = 0;
  const std::string name(rtrim_view(mt.FACTOR(d)));
  // Fills the two arrays of the store entry directly. The entry's type and sizes are set only
  // after the error flag was checked.
  getmbf(eh, entry.AINV, entry.LAINV, {.name = name, .declared_levels = mt.FLEVEL(d), .kind = mt.INTER(1, d)}, line,
         columns, rows, false, scanner_tables(t), error_flag);
  if (eh.terminate)
    return;
  if (error_flag != 0) {
    issue();
    return;
  }
  entry.storage_type = storage_mbf;
  entry.nrow = rows;
  entry.nnz = columns;
  if (!entry.name)
    entry.name = "<UNKNOWN>";
  const i8b s = register_special_term(eh, reg, id, rows);
  if (s < 1)
    return;
  // This is the register column, not the store number; the store number is found in row 1 of that
  // column.
  mt.INTER(2, d) = s;
  // The kind is read from the table again. A level map takes its level count from the columns
  // read, whereas the sparse kind puts its own code in FLEVEL as a marker; other kinds keep their
  // count.
  if (mt.INTER(1, d) == mbf_kind_level_map)
    mt.FLEVEL(d) = columns;
  else if (mt.INTER(1, d) == mbf_kind_sparse)
    mt.FLEVEL(d) = mbf_kind_sparse;
}

// Follows the same order as handle_mbf, but accepts only the newest factor, so a term that
// resolves to an earlier one is reported.
void handle_fam(error_handler &eh, const job_item_tables &t, special_term_register reg) {
  eht_scope scope(eh, "HANDLE_FAM");
  json_error_scope json_errors(eh, t.json);
  std::string line;
  if (!item_line(eh, t, "fam", line))
    return;
  model_tables &mt = t.mt;
  const auto issue = [&] { report_item_issue(eh, t.json, t.root, "the fam information", "fam"); };
  const i8b b = ox_option_full(eh, line, "!FAM!fam", 4, 10, scanner_tables(t));
  if (eh.terminate)
    return;
  if (b < 1 || b != mt.NFACT || mt.INTER(1, b) != kind_family) {
    issue();
    return;
  }
  const i8b id = t.store.amtxs_get_free_pos(eh);
  if (eh.terminate || id < 1)
    return;
  ainv_mtx &entry = t.store.m(id);
  i8b fields = 0, records = 0, error_flag = 0;
  // The codes stay in the entry: design formation and the tabulation read them from its index vector.
  getfam(eh, entry.LAINV, mt.INTER(3, b), line, fields, records, error_flag);
  if (eh.terminate)
    return;
  if (error_flag != 0) {
    issue();
    return;
  }
  entry.storage_type = storage_fam;
  entry.nrow = records;
  entry.nnz = fields;
  // Family codes are held in LAINV. The real array is still allocated, with the bounds 1 to 0, so
  // that it exists with size 0.
  if (!entry.AINV.allocated())
    entry.AINV.allocate(1, 0);
  if (!entry.name)
    entry.name = "<UNKNOWN>";
  const i8b s = register_special_term(eh, reg, id, records);
  if (s < 1)
    return;
  // INTER(2) holds the register column, while the number of fields serves both as INTER(4) and as
  // the level count.
  mt.INTER(2, b) = s;
  mt.INTER(4, b) = fields;
  mt.FLEVEL(b) = fields;
}

// Old marks are dropped before the walk, and the same array is passed for each member. Without a
// "pval" member it stays unallocated.
void handle_pval(error_handler &eh, const job_item_tables &t, farray1<i8b> &marks) {
  eht_scope scope(eh, "HANDLE_PVAL");
  marks.deallocate();
  for_each_member_named(t.root, "pval", [&](const json_value *member) {
    std::string line;
    if (member->kind() != json_kind::string || !t.json.get_string(member, line)) {
      report_item_issue(eh, t.json, member, "the pval information");
      return false;
    }
    temporarily_pad_this_line(line);
    i8b error_flag = 0;
    rdpval(eh, t.ct, line, t.store, t.mt, t.trait_count, marks, error_flag);
    if (eh.terminate)
      return false;
    // A failed member ends the walk; marks set up to then are not taken back.
    if (error_flag != 0) {
      report_item_issue(eh, t.json, member, "the pval information");
      return false;
    }
    return true;
  });
  parse_any_json_errors(eh, t.json);
}

} // namespace ondrel
