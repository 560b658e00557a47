// The pedigree sort of fits: the line reader, sorted copies of small pedigrees against golden texts,
// random shuffled pedigrees, cycles, and the sort as the pedigree step runs it.
#include "../foundation/scratch_dir.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "pedigree/aipeda.hpp"
#include "pedigree/aipsrt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel {
namespace pedigree_sort_test {
namespace {

// Checks the pedigree sort at three levels: l_readline splitting single lines, aipsrt turning a
// file into its .SRT copy, and aipeda running the sort before it reads the pedigree. Results are
// judged by the text of the copy, by the messages gathered in an error handler, which has searches
// by trimmed text and optionally by type, and by a listing of the scratch folder that shows files
// left behind. Messages and the terminate flag stay in the handler, so it is replaced before a run
// that is judged by itself.
bool has(const error_handler &eh, const std::string &text, i8b etype = not_given) {
  for (i8b i = 1; i <= eh.message_count; ++i)
    if (equal_trimmed(eh.msg(i).message, text) && (etype == not_given || eh.msg(i).etype == etype))
      return true;
  return false;
}

// Puts the type in brackets before each text. The tests stream the result into assertions, so it
// is built when one fails and shows what was reported instead.
std::string all_messages(const error_handler &eh) {
  std::string s;
  for (i8b i = 1; i <= eh.message_count; ++i)
    s += "[" + std::to_string(eh.msg(i).etype) + "] " + eh.msg(i).message + "\n";
  return s;
}

// The files of a folder.
std::set<std::string> listing(const std::string &dir) {
  std::set<std::string> names;
  // The -A option lists names that begin with a dot but leaves out "." and "..", so a hidden
  // temporary file would show up too. The path is put in single quotes and must not contain one
  // itself.
  const std::string cmd = "ls -A '" + dir + "'";
  // If the command cannot be started the set stays empty, which differs from the sets the tests
  // expect, so the failure is noticed.
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    // fgets takes at most 511 characters at a time; a longer name would come back in pieces.
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string s(buf);
      // Removes the line end that fgets keeps, without which no name would equal the expected one.
      if (!s.empty() && s.back() == '\n')
        s.pop_back();
      names.insert(s);
    }
    pclose(p);
  }
  return names;
}

// ---- the line reader --------------------------------------------------------------------------

