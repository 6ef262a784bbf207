/*
 * Builds what the conversation tests run against: an open port entry with a started job, a running
 * printer simulator and a loopback port that refuses connections. Constructing a ConnPort goes
 * through the steps of opening a port and starting a job, so a test only has to aim it at a
 * printer and connect. The event mark is shared by the whole process and the trace path by each
 * ConnPort, so building a second port removes the trace of the first.
 */
#include "mon-lib/conn/tests/conn_fixture.h"

#include <mutex>

#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/entry.h"
#include "mon-lib/jobctl/jobctl.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"

namespace ktr::mon::testing {

namespace {
constexpr char16_t kTracePath[] = u"C:\\KTR\\GR01\\KTRTRC.LOG";

}  // namespace

// The cast holds only for a job state made by this class's NewJobState. The work area is attached
// before ThreadControlOpen receives the port, and that call's result decides whether the opening
// succeeded.
bool ConnKind::OpenJobResources(PortInfo& port) {
  auto& part = static_cast<JobPart&>(*port.Job->Kind);
  part.Work.SendBlock = WithSendBlock ? &part.Send : nullptr;
  port.JobWorkArea = &part.Work;
  return ThreadControlOpen(&port);
}

void ConnKind::CloseJobResources(PortInfo& port) {
  ThreadControlClose(&port);
  port.JobWorkArea = nullptr;
}

ConnPort::ConnPort(ConnPortOptions options) {
  port_.PortName = u"GR01";
  port_.IsLocal = TRUE;
  port_.MonInfo = &mon_;
  // A kind passed in is not owned and must outlive this object, whose destructor still closes the
  // job resources. sendBlock reaches only kind_, so it has no effect on such a kind.
  port_.Engine = options.kind ? options.kind : &kind_;
  kind_.WithSendBlock = options.sendBlock;
  // Written in network byte order these fields are the bytes 1 to 16, the id the simulator logs
  // for an assign request.
  mon_.ShareInfo.UniqueId = UUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  CopyText(port_.Port().TrcFile, 260, kTracePath);
  port_.Port().TrcOn = 3;
  port_.Port().PrtRelsDelayTime = options.releaseDelay;
  std::filesystem::create_directories(ktr::MapWindowsPath(std::u16string_view(kTracePath)).parent_path());
  // OpenPort: the entry's kind, its job block and its job resources.
  port_.InitializeOwnInfo(KindRequest::Install);
  port_.InitializeOwnInfo(KindRequest::PortPart);
  port_.Job = std::make_unique<JobBlock>();
  BindJobBlock(&port_);
  port_.InitializeOwnInfo(KindRequest::JobPart);
  port_.InitializeOwnInfo(KindRequest::OpenJob);
  // StartDocPort: the job's names in its record, then the job control's
  // steps of a job start.
  SndMsgRec& rec = port_.Job->MsgRec;
  CopyText(rec.Text(SndMsg::PrinterName), 260, printerName_);
  CopyText(rec.Text(SndMsg::DocumentName), 256, documentName_);
  port_.EventStrings[0] = u"25-00";
  port_.EventStrings[1] = rec.Text(SndMsg::PrinterName);
  port_.EventStrings[2] = rec.Text(SndMsg::DocumentName);
  port_.EventStrings[3] = jobIdText_.c_str();
  port_.Job->Target.TargetLogicalPrint = 1;
  ThreadControlStartDoc(&port_, StartDocStep::TakeConversation);
  // Keep in step with jobIdText_: the number goes out as request id "00000007", the text "7" goes
  // into the event strings.
  port_.JobId = 7;
  ThreadControlStartDoc(&port_, StartDocStep::ResetJobFigures);
  {
    // Held for taking the slot and checking the target only, and released before BeginJob.
    std::lock_guard lock(MonitorLock());
    ThreadControlStartDoc(&port_, StartDocStep::TakeSlot);
    ThreadControlStartDoc(&port_, StartDocStep::CheckTarget);
  }
  ThreadControlStartDoc(&port_, StartDocStep::BeginJob);
  ClearTrace();
  // The operator's messages are answered by the stand-in sender: continue
  // three times, then delete, unless the test scripted its own replies.
  ktr::convtest::InstallReplyPeer("10000,10000,10000,10001", false);
}

ConnPort::~ConnPort() {
  // ClosePort: the job resources (the job control ends a kept conversation
  // and its watch thread), then the connection.
  port_.InitializeOwnInfo(KindRequest::CloseJob);
  PrtSocketTransfer(&port_, PRT_SOCK_CLOSE);
}

// Changes the target alone: an existing connection stays with its printer until the next
// PRT_SOCK_CONNECT.
void ConnPort::Aim(std::u16string_view address, std::uint16_t tcpPort, DWORD resetTime, DWORD addrKind) {
  ConnSnapshot& t = port_.Job->Target;
  CopyText(t.TargetAddress, 256, address);
  t.TargetPortNumber = tcpPort;
  t.TargetResetTime = resetTime;
  t.TargetAddrKind = addrKind;
}

DWORD ConnPort::ErrKind() const { return port_.Job->MsgRec.Word(SndMsgOfs::ErrKind); }

std::u16string ConnPort::DetailCode() const {
  return std::u16string(TextOf(port_.Job->MsgRec.Text(SndMsgOfs::DetailCode), 16));
}

std::string ConnPort::TraceText() const {
  return ktr::testing::ReadFile(ktr::MapWindowsPath(std::u16string_view(kTracePath)));
}

void ConnPort::MarkPrinterSwitchedByTheOperator() { port_.State.Switched = 1; }
void ConnPort::MarkRecordFileGivenUpByTheKind() { port_.State.RecFileFlags = 0x1; }
void ConnPort::MarkJobRestartedBySpooler() { port_.State.Decision = Decision::SpoolerRestarted; }

void ConnPort::ClearTrace() {
  std::error_code ec;
  // With the error code a missing file does not throw.
  std::filesystem::remove(ktr::MapWindowsPath(std::u16string_view(kTracePath)), ec);
}

SimPrinter::SimPrinter(const std::string& script, const std::string& address, sim::PrinterSimulator::Mode mode) {
  sim::PrinterSimulator::Options options;
  options.address = address;
  options.mode = mode;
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
  // If the last record is 41, EventsOf returns only records after 41; an empty log gives 0.
  g_eventMark = all.empty() ? 0 : all.back().RecordNumber;
}

std::vector<ktr::eventlog::Record> EventsOf(DWORD eventId) {
  ktr::eventlog::Filter filter;
  filter.eventId = eventId;
  filter.afterRecord = g_eventMark;
  return ktr::eventlog::ReadRecords(filter);
}

RefusingPort::RefusingPort() {
  namespace ws = ktr::winsock;
  socket_ = ktr::net::UniqueSocket(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
  ws::sockaddr_in a{};
  // sin_port stays 0, so bind picks a free port and getsockname reads it back.
  a.sin_family = ws::AF_INET;
  a.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
  EXPECT_EQ(ws::bind(socket_.get(), reinterpret_cast<ws::sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  EXPECT_EQ(ws::getsockname(socket_.get(), reinterpret_cast<ws::sockaddr*>(&a), &len), 0);
  port_ = ws::ntohs(a.sin_port);
}

}  // namespace ktr::mon::testing
