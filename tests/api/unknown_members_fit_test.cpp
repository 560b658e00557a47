// Members of the job and of its model that no reader takes, through codr.h on the blocks job (y, trt,
// blk): a misspelt request, part or family setting would otherwise be left out of a fit that reports
// success for another model ("initial_valeus" fits a held variance free, "rnadom" fits no random term,
// "lnk" the family's default link), so each is refused with a message naming it (the job itself, the
// model, its options and family, the Wald and missing-value requests, the start values, the data,
// pedigree, relationship-matrix and marker files); the members that are read still fit the dense model.
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::fit_testing {
namespace unknown_members_fit_test {
namespace {

std::string job(const std::string &model, const std::string &requests = {}) {
  return R"({"model": {"response": "y", )" + model + R"(}, )" + requests + R"("options": {)" +
         converge_tightly + "}}";
}

TEST(unknown_members, MembersNoReaderTakesAreRefused) {
  struct refused_case {
    const char *model;    // members of the model after its response
    const char *requests; // members of the job beside the model
    const char *message;
  };
  const refused_case cases[] = {
      // Members of the job: the held start value and the prediction would be passed over.
      {R"("fixed": "mu + trt", "random": "blk")",
       R"("initial_valeus": [{"term": "blk", "value": 2, "constraint": "F"}], )",
       "initial_valeus is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")", R"("prdict": {"classify": "trt"}, )",
       "prdict is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")", R"("Wald": {"den_df": "algebraic"}, )",
       "Wald is an unknown key"},
      // Members are found by their exact names: one with a trailing blank is read by no stage.
      {R"("fixed": "mu + trt", "random": "blk")",
       R"("initial_values ": [{"term": "blk", "value": 2, "constraint": "F"}], )",
       "initial_values  is an unknown key"},
      {R"("fixed": "mu + trt", "rnadom": "blk")", "", "model.rnadom is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk", "residuals": "units")", "",
       "model.residuals is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk", "family": {"name": "gaussian", "lnk": "log"})", "",
       "family.lnk is an unknown key"},
      {R"j("fixed": "mu + trt", "random": "blk", "family": "gaussian(lnk = log)")j", "",
       "family.lnk is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk", "family": [{"name": "gaussian", "dispersal": 2}])", "",
       "family.dispersal is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk", "options": {"ofset": "x"})", "",
       "model.options.ofset is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")", R"("wald": {"ss_typ": "conditional"}, )",
       "wald.ss_typ is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")", R"("na_action": {"Y": "include"}, )",
       "na_action.Y is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")",
       R"("initial_values": [{"term": "blk", "value": 2, "constrant": "F"}], )",
       "initial_values.constrant is an unknown key"},
      // The job's file items: each is refused before its file is looked for.
      {R"("fixed": "mu + trt", "random": "blk")", R"("data_file": {"fliter": "blk"}, )",
       "data_file.fliter is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")", R"("grm_file": {"name": "kinship.giv", "ldett": 1.5}, )",
       "grm_file.ldett is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")", R"("grm_file": [{"name": "kinship.grm", "nonul": 1}], )",
       "grm_file.nonul is an unknown key"},
      {R"("fixed": "mu + trt", "random": "blk")",
       R"("marker_file": {"name": "genotypes.mkr", "centr": 50}, )", "marker_file.centr is an unknown key"},
      // A relationship matrix named as a marker file takes the matrix options, not the marker ones.
      {R"("fixed": "mu + trt", "random": "blk")", R"("marker_file": {"name": "kinship.giv", "centre": 50}, )",
       "marker_file.centre is an unknown key"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(std::string(c.model) + c.requests);
    fit_host host;
    ASSERT_EQ(host.dataset(blocks()), 0);
    expect_job_refused(host, job(c.model, c.requests), c.message);
  }
}

// A misspelt key of a variable's description: blk would be read as a covariate.
TEST(unknown_members, VariableDescriptionMembersNoReaderTakesAreRefused) {
  const std::pair<const char *, const char *> cases[] = {
      {R"("field_tpye": "vt_integer_factor")", "variables.blk.field_tpye is an unknown key"},
      {R"("field_type": "vt_integer_factor", "number_of_level": 4)",
       "variables.blk.number_of_level is an unknown key"},
  };
  for (const auto &[members, message] : cases) {
    SCOPED_TRACE(members);
    oracle::job_data data = blocks();
    const std::string described = R"({"name": "blk", "field_type": "vt_integer_factor")";
    const std::size_t at = data.dataset.find(described);
    ASSERT_NE(at, std::string::npos) << data.dataset;
    const std::size_t end = data.dataset.find('}', at);
    data.dataset.replace(at, end + 1 - at, R"({"name": "blk", )" + std::string(members) + "}");
    fit_host host;
    ASSERT_EQ(host.dataset(data), 0);
    expect_job_refused(host, job(R"("fixed": "mu + trt", "random": "blk")"), message);
  }
}

