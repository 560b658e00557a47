/*
 * Turns one item's JSON object into a plain options record, key by key, through lambdas that bind
 * the handler, document and item.
 */
#include "job/markers/marker_file_options.hpp"

#include "json_access/get_value_from_jptr_ib.hpp"

namespace ondrel {

void read_marker_file_options(error_handler &eh, json_core &json, const json_value *item,
                              marker_file_options &o) {
  // The limits range1 and range2 rely on this reset, being assigned below only when a usable range
  // is found.
  o = marker_file_options{};
  // `absent` serves a missing key, `novalue` a key named without a value: cskip gives 0 and 1
  // respectively.
  auto integer = [&](std::string_view key, i8b &value, i8b absent, i8b novalue, bool *found = nullptr) {
    get_value_from_jptr_integer_i8b_by_key(eh, json, item, key, value,
                                           {.novalue_value = novalue, .default_value = absent, .found = found});
  };
  auto logical = [&](std::string_view key, bool &value) {
    get_value_from_jptr_logical_by_key(eh, json, item, key, value, {.default_value = false});
  };
  get_value_from_jptr_string_by_key(eh, json, item, "name", o.name, {.default_value = ""});
  integer("markers", o.markers, 0, 0);
  integer("header", o.header, 1, 1);
  logical("nokey", o.nokey);
  integer("cskip", o.cskip, 0, 1);
  get_value_from_jptr_string_by_key(eh, json, item, "gidname", o.gidname, {.default_value = "GIDname"});
  get_value_from_jptr_string_by_key(eh, json, item, "snpname", o.snpname, {.default_value = "Marker_name"});
  integer("ids", o.ids, 1000, 1000);
  bool found = false;
  farray1<wp> range;
  get_value_from_jptr_real_wp_1d_by_key(eh, json, item, "range", range, {.found = &found});
  // A range with fewer than two elements leaves the limits at 0 and 2; elements past the second
  // are ignored.
  if (found && range.allocated() && range.size() >= 2) {
    o.range1 = range(range.lbound());
    o.range2 = range(range.lbound() + 1);
  }
  get_value_from_jptr_real_wp_by_key(eh, json, item, "gscale", o.gscale, {.default_value = 0.0});
  integer("smode", o.smode, 8, 8);
  logical("psd", o.psd);
  logical("nsd", o.nsd);
  integer("pev", o.pev, 1, 1);
  integer("save", o.save, 0, 1);
  integer("method", o.method, 0, 4);
  integer("fbb", o.fbb, 0, 50);
  integer("fbboffset", o.fbboffset, 0, 1);
  integer("rtmethod", o.rtmethod, 0, 2);
  // Absent and valueless keys both give 2, so only the found flag tells whether the item named it.
  integer("mdfoffset", o.mdfoffset, 2, 2, &o.mdfoffset_given);
  integer("centre", o.centre, 100, 100);
  integer("skip", o.skip, 0, 1);
}

} // namespace ondrel
