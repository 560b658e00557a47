/*
 * Turns numeric fault codes into fixed status wording and maintains the blank-padded status
 * string. A code is looked up in an ordered table of range ends, and its wording is written
 * through a helper that preserves the length of the target string. One code also sends an
 * explanation to the report. Updating a status keeps the news of convergence but drops other
 * earlier wording.
 */
#include "job/fit_failure_texts.hpp"

#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace ondrel {

namespace {

constexpr i4b unit_main_report = 7;

// Rows must stay in ascending order of last, because the lookup takes the first row that reaches
// the code. Code 7 passes the rows ending at 1 to 6 and stops at the one ending at 8; a code of 0
// or below gets the first row.
struct fault_range {
  i8b last; // the range runs from the previous row's last + 1 to this
  std::string_view text;
};

constexpr std::string_view ordering = "Failed ordering equations. Increase workspace";
constexpr std::string_view prediction = "Prediction error";
constexpr std::string_view aixdwx = "PROGRAMMING error AIXDWX";
constexpr std::string_view pedigree = "Ondrel failed while processing the Pedigree";
constexpr std::string_view absorption = "Ondrel failed in ABSorption: Send job to the developers";
constexpr std::string_view aidggi = "PROGRAM failed in AIDGGI";
constexpr std::string_view g_scores = "Failed forming G scores: Increase memory?";

// Upper ends of consecutive closed ranges; codes above the last row are "Invalid Poisson data".
constexpr std::array<fault_range, 45> fault_table{{
    {1, "Convergence Failed"},
    {2, "Pedigree factor has wrong size"},
    {3, "Negative Sum of Squares"},
    {4, "Failed to process RIZERIZI files"},
    {5, "Inconsistent correlated factors"},
    {6, "Insufficient workspace."},
    {8, ordering},
    {9, "Increase workspace or restructure the model"},
    {43, ordering},
    {44, "Variance structure does not match data"},
    {50, ordering},
    {94, prediction},
    {95, "Insufficient submodels for !RUZEDOZ"},
    {100, prediction},
    {110, "PROGRAMMING error"},
    {129, "PROGRAMMING error K7VVRW (aigetr)"},
    {279, aixdwx},
    {280, "Residual Variance is Zero"},
    {299, aixdwx},
    {314, pedigree},
    {315, "Ondrel failed to form XFA factors (XXF)"},
    {332, pedigree},
    {333, "Ondrel failed to build MME (XXG)"},
    {399, pedigree},
    {499, "Ondrel failed in AIABS: Increase memory?"},
    {998, absorption},
    {999, "IEEE_NAN numeric processing error: send job to the developers"},
    {1000, absorption},
    {1005, "Correlation structure is not positive definite"},
    {1025, "Variance structure is not positive definite"},
    {2000, "Failed absorbing C matrix"},
    {2129, aidggi},
    {2130, "No or Negative residual variation"},
    {2999, aidggi},
    {3014, g_scores},
    {3015, "XFA structures can only be used cross I for now"},
    {3019, g_scores},
    {3020, "Error on 3-way structure having a reduced rank XFA term"},
    {3122, g_scores},
    {3123, "Failed forming G scores: GRM matrix size mismatch?"},
    {3900, g_scores},
    {100000, "Failed forming R scores: Increase memory?"},
    {200000, "Out of memory absorbing"},
    {300000, "Invalid binary data"},
    {std::numeric_limits<i8b>::max(), "Invalid Poisson data"},
}};

std::string_view fault_text(i8b code) {
  for (const fault_range &r : fault_table)
    if (code <= r.last)
      return r.text;
  // Not reached with the present table, whose last row ends at the largest i8b; it gives the
  // function a value on every path.
  return fault_table.back().text;
}

// Fills `text` with `value`, blank-padded or cut to the text's length.
void put_fixed(std::string &text, std::string_view value) {
  // Taken before the assignment, which changes the length to that of the value.
  const std::size_t n = text.size();
  text.assign(value.substr(0, n));
  text.resize(n, ' ');
}

} // namespace

void seterrtxt(i8b code, std::string &text) {
  if (text.empty())
    text.assign(errtxt_length, ' ');
  // The whole text is blanked: a shorter fault text must not leave the tail of an earlier status.
  put_fixed(text, fault_text(code));
  if (code == 3020) {
    io_inquiry q;
    if (io_inquire_unit(unit_main_report, q) == io_ok && q.opened) {
      io_write_line(unit_main_report, " A 3-way structure involving a reduced rank XFA term");
      io_write_line(unit_main_report, "         must have the XFA term first (or last); if an NRM/GRM term");
      io_write_line(unit_main_report, "         \xc3\xads also involved, it must be last (or first).");
    }
  }
}

void l_update_errtxt(std::string &status, std::string_view addition) {
  // In a 120-character status the 14 characters of this text and the 2 of the separator leave 104
  // for the addition, and the rest is cut. A second addition no longer finds the bare convergence
  // text, so it replaces the whole status.
  if (equal_trimmed(status, "LogL Converged")) {
    std::string joined(rtrim_view(status));
    joined += "; ";
    joined += rtrim_view(addition);
    put_fixed(status, joined);
  } else {
    put_fixed(status, addition);
  }
}

void set_errtxt(std::string &status, std::string_view text) {
  // Sets the length itself, so an empty status ends at full length here, whereas the update above
  // would leave it empty.
  status.assign(text.substr(0, std::min(text.size(), errtxt_length)));
  status.resize(errtxt_length, ' ');
}

} // namespace ondrel
