// Names in VPREDICT statements rewritten into parameter numbers: one table of lines on a fixed set
// of parameter labels and coefficient-vector names.
#include "foundation/error_handler_type.hpp"
#include "prediction/vpredict_parameters.hpp"
#include "prediction/vpredict_recode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace vpredict_recode_test {
namespace {

farray1<std::string> padded(const std::vector<std::string> &texts) {
  farray1<std::string> out;
  out.allocate(1, static_cast<i8b>(texts.size()));
  for (std::size_t k = 0; k < texts.size(); ++k) {
    out(static_cast<i8b>(k + 1)) = texts[k];
    out(static_cast<i8b>(k + 1)).resize(vc_label_length, ' ');
  }
  return out;
}

struct recode_case {
  std::string line;
  std::string recoded; // without trailing blanks
  i8b fail = 0;
  std::vector<std::string> messages = {};
};

TEST(VpredictRecode, NamesBecomeNumbers) {
  const farray1<std::string> labels = padded({"gen", "units.x", "x", "units", "ab 1", "ab 2", "ab 3",
                                              "site;genotype V", "averyverylongname", "c 1", "c 2", "q"});
  const farray1<std::string> kvectors = padded({"kva", "kvb", "other"});
  const std::string unknown = "failed to locate model term which matches: ";
  const std::string hint = "use the names as given here; some may be truncated";
  const std::vector<recode_case> cases = {
      {"F r 3/5", "H r 3 5"},                  // "/" between numbers: a ratio
      {"F r gen/units", "F r 1   4"},          // "/" after a name only ends it
      {"f x 1,2", "F x 1 2"},                  // letter upper-cased, commas blanked
      {"F u units.x", "F u 2"},                // contained in label 2, its first word
      {"F u units", "F u 4"},                  // contained in label 2, first word of label 4
      {"F s ab+gen", "F s 5:7       +1"},      // a group, widened to 10
      {"F b ab[2]", "F b 6"},                  // a component
      {"F b ab[2:3] 1", "F b 6:7        1"},   // a range of components, widened
      {"F l averyverylongname 1", "F l 9  1"}, // 11 or more: closed up behind the number
      {"F q q 1", "F q 12 1"},                 // a number wider than its name, written in full
      {"F s site;type", "F s 8"},              // the term;component form
      {"X p gen*ab", "X p 1  *5:7"},           // "*" after a name in X: that parameter alone
      {"F p gen*ab", "F p 1  *5:7"},           // elsewhere the name's group
      {"F k gen:ab", "F k 1  :5:7"},           // ":" after a name: that parameter alone
      {"C c x=1", "C c 3=1"},                  // "=" passes, the names around it are recoded
      {"C c 4=1", "C c 4=1"},
      {"M m 1 2 !DI 2", "M m 1 2 !DI 2"},  // the qualifier passes untouched
      {"M m kv", "M m 1:2"},               // coefficient vectors whose names contain kv
      {"M m kva : other 2", "M m 1:3  2"}, // a run ending at the second name, closed up
      {"M m kva:zz", "M m 1:3", 0, {"failed to locate Kvector term which matches zz"}},
      {"F z blk 1", "F z blk 1", 1, {unknown + "blk", hint}},
      {"F z gen blk", "F z 1   blk", 1, {unknown + "blk", hint}}, // rewritten as far as it got
      {"F b ab[]", "F b ab[]", 1, {unknown + "ab", hint}},
      {"F b ab[9]", "F b ab[9]", 1, {unknown + "ab", hint}}, // past the last parameter
      {"F b ab[x]", "F b ab[x]", 1, {unknown + "ab", hint}},
      {"F b ab[2", "F b ab[2", 1, {unknown + "ab", hint}},
      {"F z kv 1", "F z kv 1", 1, {unknown + "kv", hint}}, // vector names only in M statements
  };
  for (const recode_case &c : cases) {
    SCOPED_TRACE(c.line);
    error_handler eh;
    std::string line = c.line + std::string(75, ' '), copy;
    i8b fail = -1;
    l_recode_vlabel(eh, line, copy, labels, 3, 12, kvectors, fail);
    EXPECT_EQ(line.substr(0, line.find_last_not_of(' ') + 1), c.recoded);
    EXPECT_EQ(fail, c.fail);
    EXPECT_EQ(copy.substr(1, c.line.size() - 1), c.line.substr(1));
    std::vector<std::string> messages;
    for (i8b i = 1; i <= eh.message_count; ++i) {
      messages.push_back(eh.msg(i).message);
      EXPECT_EQ(eh.msg(i).location, 2);
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_FALSE(eh.terminate);
  }
}

} // namespace
} // namespace vpredict_recode_test
} // namespace ondrel
