// Trimming a pedigree while it is sorted: the trimmed copies of one small pedigree under "keep" and
// "noprune", the trim file's fields, its failures, a cycle, and random pedigrees whose trimmed copy
// must hold exactly the animals with data and their ancestors.
#include "../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "pedigree/aipsrt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace pedigree_trim_test {
namespace {

class PedigreeTrim : public ::ScratchDir {
protected:
  // Sorts `pedigree` with the trim object `trim` (its "name" added when absent: the trim file
  // `trim_file` written as "data.txt"); the .TRM copy, or "" when there is none.
  std::string trim_sort(const std::string &pedigree, const std::string &trim, const std::string &trim_file,
                        pedigree_sort_options opt = {}, const std::string &trim_name = "data.txt") {
    eh = error_handler{};
    path = file("ped.txt", pedigree);
    trim_path = file(trim_name, trim_file);
    const std::string object = trim.find("\"name\"") != std::string::npos ? trim
                               : trim == "{}"                             ? "{\"name\":\"" + trim_path + "\"}"
                                              : "{\"name\":\"" + trim_path + "\"," + trim.substr(1);
    json = json_core{};
    json_value *root =
        json.parse("{\"pedigree_file\":{\"name\":\"" + path + "\",\"trim\":" + object + "}}", "job");
    EXPECT_NE(root, nullptr);
    sorted.clear();
    aipsrt(eh, json, root, root->member("pedigree_file"), path, sorted, opt);
    return scratch_exists(path + ".TRM") ? scratch_read(path + ".TRM") : "";
  }
  bool has(const std::string &text, i8b etype = not_given) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (equal_trimmed(eh.msg(i).message, text) && (etype == not_given || eh.msg(i).etype == etype))
        return true;
    return false;
  }
  std::string all_messages() const {
    std::string s;
    for (i8b i = 1; i <= eh.message_count; ++i)
      s += "[" + std::to_string(eh.msg(i).etype) + "] " + eh.msg(i).message + "\n";
    return s;
  }
  json_core json;
  error_handler eh;
  std::string path, trim_path, sorted;
};

// 30 animals: three founder lines behind the animals with data (D1..D4 and A2, itself a parent), a
// base ancestor selfed (S1 -> A4), a founder with one offspring (F5 -> A3), and a family of 12 with no
// data at all (U, V).
const std::string thirty = "D1 B1 B3\nD2 B2 B3\nD3 B4 0\nD4 B1 B2\n"
                           "B1 A1 A2\nB2 A1 A2\nB3 A3 A4\nB4 A2 0\n"
                           "A1 F1 F2\nA2 F3 F4\nA3 F5 0\nA4 S1 S1\n"
                           "F1 0 0\nF2 0 0\nF3 0 0\nF4 0 0\nF5 0 0\nS1 0 0\n"
                           "U1 0 0\nU2 0 0\nU3 0 0\nU4 0 0\nU5 0 0\nU6 0 0\n"
                           "V1 U1 U2\nV2 U3 U4\nV3 V1 V2\nV4 U5 U6\nV5 V3 V4\nV6 V5 0\n";
const std::string with_data = "D1\nD2\nD3\nD4\nA2\n";

