// The data stage: host data sets and binary files read through the record loop into the record store,
// the filter, missing responses and weights, the report and the finished summary.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/core_data_type.hpp"
#include "job/data/adjust_data_summary.hpp"
#include "job/data/job_data.hpp"
#include "job/data/read_data_file.hpp"
#include "job/driver/new_aidtin.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace ondrel {
namespace read_data_file_test {
namespace {

constexpr wp M = missing_value;

class data_stage : public ::testing::Test {
protected:
  void SetUp() override {
    ct.ct_reset(false);
    cdt.cdt_initialise(eh);
  }
  // The job: its data set description (the variables) and its "data_file" object (may be empty).
  void describe(const std::string &variables, const std::string &data_file = "") {
    std::string text = R"({"dataset": {"variables": [)" + variables + "]}";
    if (!data_file.empty())
      text += R"(, "data_file": )" + data_file;
    root.reset(json.parse(text + "}"));
    ASSERT_FALSE(json.failed()) << text;
    dataset = root->member("dataset");
    new_aidtin(eh, ct, json, dataset, cdt, mt, jd);
    ASSERT_FALSE(eh.terminate) << eh.msg(1).message;
    set_data_variable_links(mt);
    // The response is the first variable.
    cdt.response_count = 1;
    cdt.response_factors.allocate(1, 2, 0);
    cdt.response_factors(1) = 1;
  }
  // A host data set of observations in rows (order 1) or in columns (order 2).
  void host(i8b nobs, i8b nvar, const std::vector<wp> &values, bool by_rows = true) {
    host_values = values;
    std::string names;
    for (i8b k = 1; k <= nvar; ++k)
      names += (k > 1 ? ", " : "") + std::string(R"({"name": "v)") + std::to_string(k) + "\"}";
    const std::string text = R"({"name": "d", "number_of_observations": )" + std::to_string(nobs) +
                             R"(, "storage_order": ")" + (by_rows ? "so_column_major" : "so_row_major") +
                             R"(", "variables": [)" + names + "]}";
    cdt.host_data_sets.udst_add(eh, text, host_values.data(), by_rows ? nobs : nvar, by_rows ? nvar : nobs);
  }
  void read() { read_data_file(eh, ct, json, root.get(), dataset, cdt, mt, jd, ""); }
  void finish() {
    adjust_data_summary(eh, jd.data_summary, cdt.LBIN, jd.records_retained, 0, jd.missing_counts, 1,
                        jd.zero_counts);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (i8b k = 1; k <= eh.message_count; ++k)
      m.push_back(eh.msg(k).message);
    return m;
  }
  wp stored(i8b field, i8b rec) const { return jd.records.data(field, rec); }
  // A fresh job for the next case of a table.
  void next_case() {
    SetUp();
    eh = error_handler{};
    jd = job_data{};
    cdt.host_data_sets.udst_reset();
  }

  error_handler eh;
  communication ct;
  core_data cdt;
  model_tables mt;
  job_data jd;
  json_core json;
  json_tree root;
  const json_value *dataset = nullptr;
  std::vector<wp> host_values;
};

TEST_F(data_stage, HostDataInEitherStorageOrderAreStoredAlike) {
  const wp nan = std::numeric_limits<wp>::quiet_NaN();
  for (bool by_rows : {true, false}) {
    SetUp();
    cdt.host_data_sets.udst_reset();
    describe(R"({"name": "y"}, {"name": "x"})");
    // y = 1, NaN, 3; x = 4, 5, 6.
    if (by_rows)
      host(3, 2, {1.0, nan, 3.0, 4.0, 5.0, 6.0}, true);
    else
      host(3, 2, {1.0, 4.0, nan, 5.0, 3.0, 6.0}, false);
    cdt.missing_values = 1; // missing responses kept
    read();
    ASSERT_FALSE(eh.terminate) << messages().front();
    EXPECT_EQ(messages().front(), "3 records retained of 3 read");
    ASSERT_EQ(jd.records.data.extent(2), 3);
    EXPECT_EQ(stored(1, 1), 1.0);
    EXPECT_TRUE(is_missing_value(stored(1, 2)));
    EXPECT_EQ(stored(2, 3), 6.0);
    EXPECT_EQ(jd.missing_counts(1), 1);
    EXPECT_EQ(cdt.number_of_records_read, 3);
    eh = error_handler{};
  }
}

// Every host record goes through the transformation list before the filter and the store: dropped
// records are not retained, values a division makes missing are counted, and a field only a
// transformation writes reaches the store. A bad date ends the data stage.
TEST_F(data_stage, TransformationsChangeAndDropHostRecords) {
  describe(R"({"name": "y", "transformations": ["*2", "D<0"]}, {"name": "x", "transformations": ["/0"]},
              {"name": "n", "transformations": ["=V0"]})");
  ASSERT_EQ(cdt.LREAD, 2);
  eh = error_handler{}; // the drop notices
  // y = 1, -2, 3, 4; x = 0, 5, 2, -1.
  host(4, 2, {1.0, -2.0, 3.0, 4.0, 0.0, 5.0, 2.0, -1.0});
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(messages().front(), "3 records retained of 4 read");
  EXPECT_EQ(messages().back(), "2 missing values generated by !^ transformation(s) of negative (and zero for "
                               "!^0 and !/0) data values");
  ASSERT_EQ(jd.records.data.extent(2), 3);
  const std::vector<wp> y = {2.0, 6.0, 8.0}, x = {0.0, M, M}, n = {1.0, 3.0, 4.0};
  for (i8b r = 1; r <= 3; ++r) {
    EXPECT_EQ(stored(1, r), y[static_cast<std::size_t>(r - 1)]) << r;
    EXPECT_EQ(stored(2, r), x[static_cast<std::size_t>(r - 1)]) << r;
    EXPECT_EQ(stored(3, r), n[static_cast<std::size_t>(r - 1)]) << r;
  }

  SetUp();
  eh = error_handler{};
  jd = job_data{};
  cdt.host_data_sets.udst_reset();
  describe(R"({"name": "y"}, {"name": "d", "transformations": ["JDDM"]})");
  host(2, 2, {1.0, 2.0, 150399.0, 320199.0});
  read();
  ASSERT_TRUE(eh.terminate);
  const std::vector<std::string> m = messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[m.size() - 3], "invalid date: 320199");
  EXPECT_EQ(m[m.size() - 1], "issue reading the data file");
}