// Every misspelt member of the job is named, not only the first.
TEST(unknown_members, EachUnknownMemberOfTheJobIsNamed) {
  fit_host host;
  ASSERT_EQ(host.dataset(blocks()), 0);
  EXPECT_EQ(host.process(job(R"("fixed": "mu + trt", "random": "blk")",
                             R"("titel": "trial", "initial_values": [{"term": "blk", "value": 2}], )"
                             R"("vpredcit": [], )")),
            4);
  const std::vector<std::string> m = host.messages();
  for (const char *message : {"titel is an unknown key", "vpredcit is an unknown key"})
    EXPECT_NE(std::find(m.begin(), m.end(), message), m.end()) << host.all_messages();
  EXPECT_FALSE(host.real_scalar("SCALAR_LOGLIK"));
}

TEST(unknown_members, MembersThatAreReadStillFitTheDenseModel) {
  fit_host host;
  ASSERT_EQ(host.dataset(blocks()), 0);
  const int32_t status = host.process(job(
      R"("fixed": "mu + trt", "random": "blk", "family": {"name": "gaussian", "link": "identity", "phi": 1}, )"
      R"("options": {"aod": false})",
      R"("wald": {"den_df": "algebraic"}, "na_action": {"x": "omit", "y": "omit"}, )"
      R"("data_file": {"recode": 0, "rrec": 0, "print": 0, "noscratch": true}, )"
      // The job's other members: its description, a free start value, the requests after the fit.
      R"("title": "blocks", "part_id": "1", "comments": ["four treatments"], "dopart": 0, )"
      R"("macro_variables": {}, "api_options": {"debug_level": 0}, )"
      R"("initial_values": [{"term": "blk", "value": 0.5}], "predict": {"classify": "trt"}, )"
      R"("vpredict": ["", "F phen blk Residual", "H h2 blk phen"], )"));
  ASSERT_LE(status, 0) << host.all_messages();
  expect_loglik_and_components(host, blocks_fit());
}

// The pedigree is read only for a job with a pedigree factor: the animal job (y, animal).
class pedigree_members : public ScratchDir {
protected:
  std::string job(const std::string &options) {
    return R"({"pedigree_file": {"name": ")" + file("animals.ped", animals().pedigree) + "\"" + options +
           R"(}, "model": {"response": "y", "fixed": "mu", "random": "animal"}, "options": {)" +
           converge_tightly + "}}";
  }
};

TEST_F(pedigree_members, MembersNoReaderTakesAreRefused) {
  struct refused_case {
    const char *options; // members of "pedigree_file" after its name
    const char *message;
  };
  const refused_case cases[] = {
      {R"(, "inbreed": true)", "pedigree_file.inbreed is an unknown key"},
      {R"(, "trim": {"name": "records.txt", "feild": 2})", "pedigree_file.trim.feild is an unknown key"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.options);
    fit_host host;
    ASSERT_EQ(host.dataset(animals()), 0);
    expect_job_refused(host, job(c.options), c.message);
  }
}

// The pedigree options that are read, each at the value the job takes when it is left out, fit the
// dense animal model.
TEST_F(pedigree_members, OptionsThatAreReadStillFitTheDenseAnimalModel) {
  fit_host host;
  ASSERT_EQ(host.dataset(animals()), 0);
  const int32_t status = host.process(
      job(R"(, "repeat": false, "alpha": 0, "cskip": 0, "uppercase": false, "long": false, "aif": false, )"
          R"("giv": 0, "make": true, "method": 0, "group": 0, "goffset": 0, "dom": 0, "xlinkr": false, )"
          R"("type": "ft_text", "mgs": false, "inbred": false, "reduce": false, "sort": false, "skip": 0)"));
  ASSERT_LE(status, 0) << host.all_messages();
  expect_loglik_and_components(host, animals_fit());
}

} // namespace
} // namespace unknown_members_fit_test
} // namespace ondrel::fit_testing
