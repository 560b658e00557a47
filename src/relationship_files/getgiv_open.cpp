/*
 * Opens a relationship-matrix file and consumes its header, leaving the unit placed for a body
 * reader. l_open_grm_file comes first: it picks text or binary from the extension, may fall back
 * to a GRM-family file and updates the dense code. l_getgiv_process_file_header then takes that
 * unit and code through the text or the binary route, which may change the code again and hands
 * over a matrix element it had to consume. Failures travel through the error handler, so a caller
 * tests its terminate flag after each step.
 */
#include "relationship_files/getgiv_open.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/ox_dpoptn.hpp"
#include "model_description/directives/ox_option.hpp"

#include <cmath>

namespace ondrel {

void l_prefix_filename(std::string &result, std::optional<std::string_view> file_name) {
  result = file_name ? "the file " + trimmed_text(*file_name) : std::string("file");
}

void report_grm_read_error(error_handler &eh, std::string_view file_name, std::optional<i8b> line,
                           std::optional<i4b> id) {
  std::string text;
  l_prefix_filename(text, file_name);
  // Inserted afterwards because l_prefix_filename overwrites its result.
  text.insert(0, "unable to read from ");
  if (line)
    text += ", attempting to read line " + to_string_integer_i8b(*line);
  eh.eht_add({.message = text, .ecode = ehc_io_error, .id = id});
}

namespace {

// Opens `path` in the mode its lower-cased extension chooses; false when the open failed (the file
// utility has then added its "unable to open file " error, not terminating). An rg extension opens
// nothing: the direct-access reader takes the file by name.
bool open_by_extension(error_handler &eh, i4b &stream, std::string_view path, std::string_view ext,
                       i8b &dense, bool &direct) {
  // Only the first two letters count, so "sgiv" and "sgrm" open alike. Plain "giv" and "grm" match
  // no branch and keep the caller's code: 3 to 5 opens unformatted, other codes open as text.
  const std::string_view two = ext.substr(0, 2);
  bool binary = dense >= 3 && dense <= 5;
  if (two == "dg") {
    dense = 4;
    binary = true;
  } else if (two == "bg" || two == "sg") {
    dense = 3;
    binary = true;
  } else if (two == "rg") {
    dense = 3;
    direct = true;
    return true;
  }
  // The return value is read off the unit, so a number left from before must not pass for an open
  // file.
  stream = -1;
  open_and_check_file(eh, {.new_unit = &stream,
                           .stem = path,
                           .form = binary ? "unformatted" : "formatted",
                           .status = "old",
                           .action = "read",
                           .terminate = false});
  return stream >= 0;
}

// Expects lower case. One letter of any kind may stand before "giv".
bool is_giv_family(std::string_view ext) {
  return ext == "giv" || (ext.size() == 4 && ext.substr(1) == "giv");
}

} // namespace

void l_open_grm_file(error_handler &eh, i4b &stream, std::string_view file_name, i8b &dense,
                     bool *substituted, i8b *save_code, bool *direct_access) {
  eht_scope scope(eh, "L_OPEN_GRM_FILE");
  stream = -1;
  i8b save = save_code ? *save_code : 0;
  bool substitution = false, direct = false;
  const std::string_view name = rtrim_view(file_name);
  std::string stem, ext;
  split_file_path(name, nullptr, &stem, &ext);
  ext = trimmed_text(ext);

  // The stream stays -1 on this path, so the check at the end adds its terminating error to this
  // internal one.
  if (ext.size() <= 2) {
    eh.eht_add({.message = "was not expecting to get here with a file extension of: \"" + ext +
                           "\", taken from filename: " + std::string(name),
                .etype = ehs_internal});
  } else {
    // Only the extension is lowered; the path given to the open keeps its letter case.
    to_lower_case(ext);
    if (!open_by_extension(eh, stream, name, ext, dense, direct)) {
      // The failed open's error is the latest message. Its index is taken now, before further
      // messages move the count, so that it can be turned into a note below.
      const i8b failed_open = eh.message_count;
      // The code here is already the one the extension chose: a missing "sgiv" saves 3, "dgiv" 4,
      // "bgiv" 3 + 1 = 4, and plain "giv" with code 0 saves 2.
      save = dense < 3 ? 2 : dense;
      if (ext == "bgiv")
        save += 1;
      // The named file's layout does not bind a substitute: "grm" opens as text to be detected,
      // the other three extensions set their own code.
      dense = 0;
      std::string tried;
      if (is_giv_family(ext)) {
        // Set before the search, so the flag is true even when no substitute is found.
        substitution = true;
        // The substitute sits beside the named file: another folder's matrix of the same base name
        // would be an unrelated one.
        const std::size_t slash = name.rfind('/');
        const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                                 : name.substr(0, slash + 1));
        for (const std::string_view e : file_ext) {
          tried.append("/").append(e);
          const std::string candidate = folder + stem + "." + std::string(e);
          io_inquiry q;
          if (io_inquire_file(candidate, q) != io_ok || !q.exists)
            continue;
          if (open_by_extension(eh, stream, candidate, e, dense, direct) && failed_open >= 1) {
            // The job reads the substitute: the failed open is no error of the job.
            eh.eht_adjust({.message = "unable to open file " + std::string(name) + ", reading " + candidate +
                                      " instead",
                           .etype = ehs_note,
                           .index = failed_open});
          }
          // The search ends at the first file that exists, opened or not: a "grm" that cannot be
          // opened is not passed over for an "sgrm".
          break;
        }
      }
      // The list is built as "/grm/sgrm", hence the dropped first character. It is empty for a
      // GRM-family name, which has no substitutes.
      if (stream < 0 && !direct && !tried.empty())
        eh.eht_add({.message = "or find a matching " + tried.substr(1) + " file", .etype = ehs_continuation});
    }
  }