// The value checks see the record as it will be stored: codes that SUB brings into a factor's levels
// pass, a code a transformation makes fractional is refused.
TEST_F(data_stage, ValueChecksSeeTheTransformedRecord) {
  for (const bool fractional : {false, true}) {
    SetUp();
    eh = error_handler{};
    jd = job_data{};
    cdt.host_data_sets.udst_reset();
    describe(std::string(R"({"name": "y"}, {"name": "f", "field_type": "vt_integer_factor_1_to_n",
                                           "number_of_levels": 2, "transformations": [)") +
             (fractional ? R"("/400")" : R"("SUB 1000 2000")") + "]}");
    host(3, 2, {1.0, 2.0, 3.0, 2000.0, 1000.0, 2000.0});
    read();
    if (fractional) {
      ASSERT_TRUE(eh.terminate);
      EXPECT_EQ(messages().back(),
                "variable f: the value 2.5 in record 2 is not a whole number, as a factor's code must be");
      continue;
    }
    ASSERT_FALSE(eh.terminate) << messages().back();
    EXPECT_EQ(stored(2, 1), 2.0);
    EXPECT_EQ(stored(2, 2), 1.0);
  }
}

TEST_F(data_stage, ColumnsBeyondTheDataSetAreRefused) {
  describe(R"({"name": "y", "user_column_number": 9})");
  host(2, 5, std::vector<wp>(10, 1.0));
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "variable y is read from column 9 of the data set d, which has 5 columns");
  EXPECT_EQ(jd.records_read, 0);
}

TEST_F(data_stage, ColumnNumbersChooseTheHostColumns) {
  describe(R"({"name": "y", "user_column_number": 3}, {"name": "x", "user_column_number": 1})");
  host(2, 3, {1.0, 2.0, 10.0, 20.0, 5.0, 7.0});
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(stored(1, 1), 5.0);
  EXPECT_EQ(stored(2, 2), 2.0);
}

TEST_F(data_stage, FirstDataSetWhoseAddFailedIsNeverRead) {
  describe(R"({"name": "y"})");
  host_values = {1.0, 2.0};
  // Two observations where the description promises four: the add fails.
  cdt.host_data_sets.udst_add(
      eh,
      R"({"name": "d", "number_of_observations": 4, "storage_order": "so_column_major",
                                  "variables": [{"name": "v1"}]})",
      host_values.data(), 2, 1);
  ASSERT_TRUE(eh.terminate);
  eh = error_handler{};
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "the first data set was not added successfully, its data cannot be read");
}

TEST_F(data_stage, UnknownStorageOrder) {
  describe(R"({"name": "y"})");
  host(2, 1, {1.0, 2.0});
  cdt.host_data_sets.datasets[0]->info.storage_order = 3;
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "unknown storage order for pdata: order = 3");
}

TEST_F(data_stage, WeightZeroRecordsAreNotSummarised) {
  describe(R"({"name": "y"}, {"name": "w"})");
  host(4, 2, {1.0, 2.0, 3.0, 10.0, 1.0, 1.0, 1.0, 0.0});
  cdt.weight_column = 2;
  cdt.missing_values = 0;
  read();
  finish();
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(jd.records_retained, 3);
  EXPECT_DOUBLE_EQ(jd.data_summary(2, 1), 2.0);
  EXPECT_DOUBLE_EQ(jd.data_summary(4, 1), 1.0);
}

TEST_F(data_stage, SummaryAndResponseVariation) {
  struct summary_case {
    std::vector<wp> y;
    bool stops;
    wp mean;
    wp sd;
  };
  const std::vector<summary_case> cases = {
      {{1.0, 3.0}, false, 2.0, 1.4142135623730951},
      {{1.0, 2.0, 3.0}, false, 2.0, 1.0},
      {{5.0, 5.0, 5.0}, true, 5.0, 0.0},
      {{5.0, 0.0, 5.0}, false, 10.0 / 3.0, std::sqrt(25.0 / 3.0)},
      {{0.0, 0.0}, true, 0.0, 0.0},
  };
  for (const summary_case &c : cases) {
    SetUp();
    eh = error_handler{};
    cdt.host_data_sets.udst_reset();
    describe(R"({"name": "y"})");
    host(static_cast<i8b>(c.y.size()), 1, c.y);
    read();
    ASSERT_FALSE(eh.terminate);
    finish();
    EXPECT_EQ(eh.terminate, c.stops) << c.y[0];
    if (c.stops) {
      EXPECT_EQ(messages().back(), "no variation in the response variable");
    }
    EXPECT_NEAR(jd.data_summary(2, 1), c.mean, 1e-14);
    EXPECT_NEAR(jd.data_summary(4, 1), c.sd, 1e-14);
  }
}

TEST_F(data_stage, TooFewRecordsAbort) {
  describe(R"({"name": "y"})");
  host(1, 1, {4.0});
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "only one data record retained; analysis aborted");
  SetUp();
  eh = error_handler{};
  cdt.host_data_sets.udst_reset();
  describe(R"({"name": "y"})");
  host(2, 1, {missing_value, missing_value});
  cdt.missing_values = 0;
  read();
  ASSERT_TRUE(eh.terminate);
  const std::vector<std::string> expected = {
      "0 records retained of 2 read",
      "2 observations were dropped due to missing values in response variables",
      "no data records retained; analysis aborted"};
  EXPECT_EQ(messages(), expected);
}

TEST_F(data_stage, MissingResponsesWithSeveralTraits) {
  describe(R"({"name": "a"}, {"name": "b"}, {"name": "c"})");
  const wp m = missing_value;
  // Records: (m, m, 3), (m, m, m), (1, 2, 3).
  host(3, 3, {m, m, 1.0, m, m, 2.0, 3.0, m, 3.0});
  cdt.response_count = 3;
  cdt.response_factors.allocate(1, 3, 0);
  for (i8b t = 1; t <= 3; ++t)
    cdt.response_factors(t) = t;
  cdt.missing_values = -1;
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(jd.records_retained, 2);
  EXPECT_EQ(jd.dropped_all_traits_missing, 1);
  EXPECT_EQ(messages().back(), "1 records dropped because all traits are missing");
}

