/*
 * Runs one exchange with a user's program: aidown checks its inputs, writes the parameters to the
 * .own file, starts the program, waits for it, and parses the .gdg reply into theta, control and
 * the matrices. The steps depend on this order, because the old reply must be gone before the
 * program starts and the new one is opened only after a clean exit. names_of gives both files
 * their paths, and gdg_reader carries the unit and current line through the parsing functions.
 * Failures are recorded in the error handler and end the exchange at that point.
 */
#include "engine/structures/aidown.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace ondrel {

namespace {

constexpr i8b kind_packed = 9;
constexpr i8b kind_diagonal = 8;
// The letter is the character 65 + byte, so 190 gives 255, the last code that fits in one byte.
constexpr i8b largest_letter_byte = 190;
constexpr int real_width = 14, reals_per_line = 6, integer_width = 5;

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

void fail(error_handler &eh, const std::string &text) {
  // Recording the error does not leave the calling function; callers follow it with their own
  // return.
  eh.eht_add({.message = text, .etype = ehs_error, .terminate = true});
}

// The exchange's file names.
struct exchange_names {
  std::string folder;   // empty: the working directory
  std::string argument; // base name + letter, what the program is given
  std::string own, gdg; // paths
};

// The first blank-delimited word of the command (the end of the text counts as a blank).
std::string program_of(std::string_view command) {
  // With no blank, find gives npos and substr takes the whole text. A command that starts with a
  // blank gives an empty name, which aidown rejects.
  const std::size_t blank = command.find(' ');
  return std::string(command.substr(0, blank));
}

exchange_names names_of(std::string_view stem, char letter) {
  std::string path(stem);
  const std::size_t slash = path.rfind('/');
  // For "dir/job.asd" and letter A, base is 4 and the dot sits at 11 - 4 = 7, so the path becomes
  // "dir/jobA", the folder "dir" and the argument "jobA". The length test of 5 comes first because
  // size() - 4 is unsigned and would wrap on shorter text.
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // A three-letter extension of the base name is dropped.
  if (path.size() >= 5 && path.size() - 4 >= base && path[path.size() - 4] == '.')
    path.resize(path.size() - 4);
  path += letter;
  exchange_names x;
  if (slash != std::string::npos)
    x.folder = slash == 0 ? "/" : path.substr(0, slash);
  // The folder is left out because the program is started inside it, while own and gdg keep it for
  // use from the caller's own working directory.
  x.argument = path.substr(base);
  x.own = path + ".own";
  x.gdg = path + ".gdg";
  return x;
}

// The .own file's text.
std::string own_text(fspan1<const wp> theta, i8b m, i8b control, i8b n, const std::string &program,
                     const std::string &gdg) {
  std::string out;
  // Three of the four fields are filled; the fourth, the form code, appears only in the program's
  // reply.
  write_formatted("(4I5)", {n, m, control}, out);
  std::vector<double> values(theta.data(), theta.data() + std::max<i8b>(m, 0));
  // With no parameters an empty line still holds their place, as the reader also consumes one line
  // for zero values.
  if (values.empty())
    out += '\n';
  else
    write_formatted("(6D14.7)", values, out);
  const std::string p = program + " ";
  out += "\n";
  out += " This file was written by Ondrel for reading by your program " + p + "\n";
  out += " Ondrel writes this file, runs " + p + "and then reads " + gdg + "\n";
  out += " which it presumes you have written in the following format:\n";
  out += " The first lines should agree with the top of this file\n";
  out += " specifying the order of the matrices         (" + format_text("I5", {n}) + ")\n";
  out += std::string(11, ' ') + " the number of variance parameters (" + format_text("I5", {m}) + ")\n";
  out += std::string(5, ' ') + " and a control parameter you can specify (" + format_text("I5", {control}) +
         ").\n";
  out += " These are written in (3I5 ) format. They are followed by\n";
  out += " the list of variance parameters written in (6D14.7) format.\n";
  out += " Follow this with " + format_text("I5", {m + 1}) + " matrices written in (6D14.7) format.\n";
  out += " These are to be each of " + num(packed_length(n)) + " elements being lower triangle\n";
  out += " row-wise of the G matrix and its derivatives with respect to\n";
  out += " the parameters in turn.";
  return out;
}

// Runs the program in `folder` with the one argument; an empty text when it ran and exited with 0,
// else what went wrong.
std::string run_program(const std::string &program, const exchange_names &x) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return std::strerror(rc);
  // Set-up errors collect in rc instead of returning at once, so the file actions are destroyed on
  // each path after their initialisation.
  int rc = 0;
  if (!x.folder.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, x.folder.c_str());
  // The library's own files are close-on-exec; a host's open files are not passed on either.
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // argv needs writable char pointers, so both strings are copied into locals that outlive the
  // spawn call.
  std::string p = program, a = x.argument;
  char *argv[] = {p.data(), a.data(), nullptr};
  pid_t pid = 0;
  if (rc == 0)
    rc = posix_spawnp(&pid, p.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return std::strerror(rc);
  int status = 0;
  // A signal caught by this process can interrupt the wait with EINTR; the wait is then repeated,
  // since giving up would leave the child unreaped and its reply perhaps half written. There is no
  // time limit.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return std::strerror(errno);
  if (WIFSIGNALED(status))
    return "signal " + num(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "exit status " + num(WEXITSTATUS(status));
  return {};
}

io_settings io_settings_for(io_action action, io_file_status status) {
  io_settings s;
  s.action = action;
  s.status = status;
  return s;
}

// Reading the .gdg file: fixed-column fields, each read starting on a new line.
struct gdg_reader {
  i4b unit = 0;
  std::string line;

  bool next_line() { return io_read_line(unit, line) == 0; }

  // `count` reals of (6D14.7) into v, negated when asked; false at the end of the file or on a field
  // that is not a finite number.
  bool reals(wp *v, i8b count, bool negate) {
    // The loop body runs before the count is tested, so a count of 0 still uses up one line. Eight
    // values take two lines, six and then two; the rest of the second line is ignored. On failure
    // v may already be partly filled.
    i8b done = 0;
    do {
      if (!next_line())
        return false;
      // The view points into the line buffer and is valid only until the next call of next_line.
      const std::string_view l(line);
      for (int f = 0; f < reals_per_line && done < count; ++f, ++done) {
        const std::size_t at = static_cast<std::size_t>(f) * real_width;
        // A field starting beyond the end of a short line is passed on as empty, since substr
        // would throw there. The third field, f = 2, starts at offset 28.
        const std::string_view field = at < l.size() ? l.substr(at, real_width) : std::string_view();
        double value = 0.0;
        if (read_real_field(field, 7, fmt_blank::zero, value) != 0 || !std::isfinite(value))
          return false;
        v[done] = negate ? -value : value;
      }
    } while (done < count);
    return true;
  }

  // The first line's four (4I5) fields.
  bool first_line(i8b (&v)[4]) {
    if (!next_line())
      return false;
    const std::string_view l(line);
    for (int f = 0; f < 4; ++f) {
      const std::size_t at = static_cast<std::size_t>(f) * integer_width;
      const std::string_view field = at < l.size() ? l.substr(at, integer_width) : std::string_view();
      if (read_integer_field(field, fmt_blank::zero, v[f]) != 0)
        return false;
    }
    return true;
  }
};

// The read failure of `phase` (-2 first line, -1 parameters, 0 G, k derivative k).
void read_failure(error_handler &eh, i8b phase, const std::string &gdg, i8b n, i8b m, i8b control, i8b W,
                  const std::vector<wp> &written) {
  fail(eh, phase == 0
               ? std::string("failed to read the first matrix from your GDG file, Check FORMAT is 6D14.7")
               : "failed to read the derivative matrix " + num(phase) + "from your GDG file");
  eh.eht_add({.message = "check the format of your GDG file", .etype = ehs_continuation});
  std::string text;
  if (phase == -2) {
    text = "failed reading the first line of " + gdg + " which should look like [" + num(n) + " " + num(m) +
           " " + num(control) + "]";
  } else if (phase == -1) {
    text = "failed reading the second section of " + gdg + " which should look like ";
    for (wp v : written)
      text += format_text("d14.7", {v});
  } else if (phase == 0) {
    text = "failed reading the third section of " + gdg + " which should contain the G matrix, " + num(W) +
           " values in (6D14.7) format";
  } else {
    text = "failed reading derivative matrix from " + gdg + " which should contain " + num(W) +
           " values in (6D14.7) format";
  }
  fail(eh, text);
}

// One matrix in the sparse form into the packed triangle v (zeroed first); 1 read, 0 a read failure,
// -1 an invalid cell (reported).
int sparse_matrix(error_handler &eh, gdg_reader &r, wp *v, i8b n, i8b k, bool negate) {
  // Zeroed because the records need to name only the nonzero cells. For n = 2 the records (1,1,4),
  // (2,1,1), (2,2,3) give 4, 1, 3; a cell given twice keeps its last value.
  std::fill(v, v + packed_length(n), 0.0);
  // List-directed input may spread one record over several lines, so the reader is given a source
  // of lines, drawn from the same unit, and not a single line.
  line_source_fn lines([&r](std::string &line) { return io_read_line(r.unit, line); });
  for (;;) {
    i8b row = 0, column = 0;
    double value = 0.0;
    if (read_list(lines, {row, column, value}) != 0 || !std::isfinite(value))
      return 0;
    if (column < 1 || column > row || row > n) {
      fail(eh, "invalid matrix cell numbers " + num(row) + " " + num(column) + " " +
                   format_text("f10.4", {value}) + " reading OWN matrix in SPARSE form " + num(k));
      return -1;
    }
    v[packed_index(row, column) - 1] = negate ? -value : value;
    // The check above ensures column <= row <= n, so column n can only be the cell (n, n). That
    // record must be present even when its value is 0, or reading runs on into the next matrix.
    if (column == n)
      return 1;
  }
}

// Reads the .gdg file at x.gdg; false when the handler terminated.
bool read_gdg(error_handler &eh, gdg_reader &r, const exchange_names &x, fspan1<wp> theta, i8b m,
              i8b &control, i8b n, farray1<wp> &matrices, i8b &kind, i8b &form) {
  // Copied before theta is overwritten, so that a failure message can show the values that were
  // sent.
  const std::vector<wp> written(theta.data(), theta.data() + std::max<i8b>(m, 0));
  i8b head[4] = {0, 0, 0, 0};
  if (!r.first_line(head) || head[0] != n || head[1] != m) {
    read_failure(eh, -2, x.gdg, n, m, control, 0, written);
    return false;
  }
  // The parameters go to a separate buffer first, so a reply that breaks off in this section
  // leaves theta and control as they were. A failure in a later matrix does not restore them.
  std::vector<wp> read_back(written.size());
  if (!r.reals(read_back.data(), m, false)) {
    read_failure(eh, -1, x.gdg, n, m, control, 0, written);
    return false;
  }
  control = head[2];
  std::copy(read_back.begin(), read_back.end(), theta.data());
  const i8b t = head[3];
  kind = kind_packed;
  form = t;
  const i8b a = std::abs(t);
  if (a == 2)
    kind = kind_diagonal;
  if (m < 0)
    return true;
  // For orders 1 and 2 the codes 1 and 2 already mean sparse and diagonal, so the Toeplitz form
  // exists only from order 3 upwards.
  const bool sparse = a == 1, toeplitz = a == n && n != 1 && n != 2;
  if (t != 0 && a != 1 && a != 2 && !toeplitz) {
    fail(eh, "invalid 4th field retrieving OWN matrices " + num(t));
    eh.eht_add({.message = "permitted values: 0 1 -1 " + num(n) + " " + num(-n), .etype = ehs_continuation});
    return false;
  }
  // For n = 4 and m = 2, W is 10 in packed form and the total is 30; in diagonal form they are 4
  // and 12.
  const i8b W = kind == kind_diagonal ? n : packed_length(n);
  const i8b total = sat_mul(m + 1, W);
  if (!alloc_guarded(eh, total, total, sizeof(wp), [&] { matrices.allocate(1, std::max<i8b>(total, 1)); }))
    return false;
  std::vector<wp> lags;
  if (toeplitz && !alloc_guarded(eh, n, n, sizeof(wp), [&] { lags.resize(static_cast<std::size_t>(n)); }))
    return false;
  for (i8b k = 0; k <= m; ++k) {
    // Matrix k starts at offset k * W: G at 0 and, with W = 10, the first derivative at 10.
    wp *v = matrices.data() + k * W;
    const bool negate = t < 0 && k >= 1;
    bool ok = true;
    if (sparse) {
      // A result of -1 has already been reported, so it returns directly; 0 goes on to the common
      // failure message below.
      const int got = sparse_matrix(eh, r, v, n, k, negate);
      if (got < 0)
        return false;
      ok = got == 1;
    } else if (toeplitz) {
      ok = r.reals(lags.data(), n, negate);
      // Element (i, j) depends only on i - j. Lags 4, 1, 0.5 with n = 3 fill the triangle as 4; 1,
      // 4; 0.5, 1, 4.
      for (i8b i = 1; ok && i <= n; ++i)
        for (i8b j = 1; j <= i; ++j)
          v[packed_index(i, j) - 1] = lags[static_cast<std::size_t>(i - j)];
    } else {
      ok = r.reals(v, W, negate);
    }
    if (!ok) {
      read_failure(eh, k, x.gdg, n, m, control, W, written);
      return false;
    }
  }
  return true;
}

} // namespace

void aidown(error_handler &eh, fspan1<wp> theta, i8b m, i8b &control, i8b n, farray1<wp> &matrices, i8b &kind,
            i8b &form, std::string_view stem, std::string_view command) {
  eht_scope scope(eh, "AIDOWN");
  while (!stem.empty() && stem.back() == ' ')
    stem.remove_suffix(1);
  while (!command.empty() && command.back() == ' ')
    command.remove_suffix(1);
  if (stem.empty() || stem.front() == ' ') {
    fail(eh, "unable to read / write data file <blank> need to run " + std::string(command));
    return;
  }
  // Only the low byte picks the letter: 0 and 256 both give A, while -1 gives 255 and is refused.
  const i8b byte = control & 0xFF;
  if (byte > largest_letter_byte) {
    fail(eh, "the control value " + num(control) +
                 " of the OWN structure gives no letter for its exchange files");
    return;
  }
  const std::string program = program_of(command);
  if (program.empty()) {
    fail(eh, "no program named for the OWN structure");
    return;
  }
  if (theta.size() < std::max<i8b>(m, 0) || n < 1) {
    eh.eht_add({.message = "the OWN structure of order " + num(n) + " has " + num(theta.size()) + " of its " +
                           num(m) + " parameters",
                .etype = ehs_internal});
    return;
  }
  const exchange_names x = names_of(stem, static_cast<char>(65 + byte));
  const auto unable = [&](const std::string &file) {
    fail(eh, "unable to read / write data file " + file + " need to run " + std::string(command));
  };

  i4b unit = 0;
  if (io_open_new_unit(unit, x.own, io_settings_for(io_action::write, io_file_status::replace)) != 0) {
    unable(x.own);
    return;
  }
  // The text names the reply file without its folder, as the program sees it from where it runs.
  const int written = io_write_line(unit, own_text(theta, m, control, n, program, x.argument + ".gdg"));
  // io_close stands first in the condition so that the unit is closed even when the write failed.
  if (io_close(unit) != 0 || written != 0) {
    unable(x.own);
    return;
  }

  // An answer left by an earlier call must not pass for this one's.
  io_delete_file(x.gdg);
  if (const std::string failure = run_program(program, x); !failure.empty()) {
    fail(eh, "the OWN program " + program + " failed: " + failure);
    return;
  }

  gdg_reader r;
  if (io_open_new_unit(r.unit, x.gdg, io_settings_for(io_action::read, io_file_status::old)) != 0) {
    unable(x.gdg);
    return;
  }
  // The result is not needed, as read_gdg has put any failure in the handler; the unit is closed
  // either way.
  read_gdg(eh, r, x, theta, m, control, n, matrices, kind, form);
  io_close(r.unit);
}

} // namespace ondrel