TEST(PedigreeSortLineReader, FieldsOfTextAndCsvLines) {
  struct case_t {
    const char *what;
    std::string line;
    bool csv;
    i8b cskip;
    bool upcase;
    i8b status;
    std::string identity, sire, dam, rest;
    bool blank_notice, comma_notice;
  };
  // Some rows pin down the order of the steps. "na" is not an unknown parent, and since
  // upper-casing follows that test it becomes the name "NA" and not "0". Empty fields give the
  // comma notice in text mode but not in csv mode. Skipping stops at the last comma, so "7,A" with
  // cskip 3 still yields A, while "7," has nothing left and gives status 1.
  const std::vector<case_t> cases = {
      {"identity only", "A", false, 0, false, 0, "A", "0", "0", "", false, false},
      {"identity and sire", "A S", false, 0, false, 0, "A", "S", "0", "", false, false},
      {"text empty fields", "A,,,B", false, 0, false, 0, "A", "0", "0", "B", false, true},
      {"csv empty fields", "A,,,B", true, 0, false, 0, "A", "0", "0", "B", false, false},
      {"tabs", "A\t\tB\tX", false, 0, false, 0, "A", "0", "B", "X", false, true},
      {"csv two-word name", "John Smith , 0,0", true, 0, false, 0, "John_Smith", "0", "0", "", true, false},
      {"quoted name, text", "\"a b\" x y", false, 0, false, 0, "a_b", "x", "y", "", true, false},
      {"quoted name with comma, csv", "\"a,b\",x,y", true, 0, false, 0, "a_b", "x", "y", "", true, false},
      {"csv cskip 1", "7,A,S,D", true, 1, false, 0, "A", "S", "D", "", false, false},
      {"csv cskip 2", "7,8,A,S,D", true, 2, false, 0, "A", "S", "D", "", false, false},
      {"csv cskip 2, one field", "7,", true, 2, false, 1, "", "", "", "", false, false},
      {"csv cskip 1, nothing left", "7,", true, 1, false, 1, "", "", "", "", false, false},
      {"csv cskip past the last comma", "7,A", true, 3, false, 0, "A", "0", "0", "", false, false},
      {"unknown parents", "NA . *", false, 0, false, 0, "NA", "0", "0", "", false, false},
      {"NA spelled otherwise", "x na NAB", false, 0, false, 0, "x", "na", "NAB", "", false, false},
      {"NA with rest", "x NA NA 1", false, 0, false, 0, "x", "0", "0", "1", false, false},
      {"upper case after the unknown test", "a na b", false, 0, true, 0, "A", "NA", "B", "", false, false},
      {"six text fields", "A,B,C,D,E,F", false, 0, false, 0, "A", "B", "C", "D E,F", false, false},
      {"comma blank comma", "A, ,B", false, 0, false, 0, "A", "0", "B", "", false, true},
  };
  for (const case_t &c : cases) {
    error_handler eh;
    pedigree_sort_line s;
    // The reader works on this object in place: it takes the line from it and leaves the fields
    // and the status in it.
    s.line = c.line;
    pedigree_read_options opt;
    opt.csv = c.csv;
    opt.cskip = c.cskip;
    opt.upcase = c.upcase;
    l_readline(eh, s, opt);
    EXPECT_EQ(s.status, c.status) << c.what;
    // After a failed status the fields are not compared, so the empty texts in those cases are
    // placeholders.
    if (c.status == 0) {
      EXPECT_EQ(s.identity, c.identity) << c.what;
      EXPECT_EQ(s.sire, c.sire) << c.what;
      EXPECT_EQ(s.dam, c.dam) << c.what;
      EXPECT_EQ(s.rest, c.rest) << c.what;
    }
    // Compared with the flag and not just expected, so a notice that appears where none is due
    // fails as well.
    EXPECT_EQ(has(eh, "Embedded blank in Pedigree Name changed to _", ehs_notice), c.blank_notice) << c.what;
    EXPECT_EQ(has(eh, "Multiple successive COMMAs/TABs imply unknown parent", ehs_notice), c.comma_notice)
        << c.what;
    // A line without an identity shows in the status alone; the reader does not end the run.
    EXPECT_FALSE(eh.terminate) << c.what;
  }
}

// A run of empty fields moves the whole rest of the line, however long, and each notice comes once.
TEST(PedigreeSortLineReader, LongLineAfterEmptyFieldsComesBackWhole) {
  std::string tail;
  for (int k = 0; k < 300; ++k)
    tail += static_cast<char>('a' + k % 26);
  error_handler eh;
  pedigree_sort_line s;
  // Four commas leave three empty fields. The first two become the unknown parents "0 0" and the
  // third becomes "*", so the rest starts with "* ".
  s.line = "A,,,," + tail;
  l_readline(eh, s, {});
  EXPECT_EQ(s.line, "A 0 0 * " + tail);
  EXPECT_EQ(s.identity, "A");
  EXPECT_EQ(s.sire, "0");
  EXPECT_EQ(s.dam, "0");
  // The rest field holds 256 characters, here "* " and the first 254 letters, while the line
  // itself keeps all 300.
  EXPECT_EQ(s.rest, ("* " + tail).substr(0, 256));
  // Both s and eh are carried over from the first line, so a repeated notice would raise the count
  // to 2.
  s.line = "B,,,C";
  l_readline(eh, s, {});
  EXPECT_EQ(eh.message_count, 1);
}

// ---- sorted copies --------------------------------------------------------------------------

