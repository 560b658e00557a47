/*
 * Runs the pass over the data that turns each input record into a stored row. A record comes from
 * a text file, a binary file or the host's data set into one working row, where it is recoded,
 * checked, decoded to level positions and transformed, then filtered, summarised and written to
 * the record store. Set-up must succeed first, because the later steps index tables and
 * dereference pointers that it sizes or tests. The working row, the level tables and the counters
 * live across records, and the closing report is built from those counters after the last record.
 */
#include "job/data/record_loop.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/data/aidtrn.hpp"
#include "job/data/data_print.hpp"
#include "job/data/data_value_checks.hpp"
#include "job/data/grid_completion.hpp"
#include "job/data/job_data.hpp"
#include "job/data/level_coding.hpp"
#include "job/data/rddata.hpp"
#include "job/data/read_errors.hpp"
#include "model_description/directives/gtline_mod.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/info_consts.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "json_access/user_dataset_store_type.hpp"
#include "pedigree/identifier_coding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace ondrel {

namespace {

// Starting bound of the minima and, negated, of the maxima, far outside ordinary data so that the
// first value met replaces it.
constexpr wp summary_start = 1.0e24;
constexpr std::size_t file_name_width = 100;

// What became of one record.
enum class record_fate { keep, skip, end_of_data, failed };

// Level positions of the integer-coded factors, keyed by value: of two equal values the later wins,
// as a search from the last level down finds it.
struct level_lookup {
  std::vector<std::unordered_map<i4b, i8b>> by_factor; // index v - 1
  std::vector<char> built;

  // Builds the map of factor v on first use from the values its column already holds, so a factor
  // that never occurs costs nothing. For the values 3, 7, 3 a search for 3 gives position 3. The
  // result 0 means that the value has no level yet.
  i8b find(const ragged_column &column, i8b levels, i8b v, i4b w) {
    auto &map = by_factor[static_cast<std::size_t>(v - 1)];
    if (built[static_cast<std::size_t>(v - 1)] == 0) {
      map.reserve(static_cast<std::size_t>(std::max<i8b>(levels, 16)));
      for (i8b k = 1; k <= levels && k <= column.rct_size(); ++k)
        map[static_cast<i4b>(column.values(k))] = k;
      built[static_cast<std::size_t>(v - 1)] = 1;
    }
    const auto it = map.find(w);
    return it == map.end() ? 0 : it->second;
  }
  // The map is not rebuilt once made, so a value inserted into the column must also be entered
  // here or later records would not find it.
  void add(i8b v, i4b w, i8b position) { by_factor[static_cast<std::size_t>(v - 1)][w] = position; }
};

// Before the first record: every column the host data are read from lies in the data set.
bool host_columns_fit(error_handler &eh, const user_dataset &ds, const record_loop_settings &s,
                      const job_data &jd, const json_value *dataset) {
  // This test runs once before the loop, and read_host then indexes the data set and the
  // adjustment entries without testing them again.
  const i8b width = ds.info.number_of_variables;
  const bool recoding = jd.factor_adjustments.initialised != 0;
  // The variable of field j: the description walked with its groups.
  auto name_of_field = [&](i8b j) -> std::string {
    const json_value *variables = dataset != nullptr ? dataset->member("variables") : nullptr;
    i8b position = 1;
    for (const json_value *v = variables != nullptr ? variables->first_child() : nullptr; v != nullptr;
         v = v->next()) {
      i8b group = 1;
      // A variable with a group of 3 stands for three consecutive fields, so if it comes first the
      // next variable begins at field 4. A group below 1 counts as 1, which keeps the position
      // moving forward.
      if (const json_value *g = v->member("group"); g != nullptr && g->kind() == json_kind::integer)
        group = std::max<i8b>(g->integer_value(), 1);
      if (j < position + group) {
        const json_value *name = v->member("name");
        return name != nullptr && name->kind() == json_kind::string ? std::string(name->string_value())
                                                                    : std::string();
      }
      position += group;
    }
    return "field " + to_string_integer_i8b(j);
  };
  for (i8b j = 1; j <= s.NF; ++j) {
    i8b c = j;
    // With adjustments in force each field names its own source column. A field without an entry
    // gets column 0, which fails the range test below and is reported.
    if (recoding)
      c = j <= jd.factor_adjustments.entries.size() ? jd.factor_adjustments.entries(j).source_column : 0;
    if (c < 1 || c > width) {
      eh.eht_add({.message = "variable " + name_of_field(j) + " is read from column " +
                             to_string_integer_i8b(c) + " of the data set " +
                             std::string(rtrim_view(ds.info.name.value_or(""))) + ", which has " +
                             to_string_integer_i8b(width) + " columns",
                  .ecode = ehc_invalid_input});
      return false;
    }
  }
  return true;
}

// Writes one binary record per data record. Single precision needs a narrowed copy, while working
// precision is written straight from the caller's values.
void write_saved_record(i4b unit, std::span<const wp> values, bool single) {
  if (single) {
    std::vector<rp> narrow(values.begin(), values.end());
    io_write_record(unit, io_bytes(narrow.data(), static_cast<iwb>(narrow.size())));
  } else {
    io_write_record(unit, io_bytes(values.data(), static_cast<iwb>(values.size())));
  }
}

} // namespace

