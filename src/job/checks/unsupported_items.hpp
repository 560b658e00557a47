// Job items the model description accepts but the fit does not act on yet. A job that asks for one
// ends before any iteration with "not implemented" (code 4) and a message naming the item, rather
// than fitting another model than the one asked for. One table holds every such item; a row goes
// when its feature lands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct job_state;

// One item: the name it is known by, and its test on the job, which gives the message's subject
// ("the residual model ar1(row):ar1(col)") when the job asks for it.
struct unsupported_item {
  std::string_view item;
  std::optional<std::string> (*asks)(error_handler &, const job_state &);
};

// The items not acted on yet, in the order they are tested.
std::span<const unsupported_item> unsupported_items();

// The stage: each item the job asks for adds "<subject> is not implemented yet" (code 4).
// Runs once the model is read (the tests look at the factor table and the options read from it).
void refuse_unsupported_items(error_handler &eh, job_state &job);

} // namespace ondrel
