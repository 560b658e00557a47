#include "job/checks/unsupported_items.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "job/core_data_type.hpp"
#include "job/job_state.hpp"
#include "model_description/not_built_yet.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/term_names.hpp"
#include "model_description/term_node_predicates.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <vector>

namespace ondrel {

namespace {

const json_value *job_member(const job_state &job, std::string_view key) {
  return job.call.root != nullptr ? job.call.root->member(key) : nullptr;
}

const json_value *model_member(const job_state &job, std::string_view key) {
  const json_value *model = job_member(job, "model");
  return model != nullptr && model->is_object() ? model->member(key) : nullptr;
}

// Given with something in it: a container with children, or any scalar but blank text.
bool given(const json_value *node) {
  if (node == nullptr)
    return false;
  if (node->is_container())
    return node->first_child() != nullptr;
  return node->kind() != json_kind::string || !rtrim_view(node->string_value()).empty();
}

// The user-facing text of a node: a scalar as written, a term by its name, a list or formula as its
// terms joined by " + ".
std::string shown(error_handler &eh, const job_state &job, const json_value *node) {
  if (node == nullptr)
    return {};
  if (!node->is_container()) {
    std::string text;
    job.call.json->get_text(node, text);
    return std::string(rtrim_view(text));
  }
  const json_value *list = node;
  if (jptr_is_formula(*job.call.json, node))
    list = node->member("terms");
  if (list != nullptr && list->is_array()) {
    std::string out;
    for (const json_value *t = list->first_child(); t != nullptr; t = t->next())
      out += (out.empty() ? "" : " + ") + shown(eh, job, t);
    return out;
  }
  std::string name;
  error_handler quiet; // a node that has no name is shown without one, not reported
  get_facname_from_jptr(quiet, *job.call.ct, *job.call.json, node, name);
  return name == facname_error ? std::string() : name;
}

// The item `key` of the job root, when given: `subject` followed by its text in parentheses.
std::optional<std::string> job_item(error_handler &eh, const job_state &job, std::string_view key,
                                    std::string_view subject) {
  const json_value *node = job_member(job, key);
  if (!given(node))
    return std::nullopt;
  const std::string text = shown(eh, job, node);
  return std::string(subject) + (text.empty() ? "" : " (" + text + ")");
}

// The first node of the model parts `parts` that `is_call` accepts, by its user-facing text.
template <class Test>
std::optional<std::string> first_model_call(error_handler &eh, const job_state &job,
                                            std::initializer_list<std::string_view> parts, Test is_call) {
  const json_value *model = job_member(job, "model");
  if (model == nullptr || !model->is_object())
    return std::nullopt;
  std::optional<std::string> found;
  auto walk = [&](auto &self, const json_value *node) -> void {
    for (; node != nullptr && !found; node = node->next()) {
      if (is_call(node))
        found = shown(eh, job, node);
      else if (node->is_container())
        self(self, node->first_child());
    }
  };
  for (std::string_view part : parts)
    if (const json_value *p = model->member(part); p != nullptr && p->is_container())
      walk(walk, p->first_child());
    else if (p != nullptr && jptr_is_function(*job.call.json, p))
      walk(walk, p);
  return found;
}

// The first product term in which a scaled identity (idv) stands beside another variance model with a
// variance of its own: the product has one variance, which two parameters would share.
std::optional<std::string> idv_in_product_of_variances(error_handler &eh, const job_state &job) {
  const auto carries_variance = [](std::string_view part) {
    const std::size_t open = part.find('(');
    if (open == std::string_view::npos || open == 0)
      return false;
    const std::string_view fun = part.substr(0, open);
    return fun == "idv" || fun == "idh" || fun == "diag" || fun == "us" || fun.back() == 'v' ||
           fun.back() == 'h';
  };
  error_handler quiet;
  return first_model_call(eh, job, {"fixed", "random", "sparse"}, [&](const json_value *node) {
    if (node->is_array() || jptr_is_formula(*job.call.json, node))
      return false;
    const std::string text = shown(quiet, job, node);
    int depth = 0, variances = 0;
    bool idv = false;
    std::size_t from = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      if (at == text.size() || (text[at] == ':' && depth == 0)) {
        const std::string_view part = std::string_view(text).substr(from, at - from);
        idv = idv || part.rfind("idv(", 0) == 0;
        variances += carries_variance(part) ? 1 : 0;
        from = at + 1;
      } else if (text[at] == '(') {
        ++depth;
      } else if (text[at] == ')') {
        --depth;
      }
    }
    return idv && variances >= 2;
  });
}

// The node calls the unstructured or the diagonal variance model of the trait factor: us(trait), diag(trait).
bool trait_matrix_call(const job_state &job, const json_value *node) {
  error_handler quiet;
  for (std::string_view fun : {"us", "diag"})
    if (jptr_is_function(*job.call.json, node, fun) &&
        shown(quiet, job, node) == std::string(fun) + "(" + job.call.ct->variable_name_trait + ")")
      return true;
  return false;
}

// The text is fun(trait,k) with the factor count k written.
bool factor_count_call(const std::string &text, std::string_view fun, const std::string &trait) {
  const std::string head = std::string(fun) + "(" + trait + ",";
  return text.size() > head.size() + 1 && text.rfind(head, 0) == 0 && text.back() == ')' &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(head.size()), text.end() - 1,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The node calls a correlation or factor model of the trait factor that several-trait fits were checked
// with: corh(trait), corgh(trait), fa(trait,k) and facv(trait,k); as a residual trait structure (of the
// stacked traits) corgh(trait) and facv(trait,k) only.
bool trait_factor_call(const job_state &job, const json_value *node, bool residual = false) {
  error_handler quiet;
  const std::string trait = job.call.ct->variable_name_trait;
  const std::string text = shown(quiet, job, node);
  return text == "corgh(" + trait + ")" || factor_count_call(text, "facv", trait) ||
         (!residual && (text == "corh(" + trait + ")" || factor_count_call(text, "fa", trait)));
}

// A residual term calls a variance model the residual sections cannot evaluate yet: identity
// structures (id), sections (at), the serial, ARMA, uniform, banded and general correlation models, the
// exponential, Gaussian and linear-variance distance models over one field and the power and range models
// over the two fields of fac(x, y) are fitted, each also with one variance (the "v" form) or a variance
// per level (the "h" form) of its own.
bool residual_calls_unbuilt_structure(const job_state &job, const json_value *residual) {
  // The reader names the uniform correlation "coru".
  static constexpr std::array<std::string_view, 23> fitted{
      "id",   "at",  "ar1", "ar2", "ar3",  "sar",  "sar2", "ma1",  "ma2",  "arma", "coru", "corb",
      "corg", "exp", "gau", "lvr", "iexp", "aexp", "igau", "agau", "ieuc", "sph",  "cir"};
  // Their arguments name the two coordinate fields, as fields or as fac(x, y).
  static constexpr std::array<std::string_view, 7> two_field{"iexp", "aexp", "igau", "agau",
                                                             "ieuc", "sph",  "cir"};
  // Several traits: the unstructured trait residual is fitted; the others go on to the residual set-up,
  // which asks for the univariate analysis of the stacked traits ("asuv", or an mv term).
  const bool traits = job.cdt != nullptr && job.cdt->response_count >= 2;
  // Thresholds: their residual's trait matrix, which stands beside the known weight blocks.
  const bool thresholds = job.cdt != nullptr && job.cdt->family_code[0] == glm_dist_cumulative;
  // The model the node calls, without the letter of its variance form: ar1h(x) calls ar1.
  const auto calls = [&](const json_value *node, std::string_view f) {
    if (jptr_is_function(*job.call.json, node, f))
      return true;
    static constexpr std::array<char, 2> forms{'v', 'h'};
    return f != "at" && std::any_of(forms.begin(), forms.end(), [&](char form) {
             return jptr_is_function(*job.call.json, node, std::string(f) + form);
           });
  };
  const auto is_fitted = [&](const json_value *node) {
    if (traits && (trait_matrix_call(job, node) || trait_factor_call(job, node, true)))
      return true;
    if (thresholds && jptr_is_function(*job.call.json, node, "mthr"))
      return true;
    return std::any_of(fitted.begin(), fitted.end(), [&](std::string_view f) { return calls(node, f); });
  };
  bool found = false;
  const auto takes_two_fields = [&](const json_value *node) {
    return std::any_of(two_field.begin(), two_field.end(),
                       [&](std::string_view f) { return calls(node, f); });
  };
  auto walk = [&](auto &self, const json_value *node) -> void {
    for (; node != nullptr && !found; node = node->next()) {
      if (jptr_is_function(*job.call.json, node) && !is_fitted(node))
        found = true;
      else if (node->is_container() && !takes_two_fields(node))
        self(self, node->first_child());
    }
  };
  if (jptr_is_function(*job.call.json, residual) || !residual->is_container())
    walk(walk, residual);
  else
    walk(walk, residual->first_child());
  return found;
}

// A run option of the "options" block, when given and not switched off (false or 0).
std::optional<std::string> run_option(const job_state &job, std::string_view key) {
  const json_value *options = job_member(job, "options");
  const json_value *m = options != nullptr && options->is_object() ? options->member(key) : nullptr;
  if (m == nullptr)
    return std::nullopt;
  switch (m->kind()) {
  case json_kind::logical:
    if (!m->logical_value())
      return std::nullopt;
    break;
  case json_kind::integer:
    if (m->integer_value() == 0)
      return std::nullopt;
    break;
  case json_kind::real:
    if (m->real_value() == 0.0)
      return std::nullopt;
    break;
  default:
    break;
  }
  return "the option " + std::string(key);
}

// A model option that names a factor (`field` of the job record, 0 when not given): `subject` followed
// by the factor's name when the table has it.
std::optional<std::string> factor_item(const job_state &job, i8b core_data::*field,
                                       std::string_view subject) {
  const i8b f = job.cdt != nullptr ? job.cdt->*field : 0;
  if (f == 0)
    return std::nullopt;
  const model_tables *mt = job.model;
  const bool named = mt != nullptr && f >= 1 && f <= mt->NFACT && f <= mt->FACTOR.size();
  return std::string(subject) + (named ? " " + std::string(rtrim_view(mt->FACTOR(f))) : std::string());
}

// The first variance model (other than the plain identity) on a fixed term or on a factor of one: a fixed
// term has no variance, so the model would be dropped and the factor fitted plainly, exp(x) as x.
std::optional<std::string> variance_model_of_a_fixed_term(const job_state &job) {
  const model_tables *mt = job.model;
  if (mt == nullptr || !mt->NEWORD.allocated() || !mt->INTER.allocated())
    return std::nullopt;
  const i8b terms =
      std::min({mt->NFACTP, mt->NEWORD.ubound(), mt->TERMINIT.allocated() ? mt->TERMINIT.ubound() : 0});
  const auto is_factor = [&](i8b f) { return f >= 1 && f <= mt->NFACT && f <= mt->INTER.ubound(2); };
  for (i8b k = 1; k <= terms; ++k) {
    const i8b t = mt->NEWORD(k);
    if (!is_factor(t) || mt->TERMINIT(k) != 0.0)
      continue;
    std::vector<i8b> factors{t};
    while (!factors.empty()) {
      const i8b f = factors.back();
      factors.pop_back();
      if (mt->INTER(1, f) > 0 && mt->NLEV(f) == 0 && mt->INTER(2, f) > 0) {
        for (const i8b operand : {mt->INTER(1, f), mt->INTER(2, f)})
          if (is_factor(operand) && operand < f)
            factors.push_back(operand);
        continue;
      }
      if (mt->INTER(1, f) == inter_reference && (mt->INTER(2, f) != 0 || mt->INTER(4, f) != 0))
        return "the variance model " + std::string(rtrim_view(mt->FACTOR(f))) + " of the fixed term " +
               std::string(rtrim_view(mt->FACTOR(t)));
    }
  }
  return std::nullopt;
}

// "the model function <call>" for the first call of the model function `name` in the model parts `parts`.
std::optional<std::string> model_function_call(error_handler &eh, const job_state &job,
                                               std::initializer_list<std::string_view> parts,
                                               std::string_view name) {
  const std::optional<std::string> call = first_model_call(
      eh, job, parts, [&](const json_value *node) { return jptr_is_function(*job.call.json, node, name); });
  if (!call)
    return std::nullopt;
  return "the model function " + *call;
}

// Run options that are read but change nothing yet, each refused as "the option <name>".
#define ONDREL_OPTION_ROW(name)                                                                              \
  unsupported_item {                                                                                         \
    name, [](error_handler &, const job_state &job) { return run_option(job, name); }                        \
  }

const std::
    array
        items =
            {
                unsupported_item{"residual",
                                 [](error_handler &eh, const job_state &job) -> std::optional<std::string> {
                                   const json_value *r = model_member(job, "residual");
                                   if (!given(r) || !residual_calls_unbuilt_structure(job, r))
                                     return std::nullopt;
                                   return "the residual model " + shown(eh, job, r);
                                 }},
                unsupported_item{
                    "residual qualifiers",
                    [](error_handler &eh, const job_state &job) -> std::optional<std::string> {
                      // The residual's calls are read without the initial-value store, so a
                      // start value, constraint or subsection written on one would be
                      // dropped unseen: held or grouped parameters would be fitted free.
                      static constexpr std::array<std::pair<std::string_view, std::string_view>, 7>
                          qualifiers{{{"values", "start value"},
                                      {"ps_constraints", "constraint"},
                                      {"eq_constraints", "equality constraint"},
                                      {"use", "use"},
                                      {"coord", "coordinates"},
                                      {"subsection", "subsection"},
                                      {"sing", "sing"}}};
                      std::string_view what;
                      const std::optional<std::string> call =
                          first_model_call(eh, job, {"residual"}, [&](const json_value *node) {
                            const json_value *args = node->is_object() ? node->member("arguments") : nullptr;
                            const json_value *first = args != nullptr ? args->first_child() : nullptr;
                            if (!jptr_is_function(*job.call.json, node) || first == nullptr ||
                                !first->is_object())
                              return false;
                            for (const auto &[key, words] : qualifiers)
                              if (first->member(key) != nullptr) {
                                what = words;
                                return true;
                              }
                            return false;
                          });
                      if (!call)
                        return std::nullopt;
                      return "the " + std::string(what) + " of the residual term " + *call;
                    }},
                unsupported_item{"vcm",
                                 [](error_handler &eh, const job_state &job) {
                                   return job_item(eh, job, "vcm", "the VCM constraint vcm");
                                 }},
                unsupported_item{"weights",
                                 [](error_handler &eh, const job_state &job) -> std::optional<std::string> {
                                   // The weights weigh the one normal response's residual, or are the prior
                                   // weights of a generalised one; the weighted residual of several traits
                                   // was not checked against a fit, and the quadrature pass takes none.
                                   const json_value *w = model_member(job, "weights");
                                   if (!given(w) || job.cdt == nullptr)
                                     return std::nullopt;
                                   const core_data &cdt = *job.cdt;
                                   const std::string name = shown(eh, job, w);
                                   if (cdt.response_count >= 2 || cdt.NTRAIT >= 2)
                                     return "the weight variable " + name + " with several traits";
                                   if (cdt.quadrature_factor != 0)
                                     return "the weight variable " + name + " of a quadrature model";
                                   const model_tables *mt = job.model;
                                   const i8b f = cdt.weight_factor;
                                   const bool named = mt != nullptr && f >= 1 && f <= mt->NFACT &&
                                                      f <= mt->FACTOR.size();
                                   if (cdt.weight_column > 0 && named && rtrim_view(mt->FACTOR(f)) == name)
                                     return std::nullopt;
                                   // The family's total holds the one field of prior weights.
                                   return "the weight variable " + name + " beside the total " +
                                          (named ? std::string(rtrim_view(mt->FACTOR(f))) : std::string()) +
                                          " of the family";
                                 }},
                unsupported_item{"offset",
                                 [](error_handler &, const job_state &job) -> std::optional<std::string> {
                                   // The working-variate pass subtracts the offset from a generalised
                                   // response; nothing applies it to a normal response with the identity
                                   // link, beside a generalised one or alone.
                                   const core_data *cdt = job.cdt;
                                   if (cdt == nullptr || cdt->offset_factor == 0)
                                     return std::nullopt;
                                   const bool first = is_normal_dist_with_identity_link(cdt->family_code[0],
                                                                                        cdt->link_code[0]);
                                   const bool later =
                                       cdt->response_count >= 2 &&
                                       is_normal_dist_with_identity_link(cdt->family_code[1], cdt->link_code[1]);
                                   if (!first && !later)
                                     return std::nullopt;
                                   return factor_item(job, &core_data::offset_factor, "the offset")
                                       .value_or("the offset") +
                                          " of a normal response with the identity link";
                                 }},
                unsupported_item{
                    "family dispersion",
                    [](error_handler &, const job_state &job) -> std::optional<std::string> {
                      // A dispersion holds (or with "NoValueSupplied" estimates) the residual scale of one
                      // normal response or of one generalised response's linearised model (of thresholds:
                      // holds only); that of several traits was not checked, and the quadrature pass takes
                      // none.
                      const json_value *family = model_member(job, "family");
                      const auto has_dispersion = [](const json_value *f) {
                        return f != nullptr && f->is_object() && f->member("dispersion") != nullptr;
                      };
                      bool stated = has_dispersion(family);
                      // A family per trait: a list of families.
                      if (family != nullptr && family->is_array())
                        for (const json_value *f = family->first_child(); f != nullptr && !stated;
                             f = f->next())
                          stated = has_dispersion(f);
                      const core_data *cdt = job.cdt;
                      if (!stated || cdt == nullptr)
                        return std::nullopt;
                      if (cdt->response_count >= 2 || cdt->NTRAIT >= 2)
                        return std::string("the dispersion of the family with several traits");
                      if (cdt->quadrature_factor != 0)
                        return std::string("the dispersion of the family of a quadrature model");
                      if (cdt->family_code[0] == glm_dist_cumulative && cdt->dispersion_estimated)
                        return std::string("the estimated dispersion of the family of a threshold model");
                      return std::nullopt;
                    }},
                unsupported_item{
                    "quadrature family",
                    [](error_handler &eh, const job_state &job) -> std::optional<std::string> {
                      // The quadrature pass integrates binomial and Poisson responses, the binomial's
                      // trials the only prior weights it takes.
                      const core_data *cdt = job.cdt;
                      if (cdt == nullptr || cdt->quadrature_factor == 0)
                        return std::nullopt;
                      const json_value *family = model_member(job, "family");
                      const json_value *name =
                          family != nullptr && family->is_object() ? family->member("name") : nullptr;
                      const std::string text = shown(eh, job, name);
                      const i8b dist = cdt->family_code[0];
                      if (dist != glm_dist_binomial && dist != glm_dist_poisson)
                        return "the GLMM quadrature pass of the " + text + " family";
                      const json_value *total =
                          family != nullptr && family->is_object() ? family->member("total") : nullptr;
                      if (dist != glm_dist_binomial && given(total))
                        return "the total " + shown(eh, job, total) + " of the " + text +
                               " family of a quadrature model";
                      return std::nullopt;
                    }},
                unsupported_item{
                    "grouped response",
                    [](error_handler &, const job_state &job) -> std::optional<std::string> {
                      // A group definition of several categories read as a generalised response gives a
                      // value per category, all but the first of another family: only the thresholds
                      // of a threshold model read its categories.
                      const core_data *cdt = job.cdt;
                      const model_tables *mt = job.model;
                      if (cdt == nullptr || mt == nullptr || cdt->family_code[0] == glm_dist_cumulative ||
                          is_normal_dist_with_identity_link(cdt->family_code[0], cdt->link_code[0],
                                                            cdt->family_code[1], cdt->link_code[1]))
                        return std::nullopt;
                      for (i8b k = 1; k <= cdt->response_count && k <= cdt->response_factors.size(); ++k)
                        if (const i8b f = cdt->response_factors(k);
                            f >= 1 && f <= mt->NFACT && mt->INTER(1, f) == -37 && mt->FLEVEL(f) >= 2)
                          return "the grouped response " + std::string(rtrim_view(mt->FACTOR(f))) +
                                 " of several categories of a generalised model other than a threshold model";
                      return std::nullopt;
                    }},
                unsupported_item{"threshold terms",
                                 [](error_handler &eh, const job_state &job) -> std::optional<std::string> {
                                   // Of the terms over the thresholds (the trait factor) of an ordinal
                                   // response only the thresholds themselves were checked against a fit.
                                   if (job.cdt == nullptr || job.cdt->family_code[0] != glm_dist_cumulative)
                                     return std::nullopt;
                                   const std::string &trait = job.call.ct->variable_name_trait;
                                   error_handler quiet;
                                   const std::optional<std::string> term = first_model_call(
                                       eh, job, {"fixed", "random", "sparse"}, [&](const json_value *node) {
                                         // Lists of terms are walked into, not read as one term.
                                         if (node->is_array() || jptr_is_formula(*job.call.json, node))
                                           return false;
                                         const std::string text = shown(quiet, job, node);
                                         if (text == trait)
                                           return false;
                                         for (std::size_t at = 0;
                                              (at = text.find(trait, at)) != std::string::npos;
                                              at += trait.size()) {
                                           const auto word = [](char c) {
                                             return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                                                    c == '_' || c == '.';
                                           };
                                           const std::size_t end = at + trait.size();
                                           if ((at == 0 || !word(text[at - 1])) &&
                                               (end == text.size() || !word(text[end])))
                                             return true;
                                         }
                                         return false;
                                       });
                                   if (!term)
                                     return std::nullopt;
                                   return "the model term " + *term + " of a threshold model";
                                 }},
                unsupported_item{"idv product",
                                 [](error_handler &eh, const job_state &job) -> std::optional<std::string> {
                                   const std::optional<std::string> term =
                                       idv_in_product_of_variances(eh, job);
                                   if (!term)
                                     return std::nullopt;
                                   return "the product of variance models " + *term;
                                 }},
                unsupported_item{"several traits",
                                 [](error_handler &eh, const job_state &job) -> std::optional<std::string> {
                                   // Of the model functions of a job of several traits only the identity, the
                                   // unstructured and diagonal trait matrices and the trait correlation and
                                   // factor models were checked end to end.
                                   if (job.cdt == nullptr || job.cdt->response_count < 2)
                                     return std::nullopt;
                                   const std::optional<std::string> call = first_model_call(
                                       eh, job, {"fixed", "random", "sparse"}, [&](const json_value *node) {
                                         return jptr_is_function(*job.call.json, node) &&
                                                !jptr_is_function(*job.call.json, node, "id") &&
                                                !trait_matrix_call(job, node) &&
                                                !trait_factor_call(job, node);
                                       });
                                   if (!call)
                                     return std::nullopt;
                                   return "the model function " + *call + " with several traits";
                                 }},
                unsupported_item{"asmv",
                                 [](error_handler &, const job_state &job) -> std::optional<std::string> {
                                   // Two or more stacks the records as that many traits: a multi-trait fit.
                                   // One is the single-trait form every fit has.
                                   if (job.cdt == nullptr || job.cdt->asmv < 2)
                                     return std::nullopt;
                                   return "the option " +
                                          std::string(run_option(job, "asmv") ? "asmv" : "asuv") + " (" +
                                          std::to_string(job.cdt->asmv) + ")";
                                 }},
                unsupported_item{"aod",
                                 [](error_handler &, const job_state &job) -> std::optional<std::string> {
                                   if (job.cdt == nullptr || job.cdt->aod_code == 0)
                                     return std::nullopt;
                                   return std::string("the model option aod");
                                 }},
                unsupported_item{"yvar",
                                 [](error_handler &, const job_state &job) -> std::optional<std::string> {
                                   // The fit analyses the model's response; another analysed trait would only
                                   // relabel it.
                                   const core_data *cdt = job.cdt;
                                   if (cdt == nullptr || !run_option(job, "yvar") ||
                                       (cdt->response_factors.allocated() &&
                                        cdt->response_factors.lbound() <= 1 &&
                                        cdt->response_factors.ubound() >= 1 &&
                                        cdt->response_factors(1) == cdt->NYFAC))
                                     return std::nullopt;
                                   return "the option yvar (" + std::to_string(cdt->NYFAC) + ")";
                                 }},
                unsupported_item{"fixed variance model",
                                 [](error_handler &,
                                    const job_state &job) { return variance_model_of_a_fixed_term(job); }},
                unsupported_item{"dev",
                                 [](error_handler &eh, const job_state &job) {
                                   // Nothing sets up the levels of dev(x), so its design has no entries: the
                                   // term would be fitted as an empty column beside the model asked for.
                                   return model_function_call(eh, job, {"fixed", "random", "sparse"}, "dev");
                                 }},
                unsupported_item{"and",
                                 [](error_handler &eh, const job_state &job) -> std::optional<std::string> {
                                   // The Wald table of a fixed model with an and() term comes out as F = 0
                                   // without denominator df; the random overlay is fitted.
                                   const std::optional<std::string> call =
                                       model_function_call(eh, job, {"fixed", "sparse"}, "and");
                                   if (!call)
                                     return std::nullopt;
                                   return *call + " in the fixed model";
                                 }},
                ONDREL_OPTION_ROW("bend"),
                ONDREL_OPTION_ROW("gkrige"),
                ONDREL_OPTION_ROW("imregress"),
                ONDREL_OPTION_ROW("nocheck"),
                ONDREL_OPTION_ROW("oscillate"),
                ONDREL_OPTION_ROW("spatial"),
                ONDREL_OPTION_ROW("twoway"),
                ONDREL_OPTION_ROW("yss"),
                ONDREL_OPTION_ROW("aiv"),
};

#undef ONDREL_OPTION_ROW

} // namespace

std::span<const unsupported_item> unsupported_items() {
  return items;
}

void refuse_unsupported_items(error_handler &eh, job_state &job) {
  eht_scope scope(eh, "REFUSE_UNSUPPORTED_ITEMS");
  for (const unsupported_item &row : items)
    if (const std::optional<std::string> subject = row.asks(eh, job))
      report_not_built_yet(eh, *subject);
}

} // namespace ondrel
