// The data stage: host data sets and binary files read through the record loop into the record store,
// the filter, missing responses and weights, the report and the finished summary.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/json_core.hpp"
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
  describe(R"({"name": "y"})", R"({"name": "trial.csv"})");
  read();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_not_implemented);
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

} // namespace
} // namespace ondrel
