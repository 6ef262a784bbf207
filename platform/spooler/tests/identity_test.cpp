/*
 * Checks the switch between a client's identity and the spooler's own: a revert yields a token,
 * which must be handed back to resume the client, and both steps land in a shared trace.
 */
#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace {
using ktr::spooler::ClientScope;
using ktr::spooler::CurrentIdentity;
using ktr::spooler::IdentityTrace;

TEST(SpoolerIdentity, RevertAndImpersonateSwitchAndAreTracedInOrder) {
  // Entries left by earlier calls would break the exact count of two below.
  ktr::spooler::ClearIdentityTrace();
  {
    ClientScope client(4321);
    ASSERT_TRUE(CurrentIdentity().impersonating);
    HANDLE token = RevertToPrinterSelf();
    ASSERT_NE(token, nullptr);
    EXPECT_FALSE(CurrentIdentity().impersonating);
    ASSERT_TRUE(ImpersonatePrinterClient(token));
    EXPECT_TRUE(CurrentIdentity().impersonating);
    EXPECT_EQ(CurrentIdentity().clientUid, 4321u);
  }
  EXPECT_FALSE(CurrentIdentity().impersonating);
  auto trace = IdentityTrace();
  // Two entries only: entering and leaving the ClientScope adds none.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].what, "RevertToPrinterSelf");
  EXPECT_TRUE(trace[0].asSelf);
  EXPECT_EQ(trace[1].what, "ImpersonatePrinterClient");
  EXPECT_FALSE(trace[1].asSelf);
  EXPECT_EQ(trace[1].clientUid, 4321u);
}

TEST(SpoolerIdentity, RevertOutsideAClientGivesNoTokenAndNullTokenIsRefused) {
  EXPECT_EQ(RevertToPrinterSelf(), nullptr);
  EXPECT_FALSE(CurrentIdentity().impersonating);
  // Cleared first, so that the error read below can only come from the refused call.
  SetLastError(0);
  EXPECT_FALSE(ImpersonatePrinterClient(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CurrentIdentity().impersonating);
}
}  // namespace
