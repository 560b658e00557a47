// An animal model on a large pedigree trimmed to the animals with records and reduced to them, end to
// end through codr.h, against the dense REML oracle on A over the animals with records (tabular
// method on the whole pedigree).
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "pedigree/aipsrt.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace fit_trimmed_pedigree_test {
namespace {

// Simulates a pedigree and records with fixed seeds, fits them through the host interface and
// compares variance components, log-likelihood, solutions and standard errors with a dense fit.
// The two sides are tied together by the animal codes: the pedigree is first trimmed directly
// through aipsrt, the codes are read from the copy it writes, and only then can the data column
// and the dense matrix be built in that order. The same pedigree specification is then passed to
// the fit, so both runs must number the animals alike.
class trimmed_fit : public ScratchDir {};

// The names of the " !RETAIN" lines of a trimmed copy, in order.
std::vector<std::string> retained_lines(const std::string &path) {
  // A copy that cannot be opened gives an empty list, which the callers' size checks then report.
  std::vector<std::string> names;
  std::ifstream copy(path);
  for (std::string line; std::getline(copy, line);)
    if (line.find(" !RETAIN") != std::string::npos)
      names.push_back(line.substr(0, line.find(' ')));
  return names;
}

TEST_F(trimmed_fit, AnimalModelOnATrimmedReducedPedigree) {
  // 300 animals in 10 generations of 30, parents from the two generations before, a parent unknown
  // now and then; records on 40 animals of the last five generations.
  oracle::seeded rng(97531);
  const int per = 30, animals = 10 * per, recorded = 40;
  std::vector<int> sire(animals, 0), dam(animals, 0);
  for (int i = per; i < animals; ++i) {
    // Animals are 0-based here, while a stored parent is 1-based so that 0 can mean unknown. For i
    // = 95, g = 3 and parents come from 30..89; generation 1 has only 0..29 to draw from. Parents
    // thus always precede their offspring, the order the tabular method needs.
    const int g = i / per, lo = std::max(0, g - 2) * per, hi = g * per - 1;
    sire[static_cast<std::size_t>(i)] = rng.uniform() < 0.08 ? 0 : rng.integer(lo, hi) + 1;
    dam[static_cast<std::size_t>(i)] = rng.uniform() < 0.08 ? 0 : rng.integer(lo, hi) + 1;
    // One animal cannot be both parents, so a coinciding dam becomes unknown.
    if (dam[static_cast<std::size_t>(i)] == sire[static_cast<std::size_t>(i)])
      dam[static_cast<std::size_t>(i)] = 0;
  }
  // Names run from 5007 to 7100 and so never equal an index or a code; confusing an identity with
  // a position would show up as a mismatch.
  const auto name = [](int k) { return std::to_string(5000 + 7 * k); }; // k = 1..animals, 0 unknown
  const oracle::matrix A = oracle::relationship_matrix(sire, dam);
  const std::vector<double> breeding = oracle::breeding_values(A, 2.0, rng);
  std::vector<int> with_record; // 0-based animals
  // Repeated draws are rejected, leaving 40 distinct animals with one record each.
  while (static_cast<int>(with_record.size()) < recorded) {
    const int i = rng.integer(5 * per, animals - 1);
    if (std::find(with_record.begin(), with_record.end(), i) == with_record.end())
      with_record.push_back(i);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < animals; ++i)
    lines.push_back(name(i + 1) + " " + (sire[i] ? name(sire[i]) : "0") + " " +
                    (dam[i] ? name(dam[i]) : "0"));
  // The file order no longer puts parents before offspring, so the sorting has to be done by the
  // code under test.
  std::shuffle(lines.begin(), lines.end(), std::mt19937(5));
  std::string pedigree, trim;
  for (const std::string &l : lines)
    pedigree += l + "\n";
  for (const int i : with_record)
    trim += name(i + 1) + "\n";
  const std::string path = file("pedigree.txt", pedigree), trim_path = file("recorded.txt", trim);
  const std::string pedigree_file =
      R"({"name": ")" + path + R"(", "trim": {"name": ")" + trim_path + R"("}, "reduce": true})";

  // The codes the fit gives the animals: their ranks among the " !RETAIN" lines of the trimmed copy.
  std::map<std::string, int> code_of;
  {
    error_handler eh;
    json_core json;
    json_value *root = json.parse(R"({"pedigree_file": )" + pedigree_file + "}", "job");
    std::string sorted;
    aipsrt(eh, json, root, root->member("pedigree_file"), path, sorted, {});
    ASSERT_FALSE(eh.terminate);
    ASSERT_EQ(sorted, path + ".TRM");
    const std::vector<std::string> kept = retained_lines(sorted);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(recorded));
    for (std::size_t k = 0; k < kept.size(); ++k)
      code_of[kept[k]] = static_cast<int>(k) + 1;
  }
  std::vector<std::vector<double>> rows;
  std::vector<int> animal_of_code(recorded + 1, 0);
  for (const int i : with_record) {
    // Throws if an animal with a record was not retained, instead of giving it a false code.
    const int code = code_of.at(name(i + 1));
    animal_of_code[static_cast<std::size_t>(code)] = i;
    rows.push_back(
        {100.0 + breeding[static_cast<std::size_t>(i)] + 1.5 * rng.normal(), static_cast<double>(code)});
  }
  // Rows and columns follow the codes, so element c - 1 of the dense effects belongs to code c.
  // Taking the block out of the full A keeps relationships that run through animals without
  // records.
  oracle::matrix G(recorded, recorded);
  for (int a = 0; a < recorded; ++a)
    for (int b = 0; b < recorded; ++b)
      G(a, b) =
          A(animal_of_code[static_cast<std::size_t>(a + 1)], animal_of_code[static_cast<std::size_t>(b + 1)]);
  oracle::job_data d = oracle::detail::assemble({"y", "animal"}, rows, 0, 0, recorded, 1, G);
  d.dataset = oracle::detail::describe(
      "recorded", d.nrow, {R"({"name": "y"})", R"({"name": "animal", "is_pedigree_factor": true})"});
  const oracle::fit dense = oracle::reml_fit(d.pb);

  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int32_t status = host.process(R"({"pedigree_file": )" + pedigree_file +
                                      R"(, "model": {"response": "y", "fixed": "mu", "random": "animal"}, )"
                                      R"("options": {)" +
                                      converge_tightly + "}}");
  // Negative statuses pass; only a positive one fails the test.
  ASSERT_LE(status, 0) << host.all_messages();
  EXPECT_EQ(retained_lines(path + ".TRM").size(), static_cast<std::size_t>(recorded));

