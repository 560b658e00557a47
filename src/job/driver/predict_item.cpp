/*
 * Turns the "predict" member of a job into plain structs, and collects the text of other named
 * members of the job. Reading and reporting are separate steps: statement_reader runs each value
 * reader against a private error handler, through heard, and stores the messages beside the
 * option, term or list they belong to. A caller passes such stored messages to say to put them
 * into its own handler. Exceptions pending in the JSON library take another path: they end up as
 * text in the `unread` field of the result.
 */
#include "job/driver/predict_item.hpp"

#include "foundation/json_core.hpp"
#include "job/job_state.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/term_names.hpp"
#include "model_description/term_node_predicates.hpp"

#include <utility>

namespace ondrel {

void say(error_handler &eh, const predict_said &said) {
  for (const error_message &m : said) {
    const i8b before = eh.message_count;
    eht_add_emt(eh, m);
    // An unchanged count means the handler stored nothing new, so the entry at message_count would
    // be an earlier message and must not get this stack.
    if (eh.message_count == before)
      continue;
    // The routines the message was given in lie below the ones it is said from now.
    error_stack &s = eh.msg(eh.message_count).stack;
    if (s.keep_mode == 0 || m.stack.depth < 1)
      continue;
    try {
      // Entries beyond `depth` are not part of the stack, so they are cut before appending. With
      // depth 2 and a kept message of depth 3, the result is five names and depth 5.
      s.names.resize(static_cast<std::size_t>(s.depth));
      s.names.insert(s.names.end(), m.stack.names.begin(), m.stack.names.begin() + m.stack.depth);
      s.depth += m.stack.depth;
      s.names_allocated = true;
    } catch (const std::bad_alloc &) {
      // The message stands; only the routines it came through are not kept.
    }
  }
}

namespace {

// Runs `read` against a handler of its own and keeps what it said. The readers report every exception
// of the JSON library themselves, so none is left pending in `json`.
template <class Read> predict_said heard(json_core &json, Read read) {
  error_handler own;
  read(own);
  // Must run before the copy below, so that an exception turned into a message is kept with the
  // value that caused it.
  parse_any_json_errors(own, json);
  predict_said said;
  said.reserve(static_cast<std::size_t>(own.message_count));
  for (i8b i = 1; i <= own.message_count; ++i)
    said.push_back(own.msg(i));
  return said;
}

class statement_reader {
public:
  statement_reader(json_core &json, const communication &ct) : json_(json), ct_(ct) {}

  // Members are visited in the order of the statement, and `lists` keeps that order. "except" is
  // recorded twice: as a flag here and as a list below.
  void read(const json_value *node, predict_statement &s) {
    if (const json_value *options = member(node, "options"))
      for (const json_value *m = options->first_child(); m != nullptr; m = m->next())
        s.options.push_back(option(m));
    if (const json_value *classify = member(node, "classify")) {
      s.has_classify = true;
      for (const json_value *m = classify->first_child(); m != nullptr; m = m->next())
        s.classify.push_back(term(m, true));
    }
    s.has_except = member(node, "except") != nullptr;
    for (const json_value *m = node->first_child(); m != nullptr; m = m->next()) {
      const std::string_view key = m->name();
      if (key == "present" || key == "average" || key == "prwts" || key == "associate" || key == "parallel" ||
          key == "ignore" || key == "onlyuse" || key == "except" || key == "use")
        s.lists.push_back(list(m, key));
    }
  }

private:
  json_core &json_;
  const communication &ct_;

  // Null for a null node and for any node that is not an object, so callers need no check of their
  // own.
  static const json_value *member(const json_value *node, std::string_view key) {
    return node != nullptr && node->is_object() ? node->member(key) : nullptr;
  }

  // The number a value gives, or none when the read leaves its target as it was: read into two
  // different targets, a value is one both end with.
  std::optional<i8b> integer(const json_value *m, i8b no_value, predict_said &said) {
    // The start values must differ. A value of 5 gives a = b = 5; an untouched read leaves 0 and
    // 1, which gives none.
    i8b a = 0, b = 1;
    said = heard(json_, [&](error_handler &eh) {
      get_value_from_jptr_integer_i8b(eh, json_, m, a, {.novalue_value = no_value});
    });
    // The messages of this second read are dropped, as the first read already supplied them.
    heard(json_, [&](error_handler &eh) {
      get_value_from_jptr_integer_i8b(eh, json_, m, b, {.novalue_value = no_value});
    });
    return a == b ? std::optional<i8b>(a) : std::nullopt;
  }

