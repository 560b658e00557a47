// A pedigree of 120,000 identities whose records sit on a few animals at its end: 119,900 unrelated
// founders without records, then a family of 100 with records on 50 of them. The animal codes of the
// records are far above twice the records read and above the levels a factor may have without a
// declared count, but the pedigree (and a known inverse of 120,000 rows) declares them. Fitted from
// host data, from a text data file and on a ".giv" file of A-inverse given without levels, the fit is
// the dense REML fit of the family alone: founders without records add nothing to the likelihood.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"
#include "inverse_triples.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace large_pedigree_fit_test {
namespace {

constexpr int outside = 119900; // unrelated founders without records
constexpr int family = 100;     // identities outside + 1 .. outside + family

struct large_pedigree {
  std::string pedigree;     // "animal sire dam" lines
  std::vector<double> data; // y, then the animal identities; column-major
  int nrow = 0;
  oracle::problem pb; // the family only
  oracle::fit dense;
};

const large_pedigree &fixture() {
  static const large_pedigree p = [] {
    large_pedigree l;
    oracle::seeded rng(9001);
    // Ten founders of the family, then matings among the earlier members (odd members male, even
    // ones female), a parent unknown now and then.
    std::vector<int> sire(family, 0), dam(family, 0);
    for (int i = 10; i < family; ++i) {
      sire[static_cast<std::size_t>(i)] = 2 * rng.integer(0, (i - 1) / 2) + 1;
      dam[static_cast<std::size_t>(i)] = 2 * rng.integer(0, i / 2 - 1) + 2;
      if (rng.uniform() < 0.1)
        (rng.uniform() < 0.5 ? sire : dam)[static_cast<std::size_t>(i)] = 0;
    }
    const oracle::matrix a = oracle::relationship_matrix(sire, dam);
    const std::vector<double> breeding = oracle::breeding_values(a, 2.0, rng);

    l.pedigree.reserve(static_cast<std::size_t>(outside) * 14);
    char line[64];
    for (int i = 1; i <= outside; ++i) {
      std::snprintf(line, sizeof line, "%d 0 0\n", i);
      l.pedigree += line;
    }
    const auto id = [](int member) { return member == 0 ? 0 : outside + member; };
    for (int i = 1; i <= family; ++i) {
      std::snprintf(line, sizeof line, "%d %d %d\n", id(i), id(sire[static_cast<std::size_t>(i - 1)]),
                    id(dam[static_cast<std::size_t>(i - 1)]));
      l.pedigree += line;
    }

    // Records on every other member of the family.
    std::vector<double> y, animal;
    for (int i = 2; i <= family; i += 2) {
      y.push_back(50.0 + breeding[static_cast<std::size_t>(i - 1)] + 1.5 * rng.normal());
      animal.push_back(id(i));
    }
    l.nrow = static_cast<int>(y.size());
    l.data = y;
    l.data.insert(l.data.end(), animal.begin(), animal.end());
    l.pb.X = oracle::matrix(l.nrow, 1);
    l.pb.Z = oracle::matrix(l.nrow, family);
    l.pb.G = a;
    l.pb.y = y;
    l.pb.term_columns = {1};
    for (int r = 0; r < l.nrow; ++r) {
      l.pb.X(r, 0) = 1.0;
      l.pb.Z(r, static_cast<int>(animal[static_cast<std::size_t>(r)]) - outside - 1) = 1.0;
    }
    l.dense = oracle::reml_fit(l.pb);
    return l;
  }();
  return p;
}

class large_pedigree_fit : public ScratchDir {
protected:
  // The records as a host data set, the animal field described by `animal`.
  int32_t records(fit_host &host, const std::string &animal) {
    const large_pedigree &l = fixture();
    description_ = oracle::detail::describe("family", l.nrow, {R"({"name": "y"})", animal});
    int32_t status = -12345;
    codr_input_real_2d(&status, &host.h, description_.data(), len(description_), l.data.data(), l.nrow, 2);
    return status;
  }
  // The end of a job whose genetic parameter has the label `label`: the fit starts at the dense maximum,
  // so that it takes a few iterations of its 120,000 equations. The log-likelihood is evaluated there,
  // and the components move off it unless the fit's scores vanish there too: a fit of another model
  // would report another log-likelihood or other components.
  static std::string tail(const std::string &label) {
    char start[32];
    std::snprintf(start, sizeof start, "%.17g", fixture().dense.gamma);
    return R"("initial_values": [{"term": ")" + label + R"(", "value": )" + start + "}]}";
  }
  std::string description_; // the description given with the data
};

TEST_F(large_pedigree_fit, AnimalsFarAboveTheRecordsFitLikeTheFamilyAlone) {
  const large_pedigree &l = fixture();
  const std::string pedigree = file("large.ped", l.pedigree);
  const std::string pedigree_factor = R"({"name": "animal", "is_pedigree_factor": true})";
  const std::string animal_model = R"("model": {"response": "y", "fixed": "mu", "random": "animal"}, )";
  // Each way on its own: a refusal of one does not hide the others.
  const auto fit = [&](fit_host &host, const std::string &job) {
    ASSERT_LE(host.process(job), 0) << host.all_messages();
    expect_loglik_and_components(host, l.dense);
  };
  {
    SCOPED_TRACE("host data");
    fit_host host;
    EXPECT_EQ(records(host, pedigree_factor), 0);
    fit(host, R"({"pedigree_file": {"name": ")" + pedigree + R"("}, )" + animal_model + tail("animal!NRM_V"));
  }
  {
    SCOPED_TRACE("text data file");
    std::string text;
    char line[64];
    for (int r = 0; r < l.nrow; ++r) {
      std::snprintf(line, sizeof line, "%.17g %d\n", l.data[static_cast<std::size_t>(r)],
                    static_cast<int>(l.data[static_cast<std::size_t>(l.nrow + r)]));
      text += line;
    }
    fit_host host;
    fit(host, R"({"dataset": {"name": "family", "variables": [{"name": "y"}, )" + pedigree_factor +
                  R"(]}, "pedigree_file": {"name": ")" + pedigree + R"("}, "data_file": {"name": ")" +
                  file("family.dat", text) + R"("}, )" + animal_model + tail("animal!NRM_V"));
  }
  {
    SCOPED_TRACE(".giv file without levels");
    // A-inverse of the whole pedigree: 1 on the diagonal of the founders, the family's inverse after.
    std::string text;
    text.reserve(static_cast<std::size_t>(outside) * 24);
    char line[80];
    for (int i = 1; i <= outside; ++i) {
      std::snprintf(line, sizeof line, "%d %d 1\n", i, i);
      text += line;
    }
    const triples t = a_inverse_triples(l.pb.G);
    for (std::size_t k = 0; k < t.value.size(); ++k) {
      std::snprintf(line, sizeof line, "%d %d %.17g\n", outside + static_cast<int>(t.row[k]),
                    outside + static_cast<int>(t.col[k]), t.value[k]);
      text += line;
    }
    fit_host host;
    EXPECT_EQ(records(host, R"({"name": "animal", "field_type": "vt_integer_factor_1_to_n"})"), 0);
    fit(host,
        R"({"grm_file": {"name": ")" + file("large.giv", text) +
            R"("}, "model": {"response": "y", "fixed": "mu", "random": )"
            R"({"terms": [{"name": "giv", "arguments": ["animal", 1], "already_processed": true}]}}, )" +
            tail("giv(animal,1)!GRM_V"));
  }
}

} // namespace
} // namespace large_pedigree_fit_test
} // namespace ondrel::fit_testing
