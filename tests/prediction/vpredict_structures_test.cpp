// K, M, S and V statements on the ten-parameter working set: coefficient vectors, k S k' forms of a
// 4 x 4 symmetric matrix held in parameters 1..10, square roots, and the CORUH and XFA expansions.
// Every appended value and every VVP entry is checked against the function written out here, by the
// delta method with gradients by central differences.
#include "vpredict_evaluator_fixture.hpp"

#include "foundation/text_compare.hpp"

#include <array>

namespace ondrel {
namespace vpredict_structures_test {
namespace {

using namespace vpredict_testing;

const std::string parse = "failed to parse VPREDICT statement: ";

// S(r, c) of the matrix whose lower triangle, row by row, is parameters first.., from x.
double s_of(const vec &x, int first, int r, int c) {
  if (r < c)
    std::swap(r, c);
  return x[static_cast<std::size_t>(first - 1 + r * (r - 1) / 2 + c - 1)];
}

// k_m S_ij k_n' with blocks of g rows, written from its definition.
function_of_theta form(vec km, vec kn, int i, int j, int first = 1) {
  return [=](const vec &x) {
    const int g = static_cast<int>(km.size());
    double v = 0.0;
    for (int a = 1; a <= g; ++a)
      for (int b = 1; b <= g; ++b)
        v += km[a - 1] * s_of(x, first, (i - 1) * g + a, (j - 1) * g + b) * kn[b - 1];
    return v;
  };
}

std::vector<function_of_theta> the_parameters() {
  std::vector<function_of_theta> f;
  for (int i = 1; i <= n0; ++i)
    f.push_back(t(i));
  return f;
}

std::vector<std::string> inserted(const evaluator &e) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= e.pvc.line_inserts.n_inserts; ++i)
    out.push_back(e.pvc.line_inserts.inserts(i).txt);
  return out;
}

TEST(VpredictKvectors, StoredGrownAndRead) {
  evaluator e;
  e.run("K k1 1 0 -1");
  e.run("K k2 1:2");
  ASSERT_EQ(e.eh.message_count, 0) << e.messages()[0];
  EXPECT_EQ(e.kv.nk, 2);
  EXPECT_EQ(e.kv.kcoef(1, 1), 3.0);
  EXPECT_EQ(e.kv.kcoef(2, 1), 1.0);
  EXPECT_EQ(e.kv.kcoef(3, 1), 0.0);
  EXPECT_EQ(e.kv.kcoef(4, 1), -1.0);
  EXPECT_EQ(e.kv.kcoef(1, 2), 2.0);
  EXPECT_EQ(e.kv.kcoef(2, 2), 1.0);
  EXPECT_EQ(e.kv.kcoef(3, 2), -2.0);
  EXPECT_EQ(std::string(rtrim_view(e.kv.klabels(2))), "k2");
  EXPECT_EQ(e.pvc.nrows, 0);
  EXPECT_EQ(e.w.npar, n0);
  // The 21st vector grows the store past its first 20 columns and keeps every earlier vector.
  for (int k = 3; k <= 21; ++k)
    e.run("K v" + std::to_string(k) + " " + std::to_string(k));
  EXPECT_EQ(e.kv.nk, 21);
  EXPECT_GE(e.kv.kcoef.ubound(2), 21);
  EXPECT_EQ(e.kv.kcoef(4, 1), -1.0);
  for (int k = 3; k <= 21; ++k) {
    EXPECT_EQ(e.kv.kcoef(1, k), 1.0);
    EXPECT_EQ(e.kv.kcoef(2, k), k);
  }
}

// The variants of k S k' on the 4 x 4 matrix in parameters 1..10, their rows in order, their
// heading lines, and every appended VVP entry (forms of the same statement included).
TEST(VpredictKsigmak, FormsAgainstTheirDefinition) {
  const vec a = {1.0, -0.5, 2.0, 0.25}, b = {0.5, 1.5, -1.0, 2.0}, c = {-1.0, 0.5, 0.5, 3.0};
  const vec p = {1.0, -2.0}, q = {0.5, 3.0};
  struct ksk_case {
    std::vector<std::string> vectors; // K statements
    std::string statement;
    i8b diagonal;
    std::vector<std::pair<std::string, function_of_theta>> rows; // LABEL, function
    std::vector<std::string> heading;
  };
  auto kstate = [](const vec &k, const char *name) {
    std::string s = std::string("K ") + name;
    for (double x : k)
      s += " " + std::to_string(x);
    return s;
  };
  const std::vector<ksk_case> cases = {
      {{kstate(a, "ka")}, "M m 1 1:10", 0, {{"m", form(a, a, 1, 1)}},
       {"Calculating k S k'  where k is ka and S is s1"}},
      {{kstate(a, "ka")}, "M m 1 1:10", 1, {{"m", form(a, a, 1, 1)}},
       {"Calculating k S k'  where k is ka and S is s1"}},
      {{kstate(a, "ka"), kstate(b, "kb"), kstate(c, "kc")},
       "M m 1:3 1:10",
       0,
       {{"m m = 1 n = 1", form(a, a, 1, 1)},
        {"m m = 2 n = 1", form(b, a, 1, 1)},
        {"m m = 2 n = 2", form(b, b, 1, 1)},
        {"m m = 3 n = 1", form(c, a, 1, 1)},
        {"m m = 3 n = 2", form(c, b, 1, 1)},
        {"m m = 3 n = 3", form(c, c, 1, 1)}},
       {"Calculating k_m S k_n'  for 3 row vectors (k, ka...) and matrix S (s1)"}},
      {{kstate(a, "ka"), kstate(b, "kb")},
       "M m 1:2 1:10",
       1,
       {{"m m = 1", form(a, a, 1, 1)}, {"m m = 2", form(b, b, 1, 1)}},
       {"Calculating k_m S k_m'  for 2 row vectors (k, ka...) and matrix S (s1)"}},
      {{kstate(p, "kp")},
       "M m 1 1:10",
       0,
       {{"m i = 1 j = 1", form(p, p, 1, 1)}, {"m i = 2 j = 1", form(p, p, 2, 1)}, {"m i = 2 j = 2", form(p, p, 2, 2)}},
       {"Calculating k S_ij k'  where k (kp) is applied to each (2x2) block (ij) of S (s1)"}},
      {{kstate(p, "kp")},
       "M m 1 1:10",
       1,
       {{"m i = 1", form(p, p, 1, 1)}, {"m i = 2", form(p, p, 2, 2)}},
       {"Calculating k S_ii k'  where k (kp) is applied to each diagonal block (ii) of S (s1)"}},
      {{kstate(p, "kp"), kstate(q, "kq")},
       "M m 1:2 1:10",
       1,
       {{"m i = 1 m = 1", form(p, p, 1, 1)},
        {"m i = 1 m = 2", form(q, q, 1, 1)},
        {"m i = 2 m = 1", form(p, p, 2, 2)},
        {"m i = 2 m = 2", form(q, q, 2, 2)}},
       {"Calculating k_m S_ii k_m'  where 2 row vectors (k, kp) are applied to each diagonal block (ii) of S (s1...)",
        "giving the diagonal of the (4x4) result"}},
      {{kstate(p, "kp"), kstate(q, "kq")},
       "M m 1:2 1:10",
       0,
       {{"m i = 1 m = 1 j = 1 n = 1", form(p, p, 1, 1)},
        {"m i = 1 m = 2 j = 1 n = 1", form(q, p, 1, 1)},
        {"m i = 1 m = 2 j = 1 n = 2", form(q, q, 1, 1)},
        {"m i = 2 m = 1 j = 1 n = 1", form(p, p, 2, 1)},
        {"m i = 2 m = 1 j = 1 n = 2", form(p, q, 2, 1)},
        {"m i = 2 m = 1 j = 2 n = 1", form(p, p, 2, 2)},
        {"m i = 2 m = 2 j = 1 n = 1", form(q, p, 2, 1)},
        {"m i = 2 m = 2 j = 1 n = 2", form(q, q, 2, 1)},
        {"m i = 2 m = 2 j = 2 n = 1", form(q, p, 2, 2)},
        {"m i = 2 m = 2 j = 2 n = 2", form(q, q, 2, 2)}},
       {"Calculating k_m S_ij k_n'  where 2 row vectors (k, kp...) are applied to each (2x2) block (ij) of S (s1...)",
        "giving lower triangle of (4x4) result"}},
      // A vector of one coefficient on a matrix of one parameter.
      {{"K k1 3"}, "M m 1 2", 0, {{"m", [](const vec &x) { return 9.0 * x[1]; }}},
       {"Calculating k S k'  where k is k1 and S is A"}},
  };
  for (const ksk_case &k : cases) {
    SCOPED_TRACE(k.statement + " !DI " + std::to_string(k.diagonal) + " after " + k.vectors[0]);
    evaluator e;
    for (const std::string &v : k.vectors)
      e.run(v);
    e.run(k.statement, k.diagonal);
    ASSERT_EQ(e.eh.message_count, 0) << e.messages()[0];
    EXPECT_EQ(inserted(e), k.heading);
    const std::vector<row_seen> rows = e.rows();
    ASSERT_EQ(rows.size(), k.rows.size());
    std::vector<function_of_theta> f = the_parameters();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(rows[r].id, std::to_string(n0 + 1 + static_cast<int>(r)));
      EXPECT_EQ(rows[r].label, k.rows[r].first);
      EXPECT_EQ(rows[r].flag, "");
      f.push_back(k.rows[r].second);
      double value = 0.0, se = 0.0;
      delta(k.rows[r].second, e.V, value, se);
      EXPECT_TRUE(close(rows[r].value, value, 1e-12));
      EXPECT_TRUE(close(rows[r].se, se, 1e-7));
    }
    ASSERT_EQ(e.w.npar, n0 + static_cast<i8b>(rows.size()));
    expect_delta_method_set(e, f);
    EXPECT_EQ(std::string(rtrim_view(e.w.vc_labels(e.w.npar))), "m");
  }
}