  if (substituted)
    *substituted = substitution;
  if (save_code)
    *save_code = save;
  if (direct_access)
    *direct_access = direct;
  // Without the flag a caller cannot learn that the file must be read by name, so an rg extension
  // is an error for it.
  if (direct && !direct_access)
    eh.eht_add({.message = "was not expecting a .rgrm extension on " + std::string(file_name),
                .etype = ehs_error,
                .terminate = true});
  if (stream < 0 && !direct)
    eh.eht_add(
        {.message = "error processing " + std::string(file_name), .etype = ehs_error, .terminate = true});
}

namespace {

int read_header_line(i4b stream, std::string &line) {
  const int st = io_read_line(stream, line);
  if (st == io_ok && static_cast<iwb>(line.size()) > grm_header_line_length)
    line.resize(static_cast<std::size_t>(grm_header_line_length));
  return st;
}

// A line holding just a carriage return counts as blank too.
bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The filler that stands for a value the first data line does not hold.
constexpr wp header_filler = -987.0;
// Doubles near 987 lie 2^-43 apart, so this tolerance admits -987 itself and no neighbour.
bool is_filler(wp x) {
  return std::abs(x - header_filler) <= 0x1p-53;
}

void text_header(error_handler &eh, i4b stream, i8b skip, i8b &dense, i8b &group, wp &ldet,
                 grm_header_handover &out, std::string_view label, std::string_view file_name,
                 std::string &line) {
  eh.eht_add({.message = "reading " + trimmed_text(file_name) + " skipping " + to_string_integer_i8b(skip) +
                         " header lines",
              .etype = ehs_continuation});
  for (i8b i = 1; i <= skip; ++i) {
    // A failed read only leaves the loop; the read after the loop tests again and reports.
    if (read_header_line(stream, line) != io_ok)
      break;
    if (line.find("!GROUP") != std::string::npos)
      group = ox_option(eh, line, "!GRO!gro", 4, 0);
    if (line.find("!LDET") != std::string::npos)
      ldet = ox_dpoptn(eh, line, "!LDE!lde", 4, missing_value);
    if (eh.terminate)
      return;
  }
  if (read_header_line(stream, line) != io_ok) {
    report_grm_read_error(eh, file_name, {}, 1);
    return;
  }
  if (line.find('!') != std::string::npos) {
    ldet = ox_dpoptn(eh, line, "!LDE!lde", 4, missing_value);
    if (!eh.terminate && line.find("!GROUP") != std::string::npos)
      group = ox_option(eh, line, "!GRO!gro", 4, 0);
    if (eh.terminate)
      return;
  }
  // A value anywhere on the line makes it the first data line, however far to the right it stands.
  while (blank_line(line)) {
    if (read_header_line(stream, line) != io_ok) {
      report_grm_read_error(eh, file_name, {}, 2);
      return;
    }
  }

  const std::string shown = trimmed_text(std::string_view(line).substr(0, 100));
  // The fillers let a read of four values succeed on a line with fewer. "1 1 0.98" gives 1, 1,
  // 0.98, -987, so v[3] is the first filler and the count is 3; "1.02" has a filler in v[1] and
  // counts 1.
  const std::string tmp_line = shown + " -987. -987. -987. -987.";
  wp v[4] = {header_filler, header_filler, header_filler, header_filler};
  if (read_list(tmp_line, {v[0], v[1], v[2], v[3]}) != fmt_ok) {
    eh.eht_add({.message = "unexpected error trying to read from TMP_LINE", .etype = ehs_internal});
    eh.eht_add({.message = "the first data line of " + trimmed_text(file_name) + " begins: " + shown,
                .etype = ehs_continuation});
    return;
  }
  // A negative code already says the layout, so nothing is counted. The count stays 0, and
  // l_getgiv_read_grm then reads a packed triangle, not a diagonal.
  if (dense == 0) {
    out.value_count = is_filler(v[1]) ? 1 : is_filler(v[2]) ? 2 : is_filler(v[3]) ? 3 : 4;
    if (out.value_count == 3 && v[0] == 1.0 && v[1] == 1.0) {
      if (label == ".GIV")
        eh.eht_add({.message = "reading SPARSE format " + std::string(label) + " file beginning: " + shown,
                    .etype = ehs_continuation});
      // The code stays 0, which means sparse to the caller. The third value is handed over because
      // its line has been consumed.
      out.first_flag = true;
      out.first_value = v[2];
      return;
    }
  }
  if (label == ".GIV")
    eh.eht_add({.message = "reading DENSE format " + std::string(label) + " file beginning " + shown,
                .etype = ehs_continuation});
  // Records the detected layout for the caller, which chooses the body reader by this code.
  dense = -1;
  out.first_flag = true;
  out.first_value = v[0];
}

template <class R> bool read_real(i4b stream, wp &x) {
  R r{};
  if (io_record_read(stream, io_bytes_out(r)) != io_ok)
    return false;
  x = static_cast<wp>(r);
  return true;
}

// Record 1 is a lead record only when it holds exactly A(1,1) and the log-determinant, or these and
// a group count in 0..31999: a first row that merely has two or more values is no lead record.
void binary_header(error_handler &eh, i4b stream, i8b &dense, i8b &group, wp &ldet, grm_header_handover &out,
                   std::string_view file_name) {
  const bool single = dense == 3;
  const iwb p = single ? 4 : 8;
  iwb length = 0;
  const int st = io_record_begin(stream, length);
  eh.eht_add({.message = "reading " + trimmed_text(file_name) + " as " + (single ? "Single" : "Double") +
                         " precision binary file",
              .etype = ehs_continuation});
  // Lead records have 8 or 16 bytes in single precision and 16 or 24 in double. Since 16 fits
  // both, the precision comes from the dense code, not from the length.
  if (st == io_ok && (length == 2 * p || length == 2 * p + 8)) {
    wp a = 0.0, b = 0.0;
    i8b g = 0;
    bool ok = single ? read_real<rp>(stream, a) && read_real<rp>(stream, b)
                     : read_real<wp>(stream, a) && read_real<wp>(stream, b);
    const bool with_group = length == 2 * p + 8;
    // In single precision a first row of four values also has 16 bytes; the range test on the last
    // 8 is what tells it from a group count.
    if (ok && with_group)
      ok = io_record_read(stream, io_bytes_out(g)) == io_ok && g >= 0 && g <= 31999;
    // Group, log-determinant and handover are set only after the record has ended properly, so a
    // rejected record leaves the caller's values as they were.
    if (ok && io_record_end(stream) == io_ok) {
      if (with_group)
        group = g;
      ldet = b;
      out.first_flag = true;
      out.first_value = a;
      return;
    }
  }
  // Reached after every rejection: the body reader starts again at record 1, and first_flag is
  // still false, so no element counts as read.
  io_rewind(stream);
}

} // namespace

void l_getgiv_process_file_header(error_handler &eh, i4b stream, i8b skip, i8b &dense, i8b &group, wp &ldet,
                                  grm_header_handover &out, std::string_view label,
                                  std::string_view file_name, std::string &line) {
  eht_scope scope(eh, "L_GETGIV_PROCESS_FILE_HEADER");
  // Emptied first, so codes that need no header step return with nothing marked as read.
  out = {};
  if (dense <= 0)
    text_header(eh, stream, skip, dense, group, ldet, out, label, file_name, line);
  else if (dense >= 3 && dense <= 5)
    binary_header(eh, stream, dense, group, ldet, out, file_name);
}

} // namespace ondrel
