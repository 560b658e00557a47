/*
 * Sets up and runs the reading of a job's data records, taken either from a data file (text or
 * binary, by its extension) or from the first host data set. The options in the "data_file" object
 * become a record_loop_settings, the origin of the records a record_source, and the job's own
 * tables a record_loop_tables; aidata_140_to_180_lp then reads with all three. The order counts:
 * the origin is settled before the filter text is judged, and the files are open before the loop
 * starts. The loop's tables point at locals of read_data_file, so they hold only during that call.
 * Failures go to the error handler, and eh.terminate is tested between steps to stop early. After
 * the loop the record count is copied back and the level-label file is dealt with.
 */
#include "job/data/read_data_file.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/core_data_type.hpp"
#include "job/data/data_print.hpp"
#include "job/data/data_value_checks.hpp"
#include "job/data/aidfmt.hpp"
#include "job/data/job_data.hpp"
#include "job/data/level_label_file.hpp"
#include "job/data/record_loop.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "json_access/user_dataset_store_type.hpp"
#include "model_description/directives/gtline_mod.hpp"
#include "model_description/reader/factor_ids.hpp"
#include "model_description/reader/model_tables.hpp"
#include "pedigree/identifier_coding.hpp"

#include <algorithm>
#include <span>

namespace ondrel {

namespace {

constexpr std::string_view data_file_key = "data_file";

// Compares what follows the last dot in upper case, so "trial.bin" is single precision,
// "trial.Dbl" double, and "trial.csv" text with csv set. A name without a dot, or with an
// extension not listed here, is read as text.
i8b kind_from_extension(std::string_view name, bool &csv) {
  const std::size_t dot = name.rfind('.');
  // Trailing blanks are cut first, because "BIN  " would match none of the extensions below.
  std::string ext =
      dot == std::string_view::npos ? std::string() : std::string(rtrim_view(name.substr(dot + 1)));
  to_upper_case(ext);
  csv = ext == "CSV";
  if (ext == "BIN" || ext == "SRS")
    return data_file_single;
  if (ext == "DBL" || ext == "DPR" || ext == "DRS")
    return data_file_double;
  return data_file_text;
}

// Integer option of "data_file" with its value when absent and when given without a value.
i8b data_file_integer(error_handler &eh, json_core &json, const json_value *node, std::string_view key,
                      i8b absent, std::optional<i8b> no_value) {
  // Without a data_file object the absent value stands, so a job that runs on host data alone gets
  // the same defaults as a file job that leaves the option out.
  i8b v = absent;
  if (node != nullptr)
    get_value_from_jptr_integer_i8b_by_key(eh, json, node, key, v,
                                           {.novalue_value = no_value, .default_value = absent});
  return v;
}

// The files this call opened, closed on every way out.
struct opened_units {
  // A unit of -1 means not open, and the destructor closes positive units only. Code that closes
  // one of these early, or fails to open it, must put -1 back, or the unit number would be closed
  // again on return.
  i4b data = -1;
  i4b save = -1;
  i4b print = -1;
  ~opened_units() {
    for (i4b u : {data, save, print})
      if (u > 0)
        io_close(u);
  }
};

} // namespace

namespace read_data_file_mod {

// Finds the gaps between the columns the variables name. Variables in columns 1, 4 and 5 give
// skips {0, 2, 0}: after column 1 the next expected is 2, so the second variable passes over 4 - 2
// = 2 fields, noted as "2:3", and the third follows directly. With no gap at all the vector stays
// empty.
void l_extract_column_skip_information(error_handler &eh, json_core &json, const json_value *dataset,
                                       i8b number_of_input_fields, std::vector<i8b> &skips) {
  skips.clear();
  // A null dataset is handled like one without "variables": both end in the missing-key error.
  const json_value *variables = dataset != nullptr ? dataset->member("variables") : nullptr;
  if (variables == nullptr) {
    report_json_error(eh, {.key = "variables", .kind = json_error_missing_key});
    return;
  }
  // Variables beyond the number of input fields are not looked at, since they have no column of
  // their own in the file.
  const i8b n = std::min(number_of_input_fields, variables->child_count());
  i8b expected = 1;
  i8b i = 0;
  for (const json_value *v = variables->first_child(); v != nullptr && i < n; v = v->next()) {
    ++i;
    // The expected column is also the default, so a variable without "column_number" simply
    // follows the one before it and never makes a gap.
    i8b column = expected, group = 1;
    get_value_from_jptr_integer_i8b_by_key(eh, json, v, "column_number", column, {.default_value = expected});
    get_value_from_jptr_integer_i8b_by_key(eh, json, v, "group", group, {.default_value = 1});
    if (eh.terminate)
      return;
    if (column != expected) {
      // The vector is made at the first gap only. The zeros it starts with are right for the
      // variables already passed, as none of them had a gap.
      if (skips.empty())
        skips.assign(static_cast<std::size_t>(n), 0);
      skips[static_cast<std::size_t>(i - 1)] = column - expected;
      eh.eht_add({.message = "data fields " + to_string_integer_i8b(expected) + ":" +
                             to_string_integer_i8b(column - 1) + " skipped",
                  .etype = ehs_note});
    }
    // A group takes as many columns as it has members: a group of 3 at column 5 makes 8 the next
    // expected column.
    expected = column + group;
  }
}

// The records come from the host's first data set alone. A later data set that describes one of its
// variables again (a host giving the object the next data set to fit, say) would otherwise be passed
// over while the fit reports success on the first one.
void l_refuse_shadowed_variables(error_handler &eh, const user_dataset_store &hosts) {
  // Data sets are numbered from 1, and the loop starts at the second, so with a single data set
  // there is nothing to compare and the check passes.
  const user_dataset_info &first = hosts.udst_dataset(1).info;
  for (i8b d = 2; d <= hosts.udst_size(); ++d) {
    const user_dataset_info &later = hosts.udst_dataset(d).info;
    for (i8b v = 1; v <= later.variable_names.sat_size(); ++v) {
      const std::string name = later.variable_names.elements(v).text.value_or("");
      // A name that is absent or blank identifies no variable, so it cannot clash. A result of 0
      // from udit_find_var is taken as not found in the first data set.
      if (is_blank(name) || first.udit_find_var(name) == 0)
        continue;
      eh.eht_add({.message = "the variable " + std::string(rtrim_view(name)) + " of the " +
                             to_ordinal_integer_i8b(d) +
                             " data set is also one of the first, from which alone the records are read",
                  .ecode = ehc_invalid_input});
      eh.eht_add({.message = "give each data set to be fitted to an object of its own (codr_initialise)",
                  .etype = ehs_continuation});
      // The first clash is enough to refuse the job; further ones are not listed.
      return;
    }
  }
}

} // namespace read_data_file_mod

// `root` is where "data_file" is looked up and `dataset` where "variables" is. Both `jd` and `cdt`
// are changed, the latter partly through the addresses put into the loop's tables. When
// eh.terminate is set on return, the job data may be only partly filled and the record count in
// `cdt` not yet updated.
void read_data_file(error_handler &eh, const communication &ct, json_core &json, const json_value *root,
                    const json_value *dataset, core_data &cdt, const model_tables &mt, job_data &jd,
                    const std::string &path_text, const std::string &output_folder) {
  eht_scope scope(eh, "READ_DATA_FILE");
  json_error_scope json_errors(eh, json);
  const user_dataset_store &hosts = cdt.host_data_sets;
  const bool have_hosts = hosts.udst_size() > 0;
  bool from_file = !have_hosts;

  // Results of an earlier call are dropped before anything can fail, so an early return does not
  // leave old summaries beside a new, empty record store.
  jd.level_columns.deallocate();
  jd.data_summary.deallocate();
  jd.missing_counts.deallocate();
  jd.zero_counts.deallocate();
  jd.records.dst_reset();
  jd.records = data_store{};
  const user_dataset *first = have_hosts ? &hosts.udst_dataset(1) : nullptr;
  // The store is sized from the host's counts only when that data set is usable. An unusable one
  // is not yet an error here, because a named file may still take its place.
  if (first != nullptr && first->udt_usable())
    jd.records.dst_initialise(eh, first->info.number_of_observations, first->info.number_of_variables);
  else
    jd.records.dst_initialise(eh);
  if (eh.terminate)
    return;

  const json_value *file = root != nullptr ? root->member(data_file_key) : nullptr;
  // Past this test a null `file` implies that host data sets exist. The later `file != nullptr`
  // tests rest on that: a job on host data may leave the whole object out.
  if (file == nullptr && !have_hosts) {
    report_json_error(eh, {.key = data_file_key, .kind = json_error_missing_key});
    return;
  }
  // A misspelt "filter" or "rrec" would read other records than the job asks for.
  if (!report_unknown_members(eh, file, data_file_key,
                              {"name", "recode", "rrec", "rskip", "skip", "print", "save", "filter",
                               "exclude", "select", "format", "type", "noscratch"}))
    return;
  std::string name;
  if (file != nullptr) {
    bool found = false;
    get_value_from_jptr_string_by_key(eh, json, file, "name", name, {.found = &found});
    // The name decides the origin: when it is given, the file is read even if host data sets are
    // present; when it is not, the host's first data set is used, and without one the job stops.
    from_file = found;
    if (!found && !have_hosts) {
      report_json_error(eh, {.key = "name", .path = data_file_key, .kind = json_error_missing_key});
      return;
    }
  }
  // This waits until the origin is known, since a first data set that failed to load does no harm
  // when the records come from a file.
  if (!from_file && (first == nullptr || !first->udt_usable())) {
    eh.eht_add({.message = "the first data set was not added successfully, its data cannot be read",
                .ecode = ehc_invalid_input});
    return;
  }
  if (!from_file)
    read_data_file_mod::l_refuse_shadowed_variables(eh, hosts);
  if (eh.terminate)
    return;

  std::vector<i8b> skips;
  read_data_file_mod::l_extract_column_skip_information(eh, json, dataset, cdt.LREAD, skips);
  if (eh.terminate)
    return;

  record_loop_settings s;
  s.NF = cdt.LREAD;
  s.NS = cdt.LBIN;
  // The last two arguments are the value when the key is absent and the value when it is given
  // without one: "recode" alone means 1, "rrec" alone -1 and "save" alone 3.
  s.recode = data_file_integer(eh, json, file, "recode", 0, 1);
  s.record_limit = data_file_integer(eh, json, file, "rrec", 0, -1);
  const i8b rskip = data_file_integer(eh, json, file, "rskip", 0, std::nullopt);
  const i8b skip = data_file_integer(eh, json, file, "skip", 0, 0);
  const i8b print = data_file_integer(eh, json, file, "print", 0, 1);
  // A job that may not write files never looks at "save"; its mode is 0 whatever the object says.
  s.save_mode = ct.output_to_file ? data_file_integer(eh, json, file, "save", 0, 3) : 0;
  // Spatial grids are completed on the row, column and section factors' own fields (the job's switch
  // checks them); without a section factor every record is in section 1.
  if (cdt.grid_completion == 0 && cdt.rowfactor >= 1 && cdt.columnfactor >= 1) {
    // INTER(3, f) + 1 is the number of the factor's data field, so an entry of 4 means field 5.
    // The filter field and the response fields below are formed in the same way.
    s.grid_required = 0;
    s.grid_fields = {mt.INTER(3, cdt.rowfactor) + 1, mt.INTER(3, cdt.columnfactor) + 1,
                     cdt.section >= 1 ? mt.INTER(3, cdt.section) + 1 : 0};
  }
  if (eh.terminate)
    return;

  // The filter factor, then its data field.
  i8b filter_factor = 0;
  if (file != nullptr && file->member("filter") != nullptr) {
    i8b id = 0;
    get_factor_id_from_jptr(eh, ct, json, file, mt.NFACT,
                            std::span(mt.FACTOR.data(), static_cast<std::size_t>(mt.NFACT)), id,
                            {.path = "filter"});
    if (eh.terminate)
      return;
    // With no factor found the filter field keeps its default. The factor number is kept beside
    // the field only to name the factor in the message about text filters.
    if (id > 0) {
      s.filter_field = mt.INTER(3, id) + 1;
      filter_factor = id;
    }
  }

  // "exclude" and "select": numbers, or one text that the text reader applies.
  if (file != nullptr) {
    // Both options are fetched as text and then tried as integers: 3 becomes a level number, while
    // north fails the conversion and becomes a filter text with its quotes removed.
    std::string exclude, select;
    bool exclude_found = false, select_found = false;
    get_value_from_jptr_string_by_key(eh, json, file, "exclude", exclude, {.found = &exclude_found});
    get_value_from_jptr_string_by_key(eh, json, file, "select", select, {.found = &select_found});
    if (eh.terminate)
      return;
    bool exclude_is_text = false;
    if (exclude_found) {
      i8b value = 0, status = 0;
      to_value_integer_i8b(exclude, value, true, &status);
      if (status == 0) {
        s.exclude_value = value;
      } else if (!is_blank(exclude)) {
        unquote_string(exclude);
        s.filter_text = std::string(rtrim_view(exclude));
        s.filter_text_excludes = true;
        exclude_is_text = true;
      }
    }
    if (select_found) {
      i8b value = 0, status = 0;
      to_value_integer_i8b(select, value, true, &status);
      if (status == 0) {
        s.select_value = value;
      } else if (!is_blank(select)) {
        unquote_string(select);
        // Numbers for exclude and select have separate settings, so they can stand together or
        // beside a text. There is only one filter_text, with a flag for its sense, so two
        // different texts cannot both be held.
        if (exclude_is_text && !equal_trimmed(select, s.filter_text)) {
          eh.eht_add(
              {.message = "both exclude and select have been supplied as strings, only one can be a string",
               .etype = ehs_error,
               .terminate = true});
          return;
        }
        if (!exclude_is_text) {
          s.filter_text = std::string(rtrim_view(select));
          s.filter_text_excludes = false;
        }
      }
    }
    // At most 24 characters are kept. The comparison of the two texts above used them at full
    // length, while the message below shows the shortened one.
    s.filter_text = s.filter_text.substr(0, 24);
    // Only the text reader compares a level's text with the filter; host data would lose every record.
    if (!from_file && s.filter_field > 0 && !s.filter_text.empty()) {
      eh.eht_add({.message = std::string(s.filter_text_excludes ? "exclude" : "select") + " \"" +
                             s.filter_text + "\" of the filter " +
                             std::string(rtrim_view(mt.FACTOR(filter_factor))) +
                             " is a text, which only a data file can apply: with host data sets give the "
                             "number of the level",
                  .ecode = ehc_not_implemented});
      return;
    }
  }
  jd.filter_field = s.filter_field;
  jd.exclude_value = s.exclude_value;

  // The fixed-format table; a 2 x 1 table of zeros reads free format.
  std::string format;
  if (file != nullptr)
    get_value_from_jptr_string_by_key(eh, json, file, "format", format, {.default_value = ""});
  farray2<i8b> format_table;
  if (!is_blank(format)) {
    aidfmt(eh, format, format_table, cdt.LREAD);
    if (eh.terminate)
      return;
  } else {
    format_table.allocate(1, 2, 1, 1);
    format_table.fill(0);
  }
  record_source src;
  std::string type;
  if (file != nullptr)
    get_value_from_jptr_string_by_key(eh, json, file, "type", type, {.default_value = ""});
  src.csv = type == "ft_csv";

  // The record store: in memory unless "noscratch" is false.
  bool in_core = true;
  if (file != nullptr)
    get_value_from_jptr_logical_by_key(eh, json, file, "noscratch", in_core, {.default_value = true});
  if (eh.terminate)
    return;
  jd.records.in_core = in_core;
  jd.records.unitno = -1;
  if (!in_core) {
    // Records that go to a scratch file do not need the in-memory array, so it is released before
    // the unit is opened.
    jd.records.data.deallocate();
    i4b unit = -1;
    // Direct access needs one fixed record length. It is 8 for each of the LBIN stored values, so
    // LBIN = 12 gives 96, and the lower bound of 1 keeps the length positive when LBIN is 0.
    const int status = io_open_new_unit(unit, "",
                                        {.form = io_form::unformatted,
                                         .access = io_access::direct,
                                         .recl = 8 * std::max<i8b>(cdt.LBIN, 1),
                                         .status = io_file_status::scratch});
    if (status != io_ok) {
      // The unit may have been assigned even though the open failed, so it is closed if positive.
      // The store is then set back to memory, so that it does not claim a file it does not have.
      if (unit > 0)
        io_close(unit, true);
      jd.records.unitno = -1;
      jd.records.in_core = true;
      eh.eht_add({.message = "error opening the scratch data file", .ecode = ehc_io_error});
      return;
    }
    // This unit belongs to the record store and is deliberately not put in opened_units: the
    // records must still be readable after this function returns.
    jd.records.unitno = unit;
  }

  // The line buffer is declared at this level because `src` keeps its address for the whole record
  // loop; inside the branch below it would be gone before the first record is read.
  opened_units units;
  gtline_data text_lines;
  if (from_file) {
    // The two parts are joined as they are, with no separator added, so a directory in path_text
    // must already end in one.
    const std::string path = path_text + std::string(rtrim_view(name));
    src.from_file = true;
    src.file_kind = kind_from_extension(name, src.csv);
    src.file_name = path;
    if (src.file_kind == data_file_text) {
      eh.eht_add({.message = "reading " + std::string(rtrim_view(name)) + " as FREE FORMAT skipping " +
                             to_string_integer_i8b(skip) + " lines",
                  .etype = ehs_note});
      // The header-block search needs a search text that the data_file object does not carry.
      if (rskip > 0) {
        eh.eht_add({.message = "rskip needs a header-block search text that data_file cannot give, use skip",
                    .ecode = ehc_invalid_syntax});
        return;
      }
      if (io_open_new_unit(units.data, path,
                           {.form = io_form::formatted, .action = io_action::read, .status = io_file_status::old}) !=
          io_ok) {
        units.data = -1;
        eh.eht_add({.message = "unable to open file " + std::string(rtrim_view(name)) + " for reading",
                    .ecode = ehc_io_error});
        return;
      }
      // The lines are consumed on the same unit the loop goes on reading, so the first record is
      // the line after them. A file with fewer lines than `skip` is an error, and zero or a
      // negative count skips nothing.
      for (i8b k = 0; k < skip; ++k) {
        if (io_skip_line(units.data) != io_ok) {
          eh.eht_add({.message = "unable to skip " + to_string_integer_i8b(skip) + " lines in " +
                                 std::string(rtrim_view(name)),
                      .ecode = ehc_io_error});
          return;
        }
      }
      // The line buffer, the format table and the column skips are handed over for text files
      // only.
      src.unit = units.data;
      src.gd = &text_lines;
      src.format = &format_table;
      src.skips = skips;
    } else {
      const int status = io_open_new_unit(
          units.data, path,
          {.form = io_form::unformatted, .action = io_action::read, .status = io_file_status::old});
      if (status != io_ok) {
        units.data = -1;
        eh.eht_add({.message = "unable to open file " + std::string(rtrim_view(name)) + " for reading",
                    .ecode = ehc_io_error});
        return;
      }
      src.unit = units.data;
      if (cdt.has_pedigree_factor != 0 && s.recode == 0)
        eh.eht_add(
            {.message = "check if you need the recode qualifier (needed if data file has pedigree identifiers)",
             .etype = ehs_warning});
      eh.eht_add(
          {.message = "reading " + std::string(rtrim_view(name)) +
                      (src.file_kind > 0 ? " as BINARY SINGLE PRECISION" : " as BINARY DOUBLE PRECISION"),
           .etype = ehs_note});
      if (cdt.number_of_keyed_factors > 0)
        eh.eht_add({.message = "the !A qualifier is ignored when reading binary data", .etype = ehs_warning});
    }
    // The saved records: the stored record after the transformations for modes -2 and 3, and a text
    // file's record as read for modes -1 and 1.
    const bool text = src.file_kind == data_file_text;
    if (s.save_mode == -2 || s.save_mode == 3 || (text && (s.save_mode == -1 || s.save_mode == 1))) {
      // The sign of the mode picks the file: -2 or -1 writes odrdata.dbl, 1 or 3 writes
      // odrdata.bin.
      const std::string saved = s.save_mode < 0 ? "odrdata.dbl" : "odrdata.bin";
      if (io_open_new_unit(units.save, saved, {.form = io_form::unformatted}) != io_ok) {
        units.save = -1;
        eh.eht_add({.message = "unable to open file " + saved + ", the records are not saved",
                    .etype = ehs_warning});
        // Saving is a side product, so a failed open only warns. The mode must drop to 0, as the
        // unit handed over below is then -1 and the loop must not write to it.
        s.save_mode = 0;
      }
      s.save_unit = units.save;
    } else {
      // Modes with nothing to save, such as 2, or 1 with a binary file, become 0. This also
      // matters after the loop, where the mode is part of the test for writing the level-label
      // file.
      s.save_mode = 0;
    }
  } else {
    s.save_mode = 0;
    src.host = first;
  }
  // The print file of the stored records, in the job's output folder.
  if (print != 0) {
    std::string printed;
    concatenate_file_path(printed, output_folder.empty() ? std::nullopt : std::optional<std::string_view>(output_folder),
                          trimmed_text(cdt.base_name) + ".oxp");
    const int status = io_open_new_unit(
        units.print, printed,
        {.form = io_form::formatted, .status = print == 1 ? io_file_status::replace : io_file_status::unknown});
    if (status == io_ok) {
      eh.eht_add({.message = "transformed data will be written to " + printed, .etype = ehs_notice});
      s.print_unit = units.print;
      // The value of "print" also sets the range of stored fields. With NS = 20, 1 or 2 prints
      // fields 1 to 20, 5 prints 5 to 20, and -5 prints 1 to 5.
      s.print_first = print >= 3 ? print : 1;
      s.print_last = print < 0 ? -print : s.NS;
    } else {
      // Failing to open the print file does not stop the job: print_unit keeps its default and the
      // records are read without being printed.
      units.print = -1;
      eh.eht_add({.message = "not writing the transformed data to file as the file " + printed + " already exists",
                  .etype = ehs_warning,
                  .ecode = ehc_io_error,
                  .terminate = false});
    }
  }

  // Responses, weights and the handling of missing responses.
  for (i8b t = 1; t <= cdt.response_count && t <= cdt.response_factors.size(); ++t) {
    const i8b f = cdt.response_factors(t);
    // A response number outside 1 to NFACT, or a factor with NLEV of 0, adds no field, so
    // trait_fields can be shorter than response_count.
    if (f >= 1 && f <= mt.NFACT && mt.NLEV(f) > 0)
      s.trait_fields.push_back(mt.INTER(3, f) + 1);
  }
  // A record of several traits is kept while any of its traits is present: the driver's missing-value
  // coding of a multivariate analysis (-1, or -2 when it is analysed as univariate) decides; with the
  // model's mv term every missing trait value gets its own equation, so the record is kept too.
  // One trait: the records of missing responses are kept when the model's mv term is to estimate them
  // (dropped, they would leave the term empty and the fit would be of the records present only).
  s.action_code = cdt.NTRAIT < 2          ? (cdt.mv_term_index >= 1 ? 1 : cdt.missing_values)
                  : cdt.mv_term_index < 0 ? cdt.mv_term_index
                                          : -1;
  // The action code just set works out as follows: one trait with an mv term gives 1, and without
  // one the value of missing_values; several traits with mv_term_index -2 give -2, and with 0 or 4
  // give -1.
  s.fail = cdt.y_missing_fail != 0;
  s.weight_field = cdt.weight_column;
  s.number_of_transformations = cdt.number_of_transformations;

  record_loop_tables tables;
  // These are addresses of the job's own tables, not copies, so what the loop works on is the data
  // that the printing and the level-label file use afterwards.
  tables.field_factor_slot = &jd.field_factor_slot;
  tables.FLLKEY = &jd.FLLKEY;
  tables.field_names = &mt.FACTOR;
  tables.number_of_keyed_factors = cdt.number_of_keyed_factors;
  tables.streams = &cdt.streams;
  const bool text_file = src.from_file && src.file_kind == data_file_text;
  data_value_checks checks;
  // The text reader codes levels and identities as it reads: its values are codes.
  checks.set_up(mt, jd, s.recode >= 1 && !text_file);
  tables.value_checks = &checks;
  // The declared level counts follow the order of checks.fields, one for each checked field.
  std::vector<i8b> declared;
  for (const data_value_checks::field &f : checks.fields)
    declared.push_back(f.declared_levels);
  tables.declared_levels = declared;
  tables.FCTRLL = &cdt.FCTRLL;
  tables.label_capacity = &cdt.number_of_label_slots;
  tables.label_width = cdt.label_width;
  tables.identity_upcase = jd.pedigree.upcase;
  tables.identity_base = jd.pedigree.mode;
  // Pedigree identities in the data are coded against the pedigree's closed table.
  identity_table ids;
  // A text file needs the identity table whatever "recode" says, because its reader codes
  // identifiers while reading; other sources need it only when recoding is asked for. `ids` is
  // declared outside this block because the loop's tables keep its address.
  if ((s.recode >= 1 || text_file) && cdt.has_pedigree_factor != 0 && jd.pedigree.n > 0) {
    ids = closed_identity_table(jd.pedigree.codes, jd.pedigree.labels, jd.pedigree.n, jd.pedigree.mode);
    tables.pedigree_ids = &ids;
  }
  // Without pedigree labels the span is empty, which avoids asking an unallocated array for its
  // data and size. The field slots below are guarded in the same way.
  const std::span<const i8b> identity_keys =
      jd.pedigree.labels.allocated()
          ? std::span<const i8b>(jd.pedigree.labels.data(), static_cast<std::size_t>(jd.pedigree.labels.size()))
          : std::span<const i8b>();
  tables.identity_keys = identity_keys;
  const std::span<const i2b> slots(jd.field_factor_slot.data(),
                                   static_cast<std::size_t>(jd.field_factor_slot.allocated() ? jd.field_factor_slot.size() : 0));
  const print_tables printing{.identity_mode = jd.pedigree.mode,
                              .identity_keys = identity_keys,
                              .identity_base = jd.pedigree.mode,
                              .identities = jd.pedigree.n,
                              .level_columns = &jd.level_columns,
                              .FCTRLL = &cdt.FCTRLL,
                              .FLLKEY = &jd.FLLKEY,
                              .field_factor_slot = slots};
  tables.print = &printing;
  // All settings, open units and tables must be complete at this point. If the loop terminates,
  // the return below leaves the closing of the files to the destructor of `units`.
  aidata_140_to_180_lp(eh, json, dataset, src, s, tables, jd);
  if (eh.terminate)
    return;
  cdt.number_of_records_read = jd.records_read;
  // The print file is finished as soon as the loop ends, and -1 keeps the destructor from closing
  // it a second time. The data and save units stay open until the return.
  if (units.print > 0) {
    io_close(units.print);
    units.print = -1;
  }
  // The level-label file: restored after a binary file, written otherwise.
  const i8b file_kind = src.from_file ? src.file_kind : data_file_text;
  // Host data counts as text here. A binary file always passes this test when output to files is
  // on; otherwise the sum must be positive: save mode 3 with residuals 0 passes, while for host
  // data, whose mode is 0, residuals alone decides.
  if (ct.output_to_file && (file_kind != data_file_text || s.save_mode + cdt.residuals > 0)) {
    const i8b variables = std::min<i8b>(jd.factor_marker.allocated() ? jd.factor_marker.size() : 0, mt.NFACT);
    std::vector<std::string> names;
    std::vector<i8b> first_fields;
    bool keyed = false;
    // A grouped variable holds several fields: the later variables' fields come after them.
    for (i8b j = 1, p = 1; j <= variables; p += std::max<i8b>(mt.NLEV(j), 1), ++j) {
      names.emplace_back(mt.FACTOR(j));
      // `p` is the first field of variable j. NLEV values of 1, 3 and 1 give first fields 1, 2 and
      // 5, and a variable with NLEV 0 still takes up one field.
      first_fields.push_back(p);
      // Only the first field of a variable is looked at, and the bound is tested before the slot
      // is read, since `p` can run past the end of the slots.
      keyed = keyed || (p <= static_cast<i8b>(slots.size()) && slots[static_cast<std::size_t>(p - 1)] > 0);
    }
    // A binary job without keyed factors has nothing to restore and needs no file.
    if (file_kind == data_file_text || keyed) {
      const level_label_file_tables labels{.identity_keys = identity_keys,
                                           .identity_base = jd.pedigree.mode,
                                           .identities = jd.pedigree.n,
                                           .level_columns = &jd.level_columns,
                                           .FCTRLL = &cdt.FCTRLL,
                                           .FLLKEY = &jd.FLLKEY,
                                           .variable_names = names,
                                           .first_fields = first_fields,
                                           .field_factor_slot = slots,
                                           .label_width = cdt.label_width};
      // The same call serves both directions, with file_kind telling it which one applies. The
      // name is built from the base name and output folder, so a binary job finds the labels only
      // if both match those of the job that wrote them.
      savevll(eh, file_kind, labels, level_label_file_name(cdt.base_name, output_folder));
    }
  }
}

} // namespace ondrel