TEST(VpredictKsigmak, RefusedShapesAndRanges) {
  struct refused {
    std::vector<std::string> statements;
    std::vector<std::string> messages;
    std::vector<std::string> labels{}; // rows formed despite the message
  };
  const std::vector<refused> cases = {
      {{"K k 1 2", "M m 2 1:3"}, {"VPREDICT Kcoeff error: Only 1 coefficient vectors available"}},
      {{"K k 1 2", "M m 0 1:3"}, {"VPREDICT Kcoeff error: Only 1 coefficient vectors available"}},
      {{"K k 1 2", "M m 1 1:99"}, {"VPREDICT Kcoeff error: Only 10 variance components defined"}},
      {{"K k 1 2", "M m 1 0:3"}, {"VPREDICT Kcoeff error: Only 10 variance components defined"}},
      {{"K k 1 2", "M m 1 1:4"}, {"VPREDICT M = k S k' error: matrix not of valid size/shape: US with 2 rows"}},
      {{"K k 1 2", "M m 1 5:3"}, {parse + "M m 1 5:3"}},
      // Blocks of 3 in a matrix of order 4: the message, then the one block of rows 1-3.
      {{"K k 1 2 3", "M m 1 1:10"},
       {"VPREDICT M = k S k' error: 4 rows in Sigma not a multple of 3 elements in K"},
       {"m"}},
      // A vector without coefficients forms nothing.
      {{"K k abc", "M m 1 1:3"}, {"VPREDICT M = k S k' error: 2 rows in Sigma not a multple of 0 elements in K"}},
  };
  for (const refused &c : cases) {
    SCOPED_TRACE(c.statements.back());
    evaluator e;
    for (const std::string &s : c.statements)
      e.run(s);
    EXPECT_EQ(e.messages(), c.messages);
    EXPECT_FALSE(e.eh.terminate);
    for (i8b i = 1; i <= e.eh.message_count; ++i) {
      EXPECT_EQ(e.eh.msg(i).location, 2);
      EXPECT_EQ(e.eh.msg(i).etype, ehs_error);
    }
    std::vector<std::string> labels;
    for (const row_seen &r : e.rows())
      labels.push_back(r.label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(e.w.npar, n0 + static_cast<i8b>(c.labels.size()));
  }
  // Vectors of different counts are all read with the first one's count; blocks of 3 take rows 1-3.
  evaluator e;
  e.run("K k 1 2 3");
  e.run("K l 4 5");
  e.run("M m 1:2 1:10");
  const vec k1 = {1, 2, 3}, k2 = {4, 5, 0};
  ASSERT_EQ(e.rows().size(), 3u);
  std::vector<function_of_theta> f = the_parameters();
  f.push_back(form(k1, k1, 1, 1));
  f.push_back(form(k2, k1, 1, 1));
  f.push_back(form(k2, k2, 1, 1));
  expect_delta_method_set(e, f);
  // A form whose variance is negative is flagged, its error negative.
  evaluator neg;
  for (i8b i = 1; i <= neg.w.VVP.ubound(); ++i)
    neg.w.VVP(i) = -neg.w.VVP(i);
  neg.run("K k 1");
  neg.run("M m 1 2");
  ASSERT_EQ(neg.rows().size(), 1u);
  EXPECT_EQ(neg.rows()[0].flag, "Negative!");
  EXPECT_TRUE(close(neg.rows()[0].se, -std::sqrt(neg.V[1][1]), 1e-12));
}

TEST(VpredictSqrt, RootsWithTheirRows) {
  evaluator e;
  e.run("S s 2:3");
  ASSERT_EQ(e.eh.message_count, 0) << e.messages()[0];
  const std::vector<row_seen> rows = e.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "11");
  EXPECT_EQ(rows[0].label, "s = SQRT(A 2) =");
  EXPECT_EQ(rows[1].label, "s = SQRT(B 3) =");
  EXPECT_TRUE(close(rows[0].se, std::sqrt(e.V[1][1] * 0.25 / theta0[1]), 1e-12));
  EXPECT_EQ(std::string(rtrim_view(e.w.vc_labels(12))), "s");
  std::vector<function_of_theta> f = the_parameters();
  f.push_back([](const vec &x) { return std::sqrt(x[1]); });
  f.push_back([](const vec &x) { return std::sqrt(x[2]); });
  expect_delta_method_set(e, f);

  // The root of the magnitude of a negative value, with the message.
  evaluator n;
  n.w.theta(2) = -4.0;
  n.run("S s 2");
  EXPECT_EQ(n.messages(), std::vector<std::string>{"SQRT(-4.0000) is invalid,  sign is ignored"});
  EXPECT_FALSE(n.eh.terminate);
  ASSERT_EQ(n.rows().size(), 1u);
  EXPECT_EQ(n.rows()[0].value, 2.0);

  // A range past the parameters is refused before anything is read.
  evaluator r;
  r.run("S s 9:12");
  EXPECT_EQ(r.messages(), std::vector<std::string>{parse + "S s 9:12"});
  EXPECT_EQ(r.w.npar, n0);
  EXPECT_EQ(r.pvc.nrows, 0);
}

