/*
 * Turns a model term's name or a variance letter into its code by searching fixed tables, with no
 * state that changes. The length of a name decides which table is tried first, and a name not
 * found there goes on to the table of other names. Comparisons are exact, so a name in capitals or
 * padded with blanks is unknown here.
 */
#include "model_description/function_codes.hpp"

namespace ondrel {

namespace {

struct function_name {
  std::string_view name;
  i8b code;
};

// The three-letter names in the order they are tried; the k-th one-letter name below stands for the
// k-th of them, and a letter met again keeps its first meaning.
constexpr std::array<function_name, 41> three_letter{{
    {"lin", 1},   {"con", -1},  {"ide", -2},  {"spl", -3},  {"smz", -1},  {"fac", -5},  {"ma1", -6},
    {"pol", -7},  {"giv", -2},  {"uni", -9},  {"dev", -10}, {"xfa", -11}, {"and", -12}, {"leg", -13},
    {"lnk", -14}, {"sat", -15}, {"sin", -16}, {"cos", -17}, {"sqr", -18}, {"exp", -19}, {"inv", -20},
    {"log", -21}, {"agt", -22}, {"alt", -23}, {"mbf", -24}, {"zzz", -25}, {"qtl", -26}, {"grm", -2},
    {"out", -28}, {"hel", -29}, {"pow", -30}, {"bis", -31}, {"vec", -32}, {"fam", -33}, {"mdz", -34},
    {"mdf", -35}, {"abs", -36}, {"sat", -15}, {"grr", -38}, {"snp", -39}, {"ref", -44},
}};
// Position alone links a character to its name: "@" at index 15 picks "sat" and so gives -15.
// There are 30 characters for 41 names, so the names from "pow" on have no one-letter form.
constexpr std::string_view one_letter = "lciszdmpgufxall@scseilaamsqzoh";

constexpr std::array<function_name, 10> others{{
    {"at", -15},
    {"gt", -22},
    {"ge", -22},
    {"lt", -23},
    {"le", -23},
    {"hs", -42},
    {"sqrt", -18},
    {"vect", -32},
    {"vecp", -32},
    {"satv", -15},
}};

} // namespace

i8b variance_model_letter(char c) {
  switch (c) {
  case 'v':
    return 1000;
  case 'h':
    return 2000;
  case 'l':
    return 3000;
  case 'q':
    return 4000;
  case 'c':
    return 5000;
  default:
    return -1;
  }
}

bool never_a_variance_model(std::string_view name) {
  for (std::string_view s : {"and", "dev", "fac", "giv", "grm", "ide", "lin", "ref", "hs"})
    if (name == s)
      return true;
  return false;
}

std::optional<i8b> model_function_code(std::string_view name) {
  if (name.size() == 3) {
    for (const function_name &e : three_letter)
      if (e.name == name)
        return e.code;
  } else if (name.size() == 1) {
    // The search stops at the first index, so "s" gives index 3, "spl" and -3, not index 16 and
    // "sin".
    if (const std::size_t k = one_letter.find(name[0]); k != std::string_view::npos)
      return three_letter[k].code;
  }
  for (const function_name &e : others)
    if (e.name == name)
      return e.code;
  return std::nullopt;
}

} // namespace ondrel
