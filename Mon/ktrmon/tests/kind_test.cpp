// The J kind in the monitor library: its port values read at the monitor's
// start through the spooler's registry callbacks, its kind callback, its
// job structures and shared items, and the values a new port is written with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mon-lib/xcv/xcv_record.h"
#include "platform/base/codepage.h"
#include "platform/eventlog/eventlog.h"
#include "tests/j_monitor.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
using namespace ktr::jtest;
using ktr::mon::PortInfo;

namespace {

// Checks the J kind from the registry inwards: values are written below the port keys, the monitor
// is started or asked to add a port, and the resulting PortInfo fields, registry values and events
// are compared. The range test uses this table, one port for each row, and starts the monitor
// itself after writing them. The fixtures further down start it in SetUp with two ports, and the
// add-port tests build on that by sending configuration records through the Xcv calls. Values
// meant to be read at the start must therefore be written before Start.
struct RangeRow {
  const char16_t* port;
  const char16_t* value;  // null: none
  DWORD given;
  // A pointer to member, so one loop can check a different setting in each row.
  DWORD ktr::mon::PortSetting::*field;
  DWORD expected;
};

// The rows sit on both sides of each limit. A paper width is kept from 65 to 195 and otherwise
// becomes 0, so 64 and 196 both give 0. A SoftNupCount of 16 is kept, while 0 and 17 become 1; a
// RecFileAttribute of 3 becomes 2. A missing value gives the same result as one out of range.
TEST(JPortValues, KeptOrReplacedAtTheMonitorsStart) {
  using S = ktr::mon::PortSetting;
  const RangeRow rows[] = {
      {u"J01", u"R22XXPrtPaperWidth", 64, &S::R22XXPrtPaperWidth, 0},
      {u"J02", u"R22XXPrtPaperWidth", 65, &S::R22XXPrtPaperWidth, 65},
      {u"J03", u"R22XXPrtPaperWidth", 195, &S::R22XXPrtPaperWidth, 195},
      {u"J04", u"R22XXPrtPaperWidth", 196, &S::R22XXPrtPaperWidth, 0},
      {u"J05", u"SoftNupCount", 0, &S::SoftNupCount, 1},
      {u"J06", u"SoftNupCount", 16, &S::SoftNupCount, 16},
      {u"J07", u"SoftNupCount", 17, &S::SoftNupCount, 1},
      {u"J08", u"HardNupCount", 1, &S::HardNupCount, 1},
      {u"J09", u"HardNupCount", 17, &S::HardNupCount, 1},
      {u"J10", u"RecFileAttribute", 1, &S::RecFileAttribute, 1},
      {u"J11", u"RecFileAttribute", 3, &S::RecFileAttribute, 2},
      {u"J12", nullptr, 0, &S::SoftNupCount, 1},
      {u"J13", nullptr, 0, &S::HardNupCount, 1},
      {u"J14", nullptr, 0, &S::R22XXPrtPaperWidth, 0},
      {u"J15", nullptr, 0, &S::RecFileAttribute, 2},
      // The GR kind's paper-out value is not read for a J port.
      {u"J16", u"PaperOutRecovery", 1, &S::PaperOutRecovery, 0},
  };
  InstallProduct();
  for (const RangeRow& r : rows) {
    SetValue(JPortKey(r.port), u"IP Address", u"127.0.0.10");
    // Rows with a null name write no value, so their port shows the default.
    if (r.value) SetValue(JPortKey(r.port), r.value, r.given);
  }
  SetValue(JPortKey(u"J17"), u"IP Address", u"127.0.0.10");
  SetValue(JPortKey(u"J17"), u"BannerPaperSize", u"B4");
  StaticJMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  for (const RangeRow& r : rows) {
    const PortInfo* p = monitor.Port(r.port);
    ASSERT_NE(p, nullptr) << ktr::WideToUtf8(r.port);
    EXPECT_EQ(p->Port().*r.field, r.expected) << ktr::WideToUtf8(r.port);
    EXPECT_EQ(p->PortKind, 1);
  }
  // Neither read nor defaulted: the banner paper of the GR kind.
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(monitor.Port(u"J17")->Port().BannerPaperSize, 8)), u"");
}

class JKind : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProduct();
    SetValue(JPortKey(u"J01"), u"IP Address", u"127.0.0.10");
    SetValue(JPortKey(u"J02"), u"IP Address", u"127.0.0.11");
    ASSERT_TRUE(monitor.Start());
  }
  StaticJMonitor monitor;
};

