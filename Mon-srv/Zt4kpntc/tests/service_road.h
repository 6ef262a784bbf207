// The operator-message road for the notification libraries' tests: the
// message service program under the service control, and the shared record
// a port monitor fills for one message and hands to the sender ktrsndwa by
// its thread id.
#pragma once
#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "platform/net/net.h"  // first: the socket names

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_settings.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktr::ntctest {

inline constexpr DWORD kRoadBound = 60000;

inline DWORD RunServiceTool(const std::vector<std::string>& args) {
  auto p = Process::Start(testing::BinDir() / "ktrsc", args);
  if (!p.Valid() || p.Wait(kRoadBound) != WAIT_OBJECT_0) return 9999;
  return p.ExitCode();
}

inline std::string LocalHostName() {
  char host[256] = {};
  winsock::gethostname(host, sizeof host - 1);
  return host;
}

// What the monitor puts into the record for one message that wants an answer.
struct RecordSpec {
  bool qsLinkage = false;    // QS linkage: destinations by name
  bool application = false;  // an application message
  std::u16string destination = u"127.0.0.1";
  std::u16string printer = u"GR Printer";
  std::string text = "Paper out";
};

// The shared record "KTRMAPFILE.<thread id>" as a monitor fills it.
class SharedRecord {
 public:
  SharedRecord(const std::string& tid, const RecordSpec& spec) {
    namespace Ofs = sndmsg::Ofs;
    namespace Width = sndmsg::Width;
    mapping_ = FileMapping::Create("KTRMAPFILE." + tid, sndmsg::kRecordSize);
    EXPECT_TRUE(mapping_.Valid());
    view_ = mapping_.Map(MapAccess::Write);
    EXPECT_TRUE(view_.Valid());
    sndmsg::SndMsgRec& r = Rec();
    r.SetWord(Ofs::DetailPtr, sndmsg::kDetailPresent);
    r.SetText(Ofs::PrinterName, Width::PrinterName, spec.printer);
    r.SetText(Ofs::UserName, Width::UserName, u"alice");
    r.SetWord(Ofs::ErrKind, 3000);
    r.SetWord(Ofs::AllPage, 20);
    r.SetWord(Ofs::StpPage, 4);
    r.SetWord(Ofs::LogKind, 2);
    r.SetHalf(Ofs::NonNMsg, 1);
    if (spec.qsLinkage) r.SetByte(Ofs::MsgKind, sndmsg::Linkage::QS);
    if (spec.application) r.SetByte(Ofs::AplMsg, 1);
    r.SetText(Ofs::PrtClt, Width::Host, spec.destination);
    r.SetText(Ofs::MsgClt1, Width::Host, spec.destination);
    std::strcpy(reinterpret_cast<char*>(r.Bytes + Ofs::MsgText), spec.text.c_str());
  }
  sndmsg::SndMsgRec& Rec() { return *reinterpret_cast<sndmsg::SndMsgRec*>(view_.Data().data()); }

 private:
  FileMapping mapping_;
  MappedView view_;
};

// The message service program, started under the service control with its
// listening port chosen by the system.
class ServiceRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &wsa_), 0);
    HKEY key = nullptr;
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, zt4k::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD port = 0;
    RegSetValueExA(key, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
    const std::string logPath = "C:\\KTR\\SvcLog";
    RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(logPath.c_str()),
                   static_cast<DWORD>(logPath.size() + 1));
    RegCloseKey(key);
    std::filesystem::create_directories(MapWindowsPath(logPath));
    ASSERT_EQ(RunServiceTool({"create", zt4k::kServiceName, (testing::BinDir() / "Zt4kmmng").string()}), 0u);
    ASSERT_EQ(RunServiceTool({"start", zt4k::kServiceName}), 0u);
    ASSERT_TRUE(testing::WaitUntil([] {
      HANDLE h = nullptr;
      if (KLOR_OpenMailslot(msg::kSvcPanelSlot, &h) != 0) return false;
      KLOR_CloseMailslot(h);
      return true;
    }));
    port_ = static_cast<USHORT>(
        std::strtoul(testing::ReadFile(RuntimeDir() / zt4k::kListenPortFile).c_str(), nullptr, 10));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    RunServiceTool({"stop", zt4k::kServiceName});
    RunServiceTool({"delete", zt4k::kServiceName});
    winsock::WSACleanup();
  }
  Process StartSender(const std::string& tid) {
    const std::string args[] = {tid};
    return Process::Start(testing::BinDir() / "ktrsndwa", args);
  }

  winsock::WSADATA wsa_{};
  USHORT port_ = 0;
};

}  // namespace ktr::ntctest
