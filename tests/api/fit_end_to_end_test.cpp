// The three fits of a host, end to end through codr.h, against the dense REML oracle: the variance
// components with their standard errors, every solution with its standard error, the Wald table with
// the Kenward-Roger denominator DF where the default rule asks for them; and a pedigree with a cycle
// refused before the same object fits the animal model.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/test_hooks.hpp"
#include "pedigree/aipsrt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace fit_end_to_end_test {
namespace {

// The term and level of a TABLE_SLN or TABLE_WALD label: "trt_3" is level 3 of trt, "mu" level 1 of mu.
struct term_level {
  std::string term;
  int level = 1;
};

term_level split_label(const std::string &label) {
  const std::size_t sep = label.rfind('_');
  if (sep == std::string::npos || sep + 1 == label.size())
    return {label, 1};
  return {label.substr(0, sep), std::atoi(label.c_str() + sep + 1)};
}

// Within 1e-6 relative; a value near zero within 1e-6 of the largest value of its term.
::testing::AssertionResult close_to(double got, double expected, double term_largest) {
  const double off = std::abs(got - expected);
  if (off <= 1e-6 * std::abs(expected) ||
      (std::abs(expected) < 1e-3 * term_largest && off <= 1e-6 * term_largest))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " where the dense equations give " << expected
                                       << " (term's largest " << term_largest << ")";
}

struct job_case {
  const char *name;
  const oracle::job_data &data;
  const oracle::fit &fit;
  std::string random; // the random term
  std::string fixed;  // the fixed factor besides mu, empty for none
  int fixed_levels = 0;
  bool dendf = false; // the default rule computes denominator DF
};

// The oracle's problem with the fixed factor coded as the fit codes it: mu, then every level but
// the one the fit found aliased. REML and the random effects do not depend on the coding.
oracle::problem coded_like_the_fit(const job_case &c, int aliased) {
  oracle::problem pb = c.data.pb;
  if (c.fixed.empty())
    return pb;
  const int n = pb.X.rows;
  pb.X = oracle::matrix(n, c.fixed_levels);
  int r = 0;
  for (int i = 0; i < c.data.nrow; ++i) {
    if (std::isnan(c.data.column(i, 0)))
      continue;
    pb.X(r, 0) = 1.0;
    const int level = static_cast<int>(c.data.column(i, 1));
    if (level != aliased)
      pb.X(r, level < aliased ? level : level - 1) = 1.0;
    ++r;
  }
  return pb;
}

class end_to_end : public ScratchDir {
protected:
  void components(const job_case &c) {
    const std::vector<std::string> label = host.texts("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA"), se = host.reals("TABLE_VARCOMP:SE");
    ASSERT_GE(sigma.size(), 2u) << host.all_messages();
    ASSERT_EQ(label.size(), sigma.size());
    ASSERT_EQ(se.size(), sigma.size());
    const auto random = std::find_if(label.begin(), label.end(),
                                     [&](const std::string &l) { return l.rfind(c.random, 0) == 0; });
    ASSERT_NE(random, label.end()) << c.random;
    const std::size_t u = static_cast<std::size_t>(random - label.begin()), e = sigma.size() - 1;
    ASSERT_NE(u, e);
    EXPECT_TRUE(near_relative(sigma[u], c.fit.sigma2_u(), 1e-6)) << label[u];
    EXPECT_TRUE(near_relative(se[u], c.fit.se_sigma2_u, 1e-6)) << label[u];
    EXPECT_TRUE(near_relative(sigma[e], c.fit.sigma2, 1e-6)) << label[e];
    EXPECT_TRUE(near_relative(se[e], c.fit.se_sigma2_e, 1e-6)) << label[e];
  }

  void scalars(const job_case &c) {
    const int n = c.data.pb.X.rows, p = c.data.pb.X.cols;
    EXPECT_EQ(host.integer_scalar("SCALAR_DF"), n - p);
    const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
    ASSERT_TRUE(logl);
    EXPECT_TRUE(near_relative(*logl, c.fit.loglik + 0.5 * (n - p) * std::log(2.0 * std::numbers::pi), 1e-6));
  }