TEST_F(JKind, RequestsTenTwentyAndOthersAreUnknownParameters) {
  PortInfo* p = monitor.Port(u"J01");
  ASSERT_NE(p, nullptr);
  for (DWORD request : {10u, 20u, 99u}) {
    // Counted afresh for each request, so that each one must add exactly one event.
    const std::size_t before = EventsWithCode(1000).size();
    EXPECT_FALSE(p->InitializeOwnInfo(request)) << request;
    const auto events = EventsWithCode(1000);
    ASSERT_EQ(events.size(), before + 1) << request;
    const MonEvent& e = events.back();
    ASSERT_EQ(e.strings.size(), 4u);
    EXPECT_EQ(e.strings[0], U16(std::to_string(request)));
    EXPECT_EQ(e.strings[1], u"unknown");
    static constexpr char kText[] = "InitializeOwnInfo unknown parameter ";
    // sizeof counts the terminating null, so the event data must hold it too: 36 characters and
    // one zero byte, 37 in all.
    EXPECT_EQ(e.data, std::vector<BYTE>(kText, kText + sizeof kText));
  }
}

// The port's work pointers must lead into the job state's own members and buffers, not to copies,
// and closing must clear them. A pointer left set would still refer to the finished job's
// structures.
TEST_F(JKind, TheJobStructuresAreBoundAtOpenAndReleasedAtClose) {
  const MONITOR2& t = *monitor.table();
  std::u16string name = u"J01";
  HANDLE h = nullptr;
  ASSERT_TRUE(t.pfnOpenPort(monitor.mon(), name.data(), &h));
  PortInfo* p = static_cast<PortInfo*>(h);
  ASSERT_NE(dynamic_cast<ktr::j::JPortPart*>(p->KindPart.get()), nullptr);
  auto* job = dynamic_cast<ktr::j::JJobState*>(p->Job->Kind.get());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(p->JobWorkArea, &job->WorkArea);
  EXPECT_EQ(job->CurrentParse, &job->Parse);
  EXPECT_EQ(job->RecordParse, &job->RecordParseState);
  EXPECT_EQ(job->Parse.BlockPtr, job->ParseBuffers.Block.data());
  EXPECT_EQ(job->RecordParseState.StagingBase, job->RecordBuffers.Staging.data());
  ASSERT_TRUE(t.pfnClosePort(h));
  EXPECT_EQ(p->JobWorkArea, nullptr);
  // Closing may drop the job state, and job would then dangle, so it is read only while the port
  // still holds it. The PortInfo itself is still read after the close.
  if (p->Job && p->Job->Kind) {
    EXPECT_EQ(job->CurrentParse, nullptr);
    EXPECT_EQ(job->RecordParse, nullptr);
  }
}

// Items are compared by address: two ports of one monitor must get the same object for item 6, and
// items 1 and 7 must lie in the monitor's own ShareInfo. Indexes 0, 8 and 100 give null.
TEST_F(JKind, MonitorWideSharedItems) {
  PortInfo* a = monitor.Port(u"J01");
  PortInfo* b = monitor.Port(u"J02");
  for (std::uint32_t index : {0u, 8u, 100u}) EXPECT_EQ(ktr::j::GetMonShareItem(a, index), nullptr) << index;
  EXPECT_NE(ktr::j::GetMonShareItem(a, 6), nullptr);
  EXPECT_EQ(ktr::j::GetMonShareItem(a, 6), ktr::j::GetMonShareItem(b, 6));
  EXPECT_EQ(ktr::j::GetMonShareItem(a, 7), &monitor.mon()->ShareInfo.UniqueId);
  EXPECT_EQ(ktr::j::GetMonShareItem(a, 1), &monitor.mon()->ShareInfo);
}

TEST_F(JKind, AnAddressInTheOperatorsReplyIsTheNextConnectionsTarget) {
  const MONITOR2& t = *monitor.table();
  std::u16string name = u"J01";
  HANDLE h = nullptr;
  ASSERT_TRUE(t.pfnOpenPort(monitor.mon(), name.data(), &h));
  PortInfo* p = static_cast<PortInfo*>(h);
  ASSERT_NE(p->MsgRec, nullptr);
  const std::u16string address = u"127.0.0.99";
  // The length is in bytes, two for each UTF-16 character: 20 for this address. No terminator is
  // copied.
  std::memcpy(p->MsgRec->Bytes + ktr::mon::SndMsg::ChgAddress, address.data(), address.size() * 2);
  ktr::mon::EngineOf(*p).SetChangedAddress(*p, *p->MsgRec);
  EXPECT_EQ(p->State.Switched, 1u);
  EXPECT_EQ(p->Conn.AltNamePending, 1u);
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(p->Job->Target.AltPrinterName, 256)), address);
  ASSERT_TRUE(t.pfnClosePort(h));
}

namespace Ofs = ktr::xcv::Ofs;
namespace Width = ktr::xcv::Width;

