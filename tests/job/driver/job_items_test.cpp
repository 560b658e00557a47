// The job items that carry directive lines: contrast, subset and group definitions, the selection
// index, the user-ordered Wald terms, the knot points and the family file, each on a small factor
// table and a job tree written in the test.
#include "../../foundation/scratch_dir.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "job/driver/job_items.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondrel {
namespace job_items_test {
namespace {

// Text and severity are compared together, so a message that has the right words but the wrong
// severity fails the test.
struct said {
  std::string text;
  i8b etype;
  bool operator==(const said &) const = default;
};
// It stands in the namespace of its type because the test library finds it by argument-dependent
// lookup; without it a failed comparison would print raw bytes.
std::ostream &operator<<(std::ostream &os, const said &s) {
  return os << "[" << s.etype << "] " << s.text;
}

// Factors A (levels as the case asks, one data column at offset 1), B (4 levels) and the covariate x.
class job_items : public ScratchDir {
protected:
  // The base set-up has to be called by hand because this override replaces it, and the scratch
  // files depend on it.
  void SetUp() override {
    ScratchDir::SetUp();
    ct.ct_reset(true);
  }
  // A, B and x become factors 1, 2 and 3, and their third INTER element points to themselves. Two
  // matrices are registered beforehand, so an entry made by a handler gets an id of 3 or more. The
  // handler with its messages is not renewed here; the tests do that themselves.
  void table(i8b a_levels) {
    mt = model_tables{};
    for (const auto &[name, levels] : std::vector<std::pair<std::string, i8b>>{{"A", a_levels}, {"B", 4}, {"x", 1}}) {
      const i8b e = mt.mt_append_factor(eh, name);
      mt.FLEVEL(e) = levels;
      mt.NLEV(e) = 1;
      mt.INTER(3, e) = e;
    }
    store = ainv_mtxs{};
    store.amtxs_register_to_ainv(eh, 1);
    store.amtxs_register_to_ainv(eh, 2);
  }
  void job(const std::string &text) {
    tree.reset(json.parse(text));
    ASSERT_FALSE(json.failed()) << text;
  }
  // The root is taken from the tree at the time of the call, so job has to be called first. The
  // handlers write through the result into the fixture, as the checks on last_added and the factor
  // table rely on.
  job_item_tables tables() {
    return {.ct = ct, .json = json, .root = tree.get(), .mt = mt, .store = store, .trait_count = traits,
            .last_added = last_added};
  }
  std::vector<said> messages() const {
    std::vector<said> out;
    for (i8b i = 1; i <= eh.message_count; ++i)
      out.push_back({eh.msg(i).message, eh.msg(i).etype});
    return out;
  }
  // Matches part of a message, for texts whose remaining wording is not under test.
  bool has(const std::string &text) const {
    for (const said &s : messages())
      if (s.text.find(text) != std::string::npos)
        return true;
    return false;
  }
  // Reads the first n stored values in storage order. The caller must know that the entry holds
  // that many, because the array can be larger than its used part.
  std::vector<double> entry_values(i8b id, i8b n) const {
    std::vector<double> v;
    for (i8b k = 1; k <= n; ++k)
      v.push_back(store.m(id).AINV(k));
    return v;
  }

