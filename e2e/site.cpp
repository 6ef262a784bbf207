/*
 * Runs a whole site (message service, printer simulator, spooler) as separate programs inside one
 * root directory, and reads back what they did. Each program is started with KTR_ROOT set to that
 * root, so two sites can run in one test without mixing. Settings go in through the registry and
 * port records, and results come from command output and log files. Install comes first;
 * StartPrinter must come before StartSpooler, which copies the printer's port into the port
 * record. Failures of the set-up steps are mostly reported as test failures, with 0 or false
 * returned to the caller.
 */
#include "platform/net/net.h"  // first: the socket names

#include "e2e/site.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_settings.h"
#include "mon-lib/xcv/xcv_record.h"
#include "outside/install.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktr::e2e {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

// KTR_ROOT names `root` for the life of the object: the programs started
// meanwhile run in that root.
class RootScope {
 public:
  // The environment belongs to the whole test process, so the previous value is kept for the
  // destructor to put back. For the same reason, programs of two sites must not be started from
  // two threads at once.
  explicit RootScope(const fs::path& root) {
    if (const char* current = std::getenv("KTR_ROOT")) previous_ = current;
    setenv("KTR_ROOT", root.c_str(), 1);
  }
  ~RootScope() { setenv("KTR_ROOT", previous_.c_str(), 1); }
  RootScope(const RootScope&) = delete;
  RootScope& operator=(const RootScope&) = delete;

 private:
  std::string previous_;
};

