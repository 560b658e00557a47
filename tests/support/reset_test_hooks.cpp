// Linked into every test program beside its main: after every test the library's test hooks are put
// back (foundation/test_hooks.hpp), so that a hook a test set never reaches the next test.
#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

namespace {

struct reset_test_hooks : testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo &) override { ondrel::test_hooks::reset(); }
};

// gtest owns the listener; its instance exists before main.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new reset_test_hooks);
  return true;
}();

} // namespace
