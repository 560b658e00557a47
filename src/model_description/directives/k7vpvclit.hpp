// Level and value lists at the end of directive statements: plain values, ranges "a : b" (or "a...b")
// whose step may come from the two values before the colon, repeats "n*v", division "v/d", brace groups
// scaled as a whole ("{10 12 : 20} / 3"), the keyword FORCE that keeps a list open until it is full,
// continuation lines, and values read from a secondary file named in quotes ("'file'", "'file',*",
// "'file',N"). Status 0: the list was read; 1: it was rejected (the values stored so far stay).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct gtline_data;
struct level_lookup_tables;

// The list in a text held in memory, after `position` (the last character before the list); the
// capacity is the size of `values`. A continuation that would be due at the end of the text ends the
// list there: status 0 after a trailing comma, 1 when FORCE is unfilled.
void ox_k7vpvclit(error_handler &eh,                            // in/out: messages
                  std::string &text,                            // in/out: "..." becomes "  :", FORCE goes
                  i8b &position,                                // in/out: see the header comment
                  farray1<wp> &values,                          // out: values stored from the first
                  i8b &count,                                   // out: values stored
                  bool continuous,                              // in: ranges take their step from the values
                  i8b &status,                                  // out: 0 read, 1 rejected
                  std::optional<i8b> factor = {},               // in: factor whose level names may be quoted
                  const level_lookup_tables *tables = nullptr); // in: required with a factor other than 0

// The list in the current line of a line-reader state, reading further lines through gtline when the
// list goes on (a trailing comma, or FORCE not yet filled). `status` doubles as the line reader's end
// flag: an input that ends while a line is needed leaves 1. Lines of a secondary file are held in
// gd.work_line.
void k7vpvclit(error_handler &eh,                            // in/out: messages
               bool echo,                                    // in: for the line reader
               i4b &stream,                                  // in/out: for the line reader
               i8b &position,                                // in/out
               farray1<wp> &values,                          // out
               i8b &count,                                   // out
               bool continuous,                              // in
               std::string_view file_name,                   // in: for the line reader
               gtline_data &gd,                              // in/out: the list is in gd.line
               i8b &status,                                  // out
               std::optional<i8b> factor = {},               // in
               const level_lookup_tables *tables = nullptr); // in

} // namespace ondrel
