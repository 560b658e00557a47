// The final message: the convergence flag and message a host reads, and the severity of the message
// added to the handler.
#include "../../foundation/captured_unit.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/driver/final_message.hpp"
#include "output/output_table_store_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ondrel {
namespace final_message_test {
namespace {

// The case gives the text passed in, whether an earlier failure is already in the handler, and the
// flag and text that must be stored. The stored text is also the text of the added message, when
// there is one.
struct errtxt_case {
  const char *text;
  bool terminated;
  i8b flag;
  const char *stored;
  std::optional<i8b> added_severity; // none: nothing added
};

TEST(process_errtxt, classifies_the_final_message) {
  // A severity word counts only as a prefix closed by a colon, in either case and with blanks
  // allowed before the colon; it is cut from the stored text. ERROR in mid-sentence is therefore
  // plain text and becomes a note. The exact text LogL Converged gives flag 1, but the same words
  // followed by an iteration count give flag 2 and a note. After a termination the stored text
  // tells how far the job came, whatever the message said.
  const errtxt_case cases[] = {
      {"LogL Converged", false, 1, "LogL Converged", {}},
      {"  Finished Preprocessing   ", false, 1, "Finished Preprocessing", {}},
      {"Forming Design Matrices", false, 1, "Forming Design Matrices", {}},
      {"LogL Converged after 9 iterations", false, 2, "LogL Converged after 9 iterations", ehs_note},
      {"warning: LogL not converged", false, 0, "LogL not converged", ehs_warning},
      {"WaRnInG:   text", false, 0, "text", ehs_warning},
      {"Error: singular matrix", false, 0, "singular matrix", ehs_error},
      {"Notice : grid completed", false, 0, "grid completed", ehs_notice},
      {"note:x", false, 0, "x", ehs_note},
      {"the word ERROR later on", false, 0, "the word ERROR later on", ehs_note},
      {"Finished Preprocessing", true, 0, "Terminated early whilst preprocessing", {}},
      {"Forming Design Matrices", true, 0, "Terminated early whilst forming design matrices", {}},
      {" Invalid factor in model", true, 0, "Terminated early", {}},
  };
  for (const errtxt_case &c : cases) {
    SCOPED_TRACE(c.text);
    error_handler eh;
    if (c.terminated)
      eh.eht_add({.message = "stage failed", .ecode = ehc_invalid_input});
    // The count is taken after the simulated failure, so only what process_errtxt adds is
    // measured.
    const i8b before = eh.message_count;
    communication ct;
    output_table_store otst;
    process_errtxt(eh, ct, otst, c.text);
    // A position of 0 means that the scalar does not exist, so both lookups must be checked before
    // the store is indexed.
    const i8b flag_pos = otst.otst_find_scalar("SCALAR_CONVERGENCE_FLG");
    const i8b text_pos = otst.otst_find_scalar("SCALAR_FINAL_MESSAGE");
    ASSERT_GT(flag_pos, 0);
    ASSERT_GT(text_pos, 0);
    EXPECT_EQ(otst.scalar(flag_pos).ival, c.flag);
    EXPECT_EQ(otst.scalar(text_pos).sval.value_or("?"), c.stored);
    if (c.added_severity) {
      ASSERT_EQ(eh.message_count, before + 1);
      EXPECT_EQ(eh.msg(eh.message_count).etype, *c.added_severity);
      EXPECT_EQ(eh.msg(eh.message_count).message, c.stored);
      EXPECT_EQ(eh.msg(eh.message_count).routine, "PROCESS_ERRTXT");
    } else {
      EXPECT_EQ(eh.message_count, before);
    }
  }
}

TEST(process_errtxt, a_blank_message_saves_nothing_and_a_second_job_overwrites) {
  error_handler eh;
  communication ct;
  output_table_store otst;
  // The driver's ERRTXT holds 120 blanks when no stage has set it, and that text must not look
  // like a message.
  process_errtxt(eh, ct, otst, std::string(120, ' '));
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_FINAL_MESSAGE"), 0);
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_CONVERGENCE_FLG"), 0);
  // Both calls use the same store, so reading back the second text shows that a later job does not
  // leave the earlier result in front of it.
  process_errtxt(eh, ct, otst, "LogL Converged");
  process_errtxt(eh, ct, otst, "Finished Preprocessing");
  EXPECT_EQ(otst.scalar(otst.otst_find_scalar("SCALAR_FINAL_MESSAGE")).sval.value_or(""),
            "Finished Preprocessing");
}

} // namespace
} // namespace final_message_test
} // namespace ondrel