  void solutions(const job_case &c) {
    const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT"), se = host.reals("TABLE_SLN:SE");
    const int fixed_equations = 1 + c.fixed_levels;
    ASSERT_EQ(effect.size(), static_cast<std::size_t>(fixed_equations + c.data.pb.Z.cols))
        << host.all_messages();
    ASSERT_EQ(label.size(), effect.size());
    ASSERT_EQ(se.size(), effect.size());
    // The fixed factor's aliased level: no estimate, no standard error.
    int aliased = 0;
    for (std::size_t k = 0; k < label.size(); ++k) {
      const term_level t = split_label(label[k]);
      if (t.term == c.fixed && effect[k] == 0.0 && se[k] == 0.0) {
        EXPECT_EQ(aliased, 0) << "two aliased levels";
        aliased = t.level;
      }
    }
    ASSERT_EQ(aliased != 0, !c.fixed.empty());
    const oracle::fit dense = oracle::reml_fit(coded_like_the_fit(c, aliased));
    auto largest = [](const std::vector<double> &v) {
      double m = 0.0;
      for (double x : v)
        m = std::max(m, std::abs(x));
      return m;
    };
    const double fixed_largest = largest(dense.beta), fixed_se_largest = largest(dense.se_beta);
    const double random_largest = largest(dense.u), random_se_largest = largest(dense.se_u);
    for (std::size_t k = 0; k < label.size(); ++k) {
      SCOPED_TRACE(label[k]);
      const term_level t = split_label(label[k]);
      if (t.term == c.random) {
        ASSERT_GE(t.level, 1);
        ASSERT_LE(t.level, c.data.pb.Z.cols);
        const std::size_t j = static_cast<std::size_t>(t.level - 1);
        EXPECT_TRUE(close_to(effect[k], dense.u[j], random_largest));
        EXPECT_TRUE(close_to(se[k], dense.se_u[j], random_se_largest));
      } else if (t.term == "mu") {
        EXPECT_TRUE(close_to(effect[k], dense.beta[0], fixed_largest));
        EXPECT_TRUE(close_to(se[k], dense.se_beta[0], fixed_se_largest));
      } else {
        ASSERT_EQ(t.term, c.fixed);
        if (t.level == aliased)
          continue;
        const std::size_t j = static_cast<std::size_t>(t.level < aliased ? t.level : t.level - 1);
        EXPECT_TRUE(close_to(effect[k], dense.beta[j], fixed_largest));
        EXPECT_TRUE(close_to(se[k], dense.se_beta[j], fixed_se_largest));
      }
    }
  }

  void wald(const job_case &c) {
    const std::vector<std::string> label = host.texts("TABLE_WALD:LABEL");
    const std::vector<int32_t> numdf = host.integers("TABLE_WALD:DF");
    const std::vector<double> finc = host.reals("TABLE_WALD:FINC");
    const std::vector<double> dendf = host.reals("TABLE_WALD:DENDF"), pinc = host.reals("TABLE_WALD:PINC");
    const std::size_t terms = c.fit.wald_f.size();
    ASSERT_EQ(label.size(), terms) << host.all_messages();
    ASSERT_EQ(numdf.size(), terms);
    ASSERT_EQ(finc.size(), terms);
    const std::vector<std::string> names =
        c.fixed.empty() ? std::vector<std::string>{"mu"} : std::vector<std::string>{"mu", c.fixed};
    std::vector<oracle::kr_test> kr;
    if (c.dendf) {
      kr = oracle::kenward_roger(c.data.pb, c.fit);
      ASSERT_EQ(dendf.size(), terms);
      ASSERT_EQ(pinc.size(), terms);
    } else {
      EXPECT_TRUE(dendf.empty());
      EXPECT_TRUE(pinc.empty());
    }
    for (std::size_t k = 0; k < terms; ++k) {
      SCOPED_TRACE(names[k]);
      EXPECT_EQ(label[k], names[k]);
      EXPECT_EQ(numdf[k], c.fit.wald_df[k]);
      const double lambda = c.dendf ? kr[k].lambda : 1.0;
      EXPECT_TRUE(near_relative(finc[k], lambda * c.fit.wald_f[k], 1e-6));
      if (!c.dendf)
        continue;
      EXPECT_TRUE(near_relative(dendf[k], kr[k].dendf, 1e-6));
      EXPECT_TRUE(near_relative(pinc[k],
                                oracle::f_upper_tail(lambda * c.fit.wald_f[k], numdf[k], kr[k].dendf), 1e-6));
    }
  }

