// The coefficient dumps of iteration 1: the text and binary files of the equations as assembled, as
// placed into the fill pattern, the equation order and the absorbed factor, read back byte by byte
// (framed records parsed here) and compared with the equations held densely in the test.
#include "../../foundation/scratch_dir.hpp"
#include "engine/solver/coefficient_dumps.hpp"
#include "engine/solver/k7vxij.hpp"
#include "mme_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

namespace coefficient_dumps_test {

using namespace ondrel;
using namespace ondrel::solver_test;

namespace {

// The framed records of an unformatted sequential file.
std::vector<std::string> records_of(const std::string &path) {
  const std::string bytes = scratch_read(path);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    std::int32_t head = 0, tail = 0;
    std::memcpy(&head, bytes.data() + at, 4);
    EXPECT_LE(at + 8 + static_cast<std::size_t>(head), bytes.size()) << path;
    if (at + 8 + static_cast<std::size_t>(head) > bytes.size())
      break;
    std::memcpy(&tail, bytes.data() + at + 4 + head, 4);
    EXPECT_EQ(head, tail) << path;
    out.push_back(bytes.substr(at + 4, static_cast<std::size_t>(head)));
    at += 8 + static_cast<std::size_t>(head);
  }
  EXPECT_EQ(at, bytes.size()) << path;
  return out;
}

i8b int_at(const std::string &r, std::size_t word) {
  i8b v = 0;
  std::memcpy(&v, r.data() + 8 * word, 8);
  return v;
}
double real_at(const std::string &r, std::size_t word) {
  double v = 0;
  std::memcpy(&v, r.data() + 8 * word, 8);
  return v;
}
std::vector<i8b> ints(const std::string &r) {
  std::vector<i8b> v(r.size() / 8);
  for (std::size_t k = 0; k < v.size(); ++k)
    v[k] = int_at(r, k);
  return v;
}
std::vector<double> reals(const std::string &r) {
  std::vector<double> v(r.size() / 8);
  for (std::size_t k = 0; k < v.size(); ++k)
    v[k] = real_at(r, k);
  return v;
}
// A record of a count (at word `from`) followed by (column, value) pairs.
using pairs = std::vector<std::pair<i8b, double>>;
pairs pairs_of(const std::string &r, std::size_t from) {
  const i8b n = int_at(r, from);
  EXPECT_EQ(r.size(), 8 * (from + 1 + 2 * static_cast<std::size_t>(n)));
  pairs v;
  for (i8b k = 0; k < n; ++k)
    v.emplace_back(int_at(r, from + 1 + 2 * static_cast<std::size_t>(k)),
                   real_at(r, from + 2 + 2 * static_cast<std::size_t>(k)));
  return v;
}

// NDENSE 3, N 8: row 5 has its head only (but rows after it have cells), row 8 has its head only
// and lies past the last row with cells (m = 7). A value of 1e-120 needs a three-digit exponent.
mme small_equations() {
  mme m(8, 3);
  m.set(1, 1, 100.0);
  m.set(2, 1, 1.5);
  m.set(2, 2, 4.0);
  m.set(3, 1, -2.25);
  m.set(3, 2, 1e-120);
  m.set(3, 3, 5.0);
  m.set(4, 1, 3.0);
  m.set(4, 2, 0.25);
  m.set(4, 4, 6.0);
  m.a[m.ix(5, 1)] = m.a[m.ix(1, 5)] = 7.0; // right-hand side of a row without coefficients
  m.set(6, 1, -1.0);
  m.set(6, 3, 1.234567890123457);
  m.set(6, 4, -0.125);
  m.set(6, 6, 8.0);
  m.set(7, 1, 2.0);
  m.set(7, 7, 9.0);
  m.a[m.ix(8, 1)] = m.a[m.ix(1, 8)] = 11.0;
  return m;
}

// The working matrix by position as dumped after a pass: each coefficient as assembled (fill holds
// zeros), every assembled coefficient present, a row of more than 1000 slots in records of 1000 and the
// rest; the right-hand sides in the CPXY file.
void expect_pattern_dump(const std::string &job, const mme &m, const pass &p) {
  auto eq = [&](i8b r) { return r <= m.NDENSE ? r : p.f.IORD(2, r); };
  const std::vector<std::string> cp = records_of(job + "_CPMAT.bin");
  ASSERT_GE(cp.size(), 1u);
  EXPECT_EQ(ints(cp[0]),
            (std::vector<i8b>{m.NDENSE - 1, m.N - 1, m.NDENSE * (m.NDENSE - 1) / 2 + p.store.LX}));
  std::size_t k = 1;
  for (i8b j = 2; j <= m.NDENSE; ++j, ++k) {
    const pairs row = pairs_of(cp[k], 0);
    ASSERT_EQ(row.size(), static_cast<std::size_t>(j - 1));
    for (i8b c = 2; c <= j; ++c)
      EXPECT_EQ(row[static_cast<std::size_t>(c - 2)], (std::pair<i8b, double>{c - 1, m.at(j, c)}));
  }
  for (i8b r = m.NDENSE + 1; r <= m.N; ++r) {
    const i8b slots = p.f.S(r + 1) - p.f.S(r) - 1;
    std::map<i8b, double> row;
    for (i8b left = slots; left > 0; left -= 1000, ++k) {
      ASSERT_LT(k, cp.size());
      const pairs part = pairs_of(cp[k], 0);
      EXPECT_EQ(static_cast<i8b>(part.size()), std::min<i8b>(left, 1000)) << "row " << r;
      for (const auto &[col, v] : part)
        row[col + 1] = v;
    }
    for (const auto &[col, v] : row)
      EXPECT_EQ(v, m.at(eq(r), eq(col))) << r << " " << col;
    for (i8b c = 2; c <= r; ++c)
      if (m.assembled(eq(r), eq(c))) {
        EXPECT_TRUE(row.count(c)) << "row " << r << " lost column " << c;
      }
  }
  EXPECT_EQ(k, cp.size());
  const std::vector<std::string> xy = records_of(job + "_CPXY.bin");
  ASSERT_EQ(xy.size(), static_cast<std::size_t>(1 + (m.N - 1 + 999) / 1000));
  EXPECT_EQ(reals(xy[0]), (std::vector<double>{m.at(1, 1)}));
  std::vector<double> rhs;
  for (std::size_t q = 1; q < xy.size(); ++q) {
    const std::vector<double> part = reals(xy[q]);
    rhs.insert(rhs.end(), part.begin(), part.end());
  }
  ASSERT_EQ(rhs.size(), static_cast<std::size_t>(m.N - 1));
  for (i8b r = 2; r <= m.N; ++r)
    EXPECT_EQ(rhs[static_cast<std::size_t>(r - 2)], m.at(eq(r), 1)) << r;
}

class coefficient_dumps : public ScratchDir {
protected:
  const std::string &job() const { return job_; }
  void SetUp() override {
    ScratchDir::SetUp();
    std::filesystem::create_directory(dir_ + "/run");
    job_ = dir_ + "/run/job";
  }
  std::string job_; // the controls view it
  std::string at(const std::string &name) const { return dir_ + "/run/" + name; }
};

} // namespace