namespace ondrel {
namespace final_message_test {
namespace {

// The listing is left empty and output_to_file unset, so neither the report on unit 7 nor the
// screen on unit 6 may receive text.
TEST(prterrtxt, writes_only_when_files_are_written) {
  ondrel::test_support::captured_unit report(7), screen(6);
  error_handler eh;
  communication ct;
  prterrtxt(eh, ct, 3, "LogL not converged", {});
  EXPECT_EQ(report.text(), "");
  EXPECT_EQ(screen.text(), "");
}

TEST(prterrtxt, lists_the_fault_and_the_final_parameter_values_from_the_first_code) {
  ondrel::test_support::captured_unit report(7), screen(6);
  error_handler eh;
  communication ct;
  ct.output_to_file = true;
  farray1<wp> values(1, 10);
  // Giving value i the number i lets the printed figures reveal which elements were listed.
  for (i8b i = 1; i <= 10; ++i)
    values(i) = static_cast<wp>(i);
  prterrtxt_listing l;
  l.parameters = 10;
  // The listing turns this code into a start index of 3, so values 1 and 2 are left out of the
  // final parameter values.
  l.first_parameter_code = 2003;
  l.parameter_values = &values;
  l.base_name = "trial";
  l.heading = "heading";
  prterrtxt(eh, ct, 5, "Error: singular", l);
  const std::string r = report.text();
  EXPECT_NE(r.find(" Fault: [5] Error: singular\n"), std::string::npos);
  EXPECT_NE(r.find(" trial heading" + std::string(31, ' ') + "\n"), std::string::npos);
  EXPECT_NE(r.find("   10 variance parameters.   0 special structures\n"), std::string::npos);
  EXPECT_NE(r.find(" Final parameter values [  3:  10]"), std::string::npos);
  // Values 3 to 10: three on the first line, seven on the next.
  const std::size_t first = r.find(" Final parameter values");
  const std::string line1 = r.substr(first, r.find('\n', first) - first);
  // The second line starts one past the newline that ends the first; its length is the distance to
  // the next newline, with that newline excluded.
  const std::string line2 =
      r.substr(first + line1.size() + 1, r.find('\n', first + line1.size() + 1) - first - line1.size() - 1);
  // The first line carries 12 characters between the heading and the values, then the values 3, 4
  // and 5 in fields of 12.
  EXPECT_EQ(line1.size(), std::string(" Final parameter values [  3:  10]").size() + 12 + 3 * 12);
  // Two leading characters and the values 6 to 10 in fields of 12 make 62 characters.
  EXPECT_EQ(line2.size(), 2u + 5 * 12);
  EXPECT_NE(line1.find("5.0000"), std::string::npos);
  EXPECT_EQ(line1.find("2.0000"), std::string::npos);
  // The fault line goes to the screen too when the code is positive.
  const std::string s = screen.text();
  // Comparing the last match with the size less the length of the line requires the fault line to
  // be the last thing on the screen.
  EXPECT_EQ(s.rfind(" Fault: [5] Error: singular\n"),
            s.size() - std::string(" Fault: [5] Error: singular\n").size());
}

} // namespace
} // namespace final_message_test
} // namespace ondrel