// Parameters at `first`.. given the codes a fitted structure leaves in columns 41-48 of their labels.
void give_codes(evaluator &e, int first, const std::vector<std::string> &codes) {
  for (std::size_t k = 0; k < codes.size(); ++k) {
    std::string &l = e.w.vc_labels(first + static_cast<i8b>(k));
    l.resize(40, ' ');
    l += codes[k];
    l.resize(vc_label_length, ' ');
  }
}

// CORUH: rho at 4, variances at 5..7 (0.6; 0.5, 3.0, 1.5).
TEST(VpredictExpansions, CoruhMatrixAndItsRows) {
  auto element = [](int r, int c) {
    return [=](const vec &x) {
      const double sr = std::sqrt(x[static_cast<std::size_t>(3 + r)]), sc = std::sqrt(x[static_cast<std::size_t>(3 + c)]);
      return r == c ? x[static_cast<std::size_t>(3 + r)] : x[3] * sr * sc;
    };
  };
  for (const char *statement : {"V v 4:7", "S v 4:7"}) {
    SCOPED_TRACE(statement);
    evaluator e;
    give_codes(e, 4, {"R    1", "V    1", "V    2", "V    3"});
    e.run(statement);
    ASSERT_EQ(e.eh.message_count, 0) << e.messages()[0];
    const std::vector<row_seen> rows = e.rows();
    ASSERT_EQ(rows.size(), 6u);
    std::vector<function_of_theta> f = the_parameters();
    int id = n0;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= r; ++c) {
        f.push_back(element(r, c));
        ++id;
        EXPECT_EQ(rows[static_cast<std::size_t>(id - n0 - 1)].id, std::to_string(id));
        EXPECT_EQ(rows[static_cast<std::size_t>(id - n0 - 1)].label, "v");
      }
    EXPECT_EQ(e.w.npar, 16);
    expect_delta_method_set(e, f);
    // Labels are shown without their codes.
    EXPECT_EQ(e.rows().size(), 6u);
  }
  // One variance: V gives sigma^2; S needs two.
  evaluator one;
  give_codes(one, 4, {"R    1", "V    1"});
  one.run("V v 4:5");
  ASSERT_EQ(one.rows().size(), 1u);
  EXPECT_EQ(one.rows()[0].value, theta0[4]);
  one.run("S s 4:5");
  EXPECT_EQ(one.messages(),
            std::vector<std::string>{"components 4 : 5 [s4 : s5] are not recognised as a complete CORUH structure"});
  EXPECT_EQ(one.w.npar, 11);
}