TEST_F(data_stage, FilterSelectsExcludesAndDropsMissingValues) {
  struct filter_case {
    std::string data_file;
    i8b kept;
  };
  const wp m = missing_value;
  // Filter values 5, 0, 3, missing, 5.
  const std::vector<wp> values = {1, 2, 3, 4, 5, 5, 0, 3, m, 5};
  for (const filter_case &c : std::vector<filter_case>{{R"({"filter": "b"})", 3},
                                                       {R"({"filter": "b", "select": 5})", 2},
                                                       {R"({"filter": "b", "exclude": 3})", 2}}) {
    SetUp();
    eh = error_handler{};
    cdt.host_data_sets.udst_reset();
    describe(R"({"name": "y"}, {"name": "b", "field_type": "vt_integer_factor", "number_of_levels": 5})",
             c.data_file);
    host(5, 2, values);
    read();
    ASSERT_FALSE(eh.terminate) << c.data_file << messages().back();
    EXPECT_EQ(jd.records_retained, c.kept) << c.data_file;
    EXPECT_EQ(jd.filter_field, 2);
  }
}

TEST_F(data_stage, IntegerLevelsAreCodedInOrderOfAppearance) {
  describe(R"({"name": "y"}, {"name": "f", "field_type": "vt_integer_factor"})", R"({"recode": 1})");
  host(4, 2, {1, 2, 3, 4, 10, 20, 10, 7});
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(stored(2, 1), 1.0);
  EXPECT_EQ(stored(2, 2), 2.0);
  EXPECT_EQ(stored(2, 3), 1.0);
  EXPECT_EQ(stored(2, 4), 3.0);
  EXPECT_EQ(jd.FLLKEY(2, 1), 3);
  EXPECT_EQ(jd.level_columns(1).values(3), 7);
}

TEST_F(data_stage, SuppliedFactorValueOutsideTheLevelMap) {
  describe(R"({"name": "y"}, {"name": "f", "factor_labels": ["a", "b", "c"],
              "recode_factor_labels_from": ["a", "b", "c"]})");
  host(2, 2, {1, 2, 2, 7});
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "factor value of 7 was supplied, was expecting a value between 1 and 3");
}

TEST_F(data_stage, ColumnSkipsAreNoted) {
  describe(
      R"({"name": "a", "column_number": 1}, {"name": "b", "column_number": 2}, {"name": "c", "column_number": 5})");
  std::vector<i8b> skips;
  read_data_file_mod::l_extract_column_skip_information(eh, json, dataset, 3, skips);
  EXPECT_EQ(skips, (std::vector<i8b>{0, 0, 2}));
  EXPECT_EQ(messages(), std::vector<std::string>{"data fields 3:4 skipped"});
}

TEST_F(data_stage, MissingDataFile) {
  describe(R"({"name": "y"})");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "missing key data_file");
}

TEST_F(data_stage, ScratchFileHoldsTheRecords) {
  describe(R"({"name": "y"}, {"name": "x"})", R"({"noscratch": false})");
  host(3, 2, {1, 2, 3, 4, 5, 6});
  read();
  ASSERT_FALSE(eh.terminate);
  EXPECT_FALSE(jd.records.in_core);
  std::vector<wp> row(2);
  farray2<i8b> none;
  jd.records.dst_read_row(eh, none, row, 3, 0, none, -1, 2);
  EXPECT_EQ(row, (std::vector<wp>{3, 6}));
  jd.records.dst_reset(true);
}

TEST_F(data_stage, RecordLimitAndFilterNotice) {
  describe(R"({"name": "y"}, {"name": "block", "field_type": "vt_integer_factor"})",
           R"({"rrec": 3, "filter": "block", "select": 3})");
  host(5, 2, {1, 2, 3, 4, 5, 3, 3, 1, 3, 3});
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(jd.records_read, 3);
  EXPECT_EQ(jd.records_retained, 2);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"2 records retained of 3 read",
                                      "filter block, select 3 is applied after any data transformation"}));
}

TEST_F(data_stage, TextFilterOfHostDataIsRefusedAndTwoTextsAreAnError) {
  describe(R"({"name": "y"}, {"name": "block", "field_type": "vt_integer_factor"})",
           R"({"filter": "block", "exclude": "B2", "select": "B2"})");
  host(2, 2, {1, 2, 3, 3});
  read();
  // Host data carry no labels to compare the text with: refused before any record is read.
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "exclude \"B2\" of the filter block is a text, which only a data file can "
                               "apply: with host data sets give the number of the level");
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_not_implemented);
  EXPECT_EQ(jd.records_read, 0);
  error_handler other;
  eh = other;
  describe(R"({"name": "y"}, {"name": "block", "field_type": "vt_integer_factor"})",
           R"({"filter": "block", "exclude": "B2", "select": "B3"})");
  read();
  EXPECT_EQ(messages().back(),
            "both exclude and select have been supplied as strings, only one can be a string");
}

// Binary data files: framed records of single or double precision values.
class binary_data : public data_stage {
protected:
  void TearDown() override { std::remove(file.c_str()); }
  template <class T>
  void write(const std::string &extension, const std::vector<std::vector<T>> &records, bool cut) {
    // One name per test and process: the tests of this fixture run in separate shards at once.
    file = ::testing::TempDir() + "binary_records_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(::getpid()) + "." + extension;
    i4b unit = -1;
    ASSERT_EQ(io_open_new_unit(unit, file, {.form = io_form::unformatted, .status = io_file_status::replace}),
              io_ok);
    for (const auto &r : records)
      io_write_record(unit, io_bytes(r.data(), static_cast<iwb>(r.size())));
    if (cut) {
      const std::int32_t count = 8;
      io_close(unit);
      // A record that announces 8 bytes and ends after 4.
      std::FILE *f = std::fopen(file.c_str(), "ab");
      std::fwrite(&count, 4, 1, f);
      std::fwrite(&count, 4, 1, f);
      std::fclose(f);
      return;
    }
    io_close(unit);
  }
  std::string file;
};