// Pruning runs down the list: F5 pruned makes A3 a base ancestor with one offspring, pruned in turn;
// S1's only offspring is selfed, so S1 stays.
TEST_F(PedigreeTrim, KeepAndNopruneGiveTheirCopies) {
  struct case_t {
    const char *trim;
    std::string golden;
    std::string back; // the summary's "back" clause
    int pruned;
  };
  const std::vector<case_t> cases = {
      {"{}",
       "A1 0 0  !REMOVE\nA2 0 0  !RETAIN\nB1 A1 A2  !REMOVE\nB4 A2 0  !REMOVE\nB2 A1 A2  !REMOVE\nS1 0 0  "
       "!REMOVE\n"
       "A4 S1 S1  !REMOVE\nB3 0 A4  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\n"
       "D4 B1 B2  !RETAIN\n",
       "", 6},
      {"{\"noprune\":true}",
       "F2 0 0  !REMOVE\nF1 0 0  !REMOVE\nA1 F1 F2  !REMOVE\nF4 0 0  !REMOVE\nF3 0 0  !REMOVE\nA2 F3 F4  "
       "!RETAIN\n"
       "B1 A1 A2  !REMOVE\nB4 A2 0  !REMOVE\nB2 A1 A2  !REMOVE\nF5 0 0  !REMOVE\nA3 F5 0  !REMOVE\nS1 0 0  "
       "!REMOVE\n"
       "A4 S1 S1  !REMOVE\nB3 A3 A4  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\n"
       "D4 B1 B2  !RETAIN\n",
       "", 0},
      {"{\"keep\":0}",
       "A2 0 0  !RETAIN\nD1 0 0  !RETAIN\nD2 0 0  !RETAIN\nD3 0 0  !RETAIN\nD4 0 0  !RETAIN\n",
       " back 0 generations", 0},
      {"{\"keep\":1}",
       "A2 0 0  !RETAIN\nB1 0 0  !REMOVE\nB2 0 0  !REMOVE\nB3 0 0  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  "
       "!RETAIN\n"
       "D3 0 0  !RETAIN\nD4 B1 B2  !RETAIN\n",
       " back 1 generations", 3},
      {"{\"keep\":1,\"noprune\":true}",
       "F4 0 0  !REMOVE\nF3 0 0  !REMOVE\nA2 F3 F4  !RETAIN\nB1 0 0  !REMOVE\nB4 0 0  !REMOVE\nB2 0 0  "
       "!REMOVE\n"
       "B3 0 0  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\nD4 B1 B2  !RETAIN\n",
       " back 1 generations", 0},
      {"{\"keep\":2}",
       "A1 0 0  !REMOVE\nA2 0 0  !RETAIN\nB1 A1 A2  !REMOVE\nB4 A2 0  !REMOVE\nB2 A1 A2  !REMOVE\nB3 0 0  "
       "!REMOVE\n"
       "D1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\nD4 B1 B2  !RETAIN\n",
       " back 2 generations", 4},
      // 31 generations and more mean all of them.
      {"{\"keep\":31,\"noprune\":true}",
       "F2 0 0  !REMOVE\nF1 0 0  !REMOVE\nA1 F1 F2  !REMOVE\nF4 0 0  !REMOVE\nF3 0 0  !REMOVE\nA2 F3 F4  "
       "!RETAIN\n"
       "B1 A1 A2  !REMOVE\nB4 A2 0  !REMOVE\nB2 A1 A2  !REMOVE\nF5 0 0  !REMOVE\nA3 F5 0  !REMOVE\nS1 0 0  "
       "!REMOVE\n"
       "A4 S1 S1  !REMOVE\nB3 A3 A4  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\n"
       "D4 B1 B2  !RETAIN\n",
       "", 0},
  };
  const std::string keep_note = "use  !KEEP g  to set the number (2+) of generations (inclusive), Set g>2 if "
                                "fitting maternal effects, more if inbreeding is present";
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.trim);
    const std::string copy = trim_sort(thirty, c.trim, with_data);
    ASSERT_FALSE(eh.terminate) << all_messages();
    EXPECT_EQ(sorted, path + ".TRM");
    EXPECT_EQ(copy, c.golden);
    EXPECT_TRUE(has("5 identities have data records; 5 records checked", ehs_note)) << all_messages();
    EXPECT_TRUE(has("the trimmed pedigree includes individuals with a data record, their parents and known "
                    "ancestors" +
                        c.back,
                    ehs_note))
        << all_messages();
    EXPECT_EQ(has("but not " + std::to_string(c.pruned) + " base ancestors with only one offspring",
                  ehs_continuation),
              c.pruned > 0)
        << all_messages();
    EXPECT_EQ(has(keep_note, ehs_note), c.back == " back 1 generations");
    EXPECT_TRUE(has("sorted pedigree written to: " + path + ".TRM, first " +
                    std::to_string(std::count(copy.begin(), copy.end(), '\n') - 4) +
                    " rows include all parents and base individuals"))
        << all_messages();
    EXPECT_FALSE(scratch_exists(path + ".SRT"));
  }
}

