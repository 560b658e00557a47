// The rewriting of a merged job tree into the canonical form that every later reader of the job
// expects.
#pragma once

namespace ondrel {

struct error_handler;
struct communication;
class json_core;
class json_value;

// Rewrites the job below `root` in place. With `full` the "wald", "na_action" and "predict" requests
// are rewritten too; without it only the data sets and the model.
void api_standardise_and_expand_json(error_handler &eh,       // in/out: messages
                                     const communication &ct, // in: the front end's formula symbols
                                     json_core &json,         // in/out: the library context of the tree
                                     json_value *root,        // in/out: the merged job, rewritten in place
                                     bool full);              // in: rewrite the requests as well

} // namespace ondrel
