/*
 * Loads a marker file into a matrix of packed codes, one column per genotype. getmarkers copies
 * the options, fixes the storage width, key mode and expected genotype count, then lets run open
 * the file, settle the marker count and read the records. The marker count must be known before
 * the words per column can be computed, and so before the matrix is allocated. All steps share one
 * marker_reader, which carries the stream, the current line and the error handler; after a step
 * that can fail, the terminate flag decides whether to go on.
 */
#include "job/markers/getmarkers.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/data/level_coding.hpp"
#include "job/markers/marker_reader.hpp"
#include "json_access/marker_data_type.hpp"
#include "model_description/directives/gtline.hpp"
#include "model_description/directives/inintr.hpp"
#include "model_description/term_names.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <vector>

namespace ondrel {

namespace {

void read_error(marker_reader &rd) {
  rd.eh.eht_add({.message = "unable read from the GRR file " + rd.file, .etype = ehs_error, .ecode = ehc_io,
                 .terminate = true});
}

// Storage mode: code width, codes per word, missing code and code step.
void set_storage(marker_data &md, i8b smode) {
  // Requests 4 and 17 upwards keep one 32-bit value per word, 9 to 16 take 16-bit codes, 2 takes
  // 2-bit codes, and the rest, 0 included, fall to 8-bit codes.
  if (smode == 4 || smode >= 17) {
    md.smode = 32;
    md.values_per_word = 1;
  } else if (smode >= 9) {
    md.smode = 16;
    md.values_per_word = 2;
    md.levels = 65001;
  } else if (smode == 2) {
    md.smode = 2;
    md.values_per_word = 16;
    md.levels = 3;
  } else {
    md.smode = 8;
    md.values_per_word = 4;
    md.levels = 201;
  }
  // The step divides 2 by the number of intervals between levels: 1 for 3 levels, 0.01 for 201.
  // The 32-bit mode has no code step set here.
  if (md.smode != 32)
    md.step = 2.0f / static_cast<rp>(md.levels - 1);
}

// The label line: the position of the separator before the labels, -1 at the end of input; the
// label kind becomes 4 when a label holds anything but digits.
i8b l_getmkrlabkey(marker_reader &rd) {
  if (!rd.next_line())
    return -1;
  const std::string &line = rd.gd.line;
  const std::size_t at = first_separator(line);
  if (at == std::string::npos) {
    rd.eh.eht_add({.message = "failed to parse GRR Label Line: " + trimmed_text(line.substr(0, 50)),
                   .etype = ehs_error, .terminate = true});
    return 0;
  }
  // Positions are 1-based from here on, while find works from 0; hence the + 1 on each result.
  i8b p = static_cast<i8b>(at) + 1;
  const char s = rd.at(p);
  // Each pass moves p to the separator that ends one skipped field. In "id,aa,bb,m1" with cskip 2,
  // p goes 3, 6, 9, and the labels start at 10. Two separators with at most blanks between them
  // count as an empty field.
  for (i8b f = 1; f <= rd.in.options.cskip; ++f) {
    i8b q = p + 1;
    while (q < rd.line_length() && rd.at(q) == ' ')
      ++q;
    if (rd.at(q) == s) {
      p = q;
      continue;
    }
    const std::size_t next = line.find(s, static_cast<std::size_t>(q));
    p = next == std::string::npos ? rd.line_length() : static_cast<i8b>(next) + 1;
  }
  // The test looks at no more than 100 characters after p, passing over separators and blanks; the
  // first other non-digit settles the kind as text.
  if (p < rd.line_length()) {
    const i8b last = std::min(p + 100, rd.line_length() - 1);
    for (i8b q = p + 1; q <= last; ++q) {
      const char c = rd.at(q);
      if (c == s || c <= ' ')
        continue;
      if (c < '0' || c > '9') {
        rd.md.label_mode = 4;
        break;
      }
    }
  }
  return p;
}

// Numeric labels after position p.
void l_getmkrlabi(marker_reader &rd, i8b p) {
  marker_data &md = rd.md;
  std::vector<i8b> labels;
  i8b q = p + 1;
  for (;;) {
    // A label record can span several lines. When this one is used up, the next piece is read and
    // scanning restarts at its first character.
    if (q >= rd.line_length()) {
      if (!rd.next_piece())
        break;
      q = 1;
    }
    i8b iv = 0;
    wp rv = 0.0;
    inintr(rd.eh, rd.in.echo, q, iv, rv, nullptr, &rd.gd, rd.file);
    // A value of 0 or less ends the list and is not stored, so numeric labels are positive.
    if (rd.eh.terminate || iv <= 0)
      break;
    labels.push_back(iv);
  }
  const auto n = static_cast<i8b>(labels.size());
  std::string text = itext(n) + " Marker/Regressor labels found";
  if (n > 0)
    text += ": " + itext(labels.front()) + " ... " + itext(labels.back());
  note(rd.eh, text);
  md.marker_numbers.allocate(1, n);
  std::copy(labels.begin(), labels.end(), md.marker_numbers.begin());
  md.markers = n;
}

// Text labels after position p, separated by the character at p; each cut to 19 characters.
void getmkrlabb(marker_reader &rd, i8b p) {
  eht_scope scope(rd.eh, "GETMKRLABB");
  marker_data &md = rd.md;
  const char s = rd.at(p);
  std::vector<std::string> labels;
  i8b q = p;
  for (;;) {
    if (q >= rd.line_length()) {
      if (!rd.next_piece())
        break;
      q = 1;
    }
    // A run of separators counts as one, so empty labels are not counted. If the run reaches the
    // end of the line, the loop goes back for the next piece.
    while (q < rd.line_length() && rd.at(q) == s)
      ++q;
    if (q >= rd.line_length())
      continue;
    const std::string_view rest(rd.gd.line.data() + q - 1, static_cast<std::size_t>(rd.line_length() - q));
    const std::size_t i = rest.find(s);
    if (i != std::string_view::npos) {
      labels.emplace_back(rest.substr(0, std::min<std::size_t>(i, 19)));
      q += static_cast<i8b>(i) + 1;
      continue;
    }
    // Text with no separator after it is the last label of this line. Blank text ends the list.
    const std::string last = trimmed_text(rest);
    if (last.empty())
      break;
    labels.push_back(last.substr(0, 19));
    if (!rd.gd.record_pending)
      break;
    // Marks the line as used up, so the next pass fetches the continuation.
    q = rd.line_length();
  }
  const auto n = static_cast<i8b>(labels.size());
  std::string text = to_string_integer_i8b(n, 12) + " Marker labels found";
  if (n >= 2)
    text += "; Marker labels " + trimmed_text(labels.front()) + " ... " + trimmed_text(labels.back());
  note(rd.eh, text);
  md.marker_labels.allocate(1, n);
  std::move(labels.begin(), labels.end(), md.marker_labels.begin());
  md.markers = n;
}

// The order matters: a method of 0 may become 4 first, methods 1 to 3 then merge into 3, and the
// offset is held below the resulting method. Method 1 with a given offset of 3 ends as method 3,
// offset 2.
void adjust_options(marker_data &md, const marker_file_options &o) {
  if (md.fbb >= 1 && md.method == 0)
    md.method = 4;
  if (md.fbb >= 81)
    md.fbb = 50;
  if (md.method >= 1 && md.method <= 3)
    md.method = 3;
  if (o.mdfoffset_given && md.mdfoffset >= md.method)
    md.mdfoffset = md.method - 1;
  if (md.psd_or_nsd == 0 && md.centre == -999)
    md.psd_or_nsd = 1;
}

// The genotype factor: with numeric keys, a factor of that name declared alphanumeric takes its class
// names from the file.
void genotype_factor(marker_reader &rd, i8b &capacity) {
  const marker_factor_tables &f = rd.in.factors;
  const std::string name = trimmed_text(rd.in.options.gidname);
  const i8b g = get_factor_id(f.NFACT, f.FACTOR, name);
  if (g < 1)
    return;
  const auto at = static_cast<std::size_t>(g - 1);
  // A factor beyond the end of the kinds table counts as not alphanumeric and only draws the
  // advice below.
  const i2b kind = at < f.kinds.size() ? f.kinds[at] : i2b{0};
  if (kind <= 0) {
    note(rd.eh, "declare factor \"" + name +
                    "\" !A with an appropriate size and Ondrel will impute class names from the .grr file");
    return;
  }
  rd.key_mode = marker_key_mode::text;
  rd.genotype_factor = g;
  // The declared size of the factor can raise the expected genotype count but does not lower it.
  if (at < f.FLEVEL.size())
    capacity = std::max(capacity, f.FLEVEL[at]);
  note(rd.eh, "class names for factor \"" + name + "\" are initialized from the .grr file");
}

// The key of the genotype just read becomes the next class name of the genotype factor.
void store_key(marker_reader &rd) {
  const marker_level_store &s = rd.in.labels;
  if (s.FLLKEY == nullptr || s.FCTRLL == nullptr || s.capacity == nullptr)
    return;
  const auto g = static_cast<std::size_t>(rd.genotype_factor - 1);
  // Without an entry in factor_field, the factor number itself serves as the field.
  const i8b field = g < s.factor_field.size() ? s.factor_field[g] : rd.genotype_factor;
  newalpha(rd.eh, rd.key, *s.FLLKEY, field, *s.FCTRLL, *s.capacity, s.field_factor_slot, rd.in.label_length);
}

// The label line, or the count without one, and the notices when it disagrees with "markers".
bool marker_count(marker_reader &rd) {
  marker_data &md = rd.md;
  const i8b m0 = rd.in.options.markers;
  md.markers = m0;
  if (rd.in.options.header == 1) {
    const i8b p = l_getmkrlabkey(rd);
    // When reading the line itself terminated (p = -1), no second message is added. A plain end of
    // input and a line without a separator both go on to the read error.
    if (rd.eh.terminate && p != 0)
      return false;
    if (p <= 0) {
      read_error(rd);
      return false;
    }
    note(rd.eh, "GRR Header line begins: " + rd.gd.line.substr(0, 40));
    if (md.label_mode == 4)
      getmkrlabb(rd, p);
    else
      l_getmkrlabi(rd, p);
    if (rd.eh.terminate)
      return false;
  } else {
    // The assumed 1000 is flagged so that run can drop surplus marker numbers after the data are
    // read.
    if (md.markers <= 0) {
      md.markers = 1000;
      rd.count_assumed = true;
      note(rd.eh, "please indicate the expected number of regressors (markers)", ehs_notice);
    }
    md.marker_numbers.allocate(1, md.markers);
    for (i8b k = 1; k <= md.markers; ++k)
      md.marker_numbers(k) = k;
    return true;
  }
  const i8b m = md.markers;
  // With 500 labels in the header, a request for 200 uses the first 200, one for 600 uses 500, and
  // none given uses all 500. Only the count is lowered here; the label arrays keep their length.
  if (m0 != m) {
    note(rd.eh, "the header line indicates there are " + itext(m) + " regressors in the file", ehs_notice);
    if (m0 > 0 && m0 < m) {
      note(rd.eh, "using the first " + itext(m0) + " of the regressors that appear to be in the file",
           ehs_notice);
      md.markers = m0;
    } else if (m0 > m) {
      note(rd.eh, "using the " + itext(m) + " regressors that appear to be in the file", ehs_notice);
    }
  }
  return true;
}

// Reads every genotype record. The code matrix gains one zeroed column per record inside its
// reserved room (a column zeroed just before it is filled stays in cache, and room never reached is
// never touched); past the room it grows geometrically.
void read_genotypes(marker_reader &rd) {
  marker_data &md = rd.md;
  const i8b words = md.rdata.extent(1);
  // Past the room a record is read aside first, so that the end of the input grows nothing.
  std::vector<i8b> aside;
  for (rd.r = 1;; ++rd.r) {
    // Capacity is counted in words, so record r fits while r full columns do.
    if (rd.r * words <= static_cast<i8b>(md.rdata.storage().capacity())) {
      md.rdata.resize_columns(rd.r);
      if (l_getmkrdata(rd, md.rdata.column(rd.r)) || rd.eh.terminate)
        break;
    } else {
      aside.assign(static_cast<std::size_t>(words), 0);
      if (l_getmkrdata(rd, aside.data()) || rd.eh.terminate)
        break;
      // Room for 10000 columns becomes 20000 at record 10001; the minimum of 16 covers a start
      // with little or no room.
      farray_detail::grow_storage(md.rdata.storage(),
                                  static_cast<std::size_t>(std::max<i8b>(2 * (rd.r - 1), 16) * words));
      md.rdata.resize_columns(rd.r);
      // The column address is taken after the growth, which may have moved the storage.
      std::copy(aside.begin(), aside.end(), md.rdata.column(rd.r));
    }
    if (rd.genotype_factor > 0) {
      store_key(rd);
      if (rd.eh.terminate)
        break;
    }
  }
  // r is the number of the record that was not completed, so one less is kept and its unused
  // column is cut off.
  md.ids = rd.r - 1;
  md.rdata.resize_columns(md.ids);
}

void run(marker_reader &rd, i8b capacity) {
  const marker_file_options &o = rd.in.options;
  marker_data &md = rd.md;

  if (io_open_existing(rd.stream, rd.file) != io_ok) {
    rd.stream = -1;
    rd.eh.eht_add({.message = "failed to open GRR file " + rd.file, .etype = ehs_error, .ecode = ehc_io,
                   .terminate = true});
    return;
  }
  md.label_mode = 1;
  rd.first_line = true;
  for (i8b k = 1; k <= o.skip; ++k)
    if (io_skip_line(rd.stream) != io_ok) {
      read_error(rd);
      return;
    }
  if (!marker_count(rd))
    return;

  // Rounds up: 10 markers at 4 per word need 3 words.
  rd.words = (md.markers + md.values_per_word - 1) / md.values_per_word;
  // The values per word are a power of two, so the trailing zero count is its logarithm: 4 gives
  // 2, 16 gives 4.
  rd.word_shift = std::countr_zero(static_cast<std::uint64_t>(md.values_per_word));
  // A provisional figure; read_genotypes replaces it with the number of records read.
  md.ids = capacity;
  // Starts with no columns but at least one row, so that the column length used for growth is not
  // 0.
  md.rdata.allocate(1, std::max<i8b>(rd.words, 1), 1, 0);
  reserve_large(md.rdata.storage(), static_cast<std::size_t>(md.rdata.extent(1) * capacity));
  if (rd.in.echo)
    io_write_line(rd.in.res_unit, " Start of marker data");
  read_genotypes(rd);
  // Closing comes before the terminate test so that a failed read releases the stream too; -1
  // tells getmarkers that nothing is left to close.
  io_close(rd.stream);
  rd.stream = -1;
  if (rd.eh.terminate)
    return;
  if (rd.count_assumed && md.marker_numbers.ubound() > md.markers)
    md.marker_numbers.resize_upper(md.markers);

  const std::string name = trimmed_text(rd.file);
  if (md.smode == 32)
    note(rd.eh, "data for " + itext(md.ids) + " genotypes and " + itext(md.markers) + " regressors read from " +
                    name);
  else
    note(rd.eh, "marker data [0/1/2] for " + itext(md.ids) + " genotypes and " + itext(md.markers) +
                    " markers read from " + name);
  marker_summaries(rd);
}

} // namespace

std::string itext(i8b v) {
  return to_string_integer_i8b(v);
}

// Comma outranks tab and tab outranks blank, wherever they stand: "geno id,m1" gives the comma at
// index 7, not the blank at 4. The index is 0-based.
std::size_t first_separator(const std::string &line) {
  for (const char c : {',', '\t', ' '})
    if (const std::size_t at = line.find(c); at != std::string::npos)
      return at;
  return std::string::npos;
}

void note(error_handler &eh, const std::string &text, i8b severity) {
  eh.eht_add({.message = text, .etype = severity});
}

bool marker_reader::next_line() {
  i8b end = 0;
  gtline(eh, in.echo, gd, stream, in.include_name, end);
  return end == 0 && !eh.terminate;
}

// A line read here that does not continue the record already belongs to the next one. It is
// flagged as held, and the caller sees the end of its own record.
bool marker_reader::next_piece() {
  if (!gd.record_pending || !next_line())
    return false;
  if (gd.record_continued)
    return true;
  line_held = true;
  return false;
}

void getmarkers(error_handler &eh, const getmarkers_inputs &in, marker_data &md, i8b &leading_fields) {
  // Clears results left from an earlier call before the reader takes its reference to md.
  md = marker_data{};
  eht_scope scope(eh, "GETMARKERS");
  leading_fields = 0;
  const marker_file_options &o = in.options;
  marker_reader rd(eh, in, md);
  gtdat_reset_for_clarity(rd.gd, eh);
  rd.file = o.name;
  rd.range1 = o.range1;
  rd.range2 = o.range2;

  md.markers = o.markers;
  md.method = o.method;
  md.mdfoffset = o.mdfoffset;
  md.centre = o.centre;
  md.psd_or_nsd = o.psd || o.nsd ? 1 : 0;
  md.fbboffset = o.fbboffset;
  md.fbb = o.fbb;
  md.rtmethod = o.rtmethod;
  md.save = o.save;
  md.pev = o.pev;
  md.gscale = o.gscale;
  md.snpname = o.snpname;
  md.gidname = o.gidname;

  rd.key_mode = o.nokey ? marker_key_mode::none
                : in.label_length >= 25 ? marker_key_mode::text
                                        : marker_key_mode::numeric;
  set_storage(md, o.smode);
  adjust_options(md, o);
  // A given count is the starting point, which the genotype factor may raise. If neither yields
  // one, the pedigree size applies, with a floor of 10000.
  i8b capacity = o.ids;
  if (rd.key_mode == marker_key_mode::numeric)
    genotype_factor(rd, capacity);
  if (capacity <= 0)
    capacity = std::max<i8b>(in.pedigree_ids, 10000);

  // Large reservations and later growth can both run out of memory; the exception becomes an error
  // entry carrying the planned size in words.
  try {
    run(rd, capacity);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = capacity * std::max<i8b>(rd.words, 1)});
  }
  // Reached with an open stream when run returned early or an allocation failed between opening
  // and closing.
  if (rd.stream >= 0)
    io_close(rd.stream);
  gtdat_reset_for_clarity(rd.gd, eh, true);
}

} // namespace ondrel