TEST_F(binary_data, DoubleAndSingleFilesByExtension) {
  write<double>("DPR", {{1.5, 2.0}, {2.25, 3.0}, {7.0, 4.0}}, false);
  describe(R"({"name": "y"}, {"name": "x"})", R"({"name": ")" + file + R"("})");
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(messages()[0], "reading " + file + " as BINARY DOUBLE PRECISION");
  EXPECT_EQ(stored(1, 2), 2.25);
  EXPECT_EQ(jd.records_read, 3);

  // The second file takes the first one's name; TearDown removes only the last.
  std::remove(file.c_str());
  SetUp();
  eh = error_handler{};
  jd = job_data{};
  write<float>("srs", {{0.1f, 2.0f}, {3.0f, 4.0f}}, false);
  describe(R"({"name": "y"}, {"name": "x"})", R"({"name": ")" + file + R"("})");
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(messages()[0], "reading " + file + " as BINARY SINGLE PRECISION");
  EXPECT_EQ(stored(1, 1), static_cast<double>(0.1f));
}

TEST_F(binary_data, TransformedBinaryRecordsAreNoted) {
  write<double>("dbl", {{1.0, 2.0}, {3.0, 4.0}}, false);
  describe(R"({"name": "y", "transformations": ["+V2"]}, {"name": "x"})", R"({"name": ")" + file + R"("})");
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(stored(1, 1), 3.0);
  EXPECT_EQ(stored(1, 2), 7.0);
  const std::vector<std::string> m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "transformations have been applied to the BINARY data."), m.end());
}

TEST_F(binary_data, TruncatedFile) {
  write<double>("dbl", {{1.0, 2.0}, {3.0, 4.0}}, true);
  describe(R"({"name": "y"}, {"name": "x"})", R"({"name": ")" + file + R"("})");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back().rfind("error reading from " + file, 0), 0u);
}

TEST_F(binary_data, MissingFileAndTextFiles) {
  describe(R"({"name": "y"})", R"({"name": "no_such_file.dbl"})");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "unable to open file no_such_file.dbl for reading");
  eh = error_handler{};
  describe(R"({"name": "y"})", R"({"name": "no_such_trial.csv"})");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().front(), "reading no_such_trial.csv as FREE FORMAT skipping 0 lines");
  EXPECT_EQ(messages().back(), "unable to open file no_such_trial.csv for reading");
}

// ---- pedigree identities, the print file and the level-label file ----------------------------------

// The pedigree of identities 501, 77 and 902 (codes 1, 2, 3), as the pedigree step hands it on.
void three_identities(job_data &jd) {
  jd.pedigree.n = 3;
  jd.pedigree.mode = 1;
  jd.pedigree.codes.allocate(1, 3);
  jd.pedigree.labels.allocate(1, 3);
  const i8b codes[] = {2, 1, 3}, keys[] = {501, 77, 902};
  for (i8b k = 1; k <= 3; ++k) {
    jd.pedigree.codes(k) = codes[k - 1];
    jd.pedigree.labels(k) = keys[k - 1];
  }
}

// With "recode", host values name identities: they become codes (0 and a missing value stay as they
// are); a value that names none ends the stage with the record's number.
TEST_F(data_stage, PedigreeIdentitiesInHostData) {
  const wp nan = std::numeric_limits<wp>::quiet_NaN();
  struct identity_case {
    std::vector<wp> animals;
    std::vector<wp> codes; // stored; empty when the stage fails
    std::string message;
  };
  const std::vector<identity_case> cases = {
      {{501, 902, 0, 77, nan}, {1, 3, 0, 2, M}, ""},
      {{501, 999, 77}, {}, "invalid pedigree identifier 999 in data field 2, data record 2"},
      {{77, 501, 1e9}, {}, "invalid pedigree identifier 1e+09 in data field 2, data record 3"},
      {{-501, 77}, {}, "invalid pedigree identifier -501 in data field 2, data record 1"},
  };
  for (const identity_case &c : cases) {
    SCOPED_TRACE(c.message);
    next_case();
    describe(R"({"name": "y"}, {"name": "animal", "is_pedigree_factor": true})", R"({"recode": 1})");
    three_identities(jd);
    std::vector<wp> values(c.animals.size(), 1.0);
    values.insert(values.end(), c.animals.begin(), c.animals.end());
    host(static_cast<i8b>(c.animals.size()), 2, values);
    read();
    if (c.codes.empty()) {
      ASSERT_TRUE(eh.terminate);
      EXPECT_EQ(messages().back(), c.message);
      continue;
    }
    ASSERT_FALSE(eh.terminate) << messages().back();
    for (std::size_t r = 0; r < c.codes.size(); ++r)
      EXPECT_EQ(stored(2, static_cast<i8b>(r) + 1), c.codes[r]) << r;
  }
}

TEST_F(binary_data, PedigreeIdentitiesInBinaryData) {
  write<double>("dbl", {{1.0, 902.0}, {2.0, 501.0}, {3.0, 77.0}}, false);
  describe(R"({"name": "y"}, {"name": "animal", "is_pedigree_factor": true})",
           R"({"name": ")" + file + R"(", "recode": 1})");
  three_identities(jd);
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(stored(2, 1), 3.0);
  EXPECT_EQ(stored(2, 2), 1.0);
  EXPECT_EQ(stored(2, 3), 2.0);
}

// A binary value cannot name a label: with decoding on, a field of a label factor goes to the
// read-error report, which ends the stage.
TEST_F(binary_data, LabelFactorsCannotBeDecodedFromBinaryValues) {
  write<double>("dbl", {{1.0, 2.0}}, false);
  describe(R"({"name": "y"}, {"name": "site", "field_type": "vt_string_factor"})",
           R"({"name": ")" + file + R"(", "recode": 1})");
  read();
  ASSERT_TRUE(eh.terminate);
  const std::vector<std::string> m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "error at field 2 [] of record 1 [line 0"), m.end());
  EXPECT_EQ(m.back(), "maximum record length [4096 exceeded when reading site");
  EXPECT_EQ(jd.records_read, 0);
}

