// The binary residual file, read back byte by byte: framing, values, skipped and kept records with a
// missing response, weight fields, the summary line and the failures.
#include "fit/binary_residual_file.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"

#include "../foundation/captured_unit.hpp"
#include "../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel {
namespace binary_residual_file_test {
namespace {

// Four records of three fields; the response (field 1) of record 3 is missing.
const std::vector<std::vector<wp>> fixture = {
    {10.5, 1.0, 7.0}, {11.25, 2.0, 8.0}, {missing_value, 3.0, 9.0}, {13.75, 4.0, 10.0}};
// The 99.0 belongs to the record whose response is missing and appears in no expected payload. It
// shows up a writer that counts written rows instead of record numbers: record 4 is the third row
// written, and would then get 99.0 where the tests want 1.5.
const std::vector<wp> residual_column = {0.5, -0.25, 99.0, 1.5};
const std::vector<wp> weight_column = {2.0, 3.0, 4.0, 5.0};

// A bad frame yields framed = false with no payloads at all, so the records before the damage are
// dropped too.
struct file_records {
  bool framed = true; // every record's two counts agree and the file ends after the last
  std::vector<std::vector<unsigned char>> payloads;
};

// Each record is a 4-byte count, that many bytes, and the same count again, so four doubles take 4
// + 32 + 4 = 40 bytes. A file that can't be opened reads as no bytes and comes back framed and
// empty, which is why the test for zero records also asks whether the file exists.
file_records read_records(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  file_records r;
  std::size_t p = 0;
  // Reads four bytes without a bounds check, so the caller must first have shown that they exist.
  auto count_at = [&](std::size_t at) {
    // Little-endian, whatever the machine.
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  while (p < bytes.size()) {
    if (p + 4 > bytes.size())
      return {false, {}};
    const std::uint32_t n = count_at(p);
    // The size test has to stand first: it short-circuits the read of the trailing count, which
    // would otherwise run past the end of a truncated file.
    if (p + 8 + n > bytes.size() || count_at(p + 4 + n) != n)
      return {false, {}};
    r.payloads.emplace_back(bytes.begin() + static_cast<long>(p + 4),
                            bytes.begin() + static_cast<long>(p + 4 + n));
    p += 8 + n;
  }
  return r;
}

// The bytes are copied with memcpy because a byte vector promises no alignment or object of type
// T. The division drops any odd bytes at the end, so a test that cares about record length must
// check the payload size separately.
template <class T> std::vector<wp> values_of(const std::vector<unsigned char> &payload) {
  std::vector<wp> v(payload.size() / sizeof(T));
  for (std::size_t i = 0; i < v.size(); ++i) {
    T x;
    std::memcpy(&x, payload.data() + i * sizeof(T), sizeof(T));
    v[i] = static_cast<wp>(x);
  }
  return v;
}

class BinaryResidualFile : public ScratchDir {
protected:
  // The base set-up comes first because stem is built from dir_. BINRES = -1 selects double
  // precision and the suffix .drs; a test sets 1 for single precision and .srs.
  void SetUp() override {
    ScratchDir::SetUp();
    in.NRECS = 4;
    in.NDFLD = 3;
    in.NRESCOL = 1;
    in.RESPFLD = 1;
    in.residuals = fspan1<const wp>(residual_column);
    in.WTS = fspan1<const wp>(weight_column);
    in.BINRES = -1;
    stem = dir_ + "/job";
    in.stem = stem;
    in.STEMLEN = static_cast<i8b>(stem.size());
  }

  // Runs the writer with a callback that stands in for the data reader. in.stem is assigned again
  // here so that a test may change stem after SetUp, but such a test must also update STEMLEN
  // itself.
  void write() {
    in.stem = stem;
    l_write_binres_file(eh, ct, in, [this](error_handler &h, i8b rec, fspan1<wp> fields) {
      ++reads;
      // The failing call has already been counted in reads. It returns with the fields unfilled,
      // so the error added to the handler is the one sign the writer gets.
      if (rec == failing_record) {
        h.eht_add({.message = "unable to read from the scratch data file x", .ecode = ehc_io_error});
        return;
      }
      for (i8b j = 1; j <= fields.size(); ++j)
        fields(j) = fixture[static_cast<std::size_t>(rec - 1)][static_cast<std::size_t>(j - 1)];
    });
  }
  // The expected payload of a record: its three data fields, then the residual at the same record
  // number. For record 1 that is 10.5, 1, 7, 0.5.
  std::vector<wp> record_values(i8b rec, bool single = false) const {
    std::vector<wp> v = fixture[static_cast<std::size_t>(rec - 1)];
    v.push_back(residual_column[static_cast<std::size_t>(rec - 1)]);
    if (single)
      for (wp &x : v)
        x = static_cast<float>(x);
    return v;
  }

  error_handler eh;
  communication ct;
  binres_inputs in;
  std::string stem;
  // Records are numbered from 1, so 0 means that no read fails.
  i8b failing_record = 0;
  i8b reads = 0;
};

TEST_F(BinaryResidualFile, DoublePrecisionSkipsARecordWithMissingResponse) {
  write();
  ASSERT_FALSE(eh.terminate);
  const file_records f = read_records(stem + ".drs");
  ASSERT_TRUE(f.framed);
  ASSERT_EQ(f.payloads.size(), 3u);
  // Three data fields and one residual of 8 bytes each make 32.
  for (const auto &p : f.payloads)
    EXPECT_EQ(p.size(), 32u);
  EXPECT_EQ(values_of<double>(f.payloads[0]), record_values(1));
  EXPECT_EQ(values_of<double>(f.payloads[1]), record_values(2));
  EXPECT_EQ(values_of<double>(f.payloads[2]), record_values(4)); // its own residual
}

TEST_F(BinaryResidualFile, KeptMissingResponseHasTheMissingResidual) {
  in.BRKEEPMISS = true;
  write();
  const file_records f = read_records(stem + ".drs");
  ASSERT_TRUE(f.framed);
  ASSERT_EQ(f.payloads.size(), 4u);
  std::vector<wp> third = fixture[2];
  // The residual column holds 99.0 for this record, but the file must carry the missing value
  // instead.
  third.push_back(missing_value);
  EXPECT_EQ(values_of<double>(f.payloads[2]), third);
  EXPECT_EQ(values_of<double>(f.payloads[3]), record_values(4));
}

TEST_F(BinaryResidualFile, SinglePrecisionHoldsBinary32Values) {
  in.BINRES = 1;
  write();
  const file_records f = read_records(stem + ".srs");
  ASSERT_TRUE(f.framed);
  ASSERT_EQ(f.payloads.size(), 3u);
  // The same four fields at 4 bytes each.
  for (const auto &p : f.payloads)
    EXPECT_EQ(p.size(), 16u);
  EXPECT_EQ(values_of<float>(f.payloads[1]), record_values(2, true));
}

TEST(BinaryResidualWeights, WeightFieldsOnlyForWeightedGeneralisedModels) {
  struct case_t {
    i8b family, link, family2, link2, brweights, nhsect, nw;
  };
  // Together the rows say that weights must be asked for, and that there must also be either a
  // family and link pair other than (1, 1) or an HGLM section.
  const case_t cases[] = {
      {2, 2, 1, 1, 1, 0, 1}, // binomial logit
      {1, 1, 1, 1, 1, 0, 0}, // normal identity in both families
      {1, 1, 1, 1, 1, 1, 1}, // an HGLM section
      {2, 2, 1, 1, 0, 0, 0}, // weights not asked for
      {1, 1, 1, 2, 1, 0, 1}, // a second family with another link
  };
  for (const case_t &c : cases) {
    binres_inputs in;
    in.NRESCOL = 1;
    in.FAMILY = c.family;
    in.LINK = c.link;
    in.FAMILY2 = c.family2;
    in.LINK2 = c.link2;
    in.BRWEIGHTS = c.brweights;
    in.NHSECT = c.nhsect;
    EXPECT_EQ(binres_weight_fields(in), c.nw) << c.family << c.link << c.family2 << c.link2;
  }
}

TEST_F(BinaryResidualFile, BinomialRecordsEndWithTheirWeight) {
  in.FAMILY = 2;
  in.LINK = 2;
  in.FAMILY2 = 1;
  in.LINK2 = 1;
  in.BRWEIGHTS = 1;
  write();
  const file_records f = read_records(stem + ".drs");
  ASSERT_EQ(f.payloads.size(), 3u);
  std::vector<wp> last = record_values(4);
  // Index 3 is the record number less one, not the place in the file: the skipped record must not
  // shift the weights, so the payload ends with 1.5 and then 5.0.
  last.push_back(weight_column[3]);
  EXPECT_EQ(values_of<double>(f.payloads[2]), last);
}

TEST_F(BinaryResidualFile, NoRecordsGiveAnEmptyFileAndTheSummaryLine) {
  in.NRECS = 0;
  ct.output_to_file = true;
  // The capture has to exist before write(), which produces the summary line.
  test_support::captured_unit report(7);
  write();
  ASSERT_FALSE(eh.terminate);
  io_inquiry q;
  io_inquire_file(stem + ".drs", q);
  EXPECT_TRUE(q.exists);
  EXPECT_TRUE(read_records(stem + ".drs").payloads.empty());
  EXPECT_EQ(report.text(), "     3 data, 1 residual and 0 weight field(s) written to " + stem +
                               ".drs in double precision binary\n");
}

// Skipping goes with residual output: with no residual column, record 3 stays in the file with its
// missing response.
TEST_F(BinaryResidualFile, WithoutResidualsOnlyDataFieldsAndNoSkip) {
  in.NRESCOL = 0;
  write();
  const file_records f = read_records(stem + ".drs");
  ASSERT_EQ(f.payloads.size(), 4u);
  EXPECT_EQ(values_of<double>(f.payloads[2]), fixture[2]);
}

// The stem is at least 91 characters long, so the 80-character cut falls inside it and the report
// loses the suffix and the precision text. The file itself must still be found under the full
// name.
TEST_F(BinaryResidualFile, LongStemNamesTheFileWholeAndCutsTheReportText) {
  stem = dir_ + "/" + std::string(90, 'a');
  in.STEMLEN = static_cast<i8b>(stem.size());
  ct.output_to_file = true;
  test_support::captured_unit report(7);
  write();
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(read_records(stem + ".drs").payloads.size(), 3u);
  const std::string line = report.text();
  const std::string prefix = "     3 data, 1 residual and 0 weight field(s) written to ";
  EXPECT_EQ(line, prefix + (stem + ".drs in double precision binary").substr(0, 80) + "\n");
}

TEST_F(BinaryResidualFile, UnwritableFolderIsAnOpenError) {
  stem = dir_ + "/no_such_folder/job";
  in.STEMLEN = static_cast<i8b>(stem.size());
  write();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).message, "unable to open file " + stem + ".drs");
  EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_error);
  // No read may happen before the file has been opened.
  EXPECT_EQ(reads, 0);
}

// Record 1 is written, the read of record 2 fails, and records 3 and 4 are not asked for. The file
// must be left closed and correctly framed with the one finished record.
TEST_F(BinaryResidualFile, ReadErrorEndsTheFile) {
  failing_record = 2;
  write();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(reads, 2);
  io_inquiry q;
  io_inquire_file(stem + ".drs", q);
  EXPECT_FALSE(q.opened); // closed
  EXPECT_EQ(read_records(stem + ".drs").payloads.size(), 1u);
}

// On Linux /dev/full can be opened but refuses writes for lack of space. The link therefore gets
// past the open and reaches the write error, which has its own message.
TEST_F(BinaryResidualFile, FailedWriteIsReported) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(symlink("/dev/full", (stem + ".drs").c_str()), 0);
  write();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).message, "unable to write file " + stem + ".drs");
}

TEST_F(BinaryResidualFile, ShortResidualArrayIsAnInternalError) {
  // The view covers three residuals while NRECS is 4. The mismatch must be found before the first
  // read, hence the zero count below.
  in.residuals = fspan1<const wp>(residual_column.data(), 1, 3);
  write();
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_internal);
  EXPECT_EQ(reads, 0);
}

} // namespace
} // namespace binary_residual_file_test
} // namespace ondrel
