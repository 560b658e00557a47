// The rewrites of at(), sat(), dsum() and vm() calls: level labels to level numbers, dsum() into its
// generated terms, vm() into giv() on a "grm_file" entry.
#include "model_description/api_process_model_function.hpp"

#include "md_testing.hpp"

namespace ondrel {
namespace level_rewrites_test {
namespace {

using md_testing::compact;
using md_testing::parse;
using md_testing::texts;

// The data behind every case. The labels of "animal" are in another order than the columns of "G"
// and lack "a4", so a recoding is visible. "sire" has 3 levels and fits the 4 columns, while "dam"
// has 5 and does not. "two" sits in the second data set to prove that variables are looked up
// beyond the first.
constexpr const char *job_root = R"j({
  "dataset": {"name": "data", "variables": [
    {"name": "site", "factor_labels": ["A", "B", "C"]},
    {"name": "x"},
    {"name": "animal", "factor_labels": ["a3", "a1", "a2"]},
    {"name": "sire", "field_type": "vt_integer_factor_1_to_n", "number_of_levels": 3},
    {"name": "dam", "field_type": "vt_integer_factor_1_to_n", "number_of_levels": 5},
    {"name": "plain"},
    {"name": "copy", "code_levels_as": "site"}]},
  "dataset": {"name": "G", "column_labels": ["a1", "a2", "a3", "a4"], "variables": [{"name": "two", "factor_labels": ["A", "B"]}]},
  "dataset": {"name": "H", "column_labels": ["b1", "b2"], "variables": []}})j";

// Keeps the three trees as members so that a test can inspect them after the walk. Members are
// destroyed in reverse order, so the trees go before the JSON core declared above them.
class LevelRewrites : public ::testing::Test {
protected:
  json_core json;
  communication ct = md_testing::api_syntax();
  error_handler eh;
  json_tree part, options, root;