// "print" chooses the fields: 3 prints from field 3, -2 up to field 2; a print file that cannot be
// opened is a warning and the data are read without it.
TEST_F(data_stage, PrintFileOfTheStoredRecords) {
  const std::string folder = ::testing::TempDir();
  cdt.base_name = "print_stage";
  const std::string printed = folder + (folder.back() == '/' ? "" : "/") + "print_stage.oxp";
  struct print_case {
    std::string print;
    std::string lines;
  };
  const std::vector<print_case> cases = {
      {"1", "1.5,10,0.25\n2,20,*\n"}, {"3", "0.25\n*\n"}, {"-2", "1.5,10\n2,20\n"}};
  for (const print_case &c : cases) {
    SCOPED_TRACE(c.print);
    next_case();
    cdt.base_name = "print_stage";
    describe(R"({"name": "y"}, {"name": "f", "field_type": "vt_integer_factor"}, {"name": "x"})",
             R"({"recode": 1, "print": )" + c.print + "}");
    host(2, 3, {1.5, 2.0, 10, 20, 0.25, M});
    read_data_file(eh, ct, json, root.get(), dataset, cdt, mt, jd, "", folder);
    ASSERT_FALSE(eh.terminate) << messages().back();
    EXPECT_EQ(messages().front(), "transformed data will be written to " + printed);
    std::FILE *f = std::fopen(printed.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    EXPECT_EQ(text, c.lines);
  }
  std::remove(printed.c_str());

  next_case();
  describe(R"({"name": "y"}, {"name": "x"})", R"({"print": 2})");
  host(2, 2, {1.0, 2.0, 3.0, 4.0});
  read_data_file(eh, ct, json, root.get(), dataset, cdt, mt, jd, "", folder + "/no/such/folder");
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(messages().front().rfind("not writing the transformed data to file as the file ", 0), 0u);
  EXPECT_EQ(jd.records_retained, 2);
}

// The level-label file: written by a job that codes integer levels, read back by a job on binary
// records that hold only the codes; a binary job without the file is refused.
TEST_F(binary_data, LevelLabelsComeBackForBinaryRecords) {
  const std::string folder = ::testing::TempDir();
  ct.output_to_file = true;
  const std::string stem = "labels_stage_" + std::to_string(::getpid());
  cdt.base_name = stem;
  const std::string vll = folder + (folder.back() == '/' ? "" : "/") + stem + ".vll";
  std::remove(vll.c_str());
  write<double>("dbl", {{1.0, 2.0}, {3.0, 1.0}}, false);
  describe(R"({"name": "y"}, {"name": "f", "field_type": "vt_integer_factor"})", R"({"name": ")" + file + R"("})");
  read_data_file(eh, ct, json, root.get(), dataset, cdt, mt, jd, "", folder);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "unable to open file " + vll);

  next_case();
  ct.output_to_file = true;
  cdt.base_name = stem;
  cdt.residuals = 1;
  describe(R"({"name": "y"}, {"name": "f", "field_type": "vt_integer_factor"})", R"({"recode": 1})");
  host(3, 2, {1, 2, 3, 40, 7, 40});
  read_data_file(eh, ct, json, root.get(), dataset, cdt, mt, jd, "", folder);
  ASSERT_FALSE(eh.terminate) << messages().back();

  next_case();
  ct.output_to_file = true;
  cdt.base_name = stem;
  describe(R"({"name": "y"}, {"name": "f", "field_type": "vt_integer_factor"})", R"({"name": ")" + file + R"("})");
  read_data_file(eh, ct, json, root.get(), dataset, cdt, mt, jd, "", folder);
  ASSERT_FALSE(eh.terminate) << messages().back();
  EXPECT_EQ(jd.FLLKEY(2, 1), 2);
  EXPECT_EQ(jd.level_columns(1).values(1), 40);
  EXPECT_EQ(jd.level_columns(1).values(2), 7);
  std::remove(vll.c_str());
}