class PedigreeSort : public ::ScratchDir {
protected:
  // Sorts `contents` written as `name`; the sorted copy's text, or "" when there is none.
  std::string sort(const std::string &contents, pedigree_sort_options opt = {},
                   const std::string &name = "ped.txt") {
    // Drops the messages and terminate flag of the previous sort, since one test may call this
    // many times.
    eh = error_handler{};
    path = file(name, contents);
    // Emptied first so that a name found here afterwards was set by this run.
    sorted.clear();
    aipsrt(eh, json, nullptr, nullptr, path, sorted, opt);
    // Reads the copy under its expected name and not through sorted, so the two can be checked
    // separately.
    return scratch_exists(path + ".SRT") ? scratch_read(path + ".SRT") : "";
  }
  json_core json;
  error_handler eh;
  std::string path, sorted;
};

TEST_F(PedigreeSort, SmallPedigreesGiveTheirGoldenCopies) {
  struct case_t {
    const char *what;
    std::string contents;
    i8b groups, skip;
    bool repeat;
    std::string golden;             // the sorted copy; "" none
    std::vector<std::string> notes; // messages that must be there
    std::string absent;             // a message that must not be there
  };
  const std::vector<case_t> cases = {
      {"already in order",
       "a 0 0\nb 0 0\nc a b\nd a b\ne c d\n",
       0,
       0,
       false,
       "b 0 0 \na 0 0 \nd a b \nc a b \ne c d \n",
       {"sorted pedigree written to: {P}.SRT, first 4 rows include all parents and base individuals"},
       ""},
      {"parent before its own line",
       "c a b\na x y\nb 0 0\n",
       0,
       0,
       false,
       "b 0 0 \ny 0 0 \nx 0 0 \na x y \nc a b \n",
       {"2 base animals were respecified with parentage"},
       ""},
      {"duplicate",
       "a 0 0\nb 0 0\nc a b\nc a b\n",
       0,
       0,
       false,
       "b 0 0 \na 0 0 \nc a b \n",
       {"there were 1 duplicate lines in pedigree"},
       ""},
      {"duplicate with repeat",
       "a 0 0\nb 0 0\nc a b\nc a b\n",
       0,
       0,
       true,
       "b 0 0 \na 0 0 \nc a b \n",
       {},
       "there were 1 duplicate lines in pedigree"},
      {"base-animal respecification",
       "a 0 0\nb 0 0\nc a b\n\n# a comment line\nc 0 0 # late\n",
       0,
       0,
       false,
       "b 0 0 \na 0 0 \nc a b \n",
       {"respecification of c as a base animal at line 6 is ignored"},
       ""},
      {"groups",
       "G1 0 0\nG2 0 x\na G1 G2\nb a 0\nc b a\n",
       2,
       0,
       false,
       "G1 0 0  !RETAIN\nG2 0 0  !RETAIN\na G1 G2 \nb a 0 \nc b a \n",
       {"Invalid 'parent' for genetic group G2 0 x", "b should be assigned to a genetic group: a0"},
       ""},
      {"fourth fields",
       "c a b 1\na 0 0 2\nd c 0 3\ne f 0\n",
       0,
       0,
       false,
       "b 0 0 2 #Check 4th field\na 0 0 2\nc a b 1\nf 0 0 1 #Check 4th field\nd c 0 3\n"
       "e f 0 2 #Check 4th field\n",
       {"1 base animals were respecified with parentage"},
       ""},
      {"header only",
       "id sire dam   \nsecond\n",
       0,
       2,
       false,
       "id sire dam\nsecond\n",
       {"sorted pedigree written to: {P}.SRT, first 0 rows include all parents and base individuals"},
       ""},
      {"header and lines",
       "id sire dam\nc a b\n",
       0,
       1,
       false,
       "id sire dam\nb 0 0 \na 0 0 \nc a b \n",
       {},
       ""},
  };
  for (const case_t &c : cases) {
    // The same file name serves each case, so ped.txt is written anew every time.
    const std::string copy =
        sort(c.contents, {.read = {.repeat = c.repeat}, .skip = c.skip, .groups = c.groups});
    EXPECT_FALSE(eh.terminate) << c.what << "\n" << all_messages(eh);
    EXPECT_EQ(copy, c.golden) << c.what;
    EXPECT_EQ(sorted, path + ".SRT") << c.what;
    // Taken by value because the placeholder {P} is replaced by the scratch path, which is known
    // just at run time.
    for (std::string note : c.notes) {
      if (const std::size_t at = note.find("{P}"); at != std::string::npos)
        note.replace(at, 3, path);
      EXPECT_TRUE(has(eh, note)) << c.what << ": " << note << "\n" << all_messages(eh);
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(has(eh, c.absent)) << c.what;
    }
    // Nothing but the input and its copy may be in the folder, so a temporary file left by the
    // sort fails the case.
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"ped.txt", "ped.txt.SRT"})) << c.what;
  }
}

