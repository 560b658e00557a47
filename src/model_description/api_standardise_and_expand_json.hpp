// The rewriting of a merged job tree into the canonical form that every later reader of the job
// expects: data sets, model and model options; with the full rewrite also the "wald", "na_action" and
// "predict" requests. Also the two helpers of the function-string reader: the split of "name = value"
// argument texts and the function-name hook.
#pragma once

#include "model_description/api_expand_datasets.hpp"
#include "model_description/api_expand_model.hpp"
#include "model_description/api_expand_requests.hpp"

#include <string>

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// Rewrites the job below `root` in place, stopping at the first step that fails (the tree is then
// left as far as it got). With `full` the "wald", "na_action" and "predict" requests are rewritten too;
// without it they come back as written.
void api_standardise_and_expand_json(error_handler &eh,       // in/out: messages
                                     const communication &ct, // in: the front end's formula symbols
                                     json_core &json,         // in/out: the library context of the tree
                                     json_value *root,        // in/out: the merged job, rewritten in place
                                     bool full);              // in: rewrite the requests as well

using predict_expander = decltype(&api_expand_predict);

// The steps of the rewrite, each replaceable by a caller that wants to see what the driver hands over.
struct standardise_steps {
  decltype(&api_expand_datasets) datasets = &api_expand_datasets;
  decltype(&api_expand_model) model = &api_expand_model;
  decltype(&api_expand_wald) wald = &api_expand_wald;
  decltype(&api_expand_na_action) na_action = &api_expand_na_action;
  predict_expander predict = &api_expand_predict;
};

// api_standardise_and_expand_json with the given steps.
void standardise_and_expand_with_steps(error_handler &eh, const communication &ct, json_core &json,
                                       json_value *root, bool full, const standardise_steps &steps);

// Gathers the root's "predict" requests into one "predict" array at the place of the first, each
// expanded by `expand` (api_expand_predict unless a caller puts another in its place); a host's own
// single array stays where it is with its elements expanded.
void api_standardise_and_expand_predict(error_handler &eh, const communication &ct, json_core &json,
                                        json_value *root, predict_expander expand = &api_expand_predict);

// Reports, as an unknown key, each member of the merged job `root` that no stage of a fit reads (nor
// refuses as not built); true when there is none. A misspelt request ("initial_valeus") would otherwise
// be passed over and a fit reported for another model than the one asked.
bool refuse_unknown_job_members(error_handler &eh, const json_value *root);

// Splits "name = value" argument text: `name` gets the name (empty for a positional argument) and
// `argument` keeps only the value. A text before the first "=" that is no valid variable name leaves
// the argument whole.
void api_split_out_arg_name(const communication &ct, std::string &name, std::string &argument);

// The hook for function names read from function strings; it changes nothing.
void api_standardise_function_name(std::string &name);

} // namespace ondrel
