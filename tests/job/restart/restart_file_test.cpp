// The restart-file writer: the layout line by line, rewrites, the equation-order records and failed
// writes.
#include "restart_fixture.hpp"

#include <unistd.h>

namespace ondrel::restart_test {
namespace restart_file_test {
namespace {

// Runs the restart writer on small hand-built models and checks the files it leaves on disk. The
// fixture opens job.rsv on the restart unit in a scratch folder, passes a model's tables to the
// writer, and reads the text back by path. Layout tests compare that text line by line, while the
// equation-order test reads binary records through the unit layer. The saved-order count is shared
// state: it starts nonzero to hold back the equation-order file, and one test sets it to 0 to ask
// for it.
class RestartWriter : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    units_ = {restart_file_unit, equation_order_unit};
    rsv = dir_ + "/job.rsv";
    ASSERT_EQ(io_open(restart_file_unit, rsv), io_ok);
  }
  // The view is rebuilt from the fixture's vectors at each call, so a test may edit the model
  // between two saves.
  void save(model_tables_fixture &f, bool write = true) {
    const restart_model m = f.view();
    aidcon_save(eh, write, m, f.params(), order, order_saved);
  }
  // The unit is still open here, so it is flushed before the file is read by its path.
  std::string text() {
    io_flush(restart_file_unit);
    return scratch_read(rsv);
  }
  error_handler eh;
  std::string rsv;
  farray2<i8b> order;
  i8b order_saved = 1; // the .veo file is not written unless a test asks
};

// The second line carries the equation count 10, the parameter count 5 and the incoming
// order_saved 7. Term mu has code -999 and leaves no lines.
TEST_F(RestartWriter, small_model_golden_file) {
  model_tables_fixture f = small_model();
  order_saved = 7;
  save(f);
  const std::string expected =
      "Response yield\n"
      " 10 5 7\n"
      "# This .rsv file holds parameter values between runs of Ondrel and\n"
      "# is not normally modified by the User.  The current values of the\n"
      "# the variance parameters are listed as a block on the following lines.\n"
      "# They are then listed again with identifying information\n"
      "# in a form that the user may edit.\n"
      "   2.500000      0.2500000       1.000000      0.5000000       2.000000    \n"
      "RSTRUCTURE               1    1    3\n"
      " VARIANCE                1    1    0\n"
      "   1, V, P,    2.5000000       0   0\n"
      " STRUCTURE              10    0    1\n"
      "blk                                   1    1\n"
      "   2, G, P,   0.25000000       0   0\n"
      "trt.blk                               1    0\n"
      " STRUCTURE               2    3    9\n"
      "   3, V, P,    1.0000000      -2   0\n"
      "   4, C, F,   0.50000000       0   0\n"
      "   5, V, P,    2.0000000       3  2.00000    \n";
  EXPECT_EQ(text(), expected);
  // Index 8 is the RSTRUCTURE line, and its character 30 is the second number, NSPAT.
  EXPECT_EQ(scratch_lines(expected)[8].substr(30, 1), "1"); // the digit the reader looks for
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(order_saved, 7);
}

TEST_F(RestartWriter, a_second_save_leaves_no_tail_and_a_switched_off_save_nothing) {
  model_tables_fixture f = small_model();
  save(f);
  const std::string first = text();
  // Dropping trt.blk removes its structure line and three parameter lines, so the new text is
  // shorter; without truncation the old ending would survive.
  f.codes = {2, -999, -999};
  f.gammas[0] = 3.0;
  save(f, false);
  EXPECT_EQ(text(), first);
  save(f);
  const std::string second = text();
  EXPECT_LT(second.size(), first.size());
  EXPECT_TRUE(second.ends_with("blk                                   1    1\n"
                               "   2, G, P,   0.25000000       0   0\n"));
  EXPECT_NE(second.find("   3.000000"), std::string::npos);
}

TEST_F(RestartWriter, edge_layouts) {
  // No residual section, nine values (two lines), a structure without parameters on a term, an
  // oversized parameter number and link, and a type code outside the letters.
  model_tables_fixture f;
  f.labels = {"y"};
  for (int i = 1; i <= 9; ++i)
    f.add_parameter(i, 1, 0);
  f.types[0] = 40;
  f.links[8] = 123456;
  f.scales[8] = 0.75;
  f.columns = {{3, 0, 1, 0}, {3, 9, 8, 1}};
  // Code 20001 is 2 * 10000 + 1: two structures starting at column 1, hence "2    0" after the
  // label and two STRUCTURE lines.
  f.add_term("a_label_much_longer_than_thirty_two_characters", 20001);
  f.NSPAT = 2;
  save(f);
  const std::vector<std::string> lines = scratch_lines(text());
  // 7 heading lines, 2 of values, RSTRUCTURE, the label, 2 structures and 9 parameters make 22.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[7].size(), 8u * 15);
  EXPECT_EQ(lines[8], "   9.000000    ");
  EXPECT_EQ(lines[9], "RSTRUCTURE               0    2    3");
  EXPECT_EQ(lines[10], "a_label_much_longer_than_thirty_      2    0");
  EXPECT_EQ(lines[11], " STRUCTURE               3    0    1");
  EXPECT_EQ(lines[12], " STRUCTURE               3    9    8");
  EXPECT_EQ(lines[13], "   1, ?, a,    1.0000000       0   0");
  EXPECT_EQ(lines[21], "   9, V, a,    9.0000000     123456 0.750000    ");
}

TEST_F(RestartWriter, zero_parameters_give_one_empty_value_line) {
  model_tables_fixture f;
  f.labels = {"y"};
  save(f);
  const std::vector<std::string> lines = scratch_lines(text());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], " 10 0 1");
  // The empty value line keeps RSTRUCTURE at index 8, where the golden file has it.
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "RSTRUCTURE               0    1    3");
}

