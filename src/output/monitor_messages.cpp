/*
 * Turns typed values or the handler's messages into JSON text by filling a temporary tree,
 * serialising it and letting it go on return. Both functions write "moninfo_type" first and then
 * the members of that kind of message.
 */
#include "output/monitor_messages.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"

namespace ondrel {

std::string trace_message_text(const trace_message_values &v) {
  json_core json;
  // Declared after json, so the tree goes before the library object it was made with.
  json_tree root(json.create_object("TOP_LEVEL"));
  json_value *r = root.get();
  json.add(r, "moninfo_type", "trace");
  json.add(r, "iteration", v.iteration);
  json.add(r, "logl", v.logl);
  json.add(r, "sigma2", v.sigma2);
  json.add(r, "df", v.df);
  json.add(r, "time", v.seconds);
  if (v.conflb)
    json.add(r, "conflb", *v.conflb);
  if (v.nconstrained)
    json.add(r, "nconstrained", *v.nconstrained);
  if (v.flag)
    json.add(r, "flag", *v.flag);
  if (v.gammas) {
    json_value *g = json.add_array(r, "gammas");
    for (wp x : *v.gammas)
      json.add(g, json.create_real(x));
  }
  return json.serialize(r);
}

std::string einfo_message_text(const error_handler &eh) {
  json_core json;
  json_tree root(json.create_object("TOP_LEVEL"));
  json.add(root.get(), "moninfo_type", "einfo");
  // The handler writes straight into the same root, so its members sit beside "moninfo_type" and
  // not in a nested object.
  eh.eht_add_to_jptr(json, root.get());
  return json.serialize(root.get());
}

} // namespace ondrel