// The message client's settings key, where a site names a message service
// of another computer for its port monitors.
constexpr char kMsgClientKey[] = "HKLM\\SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0C4\\ZT4KMCL";
// Nothing stands before the comma: in the Windows spooler's naming a server would go there, so
// this means the monitor of the local computer.
constexpr char kMonitorObject[] = ",XcvMonitor KTR Network GRPort";
// The last part of the key must stay the same as the port name StartSpooler writes into the
// record, or the setting lands on a port that does not exist. The hive is left out here and put in
// front where the key is used.
constexpr char kPortKey[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network GRPort\\Port\\GRPORT1";
// The linkage bits of the port's "Msgkind".
constexpr DWORD kLinkageWeb = 0x04;
constexpr DWORD kLinkageQs = 0x08;
// The port's "PrivateFunc": the monitor's default, and the bit that makes
// its operator messages application messages.
constexpr DWORD kPrivateFuncDefault = 0x1000;
// Written together with the default, not alone, because the registry value is set as a whole:
// 0x1000 | 0x20000 = 0x21000, passed to ktrreg as decimal 135168.
constexpr DWORD kPrivateApplicationMsg = 0x20000;

std::string Describe(const ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
}

// A section of a failure's trail: the end of a file that may be long.
std::string Section(const std::string& title, std::string text) {
  // Only the last 16000 bytes are kept, since the end of a log lies nearest to the failure; the
  // leading "..." shows that something was cut.
  constexpr std::size_t kTail = 16000;
  if (text.size() > kTail) text = "...\n" + text.substr(text.size() - kTail);
  return "---- " + title + " ----\n" + text + (text.empty() || text.back() == '\n' ? "" : "\n");
}

bool WriteBytes(const fs::path& file, const void* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

}  // namespace

std::string HostName() {
  net::WinsockSession winsock;
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte ends the string even
  // for a name that fills it. If the call fails and leaves the buffer alone, the result is an
  // empty string.
  winsock::gethostname(host, sizeof host - 1);
  return host;
}

fs::path ProgramDir() { return testing::BinDir(); }
fs::path TestProgramDir() { return testing::BinDir().parent_path() / "tests"; }

std::string TestJob::Data() const {
  std::string data;
  for (const auto& p : pages) data += p;
  return data;
}

// The way back from a size in the printer's record to a page number, counted from 1. It relies on
// MakeJob giving each page its own size; 0 means that no page of the job has this size.
int TestJob::PageOfSize(std::size_t bytes) const {
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (pages[i].size() == bytes) return static_cast<int>(i + 1);
  return 0;
}

// Each page is 97 bytes longer than the one before, so its size alone identifies it. With pageSize
// 10000, page 1 has 10097 bytes, page 2 has 10194 and page 10 has 10970. Equal sizes would make
// PageOfSize return the first match for all of them.
TestJob MakeJob(int pageCount, std::size_t pageSize) {
  TestJob job;
  for (int n = 1; n <= pageCount; ++n) {
    std::string page = "page " + std::to_string(n) + " of the road's job\r\n";
    const std::size_t size = pageSize + 97 * static_cast<std::size_t>(n);
    // Fills the page up to one byte short of its size and leaves that byte for the form feed. The
    // last line is cut to what still fits, so it may lose its line end; the exact size matters
    // more than the text.
    for (std::size_t line = 0; page.size() + 1 < size; ++line) {
      std::string text = "line " + std::to_string(line) + " of page " + std::to_string(n) + "\r\n";
      text.resize(std::min(text.size(), size - 1 - page.size()));
      page += text;
    }
    // The form feed ends the page for the simulator and counts in the page's size, which is
    // compared with the byte count in printed.log.
    page += '\f';
    job.pages.push_back(std::move(page));
  }
  return job;
}

Site::Site(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

Site::~Site() { Shutdown(); }

ProgramResult Site::Run(const std::string& program, const std::vector<std::string>& args) const {
  RootScope scope(root_);
  return testing::RunProgram(ProgramDir() / program, args);
}

// The scope ends when this returns, while the child runs on: a process gets its environment when
// it starts, so putting KTR_ROOT back does not move it to another root.
std::unique_ptr<testing::Child> Site::Start(const fs::path& program, const std::vector<std::string>& args) const {
  RootScope scope(root_);
  return std::make_unique<testing::Child>(program, args);
}

bool Site::Install() {
  const auto setup = Run("ktrsetup", {});
  if (setup.exitCode != 0) {
    ADD_FAILURE() << "ktrsetup: " << Describe(setup);
    return false;
  }
  // These settings must be in place before StartService. PortNumber 0 names no fixed port, which
  // is why StartService learns the real one from the port file.
  const std::string key = std::string("HKLM\\") + zt4k::kSettingsKey;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add", key, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "0", "/f"},
           {"add", key, "/v", "LogPath", "/t", "REG_SZ", "/d", "C:\\KTR\\SvcLog", "/f"},
           {"add", key, "/v", "LogMode", "/t", "REG_DWORD", "/d", "2", "/f"}}) {
    const auto r = Run("ktrreg", args);
    if (r.exitCode != 0) {
      ADD_FAILURE() << "ktrreg " << args[3] << ": " << Describe(r);
      return false;
    }
  }
  fs::create_directories(root_ / "drives" / "c" / "KTR" / "SvcLog");
  // The cancel program that the monitor starts to withdraw a message from
  // the service of this computer lies in the install folder, as at a site.
  {
    // The Windows path is mapped in this process and not in a started program, so the root has to
    // be named here as well.
    RootScope scope(root_);
    std::error_code ec;
    if (!ktr::outside::PlaceStandIn(ProgramDir(), ktr::outside::StandInNamed("ktrcanwa"),
                                    ktr::MapWindowsPath(std::string_view(ktr::kDefaultInstallDirectory)), ec)) {
      ADD_FAILURE() << "ktrcanwa not placed in the install folder: " << ec.message();
      return false;
    }
  }
  return true;
}

// Can be called again after a stop or a kill: the service is created once per site and afterwards
// only started. Returns the port it listens on, or 0 after reporting a failure. The port may
// differ from the one before, so clients must take the new value.
std::uint16_t Site::StartService() {
  if (!serviceCreated_) {
    const auto create = Run("ktrsc", {"create", zt4k::kServiceName, "Zt4kmmng"});
    if (create.exitCode != 0) {
      ADD_FAILURE() << "ktrsc create: " << Describe(create);
      return 0;
    }
    serviceCreated_ = true;
  }
  const fs::path portFile = root_ / "run" / zt4k::kListenPortFile;
  std::error_code ec;
  // The wait below accepts any non-empty port file. One left from an earlier start would end it at
  // once and give the old port.
  fs::remove(portFile, ec);
  const auto start = Run("ktrsc", {"start", zt4k::kServiceName});
  if (start.exitCode != 0) {
    ADD_FAILURE() << "ktrsc start: " << Describe(start);
    return 0;
  }
  // The service writes its port once it listens.
  if (!testing::WaitUntil([&] { return !testing::ReadFile(portFile).empty(); })) {
    ADD_FAILURE() << "the message service wrote no port file";
    return 0;
  }
  servicePort_ = static_cast<std::uint16_t>(std::strtoul(testing::ReadFile(portFile).c_str(), nullptr, 10));
  return servicePort_;
}

