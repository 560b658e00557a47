#include "job/driver/new_parse_linear_model.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/core_data_type.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/not_built_yet.hpp"
#include "model_description/reader/factor_ids.hpp"
#include "model_description/reader/family_reader.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/reader/model_terms.hpp"
#include "model_description/reader/term_loop.hpp"
#include "model_description/term_node_predicates.hpp"
#include "output/output_table_store_type.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <span>
#include <vector>

namespace ondrel {

namespace {

// The members of the model object the reader looks at.
struct model_members {
  const json_value *response = nullptr;
  const json_value *family = nullptr;
  const json_value *options = nullptr;
  std::vector<const json_value *> parts;   // "fixed", "random" and "sparse" in the object's order
  std::vector<const json_value *> unknown; // members no reader of the model takes
};

std::span<const std::string> factor_names(const model_tables &mt) {
  return {mt.FACTOR.data(), static_cast<std::size_t>(mt.FACTOR.allocated() ? mt.FACTOR.size() : 0)};
}

void start_afresh(model_tables &mt, core_data &cd) {
  mt.NEWORD.allocate(1, 0);
  mt.TERMLINK.allocate(1, 0);
  mt.TERMINIT.allocate(1, 0);
  mt.GMCSTR.deallocate();
  mt.NFACTP = 0;
  cd.response_factors.deallocate();
  cd.model_count_a = 0;
  cd.model_count_b = 0;
  cd.model_count_c = 50;
  cd.threshold_count = 1;
  cd.weight_column = cd.total_column_2 = 0;
  cd.phi = {1.0, 1.0};
  cd.transform_constant = cd.transform_power = 0.0;
  cd.family_code = {0, 0};
  cd.link_code = {0, 0};
  cd.weight_factor = 0;
}

// Resolves every response to its factor; false when the reading must stop.
bool read_responses(error_handler &eh, const communication &ct, json_core &json, const json_value *response,
                    model_tables &mt, core_data &cd) {
  cd.response_count = response->is_array() ? response->child_count() : 1;
  if (cd.response_count < 1) {
    report_json_error(eh, {.key = "response", .path = "model", .kind = json_error_value_not_specified});
    return false;
  }
  // A response factor set before the call must be a factor of the table.
  if (cd.NYFAC < 0 || cd.NYFAC > mt.NFACT) {
    eh.eht_add(
        {.message = "the response factor " + to_string_integer_i8b(cd.NYFAC) + " is outside the factor table",
         .etype = ehs_internal});
    return false;
  }
  cd.response_factors.allocate(1, std::max<i8b>(cd.response_count, 2), 0);
  const json_value *node = response->is_array() ? response->first_child() : response;
  for (i8b i = 1; i <= cd.response_count; ++i, node = node->next()) {
    i8b f = 0;
    if (jptr_is_function(json, node)) {
      i8b r = 1;
      add_function_from_jptr(eh, ct, "response", json, node, f, mt, cd.trait_count, cd.term_passthrough, &r,
                             nullptr, &cd.host_data_sets);
      if (eh.terminate)
        return false;
      // A variance model names a structure, not values: as a response ("exp(y)", the exponential
      // correlation model) it would fit a made-up variate and report it.
      if (f >= 1 && f <= mt.NFACT &&
          (mt.INTER(1, f) == -40 || mt.INTER(1, f) == -2 || mt.INTER(1, f) == -11)) {
        eh.eht_add({.message = "the variance model " + std::string(rtrim_view(mt.FACTOR(f))) +
                               " cannot be a response",
                    .ecode = ehc_invalid_syntax});
        return false;
      }
    } else {
      std::string text;
      json.get_text(node, text);
      if ((f = mt.mt_factor_id(text)) == 0) {
        eh.eht_add(
            {.message = "the response variable, " + text + ", is unknown", .ecode = ehc_invalid_syntax});
        return false;
      }
    }
    if (cd.NYFAC == 0)
      cd.NYFAC = f;
    cd.response_factors(i) = f;
    if (mt.NLEV(f) < 1) {
      eh.eht_add({.message = "error setting the dependent variable", .etype = ehs_error, .terminate = true});
      return false;
    }
    if (mt.NLEV(f) >= 92) {
      eh.eht_add({.message = "the response variable is typically a variate. " +
                             std::string(rtrim_view(mt.FACTOR(f))) + " has too many levels.",
                  .ecode = ehc_invalid_syntax});
      return false;
    }
    if (i == 1) {
      const i8b kind = mt.INTER(1, cd.NYFAC);
      const bool transformed = kind == -21 || kind == -20 || kind == -18;
      cd.transform_power = kind == -21 ? 0.0 : kind == -20 ? -1.0 : kind == -18 ? 0.5 : missing_value;
      if (transformed)
        cd.transform_constant = mt.FACONST(cd.NYFAC);
      cd.dispersion = -1.0;
      cd.dispersion_estimated = true;
      cd.dispersion_given = false;
    }
  }
  return true;
}

// True when factor x is response factor y or an interaction that holds it.
bool holds_factor(const model_tables &mt, i8b x, i8b y, int depth) {
  if (x < 1 || x > mt.NFACT || depth > 64)
    return false;
  if (x == y)
    return true;
  if (mt.NLEV(x) != 0 || mt.INTER(1, x) < 1)
    return false;
  // A conditioned term (INTER(3) < 0) holds its condition's factor only as a level selector.
  return (mt.INTER(3, x) >= 0 && holds_factor(mt, mt.INTER(1, x), y, depth + 1)) ||
         holds_factor(mt, mt.INTER(2, x), y, depth + 1);
}

// A response that is also a term of its own model explains itself: the fit would "succeed" with a
// residual variance of zero. Refused, naming the variable.
void refuse_response_terms(error_handler &eh, const model_tables &mt, const core_data &cd) {
  for (i8b i = 1; i <= cd.response_count && i <= cd.response_factors.size(); ++i) {
    const i8b y = cd.response_factors(i);
    for (i8b k = 1; y >= 1 && k <= mt.NFACTP && k <= mt.NEWORD.size(); ++k)
      if (holds_factor(mt, std::abs(mt.NEWORD(k)), y, 0)) {
        eh.eht_add({.message = "the response variable, " + std::string(rtrim_view(mt.FACTOR(y))) +
                               ", is also a term of its own model (" +
                               std::string(rtrim_view(mt.FACTOR(std::abs(mt.NEWORD(k))))) + ")",
                    .ecode = ehc_invalid_syntax});
        return;
      }
  }
}

// The trait factor of a model of several trait columns: the last factor of kind -8 takes the trait
// count, or one is appended. False when the tables could not grow.
bool set_trait_factor(error_handler &eh, const communication &ct, model_tables &mt, core_data &cd) {
  for (i8b k = mt.NFACT; k >= 1; --k)
    if (mt.INTER(1, k) == inter_trait_factor) {
      mt.FLEVEL(k) = cd.trait_count;
      return true;
    }
  const i8b n = mt.mt_append_factor(eh, ct.variable_name_trait);
  if (n == 0)
    return false;
  mt.FLEVEL(n) = cd.trait_count;
  mt.INTER(1, n) = inter_trait_factor;
  mt.INTER(3, n) = -1;
  return true;
}

// Dispersion, the generalised-model flag and the weights; false when the reading must stop.
bool derive_glm_settings(error_handler &eh, json_core &json, const json_value *job_options,
                         const json_value *model, model_tables &mt, core_data &cd, i8b total1, i8b total2) {
  const json_value *varscale =
      job_options != nullptr && job_options->is_object() ? job_options->member("varscale") : nullptr;
  if (varscale != nullptr && varscale->kind() == json_kind::integer)
    cd.variance_scaling = varscale->integer_value();
  else if (varscale != nullptr && varscale->kind() == json_kind::real)
    cd.variance_scaling = static_cast<i8b>(std::trunc(varscale->real_value()));

  const auto [f1, f2] = cd.family_code;
  const auto [l1, l2] = cd.link_code;
  const bool normal_identity = is_normal_dist_with_identity_link(f1, l1, f2, l2);
  if (cd.dispersion <= 0.0) {
    cd.dispersion = 1.0;
    cd.dispersion_estimated = normal_identity;
  }
  if (cd.variance_scaling > 0)
    cd.dispersion_estimated = false;
  if (cd.trait_count > 1 && !is_normal_dist_with_identity_link(f2, l2))
    cd.dispersion_estimated = false;
  if (!normal_identity && f1 != glm_dist_cumulative)
    cd.glm_flag = 1;
  if (cd.trait_count > 1 && !cd.dispersion_estimated && is_normal_dist(f1, f2) && !is_identity_link(l1, l2))
    eh.eht_add({.message = "Ensure residual variance is fitted for normal traits in GLM models.",
                .etype = ehs_notice});

  cd.weight_column = cd.total_column_2 = 0;
  // The model's weights variable, when it names one; false when it names no variable.
  const auto weights_variable = [&]() {
    std::string weights;
    bool found = false;
    get_value_from_jptr_string_by_key(eh, json, model, "weights", weights, {.found = &found});
    if (found && (cd.weight_factor = mt.mt_factor_id(weights)) == 0) {
      eh.eht_add(
          {.message = "the weight variable, " + weights + ", is unknown", .ecode = ehc_invalid_syntax});
      return false;
    }
    return true;
  };
  if (cd.glm_flag == 0 && cd.preset_weight_flag == 0 && normal_identity) {
    cd.weight_factor = total2 != 0 ? total2 : total1;
    if (cd.weight_factor == 0 && !weights_variable())
      return false;
    if (cd.weight_factor > 0)
      cd.weight_column = mt.INTER(3, cd.weight_factor) + 1;
  } else {
    // A generalised model's prior weights: the family's total (a binomial's trials), or else the model's
    // weights; both given are refused by the job checks (one field holds them).
    if (total1 == 0 && !weights_variable())
      return false;
    if (total1 > 0)
      cd.weight_factor = total1;
    if (cd.weight_factor > 0)
      cd.weight_column = mt.INTER(3, cd.weight_factor) + 1;
    if (total2 > 0) {
      cd.weight_factor = total2;
      cd.total_column_2 = mt.INTER(3, total2) + 1;
    }
  }
  return true;
}

// The string option `key`: its code among `values` (1-based position + offset), or the kind-1002
// report; absent leaves `code` as it is.
template <std::size_t N>
bool option_code(error_handler &eh, json_core &json, const json_value *options, std::string_view key,
                 const std::array<std::pair<std::string_view, i8b>, N> &values, i8b &code) {
  std::string text;
  bool found = false;
  get_value_from_jptr_string_by_key(eh, json, options, key, text, {.found = &found});
  if (!found)
    return true;
  for (const auto &[name, value] : values)
    if (rtrim_view(text) == name) {
      code = value;
      return true;
    }
  report_json_error(eh, {.value = rtrim_view(text), .key = key, .kind = json_error_invalid_value});
  return false;
}

void l_handle_various_options(error_handler &eh, const communication &ct, json_core &json,
                              const json_value *options, model_tables &mt, core_data &cd) {
  eht_scope scope(eh, "L_HANDLE_VARIOUS_OPTIONS");
  cd.residual_kind = cd.fitted_scale = 0;
  cd.offset_factor = cd.quadrature_factor = 0;
  cd.quadrature_points = cd.quadrature_dimensions = 0;
  bool nqp_given = false;
  if (!report_unknown_members(
          eh, options, "model.options",
          {"yht_residuals", "fitted_values_scale", "offset", "quadgf", "nqp", "zcol", "aod"}))
    return;
  if (options != nullptr) {
    static constexpr std::array<std::pair<std::string_view, i8b>, 4> residuals{
        {{"deviance", 1}, {"pearson", 2}, {"response", 3}, {"work", 4}}};
    static constexpr std::array<std::pair<std::string_view, i8b>, 2> scales{
        {{"response", 3}, {"linear_predictor", 4}}};
    if (option_code(eh, json, options, "yht_residuals", residuals, cd.residual_kind))
      cd.fitted_scale = cd.residual_kind;
    option_code(eh, json, options, "fitted_values_scale", scales, cd.fitted_scale);
    const auto names = factor_names(mt);
    get_factor_id_from_jptr(eh, ct, json, options, mt.NFACT, names, cd.offset_factor, {.path = "offset"});
    get_factor_id_from_jptr(eh, ct, json, options, mt.NFACT, names, cd.quadrature_factor, {.path = "quadgf"});
    get_value_from_jptr_integer_i8b_by_key(eh, json, options, "nqp", cd.quadrature_points,
                                           {.default_value = 0, .found = &nqp_given});
    get_value_from_jptr_integer_i8b_by_key(eh, json, options, "zcol", cd.quadrature_dimensions,
                                           {.default_value = 0});
  }
  if (eh.terminate)
    return;
  cd.quadrature_total = 0;
  if (cd.quadrature_factor != 0) {
    if (!nqp_given)
      cd.quadrature_points = 10;
    if (cd.quadrature_dimensions == 0)
      cd.quadrature_dimensions = 1;
    if (cd.quadrature_dimensions != 1 && cd.quadrature_dimensions != 2) {
      eh.eht_add({.message = to_string_integer_i8b(cd.quadrature_dimensions) +
                             " is an invalid value for zcol, zcol should be either 1 or 2",
                  .ecode = ehc_invalid_syntax});
      return;
    }
    cd.quadrature_total = 1;
    for (i8b d = 1; d <= cd.quadrature_dimensions; ++d)
      cd.quadrature_total *= cd.quadrature_points;
  }
  bool aod = false;
  if (options != nullptr)
    get_value_from_jptr_logical_by_key(eh, json, options, "aod", aod, {.default_value = false});
  cd.aod_code = aod ? 2 : 0;
  if (cd.quadrature_factor <= 0)
    cd.quadrature_dimensions = cd.quadrature_total = 0;
}

void store_basic_model_info(error_handler &eh, output_table_store &ots, json_core &json,
                            const json_value *response) {
  eht_scope scope(eh, "STORE_BASIC_MODEL_INFO");
  // The store names a copy of the node by the node's own name, "response", for a name, an array of
  // names and a call alike.
  ots.otst_save_json(eh, "INFO_RESPONSE", json, response);
}

model_members find_members(const json_value *model) {
  model_members m;
  if (model == nullptr || !model->is_object())
    return m;
  for (const json_value *c = model->first_child(); c != nullptr; c = c->next()) {
    const std::string_view name = c->name();
    if (name == "fixed" || name == "random" || name == "sparse")
      m.parts.push_back(c);
    else if (name == "family")
      m.family = c;
    else if (name == "options")
      m.options = c;
    else if (name == "response" && m.response == nullptr)
      m.response = c;
  }
  return m;
}

void read_model(error_handler &eh, const communication &ct, output_table_store &ots, json_core &json,
                const json_value *job_options, const json_value *model, model_tables &mt, core_data &cd,
                initial_values *ivs) {
  start_afresh(mt, cd);
  reset_factor_information(eh, mt.NFACT, mt);
  if (eh.terminate)
    return;
  for (i8b k = 1; k <= mt.NFACT; ++k)
    mt.GMCSTR(k) = 1;

  model_members m;
  try {
    m = find_members(model);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = model->child_count()});
    return;
  }
  // A misspelt part ("rnadom") would otherwise leave its terms out of a fit that reports success.
  if (!report_unknown_members(
          eh, model, "model",
          {"response", "fixed", "random", "sparse", "residual", "family", "options", "weights"}))
    return;
  if (m.response == nullptr) {
    report_json_error(eh, {.key = "response", .path = "model", .kind = json_error_missing_key});
    return;
  }
  if (m.parts.empty()) {
    report_json_error(eh, {.message = "at least one fixed, random or sparse is required", .path = "model"});
    return;
  }
  if (!read_responses(eh, ct, json, m.response, mt, cd))
    return;

