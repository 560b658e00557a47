// Support of the directive-reader tests: a scratch directory, the messages a handler holds, and a
// reader that collects the lines gtline returns for a file.
#pragma once

#include "../../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "model_description/directives/gtline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace directive_test {

using namespace ondrel;

struct message {
  std::string text;
  i8b etype;
  bool operator==(const message &) const = default;
};

inline std::vector<message> messages_of(const error_handler &eh) {
  std::vector<message> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back({eh.msg(i).message, eh.msg(i).etype});
  return out;
}

inline std::string text_of(const std::string &line) {
  return std::string(rtrim_view(line));
}

// The foundation tests' scratch directory, with the line reader's helpers.
class LineReaderDir : public ::ScratchDir {
protected:
  // Opens a file for the line reader and registers its unit.
  i4b open(const std::string &path) {
    i4b unit = -1;
    EXPECT_EQ(io_open_existing(unit, path), io_ok) << path;
    units_.push_back(unit);
    return unit;
  }
  // Every line gtline returns for the file until its end (or a terminating error).
  std::vector<std::string> read_all(error_handler &eh, const std::string &path, gtline_data &gd,
                                    bool hash_normal = false, bool hash_notice = false) {
    i4b stream = open(path);
    gd.input_stream = stream;
    std::vector<std::string> lines;
    for (int guard = 0; guard < 10000; ++guard) {
      i8b end = 0;
      gtline(eh, false, gd, stream, path, end, hash_normal, hash_notice);
      if (eh.terminate || end != 0)
        break;
      lines.push_back(text_of(gd.line));
    }
    return lines;
  }
};

} // namespace directive_test
