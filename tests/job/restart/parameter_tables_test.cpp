// The parameter-value tables: the writer's exact layout, a table read back unchanged, edited tables
// (values, letters, relationships, lines out of place, files ending early), the ".esv" matching by
// label, and the choice of the file a run starts from.
#include "job/restart/parameter_tables.hpp"
#include "job/restart/restart_reader.hpp"
#include "job/restart/variance_parameter_files.hpp"
#include "restart_fixture.hpp"

#include <functional>

namespace ondrel::restart_test {
namespace parameter_tables_test {
namespace {

class ParameterTables : public ScratchDir {
protected:
  // This override replaces the base SetUp, so the base version has to be called here for the
  // scratch directory to be prepared.
  void SetUp() override {
    ScratchDir::SetUp();
    units_ = {parameter_table_unit, restart_file_unit, equation_order_unit};
  }
  // Forms a name inside the scratch directory and creates nothing; file() is the call that also
  // writes contents.
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // GoogleTest builds a new fixture object for each test, so this handler starts empty every time.
  // Tests that check several cases use a local handler for each, because message counts would
  // otherwise add up.
  error_handler eh;
};

// A term, two residual sections and three structures: a labelled one of three parameters, one without
// parameters and an unlabelled one whose second parameter belongs to a VCM block of two scales each.
model_tables_fixture golden_model() {
  model_tables_fixture f;
  f.labels = {"yield"};
  f.add_term("blk", 1);
  f.add_term("Site", -999);
  f.add_term("Variety", -999);
  // The arguments are the value, the type code and the constraint code, then optionally the link
  // and the scale. In the written table type 2 appears as G and type 1 as V, while constraint 1
  // appears as P and 4 as F.
  f.add_parameter(0.5, 2, 1);
  f.add_parameter(1.25, 1, 1);
  f.add_parameter(0.002, 0, 4);
  f.add_parameter(1.5, 2, 1, 4, 1.0);
  f.add_parameter(0.3, 4, 7);
  // Parameter 6 is linked to parameter 4 with scale 0.5, so these two form a set led by 4.
  f.add_parameter(2.0, 2, 8, 4, 0.5);
  f.add_parameter(0.0, 12, 0);
  // The negative link ties parameter 8 to the block of scales; the table shows the -3 itself and
  // both scales of the block in place of a single one.
  f.add_parameter(3.0, 25, 19, -3);
  // The eight parameters own scale entries 1 to 8, so the header lands at entry 9 and its two
  // scales at 10 and 11. The writer is given header_offset = 8 to match.
  f.scales.insert(f.scales.end(), {2003.0, 0.25, 0.75}); // the block's header H = 9, then its scales
  f.sections = {{2, 1}, {3, 1}};
  // In each structure the second number is the count of parameters and the fourth the first of
  // them: 3 from parameter 4, none, then 2 from parameter 7. The empty structure still counts,
  // which is why the last labels begin with STRUCTURE_3.
  f.columns = {{2, 3, 6, 4}, {10, 0, 1, 0}, {1, 2, 1, 7}};
  f.column_labels = {{2, 3}};
  return f;
}

// These nine lines are specific to a .tsv file: an .msv file names itself and !CONTINUE 3 instead.
// The response line carries the label of the model, here "yield".
const std::string golden_header = "# This .tsv file is a mechanism for resetting initial parameter values\n"
                                  "# by changing the values here and rerunning the job with !CONTINUE 2.\n"
                                  "# You may not change values in the first 3 fields\n"
                                  "#         or RP fields where RP_GN is negative.\n"
                                  "#\n"
                                  "Response yield\n"
                                  "# Fields are:\n"
                                  "# GN, Term, Type, PSpace, Initial_value, RP_GN, RP_scale.\n"
                                  "#\n";
const std::string golden_trailer = "#\n"
                                   "# Valid values for Pspace are F, P, U and maybe Z.\n"
                                   "#\n"
                                   "# RP_GN and RP_scale define simple parameter relationships;\n"
                                   "# RP_GN links related parameters by the first GN number;\n"
                                   "# RP_scale must be 1.0 for the first parameter in the set and\n"
                                   "# otherwise specifies the size relative to the first parameter.\n"
                                   "# Multivalue RP_scale parameters may not be altered here.\n"
                                   "#\n"
                                   "# Notice that this file is overwritten if not being read.\n";

TEST_F(ParameterTables, the_template_has_the_exact_layout) {
  model_tables_fixture f = golden_model();
  restart_model m = f.view();
  // The writer takes the name without an extension and adds it according to the kind: 1 gives
  // ".tsv", 3 gives ".msv".
  tsvio_write(eh, true, 1, m, f.params(), {.scale_count = 1, .header_offset = 8}, path("g"));
  EXPECT_EQ(eh.message_count, 0);
  // An unlinked parameter prints its own number as RP_GN and a plain 1 as scale, while members of
  // a set print the leader's number and four decimals: parameter 6 shows 4 and 0.5000.
  EXPECT_EQ(scratch_read(path("g.tsv")),
            golden_header +
                "   1, \"blk\", G, P,   0.50000000    ,    1,    1\n"
                "   2, \"Variance 1\", V, P,    1.2500000    ,    2,    1\n"
                "   3, \"Variance 2\", V, F,   0.20000000E-02,    3,    1\n"
                "   4, \"Site;Variety_1\", G, P,    1.5000000    ,    4,   1.0000\n"
                "   5, \"Site;Variety_2\", C, H,   0.30000000    ,    5,    1\n"
                "   6, \"Site;Variety_3\", G,  ,    2.0000000    ,    4,   0.5000\n"
                "   7, \"STRUCTURE_3_1\", a, a,    0.0000000    ,    7,    1\n"
                "   8, \"STRUCTURE_3_2\",  ,  ,    3.0000000    ,   -3,   0.2500  0.7500\n" +
                golden_trailer);
  // Parameter 3 was added with type code 0, so writing the table also updates the code held in the
  // model.
  EXPECT_EQ(f.types[2], 1); // a type code below 2 is kept as written, "V"

  // With no terms, sections or structures only the header and trailer are left.
  model_tables_fixture empty;
  empty.labels = {"yield"};
  restart_model e = empty.view();
  tsvio_write(eh, true, 1, e, empty.params(), {}, path("empty"));
  EXPECT_EQ(scratch_read(path("empty.tsv")), golden_header + golden_trailer);

  // Another kind is refused before any file is opened; nothing is written without work files.
  error_handler bad;
  // Kind 2 is valid for the reader but not for the writer.
  tsvio_write(bad, true, 2, m, f.params(), {}, path("bad"));
  EXPECT_TRUE(has_message(bad, "unexpected value for IOP", ehs_internal));
  tsvio_write(eh, false, 1, m, f.params(), {}, path("none"));
  EXPECT_FALSE(scratch_exists(path("bad.tsv")) || scratch_exists(path("bad.msv")) || scratch_exists(path("none.tsv")));
}

TEST_F(ParameterTables, a_table_read_back_unchanged_changes_nothing_but_counts_unreadable_letters) {
  model_tables_fixture f = golden_model();
  restart_model m = f.view();
  // The reader changes the model's own vectors through f.params(), so the comparison needs copies
  // made beforehand.
  const std::vector<wp> values = f.gammas;
  std::vector<i8b> cons = f.cons, links = f.links;
  tsvio_write(eh, true, 1, m, f.params(), {.scale_count = 1, .header_offset = 8}, path("g"));
  i8b flag = 1;
  // Unlike the writer, the reader takes the full file name with its extension.
  tsvio_read(eh, true, 2, m, f.params(), flag, path("g.tsv"));
  // Codes 7 ("H"), 8 (blank) and 19 (blank) are counted and kept.
  EXPECT_TRUE(has_message(eh, "restart values taken from " + path("g.tsv") +
                                  " and 3 parameter constraint codes were changed",
                          ehs_notice))
      << eh.eht_last_message();
  EXPECT_EQ(eh.message_count, 1);
  EXPECT_EQ(f.gammas, values);
  EXPECT_EQ(f.cons, cons);
  // Unlinked parameters keep link 0 although the table shows their own number as RP_GN: a
  // parameter that refers to itself, with no other in the set, has no relationship.
  EXPECT_EQ(f.links, links);
  EXPECT_EQ(f.scales[3], 1.0);
  EXPECT_EQ(f.scales[5], 0.5);

  // The .msv of a fit: a second write in the same run replaces the first.
  f.gammas[0] = 0.75;
  tsvio_write(eh, true, 3, m, f.params(), {.scale_count = 1, .header_offset = 8}, path("g"));
  f.gammas[0] = 0.125;
  tsvio_write(eh, true, 3, m, f.params(), {.scale_count = 1, .header_offset = 8}, path("g"));
  // The unit is still open after a write of this kind, so buffered text must be flushed before the
  // file is read by name.
  io_flush(parameter_table_unit);
  const std::string msv = scratch_read(path("g.msv"));
  // Header, parameter and trailer lines of one table, 27 in all; a second table appended to the
  // first would give 54.
  EXPECT_EQ(scratch_lines(msv).size(), 9u + 8u + 10u);
  EXPECT_EQ(msv.substr(0, 24), "# This .msv file is a me");
  EXPECT_NE(msv.find("!CONTINUE 3.\n"), std::string::npos);
  EXPECT_NE(msv.find("   1, \"blk\", G, P,   0.12500000    ,"), std::string::npos);
  // The search text has eight decimals, so the block scale printed as 0.7500 for parameter 8 does
  // not match it and only the value of the first write could.
  EXPECT_EQ(msv.find("0.75000000"), std::string::npos);
}

// From parameter 10000 on the numbers no longer fit I4: they are written after a blank and read back,
// relationships among them included, while the lines of smaller numbers keep their layout.
TEST_F(ParameterTables, numbers_of_ten_thousand_and_more_read_back) {
  constexpr i8b n = 10001;
  model_tables_fixture f;
  f.labels = {"y"};
  // Every third parameter is fixed, so both letters occur throughout the table: 9999 is divisible
  // by 3 and prints F, while 10000 and 10001 print P.
  for (i8b k = 1; k <= n; ++k)
    f.add_parameter(0.25 * static_cast<wp>(k), 2, k % 3 == 0 ? 4 : 1);
  f.links[n - 2] = n - 1; // parameters 10000 and 10001 form a set led by 10000
  f.links[n - 1] = n - 1;
  f.scales[n - 1] = 0.5;
  f.columns = {{1, n, 1, 1}};
  restart_model m = f.view();
  tsvio_write(eh, true, 1, m, f.params(), {.scale_count = 1, .header_offset = n}, path("wide"));
  ASSERT_EQ(eh.message_count, 0);
  const std::string text = scratch_read(path("wide.tsv"));
  EXPECT_NE(text.find("\n9999, \"STRUCTURE_1_9999\", G, F,    2499.7500    , 9999,    1\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n 10000, \"STRUCTURE_1_10000\", G, P,    2500.0000    ,  10000,   1.0000\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n 10001, \"STRUCTURE_1_10001\", G, P,    2500.2500    ,  10000,   0.5000\n"),
            std::string::npos);
  // In Fortran-style output a number too wide for its field is filled with asterisks, so their
  // absence shows that no field overflowed.
  EXPECT_EQ(text.find('*'), std::string::npos);

  const std::vector<wp> values = f.gammas;
  const std::vector<i8b> cons = f.cons;
  // Values, constraint codes, the two links and the scale of the last parameter are overwritten
  // first, so the comparisons after the read test what the table restores and not what was still
  // in memory.
  for (i8b k = 0; k < n; ++k) {
    f.gammas[static_cast<std::size_t>(k)] = 1.0;
    f.cons[static_cast<std::size_t>(k)] = 1;
  }
  f.links[n - 2] = f.links[n - 1] = 0;
  f.scales[n - 1] = 0.0;
  i8b flag = 0;
  tsvio_read(eh, true, 2, m, f.params(), flag, path("wide.tsv"));
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(f.gammas, values);
  EXPECT_EQ(f.cons, cons);
  // This is parameter 9999, which refers to itself in the table and so stays unlinked. The next
  // two entries both hold 10000, the number of their leader.
  EXPECT_EQ(f.links[n - 3], 0);
  EXPECT_EQ(f.links[n - 2], n - 1);
  EXPECT_EQ(f.links[n - 1], n - 1);
  EXPECT_EQ(f.scales[n - 2], 1.0);
  EXPECT_EQ(f.scales[n - 1], 0.5);
}

// Seven single-parameter terms a..g of values 0.1..0.7, response y.
model_tables_fixture seven_terms() {
  model_tables_fixture f;
  f.labels = {"y"};
  for (i8b k = 1; k <= 7; ++k) {
    f.add_term(std::string(1, static_cast<char>('a' + k - 1)), k);
    f.add_parameter(0.1 * static_cast<wp>(k), 2, 1);
  }
  return f;
}

// A negative value or gn selects the default: 0.1 times k, or the parameter's own number.
// plain_line(3, "F") gives 3, "c", G, F, 0.300000, 3, 1.000000. The spacing differs from the
// writer's, so these tables also show that the reader does not depend on column positions.
std::string plain_line(i8b k, std::string_view letter = "P", wp value = -1.0, i8b gn = -1, wp scale = 1.0) {
  return std::to_string(k) + ", \"" + std::string(1, static_cast<char>('a' + k - 1)) + "\", G, " +
         std::string(letter) + ", " + std::to_string(value < 0 ? 0.1 * static_cast<wp>(k) : value) + ", " +
         std::to_string(gn < 0 ? k : gn) + ", " + std::to_string(scale) + "\n";
}

TEST_F(ParameterTables, edited_tables_are_applied_line_by_line) {
  // change edits the lines before they are written, and check looks at the model and the messages
  // after the read. Entry 0 is the response line and entry k the line of parameter k.
  struct edit {
    std::string name;
    std::function<void(std::vector<std::string> &)> change;
    std::function<void(const model_tables_fixture &, const error_handler &)> check;
  };
  const std::string file_name = path("e.tsv");
  const auto invalid = [](i8b k, std::string_view expected, std::string_view found) {
    return "invalid .tsv/.msv file line: expecting parameter " + std::to_string(k) + " labelled " +
           std::string(expected) + ", found " + std::string(found);
  };
  const std::vector<edit> edits = {
      {"values by 2e-6 and 5e-7",
       [](auto &l) {
         // plain_line prints six decimals, so this value reaches the file as 0.100002 and must be
         // taken over. The smaller change on the next line must leave 0.2 exactly as it was.
         l[1] = plain_line(1, "P", 0.1 + 2e-6);
         l[2] = plain_line(2, "P", 0.2 + 5e-7);
       },
       [](const auto &f, const auto &) {
         EXPECT_DOUBLE_EQ(f.gammas[0], 0.1 + 2e-6);
         EXPECT_EQ(f.gammas[1], 0.2);
       }},
      {"F", [](auto &l) { l[3] = plain_line(3, "F"); },
       [&](const auto &f, const auto &e) {
         EXPECT_EQ(f.cons[2], 4);
         EXPECT_TRUE(has_message(e, "restart values taken from " + file_name +
                                        " and 1 parameter constraint codes were changed"));
       }},
      {"RP_GN 3 on lines 3 and 5, a zero scale",
       [](auto &l) {
         // Parameter 3 comes first in the set and leads it, so its 0.4 gives way to 1.0. Parameter
         // 5 keeps 0.25, and the zero for parameter 6 is replaced by 1.0 without a message.
         l[3] = plain_line(3, "P", -1, 3, 0.4);
         l[5] = plain_line(5, "P", -1, 3, 0.25);
         l[6] = plain_line(6, "P", -1, 3, 0.0);
       },
       [](const auto &f, const auto &e) {
         EXPECT_EQ(f.links, (std::vector<i8b>{0, 0, 3, 0, 3, 3, 0}));
         EXPECT_EQ(f.scales[2], 1.0); // the first of the set
         EXPECT_EQ(f.scales[4], 0.25);
         EXPECT_EQ(f.scales[5], 1.0);
         EXPECT_EQ(f.scales[0], 0.0); // alone in its own set: no relationship
         EXPECT_FALSE(e.terminate);
         EXPECT_EQ(e.message_count, 1); // the notice only
       }},
      {"RP_GN 7 on line 4", [](auto &l) { l[4] = plain_line(4, "P", -1, 7); },
       [](const auto &, const auto &e) {
         // Here parameter 4 refers forward to 7, whereas 5 and 6 in the case above refer back to
         // 3. The forward reference is an error.
         EXPECT_TRUE(has_message(e,
                                 "fault in Gamma constraints for parameter 4, relationships must be defined "
                                 "relative to parameter 7",
                                 ehs_error));
       }},
      {"a line moved",
       [](auto &l) {
         // This line comes before the swapped pair, so its new value shows whether the lines ahead
         // of the mismatch were already applied.
         l[1] = plain_line(1, "P", 0.9);
         std::swap(l[2], l[3]);
       },
       [&](const auto &f, const auto &e) {
         EXPECT_TRUE(has_message(e, invalid(2, "b", "c")));
         EXPECT_TRUE(e.terminate);
         EXPECT_EQ(f.gammas[0], 0.9); // applied before the stop
         // The line for "c" was met where "b" was due, and its parameter is left unchanged.
         EXPECT_EQ(f.gammas[2], 0.1 * 3);
       }},
      {"the file ends early", [](auto &l) { l.resize(4); },
       [&](const auto &, const auto &e) {
         // Only the lines for a, b and c remain. The last three messages are the parse failure, a
         // continuation showing the label last read against the one wanted, and the invalid line
         // for parameter 4. The assertion keeps the indices below within the message list.
         ASSERT_GE(e.message_count, 3);
         EXPECT_EQ(e.msg(e.message_count - 2).message, "failed to parse .tsv/.msv file " + file_name);
         EXPECT_EQ(e.msg(e.message_count - 1).message, "c cf d");
         EXPECT_EQ(e.msg(e.message_count - 1).etype, ehs_continuation);
         EXPECT_EQ(e.msg(e.message_count).message, invalid(4, "d", "c"));
       }},
      {"an unreadable value", [](auto &l) { l[2] = "2, \"b\", G, P, abc, 2, 1\n"; },
       [&](const auto &f, const auto &e) {
         EXPECT_TRUE(has_message(e, "failed to parse .tsv/.msv file " + file_name));
         EXPECT_EQ(f.gammas[1], 0.2);
       }},
      {"another response",
       [](auto &l) {
         l[0] = "Response other   # a note\n";
         l[1] = plain_line(1, "F", 0.9);
       },
       [](const auto &f, const auto &e) {
         EXPECT_TRUE(has_message(
             e, "ignoring initial parameter values from ESV/MSV/TSV file, it pertains to other rather than y",
             ehs_notice));
         EXPECT_EQ(f.gammas[0], 0.1);
         EXPECT_EQ(f.cons[0], 1);
         EXPECT_EQ(e.message_count, 1); // no "restart values taken from"
       }},
  };
  // Each case gets a new model, table and handler, so no edit or message carries over into the
  // next.
  for (const edit &c : edits) {
    SCOPED_TRACE(c.name);
    model_tables_fixture f = seven_terms();
    restart_model m = f.view();
    std::vector<std::string> lines{"Response y\n"};
    for (i8b k = 1; k <= 7; ++k)
      lines.push_back(plain_line(k));
    c.change(lines);
    // The comment and the empty line come before the response line, so every case also checks that
    // the reader passes over them.
    std::string text = "# comment\n\n";
    for (const std::string &l : lines)
      text += l;
    file("e.tsv", text + "# the end\n");
    error_handler e;
    i8b flag = 1;
    tsvio_read(e, true, 2, m, f.params(), flag, file_name);
    c.check(f, e);
  }
}

TEST_F(ParameterTables, an_esv_table_is_matched_by_label) {
  model_tables_fixture f;
  f.labels = {"y"};
  // The file below spells this label "at(Site|1).Variety", so matching has to accept the other
  // separator and the missing leading zero.
  f.add_term("at(Site,01).Variety", 1);
  f.add_parameter(0.1, 2, 1);
  f.add_parameter(1.0, 1, 1);
  f.add_parameter(0.5, 1, 1);
  f.columns = {{2, 2, 1, 2}};
  restart_model m = f.view();
  // Here the label comes first and the relationship fields are absent. The line for "other"
  // matches no parameter and is passed over without stopping the read.
  file("t.esv", "\"other\", 9, G, P, 3.0\n"
                "\"at(Site|1).Variety\", 1, G, F, 0.7\n"
                "\"units.us(1,1)\", 2, V, P, 1.5\n"
                "\"units.us(2,1)\", 3, V, P, 0.25\n");
  i8b flag = 1;
  tsvio_read(eh, true, 4, m, f.params(), flag, path("t.esv"));
  EXPECT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(f.gammas, (std::vector<wp>{0.7, 1.5, 0.25}));
  EXPECT_EQ(f.cons[0], 4);
  EXPECT_TRUE(has_message(eh, "restart values taken from " + path("t.esv"), ehs_notice));

  // A label that matches nothing is passed over n times, then it is the wrong line.
  file("u.esv", "\"x\", 1, G, P, 0.7\n\"y\", 1, G, P, 0.7\n\"z\", 1, G, P, 0.7\n\"w\", 1, G, P, 0.7\n");
  error_handler e;
  tsvio_read(e, true, 4, m, f.params(), flag, path("u.esv"));
  // The model has three parameters, and the message names the third unmatched label, "z", so the
  // line for "w" does not decide the outcome.
  EXPECT_TRUE(has_message(e, "invalid .tsv/.msv file line: expecting parameter 1 labelled at(Site,01).Variety, found z"));
}

// The file a run starts from: the restart file, a table, or none, by option name, extension and
// switches; the template written or not; the job's own restart file left open.
TEST_F(ParameterTables, the_file_a_run_reads_is_chosen_by_name_extension_and_switches) {
  // option, tsv, msv and read describe the request; the other fields are the state expected after
  // the call. An empty warning means that none is looked for.
  struct choice {
    std::string option;
    i4b tsv, msv;
    bool read;
    wp value;                 // parameter 1 after the call
    bool template_written;
    i4b tsv_after, msv_after;
    std::string warning;
  };
  // The value of parameter 1 tells which source was used: 7 is job.rsv, 6 old.tsv, 5 old.msv, 4
  // the .msv file of run2, and 0.25 means nothing was read. In the last case the missing table
  // resets the switch to 0 and the run falls back to job.rsv.
  const std::vector<choice> cases = {
      {"*DEFAULT*", 0, 0, true, 7.0, true, 0, 0, ""},
      {path("old.tsv"), 1, 0, true, 6.0, false, 1, 0, ""},
      {path("old.msv"), 0, 1, true, 5.0, true, 0, 1, ""},
      {path("run2"), 0, 1, true, 4.0, true, 0, 1, ""},
      {path("x.txt"), 0, 0, true, 7.0, true, 0, 0, ""}, // the job's own restart file instead
      {"*DEFAULT*", 0, 0, false, 0.25, true, 0, 0, ""},
      {path("gone.tsv"), 1, 0, true, 7.0, true, 0, 0, "failed to find " + path("gone.tsv")},
  };
  for (const choice &c : cases) {
    SCOPED_TRACE(c.option + (c.read ? " read" : ""));
    // Without this a job.tsv left by the previous case would make the check for a written template
    // succeed wrongly.
    std::system(("rm -f '" + dir_ + "'/*").c_str());
    model_tables_fixture f = small_model();
    restart_model m = f.view();
    const restart_parameters par = f.params();
    // The files on disc, each holding its own value of parameter 1.
    const auto save_with = [&](wp v, auto &&write) {
      // The writers see f.gammas through m and par, so changing the vector for the length of one
      // write is enough to give a file its own value. The old value is put back afterwards.
      const wp keep = f.gammas[0];
      f.gammas[0] = v;
      write();
      f.gammas[0] = keep;
    };
    save_with(7.0, [&] {
      // aidcon_save writes to a unit that is already open. It is closed again below because the
      // call under test opens the same unit itself.
      ASSERT_EQ(io_open(restart_file_unit, path("job.rsv")), io_ok);
      i8b saved = 0;
      aidcon_save(eh, true, m, par, {}, saved);
      io_close(restart_file_unit);
    });
    save_with(6.0, [&] { tsvio_write(eh, true, 1, m, par, {}, path("old")); });
    save_with(5.0, [&] { tsvio_write(eh, true, 4, m, par, {}, path("old")); });
    save_with(4.0, [&] { tsvio_write(eh, true, 4, m, par, {}, path("run2")); });
    // No case expects 9.0, so reading this file by mistake would show in the value.
    file("x.txt", "1, \"blk\", V, P, 9.0, 1, 1\n");
    ASSERT_EQ(eh.message_count, 0) << eh.eht_last_message();
    f.gammas[0] = 0.25;

    error_handler e;
    // The request holds pointers to these switches and the call may reset them, so each case works
    // on copies that can be compared afterwards.
    i4b tsv = c.tsv, msv = c.msv;
    std::optional<std::string> remembered;
    const std::string job = path("job");
    const variance_file_request rq{.use_files = true,
                                   .tsv = &tsv,
                                   .msv = &msv,
                                   .read = c.read,
                                   .base_name = job,
                                   .option_name = c.option,
                                   .job_stem = job,
                                   .remembered = &remembered};
    farray2<i8b> IORD;
    i8b flag = 1, saved = 0;
    restart_settings settings;
    handle_and_open_rsv_file(e, rq, m, par, flag, {.E = m.NEQ, .term_equations = m.order_key}, IORD, saved,
                             settings);
    EXPECT_FALSE(e.terminate) << e.eht_last_message();
    EXPECT_EQ(f.gammas[0], c.value);
    EXPECT_EQ(scratch_exists(path("job.tsv")), c.template_written);
    EXPECT_EQ(tsv, c.tsv_after);
    EXPECT_EQ(msv, c.msv_after);
    EXPECT_EQ(has_message(e, "failed to find " + path("x.txt")), false);
    if (!c.warning.empty()) {
      EXPECT_TRUE(has_message(e, c.warning, ehs_warning));
    }
    io_inquiry q;
    // Whatever file the values came from, the restart unit must end up open on the job's own
    // job.rsv, and that is also the name remembered.
    ASSERT_EQ(io_inquire_unit(restart_file_unit, q), io_ok);
    EXPECT_TRUE(q.opened);
    EXPECT_EQ(q.name, path("job.rsv"));
    EXPECT_TRUE(IORD.allocated());
    EXPECT_EQ(remembered, path("job.rsv"));
    // The next case opens this unit again to prepare its files, so it has to be free by then.
    io_close(restart_file_unit);
  }
}

TEST_F(ParameterTables, without_work_files_a_read_is_an_internal_error_and_nothing_is_written) {
  model_tables_fixture f = small_model();
  restart_model m = f.view();
  // The tsv switch decides which reader is asked for: 0 leads to the restart file and 1 to the
  // table, and each reports its own internal error.
  for (const auto &[tsv, text] : std::vector<std::pair<i4b, std::string>>{
           {0, "attempting to call AIDCON_RETRIEVE when there are no files to read from"},
           {1, "attempting to call TSVIO_READ when there are no files to read from"}}) {
    error_handler e;
    i4b t = tsv, msv = 0;
    const std::string job = path("job");
    const variance_file_request rq{.use_files = false,
                                   .tsv = &t,
                                   .msv = &msv,
                                   .read = true,
                                   .base_name = job,
                                   .option_name = "*DEFAULT*",
                                   .job_stem = job};
    farray2<i8b> IORD;
    i8b flag = 1, saved = 0;
    restart_settings settings;
    handle_and_open_rsv_file(e, rq, m, f.params(), flag, {}, IORD, saved, settings);
    EXPECT_TRUE(has_message(e, text, ehs_internal));
    EXPECT_TRUE(e.terminate);
    // The order array is allocated even though the call ended with an error.
    EXPECT_TRUE(IORD.allocated());
  }
  EXPECT_FALSE(scratch_exists(path("job.tsv")) || scratch_exists(path("job.rsv")));
}

} // namespace
} // namespace parameter_tables_test
} // namespace ondrel::restart_test