// XFA with two traits and one factor: psi at 2, 3; loadings at 4, 5.
TEST(VpredictExpansions, XfaMatrixAndRefusedRanges) {
  for (const char *statement : {"V v 2:5", "X v 2:5"}) {
    SCOPED_TRACE(statement);
    evaluator e;
    give_codes(e, 2, {"V  0  1", "V  0  2", "L  1  1", "L  1  2"});
    e.run(statement);
    ASSERT_EQ(e.eh.message_count, 0) << e.messages()[0];
    ASSERT_EQ(e.rows().size(), 3u);
    EXPECT_EQ(e.rows()[0].id, "11");
    EXPECT_EQ(e.rows()[2].label, "v");
    std::vector<function_of_theta> f = the_parameters();
    f.push_back([](const vec &x) { return x[1] + x[3] * x[3]; });
    f.push_back([](const vec &x) { return x[4] * x[3]; });
    f.push_back([](const vec &x) { return x[2] + x[4] * x[4]; });
    expect_delta_method_set(e, f);
  }
  struct refused_case {
    std::vector<std::string> codes;
    std::string statement, message;
  };
  const std::vector<refused_case> cases = {
      {{"V  0  1", "V  0  2", "L  1  1", "L  1  2", "L  1  2"}, "V v 2:6",
       "components2:6 [A:s6] are not recognised as a complete XFA structure!"},
      {{"V  0  2", "V  0  2", "L  1  1", "L  1  2"}, "V v 2:5",
       "components2:5 [A:s5] are not recognised as a complete XFA structure!"},
      {{"V  0  1", "V  0  2", "L  1  1", "L  x  2"}, "X x 2:5",
       "components2:5 [A:s5] are not recognised as a complete XFA structure!"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.statement);
    evaluator e;
    give_codes(e, 2, c.codes);
    e.run(c.statement);
    EXPECT_EQ(e.messages(), (std::vector<std::string>{c.message, parse + c.statement}));
    EXPECT_EQ(e.w.npar, n0);
    EXPECT_EQ(e.pvc.nrows, 0);
  }
}

} // namespace
} // namespace vpredict_structures_test
} // namespace ondrel