TEST(coefficient_dump_fields, IntegerAndValueFieldsHaveTheirFixedWidths) {
  const struct {
    double v;
    const char *text;
  } values[] = {
      {1.234567890123457, "0.1234567890123457D+01"},
      {-0.125, "-0.1250000000000000D+00"},
      {0.0, "0.0000000000000000D+00"},
      {1e-120, "0.1000000000000000-119"},
      {-2.5e150, "-0.2500000000000000+151"},
      {9.99999999999999999, "0.1000000000000000D+02"},
      {1e-100, "0.1000000000000000D-99"},
      {123456.0, "0.1234560000000000D+06"},
  };
  for (const auto &c : values) {
    char field[32];
    dump_value_field(c.v, field);
    const std::string s(field, 32);
    EXPECT_EQ(s, std::string(32 - std::strlen(c.text), ' ') + c.text) << c.v;
  }
  const struct {
    i8b v;
    const char *text;
  } integers[] = {{0, "       0"},         {-1, "      -1"},       {12345678, "12345678"},
                  {123456789, "********"}, {-9999999, "-9999999"}, {-10000000, "********"}};
  for (const auto &c : integers) {
    std::string s;
    dump_integer_field(c.v, s);
    EXPECT_EQ(s, c.text) << c.v;
  }
}