// Failures end the run with an error and leave no sorted copy (nor a temporary file) behind.
TEST_F(PedigreeSort, FailuresLeaveNoCopy) {
  std::string eight_selfs, seven_selfs;
  for (int k = 1; k <= 8; ++k)
    eight_selfs += "s" + std::to_string(k) + " s" + std::to_string(k) + " 0\n";
  // Cuts the text before the eighth line, leaving seven animals that are their own sire.
  seven_selfs = eight_selfs.substr(0, eight_selfs.find("s8 "));
  const std::string blanks30(30, '\n');
  struct case_t {
    const char *what;
    std::string contents;
    i8b skip;
    std::vector<std::string> messages; // "{P}" the pedigree file
    i8b code;
  };
  const std::vector<case_t> cases = {
      {"own sire",
       "a a 0\n",
       0,
       {"an individual cannot be its own parent, faulty pedigree line 1: a a 0",
        "failed to process the pedigree file {P}"},
       ehc_io},
      // With 8 errors counted, a contradiction at line 40 passes the limit of 40 / 10 + 4.
      {"contradiction at line 40 after 8 errors",
       eight_selfs + "x s1 s2\n" + blanks30 + "x s1 s3\n",
       0,
       {"contradictory pedigree line 40 x s1 s3 was given as x s1 s2",
        "failed to process the pedigree file,  having identified 10 individuals from 40 lines of pedigree "
        "file {P}"},
       ehc_io},
      // One error fewer: the contradiction is counted, and the run fails at the end of reading.
      {"contradiction at line 40 after 7 errors",
       seven_selfs + "x s1 s2\n" + blanks30 + "\nx s1 s3\n",
       0,
       {"contradictory pedigree line 40 x s1 s3 was given as x s1 s2",
        "failed to process the pedigree file {P}"},
       ehc_io},
      {"cycle of two",
       "a b 0\nb a 0\n",
       0,
       {"apparent error in pedigree relationships demonstrated in the following pedigree chain (youngest to "
        "oldest):",
        "b a 0", "a b 0", "failed processing the pedigree file {P}: identity b is its own ancestor"},
       ehc_io},
      {"header line missing", "only one\n", 2, {"error reading from file {P}"}, ehc_io},
  };
  for (const case_t &c : cases) {
    // The default read options are named explicitly because only skip differs between the cases.
    const std::string copy = sort(c.contents, {.read = {}, .skip = c.skip});
    EXPECT_TRUE(eh.terminate) << c.what;
    EXPECT_EQ(eh.terminate_code, c.code) << c.what;
    for (std::string m : c.messages) {
      if (const std::size_t at = m.find("{P}"); at != std::string::npos)
        m.replace(at, 3, path);
      EXPECT_TRUE(has(eh, m)) << c.what << ": " << m << "\n" << all_messages(eh);
    }
    EXPECT_FALSE(has(eh, "failed to process the pedigree file,  having identified 9 individuals from 40 "
                         "lines of pedigree file " +
                             path))
        << c.what;
    EXPECT_EQ(copy, "") << c.what;
    // The folder is compared as well as the copy, since an empty text could also come from an
    // empty .SRT file.
    EXPECT_EQ(listing(dir_), std::set<std::string>{"ped.txt"}) << c.what;
  }
  // A missing file: the open fails and nothing is written.
  eh = error_handler{};
  // No file is written here first, so the folder still holds just the pedigree of the last case.
  aipsrt(eh, json, nullptr, nullptr, dir_ + "/none.txt", sorted, {});
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has(eh, "unable to open file " + dir_ + "/none.txt"));
  EXPECT_EQ(listing(dir_), std::set<std::string>{"ped.txt"});
  // A sorted copy that cannot be created.
  eh = error_handler{};
  const std::string inner = dir_ + "/sub";
  // Makes a folder that can be read but not written to, holding a pedigree. Opening the input then
  // succeeds and creating the copy beside it fails.
  ASSERT_EQ(std::system(("mkdir '" + inner + "' && cp '" + path + "' '" + inner + "/p.txt' && chmod 555 '" +
                         inner + "'")
                            .c_str()),
            0);
  // Root may write whatever the permission bits say, so the copy could be created and the case
  // would prove nothing. It is skipped for root and wherever the folder turns out to be writable.
  if (::access((inner + "/x").c_str(), W_OK) != 0 && ::geteuid() != 0) {
    aipsrt(eh, json, nullptr, nullptr, inner + "/p.txt", sorted, {});
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has(eh, "unable to open file " + inner + "/p.txt.SRT")) << all_messages(eh);
  }
  // Gives back the write permission, without which the file inside could not be removed with the
  // scratch folder.
  ASSERT_EQ(std::system(("chmod 755 '" + inner + "'").c_str()), 0);
}