  // Takes the terms as JSON array text and rewrites them in place. The root is parsed anew on each
  // call, because the vm() rewrite also changes variables and adds entries there.
  void walk(const std::string &terms, const std::string &part_name = "fixed") {
    part = parse(json, R"j({"terms":)j" + terms + "}");
    options = parse(json, "{}");
    root = parse(json, job_root);
    api_process_model_functions(eh, ct, json, part.get(), options.get(), root.get(), part_name, false, false,
                                true);
  }
  std::string terms() const { return compact(json, part->member("terms")); }
  // Gives the variable's entry as it stands after the walk, or an empty string when the lookup
  // leaves the pointer null.
  std::string variable(const std::string &name) {
    json_value *entry = nullptr;
    l_find_var_levels(eh, ct, json, root.get(), name, "", nullptr, &entry);
    return entry == nullptr ? "" : compact(json, entry);
  }
  // Joins all "grm_file" entries without a separator, so a second entry would show up as extra
  // text and fail the comparison.
  std::string grm_files() {
    std::string out;
    for (const json_value *m = root->first_child(); m != nullptr; m = m->next())
      if (m->name() == "grm_file")
        out += compact(json, m);
    return out;
  }
};

// An empty message list means the rewrite must succeed, and only then is the expected text of the
// terms compared.
struct rewrite_case {
  const char *label;
  const char *terms;
  const char *after;                 // the terms after the rewrite, when it succeeds
  std::vector<std::string> messages; // else
};

// One test body serves two tables: single at() and sat() calls in the first, dsum() calls in the
// second.
class AtLevels : public LevelRewrites, public ::testing::WithParamInterface<rewrite_case> {};

// at() and sat() levels become level numbers; dsum() calls become their terms, in order.
TEST_P(AtLevels, BecomeLevelNumbers) {
  const rewrite_case &c = GetParam();
  walk(c.terms, "random");
  // Compared in the successful cases too, where the list must be empty, so a stray warning also
  // fails the test.
  EXPECT_EQ(texts(eh), c.messages);
  if (c.messages.empty()) {
    EXPECT_EQ(terms(), c.after);
  } else {
    EXPECT_TRUE(eh.terminate);
  }
}

class VmErrors : public LevelRewrites, public ::testing::WithParamInterface<rewrite_case> {};

TEST_P(VmErrors, Terminate) {
  walk(GetParam().terms, "random");
  EXPECT_EQ(texts(eh), GetParam().messages);
  EXPECT_TRUE(eh.terminate);
}

// Turns a label into a test name, for which the framework accepts only letters, digits and
// underscores: "out of range" becomes "out_of_range". Labels must therefore still differ within a
// table after this replacement.
std::string case_name(const testing::TestParamInfo<rewrite_case> &info) {
  std::string s = info.param.label;
  // The cast matters because std::isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char &ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return s;
}

// "B" is the second label of "site", so it becomes 2, and the name shown to the user keeps the
// original spelling, quotes included. A number needs no labels, as with "x", but where labels
// exist it has to lie in 1 to 3, so both 0 and 4 are refused with the range. Labels match by case.
// For "units" the level is passed through unchanged, and a call without levels is not even marked
// as processed.
INSTANTIATE_TEST_SUITE_P(
    Table, AtLevels,
    ::testing::Values(
        rewrite_case{"label",
                     R"j([{"name":"at","arguments":["site","B"]}])j",
                     R"j([{"name":"at","arguments":["site",2],"user_facing_factor_name":"at(site,B)",)j"
                     R"j("already_processed":true}])j",
                     {}},
        rewrite_case{"quoted label",
                     R"j([{"name":"at","arguments":["site","'B'"]}])j",
                     R"j([{"name":"at","arguments":["site",2],"user_facing_factor_name":"at(site,'B')",)j"
                     R"j("already_processed":true}])j",
                     {}},
        rewrite_case{"labels",
                     R"j([{"name":"sat","arguments":["site",["A","C"]]}])j",
                     R"j([{"name":"sat","arguments":["site",[1,3]],"already_processed":true}])j",
                     {}},
        rewrite_case{"number without labels",
                     R"j([{"name":"at","arguments":["x",1]}])j",
                     R"j([{"name":"at","arguments":["x",1],"already_processed":true}])j",
                     {}},
        rewrite_case{"second data set",
                     R"j([{"name":"at","arguments":["two","B"]}])j",
                     R"j([{"name":"at","arguments":["two",2],"user_facing_factor_name":"at(two,B)",)j"
                     R"j("already_processed":true}])j",
                     {}},
        rewrite_case{"reserved name",
                     R"j([{"name":"at","arguments":["units","Q"]}])j",
                     R"j([{"name":"at","arguments":["units","Q"],"already_processed":true}])j",
                     {}},
        rewrite_case{"no levels",
                     R"j([{"name":"at","arguments":["site"]}])j",
                     R"j([{"name":"at","arguments":["site"]}])j",
                     {}},
        rewrite_case{"case counts",
                     R"j([{"name":"at","arguments":["site","b"]}])j",
                     "",
                     {"in the function call at(site,b), b is not a valid level for variable site"}},
        rewrite_case{"out of range",
                     R"j([{"name":"at","arguments":["site",4]}])j",
                     "",
                     {"in the function call at(site,4), 4 is not a valid level for variable site",
                      "expecting a value between 1 and 3"}},
        rewrite_case{"zero",
                     R"j([{"name":"at","arguments":["site",0]}])j",
                     "",
                     {"in the function call at(site,0), 0 is not a valid level for variable site",
                      "expecting a value between 1 and 3"}},
        rewrite_case{"label without labels",
                     R"j([{"name":"at","arguments":["x","low"]}])j",
                     "",
                     {"in the function call at(x,low), low is not a valid level for variable x"}},
        rewrite_case{"real",
                     R"j([{"name":"at","arguments":["site",2.5]}])j",
                     "",
                     {"in the function call at(site,2.5), invalid factor level supplied, expected either an "
                      "integer or string"}},
        rewrite_case{"unknown variable",
                     R"j([{"name":"at","arguments":["q",1]}])j",
                     "",
                     {"in the function call at(q,1), variable q is not in the supplied dataset"}}),
    case_name);

// A generated sat() of level j of site.
#define SAT(j, label)                                                                                        \
  R"j({"name":"sat","arguments":["site",)j" #j                                                               \
  R"j(],"already_processed":true,"user_facing_factor_name":"site_)j" label R"j(!"})j"

// Terms form the outer loop and levels the inner one: all three levels with "x" come first, then
// all three with "y". A vector of vectors gives each term its own levels in the order written, so
// ["C","B"] yields 3 and then 2. That form needs one inner vector per term, and mixing vectors
// with plain labels is refused. Calls inside a copied term are rewritten too, as sfa() becomes
// fa() there.
INSTANTIATE_TEST_SUITE_P(
    Dsum, AtLevels,
    ::testing::Values(
        rewrite_case{
            "all levels",
            R"j([{"name":"dsum","arguments":[{"terms":["x","y"]},"site"]}])j",
            "[{\"interaction\":[" SAT(1, "A") ",\"x\"]},{\"interaction\":[" SAT(
                2, "B") ",\"x\"]},"
                        "{\"interaction\":[" SAT(3, "C") ",\"x\"]},{\"interaction\":[" SAT(
                            1, "A") ",\"y\"]},"
                                    "{\"interaction\":[" SAT(2, "B") ",\"y\"]},{\"interaction\":[" SAT(
                                        3, "C") ",\"y\"]}]",
            {}},
        rewrite_case{
            "levels per term",
            R"j([{"name":"dsum","arguments":[{"terms":["x",{"interaction":["x","y"]}]},"site",[["A"],["C","B"]]]}])j",
            "[{\"interaction\":[" SAT(1, "A") ",\"x\"]},{\"interaction\":[" SAT(
                3, "C") ",\"x\",\"y\"]},"
                        "{\"interaction\":[" SAT(2, "B") ",\"x\",\"y\"]}]",
            {}},
        rewrite_case{"mixed shape",
                     R"j([{"name":"dsum","arguments":[{"terms":["x","y"]},"site",[["A"],"B"]]}])j",
                     "",
                     {"in the function call dsum(x+y,site,[[A],B]), expected the levels argument to either "
                      "be a vector or a "
                      "vector of vectors"}},
        rewrite_case{"count",
                     R"j([{"name":"dsum","arguments":[{"terms":["x","y"]},"site",[["A"],["B"],["A"]]]}])j",
                     "",
                     {"in the function call dsum(x+y,site,[[A],[B],[A]]), expected the number of elements in "
                      "the levels argument "
                      "to match the number of terms",
                      "number of terms: 2, number of elements in levels: 3"}},
        rewrite_case{
            "calls of the copies are kept",
            R"j([{"name":"dsum","arguments":[{"terms":[{"name":"sfa","arguments":["x"]}]},"site","B"]}])j",
            "[{\"interaction\":[" SAT(
                2, "B") ",{\"name\":\"fa\",\"arguments\":[\"x\"],"
                        "\"user_facing_factor_name\":\"sfa(x)\",\"already_processed\":true}]}]",
            {}}),
    case_name);

// The whole wrapper object has to give way to the generated term, not just the call inside it, and
// the neighbours "x" and "y" must keep their places around it.
TEST_F(LevelRewrites, DsumHeldByATermWrapperIsReplacedByItsTerms) {
  walk(R"j(["x",{"function":{"name":"dsum","arguments":[{"terms":["x"]},"site","C"]}},"y"])j", "random");
  ASSERT_EQ(texts(eh), std::vector<std::string>{});
  EXPECT_EQ(terms(), "[\"x\",{\"interaction\":[" SAT(3, "C") ",\"x\"]},\"y\"]");
}

// Both calls name the same matrix, so both must end up with index 1 and a single entry. Each keeps
// its own user-facing name.
TEST_F(LevelRewrites, VmBecomesGivOnASharedEntry) {
  walk(
      R"j([{"name":"vm","arguments":["animal","G"]},{"name":"vm","arguments":["animal","G","ND",true,2.5]}])j",
      "random");
  ASSERT_EQ(texts(eh), std::vector<std::string>{});
  EXPECT_EQ(terms(), R"j([{"name":"giv","arguments":["animal",1],"user_facing_factor_name":"vm(animal,G)",)j"
                     R"j("already_processed":true},{"name":"giv","arguments":["animal",1],)j"
                     R"j("user_facing_factor_name":"vm(animal,G,ND,true,2.5)","already_processed":true}])j");
  // The first call adds no options; the second fills them into the existing entry: "ND" becomes
  // "nsd", true becomes "invert" and 2.5 becomes "ldet".
  EXPECT_EQ(grm_files(), R"j({"name":"G","type":"ft_data","ldet":2.5,"invert":true,"nsd":true})j");
  // The matrix columns become the labels and the old ones are kept for recoding: "a3" was level 1
  // and is now level 3. The second call finds the same labels already in place, so the reason
  // still names the first call.
  EXPECT_EQ(
      variable("animal"),
      R"j({"name":"animal","recode_factor_labels_from":["a3","a1","a2"],"factor_labels":["a1","a2","a3","a4"],)j"
      R"j("recode_factor_labels_because":"vm(animal,G)"})j");
}

// Flags from separate calls add up on the shared entry, and the quotes around 'ND' do not matter.
// Neither "invert" nor "ldet" appears because no call gave them.
TEST_F(LevelRewrites, VmSingGByPositionAddsItsFlag) {
  walk(
      R"j([{"name":"vm","arguments":["animal","G","'ND'"]},{"name":"vm","arguments":["animal","G","PSD"]}])j",
      "random");
  ASSERT_EQ(texts(eh), std::vector<std::string>{});
  EXPECT_EQ(grm_files(), R"j({"name":"G","type":"ft_data","nsd":true,"psd":true})j");
}

// An option given by name leaves the others out of the entry. The value 2 is stored as the real
// 2.0, while the user-facing text keeps "ldet=2".
TEST_F(LevelRewrites, VmOptionsByNameAddOnlyWhatWasGiven) {
  walk(R"j([{"name":"vm","arguments":["sire","G",{"name":"ldet","value":2}]}])j", "random");
  ASSERT_EQ(texts(eh), std::vector<std::string>{});
  EXPECT_EQ(grm_files(), R"j({"name":"G","type":"ft_data","ldet":2.0})j");
  // A variable with a level count but no labels remembers the old count, 3, where "animal"
  // remembered its labels. The count grows to the 4 columns of "G", and the integer field type is
  // gone now that the variable has labels.
  EXPECT_EQ(variable("sire"),
            R"j({"name":"sire","number_of_levels":4,"factor_labels":["a1","a2","a3","a4"],)j"
            R"j("recode_factor_labels_from":3,"recode_factor_labels_because":"vm(sire,G,ldet=2)"})j");
}

// Each row breaks one condition of the vm() rewrite. The value for singG is matched by case. A
// variable may have fewer levels than the matrix has columns but not more, so 5 against 4 fails.
// Once "animal" has taken the four labels of "G", a call with the two of "H" contradicts them.
// "plain" has neither labels nor a count to recode from, and "copy" takes its coding from "site",
// so it cannot be recoded on its own.
INSTANTIATE_TEST_SUITE_P(
    Table, VmErrors,
    ::testing::Values(
        rewrite_case{"singG lower case",
                     R"j([{"name":"vm","arguments":["animal","G","psd"]}])j",
                     "",
                     {"invalid value supplied for singG: psd, was expecting one of: PD, ND or PSD"}},
        rewrite_case{
            "more levels than labels",
            R"j([{"name":"vm","arguments":["dam","G"]}])j",
            "",
            {"5 levels were explicitly specified for dam but this is greater than the number column labels "
             "supplied for the associated matrix (4)"}},
        rewrite_case{
            "flagged twice",
            R"j([{"name":"vm","arguments":["animal","G"]},{"name":"vm","arguments":["animal","H"]}])j",
            "",
            {"animal is already flagged as needing recoding, and the levels are not the same",
             "this is likely to be due to multiple inconsistent calls to the vm() function"}},
        rewrite_case{
            "no levels",
            R"j([{"name":"vm","arguments":["plain","G"]}])j",
            "",
            {"was expecting levels to be specified for plain due to recoding needed in vm(plain,G)"}},
        rewrite_case{
            "coded like another",
            R"j([{"name":"vm","arguments":["copy","G"]}])j",
            "",
            {"was not expecting to have to recode the factor levels for a variablethat was coded the same as "
             "something else"}}),
    case_name);

} // namespace
} // namespace level_rewrites_test
} // namespace ondrel