TEST(coefficient_dump_fields, LastRowWithCellsAndTheFolderOfTheJobPath) {
  const mme m = small_equations();
  const sparse_mtx_llist store = make_store(m);
  EXPECT_EQ(dump_last_row(store, 3, 8), 7);
  mme empty(5, 2);
  empty.set(1, 1, 1.0);
  EXPECT_EQ(dump_last_row(make_store(empty), 2, 5), 2); // no cells: the dense part alone
  EXPECT_EQ(dump_folder("job"), "");
  EXPECT_EQ(dump_folder("out/job  "), "out/");
  EXPECT_EQ(dump_folder("/job"), "/");
}

TEST_F(coefficient_dumps, TextDumpGolden) {
  const mme m = small_equations();
  const farray1<wp> C = packed_dense(m);
  const sparse_mtx_llist store = make_store(m);
  ASSERT_EQ(store.LX, 11);
  error_handler eh;
  cwrite(eh, job(), C, store, 3, 8, -1);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(eh.message_count, 0);
  const std::string cmat = "6  6  14  -1\n"
                           "       1       1          0.4000000000000000D+01\n"
                           "       2       1          0.1000000000000000-119\n"
                           "       2       2          0.5000000000000000D+01\n"
                           "       3       1          0.2500000000000000D+00\n"
                           "       3       3          0.6000000000000000D+01\n"
                           "       5       2          0.1234567890123457D+01\n"
                           "       5       3         -0.1250000000000000D+00\n"
                           "       5       5          0.8000000000000000D+01\n"
                           "       6       6          0.9000000000000000D+01\n";
  EXPECT_EQ(scratch_read(at("CMAT.RCV")), cmat);
  const std::string rhs = "          0.1000000000000000D+03\n"
                          "          0.1500000000000000D+01\n"
                          "         -0.2250000000000000D+01\n"
                          "          0.3000000000000000D+01\n"
                          "          0.7000000000000000D+01\n"
                          "         -0.1000000000000000D+01\n"
                          "          0.2000000000000000D+01\n";
  EXPECT_EQ(scratch_read(at("RHS.TXT")), rhs);
  EXPECT_FALSE(scratch_exists("CMAT.RCV")); // never the working directory
}

TEST_F(coefficient_dumps, BinaryDumpGolden) {
  const mme m = small_equations();
  const farray1<wp> C = packed_dense(m);
  const sparse_mtx_llist store = make_store(m);
  error_handler eh;
  cwrite(eh, job(), C, store, 3, 8, 15); // control 15: file number 1
  ASSERT_FALSE(eh.terminate);
  const std::vector<std::string> r = records_of(at("CMAT_1.bin"));
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(ints(r[0]), (std::vector<i8b>{2, 6, 14}));
  EXPECT_EQ(pairs_of(r[1], 0), (pairs{{1, 4.0}}));
  EXPECT_EQ(pairs_of(r[2], 0), (pairs{{1, 1e-120}, {2, 5.0}}));
  EXPECT_EQ(pairs_of(r[3], 0), (pairs{{1, 0.25}, {3, 6.0}}));
  EXPECT_EQ(pairs_of(r[4], 0), (pairs{{4, 0.0}})); // head only
  EXPECT_EQ(pairs_of(r[5], 0), (pairs{{2, 1.234567890123457}, {3, -0.125}, {5, 8.0}}));
  EXPECT_EQ(pairs_of(r[6], 0), (pairs{{6, 9.0}}));
  const std::vector<std::string> xy = records_of(at("CXY_1.bin"));
  ASSERT_EQ(xy.size(), 2u);
  EXPECT_EQ(reals(xy[0]), (std::vector<double>{100.0}));
  EXPECT_EQ(reals(xy[1]), (std::vector<double>{1.5, -2.25, 3.0, 7.0, -1.0, 2.0}));
  EXPECT_FALSE(scratch_exists(at("CMAT.RCV")));
}

