// A random term on a relationship matrix the host gives as its inverse ("grm_file"), end to end through
// codr.h: the animal job's A-inverse, formed in the test by LAPACK from A by the tabular method, given
// as a sparse ".giv" file of triples (a "grm_file" member, giv(animal,1)) and as a host data set of
// triples (vm(animal, r)), in place of the pedigree. The fit must agree with the dense REML fit on A (its
// log-likelihood then carries log|A|, which the route takes from the inverse) and with the same job fitted on
// its pedigree.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"
#include "inverse_triples.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace fit_known_inverse_test {
namespace {

class known_inverse_fit : public ScratchDir {
protected:
  // The records with "animal" an ordinary factor of the pedigree's 60 identities (kept for the
  // program: a host data set is held by address).
  static int32_t records(fit_host &host) {
    static const oracle::job_data d = [] {
      oracle::job_data r = animals();
      r.dataset = oracle::detail::describe("animals", r.nrow,
                                           {R"({"name": "y"})", oracle::detail::factor("animal", 60)});
      return r;
    }();
    return host.dataset(d);
  }
  // A host names a matrix of its own data sets with vm(); a file entry is given as a "grm_file" member
  // and its term as the giv() call that vm() becomes, since the model syntax has no file-naming form.
  // `entry` adds options to the "grm_file" member (starting with a comma).
  static std::string job(const std::string &file, const std::string &entry = "") {
    const std::string front = file.empty() ? "" : R"({"grm_file": {"name": ")" + file + "\"" + entry + "}, ";
    const std::string term =
        file.empty()
            ? R"j("vm(animal, r)")j"
            : R"({"terms": [{"name": "giv", "arguments": ["animal", 1], "already_processed": true}]})";
    return (file.empty() ? "{" : front) + R"("model": {"response": "y", "fixed": "mu", "random": )" + term +
           R"(}, "options": {)" + converge_tightly + "}}";
  }
  // Components with their SEs, log-likelihood and every solution against the dense fit.
  static void expect_dense_fit(fit_host &host, const std::string &what,
                               const oracle::fit &dense = animals_fit()) {
    SCOPED_TRACE(what);
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"), se = host.reals("TABLE_VARCOMP:SE");
    ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
    ASSERT_EQ(se.size(), 2u);
    EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-6));
    EXPECT_TRUE(near_relative(se[0], dense.se_sigma2_u, 1e-6));
    EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-6));
    EXPECT_TRUE(near_relative(se[1], dense.se_sigma2_e, 1e-6));
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, dense.loglik_without_constant(), 1e-6));
    const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT"), sse = host.reals("TABLE_SLN:SE");
    ASSERT_EQ(effect.size(), 1u + dense.u.size()) << host.all_messages();
    ASSERT_EQ(label.size(), effect.size());
    double largest = 0.0, se_largest = 0.0;
    for (std::size_t j = 0; j < dense.u.size(); ++j) {
      largest = std::max(largest, std::abs(dense.u[j]));
      se_largest = std::max(se_largest, std::abs(dense.se_u[j]));
    }
    // The animal rows in level order, mu after them or before.
    const std::size_t mu = label.front() == "mu" ? 0 : label.size() - 1;
    ASSERT_EQ(label[mu], "mu");
    EXPECT_TRUE(near_relative(effect[mu], dense.beta[0], 1e-6));
    EXPECT_TRUE(near_relative(sse[mu], dense.se_beta[0], 1e-6));
    const std::size_t first = mu == 0 ? 1 : 0;
    for (std::size_t j = 0; j < dense.u.size(); ++j) {
      SCOPED_TRACE(label[first + j]);
      EXPECT_NEAR(effect[first + j], dense.u[j], 1e-6 * largest);
      EXPECT_NEAR(sse[first + j], dense.se_u[j], 1e-6 * se_largest);
    }
  }
};

TEST_F(known_inverse_fit, AInverseGivenAsTriplesFitsLikeThePedigree) {
  const triples t = a_inverse_triples(animals().pb.G);
  std::string text;
  char buf[80];
  for (std::size_t k = 0; k < t.value.size(); ++k) {
    std::snprintf(buf, sizeof buf, "%d %d %.17g\n", static_cast<int>(t.row[k]), static_cast<int>(t.col[k]),
                  t.value[k]);
    text += buf;
  }
  const std::string path = file("ainv.giv", text);

  // The pedigree fit, for the same figures.
  fit_host on_pedigree;
  ASSERT_EQ(on_pedigree.dataset(animals()), 0);
  const std::string pedigree = file("ped.txt", animals().pedigree);
  ASSERT_LE(on_pedigree.process(animal_text(pedigree, converge_tightly)), 0) << on_pedigree.all_messages();
  const std::optional<double> pedigree_logl = on_pedigree.real_scalar("SCALAR_LOGLIK");
  const std::vector<double> pedigree_sigma = on_pedigree.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_TRUE(pedigree_logl);
  ASSERT_EQ(pedigree_sigma.size(), 2u);

  for (const bool from_host : {false, true}) {
    const std::string what = from_host ? "host data set" : ".giv file";
    std::vector<double> data; // outlives the host object, which holds it by address
    fit_host host;
    ASSERT_EQ(records(host), 0);
    if (from_host) {
      // Row, column and value of each element, one observation each, as a second data set.
      const int32_t n = static_cast<int32_t>(t.value.size());
      data = t.row;
      data.insert(data.end(), t.col.begin(), t.col.end());
      data.insert(data.end(), t.value.begin(), t.value.end());
      const std::string description =
          oracle::detail::describe("ainv", n, {R"({"name": "r"})", R"({"name": "c"})", R"({"name": "v"})"});
      int32_t status = -12345;
      codr_input_real_2d(&status, &host.h, description.data(), len(description), data.data(), n, 3);
      ASSERT_EQ(status, 0);
    }
    const int32_t status = host.process(job(from_host ? "" : path));
    ASSERT_LE(status, 0) << what << "\n" << host.all_messages();
    expect_dense_fit(host, what);
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_NEAR(*logl, *pedigree_logl, 1e-6 * std::abs(*pedigree_logl)) << what;
    EXPECT_TRUE(near_relative(host.reals("TABLE_VARCOMP:SIGMA")[0], pedigree_sigma[0], 1e-6)) << what;
  }
}