// A cycle among 30 animals ahead of 200 unrelated ones: the error names an animal of the cycle, and
// an older sorted copy stays as it was.
TEST_F(PedigreeSort, CycleAmongManyLeavesAnOlderCopyAlone) {
  std::string contents;
  // Each animal has the next one as its sire, and 30 % 30 + 1 = 1 leads c30 back to c1, which
  // closes the ring.
  for (int k = 1; k <= 30; ++k)
    contents += "c" + std::to_string(k) + " c" + std::to_string(k % 30 + 1) + " 0\n";
  // u1 and u2 are base animals and each later one descends from the two before it. These lines are
  // in good order and must not be blamed for the cycle.
  for (int k = 1; k <= 200; ++k)
    contents += "u" + std::to_string(k) +
                (k > 2 ? " u" + std::to_string(k - 1) + " u" + std::to_string(k - 2) : std::string(" 0 0")) +
                "\n";
  // Written before the sort, so the test can tell whether a failing run replaces or removes a copy
  // that was already there.
  file("ped.txt.SRT", "older copy\n");
  sort(contents);
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_code, ehc_io);
  // The closing error is the last message; the chain of animals is reported before it.
  const std::string last = eh.msg(eh.message_count).message;
  const std::string head = "failed processing the pedigree file " + path + ": identity c";
  // rfind with position 0 matches at the start of the text and nowhere else. The head ends in "c",
  // which no name of the unrelated animals begins with.
  ASSERT_EQ(last.rfind(head, 0), 0u) << last;
  const std::string tail = " is its own ancestor";
  // Makes sure that something stands between head and tail before stoi reads it, since stoi throws
  // when it finds no digits.
  ASSERT_GT(last.size(), head.size() + tail.size());
  // stoi stops at the first character that is not a digit, so the words after the number do no
  // harm.
  const int k = std::stoi(last.substr(head.size()));
  // Any animal of the ring is a right answer; which one is named is left open.
  EXPECT_TRUE(k >= 1 && k <= 30) << last;
  EXPECT_EQ(scratch_read(path + ".SRT"), "older copy\n");
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"ped.txt", "ped.txt.SRT"}));
}

