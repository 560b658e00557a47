/*
 * Checks variable names and converts short codes and labels between the forms used by the user,
 * the reports and the engine. The functions keep no state: the symbols, reserved names and level
 * separator come from the communication object passed in. Name checking is split in two, with one
 * helper that finds the first broken rule and a public function that hands the result to whichever
 * outputs the caller supplied.
 */
#include "model_description/name_rules.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/blank_trim.hpp"
#include "model_description/term_node_predicates.hpp"

#include <array>
#include <utility>

namespace ondrel {

namespace {

// The position of a letter is its code, so '.' is 0, P is 1 and H is 8. Reordering the string
// changes both conversions below.
constexpr std::string_view constraint_letters = ".PZUFCSBH";
constexpr std::size_t max_variable_name_length = 31;

// The reason a name is refused, empty when it is valid.
std::string name_rule_broken(const communication &ct, std::string_view name, bool check_reserved) {
  // This test must stay first, because front() below needs at least one character.
  if (name.empty())
    return "null string is not a valid name";
  if (name.size() > max_variable_name_length)
    return "must be <= 31 characters long";
  if (!is_letter(name.front()))
    return "must begin with a character";
  const std::string &symbols = ct.variable_name_invalid_symbols;
  if (!symbols.empty() && name.find_first_of(symbols) != std::string_view::npos)
    return "must not contain any of the following symbols: " + symbols;
  if (check_reserved && is_reserved_name(ct, name))
    return "may not be one of the following reserved words: " + ct.variable_name_trait + ", " +
           ct.variable_name_mu + ", " + ct.variable_name_mv + " or " + ct.variable_name_units;
  return {};
}

} // namespace

// Only the first character counts: "Fixed" gives 4, like "F". An unknown letter gives 0, the same
// as ".".
i8b get_constraint_id(std::string_view text) {
  if (text.empty())
    return 0;
  const std::size_t k = constraint_letters.find(text.front());
  return k == std::string_view::npos ? 0 : static_cast<i8b>(k);
}

// Clamping at both ends keeps the index inside the string: 5 gives "C", while -2 gives "." and 12
// gives "H".
std::string get_constraint_flag(i8b code) {
  if (code < 1)
    return ".";
  if (code > 7)
    return "H";
  return std::string(1, constraint_letters[static_cast<std::size_t>(code)]);
}

// The two outputs are independent, so a caller can ask for the flag, the message, both or neither.
void check_variable_name_validity(const communication &ct, std::string_view name, bool *valid,
                                  error_handler *eh, bool check_reserved) {
  const std::string reason = name_rule_broken(ct, name, check_reserved);
  if (valid != nullptr)
    *valid = reason.empty();
  if (!reason.empty() && eh != nullptr)
    eh->eht_add({.message = std::string(name) + " is invalid, variable names " + reason,
                 .ecode = ehc_invalid_syntax,
                 .routine = "CHECK_VARIABLE_NAME_VALIDITY"});
}

std::string combine_term_and_level_labels(const communication &ct, std::string_view term_label,
                                          std::string_view level_label, std::optional<i8b> nlevels) {
  std::string label(rtrim_view(term_label));
  // An unknown level count does not suppress the level label; a count of 0 or 1 does.
  if (ct.sa_like || (nlevels && *nlevels < 2))
    return label;
  return label + ct.level_sep_symbol + std::string(trim_blanks_view(level_label));
}

// "fa" stands in both columns, so direction matters: forward it becomes "xfa", in reverse "sfa".
// Apply it once per name, since a second forward pass would turn "sfa" into "fa" and then "xfa".
std::string get_recoded_model_fun_name(std::string_view name, bool reverse) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> user_to_engine{
      {{"cor", "coru"}, {"corv", "coruv"}, {"corh", "coruh"}, {"sfa", "fa"}, {"fa", "xfa"}}};
  const std::string_view n = rtrim_view(name);
  for (const auto &[user, engine] : user_to_engine)
    if (n == (reverse ? engine : user))
      return std::string(reverse ? user : engine);
  return std::string(n);
}

} // namespace ondrel
