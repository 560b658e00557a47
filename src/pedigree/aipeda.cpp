/*
 * Runs the pedigree step of a job, from the options in the JSON tree to registered inverse
 * relationship matrices, an optional binary snapshot and optional listings. aipeda drives it:
 * read_options fills one pedigree_options record, the file name is settled (perhaps by sorting
 * first), and l_aipeda_setup_pedigree_info consumes the header lines and passes the open unit to
 * aipedm. Results come back in a pedigree_method_result and are moved into the caller's output,
 * which the snapshot writer then reads. Failures travel through the shared error handler, so a
 * caller tests eh.terminate after a helper returns. The order matters: options decide how the name
 * is treated, and the name decides how the rows are read.
 */
#include "pedigree/aipeda.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/json_core.hpp"
#include "foundation/read_write_to_file_utils.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/gtline_mod.hpp"
#include "pedigree/aipedm.hpp"
#include "pedigree/aipsrt.hpp"
#include "pedigree/listing_files.hpp"

#include <algorithm>
#include <cctype>

namespace ondrel {

namespace {

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

std::string trimmed(std::string_view s) {
  return std::string(rtrim_view(s));
}

// Upper case lets "ped.csv" and "ped.CSV" compare alike below. The cast to unsigned char is needed
// because toupper is undefined for negative char values.
std::string upper_extension(std::string_view name) {
  std::string ext;
  split_file_path(trimmed(name), nullptr, nullptr, &ext);
  for (char &c : ext)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return trimmed(ext);
}

// An inquiry that itself fails counts as a missing file.
bool file_exists(std::string_view name) {
  io_inquiry q;
  return io_inquire_file(trimmed(name), q) == io_ok && q.exists;
}

// The options of the "pedigree_file" object and what follows from them.
struct pedigree_options {
  // Goes to aipedm as a whole. The other fields steer this step, and mode, method and groups also
  // seed the result record that aipedm starts from.
  pedigree_method_options m;
  i8b alpha = 0;
  bool aif = false;
  i8b giv = 0;
  // 0 means not chosen; aipeda turns it into 3 once the options are read.
  i8b method = 0;
  i8b groups = 0;
  // 1 is the plain default, 2 "long", 4 "uppercase", and 5 or more comes from "alpha".
  i8b mode = 1;
  bool fgen_given = false;
  bool sort = false;
  bool trim = false; // a "trim" member: a sort request with trimming
  i8b skip = 0;
  std::string name;
};

// Reads the options in their table order; false when an invalid "giv" or "type" ends the step.
bool read_options(error_handler &eh, json_core &json, const json_value *node, pedigree_options &o) {
  // Shared by the integer and real readers, so it must be tested directly after the read it
  // belongs to, before another one overwrites it.
  bool found = false;
  auto logical = [&](std::string_view key, bool &v) {
    get_value_from_jptr_logical_by_key(eh, json, node, key, v, {.default_value = false});
  };
  // Two fallbacks: `novalue` for a key given without a value, and 0 for an absent key. The real
  // reader below takes both from its caller.
  auto integer = [&](std::string_view key, i8b &v, std::optional<i8b> novalue) {
    get_value_from_jptr_integer_i8b_by_key(eh, json, node, key, v,
                                           {.novalue_value = novalue, .default_value = 0, .found = &found});
  };
  auto real = [&](std::string_view key, wp &v, std::optional<wp> novalue, wp absent) {
    get_value_from_jptr_real_wp_by_key(eh, json, node, key, v,
                                       {.novalue_value = novalue, .default_value = absent, .found = &found});
  };
  // Reporting does not leave read_options; the caller must still return false.
  auto invalid = [&](std::string_view key, const std::string &text) {
    report_json_error(eh, {.message = text,
                           .key = key,
                           .kind = json_error_general,
                           .etype = ehs_error,
                           .terminate = true,
                           .json = &json,
                           .jptr = node});
  };
  pedigree_read_options &r = o.m.read;
  logical("repeat", r.repeat);
  integer("alpha", o.alpha, 20);
  integer("cskip", r.cskip, 1);
  logical("uppercase", r.upcase);
  // "uppercase" wins over "alpha", and "long" is looked at only when neither is given.
  if (r.upcase) {
    o.mode = 4;
  } else if (o.alpha != 0) {
    // Integer division with a floor of 5: alpha 20 gives 5, alpha 27 gives 6, alpha 40 gives 10,
    // and alpha 8 is raised from 2 to 5.
    o.mode = o.alpha / 4 >= 6 ? o.alpha / 4 : 5;
  } else {
    bool is_long = false;
    logical("long", is_long);
    o.mode = is_long ? 2 : 1;
  }
  logical("aif", o.aif);
  integer("giv", o.giv, std::nullopt);
  if (o.giv < 0 || o.giv > 2) {
    invalid("giv", "expected a value of 0, 1, or 2 for giv, supplied value = " + num(o.giv));
    return false;
  }
  // Two choices in one number: the units digit is "giv" and the tens digit is "aif", so giv 2 with
  // aif gives 12. Method 5 takes the units back with listing % 10, and a value above 0 means some
  // listing is wanted.
  o.m.listing = o.giv + (o.aif ? 10 : 0);
  bool make = false;
  logical("make", make);
  integer("method", o.method, 1);
  integer("group", o.groups, 1);
  // The method rules run in sequence and a later one wins. A "group" of 2 forces 3, a "dom" of 1
  // then changes it to 5, "mgs" leaves 5 alone, but a "bee" entry or a positive "self" sets 3
  // again.
  if (o.groups > 0)
    o.method = 3;
  real("goffset", o.m.goffset, 1.0, 0.0);
  integer("dom", o.m.dom, 1);
  if (o.m.dom > 0)
    o.method = 5;
  logical("xlinkr", r.xlinkr);
  if (r.xlinkr)
    eh.eht_add({.message =
                    "for creating the sex linked inverse relationship matrix,the first parent is assumed "
                    "XY and the second assumed XX",
                .etype = ehs_notice});
  std::string type;
  get_value_from_jptr_string_by_key(eh, json, node, "type", type, {.default_value = "ft_text"});
  if (trimmed(type) != "ft_text" && trimmed(type) != "ft_csv") {
    invalid("type", "expected either a text or csv file for the pedigree");
    return false;
  }
  r.csv = trimmed(type) == "ft_csv";
  logical("mgs", r.mgs);
  if (r.mgs && o.method != 5)
    o.method = 3;
  logical("inbred", o.m.inbred);
  // With "inbred" the fallback is 1.0, so an absent "fgen" leaves fully inbred base lines.
  real("fgen", o.m.base_inbreeding, o.m.inbred ? 1.0 : 0.0, o.m.inbred ? 1.0 : 0.0);
  // An explicit "fgen" replaces the inbred mode and is held below 1. For example, "inbred" with a
  // bare "fgen" reads 1.0, clears inbred and ends with 0.9999.
  if (found) {
    o.fgen_given = true;
    o.m.inbred = false;
    if (o.m.base_inbreeding >= 1.0)
      o.m.base_inbreeding = 0.9999;
    eh.eht_add(
        {.message = "inbred base lines: Inbreeding coefficent " + to_string_real_wp(o.m.base_inbreeding),
         .etype = ehs_note});
  }
  r.fgen = o.fgen_given;
  r.fgen_start = o.m.base_inbreeding;
  real("bee", o.m.bee, 0.367, 0.0);
  if (found) {
    // The limits 0.25 and 0.5 are themselves accepted; 0.6 falls back to 0.367, the same value a
    // bare "bee" gets.
    if (o.m.bee > 0.5 || o.m.bee < 0.25)
      o.m.bee = 0.367;
    // The second parent is a mother queen here, so the mgs form is switched on even if "mgs" was
    // not given. This also changes the default label of that parent.
    r.mgs = true;
    o.method = 3;
    eh.eht_add({.message = "Bee breeding path coefficent " + to_string_real_wp(o.m.bee) +
                           ", second parent is mother queen of drone",
                .etype = ehs_note});
  }
  real("self", o.m.self, std::nullopt, 0.0);
  if (found) {
    // A proportion cannot pass 1, so 1.4 becomes 1.0. A value of 0 is reported but leaves the
    // method as it was.
    if (o.m.self > 1.0)
      o.m.self = 1.0;
    if (o.m.self > 0.0)
      o.method = 3;
    eh.eht_add(
        {.message = "Open pollinated selfing proportion " + to_string_real_wp(o.m.self), .etype = ehs_note});
  }
  logical("reduce", o.m.reduce);
  // The sex-linked inverse is formed from the parent table, which the reduction renumbers.
  if (o.m.reduce && r.xlinkr) {
    eh.eht_add(
        {.message = "\"reduce\" cannot be combined with \"xlinkr\"", .etype = ehs_error, .terminate = true});
    return false;
  }
  logical("sort", o.sort);
  // Presence alone counts, whatever value the member has.
  o.trim = node->member("trim") != nullptr;
  if (o.trim)
    o.sort = true;
  // A bare "skip" means one header line; without the key no line is skipped.
  integer("skip", o.skip, 1);
  return true;
}

// The role labels from the words of the first header line: word 2 the first parent's, word 3 the
// second's. A word is a run of characters coded "A" or above.
void labels_from_header(std::string_view line, pedigree_read_options &r) {
  std::vector<std::string> words;
  std::string w;
  for (const char c : line) {
    // Digits, blanks, commas and quotes sort below "A" and so end a word; the unsigned comparison
    // keeps bytes above 127 inside one. "animal,sire,dam" gives three words, and "Sire1" gives
    // "Sire".
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>('A')) {
      w += c;
    } else if (!w.empty()) {
      words.push_back(w);
      w.clear();
    }
  }
  // The last word has no separator behind it to store it.
  if (!w.empty())
    words.push_back(w);
  // Labels are exactly four characters: "dam" is padded to "dam " and "mother" is cut to "moth".
  auto four = [](std::string s) {
    s.resize(4, ' ');
    return s;
  };
  // A header with too few words keeps the default labels set before the call.
  if (words.size() >= 2)
    r.sire_label = four(words[1]);
  if (words.size() >= 3)
    r.dam_label = four(words[2]);
}

// l_aipeda_setup_pedigree_info: opens the pedigree file, reads its header lines and hands the rest
// to the method dispatch.
void l_aipeda_setup_pedigree_info(error_handler &eh, pedigree_options &o, gtline_data &gd, ainv_mtxs &store,
                                  std::vector<std::string> &names, pedigree_method_result &res) {
  eht_scope scope(eh, "L_AIPEDA_SETUP_PEDIGREE_INFO");
  const std::string name = trimmed(o.name);
  const std::string ext = upper_extension(name);
  i4b unit = 0;
  open_and_check_file(eh, {.new_unit = &unit,
                           .directory = std::nullopt,
                           .stem = name,
                           .form = "formatted",
                           .status = "old",
                           .action = "read"});
  if (eh.terminate || unit == 0)
    return;
  // Closes the unit on each return below, so the unit is valid only until aipedm returns.
  struct closer {
    i4b u;
    ~closer() { io_close(u); }
  } close_at_end{unit};
  if (ext == "GIV" || ext == "GRM") {
    eh.eht_add({.message = "expecting " + name + " to be a pedigree file but found a GRM/GIV file instead",
                .etype = ehs_error,
                .terminate = true});
    return;
  }
  eh.eht_add({.message = "reading pedigree file " + name + ": skipping " + num(o.skip) + " lines",
              .etype = ehs_note});
  pedigree_read_options &r = o.m.read;
  // Defaults first, because the first header line may replace them.
  r.sire_label = "Sire";
  r.dam_label = r.mgs ? "MGS " : "Dam ";
  std::string hline;
  // Leaves the unit at the first pedigree row. With a skip of 0 nothing is read and the default
  // labels stay.
  for (i8b k = 1; k <= o.skip; ++k) {
    const int st = io_read_line(unit, hline);
    if (st == io_end_of_file) {
      // A file that is all header forms nothing: that is an error, not a silent empty pedigree.
      eh.eht_add({.message = "end of file within the header lines of " + name,
                  .etype = ehs_error,
                  .ecode = ehc_io,
                  .terminate = true});
      return;
    }
    if (st != io_ok) {
      eh.eht_add(
          {.message = "error reading from " + name, .etype = ehs_error, .ecode = ehc_io, .terminate = true});
      return;
    }
    // Plain letters in a little-endian two-byte coding have a zero high byte: "AB" is stored as 41
    // 00 42 00 in hexadecimal, so the fourth byte is zero. Reading goes on after the notice.
    if (hline.size() >= 4 && hline[3] == '\0')
      eh.eht_add({.message = "Pedigree file appeast to be in some two-byte coding that may not be handled "
                             "correctly: " +
                             hline.substr(0, 20),
                  .etype = ehs_notice});
    if (k == 1) {
      const std::string t = trimmed(hline);
      eh.eht_add({.message = "pedigree header line: " + t, .etype = ehs_note});
      labels_from_header(t, r);
    }
  }
  if (o.groups >= 1)
    eh.eht_add({.message = "use !LAST qualifier to make sure GROUPS absorbed last", .etype = ehs_notice});
  gd.input_stream = unit;
  aipedm(eh, gd, unit, name, o.m, store, names, res);
}

// Opens the cache file in the job's output folder; a failure is a warning and no file is written.
i4b open_cache_file(error_handler &eh, const std::string &outfolder) {
  std::string path;
  concatenate_file_path(path, outfolder.empty() ? std::nullopt : std::optional<std::string_view>(outfolder),
                        "ainverse.bin");
  io_settings s;
  s.form = io_form::unformatted;
  s.status = io_file_status::unknown; // a step that fails before the write leaves the old file as it was
  s.action = io_action::write;
  i4b unit = 0;
  if (io_open_new_unit(unit, path, s) != io_ok) {
    eh.eht_add({.message = "unable to open file " + path + " (the A-inverse cache file is not written)",
                .etype = ehs_warning,
                .ecode = ehc_io});
    // 0 stands for no cache file; aipeda tests for it before writing and closing.
    return 0;
  }
  return unit;
}

} // namespace