// Adds ports the way a configuration dialog does, by exchanging records with the running monitor
// through its Xcv entry points.
class JAddPort : public JKind {
 protected:
  // Opens and closes a handle for each command and returns the command's status, 0 for success.
  // The caller sizes out beforehand, as the needed size is not passed back.
  DWORD Xcv(const char16_t* command, std::vector<BYTE>& in, std::vector<BYTE>& out) {
    HANDLE xcv = nullptr;
    EXPECT_TRUE(monitor.table()->pfnXcvOpenPort(monitor.mon(), u"", SERVER_ACCESS_ADMINISTER, &xcv));
    DWORD needed = 0;
    const DWORD r = monitor.table()->pfnXcvDataPort(xcv, command, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                                    static_cast<DWORD>(out.size()), &needed);
    monitor.table()->pfnXcvClosePort(xcv);
    return r;
  }
  // A new port from the monitor's own template.
  DWORD Add(std::u16string_view name) {
    // The first record only carries the request; the monitor's answer lands in rec, which then
    // becomes the input of AddPort with just the name and host replaced.
    std::vector<BYTE> in(ktr::xcv::kConfigRecordSize, 0), rec(ktr::xcv::kConfigRecordSize, 0);
    auto& r = *reinterpret_cast<ktr::xcv::PortConfigRecord*>(in.data());
    r.SetWord(Ofs::Operation, ktr::xcv::kOperationAdd);
    r.SetWord(Ofs::FillMode, 1);
    EXPECT_EQ(Xcv(u"SetConfigInitDlg", in, rec), 0u);
    auto& filled = *reinterpret_cast<ktr::xcv::PortConfigRecord*>(rec.data());
    filled.SetText(Ofs::PortName, Width::PortName, name);
    filled.SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.20");
    std::vector<BYTE> out(520, 0);
    return Xcv(u"AddPort", rec, out);
  }
};

// The seeded 136 and 4 both lie within the ranges kept at a start, so finding 0 and 1 afterwards
// proves that adding the port overwrote them. The registry and the running port are both checked.
TEST_F(JAddPort, ANewPortIsWrittenWithTheFixedPaperWidthAndCounts) {
  SetValue(JPortKey(u"J20"), u"R22XXPrtPaperWidth", 136);
  SetValue(JPortKey(u"J20"), u"SoftNupCount", 4);
  ASSERT_EQ(Add(u"J20"), 0u);
  DWORD v = 0;
  ASSERT_TRUE(ReadDword(JPortKey(u"J20"), u"R22XXPrtPaperWidth", v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(ReadDword(JPortKey(u"J20"), u"SoftNupCount", v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(ReadDword(JPortKey(u"J20"), u"HardNupCount", v));
  EXPECT_EQ(v, 1u);
  // The GR kind's banner paper values are not written for a J port.
  std::u16string text;
  EXPECT_FALSE(ReadText(JPortKey(u"J20"), u"BannerPaperSize", text)) << ktr::WideToUtf8(text);
  EXPECT_FALSE(ReadDword(JPortKey(u"J20"), u"BannerPaperSetting", v));
  const PortInfo* p = monitor.Port(u"J20");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PortKind, 1);
  EXPECT_EQ(p->Port().R22XXPrtPaperWidth, 0u);
  EXPECT_EQ(p->Port().SoftNupCount, 1u);
  EXPECT_EQ(p->Port().RecFileAttribute, 2u);
}

TEST_F(JAddPort, AFailedWriteOfTheFixedValuesIsAWarningAndThePortIsAdded) {
  FailSetValue(u"R22XXPrtPaperWidth", 5);
  const DWORD added = Add(u"J21");
  // Cleared before any check, so an early return from a failed assertion cannot leave the fault
  // set for later tests.
  ClearFaults();
  EXPECT_EQ(added, 0u);
  EXPECT_NE(monitor.Port(u"J21"), nullptr);
  const auto warnings = EventsWithCode(1003);
  ASSERT_FALSE(warnings.empty());
  const MonEvent& e = warnings.back();
  EXPECT_EQ(e.type, EVENTLOG_WARNING_TYPE);
  // The first string is the injected error code as decimal text.
  EXPECT_EQ(e.strings.at(0), u"5");
  std::vector<BYTE> want(48, 0);
  const char text[] = "PNREG(R22XXPrtPaperWidth) WRITEFALT";
  // The terminator is left out of the copy; the 35 characters are followed by 13 zero bytes from
  // the fill, making the 48 the event carries.
  std::memcpy(want.data(), text, sizeof text - 1);
  EXPECT_EQ(e.data, want);
  DWORD v = 0;
  ASSERT_TRUE(ReadDword(JPortKey(u"J21"), u"SoftNupCount", v));  // the next write was attempted all the same
  EXPECT_EQ(v, 1u);
}

}  // namespace