  // Runs the job, which must succeed: its notes and warnings give a status of 0 or below.
  void fit(const std::string &job) {
    const int32_t status = host.process(job);
    ASSERT_LE(status, 0) << host.all_messages();
  }

  void check(const job_case &c) {
    SCOPED_TRACE(c.name);
    components(c);
    scalars(c);
    solutions(c);
    wald(c);
  }

  fit_host host;
};

TEST_F(end_to_end, OneWayRandomModel) {
  ASSERT_EQ(host.dataset(one_way()), 0);
  ASSERT_NO_FATAL_FAILURE(fit(one_way_text(converge_tightly)));
  check({"one-way", one_way(), one_way_fit(), "gen", "", 0, false});
}

TEST_F(end_to_end, FixedTreatmentsRandomBlocksWithMissingResponses) {
  ASSERT_EQ(host.dataset(blocks()), 0);
  ASSERT_NO_FATAL_FAILURE(fit(blocks_text(converge_tightly)));
  check({"blocks", blocks(), blocks_fit(), "blk", "trt", 4, true});
}

// The blocks job read from text files named by "data_file", with no host data set: a CSV file with
// quoted labels and an empty field for each missing response, its free-format twin and a fixed-column
// twin: the first fit is the dense one on the generator's values, and the twins give the same tables.
TEST_F(end_to_end, BlocksJobFromTextDataFiles) {
  const oracle::job_data &d = blocks();
  std::string csv, free, fixed;
  for (int r = 0; r < d.nrow; ++r) {
    const double y = d.column(r, 0);
    char number[40] = "";
    if (!std::isnan(y))
      std::snprintf(number, sizeof number, "%.17g", y);
    const std::string trt = std::to_string(static_cast<int>(d.column(r, 1)));
    const std::string blk = std::to_string(static_cast<int>(d.column(r, 2)));
    csv += std::string(number) + "," + trt + ",\"" + blk + "\"\n";
    free += (std::isnan(y) ? std::string("NA") : std::string(number)) + " " + trt + " '" + blk + "'\n";
    char line[64];
    std::snprintf(line, sizeof line, "%25s%3s%4s\n", number, trt.c_str(), blk.c_str());
    fixed += line;
  }
  const std::string dataset =
      R"("dataset": {"name": "blocks", "variables": [{"name": "y"},)"
      R"( {"name": "trt", "field_type": "vt_integer_factor", "number_of_levels": 4},)"
      R"( {"name": "blk", "field_type": "vt_string_factor", "number_of_levels": 15}]})";
  struct text_file {
    std::string name, contents, options;
  };
  const std::vector<std::string> columns = {"TABLE_VARCOMP:SIGMA", "TABLE_VARCOMP:SE", "TABLE_SLN:EFFECT",
                                            "TABLE_SLN:SE",        "TABLE_WALD:FINC",  "TABLE_WALD:DENDF"};
  std::vector<std::vector<double>> first;
  for (const text_file &t : {text_file{"trial.csv", csv, ""}, text_file{"trial.dat", free, ""},
                             text_file{"trial.fix", fixed, R"j(, "format": "(F25.0,I3,A4)")j"}}) {
    SCOPED_TRACE(t.name);
    const std::string job = "{" + dataset + R"(, "data_file": {"name": ")" + file(t.name, t.contents) + "\"" +
                            t.options +
                            R"(}, "model": {"response": "y", "fixed": "mu + trt", "random": "blk"},)" +
                            R"( "options": {)" + converge_tightly + "}}";
    ASSERT_NO_FATAL_FAILURE(fit(job));
    if (first.empty()) {
      check({"blocks", blocks(), blocks_fit(), "blk", "trt", 4, true});
      for (const std::string &c : columns)
        first.push_back(host.reals(c));
      continue;
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const std::vector<double> got = host.reals(columns[k]);
      ASSERT_EQ(got.size(), first[k].size()) << columns[k];
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], first[k][i], 1e-10 * std::max(1.0, std::abs(first[k][i])))
            << columns[k] << " " << i;
    }
  }
}