// The groups have no names in the file, so a reader depends on this exact order. `out` must
// already hold the final counts and tables. One status runs through all the writes and decides
// `written`.
void l_aipeda_write_pedigree_info_to_file(error_handler &eh, i4b unit, i8b method, i8b nnz, wp self,
                                          const pedigree_step_output &out, const ainv_mtxs &store,
                                          std::string_view file_name, bool &written, i8b version) {
  eht_scope scope(eh, "L_AIPEDA_WRITE_PEDIGREE_INFO_TO_FILE");
  const i8b n = out.n, mode = out.mode, groups = out.groups, last_component = out.last_component;
  const farray1<i8b> &codes = out.codes, &labels = out.labels;
  i8b status = 0;
  // The writer takes arrays counted from 1, hence the increment before each store.
  auto ints = [](std::initializer_list<i8b> v) {
    farray1<i8b> a;
    a.allocate(1, static_cast<i8b>(v.size()));
    i8b k = 0;
    for (const i8b x : v)
      a(++k) = x;
    return a;
  };
  write_integer_vector(status, unit, true, ints({version, method}));
  write_integer_vector(status, unit, true, ints({n, nnz, mode, groups}));
  farray1<wp> self_v;
  self_v.allocate(1, 1, self);
  write_real_wp_vector(status, unit, true, self_v);
  write_character_scalar(status, unit, true, trimmed(file_name), nullptr, true);
  write_integer_vector(status, unit, true, codes);
  write_integer_vector(status, unit, true, labels);
  // The first and last component numbers, which bound the matrices written next.
  write_integer_vector(status, unit, true, ints({2, last_component}));
  for (i8b c = 2; c <= last_component && !eh.terminate && status == 0; ++c) {
    // Keeps the lookup inside the id table when the component number exceeds NAINV.
    const i8b id = c <= store.NAINV ? store.nainv_ids(c) : 0;
    i8b pos = 0;
    store.amtxs_pos_integer_i8b(id, pos, nullptr, nullptr, &eh);
    if (eh.terminate || pos < 1)
      break;
    store.m(pos).amtx_write_to_file(eh, status, unit, true);
  }
  written = status == 0;
}