// Names sharing their first 16 characters stay two identities and are written whole.
TEST_F(PedigreeSort, LongNamesStayWhole) {
  // The names differ in their last character, well past the first 16, so a key cut to that length
  // would join them.
  const std::string s = "ABCDEFGHIJKLMNOP0001", d = "ABCDEFGHIJKLMNOP0002";
  const std::string copy = sort("kid " + s + " " + d + "\n" + s + " 0 0\n" + d + " 0 0\n");
  EXPECT_FALSE(eh.terminate) << all_messages(eh);
  EXPECT_EQ(copy, d + " 0 0 \n" + s + " 0 0 \nkid " + s + " " + d + " \n");
  // Both parents are entered as base animals by the line of kid and are met again on their own
  // lines, hence 2.
  EXPECT_TRUE(has(eh, "2 base animals were respecified with parentage"));
}

// Upper-casing folds names on the way in: abc and ABC are one identity only with the option.
TEST_F(PedigreeSort, UpperCaseJoinsNames) {
  const std::string contents = "x abc 0\nABC 0 0\ny ABC 0\n";
  // Without the option abc is an identity of its own and gets an inserted line, which makes four
  // rows. With it abc and ABC share one row, and x and y are raised to upper case too.
  EXPECT_EQ(sort(contents), "abc 0 0 \nABC 0 0 \nx abc 0 \ny ABC 0 \n");
  EXPECT_EQ(sort(contents, {.read = {.upcase = true}}), "ABC 0 0 \nX ABC 0 \nY ABC 0 \n");
}

// Every 100000 lines the sort tells standard output how far it is: identities so far and the line.
TEST_F(PedigreeSort, ProgressLineEvery100000Lines) {
  std::string contents;
  // One line past 200000 gives two full intervals and shows that the end of the file adds no
  // report of its own.
  for (int k = 1; k <= 200001; ++k)
    contents += "a" + std::to_string(k) + " 0 0\n";
  // The capture must be open before the sort runs, and its text is fetched before the unit is
  // closed.
  ASSERT_EQ(io_open_capture(unit_stdout), io_ok);
  sort(contents);
  std::string said;
  io_captured_text(unit_stdout, said);
  io_close(unit_stdout);
  EXPECT_FALSE(eh.terminate);
  // No identity repeats, so the number of identities equals the line number in both reports.
  EXPECT_EQ(said, " Sort Pedigree 100000 a100000 0 0\n Sort Pedigree 200000 a200000 0 0\n");
}

