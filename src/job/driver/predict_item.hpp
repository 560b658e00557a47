// The job's "predict" statements, "tpredict" and "tabulate" lines as the prediction readers take them.
// They are read here, where the job's items are read, so that the readers work on typed records and
// never see JSON. What the JSON readers say while a member is read (a non-text element, an unreadable
// number) is kept with the member and said where the prediction reader comes to it, so the messages
// stand where and in the order they would if the reader walked the job itself.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct communication;
struct job_state;
class json_core;
class json_value;

// The messages given while one member was read, in order.
using predict_said = std::vector<error_message>;

// Adds the messages of `said` to `eh`, as they were given.
void say(error_handler &eh, const predict_said &said);

// Numbers read from a member: `values` when the read gave some (empty otherwise).
struct predict_reals {
  std::vector<wp> values;
  predict_said said;
};

// One element of a list: its user-facing name (an interaction named whole, "A:B"). In the classify
// list an object element may carry the "values" it is predicted at, and an interaction's factors are
// kept as elements of their own, since that list takes them one by one.
struct predict_term {
  std::string name;
  predict_said said; // while naming it
  bool is_object = false;
  predict_reals values; // classify: the "values" member of an object element
  bool is_interaction = false;
  std::vector<predict_term> factors; // classify: an interaction's factors, in order
};

// One member of "options", in the order they stand.
struct predict_option {
  std::string key;
  bool is_true = false; // a logical true
  // "crossass", "dec", "turningpoints": the value read ("NoValueSupplied" gives the key's default);
  // none when the read left the value as it was.
  std::optional<i8b> integer;
  std::string text; // "link"
  predict_said said;
};

// A list of the statement other than "classify" and "options", in the order they stand.
struct predict_list {
  std::string key;                 // "present", "average", "prwts", "associate", "parallel", "ignore", ...
  std::vector<predict_term> terms; // its terms (the "terms" of an object, or the array itself)
  predict_reals values;            // "present", "average": its "values"; "prwts": the list as numbers
};

struct predict_statement {
  std::vector<predict_option> options; // of the first "options" member
  bool has_classify = false;           // the first "classify" member
  std::vector<predict_term> classify;
  bool has_except = false;
  std::vector<predict_list> lists;
};

struct predict_item {
  enum class form { none, not_an_array, statements };
  form kind = form::none; // none: no member, or null
  std::vector<predict_statement> statements;
  // What the JSON library had left pending before the item was read; empty when nothing.
  std::string unread;
};

// item := the "predict" member of root; names are built with the front end's symbols `ct`. No
// exception is left pending in `json`.
void read_predict_item(json_core &json, const communication &ct, const json_value *root, predict_item &item);
// The same from the job's tree.
void read_predict_item(const job_state &job, predict_item &item);

// The texts of the job's members called `name`, in job order.
struct job_item_lines {
  std::vector<std::string> lines;
  std::string unread; // what the JSON library said (empty: nothing); nothing is left pending
};

// With `strings_only` (a "tpredict" line must be a string) the lines stop at the first member that is
// not one; otherwise any scalar is taken as its text (another member gives an empty line).
void read_job_item_lines(json_core &json, const json_value *root, std::string_view name, bool strings_only,
                         job_item_lines &out);
void read_job_item_lines(const job_state &job, std::string_view name, bool strings_only, job_item_lines &out);

} // namespace ondrel
