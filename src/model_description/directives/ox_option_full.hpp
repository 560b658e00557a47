// The qualifier reader whose word arguments name model factors ("!FAC Site.Variety") and whose quoted
// arguments name levels ("!LEV 'north'"): as ox_option otherwise.
#pragma once

#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;
struct model_tables;
struct ainv_mtxs;
struct level_lookup_tables;

// The factor table a word argument is read against; it may gain entries (new terms, interactions).
struct qualifier_factor_tables {
  const communication &ct;
  model_tables &mt;
  i8b &trait_count;
  const ainv_mtxs *known = nullptr;
};

// What the caller may ask for besides the value.
struct qualifier_full_options {
  const level_lookup_tables *levels = nullptr; // quoted labels are looked up as levels of level_factor
  i8b level_factor = 0;
  std::string *text_out = nullptr;       // as for ox_option: a quoted or text argument
  i8b *text_length_out = nullptr;        // as for ox_option; with it a quoted argument is a text
  i4b *factor_flag = nullptr;            // out: -1 when the argument was read as a factor, else 0
};

// Returns as ox_option does, or the factor number a word argument names (a chain "A.B.C" adds the
// interaction entries it needs and names the last), or the level number of a quoted label. A word after
// a qualifier whose second to fourth characters are "NAM", "USE" or "CON", or third and fourth "SV", is
// a text argument; so is a word the term scanner cannot read as a factor. A word naming no factor
// gives 0, with a warning when the default is 0.
i8b ox_option_full(error_handler &eh,                       // in/out: messages
                   std::string &line,                       // in/out: qualifier and argument blanked
                   std::string_view alternatives,           // in: the two spellings ("!FAC!fac")
                   i8b L,                                   // in: length of one spelling, or -p
                   i8b default_value,                       // in
                   const qualifier_factor_tables &tables,   // in/out
                   const qualifier_full_options &options = {}); // in/out

} // namespace ondrel