// Rows of exactly 1000 and of 1001 cells, the dense part the data row alone.
TEST_F(coefficient_dumps, LongRowsSplitIntoRecordsOfAThousand) {
  const i8b N = 1003;
  mme m(N, 1);
  m.set(1, 1, 1.0);
  for (i8b j = 2; j <= 1001; ++j)
    m.set(1002, j, static_cast<double>(j));
  for (i8b j = 2; j <= 1002; ++j)
    m.set(1003, j, -static_cast<double>(j));
  for (i8b e = 2; e <= N; ++e)
    m.a[m.ix(e, 1)] = m.a[m.ix(1, e)] = 0.5 * static_cast<double>(e);
  const farray1<wp> C = packed_dense(m);
  const sparse_mtx_llist store = make_store(m);
  error_handler eh;
  cwrite(eh, job(), C, store, 1, N, 3);
  ASSERT_FALSE(eh.terminate);
  const std::vector<std::string> r = records_of(at("CMAT_0.bin"));
  // header, 1000 head-only rows 2..1001, row 1002 in one record, row 1003 in two
  ASSERT_EQ(r.size(), 1u + 1000u + 1u + 2u);
  EXPECT_EQ(ints(r[0]), (std::vector<i8b>{0, 1002, store.LX}));
  EXPECT_EQ(pairs_of(r[1], 0), (pairs{{1, 0.0}}));
  const pairs full = pairs_of(r[1001], 0);
  ASSERT_EQ(full.size(), 1000u);
  EXPECT_EQ(full.front(), (std::pair<i8b, double>{1, 2.0}));
  EXPECT_EQ(full.back(), (std::pair<i8b, double>{1000, 1001.0}));
  EXPECT_EQ(pairs_of(r[1002], 0).size(), 1000u);
  EXPECT_EQ(pairs_of(r[1003], 0), (pairs{{1001, -1002.0}}));
  const std::vector<std::string> xy = records_of(at("CXY_0.bin"));
  ASSERT_EQ(xy.size(), 3u);
  EXPECT_EQ(reals(xy[0]), (std::vector<double>{1.0}));
  const std::vector<double> a = reals(xy[1]), b = reals(xy[2]);
  ASSERT_EQ(a.size(), 1000u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a.front(), 1.0);
  EXPECT_EQ(b.back(), 0.5 * 1003.0);
}

