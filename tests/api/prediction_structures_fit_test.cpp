// Predictions of models whose random terms carry variance structures (ar1, diag, us, aliases of a factor
// in interactions), of two traits, and of animal models on a pedigree or a known inverse, through codr.h.
// Each table is checked against the dense mixed-model equations at the fit's own TABLE_VARCOMP
// components, G written from the structure: VALUE = x_p′[b̂; û], SE = √(x_p′C⁻x_p), and the SED of every
// pair from x_p − x_q.
#include "../foundation/scratch_dir.hpp"
#include "inverse_triples.hpp"
#include "prediction_terms_dense.hpp"
#include "structured_trial.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace prediction_structures_fit_test {
namespace {

using namespace terms_dense;
using T = structured_trial;

// The fixed model of every one-trait case, and a point of the trial with A, B and blk at the given
// weights and the covariates at their means.
const std::vector<term> fixed_terms = {{}, {"A"}, {"B"}, {"x"}, {"z"}, {"w"}};
const std::string fixed_model = "mu + A + B + x + z + w";

point trial_point(const std::vector<double> &a, const std::vector<double> &b,
                  const std::vector<double> &blk) {
  const T &t = one_trait_trial();
  return {{"A", a}, {"B", b}, {"blk", blk}, {"x", {t.mean(t.x)}}, {"z", {t.mean(t.z)}}, {"w", {t.mean(t.w)}}};
}

// One structure: the random model, the predict statements, the dense random terms at the fit's
// components, and the expectations on the tables.
struct structure_case {
  const char *what;
  const char *random;
  const char *statements;
  std::function<std::vector<random_term>(fit_host &)> random_terms;
  std::function<void(fit_host &, const model &, const solution &)> expect;
};

// A structured fit takes a few more iterations than the plain ones before its components stop moving
// in the eighth digit.
const std::string converge_structures = R"("extra": 20)";

// "classify A": A at each level, B and the random blocks averaged (the random terms left out).
void expect_a(fit_host &host, const model &m, const solution &s, const std::set<std::string> &included = {}) {
  std::vector<std::vector<double>> rows;
  for (int a = 0; a < T::na; ++a)
    rows.push_back(m.row(trial_point(one_hot(T::na, a), equal(T::nb), equal(T::nblk)), included));
  expect_rows(host, "TABLE_PREDICT_1", rows, s);
}

// "classify A:blk": every A level in every block, B averaged, both random terms included.
void expect_a_by_blk(fit_host &host, const model &m, const solution &s) {
  std::vector<std::vector<double>> rows;
  for (int a = 0; a < T::na; ++a)
    for (int k = 0; k < T::nblk; ++k)
      rows.push_back(
          m.row(trial_point(one_hot(T::na, a), equal(T::nb), one_hot(T::nblk, k)), {"blk", "A:blk"}));
  expect_rows(host, "TABLE_PREDICT_1", rows, s);
}

// The block effects of ar1(blk): G = σ² ρ^|i-j|.
oracle::matrix ar1_of(fit_host &host, const std::string &term) {
  return ar1(T::nblk, component(host, term + "!blk!AR_R"), component(host, term + "!blk!AR_V"));
}

// A variance structure on a factor (ar1, diag, ar1 ⊗ ar1, an alias of A in an interaction, a fixed alias)
// is the factor's own levels with that G: the walk follows each alias to its factor, also as a component.
TEST(prediction_structures_fit, VarianceStructuresOnFactors) {
  const structure_case cases[] = {
      {"ar1(blk)", "ar1(blk)", R"({"classify": "A"}, {"classify": "blk", "options": {"sed": true}})",
       [](fit_host &host) {
         return std::vector<random_term>{{{"blk"}, ar1_of(host, "ar1(blk)")}};
       },
       [](fit_host &host, const model &m, const solution &s) {
         expect_a(host, m, s);
         std::vector<std::vector<double>> rows;
         for (int k = 0; k < T::nblk; ++k)
           rows.push_back(m.row(trial_point(equal(T::na), equal(T::nb), one_hot(T::nblk, k)), {"blk"}));
         expect_rows(host, "TABLE_PREDICT_2", rows, s);
         expect_seds(host, 2, rows, s);
       }},
      {"A:ar1(blk) named in use", "blk + A:ar1(blk)", R"j({"classify": "A", "use": "A:ar1(blk)"})j",
       [](fit_host &host) {
         return std::vector<random_term>{
             {{"blk"}, scaled_identity(T::nblk, component(host, "blk!IDV_V"))},
             {{"A", "blk"}, kronecker(oracle::matrix::identity(T::na), ar1_of(host, "A:ar1(blk)"))}};
       },
       [](fit_host &host, const model &m, const solution &s) { expect_a(host, m, s, {"A:blk"}); }},
      {"ar1(A):ar1(blk)", "blk + ar1(A):ar1(blk)", R"({"classify": "A:blk"})",
       [](fit_host &host) {
         const std::string t = "ar1(A):ar1(blk)";
         return std::vector<random_term>{
             {{"blk"}, scaled_identity(T::nblk, component(host, "blk!IDV_V"))},
             {{"A", "blk"}, kronecker(ar1(T::na, component(host, t + "!A!AR_R"), 1.0), ar1_of(host, t))}};
       },
       expect_a_by_blk},
      {"diag(A):id(blk)", "ar1(blk) + diag(A):id(blk)", R"({"classify": "A:blk"})",
       [](fit_host &host) {
         oracle::matrix d(T::na, T::na);
         for (int a = 0; a < T::na; ++a)
           d(a, a) = component(host, "diag(A):id(blk)!A_" + std::to_string(a + 1) + "!DIAG_V");
         return std::vector<random_term>{{{"blk"}, ar1_of(host, "ar1(blk)")},
                                         {{"A", "blk"}, kronecker(d, oracle::matrix::identity(T::nblk))}};
       },
       expect_a_by_blk},
  };
  const T &t = one_trait_trial();
  for (const structure_case &c : cases) {
    SCOPED_TRACE(c.what);
    fit_host host;
    ASSERT_EQ(host.dataset(t.d), 0);
    ASSERT_LE(host.process(R"({"model": {"response": "y", "fixed": ")" + fixed_model + R"(", "random": ")" +
                           c.random + R"("}, "predict": [)" + c.statements + R"(], "options": {)" +
                           converge_structures + "}}"),
              0)
        << host.all_messages();
    const model m{.fixed = fixed_terms, .random = c.random_terms(host)};
    const solution s = m.solve(t.points(t.y), T::present(t.y), component(host, "Residual!SCA_V"));
    c.expect(host, m, s);
  }
  // An alias in the fixed model is its factor.
  fit_host host;
  ASSERT_EQ(host.dataset(t.d), 0);
  ASSERT_LE(
      host.process(R"({"model": {"response": "y", "fixed": "mu + id(A) + B + x + z + w", "random": "blk"},)"
                   R"( "predict": [{"classify": "A"}], "options": {)" +
                   converge_tightly + "}}"),
      0)
      << host.all_messages();
  const model m{.fixed = fixed_terms,
                .random = {{{"blk"}, scaled_identity(T::nblk, component(host, "blk!IDV_V"))}}};
  expect_a(host, m, m.solve(t.points(t.y), T::present(t.y), component(host, "Residual!SCA_V")));
}