// The trim file: its field found across blanks, TABs, commas and quotes, CSV by its extension, an
// identity named twice counted once, names compared as they stand.
TEST_F(PedigreeTrim, TrimFileFields) {
  const std::string pedigree = "K1 0 0\n\"K 2\" K1 0\nK3 0 0\n\"K 4\" 0 0\n";
  struct case_t {
    const char *what;
    std::string trim, name, contents;
    pedigree_sort_options opt;
    std::string golden, summary;
    std::vector<std::string> warnings;
  };
  const std::vector<case_t> cases = {
      {"csv field 3, quoted and inner blanks",
       "{\"field\":3,\"noprune\":true,\"type\":\"ft_text\"}",
       "data.CsV",
       "1,2,\"K 2\"\n3, 4 ,K3,9\n5,6, K 4 ,\n",
       {},
       "K1 0 0  !REMOVE\nK_2 K1 0  !RETAIN\nK3 0 0  !RETAIN\nK_4 0 0  !RETAIN\n",
       "3 identities have data records; 3 records checked",
       {}},
      {"text field 2 after TABs and blanks, a header line and a blank record skipped",
       "{\"field\":2,\"skip\":1,\"noprune\":true}",
       "data.txt",
       "id animal\nx\tK3\n" + std::string(61, ' ') + "K1\n  y   K_2 more\ny K3\n",
       {},
       "K1 0 0  !REMOVE\nK_2 K1 0  !RETAIN\nK3 0 0  !RETAIN\n",
       "2 identities have data records; 3 records checked",
       {}},
      {"field 0 reads as field 1",
       "{\"field\":0}",
       "data.txt",
       "K3\n",
       {},
       "K3 0 0  !RETAIN\n",
       "1 identities have data records; 1 records checked",
       {}},
      {"upper-cased pedigree, lower-case trim identity",
       "{}",
       "data.txt",
       "k3\nK3\n",
       {.read = {.upcase = true}},
       "K3 0 0  !RETAIN\n",
       "1 identities have data records; 2 records checked",
       {"failed to find identity k3 in the pedigree file"}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = trim_sort(pedigree, c.trim, c.contents, c.opt, c.name);
    ASSERT_FALSE(eh.terminate) << all_messages();
    EXPECT_EQ(copy, c.golden);
    EXPECT_TRUE(has(c.summary, ehs_note)) << all_messages();
    for (const std::string &w : c.warnings)
      EXPECT_TRUE(has(w, ehs_warning)) << w << "\n" << all_messages();
  }
}

// Failures end the sort with an error and leave no trimmed copy (nor a temporary file) behind.
TEST_F(PedigreeTrim, FailuresLeaveNoCopy) {
  std::string eleven, ten;
  for (int k = 1; k <= 11; ++k)
    eleven += "N" + std::to_string(k) + "\n";
  ten = eleven.substr(0, eleven.find("N11"));
  struct case_t {
    const char *what;
    std::string trim, contents;
    std::vector<std::pair<std::string, i8b>> messages; // "{T}" the trim file, "{P}" the pedigree file
    i8b code;
  };
  const std::vector<case_t> cases = {
      {"eleven identities not found",
       "{}",
       "D1\n" + eleven,
       {{"failed to find identity N1 in the pedigree file", ehs_warning},
        {"failed to find identity N11 in the pedigree file", ehs_warning},
        {"failed to process the trim file {T}", ehs_error}},
       ehc_io},
      {"no field 2",
       "{\"field\":2}",
       "D1 x\nD2\n",
       {{"no trim check field [ 2] found on line:", ehs_error}, {"D2", ehs_continuation}},
       not_given},
      {"fields further than 20 blanks",
       "{\"field\":2}",
       "D1" + std::string(21, ' ') + "D2\n",
       {{"no trim check field [ 2] found on line:", ehs_error}},
       not_given},
      {"header line missing", "{\"skip\":2}", "D1\n", {{"error reading from file {T}", ehs_error}}, ehc_io},
      {"bad type",
       "{\"type\":\"ft_xls\"}",
       "D1\n",
       {{"expected either a text or csv file for the trim file", ehs_error}},
       json_error_general},
      {"missing trim file",
       "{\"name\":\"{T}.none\"}",
       "D1\n",
       {{"unable to open file {T}.none", ehs_error}},
       not_given},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    std::string trim = c.trim;
    if (const std::size_t at = trim.find("{T}"); at != std::string::npos)
      trim.replace(at, 3, dir_ + "/data.txt");
    const std::string copy = trim_sort(thirty, trim, c.contents);
    EXPECT_TRUE(eh.terminate);
    if (c.code != not_given) {
      EXPECT_EQ(eh.terminate_code, c.code);
    }
    for (auto [m, etype] : c.messages) {
      if (const std::size_t at = m.find("{T}"); at != std::string::npos)
        m.replace(at, 3, trim_path);
      EXPECT_TRUE(has(m, etype)) << m << "\n" << all_messages();
    }
    EXPECT_EQ(copy, "");
    EXPECT_EQ(eh.message_count > 0 && has("failed to find identity N11 in the pedigree file"),
              std::string(c.what) == "eleven identities not found");
  }
  // Ten identities not found: ten warnings, and the sort goes on.
  trim_sort(thirty, "{}", "D1\n" + ten);
  EXPECT_FALSE(eh.terminate) << all_messages();
  EXPECT_TRUE(has("1 identities have data records; 11 records checked", ehs_note)) << all_messages();
}

// A cycle met while ordering for the trim: the rows that could not be ordered, then the error naming
// an identity of the cycle; no trimmed copy is left.
TEST_F(PedigreeTrim, CycleFailsNamingAnIdentity) {
  const std::string copy = trim_sort("C1 C2 0\nC2 C1 0\nD1 C1 0\nE1 0 0\n", "{}", "D1\n");
  ASSERT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_code, ehc_io);
  EXPECT_TRUE(
      has("pedigree inconsistency, the following pedigree rows could not be organised to form a valid "
          "pedigree:",
          ehs_note));
  EXPECT_TRUE(has("C1 C2 0 ", ehs_continuation)) << all_messages();
  EXPECT_TRUE(has("C2 C1 0 ", ehs_continuation)) << all_messages();
  EXPECT_TRUE(
      has("failed processing the pedigree file " + path + ": identity C1 is its own ancestor", ehs_error) ||
      has("failed processing the pedigree file " + path + ": identity C2 is its own ancestor", ehs_error))
      << all_messages();
  EXPECT_EQ(copy, "");
  int files = 0;
  for (const std::string &f : {path + ".TRM", path + ".SRT"})
    files += scratch_exists(f) ? 1 : 0;
  EXPECT_EQ(files, 0);
}

