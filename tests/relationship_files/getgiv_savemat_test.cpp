// The saver of inverses: file names and forms by save code, the text and binary layouts, failures to
// open or write, and round trips through the GIV readers.
#include "relationship_files/getgiv_savemat.hpp"

#include "../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "grm_files.hpp"
#include "relationship_files/getgiv_readers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace getgiv_savemat_test {
namespace {

using namespace grm_test;

// Tests of l_savemat go through `save`, which places the input name in the scratch directory, and
// then compare the written bytes or the messages with literal expectations. The last test instead
// reads the files back with the sparse and dense GIV readers and compares element by element. The
// extension follows from the save code, so a test has to look for the name that belongs to the
// code it passed. The error handler stays with the caller, which lets a test examine the messages
// after the call.
class SaveMat : public ScratchDir {
protected:
  // Saves `packed` for the input `name` of the scratch directory; returns the severity after.
  i8b save(error_handler &eh, const std::string &name, i8b n, const std::vector<wp> &packed, i8b code,
           wp ldet = -1.25, i8b groups = 0, wp tolerance = 1e-7) {
    // Passed by reference and changed by the saver: the file name test starts here from ehs_note
    // and expects ehs_continuation back.
    i8b severity = ehs_note;
    l_savemat(eh, dir_ + "/" + name, n, ldet, groups, packed, code, tolerance, severity);
    return severity;
  }
};

TEST_F(SaveMat, FileNamedBySaveCodeBesideTheInput) {
  // The input sits one level down, so a file written to the scratch directory itself instead of
  // beside the input would be noticed.
  std::filesystem::create_directories(dir_ + "/data");
  const std::vector<std::pair<i8b, std::string>> cases = {{-1, "giv"}, {0, "giv"},  {1, "giv"},  {2, "giv"},
                                                          {3, "sgiv"}, {4, "dgiv"}, {5, "bgiv"}, {7, "bgiv"}};
  for (const auto &[code, ext] : cases) {
    error_handler eh;
    const i8b severity = save(eh, "data/G.grm", 1, {2.0}, code);
    ASSERT_FALSE(eh.terminate) << messages(eh);
    EXPECT_TRUE(scratch_exists(dir_ + "/data/G." + ext)) << code;
    EXPECT_TRUE(has_message(eh, "G Inverse written to " + dir_ + "/data/G." + ext)) << messages(eh);
    EXPECT_EQ(eh.msg(eh.message_count).etype, ehs_note);
    EXPECT_EQ(severity, ehs_continuation);
    // Codes -1 to 2 share G.giv; a file left from the previous code would let the existence check
    // pass even if nothing was written.
    std::filesystem::remove(dir_ + "/data/G." + ext);
  }
}

TEST_F(SaveMat, SparseTextDropsSmallOffDiagonalsKeepsEveryDiagonal) {
  error_handler eh;
  // The triangle is packed by rows: (1,1), (2,1), (2,2), (3,1), (3,2), (3,3). With tolerance 1e-7
  // the 5e-8 at (2,1) and the 0 at (3,2) are dropped, -2e-7 at (3,1) stays because its absolute
  // value counts, and the zero diagonal (3,3) stays too.
  save(eh, "G.grm", 3, {2.0, 5e-8, 3.0, -2e-7, 0.0, 0.0}, 1, -1.25, 2);
  ASSERT_FALSE(eh.terminate) << messages(eh);
  EXPECT_EQ(scratch_read(dir_ + "/G.giv"), " !LDET    -1.25000000     !GROUPSDF 2\n"
                                           "      1      1    2.00000000    \n"
                                           "      2      2    3.00000000    \n"
                                           "      3      1  -0.200000000E-06\n"
                                           "      3      3    0.00000000    \n");
}

TEST_F(SaveMat, DenseTextRowsFivePerLine) {
  std::vector<wp> packed;
  // Element (i,j) is i + 0.1 j, so a value names its own position: 7.6 can only be row 7, column
  // 6.
  for (int i = 1; i <= 7; ++i)
    for (int j = 1; j <= i; ++j)
      packed.push_back(i + 0.1 * j);
  error_handler eh;
  save(eh, "G.grm", 7, packed, 2);
  ASSERT_FALSE(eh.terminate) << messages(eh);
  const std::string text = scratch_read(dir_ + "/G.giv");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), " !LDET    -1.25000000    \n");
  std::vector<std::string> lines;
  // A line is taken only when its newline is found, so an unterminated last line would make the
  // count below fall short.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  // Header, rows 1-5 on a line each, row 6 and row 7 on two lines each.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "    1.10000000    ");
  EXPECT_EQ(lines[8].size(), 5 * 18u);
  EXPECT_EQ(lines[9], "    7.60000000        7.70000000    ");
}