// After a grouped variable the fields of later variables are further on than their numbers: the labels
// of both keyed factors that follow a group of three fields are written from a text file and restored.
TEST_F(binary_data, LevelLabelsOfFactorsAfterAGroupComeBack) {
  const std::string folder = ::testing::TempDir();
  const std::string stem = "group_labels_stage_" + std::to_string(::getpid());
  const std::string vll = folder + (folder.back() == '/' ? "" : "/") + stem + ".vll";
  const std::string text = folder + (folder.back() == '/' ? "" : "/") + stem + ".txt";
  std::FILE *f = std::fopen(text.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("1 0 0 1 North 205\n2 1 0 0 South 101\n3 0 1 0 North 205\n", f);
  std::fclose(f);
  const std::string variables = R"({"name": "y"}, {"name": "g", "group": 3},)"
                                R"( {"name": "site", "field_type": "vt_string_factor"},)"
                                R"( {"name": "plot", "field_type": "vt_integer_factor"})";
  ct.output_to_file = true;
  cdt.base_name = stem;
  cdt.residuals = 1;
  describe(variables, R"({"name": ")" + text + R"("})");
  read_data_file(eh, ct, json, root.get(), dataset, cdt, mt, jd, "", folder);
  std::remove(text.c_str());
  ASSERT_FALSE(eh.terminate) << messages().back();

  // The same records saved with their codes, read by a job that knows no labels.
  write<double>("dbl", {{1, 0, 0, 1, 1, 1}, {2, 1, 0, 0, 2, 2}, {3, 0, 1, 0, 1, 1}}, false);
  next_case();
  ct.output_to_file = true;
  cdt.base_name = stem;
  describe(variables, R"({"name": ")" + file + R"("})");
  read_data_file(eh, ct, json, root.get(), dataset, cdt, mt, jd, "", folder);
  std::remove(vll.c_str());
  ASSERT_FALSE(eh.terminate) << messages().back();
  ASSERT_EQ(jd.FLLKEY(2, 1), 2);
  EXPECT_EQ(rtrim_view(cdt.FCTRLL(jd.FLLKEY(1, 1) + 1)), "North");
  EXPECT_EQ(rtrim_view(cdt.FCTRLL(jd.FLLKEY(1, 1) + 2)), "South");
  ASSERT_EQ(jd.FLLKEY(2, 2), 2);
  EXPECT_EQ(jd.level_columns(2).values(1), 205);
  EXPECT_EQ(jd.level_columns(2).values(2), 101);
}

// ---- text data files ---------------------------------------------------------------------------------

class text_data : public data_stage {
protected:
  void TearDown() override {
    for (const std::string &f : files)
      std::remove(f.c_str());
  }
  // A text file named per test and process (the fixture's tests run in separate shards at once).
  std::string text_file(const std::string &name, const std::string &contents) {
    const std::string path = ::testing::TempDir() + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             "_" + std::to_string(::getpid()) + "_" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    files.push_back(path);
    return path;
  }
  std::string label(i8b v, i8b level) const {
    return std::string(rtrim_view(cdt.FCTRLL(jd.FLLKEY(1, v) + level)));
  }
  std::string all() const {
    std::string t;
    for (const std::string &m : messages())
      t += m + "\n";
    return t;
  }
  bool said(const std::string &m) const {
    const std::vector<std::string> all = messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }
  std::vector<std::string> files;
};

constexpr const char *three_variables =
    R"({"name": "y"}, {"name": "site", "field_type": "vt_string_factor"}, {"name": "plot", "field_type": "vt_integer_factor"})";

// The extension decides: a .csv file is comma-separated, any other text free format ("type" aside).
TEST_F(text_data, CsvAndFreeFormatFilesByExtension) {
  struct file_case {
    std::string name, contents, data_file_extra;
  };
  const std::vector<file_case> cases = {
      {"trial.csv", "y,site,plot\n1.5,\"North hill\",7\n,South,9\n2e1 , North hill,7\n", R"(, "skip": 1)"},
      {"trial.Dat", "y site plot\n1.5 'North hill' 7\nNA South 9\n2d1\n 'North hill' 7\n",
       R"(, "skip": 1, "type": "ft_csv")"},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    cdt.missing_values = 1;
    const std::string path = text_file(c.name, c.contents);
    describe(three_variables, R"({"name": ")" + path + "\"" + c.data_file_extra + "}");
    read();
    ASSERT_FALSE(eh.terminate) << messages().back();
    EXPECT_EQ(messages().front(), "reading " + path + " as FREE FORMAT skipping 1 lines");
    ASSERT_EQ(jd.records_read, 3);
    const std::vector<wp> y = {1.5, M, 20.0}, site = {1, 2, 1}, plot = {1, 2, 1};
    for (i8b r = 1; r <= 3; ++r) {
      EXPECT_EQ(stored(1, r), y[static_cast<std::size_t>(r - 1)]) << r;
      EXPECT_EQ(stored(2, r), site[static_cast<std::size_t>(r - 1)]) << r;
      EXPECT_EQ(stored(3, r), plot[static_cast<std::size_t>(r - 1)]) << r;
    }
    EXPECT_EQ(label(1, 1), "North_hill");
    EXPECT_EQ(label(1, 2), "South");
    EXPECT_EQ(jd.level_columns(2).values(1), 7);
    EXPECT_EQ(jd.level_columns(2).values(2), 9);
  }
  // The free-format record over two lines is reported; the first record never is.
  EXPECT_TRUE(said("record 3 was read from 2 data lines"));
}

// A label quoted twice ("''B1''") loses its outer quotes only: it is stored as it is looked up, so that
// its records share one level.
TEST_F(text_data, LabelsQuotedTwiceKeepOneLevelEach) {
  std::string text = "y,site,plot\n";
  for (int r = 0; r < 40; ++r)
    text += std::to_string(r) + ",\"''B" + std::to_string(r % 5 + 1) + "''\"," + std::to_string(r % 2) + "\n";
  const std::string path = text_file("quoted.csv", text);
  describe(three_variables, R"({"name": ")" + path + R"(", "skip": 1})");
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  ASSERT_EQ(jd.records_read, 40);
  ASSERT_EQ(jd.FLLKEY(2, 1), 5);
  for (i8b k = 1; k <= 5; ++k)
    EXPECT_EQ(label(1, k), "'B" + std::to_string(k) + "'");
  for (i8b r = 1; r <= 40; ++r)
    EXPECT_EQ(stored(2, r), static_cast<wp>((r - 1) % 5 + 1)) << r;
}

// A generated file of 1000 records: empty fields, quoted labels holding commas and blanks, fields
// padded with blanks, and lines longer than a piece of the line reader; and its semicolon twin.
TEST_F(text_data, GeneratedCsvFileAndItsSemicolonTwin) {
  struct record {
    wp y;
    int site; // label index
    int plot;
    bool x_empty;
    wp x;
  };
  const std::vector<std::string> sites = {"\"Low, wet\"", "'Hill top'", "Plain", "\"A, B C\""};
  // A comma in a label of the semicolon file is a decimal comma like any other.
  const std::vector<std::string> stored_labels = {"Low;_wet", "Hill_top", "Plain", "A;_B_C"},
                                 semicolon_labels = {"Low._wet", "Hill_top", "Plain", "A._B_C"};
  std::vector<record> records;
  std::uint64_t state = 12345;
  auto draw = [&](int n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(n));
  };
  for (int r = 0; r < 1000; ++r)
    records.push_back({draw(100000) / 100.0 - 300.0, draw(4), 100 + draw(50), draw(10) == 0, draw(2000) / 8.0});
  // The first line decides the separator: a semicolon file's first line holds no comma.
  records[0] = {12.0, 2, 120, false, 5.0};
  for (const bool semicolon : {false, true}) {
    SCOPED_TRACE(semicolon ? "semicolons" : "commas");
    next_case();
    cdt.missing_values = 1;
    const char sep = semicolon ? ';' : ',';
    auto number = [&](wp v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, v == std::floor(v) ? "%.0f" : "%.3f", v);
      std::string t = buf;
      if (semicolon)
        std::replace(t.begin(), t.end(), '.', ',');
      return t;
    };
    std::string text;
    for (std::size_t r = 0; r < records.size(); ++r) {
      const record &c = records[r];
      const std::string pad(r % 7 == 3 ? 1500 : r % 3, ' ');
      text += number(c.y) + pad + sep + pad + sites[static_cast<std::size_t>(c.site)] + sep + std::to_string(c.plot) +
              pad + sep + (c.x_empty ? pad : number(c.x)) + "\n";
    }
    const std::string path = text_file("generated.csv", text);
    describe(std::string(three_variables) + R"(, {"name": "x"})", R"({"name": ")" + path + R"("})");
    read();
    ASSERT_FALSE(eh.terminate) << all();
    ASSERT_EQ(jd.records_retained, 1000) << all();
    std::vector<int> level_of_site(4, 0), level_of_plot(200, 0);
    int site_levels = 0, plot_levels = 0;
    for (std::size_t r = 0; r < records.size(); ++r) {
      SCOPED_TRACE(r);
      const record &c = records[r];
      const i8b n = static_cast<i8b>(r) + 1;
      EXPECT_NEAR(stored(1, n), c.y, 1e-9);
      int &s = level_of_site[static_cast<std::size_t>(c.site)];
      if (s == 0)
        s = ++site_levels;
      EXPECT_EQ(stored(2, n), s);
      int &p = level_of_plot[static_cast<std::size_t>(c.plot)];
      if (p == 0)
        p = ++plot_levels;
      EXPECT_EQ(stored(3, n), p);
      if (c.x_empty)
        EXPECT_TRUE(is_missing_value(stored(4, n)));
      else
        EXPECT_NEAR(stored(4, n), c.x, 1e-9);
    }
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(label(1, level_of_site[static_cast<std::size_t>(k)]),
                (semicolon ? semicolon_labels : stored_labels)[static_cast<std::size_t>(k)]);
    EXPECT_EQ(said("CSV file appears to be \";\" delimited by: 12;Plain;120;5, treated as DSV with , interpreted as ."),
              semicolon);
  }
}