// Random pedigrees of a few thousand animals, shuffled, with parents that have no line of their own
// and unknown parents written four ways: every identity once, parents first, parents as given.
TEST_F(PedigreeSort, ShuffledPedigreesComeOutOrdered) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    // Seeding by a fixed number makes a failing pedigree come back on the next run.
    std::mt19937 rng(seed);
    const int animals = 3000;
    std::vector<std::string> name(animals);
    std::vector<int> sire(animals, -1), dam(animals, -1);
    for (int i = 0; i < animals; ++i) {
      // i * 7 + 11 differs for each animal, so the names are unique, and the two prefixes keep
      // their alphabetical order apart from the order of birth.
      name[static_cast<std::size_t>(i)] = (i % 3 == 0 ? "an" : "B_") + std::to_string(i * 7 + 11);
      if (i >= 100) {
        // Parents have a lower index than their progeny, so no cycle can arise however the lines
        // are shuffled later. The first 100 animals are founders.
        std::uniform_int_distribution<int> pick(std::max(0, i - 600), i - 1);
        sire[static_cast<std::size_t>(i)] = rng() % 10 == 0 ? -1 : pick(rng);
        dam[static_cast<std::size_t>(i)] = rng() % 10 == 0 ? -1 : pick(rng);
      }
    }
    const char *unknown[] = {"0", "NA", ".", "*"};
    std::vector<std::string> lines;
    std::map<std::string, std::pair<std::string, std::string>> given;
    for (int i = 0; i < animals; ++i) {
      // This leaves out 25 founders. One that is drawn as a parent must be inserted by the sort;
      // one that is never drawn appears nowhere in the input.
      if (i < 100 && i % 4 == 0)
        continue; // a founder named only as a parent
      auto parent = [&](int p) {
        return p < 0 ? std::string(unknown[rng() % 4]) : name[static_cast<std::size_t>(p)];
      };
      const std::string s = parent(sire[static_cast<std::size_t>(i)]),
                        d = parent(dam[static_cast<std::size_t>(i)]);
      lines.push_back(name[static_cast<std::size_t>(i)] + " " + s + " " + d);
      // The sorted copy writes unknown parents as "0" whatever the input used, so the expected
      // values are brought to that form.
      auto known = [](const std::string &p) { return p == "NA" || p == "." || p == "*" ? "0" : p; };
      given[name[static_cast<std::size_t>(i)]] = {known(s), known(d)};
    }
    // Shuffling puts many progeny ahead of their parents, so the sort has real work to do.
    std::shuffle(lines.begin(), lines.end(), rng);
    std::string contents;
    for (const std::string &l : lines)
      contents += l + "\n";
    const std::string copy = sort(contents);
    ASSERT_FALSE(eh.terminate) << all_messages(eh);
    std::istringstream in(copy);
    // Starts with "0" so that an unknown parent counts as already seen.
    std::set<std::string> seen{"0"};
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string id, s, d, extra;
      ASSERT_TRUE(static_cast<bool>(f >> id >> s >> d)) << line;
      // No line has a fourth field in the input, so the copy must have none either.
      EXPECT_FALSE(static_cast<bool>(f >> extra)) << line;
      EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
      // seen holds the identities of the rows read so far, so a parent missing from it has not had
      // its row yet.
      EXPECT_TRUE(seen.count(s) && seen.count(d)) << "a parent after its progeny: " << line;
      const auto g = given.find(id);
      if (g != given.end()) {
        EXPECT_EQ(s, g->second.first) << line;
        EXPECT_EQ(d, g->second.second) << line;
      } else {
        // An identity without a line of its own was inserted by the sort and must have both
        // parents unknown; joined, they read "00".
        EXPECT_EQ(s + d, "00") << line;
      }
      ++count;
    }
    // every animal has a line: those with a line of their own and the founders named as parents
    int named_founders = 0;
    // Steps through the same founders that were left without a line and counts those that reached
    // the copy.
    for (int i = 0; i < 100; i += 4)
      named_founders += seen.count(name[static_cast<std::size_t>(i)]) ? 1 : 0;
    // Together with the test for repeated identities, this rules out rows too many as well as rows
    // missing.
    EXPECT_EQ(count, static_cast<int>(given.size()) + named_founders);
    for (const auto &[id, parents] : given)
      EXPECT_TRUE(seen.count(id)) << id;
  }
}

// ---- the sort in the pedigree step ----------------------------------------------------------------

class PedigreeStepSort : public ::ScratchDir {
protected:
  void SetUp() override {
    // The base class goes first, since the tests write into the scratch folder it provides.
    ScratchDir::SetUp();
    // The store needs its inverses registered before aipeda is called, and the assertion stops the
    // test if that already failed.
    store.amtxs_register_to_ainv(eh, 1);
    store.amtxs_register_to_ainv(eh, 2);
    ASSERT_FALSE(eh.terminate);
  }
  void run(const std::string &options, const std::string &path) {
    // Builds the job text, with a comma after the options only when there are some. The path goes
    // in as it is, so it must not contain quotes or backslashes.
    json_value *root = json.parse("{\"pedigree_file\":{" + options + (options.empty() ? "" : ",") +
                                      "\"name\":\"" + path + "\"}}",
                                  "job");
    ASSERT_NE(root, nullptr);
    in.outfolder = dir_;
    aipeda(eh, comm, json, root, store, in, names, out);
  }
  json_core json;
  error_handler eh;
  communication comm;
  ainv_mtxs store;
  pedigree_step_inputs in;
  std::vector<std::string> names;
  pedigree_step_output out;
};

