// The final message: the convergence flag and message a host reads, and the severity of the message
// added to the handler.
#include "api/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/driver/final_message.hpp"
#include "output/output_table_store_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ondrel {
namespace {

struct errtxt_case {
  const char *text;
  bool terminated;
  i8b flag;
  const char *stored;
  std::optional<i8b> added_severity; // none: nothing added
};

TEST(process_errtxt, classifies_the_final_message) {
  const errtxt_case cases[] = {
      {"LogL Converged", false, 1, "LogL Converged", {}},
      {"  Finished Preprocessing   ", false, 1, "Finished Preprocessing", {}},
      {"Forming Design Matrices", false, 1, "Forming Design Matrices", {}},
      {"LogL Converged after 9 iterations", false, 2, "LogL Converged after 9 iterations", ehs_note},
      {"warning: LogL not converged", false, 0, "LogL not converged", ehs_warning},
      {"WaRnInG:   text", false, 0, "text", ehs_warning},
      {"Error: singular matrix", false, 0, "singular matrix", ehs_error},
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
    const i8b before = eh.message_count;
    communication ct;
    output_table_store otst;
    process_errtxt(eh, ct, otst, c.text);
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
  process_errtxt(eh, ct, otst, std::string(120, ' '));
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_FINAL_MESSAGE"), 0);
  EXPECT_EQ(otst.otst_find_scalar("SCALAR_CONVERGENCE_FLG"), 0);
  process_errtxt(eh, ct, otst, "LogL Converged");
  process_errtxt(eh, ct, otst, "Finished Preprocessing");
  EXPECT_EQ(otst.scalar(otst.otst_find_scalar("SCALAR_FINAL_MESSAGE")).sval.value_or(""),
            "Finished Preprocessing");
}

} // namespace
} // namespace ondrel