// A text data file that cannot be read stops the job with a message that locates the fault.
TEST_F(end_to_end, TextDataFileFaultsStopTheJob) {
  const std::string path = file("faulty.csv", "1.5,1,\"1\"\n2.5,2,\"2\"\nabc,1,\"1\"\n");
  struct fault_case {
    std::string options;
    std::vector<std::string> said;
  };
  const std::vector<fault_case> cases = {
      {"",
       {"Maybe you want !A !L qualifiers for this factor: abc",
        "error at field 1 [abc 1  1] of record 3 [line 3",
        "data input was aborted after reading 2 records, 0 lines remain in the data file"}},
      {R"(, "skip": 4)", {"unable to skip 4 lines in " + path}},
      {R"(, "rskip": 1)", {"rskip needs a header-block search text that data_file cannot give, use skip"}},
      {R"j(, "format": "(F3.1 I1)")j", {"error parsing the format: (F3.1 I1)"}},
  };
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.options);
    const std::string job =
        R"({"dataset": {"name": "faulty", "variables": [{"name": "y"}, {"name": "trt", "field_type": "vt_integer_factor"},)"
        R"( {"name": "blk", "field_type": "vt_string_factor"}]}, "data_file": {"name": ")" +
        path + "\"" + c.options + R"(}, "model": {"response": "y", "fixed": "mu + trt", "random": "blk"}})";
    EXPECT_GT(host.process(job), 0);
    const std::vector<std::string> said = host.messages();
    for (const std::string &m : c.said)
      EXPECT_NE(std::find(said.begin(), said.end(), m), said.end()) << m << "\n" << host.all_messages();
  }
}

// A "tabulate" line is checked in a job through the C interface but writes no file: the fit is the
// dense one as without it; a line naming no variate of the data stops the job with the line error.
TEST_F(end_to_end, TabulateLinesAreCheckedAndWriteNoFile) {
  ASSERT_EQ(host.dataset(blocks()), 0);
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const auto with_line = [](const std::string &line) {
    return R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "tabulate": ")" + line +
           R"(", "options": {)" + converge_tightly + "}}";
  };
  const int32_t good = host.process(with_line("TABULATE y ~ trt blk !ST"));
  const bool empty = std::filesystem::is_empty(dir_);
  const int32_t bad = host.process(with_line("TABULATE nosuch ~ trt"));
  const std::string messages = host.all_messages();
  std::filesystem::current_path(here);
  ASSERT_LE(good, 0);
  EXPECT_TRUE(empty);
  EXPECT_GT(bad, 0);
  EXPECT_NE(
      messages.find("TABULATE nosuch ~ trt has an invalid variable, wrong syntax, too many factors or is "
                    "too large"),
      std::string::npos)
      << messages;
  ASSERT_NO_FATAL_FAILURE(fit(with_line("TABULATE y ~ trt blk !ST")));
  check({"blocks", blocks(), blocks_fit(), "blk", "trt", 4, true});
}