TEST_F(SaveMat, CodeZeroChoosesSparseWhenMoreThanHalfOfTheLastRowIsZero) {
  // Three zeros out of six elements are exactly half and leave the file dense; four tip it to
  // sparse. The other rows hold only ones, so zeros are at most 4 of the 21 elements and a rule
  // based on the whole triangle would not give this result.
  for (const int zeros : {3, 4}) {
    std::vector<wp> packed;
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= i; ++j)
        packed.push_back(i == 6 && j <= zeros ? 0.0 : 1.0);
    error_handler eh;
    save(eh, "G.grm", 6, packed, 0);
    const std::string text = scratch_read(dir_ + "/G.giv");
    // Fourteen characters cover the row and column fields of a sparse line; a dense first row
    // starts with the value 1.00000000 instead.
    const std::string second = text.substr(text.find('\n') + 1, 14);
    EXPECT_EQ(second == "      1      1", zeros == 4) << text;
  }
}

TEST_F(SaveMat, BinaryLeadRecordLengths) {
  for (const auto &[code, ext, count] : {std::tuple{3, "sgiv", 16}, std::tuple{4, "dgiv", 24}}) {
    error_handler eh;
    save(eh, "G.grm", 2, {2.0, 1.0, 3.0}, code, -1.25, 5);
    ASSERT_FALSE(eh.terminate) << messages(eh);
    const std::string bytes = scratch_read(dir_ + "/G." + ext);
    const std::int32_t size = code == 3 ? 4 : 8;
    // Two records, each between 4-byte length markers: 4+16+4 + 4+8+4 = 40 bytes for code 3 and
    // 4+24+4 + 4+16+4 = 56 for code 4. The assertion also keeps the copies below inside the
    // string.
    ASSERT_EQ(static_cast<std::int32_t>(bytes.size()), 4 + count + 4 + 4 + 2 * size + 4);
    std::int32_t head = 0, tail = 0;
    i8b groups = 0;
    std::memcpy(&head, bytes.data(), 4);
    std::memcpy(&tail, bytes.data() + 4 + count, 4);
    // The group count follows two reals of the lead record, at offset 12 or 20. Neither is a
    // multiple of 8, so the value is copied out instead of being read through a cast pointer.
    std::memcpy(&groups, bytes.data() + 4 + 2 * size, 8);
    EXPECT_EQ(head, count);
    EXPECT_EQ(tail, count);
    EXPECT_EQ(groups, 5);
  }
}

TEST_F(SaveMat, FailuresLeaveNoNoteAndNoFile) {
  {
    error_handler eh;
    // No directory of that name is created, so opening the output has to fail.
    save(eh, "missing/G.grm", 1, {2.0}, 1);
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has_message(eh, "unable to open file " + dir_ + "/missing/G.giv")) << messages(eh);
    EXPECT_FALSE(has_message(eh, "G Inverse written to"));
  }
  // A full device: the writes or the close fail.
  std::filesystem::create_symlink("/dev/full", dir_ + "/F.giv");
  {
    error_handler eh;
    // 20100 values of 18 characters make over 360 kB of text, enough to overflow an ordinary
    // stream buffer before the close.
    std::vector<wp> packed(200 * 201 / 2, 1.5);
    save(eh, "F.grm", 200, packed, 2);
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has_message(eh, "error writing to " + dir_ + "/F.giv")) << messages(eh);
    EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_io);
    EXPECT_FALSE(has_message(eh, "G Inverse written to"));
  }
}

// ---- round trips ----

