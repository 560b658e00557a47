/*
 * Turns the members of the JSON "options" object into settings in core_data. initialise_options
 * goes first: it allocates the arrays that the readers index and sets the defaults.
 * update_options_from_jptr then finds each member's row in option_keys, read_option stores the
 * value by the row's kind, and apply_option_rules settles values that depend on one another. Keys
 * that name factors need the model tables, so the first pass only accepts them and
 * update_model_based_options_from_jptr reads them later. Errors go to the handler, whose terminate
 * flag stops both passes.
 */
#include "job/run_options.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "job/core_data_type.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/reader/factor_ids.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace ondrel {

namespace {

// Marks a key given without a value. It must not be looked up as a variable or factor name.
constexpr std::string_view no_value_text = "NoValueSupplied";

// What a key does with its value.
enum class option_kind {
  integer,      // an integer field
  aiopt,        // an integer into AIOPT(element)
  real,         // a real field
  real_option,  // a real into real_options(element)
  logical,      // a logical field
  aiopt_flag,   // AIOPT(element) = value when true; false leaves it alone
  typeiii_flag, // "fcon"
  restart,      // "final", "continue", "tsv", "msv"
  missing,      // "missing_values"
  y_missing,    // "y_missing_values"
  // a list of integers into `hold`
  hold,
  // one or two integers into AIOPT(40) and AIOPT(41)
  tolerance,
  // the text "preprocess" or "all"
  process_stage,
  // an integer into the handler's debug_level, not into core_data
  debug,
  read_only, // read as an integer, no effect
  text,      // a text field
  // Listing such a key keeps the first pass from warning that it is not implemented; "kcv", "tau"
  // and the other factor keys are read in the second pass.
  accepted,  // not read here
};

// One row of the key table. The kind decides which member pointer is used, and read_option follows
// `integer`, `real` and `text` without a null test, so a row of those kinds must set its pointer.
// Only a logical row may leave `flag` null. Two rows may share a target, as "kenward" and "ddf"
// do; the member that comes later in the JSON then wins.
struct option_key {
  std::string_view key;
  option_kind kind;
  std::optional<i8b> novalue{}; // integers: the value of "NoValueSupplied"; restart: the code
  i8b core_data::*integer = nullptr;
  i4b core_data::*flag = nullptr;
  wp core_data::*real = nullptr;
  std::string core_data::*text = nullptr;
  i8b element = 0; // AIOPT or real_options element; AIOPT flag value in `novalue`
  std::optional<wp> real_novalue{};
};

// `nv` is not the default of an absent key. "blup" without a value gives 2, while a job that never
// mentions it keeps the 0 from initialise_options.
constexpr option_key int_key(std::string_view k, i8b nv, i8b core_data::*f) {
  return {.key = k, .kind = option_kind::integer, .novalue = nv, .integer = f};
}
// The value comes before the element: ("bend", 1, 26) puts 1 into AIOPT(26) when no value is
// supplied.
constexpr option_key aiopt_key(std::string_view k, i8b nv, i8b element) {
  return {.key = k, .kind = option_kind::aiopt, .novalue = nv, .element = element};
}
constexpr option_key flag_key(std::string_view k, i4b core_data::*f) {
  return {.key = k, .kind = option_kind::logical, .flag = f};
}
// The element comes before the value, the reverse of aiopt_key: ("outlier", 51, 1) puts 1 into
// AIOPT(51). Swapping the two compiles without complaint, as both are i8b.
constexpr option_key aiopt_flag_key(std::string_view k, i8b element, i8b value) {
  return {.key = k, .kind = option_kind::aiopt_flag, .novalue = value, .element = element};
}
// As in aiopt_key, the no-value number comes first and the element last.
constexpr option_key real_option_key(std::string_view k, wp nv, i8b element) {
  return {.key = k, .kind = option_kind::real_option, .element = element, .real_novalue = nv};
}
constexpr option_key real_key(std::string_view k, wp nv, wp core_data::*f) {
  return {.key = k, .kind = option_kind::real, .real = f, .real_novalue = nv};
}
// For kinds whose target is fixed in read_option or read_restart, so the row carries no member
// pointer.
constexpr option_key plain_key(std::string_view k, option_kind kind, std::optional<i8b> nv = {}) {
  return {.key = k, .kind = kind, .novalue = nv};
}

// In the order in which keys are compared.
const std::array option_keys = {
    int_key("aisingularities", -1, &core_data::aisingularities),
    int_key("blup", 2, &core_data::blup),
    int_key("brief", 1, &core_data::brief),
    int_key("extra", 1, &core_data::extra),
    int_key("gdense", 1, &core_data::gdense),
    int_key("gkrige", 1, &core_data::gkrige),
    int_key("glmm", 2, &core_data::glmm),
    int_key("idlimit", 4, &core_data::idlimit),
    int_key("summary", 1, &core_data::summary),
    int_key("impute", 10, &core_data::impute),
    int_key("imregress", 50, &core_data::imregress),
    int_key("asmv", 1, &core_data::asmv),
    int_key("asuv", 1, &core_data::asmv),
    int_key("kadj", 1, &core_data::kadj),
    int_key("kenward", 3, &core_data::kenward),
    int_key("ddf", 6, &core_data::kenward),
    int_key("knots", 20, &core_data::knots),
    int_key("maxiterations", 1, &core_data::maxiterations),
    plain_key("final", option_kind::restart, 1),
    plain_key("continue", option_kind::restart),
    plain_key("tsv", option_kind::restart, 2),
    plain_key("msv", option_kind::restart, 3),
    int_key("smx", 1, &core_data::smx),
    int_key("nocheck", 1, &core_data::nocheck),
    int_key("oscillate", 1, &core_data::oscillate),
    int_key("ppoints", 21, &core_data::ppoints),
    int_key("score", 1, &core_data::score),
    int_key("pvsform", 1, &core_data::pvsform),
    int_key("slnform", 1, &core_data::slnform),
    int_key("tabform", 1, &core_data::tabform),
    int_key("txtform", 1, &core_data::txtform),
    int_key("yhtform", 1, &core_data::yhtform),
    int_key("typeiii", 1, &core_data::typeiii),
    plain_key("fcon", option_kind::typeiii_flag),
    int_key("varscale", 1, &core_data::varscale),
    int_key("vgsectors", 6, &core_data::vgsectors),
    flag_key("vrb", &core_data::vrb),
    int_key("aipenalty", 20, &core_data::aipenalty),
    int_key("report", 1, &core_data::report),
    int_key("residuals", 1, &core_data::residuals),
    int_key("screen", 1, &core_data::screen),
    flag_key("design", &core_data::design),
    plain_key("missing_values", option_kind::missing),
    plain_key("y_missing_values", option_kind::y_missing),
    real_option_key("arlimit", 0.75, 7),
    real_option_key("yss", 0.0, 8),
    real_option_key("adjust", 0.0, 9),
    real_option_key("aiv", 1.0, 19),
    plain_key("display", option_kind::read_only, 15),
    real_key("scale", 1.0, &core_data::scale),
    real_key("step_size", 0.1, &core_data::step_size),
    int_key("dense", 0, &core_data::dense),
    flag_key("spatial", &core_data::spatial),
    flag_key("twoway", &core_data::twoway),
    flag_key("nodisplay", &core_data::nodisplay),
    flag_key("nographs", &core_data::nodisplay),
    flag_key("testmode", &core_data::testmode),
    aiopt_key("bend", 1, 26),
    plain_key("hold", option_kind::hold),
    plain_key("debug", option_kind::debug, 1023),
    flag_key("onerun", &core_data::onerun),
    plain_key("xml", option_kind::accepted),
    flag_key("logfile", &core_data::logfile),
    option_key{.key = "yvar", .kind = option_kind::integer, .integer = &core_data::NYFAC},
    int_key("rename", 1, &core_data::rename),
    aiopt_key("df", 0, 9),
    aiopt_key("slow", 1, 12),
    aiopt_key("emflag", 1, 33),
    aiopt_key("pxem", 2, 33),
    aiopt_flag_key("outlier", 51, 1),
    aiopt_key("maximum_number_of_threads", 16, 57),
    aiopt_flag_key("wvr", 63, 3),
    aiopt_flag_key("cmat", 63, 1),
    aiopt_flag_key("camat", 66, 1),
    aiopt_key("ailoadings", -1, 38),
    aiopt_key("s2limit", 1, 69),
    aiopt_key("freegh", 5, 64),
    plain_key("tolerance", option_kind::tolerance),
    plain_key("process_stage", option_kind::process_stage),
    plain_key("kcv", option_kind::accepted),
    plain_key("rowfactor", option_kind::accepted),
    plain_key("columnfactor", option_kind::accepted),
    plain_key("cinv", option_kind::accepted),
    plain_key("tau", option_kind::accepted),
    plain_key("section", option_kind::accepted),
    plain_key("knot_points", option_kind::accepted),
    option_key{.key = "own_program", .kind = option_kind::text, .text = &core_data::own_program},
    option_key{.key = "drop_small_variance", .kind = option_kind::logical},
    option_key{.key = "k7vxxail_tol_42", .kind = option_kind::logical},
};

// The host data sets are consulted for a text that names a variable: not for the no-value marker
// and not for a number written as text, which the getters read themselves.
const user_dataset_store *variables_for(const json_value *m, const core_data &cdt) {
  // A value that is not a string cannot name a variable, so the getter is given no data sets.
  if (m->kind() != json_kind::string)
    return nullptr;
  const std::string text = trimmed_text(m->string_value());
  wp number = 0.0;
  // Starts as a failure, so only a conversion that reports 0 counts as a number. The text "12"
  // thus gives a null pointer and "yield" gives the data sets.
  i8b status = 1;
  to_value_real_wp(text, number, &status);
  return text == no_value_text || status == 0 ? nullptr : &cdt.host_data_sets;
}

// Null means an unknown key, which the caller reports. The first matching row wins, so a second
// row with the same key would never be reached.
const option_key *find_option_key(std::string_view key) {
  for (const option_key &k : option_keys)
    if (equal_trimmed(key, k.key))
      return &k;
  return nullptr;
}

// The getter works on the caller's field itself, not on a copy. "yvar" has no no-value number, so
// `novalue` is empty for it.
void read_integer(error_handler &eh, json_core &json, const json_value *m, const option_key &k,
                  const core_data &cdt, i8b &value) {
  get_value_from_jptr_integer_i8b(eh, json, m, value,
                                  {.novalue_value = k.novalue, .udst = variables_for(m, cdt)});
}

// Serves the four restart keys. The code is 1 for a restart file, 2 for a tsv table and 3 for an
// msv table.
void read_restart(error_handler &eh, json_core &json, const json_value *m, const option_key &k,
                  core_data &cdt) {
  // Set anew for each restart key, so a "final" after a "continue" that named a file drops that
  // name.
  cdt.restart_name = "*DEFAULT*";
  i8b code = 1;
  if (k.key == "continue") {
    // "continue" takes either a code or a file name, so it is read as text first. The text "3"
    // converts and selects the msv table under the default name; "old.rsv" does not convert and
    // becomes the restart name with code 1. Without a value the text is "*DEFAULT*", which ends
    // the same way as a name.
    std::string text;
    get_value_from_jptr_string(eh, json, m, text, {.novalue_value = "*DEFAULT*"});
    i8b number = 0, status = 1;
    to_value_integer_i8b(trimmed_text(text), number, false, &status);
    if (status == 0) {
      code = number;
    } else {
      cdt.restart_name = trimmed_text(text);
      code = 1;
    }
  } else {
    get_value_from_jptr_integer_i8b(eh, json, m, code,
                                    {.novalue_value = k.novalue, .udst = variables_for(m, cdt)});
  }
  // A code of 0 or less leaves the three switches as they were. Otherwise both table switches are
  // rewritten together, so a later "msv" replaces an earlier "tsv" and at most one of them is set.
  if (code > 0) {
    cdt.restart = 1;
    cdt.restart_from_tsv = code == 2 ? 1 : 0;
    cdt.restart_from_msv = code == 3 ? 1 : 0;
  }
}

// One member; the caller stops when the handler terminated.
void read_option(error_handler &eh, json_core &json, const json_value *m, const option_key &k,
                 core_data &cdt) {
  switch (k.kind) {
  case option_kind::integer:
    read_integer(eh, json, m, k, cdt, cdt.*k.integer);
    break;
  case option_kind::aiopt:
    read_integer(eh, json, m, k, cdt, cdt.AIOPT(k.element));
    break;
  case option_kind::read_only: {
    // The number is read like any other integer and then dropped.
    i8b ignored = 0;
    read_integer(eh, json, m, k, cdt, ignored);
    break;
  }
  case option_kind::real:
  case option_kind::real_option: {
    wp &target = k.kind == option_kind::real ? cdt.*k.real : cdt.real_options(k.element);
    get_value_from_jptr_real_wp(eh, json, m, target,
                                {.novalue_value = k.real_novalue, .udst = variables_for(m, cdt)});
    break;
  }
  case option_kind::logical: {
    bool value = false;
    get_value_from_jptr_logical(eh, json, m, value, {.udst = variables_for(m, cdt)});
    // A pointer to a member of core_data cannot reach into the nested fit_switches, so its two
    // keys have a null `flag` and are told apart by name. A further logical key without a flag
    // would land in the last branch unless it gets a case here.
    i4b *target = k.flag != nullptr                ? &(cdt.*k.flag)
                  : k.key == "drop_small_variance" ? &cdt.fit_switches.drop_small_variance
                                                   : &cdt.fit_switches.k7vxxail_tol_42;
    // The old setting stays when reading the value ended the job.
    if (!eh.terminate)
      *target = value ? 1 : 0;
    break;
  }
  case option_kind::aiopt_flag:
  case option_kind::typeiii_flag: {
    bool value = false;
    get_value_from_jptr_logical(eh, json, m, value, {.udst = variables_for(m, cdt)});
    if (eh.terminate)
      break;
    // "fcon" writes both ways, so false clears typeiii. An AIOPT flag is written only when true:
    // "wvr" true followed by "cmat" false leaves 3 in AIOPT(63), while "cmat" true would replace
    // it with 1.
    if (k.kind == option_kind::typeiii_flag)
      cdt.typeiii = value ? 1 : 0;
    else if (value)
      cdt.AIOPT(k.element) = *k.novalue;
    break;
  }
  case option_kind::restart:
    read_restart(eh, json, m, k, cdt);
    break;
  case option_kind::missing:
  case option_kind::y_missing: {
    std::string text;
    get_value_from_jptr_string(eh, json, m, text);
    const std::string t = trimmed_text(text);
    // An empty text changes nothing, so the earlier setting stays.
    if (eh.terminate || t.empty())
      break;
    // For "y_missing_values" any text other than "mv_fail" gives 0. For "missing_values",
    // "mv_remove" gives -1, "mv_fail" gives 0 and any other text gives 1.
    if (k.kind == option_kind::y_missing)
      cdt.y_missing_fail = t == "mv_fail" ? 1 : 0;
    else
      cdt.missing_values = t == "mv_remove" ? -1 : t == "mv_fail" ? 0 : 1;
    break;
  }
  case option_kind::hold:
    get_value_from_jptr_integer_1d(eh, json, m, cdt.hold);
    break;
  case option_kind::tolerance: {
    farray1<i8b> list;
    get_value_from_jptr_integer_1d(eh, json, m, list, {.max_size = 2});
    if (eh.terminate)
      break;
    // An empty list stands for 2 in AIOPT(40). A list 7, 9 puts 7 into AIOPT(40) and 9 into
    // AIOPT(41); a single number leaves AIOPT(41) alone. The elements are addressed from lbound,
    // so no particular lower bound is assumed.
    if (list.size() == 0) {
      cdt.AIOPT(40) = 2;
    } else {
      cdt.AIOPT(40) = list(list.lbound());
      if (list.size() > 1)
        cdt.AIOPT(41) = list(list.lbound() + 1);
    }
    break;
  }
  case option_kind::process_stage: {
    std::string text;
    get_value_from_jptr_string(eh, json, m, text);
    const std::string t = trimmed_text(text);
    // The texts are compared exactly after trimming. A text that fits neither is reported only if
    // the handler has not terminated already, which avoids a second message for one failure.
    if (t == "preprocess")
      cdt.process_stage = process_stage_preprocess;
    else if (t == "all")
      cdt.process_stage = process_stage_all;
    else if (!eh.terminate)
      eh.eht_add({.message = "invalid value supplied for option process_stage, was expecting one of: "
                             "preprocess or all",
                  .ecode = ehc_invalid_syntax});
    break;
  }
  case option_kind::debug:
    read_integer(eh, json, m, k, cdt, eh.debug_level);
    break;
  case option_kind::text: {
    std::string text;
    get_value_from_jptr_string(eh, json, m, text);
    if (!eh.terminate)
      cdt.*k.text = trimmed_text(text);
    break;
  }
  case option_kind::accepted:
    break;
  }
}

// Runs once after all members are read, because the rules weigh values from different keys and the
// order of keys in the JSON must not matter. It works on the defaults too, for a job with no
// options at all.
void apply_option_rules(error_handler &eh, core_data &cdt) {
  // A 0 in the options becomes -1. An absent key keeps its default of 10 and is not touched here.
  if (cdt.aipenalty == 0)
    cdt.aipenalty = -1;
  // An absent key leaves 0 and so ends as 50, while "knots" without a value gives 20 and stays.
  if (cdt.knots <= 2)
    cdt.knots = 50;
  if (cdt.ppoints == 0)
    cdt.ppoints = 21;
  // "adjust" and "df" can each supply the other. With adjust -2.7 and AIOPT(9) at 0, AIOPT(9)
  // becomes -2, as the cast cuts towards zero; with adjust 0 and AIOPT(9) at -3, adjust becomes
  // -3.0. When both are nonzero, each keeps its own value.
  wp &adjust = cdt.real_options(9);
  if (adjust < 0.0 && cdt.AIOPT(9) == 0)
    cdt.AIOPT(9) = static_cast<i8b>(adjust);
  else if (adjust == 0.0 && cdt.AIOPT(9) < 0)
    adjust = static_cast<wp>(cdt.AIOPT(9));
  if (cdt.AIOPT(26) == 9)
    cdt.AIOPT(26) = 1;
  if (cdt.testmode != 0)
    cdt.AIOPT(32) = 15;
  // The note shows the seeds as they stand now, so the streams must be seeded before the options
  // are read for it to be true.
  if (cdt.impute > 0) {
    const random_streams &rs = cdt.streams;
    eh.eht_add({.message = "random number seed " + to_string_integer_i8b(rs.base_seed) + ", " +
                           to_string_integer_i8b(rs.seeds[0][0]) + ", " +
                           to_string_integer_i8b(rs.seeds[0][1]) + ", " +
                           to_string_integer_i8b(rs.seeds[0][2]),
                .etype = ehs_note,
                .unique = true});
  }
  // Replaces the -1 that initialise_options put there.
  if (cdt.design != 0)
    cdt.design_mode = 0;
  // Fills in only the forms still at 0: with txtform 2 and pvsform 1, pvsform stays 1 and the
  // other three become 2. A form given as 0 cannot be told from one not given, so it is filled in
  // as well.
  if (cdt.txtform > 0)
    for (i8b *f : {&cdt.pvsform, &cdt.tabform, &cdt.slnform, &cdt.yhtform})
      if (*f == 0)
        *f = cdt.txtform;
}

} // namespace

