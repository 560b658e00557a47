// The restart-file reader: values placed by section, structure and term label, its checks and notices,
// the older layouts, the equation order of the .veo file and the splitting of stored labels.
#include "job/restart/restart_reader.hpp"
#include "restart_fixture.hpp"

#include <unistd.h>

namespace ondrel::restart_test {
namespace restart_reader_test {
namespace {

// The model f is both the one that is saved and the one that is filled again, over one path,
// job.rsv. The error handler, IORD and order_saved last for a whole test, so a test that reads
// twice resets what it checks afresh.
class RestartReader : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    units_ = {restart_file_unit, equation_order_unit};
    rsv = dir_ + "/job.rsv";
    f = small_model();
  }
  // The file the writer makes of `f` with its values (then the current values are reset).
  std::string written() {
    ScratchDir::file("job.rsv", "");
    EXPECT_EQ(io_open(restart_file_unit, rsv), io_ok);
    const restart_model m = f.view();
    i8b saved = 1;
    aidcon_save(eh, true, m, f.params(), {}, saved);
    io_close(restart_file_unit);
    return scratch_read(rsv);
  }
  // The unit stays open afterwards, so a test that reads again closes restart_file_unit first. A
  // failed open leaves this helper but not the calling test, whose checks then run on unread
  // values.
  void read(const std::string &text) {
    ScratchDir::file("job.rsv", text);
    ASSERT_EQ(io_open(restart_file_unit, rsv), io_ok);
    retrieve();
  }
  void retrieve() {
    const restart_model m = f.view();
    aidcon_retrieve(eh, {.use_files = true, .E = f.NEQ, .term_equations = f.sizes, .file_name = rsv}, m,
                    f.params(), IORD, order_saved, settings);
  }
  static std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t p = text.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos)
      text.replace(p, from.size(), to);
    return text;
  }
  // 0.1 is none of the values the small model writes (2.5, 0.25, 1.0, 0.5, 2.0), so a parameter
  // still at 0.1 after a read was not taken from the file.
  void reset_values() { f.gammas = {0.1, 0.1, 0.1, 0.1, 0.1}; }

  error_handler eh;
  std::string rsv;
  model_tables_fixture f;
  farray2<i8b> IORD;
  i8b order_saved = 0;
  restart_settings settings;
};

TEST_F(RestartReader, values_return_by_section_structure_and_label) {
  f.links = {0, 0, 0, 3, 0};
  f.scales[3] = 0.5;
  const std::string text = written();
  reset_values();
  f.links = {0, 0, 0, 0, 0};
  f.cons[4] = 4; // fixed in this job: keeps its value
  read(text);
  EXPECT_EQ(f.gammas, (std::vector<wp>{2.5, 0.25, 1.0, 0.5, 0.1}));
  EXPECT_EQ(f.links[3], 3);
  EXPECT_EQ(f.scales[3], 0.5);
  EXPECT_EQ(f.cons[3], 14); // the PSpace letter differs from nothing the reader changes
  EXPECT_TRUE(has_message(eh, "restart values taken from " + rsv, ehs_notice));
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(order_saved, 0); // no .veo file open
}