void aipeda(error_handler &eh, const communication &comm, json_core &json, const json_value *root,
            ainv_mtxs &store, const pedigree_step_inputs &in, std::vector<std::string> &names,
            pedigree_step_output &out) {
  eht_scope scope(eh, "AIPEDA");
  // Released before the first return, so a job without a pedigree does not keep tables from an
  // earlier call.
  out.codes.deallocate();
  out.labels.deallocate();
  gtline_data gd;
  gtdat_reset_for_clarity(gd, eh, false);
  const json_value *node = root != nullptr ? root->member("pedigree_file") : nullptr;
  if (node == nullptr)
    return;

  pedigree_options o;
  // Files asked by "aif", "giv" and the dominance method go with the job's other files.
  concatenate_file_path(o.m.base_name,
                        in.outfolder.empty() ? std::nullopt : std::optional<std::string_view>(in.outfolder),
                        trimmed(in.base_name));
  o.m.read.keep_quotes = in.no_quote;
  // A misspelt option would leave its default in force and fit another relationship matrix.
  if (!report_unknown_members(eh, node, "pedigree_file",
                              {"name", "repeat", "alpha",  "cskip",  "uppercase", "long",
                               "aif",  "giv",    "make",   "method", "group",     "goffset",
                               "dom",  "xlinkr", "type",   "mgs",    "inbred",    "fgen",
                               "bee",  "self",   "reduce", "sort",   "skip",      "trim"}))
    return;
  if (!read_options(eh, json, node, o))
    return;
  // Set before the error test, so the caller gets these even if the step stops here.
  out.upcase = o.m.read.upcase;
  out.groups = o.groups;
  out.mode = o.mode;
  if (eh.terminate)
    return;
  // Without this an unchosen method would reach aipedm as 0 and take its branch for methods up to
  // 1.
  if (o.method == 0)
    o.method = 3;
  get_value_from_jptr_string_by_key(eh, json, node, "name", o.name);
  if (trimmed(o.name).empty()) {
    report_json_error(eh, {.key = "name",
                           .kind = json_error_missing_key,
                           .etype = ehs_error,
                           .terminate = true,
                           .json = &json,
                           .jptr = node});
    return;
  }

  std::string ext = upper_extension(o.name);
  // A sorted file that is named but absent falls back to its source: "ped.csv.srt" becomes
  // "ped.csv", whose extension is then judged afresh. If "sort" is on, the sorted file is made
  // again.
  if (!file_exists(o.name) && ext == "SRT") {
    std::string stem;
    strip_extension(stem, trimmed(o.name));
    o.name = stem;
    ext = upper_extension(o.name);
  }
  if (o.sort && ext != "SRT") {
    std::string sorted;
    aipsrt(eh, json, root, node, o.name, sorted, {.read = o.m.read, .skip = o.skip, .groups = o.groups});
    if (eh.terminate)
      return;
    // From here the sorted file is the pedigree. The skip count is unchanged, so the same number
    // of header lines is passed over in it, and it is not read as comma separated.
    o.name = sorted;
    ext = upper_extension(o.name);
    o.m.read.csv = false;
    if (o.fgen_given || o.m.read.xlinkr)
      eh.eht_add({.message = std::string("check the 4th (") + (o.fgen_given ? "FGEN" : "XLINK") +
                             ") field of any parent records inserted in the sorted pedigree",
                  .etype = ehs_warning});
  } else if (ext == "TRM" || ext == "SRT") {
    // Reached for an SRT file, or for a TRM file when no sort is asked; the existing result is
    // used as it stands.
    o.m.read.csv = false;
    eh.eht_add({.message = "delete " + trimmed(o.name) + " if you need the !TRIM/SORT action to be repeated",
                .etype = ehs_notice});
  }
  // The extension overrides "type": "ped.csv" is read as comma separated even under ft_text. The
  // test follows the sort so that it judges the file really read.
  if (!o.m.read.csv && ext == "CSV")
    o.m.read.csv = true;

  // The snapshot goes with the job's other files, and only when the job writes files.
  const i4b cache = comm.output_to_file ? open_cache_file(eh, in.outfolder) : 0;
  // Closes the cache on the early returns too; 0 means none was opened.
  struct closer {
    i4b u;
    ~closer() {
      if (u != 0)
        io_close(u);
    }
  } close_cache{cache};

  // The dominance method runs only under the "testmode" run option, and is refused before the
  // pedigree file is opened.
  if (o.method == 5 && !in.testmode) {
    eh.eht_add(
        {.message = "method " + num(o.method) + " is not available", .etype = ehs_error, .terminate = true});
    return;
  }
  // aipedm reads these four as input and may change them: method 4 becomes 3 when there are
  // groups, and last_component grows with the extra matrices registered.
  pedigree_method_result res;
  res.last_component = out.last_component;
  res.mode = o.mode;
  res.method = o.method;
  res.groups = o.groups;
  l_aipeda_setup_pedigree_info(eh, o, gd, store, names, res);
  // Copied before the error test, so the caller sees whatever was formed. The swaps hand over the
  // tables without copying them.
  out.n = res.n;
  out.groups = res.groups;
  out.mode = res.mode;
  out.nrows = res.nrows;
  out.last_component = res.last_component;
  out.codes.swap(res.codes);
  out.labels.swap(res.labels);
  if (eh.terminate)
    return;
  // Comes after the copy above because the writer takes its identities from `out`. A failed write
  // is only a warning, since the matrices are already in the store.
  if (cache != 0) {
    bool written = false;
    l_aipeda_write_pedigree_info_to_file(eh, cache, res.method, res.nnz, o.m.self, out, store, o.name,
                                         written, in.version);
    if (eh.terminate)
      return;
    if (!written)
      eh.eht_add({.message = "unable to write the A-inverse cache file ainverse.bin",
                  .etype = ehs_warning,
                  .ecode = ehc_io});
  }
  eh.eht_add({.message = "PEDIGREE [" + trimmed(o.name) + "] has " + num(out.n) + " identities, " +
                         num(res.nnz) + " non zero elements",
              .etype = ehs_note});
  // After a reduction res.parents holds the renumbering, so the listing takes listing_parents, the
  // parents in the new codes, when that table was made.
  if (o.m.listing > 0)
    l_aipeda_write_diagonal_ainverse(
        eh,
        {.listing = o.m.listing,
         .xlinkr = o.m.read.xlinkr,
         .n = out.n,
         .groups = out.groups,
         .F = &res.F,
         .F_x = &res.F_x,
         .last_component = out.last_component,
         .parents = res.listing_parents.allocated() ? &res.listing_parents : &res.parents,
         .mode = out.mode,
         .nrows = out.n,
         .labels = &out.labels,
         .root = o.m.base_name},
        store);
}

} // namespace ondrel