namespace aidata_140_to_180_ib {

// Loads the integer level values supplied under "factor_labels" into the level columns before a
// record is read, so that supplied values hold the first positions and values found later are
// added after them. Description elements and fields are walked in step, up to the shorter of the
// two.
void l_get_supplied_numeric_levels(error_handler &eh, json_core &json, const json_value *dataset, i8b NS,
                                   const farray1<i2b> &field_factor_slot, const farray2<i8b> &FLLKEY,
                                   farray1<ragged_column> &level_columns) {
  eht_scope scope(eh, "L_GET_SUPPLIED_NUMERIC_LEVELS");
  json_error_scope json_errors(eh, json);
  const json_value *variables = dataset != nullptr ? dataset->member("variables") : nullptr;
  if (variables == nullptr) {
    report_json_error(eh, {.key = "variables", .kind = json_error_missing_key});
    return;
  }
  const i8b n = std::min(NS, variables->child_count());
  const json_value *element = variables->first_child();
  for (i8b i = 1; i <= n && element != nullptr; ++i, element = element->next()) {
    if (i > field_factor_slot.size())
      break;
    const i8b v = field_factor_slot(i);
    // The sign of v is tested first because v then indexes FLLKEY. Factors that are not
    // integer-coded have no value column to fill.
    if (v <= 0 || FLLKEY(5, v) != keyed_integer_factor || v > level_columns.size())
      continue;
    if (element->member("factor_labels") == nullptr)
      continue;
    get_value_from_jptr_integer_1d_by_key(eh, json, element, "factor_labels", level_columns(v).values);
  }
}

// Brings fields 1 to NF to the job's coding in place. NaN becomes the missing value even when
// there are no adjustments; otherwise a field is shifted and, if it has a level map, replaced by
// the map's entry. With a shift of 1, a supplied 2 becomes 3 and takes level_map(3). The first
// value outside a map ends the work on the row, and the caller sees this through the terminate
// state.
void l_recode_drow(error_handler &eh, std::span<wp> row, i8b NF, const factor_adjustments &set) {
  for (i8b j = 1; j <= NF; ++j) {
    wp &x = row[static_cast<std::size_t>(j)];
    if (std::isnan(x)) {
      x = missing_value;
      continue;
    }
    if (set.initialised == 0 || j > set.entries.size())
      continue;
    const factor_adjust &entry = set.entries(j);
    x += entry.index_shift;
    if (!entry.level_map.allocated())
      continue;
    const wp k = std::round(x);
    if (k >= 1.0 && k <= static_cast<wp>(entry.level_map.size())) {
      x = entry.level_map(static_cast<i8b>(k));
      continue;
    }
    // The shift is taken back out so that the message speaks in the supplier's numbers: with a
    // shift of 1 and a map of 4 entries, the expected range reads 0 to 3.
    auto rounded = [](wp v) { return to_string_integer_i8b(static_cast<i8b>(std::llround(v))); };
    eh.eht_add({.message = "factor value of " + rounded(x - entry.index_shift) +
                           " was supplied, was expecting a value between " +
                           rounded(1.0 - entry.index_shift) + " and " +
                           rounded(static_cast<wp>(entry.level_map.size()) - entry.index_shift),
                .ecode = ehc_invalid_input});
    return;
  }
}

// Writes the closing messages from the counters of the finished pass. Most are notes or warnings;
// missing responses under the `fail` setting and fewer than two stored rows are errors that
// terminate the job.
void l_report_data_information(error_handler &eh, const data_information &info, const record_source &source,
                               const record_loop_settings &s, const record_loop_tables &tables) {
  auto n = [](i8b v) { return to_string_integer_i8b(v); };
  eh.eht_add({.message = n(info.records_retained) + " records retained of " + n(info.records_read) + " read",
              .etype = ehs_note});
  if (info.lines_grown > 0 && info.multiline_records >= 1) {
    eh.eht_add({.message = n(info.multiline_records) + " records were read from multiple lines, check " +
                           "fields per line and line length (max 4096)",
                .etype = ehs_warning,
                .ecode = ehc_io_error,
                .terminate = false});
    if (!source.csv)
      eh.eht_add({.message = "specify a csv file to imply missing values in empty fields",
                  .etype = ehs_continuation});
  }
  if (info.csv_completed > 0)
    eh.eht_add({.message = n(info.csv_completed) + " of " + n(info.records_read) +
                           " records had insufficient fields, missing fields were treated as Missing values",
                .etype = ehs_warning});
  if (info.csv_completed == info.records_read)
    eh.eht_add(
        {.message = "check the list of variables: it seems too many were declared", .etype = ehs_warning});
  if (source.file_kind != data_file_text && source.from_file && s.number_of_transformations > 0)
    eh.eht_add({.message = "transformations have been applied to the BINARY data.", .etype = ehs_notice});

  const i8b f = s.filter_field;
  const farray1<i2b> &slots = *tables.field_factor_slot;
  // The order of these tests matters: the field must lie within the slot table and have a positive
  // slot before that slot may index FLLKEY.
  if (f > 0 && info.described_fields > 0 && f <= slots.size() && slots(f) > 0 &&
      (*tables.FLLKEY)(3, slots(f)) != 0) {
    const i8b v = slots(f);
    const std::string name =
        "filter " +
        std::string(rtrim_view(f <= tables.field_names->size() ? std::string_view((*tables.field_names)(f))
                                                               : std::string_view()));
    const std::string text(rtrim_view(s.filter_text));
    std::string line;
    // A filter text outranks an exclude value, which outranks a select value. kept() applies the
    // same precedence, so a change there must be matched here.
    if (!text.empty())
      line = name + (s.filter_text_excludes ? ", exclude " : ", select ") + text +
             " is applied as the data is read";
    else if (s.exclude_value != 0)
      line = name + ", exclude " + n(s.exclude_value) + " is applied after any data transformation";
    else
      line = name + ", select " + n(s.select_value) + " is applied after any data transformation";
    eh.eht_add({.message = line, .etype = ehs_notice});
    if (text.empty() && s.exclude_value == 0 && (*tables.FLLKEY)(3, v) >= 2)
      eh.eht_add({.message = "before the factor levels are sorted", .etype = ehs_continuation});
  }

  // The wording follows what kept() did with the records: under code 0 they were dropped, and
  // under -2 they were kept and only counted. Other codes get no message here unless `fail` is
  // set.
  if (info.missing_responses > 0) {
    if (s.fail) {
      eh.eht_add({.message = n(info.missing_responses) + " missing value(s) detected in response variables",
                  .etype = ehs_error,
                  .terminate = true});
      eh.eht_add(
          {.message =
               "you should set the missing value options if you wish missing values handled differently",
           .etype = ehs_continuation});
    } else if (s.action_code == 0) {
      eh.eht_add({.message = n(info.missing_responses) +
                             " observations were dropped due to missing values in response variables",
                  .etype = ehs_warning});
    } else if (s.action_code == -2) {
      eh.eht_add({.message = "there were " + n(info.missing_responses) +
                             " missing observations in response variables",
                  .etype = ehs_warning});
      eh.eht_add({.message =
                      "the default action with missing values in multivariate data treated as univariate is "
                      "to drop the missing values",
                  .etype = ehs_continuation});
      eh.eht_add(
          {.message =
               "you should instead include the  mv  model term if different residual variances are fitted",
           .etype = ehs_continuation});
    }
  }
  if (info.dropped_all_missing > 0 && s.action_code < 0)
    eh.eht_add({.message = n(info.dropped_all_missing) + " records dropped because all traits are missing",
                .etype = ehs_notice});
  if (info.arithmetic_missing > 0)
    eh.eht_add({.message = n(info.arithmetic_missing) +
                           " missing values generated by !^ transformation(s) of" +
                           " negative (and zero for !^0 and !/0) data values",
                .etype = ehs_warning});
  // An analysis needs at least two stored rows, so none and exactly one both terminate, each with
  // its own message.
  if (info.rows_stored <= 0)
    eh.eht_add(
        {.message = "no data records retained; analysis aborted", .etype = ehs_error, .terminate = true});
  else if (info.rows_stored == 1)
    eh.eht_add({.message = "only one data record retained; analysis aborted",
                .etype = ehs_error,
                .terminate = true});
}

} // namespace aidata_140_to_180_ib