// Each case: a change to the written file, the message expected, and whether values were taken.
TEST_F(RestartReader, failure_table) {
  struct row {
    std::string_view name, from, to, message;
    bool taken;
  };
  // The RSTRUCTURE record ends in the layout number, 3 from the present writer; a blank column 31
  // marks a file that is too old. The response name is compared with its case, so Yield is not
  // yield. Messages are given as the beginning of the expected text, and an empty one means that
  // the row checks just whether values were taken.
  const row rows[] = {
      {"empty file", "", "", "failed to read .rsv file ", false},
      {"response of another case", "Response yield", "Response Yield",
       "ignoring initial parameter values from .rsv file, it pertains to Yield rather than yield", false},
      {"no response line", "Response yield\n", "", "", true},
      {"column 31 blank", "RSTRUCTURE               1    1    3", "RSTRUCTURE               1",
       "The .rsv file is from an older version of Ondrel and is not compatible with this version. It is ignored.",
       false},
      {"other residual sections", "RSTRUCTURE               1    1    3", "RSTRUCTURE               2    1    3", "",
       false},
      {"unreadable section record", " VARIANCE                1    1    0", " VARIANCE                x    1    0",
       "failed to read .rsv file ", false},
      {"unreadable coded line", "   1, V, P,    2.5000000", "   1, V, P,    2.5x00000", "failed to read .rsv file ",
       false},
      {"implausible value", "   3, V, P,    1.0000000", "   3, V, P,    2000000000.",
       "Implausible variance parameter value (0.2000E+10 in .rsv file STRUCTURE", true},
      {"constraint letter", "   4, C, U,", "   4, C, P,", "Parameter constraint difference in .rsv file: U ==> P",
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    f = small_model();
    // Code 3 makes the writer put the letter U for parameter 4, the text the last row looks for;
    // with the small model's own code 14 the letter is F.
    f.cons[3] = 3;
    const std::string text = r.name == "empty file" ? std::string() : replaced(written(), r.from, r.to);
    reset_values();
    // A new handler for each row keeps one row's messages out of the next, which also means that
    // the check after the loop sees those of the last row.
    eh = error_handler{};
    read(text);
    io_close(restart_file_unit);
    if (!r.message.empty()) {
      bool found = false;
      for (i8b i = 1; i <= eh.message_count; ++i)
        found = found || eh.msg(i).message.starts_with(r.message);
      EXPECT_TRUE(found) << r.message;
    }
    // Parameter 1 stands in the VARIANCE record, ahead of the others. The implausible value sits
    // at parameter 3, so 2.5 has been placed by then, while a fault in the section record or in
    // parameter 1's own line leaves 0.1.
    EXPECT_EQ(f.gammas[0] == 2.5, r.taken);
    EXPECT_FALSE(eh.terminate);
  }
  // After the implausible value the reading stopped: values before it stay taken.
  EXPECT_TRUE(has_message(eh, "Use .msv/.tsv to reset parameter constraints."));
}

TEST_F(RestartReader, implausible_value_stops_with_its_continuation) {
  const std::string text = replaced(written(), "   4, C, F,   0.50000000", "   4, C, F,  -2000000000.");
  // Parameters 4 and 5 of the US record are now both out of range, one on either side. A record is
  // placed whole or not at all: the 1.0 stored for parameter 3 is plausible, yet it is dropped
  // too, while the earlier records keep their values.
  std::string t2 = replaced(text, "   5, V, P,    2.0000000", "   5, V, P,    2000000000.");
  reset_values();
  read(t2);
  EXPECT_EQ(f.gammas, (std::vector<wp>{2.5, 0.25, 0.1, 0.1, 0.1})); // the US record was not placed
  EXPECT_TRUE(has_message(eh, "input from .rsv is aborted. If the value is reasonable, given the scale of the data, "
                              "rescale the data values and restart",
                          ehs_continuation));
}

// Calling with use_files off is a mistake of the calling program and ends the run, unlike a faulty
// file, which leaves terminate unset.
TEST_F(RestartReader, a_reader_without_files_is_an_internal_error) {
  const restart_model m = f.view();
  aidcon_retrieve(eh, {.use_files = false}, m, f.params(), IORD, order_saved, settings);
  EXPECT_TRUE(has_message(eh, "attempting to read rsv and / or veo file, but we are not using files", ehs_internal));
  EXPECT_TRUE(eh.terminate);
}

TEST_F(RestartReader, single_parameter_terms_and_fixed_parameters) {
  f.gammas[1] = 0.0;
  const std::string text = written();
  reset_values();
  read(text);
  EXPECT_EQ(f.gammas[1], 0.0);
  EXPECT_EQ(f.cons[1], 7); // a zero variance is kept at its bound
  // A parameter fixed in this job keeps its value and code.
  reset_values();
  // The first read left code 7 at parameter 2, so the codes are set anew. With code 4 at
  // parameters 1 and 2, the 2.5 and 0.0 in the file are passed over.
  f.cons = {4, 4, 1, 14, 1};
  eh = error_handler{};
  io_close(restart_file_unit);
  read(text);
  EXPECT_EQ(f.gammas[0], 0.1);
  EXPECT_EQ(f.gammas[1], 0.1);
  EXPECT_EQ(f.cons[1], 4);
}

TEST_F(RestartReader, relationships_are_shifted_to_the_current_numbering) {
  // The US term's parameters stored as 11..13 with a tie 13 -> 11 read into positions 3..5.
  std::string text = written();
  // The shift comes from the parameter's own number: 13 stored for position 5 is a shift of 8, so
  // the tie to 11 becomes 11 - 8 = 3.
  text = replaced(text, "   5, V, P,    2.0000000       3  2.00000    ", "  13, V, P,    2.0000000      11  0.700000");
  reset_values();
  read(text);
  EXPECT_EQ(f.links[4], 3);
  EXPECT_EQ(f.scales[4], 0.7);
  EXPECT_FALSE(has_message(eh, " Possible VCC/VCM constraint problem parsing .rsv file: STRUCTURE"));
  // With the same shift of 8, 9 becomes 1, which lies outside the US term's parameters 3 to 5. The
  // link is set all the same, and a warning goes with it.
  text = replaced(text, "      11  0.700000", "       9  0.700000");
  io_close(restart_file_unit);
  read(text);
  EXPECT_EQ(f.links[4], 1);
  EXPECT_TRUE(has_message(eh, " Possible VCC/VCM constraint problem parsing .rsv file: STRUCTURE", ehs_warning));
  // Switched off: a negative link with the switch 0 leaves the relationships alone.
  f.links = {0, 0, -1, 0, 0};
  io_close(restart_file_unit);
  ScratchDir::file("job.rsv", text);
  ASSERT_EQ(io_open(restart_file_unit, rsv), io_ok);
  const restart_model m = f.view();
  // read() leaves relationship_switch at its default, so the call is written out here. The text
  // still holds the tie to 9; a link of 0 at parameter 5 therefore shows the switch at work.
  aidcon_retrieve(eh, {.use_files = true, .E = f.NEQ, .relationship_switch = 0, .term_equations = f.sizes}, m,
                  f.params(), IORD, order_saved, settings);
  EXPECT_EQ(f.links[4], 0);
}

TEST_F(RestartReader, oversized_record_places_nothing) {
  std::string text = replaced(written(), " STRUCTURE               2    3    9",
                              " STRUCTURE               2    9    9");
  // The record now claims nine parameters where the term has three. Six lines added to the three
  // written make up the nine, so the test is about the mismatch in size and not about running into
  // the end of the file.
  std::string extra;
  for (int i = 0; i < 6; ++i)
    extra += "   6, V, P,    7.0000000       0   0\n";
  text += extra;
  reset_values();
  read(text);
  EXPECT_EQ(f.gammas, (std::vector<wp>{2.5, 0.25, 0.1, 0.1, 0.1}));
  EXPECT_FALSE(eh.terminate);
}

TEST_F(RestartReader, older_layouts) {
  // The three layouts share this head; the last number of the RSTRUCTURE record tells the reader
  // which one follows. The bodies carry the same values, so one expectation serves them all.
  const std::string head = "Response yield\n 10 5 0\n";
  struct row {
    std::string_view name, body;
  };
  // Version 2: free format with the values on the records; version 1 and 0: fixed fields.
  const row rows[] = {
      {"2", "RSTRUCTURE               1    1    2\n"
            " VARIANCE 1 1 0 2.5\n"
            " STRUCTURE 10 0 1\n"
            "blk                                   1    1    0      0.250000\n"
            "trt.blk                               1    0\n"
            " STRUCTURE 2 3 9 1.0\n 0.5 2.0\n"},
      {"1", "RSTRUCTURE               1    1    1\n"
            " VARIANCE                1    1    0       2.5000\n"
            " STRUCTURE              10    0    1\n"
            "blk                                   1    1    0      0.25000\n"
            "trt.blk                               1    0\n"
            " STRUCTURE               2    3    9       1.0000      0.50000      2.0000\n"},
      {"0", "RSTRUCTURE               1    1    0\n"
            " VARIANCE                1    1    0      2.50000\n"
            " STRUCTURE              10    0    1\n"
            "blk                      1    1    0     0.250000\n"
            "trt.blk                  1    0\n"
            " STRUCTURE               2    3    9      1.00000     0.500000      2.00000\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    f = small_model();
    reset_values();
    f.cons[0] = 4; // the mend: fixed values stay in every layout
    eh = error_handler{};
    io_close(restart_file_unit);
    read(head + std::string(r.body));
    EXPECT_EQ(f.gammas, (std::vector<wp>{0.1, 0.25, 1.0, 0.5, 2.0}));
    EXPECT_FALSE(eh.terminate);
  }
}

TEST_F(RestartReader, stored_labels_split_into_their_parts) {
  struct row {
    std::string_view label, a, b, c;
  };
  // The function name, its brackets and what follows a comma inside them are dropped:
  // xfa(Site,2).Variety gives Site and Variety. A dot inside brackets does not separate, so
  // f(a.b).c gives a.b and c. Parts that are absent, or an empty argument, come back empty.
  const row rows[] = {{"xfa(Site,2).Variety", "Site", "Variety", ""},
                      {"Site.Variety.Rep", "Site", "Variety", "Rep"},
                      {"us(Trait).diag(Site)", "Trait", "Site", ""},
                      {"f(a.b).c", "a.b", "c", ""},
                      {"fa()", "", "", ""},
                      {"Variety", "Variety", "", ""}};
  for (const row &r : rows) {
    const restart_label_parts p = l_parsestrg(r.label);
    EXPECT_EQ(p.a, r.a) << r.label;
    EXPECT_EQ(p.b, r.b) << r.label;
    EXPECT_EQ(p.c, r.c) << r.label;
  }
}

TEST_F(RestartReader, terms_matched_exactly_before_by_parts) {
  // Two current terms both hold the parts of the stored label "Site.Variety": the exact one takes it,
  // even though the earlier one is met first.
  model_tables_fixture g;
  g.labels = {"yield"};
  g.add_parameter(1.0, 2, 1);
  g.add_parameter(1.0, 2, 1);
  g.add_term("diag(Site).Variety", 1);
  g.add_term("Site.Variety", 2);
  f = g;
  f.gammas = {5.0, 7.0};
  model_tables_fixture stored = f;
  // The code -999 is for the saved model alone: the file should bring back the 7.0 of Site.Variety
  // but not the 5.0 of the first term, which has to stay at the 1.0 it gets from g.
  stored.codes = {-999, 2};
  f = stored;
  const std::string text = written();
  f = g;
  read(text);
  EXPECT_EQ(f.gammas, (std::vector<wp>{1.0, 7.0}));
  // A stored xfa label goes to the later term that agrees up to its marker.
  model_tables_fixture h;
  h.labels = {"yield"};
  h.add_parameter(1.0, 2, 1);
  h.add_parameter(1.0, 2, 1);
  h.add_term("Site.Variety", 1);
  h.add_term("Site.xfa(Variety,1)", 2);
  std::string xfa_text = replaced(text, "Site.Variety                          1    1",
                                  "Site.xfa(Variety,1)                   1    1");
  f = h;
  eh = error_handler{};
  io_close(restart_file_unit);
  read(xfa_text);
  EXPECT_EQ(f.gammas, (std::vector<wp>{1.0, 7.0}));
}

TEST_F(RestartReader, equation_order_returns_from_the_veo_file) {
  f.NEQ = 1 + 2 + 4;
  const std::string veo = dir_ + "/job.veo";
  farray2<i8b> order;
  order.allocate(1, 2, 1, f.NEQ);
  for (i8b e = 1; e <= f.NEQ; ++e)
    order(2, e) = f.NEQ + 1 - e;
  ScratchDir::file("job.rsv", "");
  ASSERT_EQ(io_open(restart_file_unit, rsv), io_ok);
  ASSERT_EQ(io_open(equation_order_unit, veo, {.form = io_form::unformatted}), io_ok);
  const restart_model m = f.view();
  i8b saved = 0;
  aidcon_save(eh, true, m, f.params(), order, saved);
  ASSERT_EQ(saved, f.NEQ);
  // The next run of the same model.
  ASSERT_EQ(io_open(equation_order_unit, veo, {.form = io_form::unformatted}), io_ok);
  reset_values();
  // The .rsv unit has been open since the save and is not reopened for the second retrieve either,
  // so the reader has to start from the top of the file by itself.
  retrieve();
  EXPECT_EQ(order_saved, f.NEQ);
  EXPECT_TRUE(has_message(eh, "Equation order retrieved from .veo file.", ehs_notice));
  for (i8b e = 1; e <= f.NEQ; ++e)
    EXPECT_EQ(IORD(2, e), order(2, e));
  // Row 1 of IORD gives the term of each equation. It follows from the sizes 1, 2 and 4 that add
  // up to NEQ: one equation for 0, two for term 1 and four for term 2.
  const std::vector<i8b> terms{0, 1, 1, 2, 2, 2, 2};
  for (i8b e = 1; e <= f.NEQ; ++e)
    EXPECT_EQ(IORD(1, e), terms[static_cast<std::size_t>(e - 1)]);
  io_inquiry q;
  io_inquire_unit(equation_order_unit, q);
  EXPECT_FALSE(q.opened);
  EXPECT_EQ(f.gammas[0], 2.5);

  // A .veo file of another version is rejected, the values are read all the same.
  std::string bytes = scratch_read(veo);
  const i4b v2022 = 2022;
  // Four bytes are overwritten in place, so the length and the rest of the file stay as written
  // and the version number alone decides.
  std::memcpy(bytes.data() + 4 + 48, &v2022, 4);
  ScratchDir::file("job.veo", bytes);
  ASSERT_EQ(io_open(equation_order_unit, veo, {.form = io_form::unformatted}), io_ok);
  reset_values();
  eh = error_handler{};
  // A left-over count that the reader must bring to 0 when it rejects the file; starting from 0,
  // the check would prove nothing.
  order_saved = 5;
  retrieve();
  EXPECT_EQ(order_saved, 0);
  EXPECT_FALSE(has_message(eh, "Equation order retrieved from .veo file."));
  EXPECT_EQ(f.gammas[0], 2.5);
}

} // namespace
} // namespace restart_reader_test
} // namespace ondrel::restart_test