// Random pedigrees in random order and random animals with data: with "keep" absent and "noprune"
// the trimmed copy holds exactly the animals with data and their ancestors, parents first, the
// animals with data marked " !RETAIN" and the others " !REMOVE", each with its parents as given.
TEST_F(PedigreeTrim, TrimmedCopyHoldsTheDataAnimalsAndTheirAncestors) {
  for (const unsigned seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int animals = 800;
    std::vector<int> sire(animals, -1), dam(animals, -1);
    for (int i = 30; i < animals; ++i) {
      std::uniform_int_distribution<int> pick(std::max(0, i - 200), i - 1);
      sire[static_cast<std::size_t>(i)] = rng() % 8 == 0 ? -1 : pick(rng);
      dam[static_cast<std::size_t>(i)] = rng() % 8 == 0 ? -1 : pick(rng);
    }
    const auto name = [](int i) { return "a" + std::to_string(i * 13 + 5); };
    std::vector<std::string> lines;
    for (int i = 0; i < animals; ++i)
      lines.push_back(name(i) + " " + (sire[i] < 0 ? "0" : name(sire[i])) + " " +
                      (dam[i] < 0 ? "0" : name(dam[i])));
    std::shuffle(lines.begin(), lines.end(), rng);
    std::string pedigree;
    for (const std::string &l : lines)
      pedigree += l + "\n";
    std::set<std::string> data, kept;
    std::string trim_file;
    std::vector<int> stack;
    for (int k = 0; k < 60; ++k) {
      const int i = std::uniform_int_distribution<int>(0, animals - 1)(rng);
      data.insert(name(i));
      trim_file += name(i) + "\n";
      stack.push_back(i);
    }
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      if (!kept.insert(name(i)).second)
        continue;
      for (const int p : {sire[static_cast<std::size_t>(i)], dam[static_cast<std::size_t>(i)]})
        if (p >= 0)
          stack.push_back(p);
    }
    std::map<std::string, std::pair<std::string, std::string>> given;
    for (int i = 0; i < animals; ++i)
      given[name(i)] = {sire[i] < 0 ? "0" : name(sire[i]), dam[i] < 0 ? "0" : name(dam[i])};

    const std::string copy = trim_sort(pedigree, "{\"noprune\":true}", trim_file);
    ASSERT_FALSE(eh.terminate) << all_messages();
    std::istringstream in(copy);
    std::set<std::string> seen{"0"};
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string id, s, d, marker;
      ASSERT_TRUE(static_cast<bool>(f >> id >> s >> d >> marker)) << line;
      EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
      EXPECT_TRUE(seen.count(s) && seen.count(d)) << "a parent after its progeny: " << line;
      EXPECT_EQ(std::make_pair(s, d), given.at(id)) << line;
      EXPECT_EQ(marker, data.count(id) ? "!RETAIN" : "!REMOVE") << line;
    }
    seen.erase("0");
    EXPECT_EQ(seen, kept);
  }
}

} // namespace
} // namespace pedigree_trim_test
} // namespace ondrel