namespace {

// The per-record work after a record has been read: filter, missing responses, weight, summary, store.
class record_loop {
public:
  // Most arguments are held as references, so they must outlive the loop object. The entry
  // function creates it on its stack and runs it at once.
  record_loop(error_handler &eh, json_core &json, const json_value *dataset, const record_source &source,
              const record_loop_settings &s, record_loop_tables &tables, job_data &jd)
      : eh_(eh), json_(json), dataset_(dataset), source_(source), s_(s), tables_(tables), jd_(jd) {}

  void run();

private:
  bool set_up();
  record_fate read_record();
  record_fate read_text();
  record_fate read_binary();
  record_fate read_host();
  record_fate decode();
  // The read-error report for a fault at a field; what the loop does next.
  record_fate report_read_error(i8b field, i8b column, std::string_view line);
  bool text_source() const { return source_.from_file && source_.file_kind == data_file_text; }
  bool transform();
  bool kept();
  void summarise();
  bool store();

  error_handler &eh_;
  json_core &json_;
  const json_value *dataset_;
  const record_source &source_;
  const record_loop_settings &s_;
  record_loop_tables &tables_;
  job_data &jd_;
  std::vector<wp> row_;                // 0..R, element 0 is 1.0
  std::vector<i8b> sequence_counters_; // per field 1..R, kept from record to record
  marker_map_cache marker_maps_;       // the map factors of code 68, computed once per pass
  // Handed to the transformation step for each record and reported after the pass.
  i8b arithmetic_missing_ = 0;
  // Buffer for one record of a single-precision file, whose values cannot be read straight into
  // the wider row. It is sized only for such files.
  std::vector<rp> single_;
  level_lookup levels_;
  // Number of the host observation last asked for. It is raised before use, so the first record is
  // observation 1.
  i8b next_observation_ = 0;
  // Counts records whose first trait is missing, whether or not they are dropped for it.
  i8b missing_responses_ = 0;
  // The summary tables are allocated at the first record kept, so they stay unallocated when no
  // record passes the filter.
  bool summary_started_ = false;
  // A text file: the reader's state, the level coder, the filter result of the record just read.
  text_reading_state text_;
  std::unique_ptr<level_coder> coder_;
  i8b filter_result_ = 0;
  i4b text_unit_ = 0; // the line reader may switch it to an include file and back
  // The reader's line count when the loop starts. It is subtracted in messages so that lines read
  // earlier are not counted as data.
  i8b lines_at_start_ = 0;
  i8b multiline_records_ = 0;
  read_error_counts read_errors_;
};

// Clears the results of a previous pass, sizes the working storage and, for a text file, prepares
// the coder. Returns false, with a message written, when the loop cannot start.
bool record_loop::set_up() {
  jd_.level_columns.deallocate();
  jd_.data_summary.deallocate();
  jd_.missing_counts.deallocate();
  jd_.zero_counts.deallocate();
  jd_.records_read = jd_.records_retained = jd_.rows_stored = 0;
  jd_.weight = 1.0;
  // The row reaches every field a transformation changes, beyond the stored ones too.
  const i8b R = std::max({s_.NF, s_.NS,
                          transformation_reach(s_.number_of_transformations, jd_.transformation_values,
                                               jd_.transformation_targets, jd_.transformation_codes,
                                               jd_.transformation_arrays)});
  // transform() dereferences the streams without a test, so a transformation list without them
  // must stop here.
  if (s_.number_of_transformations > 0 && tables_.streams == nullptr) {
    eh_.eht_add({.message = "the record loop has no random streams", .etype = ehs_internal});
    return false;
  }
  try {
    row_.assign(static_cast<std::size_t>(R + 1), missing_value);
    row_[0] = 1.0;
    sequence_counters_.assign(static_cast<std::size_t>(R), 0);
    if (source_.from_file && source_.file_kind > 0)
      single_.resize(static_cast<std::size_t>(s_.NF));
    jd_.level_columns.allocate(1, s_.NF);
  } catch (const std::bad_alloc &) {
    eh_.eht_add({.ecode = ehc_alloc_fail, .iv = R});
    return false;
  }
  const i8b keyed = tables_.number_of_keyed_factors;
  levels_.by_factor.resize(static_cast<std::size_t>(std::max<i8b>(keyed, 0)));
  levels_.built.assign(static_cast<std::size_t>(std::max<i8b>(keyed, 0)), 0);
  // The level columns must be allocated before this call, which fills them, and the lookup maps
  // must still be unbuilt, since they copy the columns at first use.
  aidata_140_to_180_ib::l_get_supplied_numeric_levels(eh_, json_, dataset_, s_.NS, *tables_.field_factor_slot,
                                                      *tables_.FLLKEY, jd_.level_columns);
  if (text_source()) {
    if (source_.gd == nullptr || tables_.FCTRLL == nullptr || tables_.label_capacity == nullptr) {
      eh_.eht_add({.message = "the record loop has no line reader for the text file", .etype = ehs_internal});
      return false;
    }
    const farray1<i2b> &slots = *tables_.field_factor_slot;
    // The coder points at the same FLLKEY and level columns as the rest of the loop, so levels it
    // adds are seen by the error report too. The tables must stay in place while it lives.
    coder_ = std::make_unique<level_coder>(level_coding_tables{
        .FLLKEY = tables_.FLLKEY,
        .FCTRLL = tables_.FCTRLL,
        .capacity = tables_.label_capacity,
        .field_factor_slot = std::span<const i2b>(slots.data(), static_cast<std::size_t>(slots.allocated() ? slots.size() : 0)),
        .level_columns = &jd_.level_columns,
        .width = tables_.label_width,
        .keyed_factors = keyed});
    text_.csv = source_.csv;
    text_.stored_fields = s_.NS;
    lines_at_start_ = source_.gd->lines_read;
    text_unit_ = source_.unit;
  }
  return !eh_.terminate;
}

// Gathers the loop's present state for the report and turns its answer into a fate. The terminate
// state is tested before the answer, because a report that ends the job may still return "keep".
record_fate record_loop::report_read_error(i8b field, i8b column, std::string_view line) {
  const farray1<i2b> &slots = *tables_.field_factor_slot;
  const read_error_context ctx{
      .unit = source_.unit,
      .from_file = source_.from_file,
      .file_kind = source_.file_kind,
      .line = line,
      .records_read = jd_.records_read,
      .lines_read = source_.gd != nullptr ? source_.gd->lines_read : 0,
      .lines_at_start = lines_at_start_,
      .record_limit = s_.record_limit,
      .NS = s_.NS,
      .field_names = tables_.field_names,
      .kinds = std::span<const i2b>(slots.data(), static_cast<std::size_t>(slots.allocated() ? slots.size() : 0)),
      .declared_levels = tables_.declared_levels,
      .FLLKEY = tables_.FLLKEY,
      .FCTRLL = tables_.FCTRLL,
      .level_columns = &jd_.level_columns,
      .row = row_};
  // The failure count is copied into the report and back out, since the report clears it when it
  // accepts an identifier fault and the reader must go on from the cleared value.
  read_errors_.pedigree_failures = text_.pedigree_failures;
  const i8b label = report_data_reading_errors_and_warnings(eh_, ctx, field, column, read_errors_);
  text_.pedigree_failures = read_errors_.pedigree_failures;
  if (eh_.terminate)
    return record_fate::failed;
  if (label == read_error_skip)
    return record_fate::skip;
  if (label == read_error_end)
    return record_fate::end_of_data;
  return record_fate::keep;
}

// Reads one text record through rddata, which codes and filters as it reads. The filter result is
// kept for kept(), which runs only after the transformations.
record_fate record_loop::read_text() {
  const farray1<i2b> &slots = *tables_.field_factor_slot;
  text_input in{.gd = source_.gd, .unit = &text_unit_, .file_name = source_.file_name,
                .hash_is_normal = source_.hash_is_normal};
  const text_fields fields{
      .NF = s_.NF,
      .kinds = std::span<const i2b>(slots.data(), static_cast<std::size_t>(slots.allocated() ? slots.size() : 0)),
      .skips = source_.skips,
      .format = source_.format,
      .FLLKEY = tables_.FLLKEY};
  const text_pedigree pedigree{.ids = tables_.pedigree_ids,
                               .upcase = tables_.identity_upcase,
                               .keys = tables_.identity_keys,
                               .mode_or_base = tables_.identity_base};
  const text_filter filter{.field = s_.filter_field, .text = s_.filter_text, .excludes = s_.filter_text_excludes};
  text_record out;
  rddata(eh_, in, fields, row_, jd_.records_read + 1, text_, *coder_, pedigree, filter, out);
  if (eh_.terminate)
    return record_fate::failed;
  filter_result_ = out.filter_result;
  if (out.extra_lines > 0) {
    ++multiline_records_;
    // At most nine such warnings appear, and none while multiline records are the rule. If every
    // record takes two lines, the k-th has k - 1 records before it, k < k - 1 fails, and only the
    // closing summary mentions them.
    if (multiline_records_ <= 9 && multiline_records_ < jd_.records_read)
      eh_.eht_add({.message = "record " + to_string_integer_i8b(jd_.records_read + 1) + " was read from " +
                              to_string_integer_i8b(out.extra_lines + 1) + " data lines",
                   .etype = ehs_warning});
  }
  // No field read means the input ended between records. This is tested before the error field, so
  // a plain end of data is not reported as a fault.
  if (out.fields_read == 0)
    return record_fate::end_of_data;
  if (out.error_field != 0)
    return report_read_error(out.error_field, out.error_column, text_.line);
  // The input ended inside the record: its unread fields are missing (the row was reset before the
  // read), and it counts with the records that had too few fields.
  if (out.fields_read < s_.NF)
    ++text_.csv_completed;
  return record_fate::keep;
}

// A negative file kind holds working-precision values and is read straight into the row from
// element 1. A positive kind is read into the single-precision buffer and widened, and only after
// a successful read.
record_fate record_loop::read_binary() {
  const i8b NF = s_.NF;
  int status;
  if (source_.file_kind < 0) {
    status = io_read_record(source_.unit, {io_bytes_out(row_.data() + 1, NF)});
  } else {
    status = io_read_record(source_.unit, {io_bytes_out(single_.data(), NF)});
    if (status == io_ok)
      for (i8b j = 1; j <= NF; ++j)
        row_[static_cast<std::size_t>(j)] = static_cast<wp>(single_[static_cast<std::size_t>(j - 1)]);
  }
  if (status == io_end_of_file)
    return record_fate::end_of_data;
  if (status != io_ok) {
    io_inquiry q;
    io_inquire_unit(source_.unit, q);
    // The unit's own name is preferred for the message, with the source's name as the fallback,
    // padded to a fixed width.
    std::string name = q.name.empty() ? source_.file_name : q.name;
    name.resize(file_name_width, ' ');
    eh_.eht_add({.message = "error reading from " + name, .ecode = ehc_io_error});
    return record_fate::failed;
  }
  return record_fate::keep;
}

// Copies the next observation of the host's data set into the row. The end is found by counting,
// so a call after the last observation gives end of data again; grid completion relies on that.
record_fate record_loop::read_host() {
  const user_dataset &ds = *source_.host;
  const i8b n = ++next_observation_;
  if (n > ds.info.number_of_observations)
    return record_fate::end_of_data;
  const i8b order = ds.info.storage_order;
  if (order != so_column_major && order != so_row_major) {
    eh_.eht_add({.message = "unknown storage order for pdata: order = " + to_string_integer_i8b(order),
                 .etype = ehs_internal});
    return record_fate::failed;
  }
  const factor_adjustments &set = jd_.factor_adjustments;
  const bool recoding = set.initialised != 0;
  for (i8b j = 1; j <= s_.NF; ++j) {
    // Indexing `entries` needs no test here because host_columns_fit has checked that each field
    // has an entry with a valid column.
    const i8b c = recoding ? set.entries(j).source_column : j;
    // The observation is the first index in column-major storage and the second in row-major
    // storage.
    row_[static_cast<std::size_t>(j)] = order == so_column_major ? ds.DAT(n, c) : ds.DAT(c, n);
  }
  return record_fate::keep;
}

// Takes a record from its source and prepares it in a fixed order: recode, save as read, check,
// decode. A fate other than "keep" from the source skips these steps, since the row then holds no
// usable record.
record_fate record_loop::read_record() {
  const record_fate fate = text_source() ? read_text() : source_.from_file ? read_binary() : read_host();
  if (fate != record_fate::keep)
    return fate;
  // Host and text records are recoded; binary file records go on as they were read.
  if (!source_.from_file || text_source()) {
    aidata_140_to_180_ib::l_recode_drow(eh_, row_, s_.NF, jd_.factor_adjustments);
    if (eh_.terminate)
      return record_fate::failed;
  }
  // Modes 1 and -1 save a text record as read.
  if (text_source() && (s_.save_mode == 1 || s_.save_mode == -1) && s_.save_unit > 0)
    write_saved_record(s_.save_unit, std::span<const wp>(row_.data() + 1, static_cast<std::size_t>(s_.NF)),
                       s_.save_mode == 1);
  // This check sees the row before identifiers are decoded and before transformations. The last
  // argument tells it whether transformations follow, in which case run() checks the stored fields
  // again.
  if (tables_.value_checks != nullptr &&
      !tables_.value_checks->check_record(
          eh_, std::span<const wp>(row_.data() + 1, static_cast<std::size_t>(s_.NF)), jd_.records_read + 1,
          s_.number_of_transformations > 0))
    return record_fate::failed;
  return decode();
}

// Identifiers of binary and host records, when the decoding switch is on.
record_fate record_loop::decode() {
  if (s_.recode < 1)
    return record_fate::keep;
  const farray1<i2b> &slots = *tables_.field_factor_slot;
  farray2<i8b> &FLLKEY = *tables_.FLLKEY;
  for (i8b i = 1; i <= s_.NS && i <= slots.size(); ++i) {
    const i8b c = slots(i);
    wp &x = row_[static_cast<std::size_t>(i)];
    // These slot codes mark fields that need no decoding here, so their values stay as read.
    if (c == 0 || c < -1000 || c == -2 || c == -3)
      continue;
    if (c == slot_pedigree) {
      if (is_missing_value(x))
        continue;
      if (tables_.pedigree_ids == nullptr) {
        eh_.eht_add({.message = "the data hold pedigree identities but the job has no pedigree to code them",
                     .ecode = ehc_invalid_input});
        return record_fate::failed;
      }
      bool not_found = false;
      i8b failures = 0;
      // Replaces the identity with its code from the pedigree. An identity that is not found ends
      // the job here, unlike a text file's identifier faults, of which a few are accepted.
      const i8b code = pdcode(eh_, x, *tables_.pedigree_ids, not_found, failures);
      if (not_found || failures > 0 || eh_.terminate) {
        eh_.eht_add({.message = "invalid pedigree identifier " + print_number(x) + " in data field " +
                                to_string_integer_i8b(i) + ", data record " +
                                to_string_integer_i8b(jd_.records_read + 1),
                     .ecode = ehc_invalid_input});
        return record_fate::failed;
      }
      x = static_cast<wp>(code);
      continue;
    }
    if (c < 0 || c > tables_.number_of_keyed_factors || FLLKEY(5, c) != keyed_integer_factor) {
      // A value cannot name a label: the read-error report decides.
      const record_fate fate = report_read_error(i, 1, std::string_view());
      // "Keep" leaves the field's value as it is and goes on with the next field; any other fate
      // applies to the whole record.
      if (fate == record_fate::keep)
        continue;
      return fate;
    }
    if (is_missing_value(x))
      continue;
    // Levels are keyed by whole numbers, so the fraction is cut off: 7.9 and 7 share a level.
    const i4b w = static_cast<i4b>(std::trunc(x));
    ragged_column &column = jd_.level_columns(c);
    const i8b L = FLLKEY(2, c);
    i8b at = levels_.find(column, L, c, w);
    // A value not met before becomes a new level at the end. With 4 levels so far, its position
    // and the new count are both 5. The count goes to FLLKEY and the position to the map; without
    // the second, the next record with this value would add it again.
    if (at == 0) {
      i8b count = L;
      column.rct_insert_integer_i8b_indx(eh_, w, count, true);
      if (eh_.terminate)
        return record_fate::failed;
      FLLKEY(2, c) = count;
      levels_.add(c, w, count);
      at = count;
    }
    x = static_cast<wp>(at);
  }
  return record_fate::keep;
}

// The transformation list on the record just read; false when the loop must end.
bool record_loop::transform() {
  // Also returns false for a record that the list itself drops. The two cases differ in the
  // terminate state: an error sets it so that run() stops, while a dropped record leaves it clear
  // and the loop goes on.
  i8b keep = record_kept;
  aidtrn(eh_, row_, jd_.records_read, keep, arithmetic_missing_, s_.number_of_transformations,
         jd_.transformation_values, jd_.transformation_targets, jd_.transformation_codes,
         jd_.transformation_arrays, sequence_counters_, *tables_.streams, &marker_maps_);
  if (keep < 0 || eh_.terminate) {
    eh_.eht_add({.message = "issue reading the data file", .etype = ehs_error, .terminate = true, .id = 1});
    return false;
  }
  return keep != record_dropped;
}

// Filter, missing responses and weight; a dropped record is not summarised.
bool record_loop::kept() {
  const i8b f = s_.filter_field;
  // A text file's reader has applied a text filter: a record whose filter field passed it is kept here.
  if (f > 0 && f <= s_.NS && !(text_source() && filter_result_ == filter_matched)) {
    // The row holds numbers, which a filter text cannot be compared with, so a record that the
    // text reader has not passed is dropped.
    if (!s_.filter_text.empty())
      return false;
    const wp x = row_[static_cast<std::size_t>(f)];
    // A record without a filter value is dropped, and so is one whose value is no 32-bit code.
    if (is_missing_value(x) || !(std::abs(x) < 2147483648.0))
      return false;
    const i4b v = static_cast<i4b>(std::trunc(x));
    // With no exclude value, a select value of 0 keeps any nonzero code and a positive one keeps
    // only its equal. With exclude value 3, codes 0 and 3 are dropped while 1 and 2 stay.
    if (s_.exclude_value == 0) {
      if (v == 0 && s_.select_value == 0)
        return false;
      if (s_.select_value > 0 && v != s_.select_value)
        return false;
    } else if (v == 0 || v == s_.exclude_value) {
      return false;
    }
  }
  if (!s_.trait_fields.empty()) {
    // Only the first trait decides whether the response counts as missing. Code 0 then drops the
    // record, code -1 drops it only if the other traits are missing too, and other codes keep it.
    const i8b r = s_.trait_fields.front();
    if (r >= 1 && r <= s_.NS && is_missing_value(row_[static_cast<std::size_t>(r)])) {
      ++missing_responses_;
      if (s_.action_code == -1) {
        bool other = false;
        for (std::size_t t = 1; t < s_.trait_fields.size() && !other; ++t) {
          const i8b g = s_.trait_fields[t];
          other = g >= 1 && g <= s_.NS && !is_missing_value(row_[static_cast<std::size_t>(g)]);
        }
        if (!other) {
          ++jd_.dropped_all_traits_missing;
          return false;
        }
      } else if (s_.action_code == 0) {
        return false;
      }
    }
  }
  // The weight is tested before the summary: a record of weight 0 is not analysed.
  if (s_.weight_field > 0 && s_.weight_field <= s_.NS) {
    // The weight is stored even when the record is then dropped, so jd_.weight reflects the last
    // record that got this far.
    jd_.weight = row_[static_cast<std::size_t>(s_.weight_field)];
    if (s_.action_code == 0 && jd_.weight == 0.0)
      return false;
  }
  return true;
}

// Adds a kept record to the per-field summary. Rows 1 to 4 hold minimum, sum, maximum and sum of
// squares of the nonzero values; rows 5 and 6 hold minimum and maximum with zeros included. The
// values 0, 2 and 4 give 2, 6, 4, 20, 0 and 4, with one zero counted.
void record_loop::summarise() {
  const i8b NS = s_.NS;
  if (!summary_started_) {
    jd_.data_summary.allocate(1, summary_rows, 1, NS);
    jd_.missing_counts.allocate(1, NS, 0);
    jd_.zero_counts.allocate(1, NS, 0);
    for (i8b j = 1; j <= NS; ++j) {
      const wp x = row_[static_cast<std::size_t>(j)];
      // The minima start at 1e24 or above and the maxima at -1e24 or below. A first value of 5
      // thus leaves 1e24 and -1e24 here, and the update below turns both into 5.
      jd_.data_summary(1, j) = jd_.data_summary(5, j) = std::max(x, summary_start);
      jd_.data_summary(3, j) = jd_.data_summary(6, j) = std::min(x, -summary_start);
    }
    summary_started_ = true;
  }
  farray2<wp> &S = jd_.data_summary;
  for (i8b j = 1; j <= NS; ++j) {
    const wp x = row_[static_cast<std::size_t>(j)];
    if (is_missing_value(x)) {
      ++jd_.missing_counts(j);
      continue;
    }
    if (x == 0.0) {
      ++jd_.zero_counts(j);
    } else {
      S(1, j) = std::min(S(1, j), x);
      S(2, j) += x;
      S(3, j) = std::max(S(3, j), x);
      S(4, j) += x * x;
    }
    S(5, j) = std::min(S(5, j), x);
    S(6, j) = std::max(S(6, j), x);
  }
}

// Appends fields 1 to NS to the record store and, if asked, to the print file. records_retained is
// raised first because it is the row number to write; rows_stored follows only after the write
// succeeds.
bool record_loop::store() {
  ++jd_.records_retained;
  jd_.records.dst_write_row(eh_, std::span<const wp>(row_.data() + 1, static_cast<std::size_t>(s_.NS)),
                            jd_.records_retained, s_.NS);
  if (eh_.terminate)
    return false;
  ++jd_.rows_stored;
  if (s_.print_unit != 0 && tables_.print != nullptr) {
    aidprt(eh_, s_.print_unit, s_.print_first, s_.print_last,
           std::span<const wp>(row_.data() + 1, static_cast<std::size_t>(s_.NS)), *tables_.print);
    if (eh_.terminate)
      return false;
  }
  return true;
}

// Drives the pass from set-up to closing report. Leaving the loop by `break` means the data ended
// normally and leads to the final checks, while `return` means an error has already been reported.
void record_loop::run() {
  if (!set_up())
    return;
  if (!source_.from_file && source_.host != nullptr &&
      !host_columns_fit(eh_, *source_.host, s_, jd_, dataset_))
    return;
  const bool save_transformed =
      source_.from_file && (s_.save_mode == -2 || s_.save_mode == 3) && s_.save_unit > 0;
  // `required` selects the mode: a positive number makes up that many plots without reading, 0
  // reads the data and completes the grid at its end, and a negative number means no completion.
  grid_completion grid{.positions = {},
                       .required = s_.grid_required,
                       .row_field = s_.grid_fields[0],
                       .column_field = s_.grid_fields[1],
                       .section_field = s_.grid_fields[2]};
  const auto make_up = [&](i8b mode) {
    return fillgrid(eh_, grid, jd_.records_read, mode, s_.NS, row_, tables_.declared_levels);
  };
  for (;;) {
    // Clears what the previous record left, so that a field this one does not fill is missing.
    // Element 0 is left out because it must stay 1.0.
    std::fill(row_.begin() + 1, row_.end(), missing_value);
    // A plot made up to complete a spatial grid is neither read nor transformed.
    bool made_up = false;
    if (grid.required > 0) {
      made_up = jd_.records_read < grid.required && make_up(grid_make_next);
      if (!made_up)
        break;
    } else {
      // The limit counts records read, not kept: with a limit of 100 the loop stops after 100 even
      // if the filter dropped half of them.
      const record_fate fate = s_.record_limit > 0 && jd_.records_read == s_.record_limit
                                   ? record_fate::end_of_data
                                   : read_record();
      if (fate == record_fate::failed)
        return;
      if (fate == record_fate::end_of_data) {
        // Missing plots are made up one per pass. Each later pass meets the end of the data again
        // and comes back here until no plot is left to make.
        made_up = grid.required == 0 && make_up(grid_end_of_data);
        if (!made_up)
          break;
      } else if (fate == record_fate::skip) {
        // A skipped record leaves before the counter is raised, so it does not count towards
        // records read or the limit.
        continue;
      }
    }
    if (eh_.terminate)
      return;
    // The count goes up before the transformations, which receive the number of the current
    // record. The reading steps above run earlier and so add 1 themselves.
    ++jd_.records_read;
    if (!made_up) {
      if (s_.number_of_transformations > 0) {
        if (!transform()) {
          if (eh_.terminate)
            return;
          continue;
        }
        // What is stored is checked, since it sizes the tables: the record as transformed.
        if (tables_.value_checks != nullptr &&
            !tables_.value_checks->check_record(
                eh_, std::span<const wp>(row_.data() + 1, static_cast<std::size_t>(s_.NS)), jd_.records_read))
          return;
      }
      // Invalid grid values switch the completion off for the rest of the data.
      if (grid.required == 0 && make_up(grid_note_record))
        grid.required = -1;
      // The save comes after the transformations but before the filter, so the file also holds
      // records that kept() rejects, but none that a transformation dropped.
      if (save_transformed)
        write_saved_record(s_.save_unit, std::span<const wp>(row_.data() + 1, static_cast<std::size_t>(s_.NS)),
                           s_.save_mode == 3);
    }
    // Made-up plots join here, so they pass the same filter, weight and missing-value rules as
    // records that were read.
    if (!kept())
      continue;
    summarise();
    if (!store())
      return;
  }
  if (tables_.value_checks != nullptr && !tables_.value_checks->check_levels(eh_, jd_.records_read))
    return;
  // Accepted identifier faults only postpone the failure: reading goes on so that further bad
  // identifiers are listed in one run, and the job ends here.
  if (read_errors_.accepted > 0) {
    eh_.eht_add({.message = "issue reading the data file", .etype = ehs_error, .terminate = true, .id = 2});
    return;
  }
  aidata_140_to_180_ib::data_information info;
  // The line and field counts come from the text reader. For other sources they keep their
  // defaults, and source_.gd is not touched.
  if (text_source()) {
    info.multiline_records = multiline_records_;
    info.lines_grown = source_.gd->lines_read - lines_at_start_;
    info.csv_completed = text_.csv_completed;
  }
  info.records_retained = jd_.records_retained;
  info.records_read = jd_.records_read;
  info.rows_stored = jd_.rows_stored;
  info.missing_responses = missing_responses_;
  info.dropped_all_missing = jd_.dropped_all_traits_missing;
  info.arithmetic_missing = arithmetic_missing_;
  info.described_fields = tables_.field_names != nullptr ? tables_.field_names->size() : 0;
  aidata_140_to_180_ib::l_report_data_information(eh_, info, source_, s_, tables_);
}

} // namespace

// Entry point of the pass. A failed allocation inside the loop becomes a message rather than an
// exception to the caller, and the record store is trimmed to its used size on every path that
// ends here, failed ones included.
void aidata_140_to_180_lp(error_handler &eh, json_core &json, const json_value *dataset,
                          const record_source &source, const record_loop_settings &settings,
                          record_loop_tables &tables, job_data &jd) {
  eht_scope scope(eh, "L_140_160_170_180_LP");
  try {
    record_loop loop(eh, json, dataset, source, settings, tables, jd);
    loop.run();
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = settings.NS});
  }
  jd.records.dst_shrink_to_size(eh);
}

} // namespace ondrel
