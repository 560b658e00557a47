// The record store in memory and on the scratch file, and the ragged column.
#include "foundation/error_handler_type.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/data_store_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace data_store_test {
namespace {

// Gives n consecutive values from base on, so that a value read back tells both its record and its
// field: record(6, 100.0) ends in 105.0.
std::vector<wp> record(i8b n, wp base) {
  std::vector<wp> v(static_cast<std::size_t>(n));
  for (i8b k = 0; k < n; ++k)
    v[static_cast<std::size_t>(k)] = base + static_cast<wp>(k);
  return v;
}

// A store on a scratch file of `recl` bytes a record, as the data stage opens it.
bool on_scratch_file(error_handler &eh, data_store &st, iwb recl) {
  // The unit number goes straight into st.unitno, which is where the store's later reads and
  // writes look for the file.
  st.dst_initialise(eh, {}, {}, false);
  return io_open_new_unit(st.unitno, "",
                          {.form = io_form::unformatted,
                           .access = io_access::direct,
                           .recl = recl,
                           .status = io_file_status::scratch}) == io_ok;
}

TEST(record_store, MemoryGrowsByDoublingAndIsTrimmedOnce) {
  error_handler eh;
  data_store st;
  st.dst_initialise(eh);
  // Expected extents (values, records) after each write. The records go 1, 2, 4, so the third
  // write already makes room for a fourth, while the four values a record needs stay as they are.
  const std::vector<std::pair<i8b, i8b>> shapes = {{4, 1}, {4, 2}, {4, 4}};
  for (i8b r = 1; r <= 3; ++r) {
    st.dst_write_row(eh, record(4, 10.0 * static_cast<wp>(r)), r, 4);
    EXPECT_EQ(st.data.extent(1), shapes[static_cast<std::size_t>(r - 1)].first);
    EXPECT_EQ(st.data.extent(2), shapes[static_cast<std::size_t>(r - 1)].second);
  }
  // Record 10 skips 4 to 9 and is wider than the others, so both extents grow in one call. The
  // values double from 4 to 8, which covers 6; the records go straight to 10, because doubling 4
  // gives only 8.
  st.dst_write_row(eh, record(6, 100.0), 10, 6);
  EXPECT_EQ(st.data.extent(1), 8);
  EXPECT_EQ(st.data.extent(2), 10);
  EXPECT_EQ(st.max_recno, 10);
  EXPECT_EQ(st.max_nval, 6);
  for (i8b r = 1; r <= 3; ++r)
    for (i8b k = 1; k <= 4; ++k)
      EXPECT_EQ(st.data(k, r), 10.0 * static_cast<wp>(r) + static_cast<wp>(k - 1));
  // Trimming cuts the extents to the largest value count and record number seen: 8 becomes 6 and
  // 10 stays.
  st.dst_shrink_to_size(eh);
  EXPECT_EQ(st.data.extent(1), 6);
  EXPECT_EQ(st.data.extent(2), 10);
  EXPECT_EQ(st.data(6, 10), 105.0);
  EXPECT_EQ(st.data(2, 3), 31.0);
  EXPECT_FALSE(eh.terminate);
}

TEST(record_store, SizedStoreDoesNotReallocate) {
  error_handler eh;
  data_store st;
  st.dst_initialise(eh, 5, 3);
  ASSERT_EQ(st.data.extent(1), 3);
  ASSERT_EQ(st.data.extent(2), 5);
  // The sizes were given as records, then values, the reverse of the extents. The address is taken
  // before the writes, and finding it unchanged afterwards shows that they used the storage
  // allocated at the start.
  const wp *storage = st.data.column(1);
  for (i8b r = 1; r <= 5; ++r)
    st.dst_write_row(eh, record(3, static_cast<wp>(r)), r, 3);
  EXPECT_EQ(st.data.column(1), storage);
}

TEST(record_store, ReadingBeyondTheRecordsWrittenIsRefused) {
  error_handler eh;
  data_store st;
  st.dst_initialise(eh, 8, 2);
  st.dst_write_row(eh, record(2, 1.0), 1, 2);
  std::vector<wp> out(2, -5.0);
  farray2<i8b> order, key;
  st.dst_read_row(eh, order, out, 1, 0, key, -1, 2);
  EXPECT_EQ(out, record(2, 1.0));
  // Room for eight records was allocated but only one was written. Record 2 lies within the
  // storage, so it has to be refused by the count of records written and not by the extents.
  st.dst_read_row(eh, order, out, 2, 0, key, -1, 2);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
}

TEST(record_store, LevelsOfReorderedFactorsAreRecodedOnRead) {
  error_handler eh;
  data_store st;
  st.dst_initialise(eh);
  farray2<i8b> FLLKEY(1, 5, 1, 1);
  FLLKEY(2, 1) = 3; // levels
  FLLKEY(3, 1) = 5; // offset in the level-order table
  FLLKEY(4, 1) = 2; // field
  farray2<i8b> order(1, 2, 1, 8);
  // Column 7 is the offset 5 plus the stored level 2, so level 2 of this factor reads back as 3.
  order(2, 7) = 3;
  st.dst_write_row(eh, std::vector<wp>{9.0, 2.0}, 1, 2);
  st.dst_write_row(eh, std::vector<wp>{9.0, missing_value}, 2, 2);
  std::vector<wp> out(2);
  // With 1 as the last argument but one the stored level comes back as written; with 2, as below,
  // it goes through the level-order table. Field 1 belongs to no factor here and keeps its 9.0
  // either way.
  st.dst_read_row(eh, order, out, 1, 1, FLLKEY, 1, 2);
  EXPECT_EQ(out[1], 2.0);
  st.dst_read_row(eh, order, out, 1, 1, FLLKEY, 2, 2);
  EXPECT_EQ(out[1], 3.0);
  EXPECT_EQ(out[0], 9.0);
  // A missing level gives no column in the table, so it must come through as missing instead of
  // being used as an index.
  st.dst_read_row(eh, order, out, 2, 1, FLLKEY, 2, 2);
  EXPECT_TRUE(is_missing_value(out[1]));
}

TEST(record_store, ScratchFileTakesRecordsInAnyOrder) {
  error_handler eh;
  data_store st;
  ASSERT_TRUE(on_scratch_file(eh, st, 7 * 8));
  st.dst_write_row(eh, record(7, 30.0), 3, 7);
  st.dst_write_row(eh, record(7, 10.0), 1, 7);
  st.dst_write_row(eh, record(7, 20.0), 2, 7); // on from where record 1 ended
  st.dst_write_row(eh, record(7, 40.0), 4, 7);
  std::vector<wp> out(7);
  for (i8b r = 4; r >= 1; --r) {
    st.dst_read_row(eh, farray2<i8b>{}, out, r, 0, farray2<i8b>{}, -1, 7);
    EXPECT_EQ(out, record(7, 10.0 * static_cast<wp>(r))) << r;
  }
  farray2<i8b> none;
  st.dst_read_row(eh, none, out, 3, 0, none, -1, 7);
  EXPECT_EQ(out, record(7, 30.0));
  st.dst_read_row(eh, none, out, 1, 0, none, -1, 7);
  EXPECT_EQ(out, record(7, 10.0));
  // The four records went to the file, so the count for the matrix in memory is still 0. Shrinking
  // then has nothing to trim, and must neither allocate a matrix nor raise a message.
  EXPECT_EQ(st.max_recno, 0);
  st.dst_shrink_to_size(eh);
  EXPECT_FALSE(st.data.allocated());
  EXPECT_FALSE(eh.terminate);
  // The reset sets unitno to -1, so the number is saved first to ask afterwards whether the file
  // was closed.
  const i4b unit = st.unitno;
  st.dst_reset(true);
  EXPECT_TRUE(st.in_core);
  EXPECT_EQ(st.unitno, -1);
  io_inquiry q;
  io_inquire_unit(unit, q);
  EXPECT_FALSE(q.opened);
}

TEST(record_store, FailedScratchWriteGivesItsFiveMessages) {
  error_handler eh;
  data_store st;
  ASSERT_TRUE(on_scratch_file(eh, st, 16));
  const i4b unit = st.unitno;
  io_close(unit, true); // the file goes away under the store
  st.dst_write_row(eh, record(2, 1.0), 4, 2);
  ASSERT_TRUE(eh.terminate);
  ASSERT_EQ(eh.message_count, 5);
  EXPECT_EQ(eh.msg(1).message, "insufficent memory to hold data and scratch file not available");
  // The 4 is the record number passed to the write; no record was written before it.
  EXPECT_EQ(eh.msg(2).message,
            "4 records read. Check TEMP directory (e.g. /tmp) is not full (df -k;ls -lt /tmp)");
  EXPECT_EQ(eh.msg(3).message, "try !NOSCRATCH     to hold data in core, or");
  EXPECT_EQ(eh.msg(4).message, "!NOSCRATCH 2   to put scratch file in current folder.");
  // A search back from position 0 can match only at the start of the text, which leaves the iostat
  // value after it open.
  EXPECT_EQ(
      eh.msg(5).message.rfind("can't write scratch file, unitno= " + std::to_string(unit) + " iostat=", 0),
      0u);
  for (i8b k = 1; k <= 5; ++k)
    EXPECT_EQ(eh.msg(k).routine, "DST_WRITE_ROW");
  // Reading from a unit that is gone.
  error_handler eh2;
  std::vector<wp> out(2);
  farray2<i8b> none;
  st.dst_read_row(eh2, none, out, 1, 0, none, -1, 2);
  EXPECT_EQ(eh2.msg(1).message,
            "was expecting a scratch data file to be opened on unit " + std::to_string(unit));
}

TEST(record_store, ResetWithoutKeepReleasesTheMatrix) {
  error_handler eh;
  data_store st;
  st.dst_initialise(eh);
  st.dst_write_row(eh, record(2, 1.0), 1, 2);
  st.dst_reset();
  EXPECT_FALSE(st.data.allocated());
  EXPECT_EQ(st.max_recno, 0);
  EXPECT_EQ(st.max_nval, 0);
}

TEST(ragged_column_growth, ReserveAndInsert) {
  error_handler eh;
  ragged_column c;
  c.rct_reserve(eh, 3);
  EXPECT_EQ(c.rct_size(), 10);
  i8b index = 11;
  // The request for 3 was raised to 10 positions, so index 11 lies one past the end and makes the
  // column double to 20 before the value is stored.
  c.rct_insert_integer_i8b_indx(eh, 77, index);
  EXPECT_EQ(c.rct_size(), 20);
  EXPECT_EQ(c.values(11), 77);
  ragged_column d;
  i8b at = 0;
  // With the last argument true the index is advanced before the value is stored, so 0 becomes 1.
  // The column has no storage yet, and the insertion allocates it.
  d.rct_insert_integer_i8b_indx(eh, 5, at, true);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(d.values(1), 5);
}

} // namespace
} // namespace data_store_test
} // namespace ondrel