// Free format: column skips, "!" carrying a record to the next line, "!" for a last missing field,
// the missing tokens, and a letter in a variate.
TEST_F(text_data, FreeFormatRecordsOverLinesAndTheirFaults) {
  cdt.missing_values = 1;
  const std::string path = text_file("free.txt",
                                     "1 skip 2 3\n"
                                     "4 skip ! \n 5 6\n"
                                     "7 skip 8 !\n"
                                     "NA skip na .\n"
                                     "* skip ** 9\n");
  describe(R"({"name": "a"}, {"name": "b", "column_number": 3}, {"name": "c"})", R"({"name": ")" + path + R"("})");
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  ASSERT_EQ(jd.records_read, 5);
  const std::vector<std::vector<wp>> expected = {{1, 2, 3}, {4, 5, 6}, {7, 8, M}, {M, M, M}, {M, M, 9}};
  for (i8b r = 1; r <= 5; ++r)
    for (i8b f = 1; f <= 3; ++f)
      EXPECT_EQ(stored(f, r), expected[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(f - 1)])
          << r << " " << f;

  next_case();
  const std::string letters = text_file("letters.txt", "1 2\n3 abc\n");
  describe(R"({"name": "a"}, {"name": "b"})", R"({"name": ")" + letters + R"("})");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_TRUE(said("Maybe you want !A !L qualifiers for this factor: abc"));
  EXPECT_TRUE(said("error at field 2 [abc] of record 2 [line 2"));
  EXPECT_TRUE(said("increase the number of levels declared for factor b and any other large factors"));
  EXPECT_TRUE(said("context of read error: 3 abc "));
}

// Fixed columns: implied decimals, blank modes, a field on the next line, and "NA" in a form that is
// not missing (a read error, not a half-read record).
TEST_F(text_data, FixedColumns) {
  cdt.missing_values = 1;
  const std::string path = text_file("fixed.txt",
                                     "AB  1234   x7\n"
                                     "    9\n"
                                     "CD 12.5     \n"
                                     "   8\n");
  describe(R"({"name": "a"}, {"name": "b"}, {"name": "c"}, {"name": "d"})",
           R"({"name": ")" + path + R"j(", "format": "(3X,F5.2,BZ,I3,1X,BN,I1/I5)"})j");
  read();
  ASSERT_FALSE(eh.terminate) << all();
  ASSERT_EQ(jd.records_read, 2);
  const std::vector<std::vector<wp>> expected = {{12.34, 0, 7, 9}, {12.5, 0, M, 8}};
  for (i8b r = 1; r <= 2; ++r)
    for (i8b f = 1; f <= 4; ++f)
      EXPECT_DOUBLE_EQ(stored(f, r), expected[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(f - 1)])
          << r << " " << f;

  next_case();
  const std::string na = text_file("na.txt", "  NA 1\n1NA  2\n");
  describe(R"({"name": "a"}, {"name": "b"})", R"({"name": ")" + na + R"j(", "format": "(F4.0,I2)"})j");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_TRUE(said("error at field 1 [1NA  2] of record 2 [line 2"));
  EXPECT_EQ(jd.records_read, 1);

  next_case();
  describe(R"({"name": "a"}, {"name": "b"})", R"({"name": ")" + na + R"j(", "format": "(F4.0, I2)"})j");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "error parsing the format: (F4.0, I2)");
}

// The input ends inside the last record: its unread fields are missing, not the previous record's,
// and it is counted with the records that had too few fields.
TEST_F(text_data, InputEndingInsideARecord) {
  cdt.missing_values = 1;
  const std::string path = text_file("short.txt", "1 2 3\n4 5\n");
  describe(R"({"name": "a"}, {"name": "b"}, {"name": "c"})", R"({"name": ")" + path + R"("})");
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  ASSERT_EQ(jd.records_read, 2);
  EXPECT_EQ(stored(1, 2), 4.0);
  EXPECT_EQ(stored(2, 2), 5.0);
  EXPECT_TRUE(is_missing_value(stored(3, 2)));
  EXPECT_TRUE(said("1 of 2 records had insufficient fields, missing fields were treated as Missing values"));
}

// A negative skip for a field that begins a fresh line reads it there: no data line is lost.
TEST_F(text_data, NegativeSkipAtTheStartOfALine) {
  const std::string path = text_file("lines.txt", "1\n2\n3 x\n4\n");
  describe(R"({"name": "a"}, {"name": "b", "column_number": 1})", R"({"name": ")" + path + R"("})");
  read();
  ASSERT_FALSE(eh.terminate) << messages().back();
  ASSERT_EQ(jd.records_read, 2);
  EXPECT_EQ(stored(1, 1), 1.0);
  EXPECT_EQ(stored(2, 1), 2.0);
  EXPECT_EQ(stored(1, 2), 3.0);
  EXPECT_EQ(stored(2, 2), 4.0);
}

