// Model-function calls of a model part: checked against the catalogue, nested calls processed, and
// with the full rewrite renamed or rewritten.
#include "model_description/api_process_model_function.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace process_model_function_test {
namespace {

using md_testing::compact;
using md_testing::parse;
using md_testing::texts;

// One model part, its model options and the job root, walked as the model expansion walks them.
class CallProcessing : public ::testing::Test {
protected:
  json_core json;
  communication ct = md_testing::api_syntax();
  error_handler eh;
  // Kept as members because the rewrite changes them in place and the tests inspect them after
  // walk returns.
  json_tree part, options, root;

  // Each call builds new trees but does not clear eh, so messages of two walks in one test would
  // add up. The default part is "fixed", where an offset is accepted; the placement test passes
  // "random" to have it refused.
  void walk(const std::string &terms, bool full = true, const std::string &part_name = "fixed",
            const std::string &model_options = "{}") {
    // The delimiter j is needed in this file because texts such as "cor(x)" contain a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    part = parse(json, R"j({"terms":)j" + terms + "}");
    options = parse(json, model_options);
    root = parse(json, "{}");
    api_process_model_functions(eh, ct, json, part.get(), options.get(), root.get(), part_name, false, false,
                                full);
  }
  std::string terms() const { return compact(json, part->member("terms")); }
};

// The new name of one call can be the old name of another: sfa becomes fa, while fa becomes xfa.
// That sfa(y) ends as fa and not as xfa shows that a call is renamed once. A renamed call keeps
// its given text as the user-facing name; ar1 has no new name and gains no such member.
TEST_F(CallProcessing, RenamesCovarianceModelsOneStepEach) {
  walk(
      R"j([{"name":"cor","arguments":["x"]},{"name":"sfa","arguments":["y"]},{"name":"fa","arguments":["z",2]},)j"
      R"j({"name":"ar1","arguments":["r"]}])j");
  EXPECT_EQ(eh.message_count, 0) << texts(eh).front();
  EXPECT_EQ(terms(), R"j([{"name":"coru","arguments":["x"],"user_facing_factor_name":"cor(x)"},)j"
                     R"j({"name":"fa","arguments":["y"],"user_facing_factor_name":"sfa(y)"},)j"
                     R"j({"name":"xfa","arguments":["z",2],"user_facing_factor_name":"fa(z,2)"},)j"
                     R"j({"name":"ar1","arguments":["r"]}])j");
}

// The input holds one call of each kind that the full rewrite would change: moved, renamed and
// replaced. With the flag off the list comes back unchanged and the options stay empty.
TEST_F(CallProcessing, WithoutTheFullRewriteNothingIsRenamedOrMoved) {
  const std::string given = R"j([{"name":"offset","arguments":["z"]},{"name":"cor","arguments":["x"]},)j"
                            R"j({"name":"grp","arguments":["site"]}])j";
  walk(given, false);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(terms(), given);
  EXPECT_EQ(compact(json, options.get()), "{}");
}

// The call object is replaced by its bare argument, and the neighbouring "a" keeps its place.
TEST_F(CallProcessing, GrpBecomesItsVariableWithANote) {
  walk(R"j([{"name":"grp","arguments":["site"]},"a"])j");
  EXPECT_EQ(terms(), R"j(["site","a"])j");
  EXPECT_EQ(texts(eh),
            std::vector<std::string>{"in the function call grp(site), the use of the grp function is "
                                     "not required. This term will be treated as if just site was "
                                     "supplied instead"});
  // A note informs without stopping, hence terminate is still false below.
  EXPECT_EQ(eh.msg(1).etype, ehs_note);
  EXPECT_FALSE(eh.terminate);
}

TEST_F(CallProcessing, ANestedGrpIsReplacedWithoutProcessingTheOuterCallTwice) {
  // A second visit of the renamed call would find "coru", which is no model function.
  walk(R"j([{"name":"cor","arguments":[{"name":"grp","arguments":["site"]}]}])j");
  ASSERT_EQ(eh.message_count, 1) << texts(eh).back();
  // The argument is already the replaced "site", yet the user-facing name still shows the nested
  // call as it was given, cor(grp(site)).
  EXPECT_EQ(terms(),
            R"j([{"name":"coru","arguments":["site"],"user_facing_factor_name":"cor(grp(site))"}])j");
}

// Moving the offset takes an element out of the list while the list is being walked. The renamed
// cor at the end shows that the walk carries on past the gap.
TEST_F(CallProcessing, OffsetMovesToTheOptionsAndTheNextCallIsStillProcessed) {
  walk(
      R"j([{"name":"offset","arguments":["z"]},{"name":"lin","arguments":["x"]},{"name":"cor","arguments":["x"]}])j");
  EXPECT_EQ(eh.message_count, 0);
  // The option receives the argument alone, without the call around it.
  EXPECT_EQ(compact(json, options.get()), R"j({"offset":"z"})j");
  EXPECT_EQ(terms(), R"j([{"name":"lin","arguments":["x"]},)j"
                     R"j({"name":"coru","arguments":["x"],"user_facing_factor_name":"cor(x)"}])j");
}

// The first offset has already left the list when the second is met. The error therefore leaves
// offset(w) in the terms and z in the options, with no overwriting.
TEST_F(CallProcessing, ASecondOffsetIsAnErrorAndStays) {
  walk(R"j([{"name":"offset","arguments":["z"]},{"name":"offset","arguments":["w"]}])j");
  EXPECT_EQ(texts(eh), std::vector<std::string>{
                           "multiple offsets have been supplied in the model, was only expecting one"});
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(terms(), R"j([{"name":"offset","arguments":["w"]}])j");
  EXPECT_EQ(compact(json, options.get()), R"j({"offset":"z"})j");
}

// A wrapper holds the call under "function", possibly with values beside it. A rename happens
// inside the wrapper, but grp has no call left to hold: its wrapper becomes a named term,
// {"term_name":"s"}, so that the values keep an owner.
TEST_F(CallProcessing, AWrappedCallIsProcessedLikeABareOne) {
  walk(
      R"j([{"function":{"name":"cor","arguments":["x"]}},{"function":{"name":"grp","arguments":["s"]},"values":[1]}])j");
  // The single message is the one for grp; the rename of cor is silent.
  EXPECT_EQ(eh.message_count, 1);
  EXPECT_EQ(terms(),
            R"j([{"function":{"name":"coru","arguments":["x"],"user_facing_factor_name":"cor(x)"}},)j"
            R"j({"term_name":"s","values":[1]}])j");
}

// If the call alone were moved, an empty wrapper would stay behind as a term. The list must hold
// just "a" afterwards.
TEST_F(CallProcessing, AWrappedOffsetTakesItsWrapperAlong) {
  walk(R"j([{"function":{"name":"offset","arguments":["z"]}},"a"])j");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(terms(), R"j(["a"])j");
  EXPECT_EQ(compact(json, options.get()), R"j({"offset":"z"})j");
}

// The name would be refused as unknown if the call were checked, so the absence of messages proves
// that the already_processed mark is looked at before the name.
TEST_F(CallProcessing, AProcessedCallIsSkippedWhateverItsName) {
  const std::string given = R"j([{"name":"nonesuch","arguments":["x"],"already_processed":true}])j";
  walk(given);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(terms(), given);
}

TEST_F(CallProcessing, UnknownFunctionsAreNamedInTheCallText) {
  walk(R"j(["a",{"name":"foo","arguments":["x"]},{"name":"cor","arguments":["y"]}])j");
  EXPECT_EQ(texts(eh),
            std::vector<std::string>{"in the function call foo(x), foo is not a recognised model function"});
  EXPECT_TRUE(eh.terminate);
  // The error ends the walk: cor(y) comes after the unknown call and is not renamed.
  EXPECT_EQ(terms(), R"j(["a",{"name":"foo","arguments":["x"]},{"name":"cor","arguments":["y"]}])j");
}

// One badly placed call yields three messages, so the placement checks do not stop at the first
// failure. The offset sits inside ar1, which is itself inside the interaction, and still counts as
// part of that interaction.
TEST_F(CallProcessing, PlacementIsCheckedForPartFunctionAndInteraction) {
  walk(R"j([{"interaction":[{"name":"ar1","arguments":[{"name":"offset","arguments":["z"]}]},"b"]}])j", true,
       "random");
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "in the function call offset(z), offset is not valid in the random part of the model",
                "in the function call offset(z), offset can not be used as an argument to a function call",
                "in the function call offset(z), offset can not be used as part of an interaction"}));
}