// The pattern dump and the equation order after the working matrix is placed, and the factor after
// the absorption, from one pass of the formation driver in a job folder.
TEST_F(coefficient_dumps, PatternOrderAndFactorAgreeWithTheDenseEquations) {
  std::mt19937_64 rng(128);
  const mme m = random_mme(rng, 40, 4, 0.12);
  const std::vector<i8b> order = shuffled_order(rng, m);
  pass p(m, order);
  p.ctl.write_files = true;
  p.ctl.job_path = job();
  p.ctl.dumps = {0, 1, 1};
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  EXPECT_EQ(p.eh.message_count, 0);
  auto eq = [&](i8b r) { return r <= m.NDENSE ? r : p.f.IORD(2, r); };

  expect_pattern_dump(job(), m, p);

  // The equation order, twice.
  for (const std::string &file : {job() + "_CaEqnOrder.bin", at("CaEqnOrder.bin")}) {
    const std::vector<std::string> o = records_of(file);
    ASSERT_EQ(o.size(), 1u) << file;
    const std::vector<i8b> v = ints(o[0]);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(m.N - 1));
    for (i8b r = 2; r <= m.N; ++r)
      EXPECT_EQ(v[static_cast<std::size_t>(r - 2)], eq(r) - 1);
  }

  // The factor: each sparse row r holds, under each column, the element left after the rows above
  // it are eliminated densely here; the values agree with the store's own look-up as well.
  const std::vector<std::string> ca = records_of(at("CaMAT.bin"));
  ASSERT_EQ(ca.size(), static_cast<std::size_t>(m.N));
  EXPECT_EQ(ints(ca[0]),
            (std::vector<i8b>{m.NDENSE - 1, m.N - 1,
                              m.NDENSE * (m.NDENSE + 1) / 2 + p.f.LAKEYM(m.N) - p.f.LAKEYM(m.NDENSE)}));
  const i8b N = m.N;
  std::vector<double> A(static_cast<std::size_t>((N + 1) * (N + 1)), 0.0);
  auto a = [&](i8b i, i8b c) -> double & { return A[static_cast<std::size_t>(i * (N + 1) + c)]; };
  for (i8b i = 1; i <= N; ++i)
    for (i8b c = 1; c <= i; ++c)
      a(i, c) = m.at(eq(i), eq(c));
  double scale = 0.0;
  for (i8b i = 2; i <= N; ++i)
    scale = std::max(scale, std::abs(a(i, i)));
  for (i8b r = N; r > m.NDENSE; --r) {
    const std::string &row_rec = ca[static_cast<std::size_t>(r - 1)];
    ASSERT_EQ(int_at(row_rec, 0), r - 1);
    const pairs row = pairs_of(row_rec, 1);
    EXPECT_EQ(static_cast<i8b>(row.size()), p.f.LAKEYM(r) - p.f.LAKEYM(r - 1) - 1);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.back().first, 0); // the right-hand side last
    i8b pos = p.f.LAKEYM(r);
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
      error_handler e2;
      EXPECT_EQ(it->second, k7vxij(e2, p.f.SMTX_A, pos, it->first + 1));
      EXPECT_NEAR(it->second, a(r, it->first + 1), 1e-10 * scale)
          << "row " << r << " column " << it->first + 1;
    }
    if (p.f.D(r) == 0.0)
      continue;
    for (i8b i = 1; i < r; ++i)
      for (i8b c = 1; c <= i; ++c)
        a(i, c) -= a(r, i) * a(r, c) / a(r, r);
  }
  // The dense rows as absorbed: what is left of the dense part after every sparse row.
  for (i8b j = 2; j <= m.NDENSE; ++j) {
    const std::string &rec = ca[static_cast<std::size_t>(j - 1)];
    ASSERT_EQ(int_at(rec, 0), j - 1);
    const pairs row = pairs_of(rec, 1);
    ASSERT_EQ(row.size(), static_cast<std::size_t>(j - 1));
    for (i8b c = 2; c <= j; ++c)
      EXPECT_EQ(row[static_cast<std::size_t>(c - 2)].second, p.C(j * (j - 1) / 2 + c));
  }
}