// The residual scale's start value (given, or tied to a given value) changes the path of the
// iterations, never where they end: the components, σ² and every standard error are the dense ones.
TEST_F(end_to_end, ResidualStartValueDoesNotMoveTheFit) {
  ASSERT_EQ(host.dataset(one_way()), 0);
  const std::vector<std::string> label = [&] {
    EXPECT_NO_FATAL_FAILURE(fit(one_way_text(converge_tightly)));
    return host.texts("TABLE_VARCOMP:LABEL");
  }();
  ASSERT_GE(label.size(), 2u);
  for (const double start : {0.1, 0.5, 1.0, 2.0}) {
    SCOPED_TRACE(start);
    std::ostringstream job;
    job << R"({"model": {"response": "y", "fixed": "mu", "random": "gen"}, "options": {)" << converge_tightly
        << R"(}, "initial_values": [{"term": ")" << label.back() << R"(", "value": )" << start << "}]}";
    ASSERT_NO_FATAL_FAILURE(fit(job.str()));
    check({"one-way", one_way(), one_way_fit(), "gen", "", 0, false});
    const std::optional<double> sigma2 = host.real_scalar("SCALAR_SIGMA2");
    ASSERT_TRUE(sigma2);
    EXPECT_TRUE(near_relative(*sigma2, one_way_fit().sigma2, 1e-6)) << *sigma2;
  }
}

// A pedigree with a cycle first: refused, and the object keeps its data set for the corrected one.
TEST_F(end_to_end, AnimalModelAfterAPedigreeWithACycle) {
  ASSERT_EQ(host.dataset(animals()), 0);
  // Animal 1 given one of its own offspring as dam.
  const std::string &pedigree = animals().pedigree;
  std::istringstream lines(pedigree);
  int animal = 0, sire = 0, dam = 0, child = 0;
  while (child == 0 && lines >> animal >> sire >> dam)
    if (sire == 1 || dam == 1)
      child = animal;
  ASSERT_NE(child, 0);
  const std::string cycle = "1 0 " + std::to_string(child) + pedigree.substr(pedigree.find('\n'));
  EXPECT_GT(host.process(animal_text(file("cycle.txt", cycle), converge_tightly)), 0);
  const std::vector<std::string> m = host.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "pedigree is conflicted or out of order"), m.end())
      << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));

  ASSERT_NO_FATAL_FAILURE(fit(animal_text(file("pedigree.txt", animals().pedigree), converge_tightly)));
  check({"animal", animals(), animals_fit(), "animal", "", 0, false});
}

// The working-variable step of the AI matrix with its rows held as dense values, the path fits of
// 10,000 equations or more take, forced on the small jobs: the same tables as the dense REML.
TEST_F(end_to_end, WorkingVariablesHeldAsDenseRowsInTheBlocksJob) {
  test_hooks::force_working_variable_rows(1);
  ASSERT_EQ(host.dataset(blocks()), 0);
  ASSERT_NO_FATAL_FAILURE(fit(blocks_text(converge_tightly)));
  check({"blocks", blocks(), blocks_fit(), "blk", "trt", 4, true});
}

TEST_F(end_to_end, WorkingVariablesHeldAsDenseRowsInTheAnimalJob) {
  test_hooks::force_working_variable_rows(1);
  ASSERT_EQ(host.dataset(animals()), 0);
  ASSERT_NO_FATAL_FAILURE(fit(animal_text(file("pedigree.txt", animals().pedigree), converge_tightly)));
  check({"animal", animals(), animals_fit(), "animal", "", 0, false});
}

