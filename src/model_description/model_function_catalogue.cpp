/*
 * Holds a fixed table of model functions and turns a name into a description of its arguments and
 * of the model parts recorded for it. get_model_function_info resets the caller's model_fun_info,
 * scans the table for the name, records the row's name and argument count, runs the row's builder
 * on info.args, applies the placement and then finalises the description. Builders are plain
 * functions reached through a pointer in the row, so functions that take the same arguments can
 * share one. The argument count has to be recorded before a builder runs, because builders write
 * to numbered positions.
 */
#include "model_description/model_function_catalogue.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/model_fun_info_type.hpp"
#include "output/output_scalar_type.hpp"

#include <array>
#include <span>

namespace ondrel {

namespace {

using args_t = farray1<model_arg_info>;

// The argument lists; names in one catalogue row share one list.

// An optional vector of starting values, dropped from the factor name when asked.
void init_arg(error_handler &eh, model_arg_info &a, bool dropped = false) {
  // No default values are given here, so leaving init out of a call adds no starting values; mtrnv
  // and ric set up their own init because they do have defaults.
  a.mat_set(eh, "init",
            {.ndim = 1, .type = ot_col_type_real, .required = false, .drop_from_facname = dropped});
}

void variable_only(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
}

// Both numbers have defaults, so a call with just a variable stands for p = 1.0 and offset = 0.0.
void pow_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
  a(2).mat_set(eh, "p", {.type = ot_col_type_real, .rval = std::vector<wp>{1.0}});
  a(3).mat_set(eh, "offset", {.type = ot_col_type_real, .rval = std::vector<wp>{0.0}});
}

// Fills positions 1 and 2 only. A caller with a third argument, such as integer_then_init, must
// set it itself. The default is stored as a one-element vector even though the argument is a
// single integer.
void integer_after_variable(error_handler &eh, args_t &a, std::string_view name, i8b value) {
  a(1).mat_set(eh, "variable_name");
  a(2).mat_set(eh, name, {.type = ot_col_type_integer, .ival = std::vector<i8b>{value}});
}
void pol_args(error_handler &eh, args_t &a) {
  integer_after_variable(eh, a, "t", 1);
}
void spl_args(error_handler &eh, args_t &a) {
  integer_after_variable(eh, a, "k", 0);
}

// Here init is dropped from the factor name, while variance_args uses the same optional vector and
// keeps it in the name.
void dev_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
  init_arg(eh, a(2), true);
}

// lvls is an optional vector with no type set here, so it takes the default type of the options.
void at_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
  a(2).mat_set(eh, "lvls", {.ndim = 1, .required = false});
}

void fac_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "x");
  a(2).mat_set(eh, "y", {.required = false});
}

void and_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
  a(2).mat_set(eh, "times", {.type = ot_col_type_real, .rval = std::vector<wp>{1.0}});
}

void variance_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
  init_arg(eh, a(2));
}

// The integer defaults to 1 for each builder that comes through here; only its name differs, "b"
// for corb_args and "k" for chol_args.
void integer_then_init(error_handler &eh, args_t &a, std::string_view name) {
  integer_after_variable(eh, a, name, 1);
  init_arg(eh, a(3));
}
void corb_args(error_handler &eh, args_t &a) {
  integer_then_init(eh, a, "b");
}
void chol_args(error_handler &eh, args_t &a) {
  integer_then_init(eh, a, "k");
}
// own(x, k): a structure of k parameters computed by the user's program.
void own_args(error_handler &eh, args_t &a) {
  integer_after_variable(eh, a, "k", 1);
}

// Unlike chol_args, k is given neither an integer type nor a default here, so fa and rr cannot
// share the builder used by chol and sfa.
void fa_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
  a(2).mat_set(eh, "k");
  init_arg(eh, a(3));
}

void exp_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "x");
  init_arg(eh, a(2));
  a(3).mat_set(eh, "dist", {.required = false, .drop_from_facname = true});
}

// y is tied to x by name, so the text in paired_with must stay equal to the name set for position
// 1.
void xy_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "x");
  a(2).mat_set(eh, "y", {.paired_with = "x"});
}

// xy_args fills positions 1 and 2, which is why init goes to position 3.
void iexp_args(error_handler &eh, args_t &a) {
  xy_args(eh, a);
  init_arg(eh, a(3));
}

