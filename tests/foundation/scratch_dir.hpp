// A test fixture with a directory of its own, removed after the test with every unit the test
// registered in `units_` closed first.
#pragma once

#include "foundation/unit_io.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// The whole contents of a file ("" when it cannot be read).
inline std::string scratch_read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a text, without their line ends.
inline std::vector<std::string> scratch_lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    v.push_back(l);
  return v;
}

// Whether a file exists, as the library's own inquiry sees it.
inline bool scratch_exists(const std::string &path) {
  ondrel::io_inquiry q;
  return ondrel::io_inquire_file(path, q) == ondrel::io_ok && q.exists;
}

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
