// The coordinates and control vectors of distance structures, on hand-made structure tables, a small
// record store and a known-matrix store holding one entry per structure.
#include "job/structures/later_structure_steps.hpp"

#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "structures_testing.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace ondrel {
namespace power_coordinates_test {
namespace {

using structures_testing::texts;

std::vector<i8b> ints(const farray1<i8b> &a) {
  return a.allocated() ? std::vector<i8b>(a.data(), a.data() + a.size()) : std::vector<i8b>{};
}
std::vector<wp> reals(const farray1<wp> &a) {
  return a.allocated() ? std::vector<wp>(a.data(), a.data() + a.size()) : std::vector<wp>{};
}

struct power_setup {
  error_handler eh;
  structure_tables st;
  ainv_mtxs known;
  farray2<i8b> inter;
  std::vector<std::vector<wp>> records; // fields 1.. of each record
  std::vector<i8b> factor_entries;
  power_structure_inputs in;
  i8b reads = 0;

  // Structure 2 (structure 1 is another one) of `order` points and the given data link, subclass
  // and grouping field; its known matrix registered as A-inverse part 2.
  i8b structure(i8b order, i8b link, i8b subclass = 3, i8b group = 0) {
    st.NSTRUC = 2;
    st.STRUC.allocate(1, struc_rows, 1, 2);
    st.STRUC.fill(0);
    st.STRUC(struc_order, 2) = order;
    st.STRUC(struc_class, 2) = 6;
    st.STRUC(struc_subclass, 2) = subclass;
    st.STRUC(struc_data_link, 2) = link;
    st.STRUC(9, 2) = group;
    st.NSECT = 1;
    st.NRSECT.allocate(1, 3, 1, 1);
    st.NRSECT.fill(0);
    known.amtxs_register_to_ainv(eh, 1);
    const i8b id = known.amtxs_register_to_ainv(eh, 2);
    ainv_mtx &m = known.m(position(id));
    m.storage_type = 6002;
    m.nrow = order;
    return id;
  }
  i8b position(i8b id) const {
    i8b pos = 0;
    known.amtxs_pos_integer_i8b(id, pos);
    return pos;
  }
  const ainv_mtx &entry(i8b id) const { return known.m(position(id)); }

  void run(i8b id) {
    in.data_cells = static_cast<i8b>(records.size());
    in.fields = records.empty() ? 0 : static_cast<i8b>(records.front().size());
    in.NFACT = inter.allocated() ? inter.ubound(2) : 0;
    in.INTER = inter.allocated() ? &inter : nullptr;
    in.factor_entries = factor_entries;
    in.read = [this](error_handler &, i8b record, std::span<wp> row) {
      ++reads;
      const auto &r = records[static_cast<std::size_t>(record - 1)];
      std::copy(r.begin(), r.end(), row.begin() + 1);
    };
    setup_power_structures(eh, id, known, st, in);
  }
};

struct power_fixture : testing::Test, power_setup {};

TEST_F(power_fixture, coordinates_come_from_data_fields) {
  // Fields: 1 response, 2 group, 3 x, 4 x, 5 y.
  records = {{1, 1, 0.5, 1, 10}, {2, 1, 1.5, 2, 20}, {3, 2, 2.5, 3, 30}, {4, 2, 3.5, 4, 40}, {5, 2, 4.5, 5, 50}};
  struct row {
    i8b link, subclass, group;
    std::vector<i8b> control;
    std::vector<wp> coordinates;
  };
  const std::vector<row> cases = {
      {3, 3, 0, {3, 1, 0, 1}, {0.5, 1.5, 2.5, 3.5, 4.5}},
      {405, 2, 0, {2, 2, 0, 1}, {1, 10, 2, 20, 3, 30, 4, 40, 5, 50}},
      // Groups 1, 1, 2, 2, 2: each record's group and the first position of its run.
      {3, 3, 2, {3, 1, 2, 2, 1, 1, 1, 1, 2, 3, 2, 3, 2, 3}, {0.5, 1.5, 2.5, 3.5, 4.5}},
  };
  for (const row &c : cases) {
    SCOPED_TRACE(c.link * 10 + c.group);
    power_setup f;
    f.records = records;
    const i8b id = f.structure(5, c.link, c.subclass, c.group);
    f.run(id);
    EXPECT_EQ(f.eh.message_count, 0) << testing::PrintToString(texts(f.eh));
    EXPECT_EQ(ints(f.entry(id).LAINV), c.control);
    EXPECT_EQ(reals(f.entry(id).AINV), c.coordinates);
    EXPECT_EQ(f.st.STRUC(9, 2), -id);
    EXPECT_TRUE(f.entry(id).NESTA.allocated());
  }
}

TEST_F(power_fixture, bad_field_links_fail_the_power_model) {
  records = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}};
  // Equal fields; a field beyond the record; two coordinates asked by subclass 2 from one field; field 0.
  for (const auto &[link, subclass] : std::vector<std::pair<i8b, i8b>>{{404, 3}, {406, 3}, {3, 2}, {400, 3}}) {
    SCOPED_TRACE(link);
    power_setup f;
    f.records = records;
    const i8b id = f.structure(2, link, subclass);
    f.run(id);
    EXPECT_EQ(texts(f.eh), std::vector<std::string>{"failed while setting up the power model"});
    EXPECT_TRUE(f.eh.terminate);
    EXPECT_FALSE(f.entry(id).LAINV.allocated());
  }
}

TEST_F(power_fixture, a_structure_beyond_the_table_fails) {
  const i8b id = structure(3, 0);
  known.m(position(id)).storage_type = 6003;
  run(id);
  EXPECT_EQ(texts(eh), std::vector<std::string>{"failed while setting up the power model"});
  EXPECT_TRUE(eh.terminate);
}

