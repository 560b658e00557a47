// The main of every test program, compiled once and linked into each. After every test it puts the
// library's test hooks back (foundation/test_hooks.hpp), so that a hook a test set never reaches the
// next one.
#include "foundation/test_hooks.hpp"

#include <gtest/gtest.h>

namespace {

struct reset_test_hooks : testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo &) override { ondrel::test_hooks::reset(); }
};

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new reset_test_hooks);
  return RUN_ALL_TESTS();
}