// The service stays registered, so serviceCreated_ is left set: StartService can start it again,
// and Shutdown still deletes it.
bool Site::StopService() {
  const auto stop = Run("ktrsc", {"stop", zt4k::kServiceName});
  if (stop.exitCode != 0) ADD_FAILURE() << "ktrsc stop: " << Describe(stop);
  return stop.exitCode == 0;
}

std::uint16_t Site::StartPrinter(const std::string& script) {
  const fs::path scriptFile = root_ / "printer.script";
  const fs::path portFile = root_ / "printer.port";
  if (!WriteBytes(scriptFile, script.data(), script.size())) return 0;
  printer_ = Start(ProgramDir() / "ktrprtsim", {"--port", "0", "--folder", (root_ / "sim").string(), "--script",
                                                scriptFile.string(), "--port-file", portFile.string()});
  // It says so once it listens (and has written its port file); a script
  // it cannot read ends it at once.
  if (!printer_->WaitForOutput(" listening on ")) {
    // A simulator that refused its script has ended by now, so the short wait collects its exit
    // code and error text for the report.
    ADD_FAILURE() << "the printer simulator did not listen: " << Describe(printer_->Wait(std::chrono::seconds(5)));
    return 0;
  }
  printerPort_ = static_cast<std::uint16_t>(std::strtoul(testing::ReadFile(portFile).c_str(), nullptr, 10));
  return printerPort_;
}

bool Site::StartSpooler(const MessageRoute& route) {
  // Written before the spooler starts, so that the port monitor finds the remote service's address
  // and port from its first start on.
  if (route.remotePort) {
    // The port monitor sends its messages to the service of another computer.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"add", kMsgClientKey, "/v", "WebMessageServer", "/t", "REG_SZ", "/d", "127.0.0.1", "/f"},
             {"add", kMsgClientKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", std::to_string(*route.remotePort),
              "/f"}}) {
      const auto r = Run("ktrreg", args);
      if (r.exitCode != 0) {
        ADD_FAILURE() << "ktrreg: " << Describe(r);
        return false;
      }
    }
  }
  const auto start = Run("ktrprint", {"start"});
  if (start.exitCode != 0) {
    ADD_FAILURE() << "ktrprint start: " << Describe(start);
    return false;
  }
  spoolerStarted_ = true;

  // The monitor fills the record of a new port; the port's name, the
  // printer's address and port and where its operator messages go are put
  // in, and the monitor adds the port.
  namespace Ofs = xcv::Ofs;
  namespace Width = xcv::Width;
  // The port is made in three steps: an all-zero record with only the fill mode set goes to
  // SetConfigInitDlg, the record that comes back gets this site's values, and AddPort takes the
  // result. Values not set here therefore keep what the monitor filled in.
  auto record = std::make_unique<xcv::ByteRecord<xcv::kConfigRecordSize>>();
  std::memset(record->Bytes, 0, sizeof record->Bytes);
  record->SetWord(Ofs::FillMode, 1);
  const fs::path templ = root_ / "port-template.bin", filled = root_ / "port.bin";
  if (!WriteBytes(templ, record->Bytes, sizeof record->Bytes)) return false;
  const auto init = Run("ktrprint", {"xcv", kMonitorObject, "SetConfigInitDlg", templ.string(), "--out",
                                     std::to_string(xcv::kConfigRecordSize), "--out-file", filled.string()});
  const std::string bytes = testing::ReadFile(filled);
  // The size is checked as well as the exit code, because the copy below writes as many bytes as
  // the file holds into a record of fixed size.
  if (init.exitCode != 0 || bytes.size() != xcv::kConfigRecordSize) {
    ADD_FAILURE() << "SetConfigInitDlg: " << Describe(init);
    return false;
  }
  std::memcpy(record->Bytes, bytes.data(), bytes.size());
  record->SetText(Ofs::PortName, Width::PortName, u"GRPORT1");
  record->SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.1");
  record->SetWord(Ofs::PortNumber, printerPort_);
  // Where the operator messages go.
  std::string destination = route.destination;
  // Without a destination in the route, Qs linkage gets this computer's host name and the other
  // linkages get the loopback address.
  if (destination.empty()) destination = route.linkage == Linkage::Qs ? HostName() : "127.0.0.1";
  // The linkage bit is added to the word the monitor filled in, so its other bits stay.
  // Application linkage sets neither bit; it is chosen below through PrivateFunc.
  if (route.linkage == Linkage::Web) record->SetWord(Ofs::Msgkind, record->Word(Ofs::Msgkind) | kLinkageWeb);
  if (route.linkage == Linkage::Qs) record->SetWord(Ofs::Msgkind, record->Word(Ofs::Msgkind) | kLinkageQs);
  // Each char is widened to one UTF-16 unit, which is right for ASCII host names and addresses
  // only.
  record->SetText(Ofs::MsgAddress, Width::MsgAddress, std::u16string(destination.begin(), destination.end()));
  // The operator's answer decides what becomes of the job: the monitor does
  // not wait for the printer to come back by itself when the printer says
  // the job's data are lost (automatic retry off, also for purged data).
  record->SetWord(Ofs::ExAutoRetry, 2);
  record->SetWord(Ofs::ExAutoRetryPurge, 1);
  if (!WriteBytes(filled, record->Bytes, sizeof record->Bytes)) return false;
  const auto add = Run("ktrprint", {"xcv", kMonitorObject, "AddPort", filled.string()});
  if (add.exitCode != 0) {
    ADD_FAILURE() << "AddPort: " << Describe(add);
    return false;
  }
  if (route.linkage == Linkage::Application) {
    // The port's messages go as application messages: a setting of the
    // port key that the monitor reads when it starts.
    const auto set = Run("ktrreg", {"add", std::string("HKLM\\") + kPortKey, "/v", "PrivateFunc", "/t", "REG_DWORD",
                                    "/d", std::to_string(kPrivateFuncDefault | kPrivateApplicationMsg), "/f"});
    if (set.exitCode != 0) {
      ADD_FAILURE() << "ktrreg PrivateFunc: " << Describe(set);
      return false;
    }
    // The monitor has already started with the old value, so the spooler is stopped and started to
    // make it read the key again. This comes after AddPort and before the printer is added.
    const auto stop = Run("ktrprint", {"stop"});
    const auto again = Run("ktrprint", {"start"});
    if (stop.exitCode != 0 || again.exitCode != 0) {
      ADD_FAILURE() << "the spooler's restart: " << Describe(stop) << Describe(again);
      return false;
    }
  }
  const auto printer = Run("ktrprint", {"add-printer", kPrinter, kPortName, "--driver", "KTR GR", "--keep-printed"});
  if (printer.exitCode != 0) {
    ADD_FAILURE() << "add-printer: " << Describe(printer);
    return false;
  }
  return true;
}

