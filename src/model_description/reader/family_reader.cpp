/*
 * Reads a family object into distribution and link codes, phi, the totals factor, the threshold
 * count and, on request, the dispersion. The family name is looked up first because its table row
 * supplies the default link and threshold count, which the later settings may override. Problems
 * are reported through the error handler, and some end the reading early, so outputs that come
 * later in the order may stay unset. A thin public function wraps the reader to collect pending
 * JSON errors afterwards.
 */
#include "model_description/reader/family_reader.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"

#include <array>
#include <cmath>

namespace ondrel {

namespace {

// One row per accepted name, with the values used when the family object gives no link or k.
struct family_entry {
  std::string_view name;
  i8b dist;
  i8b link;
  i8b default_k; // 0: not a cumulative family
};

// gaussian must stay first, since read_family takes the first row when no name is given. The last
// three rows share one distribution code and differ only in name and default k: 2 for multinomial,
// 1 for the others.
constexpr std::array<family_entry, 8> families{{
    {"gaussian", glm_dist_normal, glm_link_identity, 0},
    {"binomial", glm_dist_binomial, glm_link_logit, 0},
    {"poisson", glm_dist_poisson, glm_link_log, 0},
    {"gamma", glm_dist_gamma, glm_link_inverse, 0},
    {"negative_binomial", glm_dist_negative_binomial, glm_link_log, 0},
    {"multinomial", glm_dist_cumulative, glm_link_logit, 2},
    {"threshold", glm_dist_cumulative, glm_link_logit, 1},
    {"cumulative", glm_dist_cumulative, glm_link_logit, 1},
}};

// A real as messages write it: whole numbers with a trailing point ("1."), others in their short form.
std::string real_text(wp v) {
  // The test for "E" keeps a point from being added after an exponent.
  std::string text = to_string_real_wp(v, {}, true);
  if (text.find_first_of(".E") == std::string::npos)
    text += '.';
  return text;
}

// Outputs are written in the order dist, threshold_count, link, phi, total_factor, dispersion. An
// early return leaves the later ones as the caller had them.
void read_family(error_handler &eh, model_tables &mt, json_core &json, const json_value *family, i8b &dist,
                 i8b &link, wp &phi, i8b &total_factor, i8b &threshold_count, wp *dispersion,
                 bool *dispersion_estimated) {
  const bool with_dispersion = dispersion != nullptr && dispersion_estimated != nullptr;
  if (family == nullptr) {
    // threshold_count is left alone here, as it is for a family that is not cumulative.
    dist = glm_dist_normal;
    link = glm_link_identity;
    total_factor = 0;
    phi = 1.0;
    if (with_dispersion) {
      *dispersion = -1.0;
      *dispersion_estimated = true;
    }
    return;
  }

  // A misspelt setting ("lnk") would otherwise fit the family's default instead of the one asked.
  if (!report_unknown_members(eh, family, "family", {"name", "link", "phi", "total", "k", "dispersion"}))
    return;

  std::string name;
  bool found = false;
  get_value_from_jptr_string_by_key(eh, json, family, "name", name, {.found = &found});
  // A missing name means gaussian, while a name that matches no row ends as a null entry and is
  // reported.
  const family_entry *entry = &families[0];
  if (found) {
    entry = nullptr;
    for (const family_entry &f : families)
      if (rtrim_view(name) == f.name)
        entry = &f;
  }
  if (entry == nullptr) {
    eh.eht_add({.message = std::string(rtrim_view(name)) + " is not a recogised family name",
                .ecode = ehc_invalid_syntax});
    eh.eht_add({.message = "valid values are: gaussian, poisson, gamma, negative_binomial",
                .etype = ehs_continuation});
    // The eighteen blanks equal the length of "valid values are: ", so the second line of names
    // starts under the first.
    eh.eht_add({.message = std::string(18, ' ') + "binomial, multinomial, threshold and cumulative",
                .etype = ehs_continuation});
    return;
  }
  dist = entry->dist;
  if (entry->default_k != 0) {
    bool has_k = false;
    i8b k = 0;
    get_value_from_jptr_integer_i8b_by_key(eh, json, family, "k", k, {.found = &has_k});
    // A k given for a family whose default is 0 is accepted as a member but never read.
    threshold_count = has_k ? k : entry->default_k;
  }

  std::string link_text;
  get_value_from_jptr_string_by_key(eh, json, family, "link", link_text, {.found = &found});
  if (found) {
    const i8b code = link_function_name_to_id(link_text);
    // The distribution code is already set at this point, but link keeps the caller's value.
    if (code == glm_link_unknown) {
      report_json_error(eh, {.value = rtrim_view(link_text),
                             .key = "link",
                             .path = "family",
                             .kind = json_error_invalid_value});
      return;
    }
    link = code;
  } else {
    link = entry->link;
  }

  phi = 1.0;
  wp value = 0.0;
  get_value_from_jptr_real_wp_by_key(eh, json, family, "phi", value, {.found = &found});
  if (found) {
    phi = value;
    // Zero and negative values fall under this limit too. For example 0.00005 gives a warning and
    // phi becomes 1.0, and reading goes on.
    if (value < 0.0001) {
      eh.eht_add({.message = "the supplied value of phi (" + real_text(value) +
                             " is too small, the default value of " + real_text(1.0) +
                             " will be used instead",
                  .etype = ehs_warning});
      phi = 1.0;
    }
  }

  std::string total;
  get_value_from_jptr_string_by_key(eh, json, family, "total", total, {.found = &found});
  total_factor = 0;
  if (found) {
    // A total that is given must name a known factor, because 0 already means that there is none.
    total_factor = mt.mt_factor_id(total);
    if (total_factor == 0) {
      eh.eht_add({.message = "the total variable, " + total + ", is unknown", .ecode = ehc_invalid_syntax});
      return;
    }
  }

  if (with_dispersion) {
    i4b status = 0;
    // Three cases come out of this read: 2.5 gives 2.5 and fixed, an absent member gives -1.0 and
    // estimated, and a member marked as having no value gives 1.0 with status -1, also estimated.
    get_value_from_jptr_real_wp_by_key(
        eh, json, family, "dispersion", *dispersion,
        {.novalue_value = 1.0, .default_value = -1.0, .found = &found, .status = &status});
    *dispersion_estimated = !found || status == -1;
  }
}

} // namespace

// read_family returns from many places; keeping it separate lets the JSON errors be collected
// after every one of them.
void parse_family_from_jptr(error_handler &eh, model_tables &mt, json_core &json, const json_value *family,
                            i8b &dist, i8b &link, wp &phi, i8b &total_factor, i8b &threshold_count,
                            wp *dispersion, bool *dispersion_estimated) {
  eht_scope scope(eh, "PARSE_FAMILY_FROM_JPTR");
  read_family(eh, mt, json, family, dist, link, phi, total_factor, threshold_count, dispersion,
              dispersion_estimated);
  parse_any_json_errors(eh, json);
}

} // namespace ondrel
