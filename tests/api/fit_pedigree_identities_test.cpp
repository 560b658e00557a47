// An animal model whose host data name the animals by their pedigree identities (1001..1060) instead of
// the pedigree's internal codes, decoded while the data are read ("recode"), with the stored records
// printed to the job's print file. Through codr.h, against the dense REML oracle on A formed by the
// tabular method.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace fit_pedigree_identities_test {
namespace {

class identity_fit : public ScratchDir {
protected:
  // The animal job with identity k renamed 1000 + k in the pedigree file and the host data.
  void SetUp() override {
    ScratchDir::SetUp();
    d = animals();
    std::istringstream in(d.pedigree);
    std::string renamed;
    int a = 0, s = 0, m = 0;
    const auto id = [](int k) { return k == 0 ? std::string("0") : std::to_string(1000 + k); };
    while (in >> a >> s >> m)
      renamed += id(a) + ' ' + id(s) + ' ' + id(m) + '\n';
    pedigree = file("renamed.ped", renamed);
    for (int r = 0; r < d.nrow; ++r)
      d.data[static_cast<std::size_t>(d.nrow + r)] += 1000.0;
  }
  std::string job() const {
    return R"({"pedigree_file": {"name": ")" + pedigree +
           R"("}, "data_file": {"recode": 1, "print": 1}, "model": {"response": "y", "fixed": "mu", "random": "animal"},)"
           R"( "options": {"outfolder": ")" +
           dir_ + R"(", )" + converge_tightly + "}}";
  }
  oracle::job_data d;
  std::string pedigree;
};

TEST_F(identity_fit, HostIdentitiesAreDecodedAndTheFitAgreesWithTheDenseReml) {
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  const int32_t status = host.process(job());
  ASSERT_LE(status, 0) << host.all_messages();
  const oracle::fit &dense = animals_fit();

  expect_loglik_and_components(host, dense);
  if (HasFatalFailure())
    return;

  // The animal rows carry the identities.
  const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(effect.size(), 1 + dense.u.size()) << host.all_messages();
  ASSERT_EQ(label.size(), effect.size());
  double largest = 0.0;
  for (const double u : dense.u)
    largest = std::max(largest, std::abs(u));
  std::vector<bool> seen(dense.u.size(), false);
  for (std::size_t k = 0; k < label.size(); ++k) {
    SCOPED_TRACE(label[k]);
    if (label[k] == "mu") {
      EXPECT_TRUE(near_relative(effect[k], dense.beta[0], 1e-6));
      continue;
    }
    ASSERT_EQ(label[k].rfind("animal_", 0), 0u);
    const int identity = std::atoi(label[k].substr(7).c_str());
    ASSERT_GE(identity, 1001);
    ASSERT_LE(identity, 1000 + static_cast<int>(dense.u.size()));
    const std::size_t j = static_cast<std::size_t>(identity - 1001);
    seen[j] = true;
    EXPECT_NEAR(effect[k], dense.u[j], 1e-6 * largest);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(dense.u.size()));

  // The print file: one line per record, the response reading back to the host's value and the
  // animal field as its identity.
  const std::string printed = scratch_read(dir_ + "/TEMP_SOMETHING.oxp");
  std::istringstream lines(printed);
  std::string line;
  int r = 0;
  for (; std::getline(lines, line); ++r) {
    ASSERT_LT(r, d.nrow);
    SCOPED_TRACE(line);
    const std::size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos);
    EXPECT_EQ(std::strtod(line.substr(0, comma).c_str(), nullptr), d.column(r, 0));
    EXPECT_EQ(line.substr(comma + 1), std::to_string(static_cast<int>(d.column(r, 1))));
  }
  EXPECT_EQ(r, d.nrow);
}

TEST_F(identity_fit, AnIdentityNotInThePedigreeStopsTheJob) {
  d.data[static_cast<std::size_t>(d.nrow + 7)] = 999.0;
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  EXPECT_GT(host.process(job()), 0);
  const std::string said = host.all_messages();
  EXPECT_NE(said.find("invalid pedigree identifier 999 in data field 2, data record 8"), std::string::npos)
      << said;
}

// The animal job from a pedigree file and a text data file that name the animals "A1" ... "A60": the
// data's identities are coded through the pedigree's table, and the fit is the host-data job's.
TEST_F(identity_fit, TextIdentitiesInADataFileFitLikeTheHostCodes) {
  fit_host coded;
  ASSERT_EQ(coded.dataset(animals()), 0);
  const std::string plain = file("plain.ped", animals().pedigree);
  ASSERT_LE(coded.process(animal_text(plain, converge_tightly)), 0) << coded.all_messages();

  std::istringstream in(animals().pedigree);
  std::string named, records;
  int a = 0, s = 0, m = 0;
  const auto id = [](int k) { return k == 0 ? std::string("0") : "A" + std::to_string(k); };
  while (in >> a >> s >> m)
    named += id(a) + ' ' + id(s) + ' ' + id(m) + '\n';
  const oracle::job_data &d = animals();
  for (int r = 0; r < d.nrow; ++r) {
    char y[40];
    std::snprintf(y, sizeof y, "%.17g", d.column(r, 0));
    records += std::string(y) + ' ' + id(static_cast<int>(d.column(r, 1))) + '\n';
  }
  fit_host text;
  const std::string job =
      R"({"dataset": {"name": "animals", "variables": [{"name": "y"}, {"name": "animal", "is_pedigree_factor": true}]},)"
      R"( "pedigree_file": {"name": ")" +
      file("named.ped", named) + R"("}, "data_file": {"name": ")" + file("animals.dat", records) +
      R"("}, "model": {"response": "y", "fixed": "mu", "random": "animal"},)"
      R"( "options": {)" +
      converge_tightly + "}}";
  ASSERT_LE(text.process(job), 0) << text.all_messages();
  for (const std::string column :
       {"TABLE_VARCOMP:SIGMA", "TABLE_VARCOMP:SE", "TABLE_SLN:EFFECT", "TABLE_SLN:SE"}) {
    const std::vector<double> want = coded.reals(column), got = text.reals(column);
    ASSERT_EQ(got.size(), want.size()) << column;
    ASSERT_FALSE(want.empty()) << column;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-10 * std::max(1.0, std::abs(want[i]))) << column << " " << i;
  }
  const std::vector<std::string> labels = text.texts("TABLE_SLN:LABEL");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "animal_A17"), labels.end());
}

} // namespace
} // namespace fit_pedigree_identities_test
} // namespace ondrel::fit_testing