unsigned Site::Print(const fs::path& file, const std::string& document) {
  const auto r = Run("ktrprint", {"print", kPrinter, file.string(), "--document", document});
  if (r.exitCode != 0) {
    ADD_FAILURE() << "ktrprint print: " << Describe(r);
    return 0;
  }
  // The command's output begins with the job number; strtoul stops at the first character that is
  // no digit. Output without a number gives 0, the same as a failure.
  return static_cast<unsigned>(std::strtoul(r.out.c_str(), nullptr, 10));
}

std::optional<std::string> Site::JobStatus(unsigned job) const {
  const auto r = Run("ktrprint", {"jobs", kPrinter});
  std::istringstream lines(r.out);
  // The tab belongs to the search text: without it job 1 would also match the line of job 12. The
  // status is the next column, up to the following tab.
  const std::string head = std::to_string(job) + "\t";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(head, 0) != 0) continue;
    const std::string rest = line.substr(head.size());
    return rest.substr(0, rest.find('\t'));
  }
  return std::nullopt;
}

int Site::JobCommand(const std::string& command, unsigned job) const {
  return Run("ktrprint", {command, kPrinter, std::to_string(job)}).exitCode;
}

std::vector<int> Site::PrintedPages(const TestJob& job) const {
  // "<n> job=<j> connection=<c> bytes=<size>", one line a page printed.
  std::vector<int> pages;
  std::istringstream lines(testing::ReadFile(root_ / "sim" / "printed.log"));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" bytes=");
    if (at == std::string::npos) continue;
    // The 7 skips " bytes=" itself. A line with bytes=10194 gives page 2 of a job made with page
    // size 10000. A size that fits no page is kept as 0, so a partial or foreign page shows up in
    // the comparison instead of vanishing.
    pages.push_back(job.PageOfSize(std::strtoul(line.c_str() + at + 7, nullptr, 10)));
  }
  return pages;
}