// Two traits with an unstructured residual between them (id(units):us(trait)) and blocks with a 2 × 2
// structure (us, or diag) across the traits: the stacked observed responses (record by record, traits
// in order) with R = blockdiag(Σ_R restricted to each record's traits) and G = Σ_G ⊗ I. Without the
// trait factor named every point is formed for each trait, so "classify A" equals "classify trait:A" row
// for row: A slowest, the trait fastest.
TEST(prediction_structures_fit, TwoTraitsAreEachPredicted) {
  const T &t = two_trait_trial();
  for (const std::string structure : {"us", "diag"}) {
    SCOPED_TRACE(structure);
    fit_host host;
    ASSERT_EQ(host.dataset(t.d), 0);
    ASSERT_LE(host.process(R"({"model": {"response": ["y", "y2"], "fixed": "trait + trait:A + trait:B",)"
                           R"( "random": ")" +
                           structure +
                           R"j((trait):id(blk)", "residual": "id(units):us(trait)"},)j"
                           R"( "predict": [{"classify": "trait:A"}, {"classify": "A"}], "options": {)" +
                           converge_tightly + "}}"),
              0)
        << host.all_messages();
    const std::string g = structure + "(trait):id(blk)!trait_";
    oracle::matrix sg(2, 2), sr(2, 2);
    if (structure == "us") {
      sg(0, 0) = component(host, g + "1_1!US_V");
      sg(1, 0) = sg(0, 1) = component(host, g + "2_1!US_C");
      sg(1, 1) = component(host, g + "2_2!US_V");
    } else {
      sg(0, 0) = component(host, g + "1!DIAG_V");
      sg(1, 1) = component(host, g + "2!DIAG_V");
    }
    sr(0, 0) = component(host, "Residual!trait_1_1!US_V");
    sr(1, 0) = sr(0, 1) = component(host, "Residual!trait_2_1!US_C");
    sr(1, 1) = component(host, "Residual!trait_2_2!US_V");
    // The stacked records and R.
    std::vector<point> records;
    std::vector<double> y;
    std::vector<std::size_t> record;
    std::vector<int> trait;
    for (std::size_t r = 0; r < t.y.size(); ++r)
      for (int k = 0; k < 2; ++k)
        if (const double v = k == 0 ? t.y[r] : t.y2[r]; !std::isnan(v)) {
          point p = t.at(r);
          p["trait"] = one_hot(2, k);
          records.push_back(p);
          y.push_back(v);
          record.push_back(r);
          trait.push_back(k);
        }
    const int n = static_cast<int>(y.size());
    oracle::matrix R(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (record[static_cast<std::size_t>(i)] == record[static_cast<std::size_t>(j)])
          R(i, j) = sr(trait[static_cast<std::size_t>(i)], trait[static_cast<std::size_t>(j)]);
    const model m{.fixed = {{"trait"}, {"trait", "A"}, {"trait", "B"}},
                  .random = {{{"trait", "blk"}, kronecker(sg, oracle::matrix::identity(T::nblk))}}};
    const solution s = m.solve(records, y, R);
    std::vector<std::vector<double>> rows;
    for (int a = 0; a < T::na; ++a)
      for (int k = 0; k < 2; ++k)
        rows.push_back(m.row({{"trait", one_hot(2, k)},
                              {"A", one_hot(T::na, a)},
                              {"B", equal(T::nb)},
                              {"blk", equal(T::nblk)}}));
    expect_rows(host, "TABLE_PREDICT_1", rows, s);
    expect_rows(host, "TABLE_PREDICT_2", rows, s);
    for (const char *table : {"TABLE_PREDICT_1", "TABLE_PREDICT_2"}) {
      EXPECT_EQ(host.texts(std::string(table) + ":LABEL_1"),
                (std::vector<std::string>{"1", "1", "2", "2", "3", "3"}));
      EXPECT_EQ(host.texts(std::string(table) + ":LABEL_2"),
                (std::vector<std::string>{"y", "y2", "y", "y2", "y", "y2"}));
    }
  }
}