  // Families: an array gives one per trait, an object serves every trait, none means gaussian.
  const json_value *family1 = nullptr;
  i8b family_count = cd.response_count;
  if (m.family != nullptr && m.family->is_array()) {
    family_count = m.family->child_count();
    family1 = m.family->first_child();
  } else if (m.family != nullptr) {
    family_count = 1;
    family1 = m.family;
  }
  i8b total1 = 0, total2 = 0;
  parse_family_from_jptr(eh, mt, json, family1, cd.family_code[0], cd.link_code[0], cd.phi[0], total1,
                         cd.threshold_count, &cd.dispersion, &cd.dispersion_estimated);
  if (eh.terminate)
    return;
  // Later settings (varscale, several traits) also stop the estimate; only a value the family gave
  // holds the residual variance.
  cd.dispersion_given = !cd.dispersion_estimated && cd.dispersion > 0.0;
  if (!cd.dispersion_estimated)
    cd.variance_scaling = 1;
  const json_value *family2 = nullptr;
  if (cd.response_count >= 2) {
    if (cd.glm_flag != 1 && cd.family_code[0] != glm_dist_cumulative)
      cd.variance_scaling = 1;
    // One family (an object or an array of one) serves every response, as the second family's choice
    // below reads; only another count than the responses' is refused.
    if (family_count != 1 && family_count != cd.response_count && cd.family_code[0] != glm_dist_cumulative) {
      report_json_error(eh, {.message = to_string_integer_i8b(cd.response_count) +
                                        " response variables were supplied, but " +
                                        to_string_integer_i8b(family_count) + " distributions",
                             .path = "model"});
      return;
    }
    family2 = m.family != nullptr && family_count != 1 ? m.family->child(2) : family1;
  }
  parse_family_from_jptr(eh, mt, json, family2, cd.family_code[1], cd.link_code[1], cd.phi[1], total2,
                         cd.threshold_count);
  if (eh.terminate)
    return;
  // Every response after the first is fitted with the second family: a later family of its own would be
  // fitted as another model.
  for (i8b k = 3; k <= family_count && cd.response_count >= 3 && m.family != nullptr &&
                  m.family->is_array() && cd.family_code[0] != glm_dist_cumulative;
       ++k) {
    i8b dist = 0, link = 0, total = 0, thresholds = cd.threshold_count;
    wp phi = 0.0;
    parse_family_from_jptr(eh, mt, json, m.family->child(k), dist, link, phi, total, thresholds);
    if (eh.terminate)
      return;
    if (dist != cd.family_code[1] || link != cd.link_code[1] || total != total2 || phi != cd.phi[1]) {
      report_not_built_yet(eh, "a family of a third or later response other than the second response's");
      return;
    }
  }

