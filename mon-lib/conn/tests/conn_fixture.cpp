#include "mon-lib/conn/tests/conn_fixture.h"

#include <fstream>
#include <sstream>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "mon-lib/converse/tests/reply_peer_install.h"

namespace ktr::mon::testing {

namespace {
constexpr char16_t kTracePath[] = u"C:\\KTR\\GR01\\KTRTRC.LOG";

}  // namespace

ConnPort::ConnPort()
    : portSetting_(std::make_unique<PortSetting>()),
      common_(std::make_unique<CommonSetting>()),
      extra_(std::make_unique<ExtraSetting>()),
      job_(std::make_unique<JobBlock>()),
      work_(std::make_unique<JobWorkArea>()),
      thread_(std::make_unique<ThreadControl>()),
      mon_(std::make_unique<LocalMonInfo>()) {
  settings_ = {portSetting_.get(), common_.get(), extra_.get()};
  port_.Settings_ = &settings_;
  port_.Conn = &conn_;
  port_.State = &state_;
  port_.Job = job_.get();
  port_.MsgRec = &job_->MsgRec;
  port_.JobWorkArea = work_.get();
  port_.Thread = thread_.get();
  port_.JobCont = &cont_;
  port_.MonInfo = mon_.get();
  port_.JobId = 7;
  cont_.FirstJobId = 7;
  port_.EventStrings[0] = u"25-00";
  port_.EventStrings[1] = printerName_.c_str();
  port_.EventStrings[2] = documentName_.c_str();
  port_.EventStrings[3] = jobIdText_.c_str();
  CopyText(job_->MsgRec.Text(SndMsg::DocumentName), 256, documentName_);
  job_->Target.TargetLogicalPrint = 1;
  mon_->ShareInfo.UniqueId = UUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  CopyText(portSetting_->TrcFile, 260, kTracePath);
  portSetting_->TrcOn = 3;
  std::filesystem::create_directories(ktr::MapWindowsPath(std::u16string_view(kTracePath)).parent_path());
  thread_->Status = WatchState::Idle;
  ClearTrace();
  // The operator's messages are answered by the stand-in sender: continue
  // three times, then delete, unless the test scripted its own replies.
  ktr::convtest::InstallReplyPeer("10000,10000,10000,10001", false);
}

ConnPort::~ConnPort() {
  PrtSocketTransfer(&port_, PRT_SOCK_CLOSE);
  ForgetMessagesAsked(&port_);
  delete port_.TraceFile;
}

void ConnPort::Aim(std::u16string_view address, std::uint16_t tcpPort, DWORD resetTime, DWORD addrKind) {
  CopyText(job_->Target.TargetAddress, 256, address);
  job_->Target.TargetPortNumber = tcpPort;
  job_->Target.TargetResetTime = resetTime;
  job_->Target.TargetAddrKind = addrKind;
}

DWORD ConnPort::ErrKind() const { return job_->MsgRec.Word(SndMsgOfs::ErrKind); }

std::u16string ConnPort::DetailCode() const {
  return std::u16string(TextOf(job_->MsgRec.Text(SndMsgOfs::DetailCode), 16));
}

std::string ConnPort::TraceText() const {
  std::ifstream in(ktr::MapWindowsPath(std::u16string_view(kTracePath)), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void ConnPort::ClearTrace() {
  std::error_code ec;
  std::filesystem::remove(ktr::MapWindowsPath(std::u16string_view(kTracePath)), ec);
}

SimPrinter::SimPrinter(const std::string& script, const std::string& address) {
  sim::PrinterSimulator::Options options;
  options.address = address;
  options.folder = ktr::SystemRoot() / "sim";
  options.script = sim::ParseScript(script);
  sim_ = std::make_unique<sim::PrinterSimulator>(std::move(options));
  sim_->Start();
}

SimPrinter::~SimPrinter() { sim_->Stop(); }

std::vector<std::string> SimPrinter::Names() const {
  std::vector<std::string> names;
  for (const sim::LoggedRequest& r : sim_->Log()) names.push_back(r.Name());
  return names;
}

namespace {
DWORD g_eventMark = 0;
}

void MarkEvents() {
  const auto all = ktr::eventlog::ReadRecords();
  g_eventMark = all.empty() ? 0 : all.back().RecordNumber;
}

std::vector<ktr::eventlog::Record> EventsOf(DWORD eventId) {
  ktr::eventlog::Filter filter;
  filter.eventId = eventId;
  filter.afterRecord = g_eventMark;
  return ktr::eventlog::ReadRecords(filter);
}

std::uint16_t ClosedPort() {
  namespace ws = ktr::winsock;
  ktr::net::UniqueSocket s(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
  ws::sockaddr_in a{};
  a.sin_family = ws::AF_INET;
  a.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
  ws::bind(s.get(), reinterpret_cast<ws::sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ws::getsockname(s.get(), reinterpret_cast<ws::sockaddr*>(&a), &len);
  return ws::ntohs(a.sin_port);  // closed with s: nothing listens there
}

}  // namespace ktr::mon::testing
