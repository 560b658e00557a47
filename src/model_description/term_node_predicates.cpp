/*
 * Classifies nodes of the JSON model tree by which members they carry, and tests model-term texts
 * and names. The node tests share one helper that turns a null or non-object node into false, so
 * callers may pass either. The tests are independent of each other: one node can satisfy several,
 * so the order in which a caller asks can matter.
 */
#include "model_description/term_node_predicates.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/blank_trim.hpp"
#include "model_description/name_rules.hpp"

namespace ondrel {

namespace {

// Only objects have members: array elements may carry names but are no members.
bool has_member(const json_value *node, std::string_view name) {
  return node != nullptr && node->is_object() && node->member(name) != nullptr;
}

} // namespace

bool jptr_is_formula(const json_core &, const json_value *node) {
  return has_member(node, "terms");
}

bool jptr_is_function(const json_core &, const json_value *node, std::optional<std::string_view> name) {
  if (!has_member(node, "arguments") && !has_member(node, "function"))
    return false;
  if (!name)
    return true;
  // The test above has already shown that the node is a non-null object. Its name may still be
  // absent or not a string, which counts as no match.
  const json_value *own = node->member("name");
  return own != nullptr && own->kind() == json_kind::string && equal_trimmed(own->string_value(), *name);
}

bool jptr_is_interaction(const json_core &, const json_value *node) {
  return has_member(node, "interaction");
}

bool jptr_is_linked(const json_core &, const json_value *node) {
  return has_member(node, "linked");
}

bool jptr_is_linked_group(const json_core &json, const json_value *node) {
  return jptr_is_linked(json, node);
}

bool jptr_is_named_arg(const json_core &, const json_value *node) {
  return has_member(node, "name") && has_member(node, "value");
}

bool is_model_fun(const communication &ct, std::string_view term, std::optional<std::string_view> fun,
                  std::optional<std::string_view> suffix) {
  const std::string_view t = trim_blanks_view(term);
  const std::string_view brace = ct.fun_open_brace;
  std::optional<std::string> f;
  // Outside the sa_like syntax the name is recoded before the comparison, so the term must hold
  // the recoded spelling.
  if (fun)
    f = ct.sa_like ? std::string(trim_blanks_view(*fun))
                   : get_recoded_model_fun_name(trim_blanks_view(*fun), true);
  const std::optional<std::string_view> s =
      suffix ? std::optional<std::string_view>(trim_blanks_view(*suffix)) : std::nullopt;
  // Strictly longer: a term that ends right at the opening brace is not a call.
  const auto begins_with_longer = [&](const std::string &prefix) {
    return t.size() > prefix.size() && t.starts_with(prefix);
  };
  if (f && !s)
    return begins_with_longer(*f + std::string(brace));
  if (f && !s->empty())
    return begins_with_longer(*f + std::string(*s) + std::string(brace));
  if (f)
    return t.find(brace) != std::string_view::npos && t.size() > f->size() && t.starts_with(*f);
  const std::size_t k = t.find(brace);
  if (k == std::string_view::npos)
    return false;
  if (!s)
    return true;
  // The suffix must end right at the first brace. With "(" as brace, "ar1v(site)" and suffix "v"
  // give k = 4 and compare the one character at 3. Testing k first keeps the unsigned subtraction
  // from wrapping.
  return t.size() > s->size() && k >= s->size() && t.substr(k - s->size(), s->size()) == *s;
}

bool is_reserved_name(const communication &ct, std::string_view name) {
  return equal_trimmed(name, ct.variable_name_trait) || equal_trimmed(name, ct.variable_name_mu) ||
         equal_trimmed(name, ct.variable_name_mv) || equal_trimmed(name, ct.variable_name_units);
}

bool is_valid_variable_name(const communication &ct, std::string_view name) {
  // Starts as false, so a name counts as valid only if the check says so.
  bool valid = false;
  check_variable_name_validity(ct, name, &valid);
  return valid;
}

} // namespace ondrel
