// Trimming a pedigree while it is sorted: the trimmed copies of one small pedigree under "keep" and
// "noprune", the trim file's fields, its failures, a cycle, and random pedigrees whose trimmed copy
// must hold exactly the animals with data and their ancestors.
#include "../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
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
namespace {

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string &path) {
  io_inquiry q;
  return io_inquire_file(path, q) == io_ok && q.exists;
}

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
                               : trim == "{}" ? "{\"name\":\"" + trim_path + "\"}"
                                              : "{\"name\":\"" + trim_path + "\"," + trim.substr(1);
    json = json_core{};
    json_value *root =
        json.parse("{\"pedigree_file\":{\"name\":\"" + path + "\",\"trim\":" + object + "}}", "job");
    EXPECT_NE(root, nullptr);
    sorted.clear();
    aipsrt(eh, json, root, root->member("pedigree_file"), path, sorted, opt);
    return exists(path + ".TRM") ? read_file(path + ".TRM") : "";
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
const std::string thirty =
    "D1 B1 B3\nD2 B2 B3\nD3 B4 0\nD4 B1 B2\n"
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
       "A1 0 0  !REMOVE\nA2 0 0  !RETAIN\nB1 A1 A2  !REMOVE\nB4 A2 0  !REMOVE\nB2 A1 A2  !REMOVE\nS1 0 0  !REMOVE\n"
       "A4 S1 S1  !REMOVE\nB3 0 A4  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\n"
       "D4 B1 B2  !RETAIN\n",
       "", 6},
      {"{\"noprune\":true}",
       "F2 0 0  !REMOVE\nF1 0 0  !REMOVE\nA1 F1 F2  !REMOVE\nF4 0 0  !REMOVE\nF3 0 0  !REMOVE\nA2 F3 F4  !RETAIN\n"
       "B1 A1 A2  !REMOVE\nB4 A2 0  !REMOVE\nB2 A1 A2  !REMOVE\nF5 0 0  !REMOVE\nA3 F5 0  !REMOVE\nS1 0 0  !REMOVE\n"
       "A4 S1 S1  !REMOVE\nB3 A3 A4  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\n"
       "D4 B1 B2  !RETAIN\n",
       "", 0},
      {"{\"keep\":0}", "A2 0 0  !RETAIN\nD1 0 0  !RETAIN\nD2 0 0  !RETAIN\nD3 0 0  !RETAIN\nD4 0 0  !RETAIN\n",
       " back 0 generations", 0},
      {"{\"keep\":1}",
       "A2 0 0  !RETAIN\nB1 0 0  !REMOVE\nB2 0 0  !REMOVE\nB3 0 0  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\n"
       "D3 0 0  !RETAIN\nD4 B1 B2  !RETAIN\n",
       " back 1 generations", 3},
      {"{\"keep\":1,\"noprune\":true}",
       "F4 0 0  !REMOVE\nF3 0 0  !REMOVE\nA2 F3 F4  !RETAIN\nB1 0 0  !REMOVE\nB4 0 0  !REMOVE\nB2 0 0  !REMOVE\n"
       "B3 0 0  !REMOVE\nD1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\nD4 B1 B2  !RETAIN\n",
       " back 1 generations", 0},
      {"{\"keep\":2}",
       "A1 0 0  !REMOVE\nA2 0 0  !RETAIN\nB1 A1 A2  !REMOVE\nB4 A2 0  !REMOVE\nB2 A1 A2  !REMOVE\nB3 0 0  !REMOVE\n"
       "D1 B1 B3  !RETAIN\nD2 B2 B3  !RETAIN\nD3 B4 0  !RETAIN\nD4 B1 B2  !RETAIN\n",
       " back 2 generations", 4},
      // 31 generations and more mean all of them.
      {"{\"keep\":31,\"noprune\":true}",
       "F2 0 0  !REMOVE\nF1 0 0  !REMOVE\nA1 F1 F2  !REMOVE\nF4 0 0  !REMOVE\nF3 0 0  !REMOVE\nA2 F3 F4  !RETAIN\n"
       "B1 A1 A2  !REMOVE\nB4 A2 0  !REMOVE\nB2 A1 A2  !REMOVE\nF5 0 0  !REMOVE\nA3 F5 0  !REMOVE\nS1 0 0  !REMOVE\n"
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
                    "ancestors" + c.back,
                    ehs_note))
        << all_messages();
    EXPECT_EQ(has("but not " + std::to_string(c.pruned) + " base ancestors with only one offspring", ehs_continuation),
              c.pruned > 0)
        << all_messages();
    EXPECT_EQ(has(keep_note, ehs_note), c.back == " back 1 generations");
    EXPECT_TRUE(has("sorted pedigree written to: " + path + ".TRM, first " +
                    std::to_string(std::count(copy.begin(), copy.end(), '\n') - 4) +
                    " rows include all parents and base individuals"))
        << all_messages();
    EXPECT_FALSE(exists(path + ".SRT"));
  }
}

}  // namespace
}  // namespace ondrel
