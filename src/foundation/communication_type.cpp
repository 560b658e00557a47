/*
 * Fills, queries and prints the record that ties a model fit to its host, and passes progress
 * texts on to that host. A reset replaces the whole record, so a monitor function has to be
 * registered after it, not before. When a text is to be sent, the front end number picks the
 * route: the registered function, or a line on an output unit. The host's integer answer comes
 * back to the caller as a message in the error handler.
 */
#include "foundation/communication_type.hpp"

#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <limits>
#include <utility>

namespace ondrel {

void communication::ct_reset(bool stand_alone) {
  // Both flavours share one initialiser list; just the fields that test `sa` differ, such as "."
  // against ":" for an interaction.
  const bool sa = stand_alone;
  *this = communication{.output_to_file = sa,
                        .sa_like = sa,
                        .variable_name_trait = sa ? "Trait" : "trait",
                        .variable_name_mu = "mu",
                        .variable_name_mv = "mv",
                        .variable_name_units = "units",
                        .variable_name_invalid_symbols = sa ? ".*:/!#$|(" : ".*:/!#$|()",
                        .add_term_symbol = sa ? " " : "+",
                        .interaction_symbol = sa ? "." : ":",
                        .drop_term_symbol = "-",
                        .factorial_symbol = "*",
                        .nested_symbol = "/",
                        .level_sep_symbol = "_",
                        .fun_arg_sep = ",",
                        .fun_open_brace = "(",
                        .fun_close_brace = ")",
                        .vec_val_sep = ",",
                        .vec_open_brace = "[",
                        .vec_close_brace = "]",
                        .link_fun_name = "str",
                        .var_sep_symbol = "!",
                        .monfn = nullptr};
}

// A refused name leaves the function registered before in place. Passing a null `fn` under the
// accepted name takes the registration away, since the other methods test `monfn` for null.
void communication::ct_register_function(error_handler &eh, monitor_function fn, std::string_view name) {
  eht_scope scope(eh, "CT_REGISTER_FUNCTION");
  if (equal_trimmed(name, "MONITOR_FUNCTION")) {
    monfn = fn;
    return;
  }
  eh.eht_add({.message = std::string(rtrim_view(name)) + " is an unknown function type",
              .ecode = ehc_invalid_syntax});
}

// A registered function answers true whatever the arguments are. Without one, both arguments must
// be present and equal to 1, and then `output_to_file` decides; one argument left out answers
// false.
bool communication::ct_has_monitor_function(std::optional<i8b> message_kind,
                                            std::optional<i8b> front_end) const {
  if (monfn != nullptr)
    return true;
  if (message_kind && front_end && *message_kind == 1 && *front_end == 1)
    return output_to_file;
  return false;
}

void communication::ct_monitor_function(error_handler &eh, i8b /*message_kind*/, i8b front_end,
                                        std::string_view text, std::optional<i4b> unit, bool *sent) const {
  eht_scope scope(eh, "CT_MONITOR_FUNCTION");
  bool was_sent = false;
  if (monfn != nullptr && front_end == 2) {
    // The copy is needed because a string_view need not end with a NUL. For "abc  " the host gets
    // "abc", the NUL and the length 4.
    std::string ctext(rtrim_view(text));
    ctext.push_back('\0');
    if (ctext.size() > static_cast<std::size_t>(std::numeric_limits<i4b>::max())) {
      eh.eht_add({.message = "the text for the monitor function is longer than a 32-bit length can hold",
                  .etype = ehs_internal});
    } else if (!eh.terminate) {
      // The host is expected to write its answer; one that does not is taken as "go on".
      i4b status = 0;
      // The pointer refers to the local copy, so it is valid only while the host's function runs.
      // An error handler already set to terminate skips this call and leaves `sent` false.
      monfn(&status, ctext.data(), static_cast<i4b>(ctext.size()));
      was_sent = true;
      if (status > 0)
        eh.eht_add({.ecode = ehc_user_abort, .iv = status});
      else if (status < 0)
        eh.eht_add({.ecode = ehc_user_finish, .iv = status, .unique = true});
    }
  } else if (output_to_file && !is_blank(text) && front_end == 1) {
    io_write_line(unit.value_or(unit_stdout), text);
    was_sent = true;
  }
  if (sent != nullptr)
    *sent = was_sent;
}

void communication::ct_dump(std::optional<std::string_view> title, std::optional<i8b> indent) const {
  const i8b outer = indent.value_or(0);
  // With an indent of 2 the titles stand at level 2 and the fields at level 3; with none, both
  // stand at 0.
  const i8b level = indent ? *indent + 1 : 0;
  dump_title(title, true, false, outer);
  pp_dump_logical_scalar("OUTPUT_TO_FILE", output_to_file, level);
  pp_dump_logical_scalar("SA_LIKE", sa_like, level);
  const std::pair<std::string_view, const std::string &> texts[] = {
      {"VARIABLE_NAME_TRAIT", variable_name_trait},
      {"VARIABLE_NAME_MU", variable_name_mu},
      {"VARIABLE_NAME_MV", variable_name_mv},
      {"VARIABLE_NAME_UNITS", variable_name_units},
      {"VARIABLE_NAME_INVALID_SYMBOLS", variable_name_invalid_symbols},
      {"ADD_TERM_SYMBOL", add_term_symbol},
      {"INTERACTION_SYMBOL", interaction_symbol},
      {"DROP_TERM_SYMBOL", drop_term_symbol},
      {"FACTORIAL_SYMBOL", factorial_symbol},
      {"NESTED_SYMBOL", nested_symbol},
      {"LEVEL_SEP_SYMBOL", level_sep_symbol},
      {"FUN_ARG_SEP", fun_arg_sep},
      {"FUN_OPEN_BRACE", fun_open_brace},
      {"FUN_CLOSE_BRACE", fun_close_brace},
      {"VEC_VAL_SEP", vec_val_sep},
      {"VEC_OPEN_BRACE", vec_open_brace},
      {"VEC_CLOSE_BRACE", vec_close_brace},
      {"LINK_FUN_NAME", link_fun_name},
      {"VAR_SEP_SYMBOL", var_sep_symbol}};
  for (const auto &[label, text] : texts)
    pp_dump_character_scalar_noalloc(label, text, level);
  pp_dump_logical_scalar("MONFN associated", monfn != nullptr, level);
  dump_title(title, true, true, outer);
}

} // namespace ondrel