  error_handler eh;
  communication ct;
  json_core json;
  json_tree tree;
  model_tables mt;
  ainv_mtxs store;
  i8b traits = 0, last_added = 0;
};

// One contrast member: the factor it adds (if any), its entry, the base factor's levels after it and
// the messages.
TEST_F(job_items, ContrastSubsetAndGroupDefinitions) {
  // After the name come the values expected in INTER(1), FLEVEL, INTER(4) and NLEV of the new
  // factor, then the numbers stored in its matrix entry.
  struct expected_factor {
    std::string name;
    i8b kind, levels, size, nlev;
    std::vector<double> values;
  };
  struct contrast_case {
    const char *label;
    std::string line;
    i8b a_levels;
    std::optional<expected_factor> added;
    i8b a_levels_after;
    std::vector<said> messages;
    i8b subset = 0;
    bool stops = false;
  };
  // Three coefficients on a factor with 2 levels raise it to 3 with a notice, but two on a factor
  // with 4 levels only warn and leave it at 4. The subset 1 2 0 0 counts 2 levels while all four
  // numbers are stored. The subset 2 1 3 is out of order and gets the size -3 instead of 3. The
  // group 1 1 2 3 has four members in 3 groups, hence 3 levels and size 4.
  const std::vector<contrast_case> cases{
      {"two coefficients", "!CON Cx A 1 -1", 2, expected_factor{"Cx", -25, 1, 2, 1, {1, -1}}, 2, {}},
      {"a third coefficient", "!CON Cx A 1 -1 0", 2, expected_factor{"Cx", -25, 1, 3, 1, {1, -1, 0}}, 3,
       {{"contrast Cx: A assigned 3 levels", ehs_notice}}},
      {"too few for four levels", "!CON Cx A 1 -1", 4, expected_factor{"Cx", -25, 1, 2, 1, {1, -1}}, 4,
       {{"expected 4 coefficients in definition of contrast Cx based on factor A, found 2", ehs_warning},
        {"   1.000   -1.000", ehs_continuation}}},
      {"on a covariate", "!CON Cx x 1 -1", 2, expected_factor{"Cx", -25, 1, 2, 1, {1, -1}}, 2,
       {{"contrast Cx is based on a covariate x", ehs_warning}}},
      {"subset number alone", "!SUB 3", 2, std::nullopt, 2, {}, 3},
      {"subset number beside a contrast qualifier", "!CON !SUB 2", 2, std::nullopt, 2, {}, 2},
      {"subset with trailing zeros", "!SUBSET S A 1 2 0 0", 4, expected_factor{"S", -27, 2, 2, 1, {1, 2, 0, 0}}, 4,
       {}},
      {"subset out of order", "!SUBSET S A 2 1 3", 4, expected_factor{"S", -27, 3, -3, 1, {2, 1, 3}}, 4, {}},
      {"group", "!GROUP G A 1 1 2 3", 4, expected_factor{"G", -37, 3, 4, 1, {1, 1, 2, 3}}, 4, {}},
      {"a name alone", "!CON Cx", 2, std::nullopt, 2, {}},
  };
  for (const contrast_case &c : cases) {
    SCOPED_TRACE(c.label);
    eh = error_handler{};
    table(c.a_levels);
    job(R"({"contrast": ")" + c.line + R"("})");
    // Starting from -1 shows that the handler sets the subset number itself, also when the
    // expected result is 0.
    i8b subset = -1;
    handle_contrast_subgroup_group(eh, tables(), subset);
    EXPECT_EQ(eh.terminate, c.stops);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(subset, c.subset);
    EXPECT_EQ(mt.FLEVEL(1), c.a_levels_after);
    // Without a factor added, the table must still hold only A, B and x, and there is no entry to
    // inspect.
    if (!c.added) {
      EXPECT_EQ(mt.NFACT, 3);
      continue;
    }
    ASSERT_EQ(mt.NFACT, 4);
    EXPECT_EQ(last_added, 4);
    EXPECT_EQ(rtrim_view(mt.FACTOR(4)), c.added->name);
    EXPECT_EQ(mt.INTER(1, 4), c.added->kind);
    EXPECT_EQ(mt.FLEVEL(4), c.added->levels);
    EXPECT_EQ(mt.INTER(4, 4), c.added->size);
    EXPECT_EQ(mt.NLEV(4), c.added->nlev);
    EXPECT_EQ(mt.INTER(3, 4), c.line.find(" x ") != std::string::npos ? 3 : 1); // the base factor's
    // The second INTER element of such a factor is the id of its matrix entry, the link through
    // which the coefficients are found.
    const i8b id = mt.INTER(2, 4);
    ASSERT_GE(id, 3);
    EXPECT_EQ(store.m(id).storage_type, storage_spline);
    EXPECT_EQ(store.m(id).nrow, static_cast<i8b>(c.added->values.size()));
    // The array is allocated well beyond the few values used, so nrow and not the array size tells
    // how many coefficients there are.
    EXPECT_GE(store.m(id).AINV.size(), 1000);
    EXPECT_EQ(entry_values(id, store.m(id).nrow), c.added->values);
  }
}

// Definitions that cannot be read stop the handler with the report of their kind; no factor is counted.
TEST_F(job_items, UnreadableDefinitionsStopWithTheirKind) {
  // The kind is the word expected in the report. The continuation is checked only for the cases
  // that give one.
  struct bad_case {
    const char *label;
    std::string line;
    std::string kind;
    std::optional<std::string> continuation;
  };
  for (const bad_case &c : std::vector<bad_case>{
           {"dash in the name", "!CON A-B A 1 -1", "contrast", "character - is not permitted in this name: A-B"},
           {"point in the name", "!GROUP G.1 A 1 2", "group", "character . is not permitted in this name: G.1"},
           {"group and subset qualifiers", "!GROUP G A 1 2 !SUB 2", "group", std::nullopt},
           {"unknown base", "!SUBSET S 17 1 2", "subset", std::nullopt},
       }) {
    SCOPED_TRACE(c.label);
    eh = error_handler{};
    table(4);
    // The second contrast is valid on its own, with four coefficients for the 4 levels of A. Had
    // the handler gone on after the bad one, the factor count would rise from 3 to 4.
    job(R"({"contrast": ")" + c.line + R"(", "contrast": "!CON Cy A 1 -1 1 -1"})");
    i8b subset = 0;
    handle_contrast_subgroup_group(eh, tables(), subset);
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has("issue processing " + c.kind)) << ::testing::PrintToString(messages());
    if (c.continuation) {
      EXPECT_TRUE(has(*c.continuation)) << ::testing::PrintToString(messages());
    }
    // The member after the bad one is not read.
    EXPECT_EQ(mt.NFACT, 3);
  }
}

TEST_F(job_items, SelectionIndexVector) {
  // Element -1 counts the values, element 0 holds the number after !GIN or 0 when the qualifier is
  // absent, and the values start at element 1. The text !GIN 2 0.5 1 1.5 thus gives 3, 2, 0.5, 1,
  // 1.5.
  struct gindex_case {
    const char *label;
    std::string job;
    std::vector<double> vector; // from element -1
    bool stops = false;
  };
  // Twenty-one values are one more than the handler accepts.
  std::string long_list;
  for (int k = 1; k <= 21; ++k)
    long_list += " " + std::to_string(k);
  for (const gindex_case &c : std::vector<gindex_case>{
           {"with !GIN 2", R"({"gindex": "!GIN 2 0.5 1 1.5"})", {3, 2, 0.5, 1, 1.5}},
           {"without !GIN", R"({"gindex": "0.5 1 1.5"})", {3, 0, 0.5, 1, 1.5}},
           {"!GIN without argument", R"({"gindex": "!GIN 4 5"})", {1, 4, 5}},
           {"no member", R"({"model": {}})", {}},
           {"given twice", R"({"gindex": "!GIN 1 2", "gindex": "!GIN 1 3"})", {}, true},
           {"more than twenty values", R"({"gindex": "!GIN 1)" + long_list + R"("})", {}, true},
       }) {
    SCOPED_TRACE(c.label);
    eh = error_handler{};
    table(2);
    job(c.job);
    // The array starts with other bounds than those expected, so a handler that left it alone
    // would be noticed. Without a usable index it must come back allocated but empty, with bounds
    // 1 to 0.
    farray1<wp> gindex(1, 3);
    handle_gindex(eh, tables(), gindex);
    EXPECT_EQ(eh.terminate, c.stops) << ::testing::PrintToString(messages());
    ASSERT_TRUE(gindex.allocated());
    if (c.vector.empty()) {
      EXPECT_EQ(gindex.lbound(), 1);
      EXPECT_EQ(gindex.ubound(), 0);
    } else {
      ASSERT_EQ(gindex.lbound(), -1);
      std::vector<double> got;
      for (i8b k = -1; k <= gindex.ubound(); ++k)
        got.push_back(gindex(k));
      EXPECT_EQ(got, c.vector);
    }
    if (std::string(c.label) == "more than twenty values") {
      EXPECT_TRUE(has("issue processing the gindex information")) << ::testing::PrintToString(messages());
    }
  }
}

// Every "fown" member, in order, appends its terms to FOWNL (negated after the separator) and asks
// for the conditional tests; a text that cannot be read leaves FOWNL as it was and asks for nothing.
TEST_F(job_items, FownTextsBuildTheOrderedLists) {
  // An empty message means that none is looked for, and nfact is the factor count after any
  // interactions the text has created.
  struct fown_case {
    const char *label;
    std::string job;
    std::vector<i8b> lists; // FOWNL after the texts
    i8b typeiii = 0;
    std::string message; // a message expected among those given
    bool terminates = false;
    i8b nfact = 3;
  };
  // The first element counts those in use, itself included, and each text adds a length and its
  // terms. A B | x and then B give 7, then 3 with 1 2 -3, then 1 with 2. A repeated term is
  // dropped. A text that cannot be read leaves 1 in front and an unused 0 behind it. A combination
  // not yet in the table is appended as a new factor, so A:B becomes number 4 and A.(B x) yields 4
  // and 5.
  const std::vector<fown_case> cases = {
      {"two texts", R"({"fown": "!FOWN A B | x", "fown": "!FOWN B"})", {7, 3, 1, 2, -3, 1, 2}, 1, ""},
      {"separator ; and a repeat", R"({"fown": "!FOWN x A x;B"})", {5, 3, 3, 1, -2}, 1, ""},
      {"no term", R"({"fown": "!FOWN "})", {2, 0}, 1, ""},
      {"a new combination", R"({"fown": "!FOWN A B A:B"})", {5, 3, 1, 2, 4}, 1,
       "the fown model information refers to model terms not in the model", false, 4},
      {"a product", R"({"fown": "!FOWN A*B"})", {5, 3, 1, 2, 4}, 1, "", false, 4},
      {"an unknown term", R"({"fown": "!FOWN A zz"})", {1, 0}, 0, "failed to parse the fown directive: "},
      {"five factors", R"({"fown": "!FOWN A*B*x*C*D"})", {1, 0}, 0, "interaction cannot be expanded"},
      {"trailing plus", R"({"fown": "!FOWN A +"})", {2, 0}, 0, "was not expecting to have to read a new line", true},
      {"distributed prefix", R"j({"fown": "!FOWN A.(B x)"})j", {4, 2, 4, 5}, 1,
       "the fown model information refers to model terms not in the model", false, 5},
      {"constraint qualifier", R"({"fown": "!FOWN A !GP B"})", {4, 2, 1, 2}, 1, ""},
      {"residual line", R"({"fown": "!FOWN rcov=~ B"})", {3, 1, 2}, 1, ""},
  };
  for (const fown_case &c : cases) {
    SCOPED_TRACE(c.label);
    eh = error_handler{};
    table(3);
    job(c.job);
    // The flag must become -1 when a member is present, even if its text cannot be read. The old
    // text is there to show that the handler empties it.
    i8b flag = 0, typeiii = 0;
    std::string text = "old";
    farray1<i8b> lists;
    handle_fown(eh, tables(), flag, text, lists, typeiii);
    EXPECT_EQ(flag, -1);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(eh.terminate, c.terminates) << ::testing::PrintToString(messages());
    std::vector<i8b> got;
    // The allocation is tested before the bound is asked for, so a list that was never allocated
    // compares as empty.
    for (i8b k = 1; lists.allocated() && k <= lists.ubound(); ++k)
      got.push_back(lists(k));
    // After a termination the contents of the list are left unspecified by this test.
    if (!c.terminates) {
      EXPECT_EQ(got, c.lists);
    }
    EXPECT_EQ(typeiii, c.typeiii);
    EXPECT_EQ(mt.NFACT, c.nfact);
    if (!c.message.empty()) {
      EXPECT_TRUE(has(c.message)) << ::testing::PrintToString(messages());
    }
  }

  eh = error_handler{};
  // With no member at all the flag stays 0 and the list unallocated, which differs from a member
  // without terms, where a list with a zero length is built.
  job(R"({"model": {}})");
  i8b flag = 0, typeiii = 0;
  std::string text;
  farray1<i8b> lists;
  handle_fown(eh, tables(), flag, text, lists, typeiii);
  EXPECT_EQ(flag, 0);
  EXPECT_FALSE(lists.allocated());
  EXPECT_FALSE(eh.terminate);
}

TEST_F(job_items, KnotPoints) {
  // A fragment without outer braces, so the same member can be placed under spline as well as
  // under options.
  const std::string seven = R"("knot_points": {"name": "x", "values": [1, 2, 3, 4, 5, 6, 7]})";
  struct knot_case {
    const char *label;
    std::string job;
    bool existing_five = false;
    std::optional<std::string> error;
  };
  for (const knot_case &c : std::vector<knot_case>{
           {"under spline", "{\"spline\": {" + seven + "}}", false, std::nullopt},
           {"under options", "{\"options\": {" + seven + "}}", false, std::nullopt},
           {"spline already with five knots", "{\"spline\": {" + seven + "}}", true,
            "issue processing the spline information"},
           {"covariate not in the table", R"({"spline": {"knot_points": {"name": "z", "values": [1, 2]}}})", false,
            "variable supplied with knot points (z) does not appear in the model"},
           {"no values", R"({"spline": {"knot_points": {"name": "x"}}})", false, "values"},
       }) {
    SCOPED_TRACE(c.label);
    eh = error_handler{};
    table(2);
    // The term is named for seven knots but already holds five, so the seven points supplied
    // conflict with it and the handler must refuse them.
    if (c.existing_five) {
      const i8b s = mt.mt_append_factor(eh, "spl(x,7)");
      mt.INTER(1, s) = -3;
      mt.INTER(4, s) = 5;
    }
    job(c.job);
    // Counted after the existing spline has been added, so the error check below sees only what
    // the handler itself appends.
    const i8b before = mt.NFACT;
    handle_spline(eh, tables());
    if (c.error) {
      EXPECT_TRUE(eh.terminate);
      EXPECT_TRUE(has(*c.error)) << ::testing::PrintToString(messages());
      EXPECT_EQ(mt.NFACT, before);
      continue;
    }
    ASSERT_FALSE(eh.terminate) << ::testing::PrintToString(messages());
    ASSERT_EQ(mt.NFACT, 4);
    EXPECT_EQ(rtrim_view(mt.FACTOR(4)), "spl(x,7)");
    EXPECT_EQ(mt.INTER(1, 4), -3);
    EXPECT_EQ(mt.INTER(4, 4), 7);
    // The new spline takes over the data position of x, the covariate it is built on.
    EXPECT_EQ(mt.INTER(3, 4), mt.INTER(3, 3));
    const i8b id = mt.INTER(2, 4);
    ASSERT_GE(id, 3);
    EXPECT_EQ(store.m(id).storage_type, storage_spline);
    EXPECT_EQ(store.m(id).nrow, 7);
    EXPECT_EQ(entry_values(id, 7), (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
  }
}

// The family codes stay in the family entry, where design formation reads them.
TEST_F(job_items, FamilyFileKeepsItsCodes) {
  // Each line pairs a level with its family code, and the four lines match the 4 levels of B, the
  // factor on which F is based.
  const std::string path = file("fam.txt", "1 3\n2 1\n3 2\n4 1\n");
  std::string line = "!FAM F";
  // The qualifier and the name are padded to 11 characters, so the path starts at the twelfth.
  line.resize(11, ' ');
  line += path;
  for (const bool family_term : {true, false}) {
    SCOPED_TRACE(family_term ? "family term" : "ordinary factor");
    eh = error_handler{};
    table(2);
    const i8b f = mt.mt_append_factor(eh, "F");
    // Only a factor of kind -33 may take a family file. The same line given for an ordinary factor
    // has to stop without a registration.
    mt.INTER(1, f) = family_term ? -33 : 0;
    mt.INTER(3, f) = 2;
    job(R"({"fam": ")" + line + R"("})");
    i8b count = 0;
    farray2<i8b> reg;
    handle_fam(eh, tables(), {.count = count, .table = reg});
    if (!family_term) {
      EXPECT_TRUE(eh.terminate);
      EXPECT_TRUE(has("issue processing the fam information")) << ::testing::PrintToString(messages());
      EXPECT_EQ(count, 0);
      continue;
    }
    ASSERT_FALSE(eh.terminate) << ::testing::PrintToString(messages());
    ASSERT_EQ(count, 1);
    const i8b id = reg(1, 1);
    EXPECT_EQ(reg(2, 1), 4);
    EXPECT_EQ(reg(3, 1), 4);
    // Here the second INTER element is the column in the registration table, not the id of the
    // matrix entry; the id is found in the first row of that column.
    EXPECT_EQ(mt.INTER(2, f), 1);
    EXPECT_EQ(mt.INTER(4, f), 3);
    // The factor gets 3 levels because its codes run from 1 to 3, although the file has four rows.
    EXPECT_EQ(mt.FLEVEL(f), 3);
    const ainv_mtx &e = store.m(id);
    EXPECT_EQ(e.storage_type, storage_fam);
    EXPECT_EQ(e.nrow, 4);
    ASSERT_GE(e.LAINV.ubound(), 4);
    // The codes are kept in file order, one for each level of the base factor.
    EXPECT_EQ((std::vector<i8b>{e.LAINV(1), e.LAINV(2), e.LAINV(3), e.LAINV(4)}), (std::vector<i8b>{3, 1, 2, 1}));
  }
}

// The basis-function table goes to the factor the qualifier names; another basis-function term after
// it makes the line a redefinition, and a line without any such term is refused.
TEST_F(job_items, BasisFunctionFileOfTheNamedTerm) {
  const std::string path = file("basis.txt", "1 0.5 1.5\n2 1 2\n3 2 3\n");
  std::string line = "!MBF M1";
  line.resize(11, ' ');
  line += path;
  // With two terms, M1 and M2 become factors 4 and 5 and the line names the first. With none, the
  // line has nothing to attach to and is refused.
  for (const int terms : {2, 0}) {
    SCOPED_TRACE(terms);
    eh = error_handler{};
    table(2);
    for (int k = 1; k <= terms; ++k) {
      const i8b f = mt.mt_append_factor(eh, "M" + std::to_string(k));
      mt.INTER(1, f) = -24;
      mt.FLEVEL(f) = -24;
    }
    job(R"({"mbf": ")" + line + R"("})");
    i8b count = 0;
    farray2<i8b> reg;
    handle_mbf(eh, tables(), {.count = count, .table = reg});
    if (terms == 0) {
      EXPECT_TRUE(eh.terminate);
      EXPECT_TRUE(has("issue processing the mbf information")) << ::testing::PrintToString(messages());
      EXPECT_EQ(count, 0);
      continue;
    }
    ASSERT_FALSE(eh.terminate) << ::testing::PrintToString(messages());
    // The redefinition is reported, yet the table is still stored for M1, so the message alone
    // does not mean that the file was dropped.
    EXPECT_TRUE(has("ignoring redefinition of M1")) << ::testing::PrintToString(messages());
    ASSERT_EQ(count, 1);
    EXPECT_EQ(reg(2, 1), 3);
    EXPECT_EQ(reg(3, 1), 3);
    EXPECT_EQ(mt.INTER(2, 4), 1);
    // The second term stays without a table, because the line named only the first.
    EXPECT_EQ(mt.INTER(2, 5), 0);
    const ainv_mtx &e = store.m(reg(1, 1));
    EXPECT_EQ(e.storage_type, storage_mbf);
    EXPECT_EQ(e.nrow, 3);
    EXPECT_EQ(e.nnz, 2);
    // The file is stored column by column: the keys 1 2 3, then the first function 0.5 1 2, then
    // the second 1.5 2 3. The count of 2 in nnz covers the functions without the key column.
    EXPECT_EQ(entry_values(reg(1, 1), 9), (std::vector<double>{1, 2, 3, 0.5, 1, 2, 1.5, 2, 3}));
  }
}

} // namespace
} // namespace job_items_test
} // namespace ondrel