TEST_F(power_fixture, levels_give_the_coordinates_without_reading_records) {
  records = {{1}, {2}};
  const i8b id = structure(6, 0);
  run(id);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(reals(entry(id).AINV), (std::vector<wp>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ints(entry(id).LAINV), (std::vector<i8b>{3, 1, 0, 1}));
  EXPECT_EQ(st.STRUC(12, 2), position(id));
  // A factor of a random term without coordinates: the same, and the link becomes its field.
  power_setup g;
  g.inter.allocate(1, 4, 1, 1);
    g.inter.fill(0);
  g.inter(3, 1) = 6;
  const i8b gid = g.structure(4, -1);
  g.run(gid);
  EXPECT_EQ(reals(g.entry(gid).AINV), (std::vector<wp>{1, 2, 3, 4}));
  EXPECT_EQ(g.st.STRUC(struc_data_link, 2), 7);
}

TEST_F(power_fixture, records_missing_in_the_selection_field_add_no_point_unless_kept) {
  records = {{1, 0.5}, {missing_value, 1.5}, {3, 2.5}};
  for (bool keep : {false, true}) {
    power_setup f;
    f.records = records;
    const i8b id = f.structure(keep ? 3 : 2, 2);
    f.in.selection_field = 1;
    f.in.keep_missing = keep;
    f.run(id);
    EXPECT_EQ(f.eh.message_count, 0) << testing::PrintToString(texts(f.eh));
    EXPECT_EQ(reals(f.entry(id).AINV), keep ? (std::vector<wp>{0.5, 1.5, 2.5}) : (std::vector<wp>{0.5, 2.5}));
  }
}

TEST_F(power_fixture, repeated_points_reduce_to_the_distinct_ones) {
  // Three points, each given twice (points first, then their repeats): 6 records for order 3.
  records = {{1, 10}, {2, 20}, {3, 30}, {1, 10}, {2, 20}, {3, 30}};
  const i8b id = structure(3, 102);
  run(id);
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(reals(entry(id).AINV), (std::vector<wp>{1, 10, 2, 20, 3, 30}));
  // As many records as points: taken as they are, a repeat included.
  power_setup f;
  f.records = {{1, 10}, {1, 10}, {3, 30}};
  const i8b fid = f.structure(3, 102);
  f.run(fid);
  EXPECT_EQ(f.eh.message_count, 0);
  EXPECT_EQ(reals(f.entry(fid).AINV), (std::vector<wp>{1, 10, 1, 10, 3, 30}));
  // Repeats that are not regular: aidpow's message.
  power_setup g;
  g.records = {{1, 10}, {2, 20}, {1, 10}, {1, 10}};
  const i8b gid = g.structure(2, 102);
  g.run(gid);
  EXPECT_THAT(texts(g.eh), testing::ElementsAre(testing::StartsWith("issue sorting X[,Y] values")));
}

TEST_F(power_fixture, a_sectioned_residual_takes_the_records_of_the_structures_section) {
  records = {{1}, {2}, {3}, {4}, {5}};
  const i8b id = structure(3, 1);
  st.NSECT = 2;
  st.NRSECT.allocate(1, 3, 1, 2);
    st.NRSECT.fill(0);
  st.NRSECT(1, 1) = 2;
  st.NRSECT(3, 1) = 1;
  st.NRSECT(1, 2) = 3;
  st.NRSECT(3, 2) = 2;
  run(id);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(reals(entry(id).AINV), (std::vector<wp>{3, 4, 5}));
}

TEST_F(power_fixture, a_two_field_factor_brings_its_coordinate_table) {
  // Factor 1 made of data fields 3 and 5 (INTER(3) > 1000 marks two coordinates); its table is
  // known matrix `table`.
  const i8b id = structure(2, -1);
  const i8b table = known.amtxs_get_free_pos(eh);
  ainv_mtx &t = known.m(position(table));
  t.storage_type = 6002;
  t.nrow = 2;
  t.AINV.allocate(1, 4);
  for (i8b i = 1; i <= 4; ++i)
    t.AINV(i) = 0.5 * static_cast<wp>(i);
  inter.allocate(1, 4, 1, 1);
    inter.fill(0);
  inter(1, 1) = -5;
  inter(2, 1) = 1;
  inter(3, 1) = 2004;
  factor_entries = {table};
  run(id);
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(ints(entry(id).LAINV), (std::vector<i8b>{3, 2, 0, 1}));
  EXPECT_EQ(reals(entry(id).AINV), (std::vector<wp>{0.5, 1.0, 1.5, 2.0}));
  EXPECT_EQ(st.STRUC(12, 2), table);
  // Without the table the job is told the path is not built.
  power_setup f;
  const i8b fid = f.structure(2, -1);
  f.inter = inter;
  f.run(fid);
  ASSERT_EQ(f.eh.message_count, 1);
  EXPECT_EQ(f.eh.msg(1).ecode, ehc_not_implemented);
  EXPECT_TRUE(f.eh.terminate);
}

TEST_F(power_fixture, coordinates_already_held_are_an_internal_error) {
  const i8b id = structure(2, 0);
  known.m(position(id)).AINV.allocate(1, 2, 9.0);
  run(id);
  EXPECT_EQ(texts(eh), std::vector<std::string>{"not expecting AINV to be allocated for ID = " +
                                                std::to_string(position(id))});
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(reals(entry(id).AINV), (std::vector<wp>{9, 9}));
}

} // namespace
} // namespace power_coordinates_test
} // namespace ondrel
