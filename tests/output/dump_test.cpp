/*
 * Compares the text that the dump routines print with the exact layout expected. The fixture
 * captures standard output during a test, so the output of several dumps in one test adds up and
 * is compared as one string. Each level of indentation is three blanks, names are padded so that
 * the colons line up, and coded fields show the name followed by the number. Unset texts print as
 * "Not allocated".
 */
#include "../foundation/captured_unit.hpp"

#include "foundation/error_handler_type.hpp"
#include "output/column_info_type.hpp"
#include "output/line_inserts_type.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_store_type.hpp"
#include "output/title_footnote_type.hpp"

#include <gtest/gtest.h>

namespace dump_test {

using namespace ondrel;
using ondrel::test_support::captured_unit;

namespace {

// The capture is a member, so it is in place before the test body runs and ends with the fixture.
// text() returns what has been printed up to that moment.
class OutputDump : public ::testing::Test {
protected:
  std::string text() const { return out_.text(); }
  captured_unit out_{unit_stdout};
};

} // namespace

TEST_F(OutputDump, Scalar) {
  output_scalar s;
  s.ost_set_value("SCALAR_LOGDET", {.ival = -3});
  // With a label the fields stand between an opening and a closing line, all indented by the level
  // passed. The second dump has neither label nor level, so its fields start at the margin without
  // such lines.
  s.ost_dump(1, "ALL OUTPUT");
  output_scalar none;
  none.ost_dump();
  EXPECT_EQ(text(), "   ALL OUTPUT ...\n"
                    "   NAME            : SCALAR_LOGDET\n"
                    "   TYPE            : ot_col_type_integer (1)\n"
                    "   IVAL            : -3\n"
                    "   ... ALL OUTPUT\n"
                    "NAME            : Not allocated\n"
                    "TYPE            : ot_col_type_unknown (0)\n");
}

TEST_F(OutputDump, ColumnsLinesAndLabels) {
  error_handler eh;
  column_info ci;
  ci.cit_resize(eh, 1);
  ci.ncol = 1;
  ci.nc_real = 1;
  individual_column_info &c = ci.column(1);
  // The reset switches display_missing on, which is why the dump shows T although the test never
  // sets it; a freshly allocated column has it off.
  c.icit_reset();
  c.tag = "P";
  c.type = 2;
  c.pos = 1;
  c.justify = 2;
  c.cutoff_type = 2;
  c.cutoff_val = 0.05;
  c.cutoff_label = "<0.05";
  ci.cit_dump("CINFO");
  line_inserts li;
  li.lits_insert_text(eh, 4, "after four");
  li.lits_dump(1);
  title_footnote f;
  f.txt = "note";
  f.type = 3;
  // A location of -1 is printed as it stands, as are the column bounds of the spanning label
  // below, which the test leaves at their initial -1.
  f.sa_location = -1;
  f.tft_dump(1);
  spanning_label l;
  l.label = "span";
  l.slt_dump(1);
  EXPECT_EQ(text(), "CINFO :\n"
                    "   NCOL            : 1\n"
                    "   NC_STRING       : 0\n"
                    "   NC_REAL         : 1\n"
                    "   NC_INTEGER      : 0\n"
                    "   COLUMN 1 :\n"
                    "      TAG             : P\n"
                    "      NAME            : Not allocated\n"
                    "      TYPE            : ot_col_type_real (2)\n"
                    "      POS             : 1\n"
                    "      DISPLAY_MISSING : T\n"
                    "      FMT             : Not allocated\n"
                    "      JUSTIFY         : su_justify_right (2)\n"
                    "      CUTOFF_TYPE     : cft_cut_less_than (2)\n"
                    "      CUTOFF_VAL      : 0.5000E-01\n"
                    "      CUTOFF_LABEL    : <0.05\n"
                    "   N_INSERTS       : 1\n"
                    "   INSERTS1 :\n"
                    "      LINENO          : 4\n"
                    "      TXT             : after four\n"
                    "   TXT             : note\n"
                    "   TYPE            : tft_note (3)\n"
                    "   SA_LOCATION     : -1\n"
                    "   LABEL           : span\n"
                    "   FROM_COL        : -1\n"
                    "   TO_COL          : -1\n"
                    "   MAIN_LABEL      : F\n");
}

TEST_F(OutputDump, StoreListsCountsTablesAndScalars) {
  output_table_store empty;
  empty.otst_dump();
  EXPECT_EQ(text(), "NTABLES         : 0\n"
                    "NSCALARS        : 0\n");
}

TEST_F(OutputDump, StoreDumpsEachTableDeeperAndEachScalarAfterItsLabel) {
  error_handler eh;
  output_table_store st;
  const i8b pos = st.otst_register_table(eh);
  st.table(pos).ott_setup(eh, "T", {.nrows = 1});
  st.otst_save_scalar_real_wp(eh, "S", 0.5);
  ASSERT_FALSE(eh.terminate);
  st.otst_dump("ALL OUTPUT", 1, false);
  const std::string t = text();
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" test.
  // The label stays at the margin while the counts move in one level.
  EXPECT_EQ(t.rfind("ALL OUTPUT ...\n   NTABLES         : 1\nTABLE 1 :\n", 0), 0u) << t;
  // The scalar's heading has no line break of its own, so the first line of the scalar's dump
  // follows it on the same line.
  EXPECT_NE(t.find("\nSCALAR 1        :      NAME            : S\n"), std::string::npos) << t;
  EXPECT_NE(t.find("      NAME            : T\n"), std::string::npos) << t;
  EXPECT_NE(t.find("   NSCALARS        : 1\n"), std::string::npos) << t;
  // The closing text is 16 characters long with its two line breaks, so the dump has to end in
  // exactly this line.
  EXPECT_EQ(t.substr(t.size() - 16), "\n... ALL OUTPUT\n") << t;
}

} // namespace dump_test
