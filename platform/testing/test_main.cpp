// The one test main: every test process runs in a system root of its own,
// and reaches only this machine (the platform's sockets refuse any address
// outside loopback and ask no name server), as do the programs it starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/temp_root.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::setenv("KTR_LOOPBACK_ONLY", "1", 1);
  ktr::testing::TempRoot root;
  return RUN_ALL_TESTS();
}