  if (cd.family_code[0] == glm_dist_cumulative && mt.NLEV(cd.NYFAC) == 1 && cd.response_factors(2) == 0)
    mt.FLEVEL(cd.NYFAC) = cd.threshold_count + 1;
  cd.response_level_sum = 0;
  for (i8b i = 1; i <= cd.response_count; ++i)
    cd.response_level_sum += mt.FLEVEL(cd.response_factors(i));
  cd.trait_count = cd.family_code[0] == glm_dist_cumulative ? cd.threshold_count : cd.response_level_sum;
  if ((cd.trait_count >= 2 || cd.threshold_count >= 2) && !set_trait_factor(eh, ct, mt, cd))
    return;
  if (!derive_glm_settings(eh, json, job_options, model, mt, cd, total1, total2))
    return;

  // A failure in one part leaves the others to be read, so that all their errors are reported.
  std::vector<std::string_view> listed_in; // the part of each term, names held by the model node
  const term_list_ref terms{mt.NFACTP, mt.NEWORD, mt.TERMLINK, &mt.TERMINIT, &listed_in};
  for (const json_value *part : m.parts)
    parse_model_formula_from_jptr(eh, ct, json, part, mt, cd.trait_count, cd.term_passthrough, terms, ivs,
                                  &cd.host_data_sets, &cd.known_matrices);
  if (!eh.terminate)
    refuse_response_terms(eh, mt, cd);
  l_handle_various_options(eh, ct, json, m.options, mt, cd);
  if (eh.terminate)
    return;
  // Quadrature integrates a binomial or Poisson response (the job checks refuse other families); a job
  // that names no family is binomial with the logit link, its residual scale held at 1.
  if (cd.quadrature_factor != 0 && m.family == nullptr) {
    cd.family_code[0] = glm_dist_binomial;
    cd.link_code[0] = glm_link_logit;
    cd.glm_flag = 1;
    cd.dispersion = 1.0;
    cd.dispersion_estimated = cd.dispersion_given = false;
  }
  store_basic_model_info(eh, ots, json, m.response);
}

} // namespace

void new_parse_linear_model(error_handler &eh, const communication &ct, output_table_store &ots,
                            json_core &json, const json_value *job_options, const json_value *model,
                            model_tables &mt, core_data &cd, initial_values *ivs) {
  eht_scope scope(eh, "NEW_PARSE_LINEAR_MODEL");
  read_model(eh, ct, ots, json, job_options, model, mt, cd, ivs);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
