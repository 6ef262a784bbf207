// The LAN-option/local build of the library's printer connection: a dotted
// IPv4 address of at most 15 characters, one attempt, and no message or
// event of its own (the kind engine reports and asks).
#include <gtest/gtest.h>

#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/profile.h"

namespace ktr::mon::testing {
namespace {

class LanLocalConnect : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    SetMonitorProfile(MonitorProfile::LanLocal);
  }
  void TearDown() override { SetMonitorProfile(MonitorProfile::Network); }
};

TEST_F(LanLocalConnect, OnlyADottedIPv4AddressConnects) {
  SimPrinter v4;
  SimPrinter v6({}, "::1");
  struct Case {
    std::u16string address;
    DWORD addrKind;
    std::uint16_t port;
    bool connects;
  };
  const Case cases[] = {
      {u"127.0.0.1", 0, v4.Port(), true},
      {u"localhost", 1, v4.Port(), false},    // no host names
      {u"::1", 0, v6.Port(), false},          // no IPv6
      {u"0127.0.0.1.1234", 0, v4.Port(), false},
      {u"127.0.0.1       ", 0, v4.Port(), false},  // 16 characters
  };
  for (const Case& c : cases) {
    ConnPort port;
    port.Aim(c.address, c.port, 30, c.addrKind);
    EXPECT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), c.connects ? 1 : 0)
        << std::string(c.address.begin(), c.address.end());
    EXPECT_EQ((port.State().SessionFlags & SessionFlags::Connected) != 0, c.connects);
    if (!c.connects) {
      EXPECT_NE(port.State().SessionFlags & SessionFlags::ConnectFailed, 0u);
      EXPECT_TRUE(MessagesAsked(port.get()).empty());
    }
  }
  EXPECT_TRUE(EventsOf(kEvent302).empty());
}

TEST_F(LanLocalConnect, ARefusedConnectTriesOnceWithoutAMessage) {
  const RefusingPort closed;
  ConnPort port;
  port.Aim(u"127.0.0.1", closed.Port());
  EXPECT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 0);
  EXPECT_EQ(port.Conn().SockError, static_cast<DWORD>(WSAECONNREFUSED));
  EXPECT_TRUE(MessagesAsked(port.get()).empty());
  EXPECT_TRUE(EventsOf(kEvent302).empty());
}

}  // namespace
}  // namespace ktr::mon::testing