TEST_F(CallProcessing, ACallWithoutNameIsAMissingKey) {
  walk(R"j([{"arguments":["x"]}])j");
  // Just the first message is pinned; more may follow it. The assertion must stop the test here,
  // because the next line reads message 1.
  ASSERT_GE(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message, "missing key name");
  EXPECT_TRUE(eh.terminate);
}

// The second argument of pol has to be a whole number. The message names that argument as "t" and
// quotes the call with the value as supplied, 2.5.
TEST_F(CallProcessing, ArgumentValuesAreChecked) {
  walk(R"j([{"name":"pol","arguments":["x",2.5]}])j");
  EXPECT_EQ(texts(eh), std::vector<std::string>{
                           "in the function call pol(x,2.5), expected an integer scalar for argument \"t\""});
}

// The helper is called directly, so part holds a single call here and not a model part. The value
// of "dist" becomes the coord of the first argument, which has to turn from the text "x" into an
// object to carry it. The dist entry then disappears, the init entry stays, and the call text
// passed in is stored as the user-facing name.
TEST_F(CallProcessing, DistanceMovesBesideTheFirstValue) {
  part = parse(
      json, R"j({"name":"exp","arguments":["x",{"name":"init","value":"NoValueSupplied","supplied":false},)j"
            R"j({"name":"dist","value":"d","drop_from_facname":true}]})j");
  l_dist_2_coord(eh, json, part.get(), part->member("arguments"), "exp(x)");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(
      compact(json, part.get()),
      R"j({"name":"exp","arguments":[{"term_name":"x","coord":"d"},)j"
      R"j({"name":"init","value":"NoValueSupplied","supplied":false}],"user_facing_factor_name":"exp(x)"})j");
}

// With no distance to move, x stays plain text and no user-facing name is added, even though the
// full rewrite is on.
TEST_F(CallProcessing, WithoutDistanceExpIsLeftAsItIs) {
  walk(R"j([{"name":"exp","arguments":["x"]}])j");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(terms(), R"j([{"name":"exp","arguments":["x"]}])j");
}

} // namespace
} // namespace process_model_function_test
} // namespace ondrel
