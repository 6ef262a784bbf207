// The character-pattern preload's busy mark, shared by the ports of one
// monitor, in the J monitor: the end of a port's document and its ClosePort
// release a mark the port still holds, and leave another port's alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/req/cg_preload.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "tests/j_monitor.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
using namespace ktr::jtest;
using ktr::mon::PortInfo;
namespace req = ktr::j::req;

namespace {

class JPreloadMark : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProduct();
    SetValue(JPortKey(u"J01"), u"IP Address", u"127.0.0.10");
    SetValue(JPortKey(u"J02"), u"IP Address", u"127.0.0.11");
    ASSERT_TRUE(monitor.Start());
    for (const char16_t* n : {u"J01", u"J02"}) {
      std::u16string name = n;
      HANDLE h = nullptr;
      ASSERT_TRUE(monitor.table()->pfnOpenPort(monitor.mon(), name.data(), &h));
      handles.push_back(h);
    }
  }
  void TearDown() override {
    for (HANDLE h : handles) {
      if (h) {
        EXPECT_TRUE(monitor.table()->pfnClosePort(h));
      }
    }
    monitor.Stop();
  }
  ktr::mon::MonShareInfo& Share() { return monitor.mon()->ShareInfo; }
  PortInfo* Port(std::size_t i) { return static_cast<PortInfo*>(handles[i]); }

  StaticJMonitor monitor;
  std::vector<HANDLE> handles;
};

TEST_F(JPreloadMark, ClosePortReleasesTheMarkOfItsPortOnly) {
  ASSERT_TRUE(req::CgBusyAcquire(Share(), Port(0), 0));
  ASSERT_TRUE(monitor.table()->pfnClosePort(handles[1]));
  handles[1] = nullptr;
  EXPECT_TRUE(req::CgBusyHeldBy(Share(), Port(0)));
  ASSERT_TRUE(monitor.table()->pfnClosePort(handles[0]));
  handles[0] = nullptr;
  EXPECT_EQ(Share().CgPreloadBusy, 0);
  EXPECT_TRUE(req::CgBusyAcquire(Share(), &handles, 0));
}

TEST_F(JPreloadMark, TheEndOfTheDocumentReleasesTheMarkOfItsPort) {
  ASSERT_TRUE(req::CgBusyAcquire(Share(), Port(1), 0));
  // A preload whose port ended its document without loading (a failed
  // LOAD, a deleted job) would otherwise hold every other port's.
  monitor.table()->pfnEndDocPort(handles[0]);
  EXPECT_TRUE(req::CgBusyHeldBy(Share(), Port(1)));
  monitor.table()->pfnEndDocPort(handles[1]);
  EXPECT_EQ(Share().CgPreloadBusy, 0);
  EXPECT_TRUE(req::CgBusyAcquire(Share(), Port(0), 0));
}

}  // namespace
