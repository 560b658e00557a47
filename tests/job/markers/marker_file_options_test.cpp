/*
 * Checks how read_marker_file_options turns one JSON item into a marker_file_options. options_of
 * parses the text, runs the reader on the root value and returns the filled struct, and the test
 * compares three such items: one with only a name, one whose keys carry "NoValueSupplied", and one
 * with real values. An absent key and a key without a value are separate cases with their own
 * defaults: method is 0 in the first and 4 in the second.
 */
#include "job/markers/marker_file_options.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace marker_file_options_test {
namespace {

marker_file_options options_of(const std::string &item, error_handler &eh) {
  json_core json;
  json_value *root = json.parse(item);
  EXPECT_NE(root, nullptr) << item;
  marker_file_options o;
  // The 1000 expected for an absent "ids" can then only come from the reader.
  o.ids = -5; // every field is set by the reader
  read_marker_file_options(eh, json, root, o);
  return o;
}

TEST(MarkerFileOptions, AbsentKeysAndValuesNotSuppliedTakeTheirOwnDefaults) {
  error_handler eh;
  const marker_file_options a = options_of(R"({"name": "m.mkr"})", eh);
  EXPECT_EQ(a.name, "m.mkr");
  EXPECT_EQ(a.header, 1);
  EXPECT_EQ(a.ids, 1000);
  EXPECT_EQ(a.smode, 8);
  EXPECT_EQ(a.range1, 0.0);
  EXPECT_EQ(a.range2, 2.0);
  // The offset is 2 whether the key is absent or has no value, so only mdfoffset_given tells the
  // two cases apart.
  EXPECT_EQ(a.mdfoffset, 2);
  EXPECT_FALSE(a.mdfoffset_given);
  EXPECT_EQ(a.centre, 100);
  EXPECT_EQ(a.pev, 1);
  EXPECT_EQ(a.gidname, "GIDname");
  EXPECT_EQ(a.snpname, "Marker_name");
  EXPECT_EQ(a.method, 0);
  EXPECT_EQ(a.cskip, 0);

  const std::string nv = R"("NoValueSupplied")";
  const marker_file_options b =
      options_of(R"({"name": "m.mkr", "cskip": )" + nv + R"(, "method": )" + nv + R"(, "fbb": )" + nv +
                     R"(, "rtmethod": )" + nv + R"(, "save": )" + nv + R"(, "skip": )" + nv +
                     R"(, "fbboffset": )" + nv + R"(, "mdfoffset": )" + nv + "}",
                 eh);
  EXPECT_EQ(b.cskip, 1);
  EXPECT_EQ(b.method, 4);
  EXPECT_EQ(b.fbb, 50);
  EXPECT_EQ(b.rtmethod, 2);
  EXPECT_EQ(b.save, 1);
  EXPECT_EQ(b.skip, 1);
  EXPECT_EQ(b.fbboffset, 1);
  EXPECT_EQ(b.mdfoffset, 2);
  EXPECT_TRUE(b.mdfoffset_given);

  const marker_file_options c =
      options_of(R"({"range": [-1, 1], "nokey": true, "psd": true, "gscale": 2.5, "gidname": "animal"})", eh);
  EXPECT_EQ(c.range1, -1.0);
  EXPECT_EQ(c.range2, 1.0);
  EXPECT_TRUE(c.nokey);
  EXPECT_TRUE(c.psd);
  EXPECT_EQ(c.gscale, 2.5);
  EXPECT_EQ(c.gidname, "animal");
  EXPECT_FALSE(eh.terminate);
}

} // namespace
} // namespace marker_file_options_test
} // namespace ondrel
