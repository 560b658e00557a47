/*
 * Runs short name-building and name-classifying functions over tables of inputs and compares the
 * text or flag they give back. The extension predicates take a bare word, while the directive and
 * model-term texts also depend on a communication object that syntax() resets to the stand-alone
 * or the embedded wording. The level labels come from parallel vectors in label_fixture, which
 * tables() bundles for flname(). Output strings are overwritten by these calls, and flname()
 * reports a level it cannot reach through the error handler.
 */
#include "directive_support.hpp"

#include "foundation/communication_type.hpp"
#include "model_description/directives/ondrel_syntax_subset.hpp"
#include "model_description/directives/user_facing_names.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace names_and_classes_test {

namespace {

using namespace ondrel;
using namespace directive_test;

TEST(ExtensionClasses, EachExtensionBelongsToAtMostOneFamily) {
  struct class_case {
    const char *extension;
    bool grr, grm, giv, marker;
  };
  // The four predicates are asked about each word, so a word claimed by two families fails.
  // Trailing blanks are ignored ("GRM  " passes) but a leading blank is not, and a prefix letter
  // counts per family: "rgrm" is accepted while "RGIV" is not.
  for (const class_case &c :
       {class_case{"grm", false, true, false, false}, class_case{"Grm", false, true, false, false},
        class_case{"GRM", false, true, false, false}, class_case{"GRM  ", false, true, false, false},
        class_case{"rgrm", false, true, false, false}, class_case{"sgrm", false, true, false, false},
        class_case{"dgiv", false, false, true, false}, class_case{"BGIV", false, false, true, false},
        class_case{"grr", true, false, false, false}, class_case{"mkr", false, false, false, true},
        class_case{"Mat", false, false, false, true}, class_case{" GRM", false, false, false, false},
        class_case{"GRMX", false, false, false, false}, class_case{"GR", false, false, false, false},
        class_case{"G", false, false, false, false}, class_case{"", false, false, false, false},
        class_case{"RGIV", false, false, false, false}}) {
    EXPECT_EQ(is_grr_extension(c.extension), c.grr) << c.extension;
    EXPECT_EQ(is_grm_extension(c.extension), c.grm) << c.extension;
    EXPECT_EQ(is_giv_extension(c.extension), c.giv) << c.extension;
    EXPECT_EQ(is_marker_extension(c.extension), c.marker) << c.extension;
  }
}

communication syntax(bool stand_alone) {
  communication ct;
  ct.ct_reset(stand_alone);
  return ct;
}

TEST(UserFacingNames, Directives) {
  struct name_case {
    bool stand_alone;
    const char *name;
    std::optional<std::string_view> kind;
    const char *expected;
  };
  // Stand-alone wording trims the name and puts one "!" before it, whether or not it was there
  // already, and a blank kind adds nothing. A one-letter name comes back bare in both wordings.
  for (const name_case &c :
       {name_case{true, "DENSE", {}, "!DENSE"}, name_case{true, "  !DENSE ", {}, "!DENSE"},
        name_case{true, "ASMV", "qualifier ", "!ASMV qualifier"}, name_case{true, "ASMV", "   ", "!ASMV"},
        name_case{false, "DENSE", {}, "the dense option"},
        name_case{false, "!AISING", "qualifier", "the aisingularities option"},
        name_case{false, "X", {}, "X"}, name_case{true, " Y ", {}, "Y"}}) {
    std::string text = "junk";
    alt_directive_text(text, syntax(c.stand_alone), c.name, c.kind);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(UserFacingNames, ModelTerms) {
  std::string text;
  alt_model_term_text(text, syntax(false), " Trait.Site ");
  EXPECT_EQ(text, "trait:Site");
  alt_model_term_text(text, syntax(true), "Trait.Site");
  EXPECT_EQ(text, "Trait.Site");
}

// Two terms: term 1 has text labels (source 1), term 2 numeric level values (source 2); term 3 is a
// special term of kind -37 whose values are stored with it and which takes its labels from source 1;
// term 4 has no labels (source 0); term 5 recodes its levels through source 3.
struct label_fixture {
  std::vector<i8b> term_kind{1, 1, -37, 1, 1};
  std::vector<i8b> term_source{1, 2, 1, 0, 3};
  std::vector<i8b> label_kind{1, 2, 1};
  std::vector<i8b> label_offset{0, 0, 0};
  // Indexed by source like the two vectors above; -1 means the levels are not recoded, and 0
  // starts source 3 at the first element of recodings.
  std::vector<i8b> recode_offset{-1, -1, 0};
  std::vector<std::string> labels{"low", "high", "NA", "NA1NA"};
  std::vector<i8b> recodings{2, 1};
  std::vector<wp> level_values{10.0, 25.0};
  std::vector<wp> special{3.0, 4.2, 1.0};
  // The third span points into this object's own special, so a copied fixture would still refer to
  // the vector of the original.
  std::vector<std::span<const wp>> term_values{{}, {}, special, {}, {}};
  flname_tables tables() const {
    return {term_kind, term_source, label_kind,   label_offset, recode_offset,
            labels,    recodings,   level_values, term_values};
  }
};

TEST(UserFacingNames, LevelLabels) {
  label_fixture f;
  struct label_case {
    i8b term, level;
    const char *expected;
  };
  // Term 3 is searched by value: level 4 matches 4.2 in second place, so it takes the second
  // label, "high"; level 1 is found third, where the label "NA" gives way to "Level_1". Term 5
  // recodes level 1 to 2 and also gets "high".
  for (const label_case &c :
       {label_case{1, 1, "low"}, label_case{1, 3, "Level_3"}, label_case{1, 4, "Level_4"},
        label_case{2, 2, "          25"}, label_case{3, 4, "high"}, label_case{3, 3, "low"},
        label_case{3, 1, "Level_1"}, label_case{4, 7, "           7"}, label_case{5, 1, "high"}}) {
    error_handler eh;
    std::string label;
    flname(eh, label, c.term, c.level, f.tables());
    EXPECT_EQ(label, c.expected) << c.term << " " << c.level;
    EXPECT_EQ(eh.message_count, 0);
  }
  // A level beyond the tables is refused, not read.
  error_handler eh;
  std::string label = "x";
  flname(eh, label, 1, 9, f.tables());
  EXPECT_EQ(label, "");
  EXPECT_TRUE(eh.terminate);
}

} // namespace

} // namespace names_and_classes_test