// The animal job's pedigree with its lines reversed (progeny before parents) and "sort" asked: the
// fit reads the sorted copy, whose line order gives the identity codes the host's data hold. A cycle
// added to it stops the job with no sorted copy left, and the same object then fits the sorted job.
TEST_F(end_to_end, AnimalModelOnAPedigreeSortedFirst) {
  std::vector<std::string> lines;
  std::istringstream in(animals().pedigree);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::string reversed;
  for (auto l = lines.rbegin(); l != lines.rend(); ++l)
    reversed += *l + "\n";
  const std::string path = file("reversed.txt", reversed);
  // The sorted copy's order, as the sort writes it: identity k is the animal on line k.
  std::vector<int> animal_of_code;
  std::map<int, int> code_of;
  {
    error_handler eh;
    json_core json;
    std::string sorted;
    aipsrt(eh, json, nullptr, nullptr, path, sorted, {});
    ASSERT_FALSE(eh.terminate);
    std::ifstream copy(sorted);
    for (std::string line; std::getline(copy, line);) {
      animal_of_code.push_back(std::stoi(line));
      code_of[animal_of_code.back()] = static_cast<int>(animal_of_code.size());
    }
  }
  ASSERT_EQ(animal_of_code.size(), lines.size());
  oracle::job_data coded = animals();
  for (int r = 0; r < coded.nrow; ++r) {
    double &animal = coded.data[static_cast<std::size_t>(coded.nrow + r)];
    animal = code_of.at(static_cast<int>(animal));
  }
  ASSERT_EQ(host.dataset(coded), 0);
  const std::string job =
      R"({"pedigree_file": {"name": ")" + path +
      R"(", "sort": true}, "model": {"response": "y", "fixed": "mu", "random": "animal"}, )"
      R"("options": {)" +
      converge_tightly + "}}";
  const auto check_sorted_fit = [&] {
    const job_case c{"sorted animal", animals(), animals_fit(), "animal", "", 0, false};
    components(c);
    scalars(c);
    const std::vector<std::string> label = host.texts("TABLE_SLN:LABEL");
    const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT"), se = host.reals("TABLE_SLN:SE");
    ASSERT_EQ(effect.size(), 1 + lines.size()) << host.all_messages();
    ASSERT_EQ(label.size(), effect.size());
    ASSERT_EQ(se.size(), effect.size());
    const oracle::fit &dense = animals_fit();
    double largest = 0.0, se_largest = 0.0;
    for (std::size_t j = 0; j < dense.u.size(); ++j) {
      largest = std::max(largest, std::abs(dense.u[j]));
      se_largest = std::max(se_largest, std::abs(dense.se_u[j]));
    }
    for (std::size_t k = 0; k < label.size(); ++k) {
      SCOPED_TRACE(label[k]);
      const term_level t = split_label(label[k]);
      if (t.term == "mu") {
        EXPECT_TRUE(close_to(effect[k], dense.beta[0], std::abs(dense.beta[0])));
        EXPECT_TRUE(close_to(se[k], dense.se_beta[0], std::abs(dense.se_beta[0])));
        continue;
      }
      ASSERT_EQ(t.term, "animal");
      ASSERT_GE(t.level, 1);
      ASSERT_LE(t.level, static_cast<int>(lines.size()));
      // The data hold identity codes, the labels the animals' own names.
      const std::size_t j = static_cast<std::size_t>(t.level - 1);
      EXPECT_TRUE(close_to(effect[k], dense.u[j], largest));
      EXPECT_TRUE(close_to(se[k], dense.se_u[j], se_largest));
    }
  };
  ASSERT_NO_FATAL_FAILURE(fit(job));
  check_sorted_fit();

  const std::string cycle_path = file("cycle.txt", reversed + "1001 1002 0\n1002 1001 0\n");
  std::string cycle_job = job;
  cycle_job.replace(cycle_job.find(path), path.size(), cycle_path);
  EXPECT_GT(host.process(cycle_job), 0);
  const std::vector<std::string> m = host.messages();
  EXPECT_TRUE(std::any_of(m.begin(), m.end(), [&](const std::string &t) {
    return t == "failed processing the pedigree file " + cycle_path + ": identity 1001 is its own ancestor" ||
           t == "failed processing the pedigree file " + cycle_path + ": identity 1002 is its own ancestor";
  })) << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
  EXPECT_FALSE(std::ifstream(cycle_path + ".SRT").good());

  ASSERT_NO_FATAL_FAILURE(fit(job));
  check_sorted_fit();
}

} // namespace
} // namespace fit_end_to_end_test
} // namespace ondrel::fit_testing