  const std::vector<std::string> vlabel = host.texts("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"), vse = host.reals("TABLE_VARCOMP:SE");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  ASSERT_EQ(vse.size(), 2u);
  EXPECT_EQ(vlabel[0].rfind("animal", 0), 0u) << vlabel[0];
  EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-6));
  EXPECT_TRUE(near_relative(vse[0], dense.se_sigma2_u, 1e-6));
  EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-6));
  EXPECT_TRUE(near_relative(vse[1], dense.se_sigma2_e, 1e-6));
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  EXPECT_TRUE(near_relative(*logl, dense.loglik_without_constant(), 1e-6));

  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT"), se = host.reals("TABLE_SLN:SE");
  // The mean plus 40 animals: ancestors without records must not appear among the solutions.
  ASSERT_EQ(effect.size(), static_cast<std::size_t>(1 + recorded)) << host.all_messages();
  ASSERT_EQ(label.size(), effect.size());
  double largest = 0.0, se_largest = 0.0;
  // Single effects can lie near zero, where a relative tolerance would be too strict, so errors
  // are scaled by the largest value.
  for (std::size_t j = 0; j < dense.u.size(); ++j) {
    largest = std::max(largest, std::abs(dense.u[j]));
    se_largest = std::max(se_largest, std::abs(dense.se_u[j]));
  }
  std::vector<bool> seen(recorded + 1, false);
  for (std::size_t k = 0; k < label.size(); ++k) {
    SCOPED_TRACE(label[k]);
    if (label[k] == "mu") {
      EXPECT_TRUE(near_relative(effect[k], dense.beta[0], 1e-6));
      EXPECT_TRUE(near_relative(se[k], dense.se_beta[0], 1e-6));
      continue;
    }
    // The animal rows carry the animals' identities.
    ASSERT_EQ(label[k].rfind("animal_", 0), 0u);
    // The prefix "animal_" has 7 characters, so "animal_5007" gives the name "5007".
    const auto c = code_of.find(label[k].substr(7));
    ASSERT_NE(c, code_of.end());
    seen[static_cast<std::size_t>(c->second)] = true;
    const std::size_t j = static_cast<std::size_t>(c->second - 1);
    EXPECT_NEAR(effect[k], dense.u[j], 1e-6 * largest);
    EXPECT_NEAR(se[k], dense.se_u[j], 1e-6 * se_largest);
  }
  // Slot 0 stays false because codes start at 1. With 41 rows in total, 40 marked codes mean that
  // no animal is repeated or left out.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), recorded);
}

} // namespace
} // namespace fit_trimmed_pedigree_test
} // namespace ondrel::fit_testing
