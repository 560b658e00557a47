/*
 * Answers a textual request by splitting the identifier into parts and matching the first against
 * the fixed keys, then the table names, then the scalar names. A fixed key therefore hides a table
 * or scalar of the same name. Branches that find an answer record in `k` how many parts they used,
 * and the closing test compares this with the number asked for. A request with parts left over is
 * thus treated as unanswerable even though its beginning was recognized.
 */
#include "api/object_output_json.hpp"

#include "api/odr_object.hpp"
#include "api/output_jsn_names.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "output/output_table_store_type.hpp"

namespace ondrel {

namespace names = output_jsn_names;

void object_output_json(error_handler &eh, std::string_view identifier, std::optional<std::string> &answer,
                        const output_table_store &otst, const error_handler &object_eht,
                        const odr_options *options, string_array *parts) {
  answer.reset();
  if (parts != nullptr)
    parts->sat_empty();
  eht_scope scope(eh, "AOT_OUTPUT_JSON");
  string_array p = parse_string(identifier, {.sep_chars = names::separator});
  i8b n = p.sat_size();
  // The marker is not counted as part of the request. With marker, key and one more part, `n`
  // drops from 3 to 2, `first` is 2, and part 2 is the third element.
  const bool optional = n > 0 && equal_trimmed(p.elements(1).text.value_or(""), names::optional);
  const i8b first = optional ? 2 : 1;
  if (optional)
    --n;
  // Nothing asked, or the prefix alone: no text and no message.
  if (n <= 0)
    return;
  // Part k of the request, the key being part 1.
  auto part = [&](i8b k) -> std::string_view {
    // The view points into `p`, so it must not be read once `p` has been moved away.
    const std::optional<std::string> &t = p.elements(first + k - 1).text;
    return t ? std::string_view(*t) : std::string_view();
  };
  const std::string_view key = part(1);
  i8b k = 0; // the parts the answer accounts for
  const bool full = equal_trimmed(key, names::available_output_full);
  if (full || equal_trimmed(key, names::available_output)) {
    // One part describes the whole store, two a single table, three something within that table.
    // More than three leave `k` at 0.
    if (n == 1) {
      answer = otst.otst_to_jstr(eh, full);
      k = 1;
    } else if (const i8b t = otst.otst_find_table(part(2)); t > 0) {
      if (n == 2) {
        answer = otst.table(t).ott_to_jstr(eh, full);
        k = 2;
      } else if (n == 3) {
        answer = otst.table(t).ott_to_jstr(eh, full, part(3), optional);
        k = 3;
      }
    } else if (const i8b s = otst.otst_find_scalar(part(2)); s > 0) {
      answer = otst.scalar(s).ost_to_jstr(eh, full);
      k = 2;
    }
  } else if (equal_trimmed(key, names::error_information)) {
    // These are the messages kept by the object from earlier calls, not those of the current call
    // in `eh`.
    answer = object_eht.eht_to_jstr();
    k = 1;
  } else if (equal_trimmed(key, names::input_json)) {
    if (parts != nullptr) {
      // The whole list is handed over, including an optional marker, for the caller to resolve.
      // Setting `k` to `n` ends the matter here, and `key` is not used again.
      p.sat_move(*parts);
      k = n;
    }
  } else if (options != nullptr && equal_trimmed(key, names::current_options)) {
    std::string text;
    options->aopt_to_jstr(text, eh);
    answer = std::move(text);
    k = 1;
  } else if (const i8b t = otst.otst_find_table(key); t > 0) {
    const output_table &table = otst.table(t);
    if (n == 1) {
      answer = table.ott_to_jstr(eh);
      k = 1;
    } else if (equal_trimmed(part(2), names::footnotes)) {
      answer = table.ott_footnotes_to_jstr(eh);
      k = 2;
    } else if (equal_trimmed(part(2), names::titles)) {
      answer = table.ott_titles_to_jstr(eh);
      k = 2;
    } else if (const i8b c = table.cinfo.cit_find_column(part(2)); c > 0) {
      answer = table.ott_table_column_to_jstr(eh, c);
      k = 2;
    }
  } else if (const i8b s = otst.otst_find_scalar(key); s > 0) {
    // Gives the scalar's value through a different call from the one used under the
    // available-output keys. Any further part leaves `k` below `n`.
    answer = otst.scalar(s).ost_value_to_jstr(eh);
    k = 1;
  }
  // After a terminating error the message already present is enough, so no second one is added.
  if (eh.terminate || k >= n)
    return;
  // The marker turns an unanswerable request into an empty text without a message, which the
  // caller can tell from the unset answer of an empty request.
  if (optional) {
    answer = std::string();
    return;
  }
  eh.eht_add({.message = "the output information with ID " + std::string(rtrim_view(identifier)) +
                         " can not be output via JSON",
              .ecode = ehc_invalid_input});
}

} // namespace ondrel