// A hub equation coupled with every other one, placed last: its row of the working matrix holds more
// than 1000 slots and goes out in two records.
TEST_F(coefficient_dumps, PatternRowsLongerThanAThousandSlots) {
  const i8b N = 1010;
  mme m(N, 1);
  m.set(1, 1, 1e6);
  for (i8b e = 2; e < N; ++e) {
    m.set(e, e, 4.0);
    m.set(N, e, 0.001 * static_cast<double>(e % 7 + 1));
    m.set(e, 1, static_cast<double>(e));
  }
  m.set(N, N, 5.0);
  m.set(N, 1, 1.0);
  std::vector<i8b> order;
  for (i8b e = 2; e <= N; ++e)
    order.push_back(e);
  pass p(m, order);
  p.ctl.write_files = true;
  p.ctl.job_path = job();
  p.ctl.dumps = {0, 1, 0};
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  ASSERT_GT(p.f.S(N + 1) - p.f.S(N) - 1, 1000);
  expect_pattern_dump(job(), m, p);
  EXPECT_FALSE(scratch_exists(at("CaMAT.bin")));
}

// A row of a single factor entry gives (r - 1, 0); the order file of N < 2 exists without records.
TEST_F(coefficient_dumps, SingleEntryRowsAndNoOrderToWrite) {
  mme m(4, 1);
  m.set(1, 1, 10.0);
  m.set(2, 2, 2.0);
  m.set(2, 1, 1.0);
  m.set(3, 3, 3.0);
  m.set(3, 1, 1.0);
  m.a[m.ix(4, 1)] = m.a[m.ix(1, 4)] = 0.5; // no coefficients: one factor entry
  pass p(m, {2, 3, 4});
  p.ctl.write_files = true;
  p.ctl.job_path = job();
  p.ctl.dumps = {0, 0, 1};
  p.run(m);
  ASSERT_FALSE(p.eh.terminate);
  const std::vector<std::string> ca = records_of(at("CaMAT.bin"));
  ASSERT_EQ(ca.size(), 4u);
  EXPECT_EQ(ints(ca[3]), (std::vector<i8b>{3, 0}));
  EXPECT_FALSE(scratch_exists(job() + "_CPMAT.bin")); // not asked for
  error_handler eh;
  farray2<i8b> IORD(1, 2, 1, 1);
  ceowrite(eh, job() + "_one", IORD, 1);
  ASSERT_FALSE(eh.terminate);
  EXPECT_TRUE(scratch_exists(job() + "_one_CaEqnOrder.bin"));
  EXPECT_EQ(scratch_read(job() + "_one_CaEqnOrder.bin"), "");
}

// Who asks for a dump: a job that writes files, in iteration 1, by its controls or the marker file
// "cmat.rcv" in its folder; a job without files never, and without a word.
TEST_F(coefficient_dumps, OnlyAJobThatWritesFilesDumpsAndOnlyInIterationOne) {
  std::mt19937_64 rng(7);
  const mme m = random_mme(rng, 12, 2, 0.3);
  const std::vector<i8b> order = shuffled_order(rng, m);
  const std::vector<std::string> all = {"CMAT.RCV",           "RHS.TXT",   "job_CPMAT.bin", "job_CPXY.bin",
                                        "job_CaEqnOrder.bin", "CaMAT.bin", "CaEqnOrder.bin"};
  auto none_written = [&] {
    for (const std::string &f : all)
      EXPECT_FALSE(scratch_exists(at(f))) << f;
  };
  const struct {
    bool write_files;
    i8b iteration;
    bool marker;
    std::array<i8b, 3> dumps;
    bool text_dump;
  } cases[] = {
      {true, 1, true, {0, 0, 0}, true},    {true, 1, false, {0, 0, 0}, false},
      {true, 2, true, {0, 0, 0}, false},   {true, 2, false, {-1, 1, 1}, false},
      {false, 1, true, {-1, 1, 1}, false}, {false, 1, true, {0, 0, 0}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.write_files << " " << c.iteration << " " << c.marker);
    std::filesystem::remove_all(dir_ + "/run");
    std::filesystem::create_directory(dir_ + "/run");
    if (c.marker)
      file("run/cmat.rcv", "");
    pass p(m, order);
    p.ctl.write_files = c.write_files;
    p.ctl.job_path = job();
    p.ctl.iteration = c.iteration;
    p.ctl.dumps = c.dumps;
    p.run(m);
    ASSERT_FALSE(p.eh.terminate);
    EXPECT_EQ(p.eh.message_count, 0);
    if (c.text_dump) {
      EXPECT_EQ(p.ctl.dumps[0], -1);
      EXPECT_EQ(scratch_lines(scratch_read(at("RHS.TXT"))).size(), static_cast<std::size_t>(m.N));
      EXPECT_TRUE(scratch_exists(at("CMAT.RCV")));
    } else {
      EXPECT_EQ(p.ctl.dumps[0], c.dumps[0]);
      none_written();
    }
  }
  EXPECT_FALSE(scratch_exists("CMAT.RCV"));
  EXPECT_FALSE(scratch_exists("RHS.TXT"));
}

