// The changed-address file and the old PCODE file of a port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mon-lib/chgaddr.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace fs = std::filesystem;
using namespace ktr::grtest;
using ktr::mon::PortInfo;

namespace {

using ktr::testing::ReadFile;

// Two ports are set up in the registry before the monitor starts. GR02 is the port whose settings
// GR01 takes over, so its address, logical printer and changed name differ from GR01's and show
// where a value came from.
class ChangedAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProduct();
    SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.1");
    SetValue(PortKey(u"GR01"), u"ChgPrtValid", 1);
    SetValue(PortKey(u"GR02"), u"IP Address", u"127.0.0.2");
    SetValue(PortKey(u"GR02"), u"ChgPrtValid", 1);
    SetValue(PortKey(u"GR02"), u"ChgPrtName1", u"127.0.0.99");
    SetValue(PortKey(u"GR02"), u"LogicalPrint", 4);
    SetValue(CommonKey(), u"Port Number", u"9100");
    // A failed assertion in SetUp keeps the test body from running, so no test sees null port
    // pointers.
    ASSERT_TRUE(monitor.Start());
    gr01 = monitor.Port(u"GR01");
    gr02 = monitor.Port(u"GR02");
    HANDLE h = nullptr;
    std::u16string name = u"GR01";
    ASSERT_TRUE(ktr::mon::OpenPort(monitor.mon(), name.data(), &h));
    startEvents = EventsWithCode(1001).size();  // the start's PCODE conversion reports missing files
  }
  // Returns only the events logged since SetUp, by skipping the first startEvents entries; this
  // relies on the log only growing during a test.
  std::vector<MonEvent> NewEvents1001() {
    auto all = EventsWithCode(1001);
    return std::vector<MonEvent>(all.begin() + static_cast<std::ptrdiff_t>(startEvents), all.end());
  }
  std::size_t startEvents = 0;
  fs::path File() { return ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR01\\ChangedAddress")); }
  StaticMonitor monitor;
  // Borrowed from the monitor, which owns the ports; a test that stops the monitor must not use
  // them afterwards.
  PortInfo* gr01 = nullptr;
  PortInfo* gr02 = nullptr;
};

TEST_F(ChangedAddress, WrittenRecordIsTakenOverByTheNextRead) {
  ASSERT_TRUE(ktr::mon::WriteChangedAddress(gr01, gr02));
  const std::string record = ReadFile(File());
  // The record is 17 UTF-16 units and a zero unit, 36 bytes. '0' and '2' are written as hex
  // because a digit right behind "\0" would become part of the octal escape.
  EXPECT_EQ(record, std::string("C\0H\0A\0N\0G\0E\0D\0-\0P\0O\0R\0T\0=\0G\0R\0\x30\0\x32\0\0\0", 36));
  EXPECT_TRUE(ktr::mon::ExistChangedAddress(gr01));
  ASSERT_TRUE(ktr::mon::ReadChangedAddress(gr01));
  const ktr::mon::ConnSnapshot& t = gr01->Job->Target;
  // The file names only the port. Address and logical printer are looked up in GR02's settings
  // when the record is read, and 9100 comes from the common key.
  EXPECT_EQ(std::u16string(t.TargetAddress), u"127.0.0.2");
  EXPECT_EQ(t.TargetLogicalPrint, 4u);
  EXPECT_EQ(t.TargetPortNumber, 9100u);
  EXPECT_EQ(std::u16string(gr01->MsgRec->Text(ktr::mon::SndMsg::ChgPrtName)), u"127.0.0.99");
}

TEST_F(ChangedAddress, ALongerEarlierRecordIsEndedByTheZeroUnit) {
  std::u16string longer = u"CHANGED-PORT=GR02-WITH-A-LONG-NAME";
  {
    std::ofstream out(File(), std::ios::binary);
    // Written without a zero unit, so if its tail outlasts the next write, only the zero behind
    // the new "GR02" keeps "-WITH-A-LONG-NAME" out of the port name.
    out.write(reinterpret_cast<const char*>(longer.data()), static_cast<std::streamsize>(longer.size() * 2));
  }
  ASSERT_TRUE(ktr::mon::WriteChangedAddress(gr01, gr02));
  ASSERT_TRUE(ktr::mon::ReadChangedAddress(gr01));
  EXPECT_EQ(std::u16string(gr01->Job->Target.TargetAddress), u"127.0.0.2");
}