  predict_option option(const json_value *m) {
    predict_option o;
    o.key = m->name();
    // Only a JSON logical counts: the number 1 or the string "true" leaves this false.
    o.is_true = m->kind() == json_kind::logical && m->logical_value();
    if (o.key == "crossass")
      o.integer = integer(m, -1, o.said);
    else if (o.key == "dec")
      o.integer = integer(m, 7, o.said);
    else if (o.key == "turningpoints")
      o.integer = integer(m, 1, o.said);
    else if (o.key == "link")
      o.said = heard(json_, [&](error_handler &eh) { get_value_from_jptr_string(eh, json_, m, o.text); });
    return o;
  }

  void read_values(const json_value *node, predict_reals &r) {
    farray1<wp> values;
    r.said = heard(json_, [&](error_handler &eh) {
      get_value_from_jptr_real_wp_1d_by_key(eh, json_, node, "values", values);
    });
    if (values.allocated())
      r.values.assign(values.data(), values.data() + values.size());
  }

  // A classify element also carries its "values"; an interaction its factors, each read the same way.
  predict_term term(const json_value *m, bool with_values) {
    predict_term t;
    t.said = heard(json_, [&](error_handler &eh) { get_facname_from_jptr(eh, ct_, json_, m, t.name); });
    t.is_object = m->is_object();
    if (with_values && t.is_object)
      read_values(m, t.values);
    // The predicate guards the unchecked member access below. Factors are read by this same
    // method, so each carries its own name, values and messages.
    if (with_values && jptr_is_interaction(json_, m)) {
      t.is_interaction = true;
      for (const json_value *f = m->member("interaction")->first_child(); f != nullptr; f = f->next())
        t.factors.push_back(term(f, true));
    }
    return t;
  }

  predict_list list(const json_value *m, std::string_view key) {
    predict_list l;
    l.key = key;
    // The terms stand either under "terms" in an object or directly as an array; with neither, the
    // list stays empty.
    const json_value *terms = member(m, "terms");
    if (terms == nullptr && m->is_array())
      terms = m;
    for (const json_value *t = terms != nullptr ? terms->first_child() : nullptr; t != nullptr; t = t->next())
      l.terms.push_back(term(t, false));
    if (key == "present" || key == "average") {
      read_values(m, l.values);
    } else if (key == "prwts") {
      // Here the numbers are read from the node itself, not from a "values" member.
      farray1<wp> values;
      l.values.said =
          heard(json_, [&](error_handler &eh) { get_value_from_jptr_real_wp_1d(eh, json_, m, values); });
      if (values.allocated())
        l.values.values.assign(values.data(), values.data() + values.size());
    }
    return l;
  }
};

// The pending exception, moved into `into`.
void take_unread(json_core &json, std::string &into) {
  if (!json.failed())
    return;
  // The text has to be fetched before the exception is cleared.
  into = json.error_message();
  json.clear_exceptions();
}

} // namespace

// The first pending exception wins. One left from before the call is taken at once, so that heard
// does not attribute it to the first value read.
void read_predict_item(json_core &json, const communication &ct, const json_value *root, predict_item &item) {
  item = {};
  take_unread(json, item.unread);
  bool found = false;
  const json_value *predict = json.get(root, "predict", &found);
  if (found && predict != nullptr) {
    if (!predict->is_array()) {
      item.kind = predict_item::form::not_an_array;
    } else {
      item.kind = predict_item::form::statements;
      statement_reader reader(json, ct);
      // One slot per array element keeps the index below in range and each statement at its
      // position in the job.
      item.statements.resize(static_cast<std::size_t>(predict->child_count()));
      std::size_t s = 0;
      for (const json_value *node = predict->first_child(); node != nullptr; node = node->next())
        reader.read(node, item.statements[s++]);
    }
  }
  if (item.unread.empty())
    take_unread(json, item.unread);
  // Drops a later exception when `unread` already holds an earlier one, so the caller gets `json`
  // back with none pending.
  json.clear_exceptions();
}

void read_predict_item(const job_state &job, predict_item &item) {
  read_predict_item(*job.call.json, *job.call.ct, job.call.root, item);
}

void read_job_item_lines(const job_state &job, std::string_view name, bool strings_only,
                         job_item_lines &out) {
  read_job_item_lines(*job.call.json, job.call.root, name, strings_only, out);
}

// Members that repeat the name each add a line, in order. With strings_only, the first one that
// get_string rejects ends the search, and lines already gathered stay.
void read_job_item_lines(json_core &json, const json_value *root, std::string_view name, bool strings_only,
                         job_item_lines &out) {
  out = {};
  for (const json_value *m = root != nullptr ? root->first_child() : nullptr; m != nullptr; m = m->next())
    if (m->name() == name) {
      std::string text;
      if (!strings_only)
        json.get_text(m, text);
      else if (!json.get_string(m, text))
        break;
      out.lines.push_back(std::move(text));
    }
  take_unread(json, out.unread);
}

} // namespace ondrel
