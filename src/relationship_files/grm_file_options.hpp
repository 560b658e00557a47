// The options of one "grm_file" entry (a known relationship matrix read from a file or a host data
// set), read from the entry's JSON object, and the values derived from them that the readers, the
// inverters and the save step of the entry share.
#pragma once

#include "foundation/kinds.hpp"

#include <string>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

struct grm_file_options {
  std::string name;      // file path, or the host-data-set variable
  bool from_file = true; // false only for "type": "ft_data"
  i8b dataset = 0;       // host data set holding the variable
  i8b column = 0;        // its column there
  i8b skip = 0;          // header lines the file readers skip
  i8b dense = 0;         // layout code handed to the readers
  i8b definiteness = 0;  // 0 none, 1 "nd", 2 "psd", 3 "nsd"
  i8b group = 0;         // genetic groups (fixed rows)
  i8b savegiv = 0;       // non-zero: save the inverse in that file form
  i8b nullsing = 0;      // > 0 keep zero rows as null rows; < 0 they get the added amount too
  i8b nonull = 0;        // with add: zero diagonal elements get the added amount too
  i8b add = 0;           // millionths added to the diagonal of a matrix to be inverted
  wp add_value = 0.0;    // add x 0.000001, in single precision
  wp ldet = 0.0;         // log-determinant supplied for the matrix (0 or missing: none)
  bool invert = false;   // true: invert the matrix; false: it is an inverse already
  i8b precision = 0;     // decimal precision of the values
  wp tolerance = 0.0;    // singularity tolerance of the inverters

  // "type" and "name" of the entry.
  void gfo_read_source(error_handler &eh, json_core &json, const json_value *entry);
  // The option keys in their order: "skip", "dense", "psd"/"nsd"/"nd", "group", "savegiv", "nullsing",
  // "nonull", "add", "ldet", "invert" (absent: `invert` keeps its value), "precision".
  void gfo_read_keys(error_handler &eh, json_core &json, const json_value *entry);
  // tolerance and add_value from precision and add; nullsing = -nonull when both add and nonull are set;
  // nonull is then 0.
  void gfo_derive();
};

} // namespace ondrel