// The relationship matrix itself as a text ".grm" file of lower-triangle triples: the route inverts it
// and the fit is the dense one on A.
TEST_F(known_inverse_fit, RelationshipMatrixGivenAsTextGrmFitsLikeTheDenseEquations) {
  const oracle::matrix &a = animals().pb.G;
  std::string text;
  char buf[80];
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j <= i; ++j) {
      std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i + 1, j + 1, a(i, j));
      text += buf;
    }
  fit_host host;
  ASSERT_EQ(records(host), 0);
  const int32_t status = host.process(job(file("a.grm", text)));
  ASSERT_LE(status, 0) << host.all_messages();
  expect_dense_fit(host, ".grm file");
}

// The lower triangle of a relationship matrix as ".grm" triples, zeros left out.
std::string grm_triples(const oracle::matrix &a) {
  std::string text;
  char buf[80];
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j <= i; ++j)
      if (a(i, j) != 0.0) {
        std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i + 1, j + 1, a(i, j));
        text += buf;
      }
  return text;
}

// A relationship matrix with an empty row (an animal the matrix knows nothing of): "add" with "nonull"
// puts add x 1e-6 on every diagonal element, so the fit is the dense one on G + diag(add value); a
// matrix with a negative eigenvalue stops the job before the fit.
TEST_F(known_inverse_fit, RelationshipMatrixWithAnEmptyRowAndAnIndefiniteOne) {
  oracle::problem pb = animals().pb;
  const int n = pb.G.rows, empty = 41;
  for (int j = 0; j < n; ++j)
    pb.G(empty, j) = pb.G(j, empty) = 0.0;
  const std::string path = file("empty.grm", grm_triples(pb.G));
  const double add_value = static_cast<double>(5.0f * 1e-6f); // the option's value is single precision
  for (int i = 0; i < n; ++i)
    pb.G(i, i) += add_value;
  const oracle::fit dense = oracle::reml_fit(pb);
  {
    fit_host host;
    ASSERT_EQ(records(host), 0);
    const int32_t status = host.process(job(path, R"(, "add": 5, "nonull": 1)"));
    ASSERT_LE(status, 0) << host.all_messages();
    expect_dense_fit(host, "empty row with add and nonull", dense);
  }

  oracle::matrix g = animals().pb.G;
  g(1, 0) = g(0, 1) = 2.0 * std::sqrt(g(0, 0) * g(1, 1)); // |correlation| 2: an eigenvalue below 0
  fit_host host;
  ASSERT_EQ(records(host), 0);
  const int32_t status = host.process(job(file("indefinite.grm", grm_triples(g))));
  EXPECT_GT(status, 0);
  const std::string said = host.all_messages();
  EXPECT_NE(
      said.find("the GRM matrix was not positive (semi) definite, either use !ADD to modify the matrix"),
      std::string::npos)
      << said;
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

// A matrix that is not positive definite, and a layout the route refuses, stop the job with a message.
TEST_F(known_inverse_fit, BadInversesStopTheJob) {
  struct bad_case {
    const char *label;
    std::string text;
    std::string message;
  };
  for (const bad_case &c : {
           bad_case{"indefinite", "1 1 1\n2 1 2\n2 2 1\n3 3 1\n",
                    "GIV matrix not positive definite, it has 0 singular pivots and 1 negative pivots"},
           bad_case{"row missing", "1 1 1\n3 3 1\n",
                    "sparse format of matrix looks incorrect for the 2nd entry"},
           bad_case{"open row", "1 1 1\n2 2 1\n3 1 0.1\n", "issue after reading 3 rows"},
       }) {
    fit_host host;
    ASSERT_EQ(records(host), 0);
    const std::string path = file(std::string(c.label[0] == 'i'   ? "a"
                                              : c.label[0] == 'r' ? "b"
                                                                  : "c") +
                                      ".giv",
                                  c.text);
    const int32_t status = host.process(job(path));
    EXPECT_GT(status, 0) << c.label;
    const std::string said = host.all_messages();
    EXPECT_NE(said.find(c.message), std::string::npos) << c.label << "\n" << said;
    EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK")) << c.label;
  }
}

} // namespace
} // namespace fit_known_inverse_test
} // namespace ondrel::fit_testing