// Reads a saved inverse back as the already-inverse path does: the sparse reader first, the dense
// reader when the file is not sparse text. Returns the full lower triangle, packed.
std::vector<wp> read_back(error_handler &eh, const std::string &path, i8b n, wp &ldet, i8b &groups) {
  grm_matrix_read m;
  i8b dense = 0;
  bool substituted = false;
  groups = 0;
  l_getgiv_read_sparse_giv(eh, 0.0, dense, groups, substituted, 0, path, ldet, m);
  // Zeros stand for the elements that a sparse file does not list.
  std::vector<wp> packed(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  if (dense == 0) {
    // Rows, columns and k count from 1: element (3,1) goes to 3*2/2 + 1 - 1 = 3, the fourth place
    // of the vector.
    EXPECT_EQ(m.order, n);
    for (i8b k = 1; k <= m.nnz; ++k)
      packed[static_cast<std::size_t>(m.rows(k) * (m.rows(k) - 1) / 2 + m.cols(k) - 1)] = m.values(k);
    return packed;
  }
  l_getgiv_read_dense_giv(eh, 0.0, dense, groups, substituted, 0, path, ldet, m);
  EXPECT_EQ(m.order, n);
  // A wrong order is reported above without stopping, so the smaller triangle bounds the copy and
  // keeps it inside `packed`.
  for (i8b k = 1; k <= std::min<i8b>(m.order * (m.order + 1) / 2, n * (n + 1) / 2); ++k)
    packed[static_cast<std::size_t>(k - 1)] = m.values(k);
  return packed;
}

TEST_F(SaveMat, RandomInversesReadBackBySaveCode) {
  std::mt19937_64 rng(82);
  std::uniform_real_distribution<wp> u(-3.0, 3.0);
  // Larger than the 5e-4 planted below, so that the sparse form has non-zero values to drop.
  const wp tolerance = 1e-3;
  for (const i8b n : {1, 2, 3, 7, 20, 60}) {
    std::vector<wp> packed;
    for (i8b i = 1; i <= n; ++i)
      for (i8b j = 1; j <= i; ++j) {
        // Diagonals become 4 + r, between 1 and 7, well above the tolerance. About a quarter of
        // the off-diagonals become 0, a twelfth 5e-4, and the rest are scaled by 1e-4 to 1e4
        // according to (i + j) % 9.
        const wp r = u(rng);
        // Zeros, values at or below the tolerance, small and large magnitudes.
        packed.push_back(j == i     ? 4.0 + r
                         : r > 1.5  ? 0.0
                         : r < -2.5 ? 5e-4
                                    : r * std::pow(10.0, (i + j) % 9 - 4));
      }
    const wp ldet = u(rng) * 100;
    // Gives 1, 2, 3, 3, 0, 0 for the six orders, so files without groups are read back as well.
    const i8b groups = static_cast<i8b>(n % 4);
    for (i8b code = 0; code <= 5; ++code) {
      SCOPED_TRACE("order " + std::to_string(n) + " code " + std::to_string(code));
      error_handler eh;
      save(eh, "R.grm", n, packed, code, ldet, groups, tolerance);
      ASSERT_FALSE(eh.terminate) << messages(eh);
      const std::string ext = code <= 2 ? "giv" : code == 3 ? "sgiv" : code == 4 ? "dgiv" : "bgiv";
      wp ldet_read = 0.0;
      i8b groups_read = 0;
      error_handler er;
      const std::vector<wp> back = read_back(er, dir_ + "/R." + ext, n, ldet_read, groups_read);
      ASSERT_FALSE(er.terminate) << messages(er);
      EXPECT_EQ(groups_read, groups);
      // Code 4 must return the double unchanged and codes 3 and 5 the value rounded to single
      // precision. Text carries nine significant digits, so rounding costs at most 5e-9 of the
      // value; a wanted 0 leaves no margin and must come back as exactly 0.
      const auto expect_near = [&](wp got, wp want) {
        if (code == 4)
          EXPECT_EQ(got, want);
        else if (code >= 3)
          EXPECT_EQ(got, static_cast<wp>(static_cast<rp>(want)));
        else
          EXPECT_NEAR(got, want, 5e-9 * std::abs(want));
      };
      expect_near(ldet_read, ldet);
      for (i8b i = 1, k = 0; i <= n; ++i)
        for (i8b j = 1; j <= i; ++j, ++k) {
          wp want = packed[static_cast<std::size_t>(k)];
          // The sparse text form leaves out what the tolerance drops.
          const bool sparse_text =
              code == 1 ||
              (code <= 0 && scratch_read(dir_ + "/R.giv").find("      1      1") != std::string::npos);
          // Diagonals are exempt, as the saver keeps them whatever their size. The dense and
          // binary forms must still return the small values.
          if (sparse_text && j < i && std::abs(want) <= tolerance)
            want = 0.0;
          expect_near(back[static_cast<std::size_t>(k)], want);
        }
    }
  }
}

} // namespace
} // namespace getgiv_savemat_test
} // namespace ondrel