// "skip" drops lines, "rskip" is refused before any record, and the save modes of a text file write
// the records as read.
TEST_F(text_data, SkipRskipAndSavedRecords) {
  const std::string path = text_file("saved.txt", "header\nmore header\n1 2\n3 4\n");
  describe(R"({"name": "a"}, {"name": "b", "transformations": ["*10"]})",
           R"({"name": ")" + path + R"(", "skip": 5})");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "unable to skip 5 lines in " + path);

  next_case();
  describe(R"({"name": "a"})", R"({"name": ")" + path + R"(", "rskip": 2})");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(messages().back(), "rskip needs a header-block search text that data_file cannot give, use skip");
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_invalid_syntax);
  EXPECT_EQ(jd.records_read, 0);

  for (const int mode : {1, -1}) {
    SCOPED_TRACE(mode);
    next_case();
    ct.output_to_file = true;
    const std::string saved = mode == 1 ? "odrdata.bin" : "odrdata.dbl";
    std::remove(saved.c_str());
    // The level-label file that a saving job writes goes to the test's folder.
    const std::string stem = ::testing::TempDir() + "saved_stage_" + std::to_string(::getpid());
    cdt.base_name = stem;
    describe(R"({"name": "a"}, {"name": "b", "transformations": ["*10"]})",
             R"({"name": ")" + path + R"(", "skip": 2, "save": )" + std::to_string(mode) + "}");
    read();
    std::remove((stem + ".vll").c_str());
    ASSERT_FALSE(eh.terminate) << messages().back();
    EXPECT_EQ(stored(2, 2), 40.0);
    // Read back as a binary data file of that kind: the values before the transformation.
    next_case();
    describe(R"({"name": "a"}, {"name": "b"})", R"({"name": ")" + saved + R"("})");
    read();
    ASSERT_FALSE(eh.terminate) << messages().back();
    ASSERT_EQ(jd.records_read, 2);
    EXPECT_EQ(stored(1, 2), 3.0);
    EXPECT_EQ(stored(2, 2), 4.0);
    std::remove(saved.c_str());
  }
}

// A text file goes through the transformation list as host records do: a dropped record is not
// retained, a value written NA is replaced, a label's level code is recoded, a field only a
// transformation writes reaches the store; and the notice about binary data is not given.
TEST_F(text_data, TransformationsChangeAndDropTextRecords) {
  const std::string path = text_file("transformed.txt", "1 0 A\n-2 5 B\n3 NA A\n4 -1 C\n");
  describe(R"({"name": "y", "transformations": ["*2", "D<0"]}, {"name": "x", "transformations": ["/0", "NA 7"]},
              {"name": "site", "field_type": "vt_string_factor", "transformations": ["SET 3 1 2"]},
              {"name": "n", "transformations": ["=V0"]})",
           R"({"name": ")" + path + R"("})");
  ASSERT_EQ(cdt.LREAD, 3);
  eh = error_handler{}; // the drop notices
  read();
  ASSERT_FALSE(eh.terminate) << all();
  EXPECT_EQ(jd.records_read, 4);
  ASSERT_EQ(jd.records_retained, 3) << all();
  // Labels A, B, C are levels 1, 2, 3 in order of appearance; SET makes them 3, 1, 2.
  const std::vector<wp> y = {2.0, 6.0, 8.0}, x = {0.0, 7.0, 7.0}, site = {3.0, 3.0, 2.0}, n = {1.0, 3.0, 4.0};
  for (i8b r = 1; r <= 3; ++r) {
    const std::size_t k = static_cast<std::size_t>(r - 1);
    EXPECT_EQ(stored(1, r), y[k]) << r;
    EXPECT_EQ(stored(2, r), x[k]) << r;
    EXPECT_EQ(stored(3, r), site[k]) << r;
    EXPECT_EQ(stored(4, r), n[k]) << r;
  }
  EXPECT_TRUE(said("1 missing values generated by !^ transformation(s) of negative (and zero for !^0 and "
                   "!/0) data values"))
      << all();
  EXPECT_FALSE(said("transformations have been applied to the BINARY data."));
}

// A text "select" or "exclude" of the filter factor is applied by the reader to the label as read.
TEST_F(text_data, TextFilterOnLabels) {
  const std::string path = text_file("filter.csv", "1,B1\n2,B2\n3,B2\n4,B3\n");
  struct filter_case {
    std::string keys;
    i8b kept;
    wp first;
  };
  for (const filter_case &c : std::vector<filter_case>{{R"("select": "B2")", 2, 2.0}, {R"("exclude": "B2")", 2, 1.0}}) {
    SCOPED_TRACE(c.keys);
    next_case();
    describe(R"({"name": "y"}, {"name": "block", "field_type": "vt_string_factor"})",
             R"({"name": ")" + path + R"(", "filter": "block", )" + c.keys + "}");
    read();
    ASSERT_FALSE(eh.terminate) << messages().back();
    EXPECT_EQ(jd.records_read, 4);
    EXPECT_EQ(jd.records_retained, c.kept);
    EXPECT_EQ(stored(1, 1), c.first);
  }
}

// Identities in the data are coded through the pedigree; unknown ones skip their records (up to nine)
// and then end the stage.
TEST_F(text_data, PedigreeIdentitiesInText) {
  const std::string path = text_file("animals.txt", "1 902\n2 999\n3 77\n4 501\n");
  describe(R"({"name": "y"}, {"name": "animal", "is_pedigree_factor": true})", R"({"name": ")" + path + R"("})");
  three_identities(jd);
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_TRUE(said("999  was not present in the pedigree"));
  EXPECT_TRUE(said("error at field 2 [999] of record 2 [line 2"));
  EXPECT_TRUE(said("this identifier label for animal does not appear to be in the Pedigree file"));
  EXPECT_EQ(messages().back(), "issue reading the data file");
  EXPECT_EQ(jd.records_read, 3);
  EXPECT_EQ(stored(2, 1), 3.0);
  EXPECT_EQ(stored(2, 2), 2.0);
  EXPECT_EQ(stored(2, 3), 1.0);
}

} // namespace
} // namespace read_data_file_test
} // namespace ondrel