// Positions 4 to 7 have defaults, so a call with x and y alone means nu = 0.5, delta = 1.0, alpha
// = 0.0 and lambda = 2. phi is optional and has no default, which keeps "not given" distinct from
// a number.
void mtrn_args(error_handler &eh, args_t &a) {
  xy_args(eh, a);
  a(3).mat_set(eh, "phi", {.type = ot_col_type_real, .required = false});
  a(4).mat_set(eh, "nu", {.type = ot_col_type_real, .rval = std::vector<wp>{0.5}});
  a(5).mat_set(eh, "delta", {.type = ot_col_type_real, .rval = std::vector<wp>{1.0}});
  a(6).mat_set(eh, "alpha", {.type = ot_col_type_real, .rval = std::vector<wp>{0.0}});
  a(7).mat_set(eh, "lambda", {.type = ot_col_type_integer, .ival = std::vector<i8b>{2}});
}

// Adds init after the seven arguments of mtrn. If mtrn_args gains an argument, this position and
// the counts of mtrn, mtrnv and mtrnh must move with it.
void mtrnv_args(error_handler &eh, args_t &a) {
  mtrn_args(eh, a);
  a(8).mat_set(eh, "init", {.ndim = 1, .type = ot_col_type_real, .rval = std::vector<wp>{0.1}});
}

void str_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "form", {.type = ot_col_type_string});
  a(2).mat_set(eh, "vmodel", {.type = ot_col_type_string});
}

void source_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
  a(2).mat_set(eh, "source");
}

void sing_g_arg(error_handler &eh, model_arg_info &a) {
  a.mat_set(eh, "singG", {.type = ot_col_type_string, .sval = "PD"});
}

// The logical default is held as an integer vector, with 0 for false.
void vm_args(error_handler &eh, args_t &a) {
  source_args(eh, a);
  sing_g_arg(eh, a(3));
  a(4).mat_set(eh, "invert", {.type = ot_col_type_logical, .lval = std::vector<i4b>{0}});
  a(5).mat_set(eh, "ldet", {.type = ot_col_type_real, .rval = std::vector<wp>{0.0}});
}

// init defaults to two values, 0.2 and 0.1, in that order.
void ric_args(error_handler &eh, args_t &a) {
  source_args(eh, a);
  sing_g_arg(eh, a(3));
  a(4).mat_set(eh, "init", {.ndim = 1, .type = ot_col_type_real, .rval = std::vector<wp>{0.2, 0.1}});
}

void zero_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "k", {.type = ot_col_type_integer});
}

// model and cond are passed as strings, and levels may be left out.
void dsum_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "model", {.type = ot_col_type_string});
  a(2).mat_set(eh, "cond", {.type = ot_col_type_string});
  a(3).mat_set(eh, "levels", {.required = false});
}

void uni_args(error_handler &eh, args_t &a) {
  a(1).mat_set(eh, "variable_name");
  a(2).mat_set(eh, "k", {.type = ot_col_type_integer, .ival = std::vector<i8b>{0}});
  a(3).mat_set(eh, "n", {.type = ot_col_type_integer, .required = false});
}

using args_builder = void (*)(error_handler &, args_t &);

// Selects the list of model parts that set_placement records. A row that names no value gets
// anywhere.
enum class placement { anywhere, offset, at, vm };

// nargs must match the highest position that build writes, since builders index the list without
// looking at its length: pow has 3, and mtrnv has 8, the seven of mtrn plus init.
struct catalogue_entry {
  std::string_view name;
  i8b nargs;
  args_builder build;
  placement where = placement::anywhere;
};

// The row keeps a view of the name, so the text must outlive the table; the string literals used
// below do.
constexpr catalogue_entry variance(std::string_view name) {
  return {name, 2, &variance_args};
}
constexpr catalogue_entry corb(std::string_view name) {
  return {name, 3, &corb_args};
}
// Shares the count of 3 with iexp_like, but position 2 is init here and y there, so the two are
// not interchangeable.
constexpr catalogue_entry exp_like(std::string_view name) {
  return {name, 3, &exp_args};
}
constexpr catalogue_entry iexp_like(std::string_view name) {
  return {name, 3, &iexp_args};
}

