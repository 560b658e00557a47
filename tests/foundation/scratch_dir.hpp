// A test fixture with a directory of its own, removed after the test with every unit the test
// registered in `units_` closed first.
#pragma once

#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

class ScratchDir : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ondrel_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (ondrel::i4b u : units_)
      ondrel::io_close(u);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Writes a file of the directory and returns its path.
  std::string file(const std::string &name, const std::string &contents) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }

  std::string dir_;
  std::vector<ondrel::i4b> units_;
};