TEST_F(PedigreeStepSort, TheSortedCopyIsRead) {
  const std::string path = file("p.txt", "head\nc a b 1\nd c a 0\na 0 0\n");
  run("\"sort\":true,\"skip\":1,\"fgen\":0.5", path);
  ASSERT_FALSE(eh.terminate) << all_messages(eh);
  // The header line passes through to the copy, where the same skip count steps over it again on
  // reading. b is inserted, and a gave no fourth field, so both rows carry a value marked for
  // checking.
  EXPECT_EQ(scratch_read(path + ".SRT"),
            "head\nb 0 0 0 #Check 4th field\na 0 0 1 #Check 4th field\nc a b 1\nd c a 0\n");
  EXPECT_TRUE(has(eh, "check the 4th (FGEN) field of any parent records inserted in the sorted pedigree",
                  ehs_warning));
  // The count fits one triangle of the inverse: 4 diagonal elements and the pairs a-b, a-c, b-c,
  // c-d and a-d. The pair a-c comes from both c and d but is one element, so the sum is 9.
  EXPECT_TRUE(has(eh, "PEDIGREE [" + path + ".SRT] has 4 identities, 9 non zero elements"))
      << all_messages(eh);
  // The notice belongs to a run that finds a sorted copy in place of the plain file, so it must be
  // absent the first time.
  EXPECT_FALSE(has(eh, "delete " + path + ".SRT if you need the !TRIM/SORT action to be repeated"));
  // Named by its sorted copy, the file is not sorted again: the notice instead.
  eh = error_handler{};
  run("\"sort\":true,\"skip\":1", path + ".SRT");
  EXPECT_FALSE(eh.terminate) << all_messages(eh);
  EXPECT_TRUE(
      has(eh, "delete " + path + ".SRT if you need the !TRIM/SORT action to be repeated", ehs_notice));
  // A sort with "xlinkr" warns of the XLINK field.
  eh = error_handler{};
  // The animals come after their progeny here too, and the warning names the field by the option
  // in use, XLINK where the first run had FGEN.
  run("\"sort\":true,\"xlinkr\":true", file("x.txt", "c a b 1\na 0 0 1\nb 0 0 2\n"));
  EXPECT_TRUE(has(eh, "check the 4th (XLINK) field of any parent records inserted in the sorted pedigree",
                  ehs_warning))
      << all_messages(eh);
}

TEST_F(PedigreeStepSort, FailedSortReadsNothing) {
  std::string contents;
  // Identities 1 to 30 form a ring through their sires, with 30 leading back to 1; the 200 after
  // them are base animals.
  for (int k = 1; k <= 30; ++k)
    contents += std::to_string(k) + " " + std::to_string(k % 30 + 1) + " 0\n";
  for (int k = 31; k <= 230; ++k)
    contents += std::to_string(k) + " 0 0\n";
  const std::string path = file("c.txt", contents);
  run("\"sort\":true", path);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_code, ehc_io);
  // The step must stop after the failed sort. The reader's opening message is missing, and the
  // output keeps n = 0 and unallocated codes.
  EXPECT_FALSE(has(eh, "reading pedigree file " + path + ".SRT: skipping 0 lines"));
  EXPECT_EQ(out.n, 0);
  EXPECT_FALSE(out.codes.allocated());
  EXPECT_FALSE(scratch_exists(path + ".SRT"));
  // A trim object without its file name: nothing is sorted.
  eh = error_handler{};
  // The trim object is there but has no name, so the step ends on the missing key before it writes
  // a sorted or trimmed file.
  run("\"sort\":true,\"trim\":{}", file("t.txt", "a 0 0\n"));
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has(eh, "missing key trim.name")) << all_messages(eh);
  EXPECT_FALSE(scratch_exists(dir_ + "/t.txt.SRT"));
  EXPECT_FALSE(scratch_exists(dir_ + "/t.txt.TRM"));
}

} // namespace
} // namespace pedigree_sort_test
} // namespace ondrel