// In the order of the catalogue.
constexpr std::array<catalogue_entry, 104> catalogue{{
    {"offset", 1, &variable_only, placement::offset},
    {"con", 1, &variable_only},
    {"lin", 1, &variable_only},
    {"grp", 1, &variable_only},
    {"id", 1, &variable_only},
    {"vect", 1, &variable_only},
    {"pow", 3, &pow_args},
    {"pol", 2, &pol_args},
    {"leg", 2, &pol_args},
    {"spl", 2, &spl_args},
    {"dev", 2, &dev_args},
    {"mthr", 2, &dev_args},
    {"at", 2, &at_args, placement::at},
    {"sat", 2, &at_args},
    {"fac", 2, &fac_args},
    {"and", 2, &and_args},
    variance("idv"),
    variance("idh"),
    variance("ar1"),
    variance("ar1v"),
    variance("ar1h"),
    variance("ar2"),
    variance("ar2v"),
    variance("ar2h"),
    variance("ar3"),
    variance("ar3v"),
    variance("ar3h"),
    variance("sar"),
    variance("sarv"),
    variance("sarh"),
    variance("sar2"),
    variance("sar2v"),
    variance("sar2h"),
    variance("ma1"),
    variance("ma1v"),
    variance("ma1h"),
    variance("ma2"),
    variance("ma2v"),
    variance("ma2h"),
    variance("arma"),
    variance("armav"),
    variance("armah"),
    variance("cor"),
    variance("corv"),
    variance("corh"),
    variance("corg"),
    variance("corgv"),
    variance("corgh"),
    variance("diag"),
    variance("us"),
    corb("corb"),
    corb("corbv"),
    corb("corbh"),
    {"chol", 3, &chol_args},
    {"cholc", 3, &chol_args},
    {"ante", 3, &chol_args},
    {"sfa", 3, &chol_args},
    {"facv", 3, &chol_args},
    {"fa", 3, &fa_args},
    {"own", 2, &own_args},
    {"rr", 3, &fa_args},
    exp_like("exp"),
    exp_like("expv"),
    exp_like("exph"),
    exp_like("gau"),
    exp_like("gauv"),
    exp_like("gauh"),
    exp_like("lvr"),
    exp_like("lvrv"),
    exp_like("lvrh"),
    iexp_like("iexp"),
    iexp_like("iexpv"),
    iexp_like("iexph"),
    iexp_like("aexp"),
    iexp_like("aexpv"),
    iexp_like("aexph"),
    iexp_like("igau"),
    iexp_like("igauv"),
    iexp_like("igauh"),
    iexp_like("agau"),
    iexp_like("agauv"),
    iexp_like("agauh"),
    iexp_like("ieuc"),
    iexp_like("ieucv"),
    iexp_like("ieuch"),
    iexp_like("ilv"),
    iexp_like("ilvv"),
    iexp_like("ilvh"),
    iexp_like("sph"),
    iexp_like("sphv"),
    iexp_like("sphh"),
    iexp_like("cir"),
    iexp_like("cirv"),
    iexp_like("cirh"),
    {"mtrn", 7, &mtrn_args},
    {"mtrnv", 8, &mtrnv_args},
    {"mtrnh", 8, &mtrnv_args},
    {"str", 2, &str_args},
    {"vm", 5, &vm_args, placement::vm},
    {"ide", 2, &source_args},
    {"ric", 4, &ric_args},
    {"zero", 1, &zero_args},
    {"dsum", 3, &dsum_args},
    {"uni", 3, &uni_args},
}};

constexpr std::array<std::string_view, 1> offset_parts{"fixed"};
// Used for at alone: sat takes the same arguments but has the default placement.
constexpr std::array<std::string_view, 5> at_parts{"fixed", "random", "sparse", "response", "residual"};
constexpr std::array<std::string_view, 1> vm_parts{"random"};

// Adds the permitted parts to info.where. For anywhere it returns at once and leaves info as
// mft_set and the builder made it.
void set_placement(error_handler &eh, placement where, model_fun_info &info) {
  std::span<const std::string_view> parts;
  switch (where) {
  case placement::anywhere:
    return;
  case placement::offset:
    parts = offset_parts;
    // offset is the one placement that also clears these two flags, besides being limited to the
    // fixed part.
    info.in_fun = false;
    info.in_inter = false;
    break;
  case placement::at:
    parts = at_parts;
    break;
  case placement::vm:
    parts = vm_parts;
    break;
  }
  for (std::string_view part : parts)
    info.where.sat_set(eh, part);
}

} // namespace

void get_model_function_info(error_handler &eh, std::string_view name, model_fun_info &info) {
  eht_scope scope(eh, "GET_MODEL_FUNCTION_INFO");
  // The object may still hold an earlier lookup, whose arguments and flags must not survive into
  // this one.
  info = model_fun_info{};
  info.mft_reset();
  for (const catalogue_entry &entry : catalogue) {
    if (!equal_trimmed(entry.name, name))
      continue;
    // The table's spelling is stored rather than the caller's, so trailing blanks in the request
    // do not reach the description.
    info.mft_set(eh, entry.name, entry.nargs);
    // Stop before the builder writes to info.args if setting up the entry failed.
    if (eh.terminate)
      return;
    entry.build(eh, info.args);
    set_placement(eh, entry.where, info);
    break;
  }
  // Reached after a match and also when no row matched; only the early return above skips it.
  info.mft_finalise(eh);
}

} // namespace ondrel