// Sets the state that an absent key leaves behind. These defaults differ from the no-value numbers
// in option_keys, which apply to a key that is present but empty.
void initialise_options(core_data &cdt) {
  cdt.hold.deallocate();
  cdt.restart_name.clear();
  cdt.own_program.clear();
  cdt.design_mode = -1;
  for (i4b core_data::*f :
       {&core_data::nodisplay, &core_data::spatial, &core_data::testmode, &core_data::twoway,
        &core_data::restart_from_msv, &core_data::restart_from_tsv, &core_data::onerun, &core_data::logfile,
        &core_data::restart, &core_data::vrb, &core_data::y_missing_fail, &core_data::design})
    cdt.*f = 0;
  // Clears every integer field the table points to, NYFAC included, so a new int_key row needs no
  // line here unless its default is nonzero. It has to run before maxiterations and aipenalty are
  // set, since it would wipe them out.
  for (const option_key &k : option_keys)
    if (k.kind == option_kind::integer)
      cdt.*k.integer = 0;
  // These belong to keys of the accepted kind, which the loop above passes over.
  cdt.cinv = cdt.columnfactor = cdt.kcv = cdt.rowfactor = cdt.section = 0;
  cdt.maxiterations = -999;
  cdt.aipenalty = 10;
  cdt.tau = 1;
  cdt.process_stage = process_stage_all;
  cdt.scale = cdt.step_size = 0.0;
  cdt.real_options.allocate(1, real_options_size, 0.0);
  cdt.summary_settings.allocate(1, summary_settings_size, 0.0);
  cdt.summary_settings(1) = 100.0;
  for (i8b e : {3, 5, 7, 10})
    cdt.summary_settings(e) = 10000.0;
  // Zeroes all elements, so the nonzero ones must be set afterwards.
  cdt.AIOPT.allocate(1, aiopt_size, 0);
  cdt.AIOPT(2) = 3;
  cdt.AIOPT(57) = 16;
  cdt.AIOPT(64) = 3;
}

