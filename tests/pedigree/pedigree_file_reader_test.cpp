// The pedigree file of a fit read into identity codes and the parent table.
#include "../model_description/directives/directive_support.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/directives/gtline_mod.hpp"
#include "pedigree/identity_labels.hpp"
#include "pedigree/pedigree_file_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel {
namespace pedigree_file_reader_test {
namespace {

using directive_test::messages_of;

// Feeds small pedigree texts to l_aipedm_setup_ped and checks the identity codes, parent rows,
// status and messages that come back. The fixture's read writes the text to a scratch file, opens
// it, sets mode, groups and method on a new fit_pedigree and returns it filled; rows and name turn
// its codes back into text for comparison. The handler eh is shared by the reads of a test and
// gathers their messages, so a test resets it before a read whose messages must stand alone.
class PedigreeReader : public directive_test::LineReaderDir {
protected:
  // Reads `contents` as a pedigree file; names (mode 5) unless `mode` says otherwise.
  fit_pedigree read(const std::string &contents, const pedigree_read_options &opt = {}, i8b mode = 5,
                    i8b groups = 0, i8b method = 4) {
    // The counter gives each read of a test its own file name, so a later read does not overwrite
    // an earlier file.
    const std::string path = file("ped" + std::to_string(++files_) + ".txt", contents);
    i4b unit = open(path);
    gtline_data gd;
    gd.input_stream = unit;
    fit_pedigree ped;
    ped.ids.mode = mode;
    ped.groups = groups;
    ped.method = method;
    l_aipedm_setup_ped(eh, gd, unit, path, opt, ped);
    return ped;
  }
  static std::string name(const fit_pedigree &ped, i8b code) {
    i8b len = 0;
    const std::string l = aipstr(ped.ids.keys, len, code, ped.ids.mode_or_base(), ped.ids.n);
    // Cuts to the length aipstr reports before trimming, so that padding on either side of the
    // name drops out of comparisons.
    const std::string_view v = rtrim_view(std::string_view(l).substr(0, static_cast<std::size_t>(len)));
    // For an all-blank name find_first_not_of gives npos; the min turns that into the view's size,
    // so substr returns an empty name and does not throw.
    return std::string(v.substr(std::min(v.size(), v.find_first_not_of(' '))));
  }
  // Each identity as "name:sire:dam" in code order (parents by name, "0" unknown).
  static std::vector<std::string> rows(const fit_pedigree &ped) {
    std::vector<std::string> out;
    for (i8b r = 1; r <= ped.nrows; ++r)
      out.push_back(name(ped, r) + ":" + name(ped, ped.parents(2, r)) + ":" + name(ped, ped.parents(3, r)));
    return out;
  }
  bool has_message(const std::string &text) const {
    // Compares whole texts, so a message that merely begins with the wanted words does not count.
    for (const auto &m : messages_of(eh))
      if (m.text == text)
        return true;
    return false;
  }
  error_handler eh;
  int files_ = 0;
};

TEST_F(PedigreeReader, LineFormsGiveTheSameIdentities) {
  struct case_t {
    const char *form;
    std::string contents;
    bool csv;
    std::vector<std::string> rows;
  };
  // Rows are in code order, which shows how codes are handed out: parents not yet known come
  // before the animal, dam first. For "a b c" that makes c 1, b 2 and a 3. In the csv case with an
  // empty field, c is 1, a is 2 and b, whose parents are both known by then, is 3.
  const std::vector<case_t> cases = {
      {"blanks", "a b c\n", false, {"c:0:0", "b:0:0", "a:b:c"}},
      {"commas", "a,b,c\n", false, {"c:0:0", "b:0:0", "a:b:c"}},
      {"semicolons", "a;b;c\n", false, {"c:0:0", "b:0:0", "a:b:c"}},
      {"csv with an embedded blank", "a b,c,d\n", true, {"d:0:0", "c:0:0", "a_b:c:d"}},
      {"csv empty field", "a,,c\nb,c,a\n", true, {"c:0:0", "a:0:c", "b:c:a"}},
      {"single quotes", "'x y' s d\n", false, {"d:0:0", "s:0:0", "x_y:s:d"}},
      {"double quotes", "\"x y\" s d\n", false, {"d:0:0", "s:0:0", "x_y:s:d"}},
      {"unknown parents", "a * .\nb NA 0\nc a b\n", false, {"a:0:0", "b:0:0", "c:a:b"}},
  };
  for (const case_t &c : cases) {
    eh = error_handler{};
    pedigree_read_options opt;
    opt.csv = c.csv;
    const fit_pedigree ped = read(c.contents, opt);
    EXPECT_EQ(ped.status, 0) << c.form;
    EXPECT_EQ(rows(ped), c.rows) << c.form;
    if (c.contents.find(",,") != std::string::npos) {
      EXPECT_TRUE(has_message(",, in Pedigree file changed to ,0,"));
    }
  }
}

TEST_F(PedigreeReader, QualifiersSkippedFieldsAndShortLines) {
  const fit_pedigree ped = read("a 0 0 !RETAIN\nb 0 0 !REMOVE\nc a b\n");
  // Row 1 of the parent table carries the line's qualifier: 1 for !RETAIN, -1 for !REMOVE and 0
  // for neither.
  EXPECT_EQ(ped.parents(1, 1), 1);
  EXPECT_EQ(ped.parents(1, 2), -1);
  EXPECT_EQ(ped.parents(1, 3), 0);

  eh = error_handler{};
  pedigree_read_options skip;
  skip.cskip = 1;
  // The first field of a line is dropped, so "only" has nothing left and is passed over without a
  // message.
  const fit_pedigree skipped = read("7 a 0 0\nonly\n8 b a 0\n9 c a b\n", skip);
  EXPECT_EQ(rows(skipped), (std::vector<std::string>{"a:0:0", "b:a:0", "c:a:b"}));
  EXPECT_EQ(eh.message_count, 0);

  eh = error_handler{};
  // The line with two fields is reported and left out, but reading goes on: c and d still get
  // their rows, and status 1 records the fault.
  const fit_pedigree shortline = read("a 0 0\nb a\nc a 0\nd a c\n");
  EXPECT_EQ(shortline.status, 1);
  EXPECT_TRUE(has_message("issue reading pedigree file at line: b a"));
  EXPECT_TRUE(has_message("three fields expected. Use * for UNKNOWN parents"));
  EXPECT_EQ(rows(shortline), (std::vector<std::string>{"a:0:0", "c:a:0", "d:a:c"}));
}

TEST_F(PedigreeReader, RepeatedLines) {
  // Animal a gets its code as the sire of b, so its own line counts as the one duplicate. That is
  // a message and not a failure, hence status 0.
  const fit_pedigree ped = read("b a 0\na 0 0\n");
  EXPECT_EQ(ped.status, 0);
  EXPECT_TRUE(has_message(
      "there are 1 duplicated pedigree lines including base animals used as parents before being declared"));
  eh = error_handler{};
  pedigree_read_options repeat;
  repeat.repeat = true;
  read("b a 0\na 0 0\n", repeat);
  EXPECT_EQ(eh.message_count, 0);
  // A whole line given twice is a repetition, not an ordering fault.
  eh = error_handler{};
  const fit_pedigree twice = read("s 0 0\nd 0 0\nx s d\ny s d\nx s d\n");
  EXPECT_EQ(twice.status, 0);
  EXPECT_FALSE(has_message("Pedigree is out of order, parents must appear before (above) their progeny,  try "
                           "setting the pedigree sort option"));
}

TEST_F(PedigreeReader, OrderFaultsConflictsAndSelfParents) {
  const std::string order =
      "Pedigree is out of order, parents must appear before (above) their progeny,  try "
      "setting the pedigree sort option";
  struct case_t {
    const char *why;
    std::string contents;
    std::string message;
    i8b status;
  };
  // Codes explain the order faults. After "c a b" animal a has code 2, and its own line then
  // brings in x and y, whose codes must be higher than that of their progeny. In the cycle b is 1
  // and a is 2, so a cannot stand as parent of b. Conflicting parents give status 1, the other
  // faults 300.
  const std::vector<case_t> cases = {
      {"parents after progeny", "c a b\na x y\n", order, 300},
      {"a cycle", "a b 0\nb a 0\n", order, 300},
      {"conflicting parents", "s 0 0\nd 0 0\nt 0 0\na s d\na t d\n", "pedigree line: a t d", 1},
      {"own parent", "b 0 0\na a 0\n",
       "an individual cannot be its own parent, faulty pedigree line 2: a a 0", 300},
  };
  for (const case_t &c : cases) {
    eh = error_handler{};
    const fit_pedigree ped = read(c.contents);
    EXPECT_TRUE(has_message(c.message)) << c.why;
    EXPECT_EQ(ped.status, c.status) << c.why;
  }
  // A parent of a repeated individual named before it is no fault.
  eh = error_handler{};
  const fit_pedigree fine = read("c a b\na 0 0\n");
  EXPECT_FALSE(has_message(order));
  EXPECT_EQ(fine.status, 0);
}

TEST_F(PedigreeReader, PlantPedigreesAndTheMethod) {
  fit_pedigree ped = read("x 0 0\na x 0\nb 0 x\n");
  EXPECT_TRUE(has_message("pedigree check: Dam  x previously occurred as a Sire, now at line 3: b 0 x"));
  EXPECT_TRUE(
      has_message("Sargolazaei method does not work for plant type pedigrees, changing to Meuwissen method"));
  EXPECT_EQ(ped.method, 3);
  eh = error_handler{};
  pedigree_read_options mgs;
  mgs.mgs = true;
  ped = read("x 0 0\na x 0\nb 0 x\n", mgs);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(ped.method, 4);
}

TEST_F(PedigreeReader, NamesAfterIntegersSwitchTheTable) {
  // The lines read before the first name are coded again as names.
  fit_pedigree ped = read("1 0 0\n2 0 0\nc 1 2\n", {}, 1);
  EXPECT_TRUE(
      has_message("ALPHA qualifier is required for AlphaNumeric pedigree names and is being invoked"));
  EXPECT_EQ(ped.status, 0);
  EXPECT_EQ(rows(ped), (std::vector<std::string>{"1:0:0", "2:0:0", "c:1:2"}));
  eh = error_handler{};
  // With three integer lines ahead of the first name the switch is refused: the message lacks "and
  // is being invoked", and the status is 1.
  ped = read("1 0 0\n2 0 0\n3 0 0\nd 1 2\n", {}, 1);
  EXPECT_TRUE(has_message("ALPHA qualifier is required for AlphaNumeric pedigree names"));
  EXPECT_EQ(ped.status, 1);
}

TEST_F(PedigreeReader, GeneticGroups) {
  fit_pedigree ped = read("g1 0 0\ng2 0 0\na g1 g2\n", {}, 5, 2);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(ped.groups, 2);
  eh = error_handler{};
  // With two groups asked for, the third line without parents becomes a group as well, and the
  // count rises to 3.
  ped = read("g1 0 0\ng2 0 0\ng3 0 0\na g1 g2\n", {}, 5, 2);
  EXPECT_TRUE(has_message("g3 0 0 reassigned as a genetic group identifier"));
  EXPECT_EQ(ped.groups, 3);
  EXPECT_EQ(ped.status, 0);
  eh = error_handler{};
  // A group line that names a parent is an error, not an ordinary animal.
  ped = read("g1 0 0\ng2 g1 0\n", {}, 5, 2);
  EXPECT_TRUE(has_message("g2 g1 0 has an invalid parentage definition"));
  EXPECT_EQ(ped.status, 300);
}

TEST_F(PedigreeReader, SexCodesAndFgenValues) {
  pedigree_read_options opt;
  opt.xlinkr = true;
  fit_pedigree ped = read("a 0 0 M\nb 0 0 F\nc a b M\nd a b X\ne a b\n", opt);
  EXPECT_TRUE(has_message("!XLINK coding: M represents males (XY)"));
  EXPECT_TRUE(has_message("!XLINK coding: F represents females (XX)"));
  EXPECT_TRUE(has_message("!XLINK coding: X represents females (XX)"));
  ASSERT_TRUE(ped.sex.allocated());
  // M gives 1, while F and X both give 2. Animal e has no code on its line and gets 1.
  EXPECT_EQ(std::vector<i8b>(ped.sex.begin(), ped.sex.end()), (std::vector<i8b>{1, 2, 1, 2, 1}));

  eh = error_handler{};
  pedigree_read_options fg;
  fg.fgen = true;
  fg.fgen_start = 0.25;
  // The fgen field may be a whole number or a fraction between 0 and 1. 1.000005 passes as whole,
  // whereas 2.4 below is neither.
  ped = read("a 0 0 0.5\nb 0 0 1\nc a b 2\nd a b 1.000005\ne s 0 0.7\n", fg);
  EXPECT_FALSE(
      has_message("values in the fgen field of the pedigree should be integers or decimal values 0<f<1"));
  EXPECT_EQ(ped.fgen_values(1), 0.5);
  EXPECT_EQ(ped.fgen_values(5), 0.25); // s has no line of its own
  EXPECT_EQ(ped.fgen_values(6), 0.7);
  eh = error_handler{};
  read("a 0 0 2.4\n", fg);
  EXPECT_TRUE(
      has_message("values in the fgen field of the pedigree should be integers or decimal values 0<f<1"));
}

} // namespace
} // namespace pedigree_file_reader_test
} // namespace ondrel