std::string Site::ExchangeLog() const { return testing::ReadFile(root_ / "sim" / "exchange.log"); }

std::string Site::MonitorTrace() const {
  return testing::ReadFile(root_ / "drives" / "c" / "KTR" / "KTRMON" / kPortName / "KTRTRC.LOG");
}

std::string Site::SenderLog() const {
  return testing::ReadFile(root_ / "drives" / "c" / "KTR" / "KTRMON" / kPortName / "ktrmsg.log");
}

std::string Site::EventLog() const {
  const auto r = Run("ktrevlog", {});
  return r.out + r.err;
}

std::string Site::Trail() const {
  std::string text = "system root " + root_.string() + "\n";
  text += Section("spooler jobs", Run("ktrprint", {"jobs", kPrinter}).out);
  text += Section("printer exchange (sim/exchange.log)", ExchangeLog());
  text += Section("pages printed (sim/printed.log)", testing::ReadFile(root_ / "sim" / "printed.log"));
  text += Section("monitor trace (KTRTRC.LOG)", MonitorTrace());
  text += Section("sender message log (ktrmsg.log)", SenderLog());
  text += Section("event log", EventLog());
  std::error_code ec;
  // With the error code passed, a folder that cannot be opened gives no entries instead of an
  // exception, so the rest of the trail is still returned.
  for (const auto& e : fs::directory_iterator(root_ / "drives" / "c" / "KTR" / "SvcLog", ec))
    if (e.path().filename().string().rfind("SvcMain", 0) == 0 || e.path().filename().string().rfind("SvcMctl", 0) == 0)
      text += Section("service trace " + e.path().filename().string(), testing::ReadFile(e.path()));
  return text;
}

// Finds the processes of this site only: the program name must match, and the KTR_ROOT the process
// was started with must be this root. A program of the same name from a second site is left out,
// which matters because the tests kill what is found here.
std::vector<int> Site::ProcessesOf(const std::string& program) const {
  std::vector<int> pids;
  std::error_code ec;
  const std::string mark = "KTR_ROOT=" + root_.string();
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = testing::ReadFile(e.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Linux keeps at most 15 characters of a name in comm, so a longer program name is cut the
    // same way before comparing.
    if (comm != program.substr(0, 15)) continue;
    const std::string environ = testing::ReadFile(e.path() / "environ");
    // Entries in environ are separated by zero bytes. Each is compared over its full length, so
    // root /x does not match a process of root /x/p, as a second site inside the first one's
    // folder would have.
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      if (environ.compare(at, (end == std::string::npos ? environ.size() : end) - at, mark) == 0) {
        pids.push_back(std::stoi(name));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return pids;
}

int Site::ServiceProcess() const {
  const auto pids = ProcessesOf("Zt4kmmng");
  // 0 stands for no service process as well as for more than one, so a caller never gets an
  // arbitrary one of several.
  return pids.size() == 1 ? pids[0] : 0;
}

bool Site::ServiceStopped() const {
  const auto query = Run("ktrsc", {"query", zt4k::kServiceName});
  return query.exitCode == 0 && query.out.find("STOPPED") != std::string::npos;
}

// Stops the spooler before the service, and both before the printer, so that each still has its
// partner while it ends. Results are ignored, since a test may already have stopped or killed the
// service. The flags are cleared, so a second call, such as the destructor's, does not repeat the
// commands.
void Site::Shutdown() {
  if (spoolerStarted_) {
    Run("ktrprint", {"stop"});
    spoolerStarted_ = false;
  }
  if (serviceCreated_) {
    Run("ktrsc", {"stop", zt4k::kServiceName});
    Run("ktrsc", {"delete", zt4k::kServiceName});
    serviceCreated_ = false;
  }
  printer_.reset();
}

// One result for each sender that wrote its end line, in the order of the log: "KTRSNDMG END [61"
// gives 61. A sender that was killed before writing that line leaves no entry, so the list can be
// shorter than the number of senders started.
std::vector<int> SenderResults(const std::string& senderLog) {
  std::vector<int> results;
  const std::string mark = "KTRSNDMG END [";
  for (auto at = senderLog.find(mark); at != std::string::npos; at = senderLog.find(mark, at + 1))
    results.push_back(std::atoi(senderLog.c_str() + at + mark.size()));
  return results;
}

}  // namespace ktr::e2e
