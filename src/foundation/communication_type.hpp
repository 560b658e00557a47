// The host callback record of a model-fit object: the formula symbols of the front end it serves,
// and the host's monitor function with the operation that hands progress texts to it.
#pragma once

#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;

// The host's monitor function: it writes its answer into *status (0 go on, > 0 abort, < 0 finish);
// the text ends with a NUL that the length counts. The same signature as codr_monitor_function.
using monitor_function = void (*)(i4b *status, const char *text, i4b text_length);

struct communication {
  bool output_to_file = false;
  bool sa_like = false;
  std::string variable_name_trait;
  std::string variable_name_mu;
  std::string variable_name_mv;
  std::string variable_name_units;
  std::string variable_name_invalid_symbols;
  std::string add_term_symbol;
  std::string interaction_symbol;
  std::string drop_term_symbol;
  std::string factorial_symbol;
  std::string nested_symbol;
  std::string level_sep_symbol;
  std::string fun_arg_sep;
  std::string fun_open_brace;
  std::string fun_close_brace;
  std::string vec_val_sep;
  std::string vec_open_brace;
  std::string vec_close_brace;
  std::string link_fun_name;
  std::string var_sep_symbol;
  monitor_function monfn = nullptr;

  // Every field on one line of its own, one level below `indent` (at level 0 when no indent is
  // given), between title lines when a title is given.
  void ct_dump(std::optional<std::string_view> title = {}, std::optional<i8b> indent = {}) const;
  // The symbols of the stand-alone flavour (true) or of the API flavour (false); no monitor function.
  void ct_reset(bool stand_alone);
  // Registers `fn` under the function-type name "MONITOR_FUNCTION" (trailing blanks ignored);
  // any other name is refused with code 6.
  void ct_register_function(error_handler &eh, monitor_function fn, std::string_view name);
  bool ct_has_monitor_function(std::optional<i8b> message_kind = {}, std::optional<i8b> front_end = {}) const;
  // Hands the text to the host (front end 2) or writes it to `unit` (stand-alone front end 1); the
  // host's answer becomes an abort (code 8) or a finish (code 9) message.
  void ct_monitor_function(error_handler &eh, i8b message_kind, i8b front_end, std::string_view text,
                           std::optional<i4b> unit = {}, bool *sent = nullptr) const;
};

} // namespace ondrel