// Breeding values with their prediction-error SEs: the animal job classifying animal predicts mu + a_i
// for every identity of the pedigree (the founders and the animals without records too) from the dense
// equations on σ²_a A, labelled by the identities as the solutions are ("17", not padded); the same
// relationships given as a known inverse (vm(animal, r)) predict the same.
class prediction_structures_files : public ScratchDir {};

TEST_F(prediction_structures_files, BreedingValuesOnAPedigreeAndAKnownInverse) {
  const oracle::job_data &d = animals();
  const int n = d.pb.G.rows;
  std::vector<point> records;
  for (int r = 0; r < d.nrow; ++r)
    if (!std::isnan(d.column(r, 0)))
      records.push_back({{"animal", one_hot(n, static_cast<int>(d.column(r, 1)) - 1)}});
  std::vector<std::string> identities;
  for (int i = 1; i <= n; ++i)
    identities.push_back(std::to_string(i));
  const auto expect_breeding_values = [&](fit_host &host, const std::string &label) {
    const double va = component(host, label), ve = component(host, "Residual!SCA_V");
    oracle::matrix g = d.pb.G;
    for (double &v : g.a)
      v *= va;
    const model m{.fixed = {{}}, .random = {{{"animal"}, g}}};
    const solution s = m.solve(records, d.pb.y, ve);
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < n; ++i)
      rows.push_back(m.row({{"animal", one_hot(n, i)}}, {"animal"}));
    expect_rows(host, "TABLE_PREDICT_1", rows, s);
    EXPECT_EQ(host.texts("TABLE_PREDICT_1:LABEL_1"), identities);
  };
  {
    SCOPED_TRACE("pedigree");
    const std::string ped = file("animals.ped", d.pedigree);
    fit_host host;
    ASSERT_EQ(host.dataset(d), 0);
    ASSERT_LE(host.process(R"({"pedigree_file": {"name": ")" + ped +
                           R"("}, "model": {"response": "y", "fixed": "mu", "random": "animal"},)"
                           R"( "predict": [{"classify": "animal"}], "options": {)" +
                           converge_tightly + "}}"),
              0)
        << host.all_messages();
    expect_breeding_values(host, "animal!NRM_V");
  }
  SCOPED_TRACE("known inverse");
  oracle::job_data plain = d;
  plain.dataset = oracle::detail::describe("animals", plain.nrow,
                                           {R"({"name": "y"})", oracle::detail::factor("animal", n)});
  const triples tr = a_inverse_triples(d.pb.G);
  std::vector<double> ainv = tr.row; // outlives the host, which holds it by address
  ainv.insert(ainv.end(), tr.col.begin(), tr.col.end());
  ainv.insert(ainv.end(), tr.value.begin(), tr.value.end());
  const int32_t entries = static_cast<int32_t>(tr.value.size());
  const std::string described =
      oracle::detail::describe("ainv", entries, {R"({"name": "r"})", R"({"name": "c"})", R"({"name": "v"})"});
  fit_host host;
  ASSERT_EQ(host.dataset(plain), 0);
  int32_t status = -12345;
  codr_input_real_2d(&status, &host.h, described.data(), len(described), ainv.data(), entries, 3);
  ASSERT_EQ(status, 0);
  ASSERT_LE(host.process(R"j({"model": {"response": "y", "fixed": "mu", "random": "vm(animal, r)"},)j"
                         R"( "predict": [{"classify": "animal"}], "options": {)" +
                         converge_tightly + "}}"),
            0)
      << host.all_messages();
  expect_breeding_values(host, "vm(animal,r)!GRM_V");
}

} // namespace
} // namespace prediction_structures_fit_test
} // namespace ondrel::fit_testing
