// Test entry: every test program runs inside a data root of its own, so that
// nothing a test does can reach the host's /tolvane, /etc or /dev.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  dfwtest::TempRoot root;
  return RUN_ALL_TESTS();
}