void update_options_from_jptr(error_handler &eh, json_core &json, const json_value *options, core_data &cdt) {
  eht_scope scope(eh, "UPDATE_OPTIONS_FROM_JPTR");
  // A null `options` is taken as an object without members; the rules below still run.
  const json_value *first = options != nullptr ? options->first_child() : nullptr;
  // Members are taken in the order of the JSON, which decides between two keys that share a field.
  for (const json_value *m = first; m != nullptr; m = m->next()) {
    // An unknown key gives a warning only, and reading goes on with the next member.
    if (const option_key *k = find_option_key(m->name()))
      read_option(eh, json, m, *k, cdt);
    else
      report_json_error(eh, {.key = m->name(),
                             .path = "options",
                             .kind = ehc_not_implemented,
                             .etype = ehs_warning,
                             .terminate = false});
    if (eh.terminate)
      break;
  }
  if (!eh.terminate)
    apply_option_rules(eh, cdt);
  // Called after a termination too, so errors held in `json` are still taken up.
  parse_any_json_errors(eh, json);
}

void update_model_based_options_from_jptr(error_handler &eh, const communication &ct, const model_tables &mt,
                                          json_core &json, const json_value *options, core_data &cdt) {
  eht_scope scope(eh, "UPDATE_MODEL_BASED_OPTIONS_FROM_JPTR");
  // The view covers the smaller of NFACT and the size of the array, so it cannot run past the
  // stored names.
  const std::span<const std::string> names(
      mt.FACTOR.data(), static_cast<std::size_t>(std::min<i8b>(mt.NFACT, mt.FACTOR.size())));
  const json_value *first = options != nullptr ? options->first_child() : nullptr;
  for (const json_value *m = first; m != nullptr && !eh.terminate; m = m->next()) {
    const std::string_view key = m->name();
    // Chosen by key below. A key that is not one of the six is skipped without a message, as the
    // first pass has dealt with it.
    i8b core_data::*field = nullptr;
    if (equal_trimmed(key, "kcv"))
      field = &core_data::kcv;
    else if (equal_trimmed(key, "rowfactor"))
      field = &core_data::rowfactor;
    else if (equal_trimmed(key, "columnfactor"))
      field = &core_data::columnfactor;
    else if (equal_trimmed(key, "cinv"))
      field = &core_data::cinv;
    else if (equal_trimmed(key, "section"))
      field = &core_data::section;
    else if (equal_trimmed(key, "tau"))
      field = &core_data::tau;
    else
      continue;
    // "cinv" without a value is stored as -1 and skips the factor lookup, where the marker text
    // would be taken for a name.
    if (field == &core_data::cinv && m->kind() == json_kind::string &&
        trimmed_text(m->string_value()) == no_value_text) {
      cdt.cinv = -1;
      continue;
    }
    i8b id = 0;
    get_factor_id_from_jptr(eh, ct, json, m, mt.NFACT, names, id);
    // "tau" is stored negated: factor 4 gives -4, which keeps a factor apart from the positive
    // default 1. The other five fields hold the number as found, and a failed lookup leaves the
    // field unchanged.
    if (!eh.terminate)
      cdt.*field = field == &core_data::tau ? -id : id;
  }
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