// Files that cannot be opened or written: each writer names its file and stops the run.
TEST_F(coefficient_dumps, UnopenableAndUnwritableFilesAreTerminatingErrors) {
  const mme m = small_equations();
  const farray1<wp> C = packed_dense(m);
  const sparse_mtx_llist store = make_store(m);
  farray2<i8b> IORD = make_iord(m, {4, 5, 6, 7, 8});
  working_matrix IL;
  const farray1<i8b> S = filled<i8b>(1, 9, 1);
  const farray1<i8b> LAKEYM = filled<i8b>(1, 8, 0);
  sparse_mtx_llist factor;
  const std::string gone = dir_ + "/missing/job";
  const struct {
    const char *what;
    std::function<void(error_handler &, const std::string &)> write;
    std::string expected;
  } cases[] = {
      {"text", [&](error_handler &eh, const std::string &j) { cwrite(eh, j, C, store, 3, 8, -1); },
       "unable to open file CMAT.RCV"},
      {"binary", [&](error_handler &eh, const std::string &j) { cwrite(eh, j, C, store, 3, 8, 1); },
       "unable to open file CMAT_0.bin"},
      {"pattern", [&](error_handler &eh, const std::string &j) { cpwrite(eh, j, C, store, IL, 3, 8, S); },
       "unable to open file " + gone + "_CPMAT.bin"},
      {"order", [&](error_handler &eh, const std::string &j) { ceowrite(eh, j, IORD, 8); },
       "unable to open file " + gone + "_CaEqnOrder.bin"},
      {"factor",
       [&](error_handler &eh, const std::string &j) { cawrite(eh, j, C, factor, 3, 3, LAKEYM, IORD); },
       "unable to open file " + dir_ + "/missing/CaMAT.bin"},
  };
  for (const auto &c : cases) {
    error_handler eh;
    c.write(eh, gone);
    EXPECT_TRUE(eh.terminate) << c.what;
    ASSERT_GE(eh.message_count, 1) << c.what;
    EXPECT_EQ(eh.msg(1).message, c.expected);
    EXPECT_EQ(eh.msg(1).etype, ehs_error);
  }
  // The second text file cannot be opened: the first is closed, the message names the second.
  std::filesystem::create_directory(at("RHS.TXT"));
  {
    error_handler eh;
    cwrite(eh, job(), C, store, 3, 8, -1);
    EXPECT_TRUE(eh.terminate);
    ASSERT_GE(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, "unable to open file RHS.TXT");
  }
  // A device that takes no bytes: the write fails and is reported, never left as a short file.
  std::filesystem::create_symlink("/dev/full", at("CaMAT.bin"));
  {
    error_handler eh;
    cawrite(eh, job(), C, factor, 3, 3, LAKEYM, IORD);
    EXPECT_TRUE(eh.terminate);
    ASSERT_GE(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, "unable to write file " + at("CaMAT.bin"));
    EXPECT_FALSE(scratch_exists(at("CaEqnOrder.bin")));
  }
}

} // namespace coefficient_dumps_test