TEST_F(ChangedAddress, ARecordNamingARemovedPortChangesNothing) {
  std::u16string record = u"CHANGED-PORT=GONE";
  record.push_back(u'\0');
  {
    std::ofstream out(File(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size() * 2));
  }
  EXPECT_FALSE(ktr::mon::ReadChangedAddress(gr01));
  EXPECT_EQ(std::u16string(gr01->Job->Target.TargetAddress), u"");
  auto events = NewEvents1001();
  ASSERT_EQ(events.size(), 1u);
  // Checked with ASSERT because the next line slices bytes 8 to 11, where the event carries its
  // four-letter tag.
  ASSERT_EQ(events[0].data.size(), 16u);
  EXPECT_EQ(std::string(events[0].data.begin() + 8, events[0].data.begin() + 12), "CAR4");
  EXPECT_EQ(events[0].strings.size(), 3u);
}

TEST_F(ChangedAddress, DeleteSwitchAndExistence) {
  EXPECT_TRUE(ktr::mon::ReadChangedAddress(gr01));  // no file: nothing to take over
  // With false the call only reports whether a record exists, so it fails here and leaves the file
  // alone further down. With true it deletes, and a missing file counts as success.
  EXPECT_FALSE(ktr::mon::DeleteChangedAddress(gr01, false));
  EXPECT_TRUE(ktr::mon::DeleteChangedAddress(gr01, true));
  ASSERT_TRUE(ktr::mon::WriteChangedAddress(gr01, gr02));
  EXPECT_TRUE(ktr::mon::DeleteChangedAddress(gr01, false));
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_TRUE(ktr::mon::DeleteChangedAddress(gr01, true));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(ktr::mon::ExistChangedAddress(gr01));
}

TEST_F(ChangedAddress, SwitchingOffAtStartDropsTheRecord) {
  ASSERT_TRUE(ktr::mon::WriteChangedAddress(gr01, gr02));
  monitor.Stop();
  // The value changes while no monitor runs, so it is the next start that has to notice it and
  // remove the file.
  SetValue(PortKey(u"GR01"), u"ChgPrtValid", 2);
  StaticMonitor again;
  ASSERT_TRUE(again.Start());
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(ChangedAddress, PcodeFileIsCreatedWithCountOneWhenMissing) {
  std::u16string addr = u"127.0.0.77";
  // The address is put straight into the job's target, since no job is started here; the extra
  // unit copies the terminating zero. It also becomes the file's name.
  std::memcpy(gr01->Job->Target.TargetAddress, addr.c_str(), (addr.size() + 1) * 2);
  for (int i = 0; i < 65; ++i) gr01->State.PrinterCode[i] = static_cast<std::byte>(i + 1);
  ASSERT_TRUE(ktr::mon::ReadPcodeFile(gr01));
  const std::string file = ReadFile(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\PCODE\\127.0.0.77")));
  // 16 bytes of text and the 65 code bytes make 81. The codes run from 1 to 65, so checking the
  // bytes at 16 and 80 shows that neither end was cut or shifted.
  ASSERT_EQ(file.size(), 81u);
  EXPECT_EQ(file.substr(0, 16), "PORTNUM=1\nPCODE=");
  EXPECT_EQ(static_cast<unsigned char>(file[16]), 1u);
  EXPECT_EQ(static_cast<unsigned char>(file[80]), 65u);
  auto events = NewEvents1001();
  // A missing file is still reported once, although the call succeeds by creating it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::string(events[0].data.begin() + 8, events[0].data.begin() + 12), "PCR2");
}

TEST_F(ChangedAddress, AnAddressThatIsNoFileNameReadsNoPcodeFile) {
  std::u16string addr = u"..\\..\\x";
  std::memcpy(gr01->Job->Target.TargetAddress, addr.c_str(), (addr.size() + 1) * 2);
  EXPECT_FALSE(ktr::mon::ReadPcodeFile(gr01));
  // From the PCODE folder the two steps up would lead to C:\KTR\COMP\x, so this is where a file
  // would appear if the address were used as a path unchecked.
  EXPECT_FALSE(fs::exists(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\x"))));
}

}  // namespace