// The .veo records read back with the unit layer, not with the library's reader.
TEST_F(RestartWriter, equation_order_file_is_written_once) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // EQNORD.BIN is looked for in the working directory, so the test moves into the scratch folder
  // to let the save remove the stale copy.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  file("EQNORD.BIN", "stale");
  model_tables_fixture f = small_model();
  // 2500 positions need more than one record: 1024 + 1024 + 452.
  f.NEQ = 2500;
  order.allocate(1, 2, 1, f.NEQ);
  // Row 2 holds the positions reversed, 2500 down to 1, so a lost or swapped block shows at the
  // ends.
  for (i8b e = 1; e <= f.NEQ; ++e)
    order(2, e) = f.NEQ + 1 - e;
  const std::string veo = dir_ + "/job.veo";
  ASSERT_EQ(io_open(equation_order_unit, veo, {.form = io_form::unformatted}), io_ok);
  // Zero asks for the equation-order file; the save then sets the count to NEQ, which makes the
  // later save skip it.
  order_saved = 0;
  save(f);
  EXPECT_EQ(order_saved, f.NEQ);
  EXPECT_FALSE(scratch_exists(dir_ + "/EQNORD.BIN"));
  io_inquiry q;
  io_inquire_unit(equation_order_unit, q);
  EXPECT_FALSE(q.opened);
  // A later save leaves it alone.
  save(f);
  ASSERT_EQ(chdir(here), 0);

  i4b u = -1;
  ASSERT_EQ(io_open_new_unit(u, veo, {.form = io_form::unformatted, .action = io_action::read}), io_ok);
  i8b head[6];
  i4b version = 0;
  ASSERT_EQ(io_read_record(u, {io_bytes_out(head, 6), io_bytes_out(version)}), io_ok);
  EXPECT_EQ((std::vector<i8b>(head, head + 6)), (std::vector<i8b>{2500, 5, 0, 3, 3, 2}));
  EXPECT_EQ(version, 2023);
  std::vector<std::byte> rec;
  ASSERT_EQ(io_read_record(u, rec), io_ok);
  ASSERT_EQ(rec.size(), 3 * sizeof(i8b));
  EXPECT_EQ(reinterpret_cast<const i8b *>(rec.data())[1], 4); // the order key: equations per term
  ASSERT_EQ(io_read_record(u, rec), io_ok);
  ASSERT_EQ(rec.size(), 3 * sizeof(i8b));
  // One record of four i8b per structure column; the last one's third value is the class 9 of the
  // trt.blk structure.
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(io_read_record(u, rec), io_ok);
    EXPECT_EQ(rec.size(), 32u);
  }
  EXPECT_EQ(reinterpret_cast<const i8b *>(rec.data())[2], 9);
  std::vector<i8b> positions;
  for (std::size_t expected : {1024u, 1024u, 452u}) {
    ASSERT_EQ(io_read_record(u, rec), io_ok);
    ASSERT_EQ(rec.size(), expected * sizeof(i8b));
    const i8b *p = reinterpret_cast<const i8b *>(rec.data());
    positions.insert(positions.end(), p, p + expected);
  }
  // End of file here also shows that the second save appended nothing.
  EXPECT_EQ(io_read_record(u, rec), io_end_of_file);
  io_close(u);
  ASSERT_EQ(positions.size(), 2500u);
  EXPECT_EQ(positions.front(), 2500);
  EXPECT_EQ(positions.back(), 1);
}

// On Linux /dev/full opens normally but fails writes for lack of space, so the error arises while
// saving, not at the open. It must stay a warning that lets the job go on.
TEST_F(RestartWriter, failed_writes_are_warned_about) {
  io_close(restart_file_unit);
  ASSERT_EQ(io_open(restart_file_unit, "/dev/full"), io_ok);
  model_tables_fixture f = small_model();
  save(f);
  EXPECT_TRUE(has_message(eh, "unable to write file /dev/full", ehs_warning));
  EXPECT_FALSE(eh.terminate);
}

} // namespace
} // namespace restart_file_test
} // namespace ondrel::restart_test
