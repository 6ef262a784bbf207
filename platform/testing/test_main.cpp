// The one test main: every test process runs in a system root of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ktr::testing::TempRoot root;
  return RUN_ALL_TESTS();
}
