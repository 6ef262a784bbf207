// ktrprint: the spooler of the system root (KTR_ROOT) for people and tests.
//
//   ktrprint start [--cluster]            start the spooler daemon
//   ktrprint stop                         stop it
//   ktrprint add-monitor NAME LIBRARY     register a port monitor ("ktrgrmon.dll")
//   ktrprint ports                        list the ports of every monitor
//   ktrprint add-port MONITOR PORT        add a port through the monitor (XcvData "AddPort")
//   ktrprint delete-port MONITOR PORT     delete it (XcvData "DeletePort")
//   ktrprint printers                     list the printers
//   ktrprint add-printer NAME PORT [--driver D] [--comment C] [--location L]
//                        [--keep-printed] [--direct] [--bidi]
//   ktrprint delete-printer NAME
//   ktrprint print PRINTER FILE [--document NAME]   prints the job id
//   ktrprint jobs PRINTER                 list the jobs with status and pages
//   ktrprint pause|resume|restart|cancel|delete PRINTER JOB
//   ktrprint xcv OBJECT COMMAND [INPUT-FILE] [--out SIZE] [--out-file FILE] [--access MASK]
//        OBJECT is ",XcvMonitor <name>" or ",XcvPort <name>"; prints the status,
//        the needed size and the output in hexadecimal (or writes it to the file).
//
// Exit status 0 on success, 1 on a failure (with the Windows error number),
// 2 on a usage error.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/records.h"
#include "platform/spooler/spoolclient.h"

using namespace ktr::spooler;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ktrprint start [--cluster] | stop | add-monitor NAME LIBRARY | ports |\n"
               "       add-port MONITOR PORT | delete-port MONITOR PORT | printers |\n"
               "       add-printer NAME PORT [--driver D] [--comment C] [--location L] [--keep-printed] [--direct] [--bidi] |\n"
               "       delete-printer NAME | print PRINTER FILE [--document NAME] | jobs PRINTER |\n"
               "       pause|resume|restart|cancel|delete PRINTER JOB |\n"
               "       xcv OBJECT COMMAND [INPUT-FILE] [--out SIZE] [--out-file FILE] [--access MASK]\n");
  return 2;
}

int Failed(const char* what) {
  std::fprintf(stderr, "ktrprint: %s failed: error %u\n", what, GetLastError());
  return 1;
}

std::string StatusText(DWORD s) {
  static const std::pair<DWORD, const char*> kNames[] = {
      {JOB_STATUS_PAUSED, "paused"},     {JOB_STATUS_ERROR, "error"},       {JOB_STATUS_DELETING, "deleting"},
      {JOB_STATUS_SPOOLING, "spooling"}, {JOB_STATUS_PRINTING, "printing"}, {JOB_STATUS_OFFLINE, "offline"},
      {JOB_STATUS_PAPEROUT, "paper-out"}, {JOB_STATUS_PRINTED, "printed"},  {JOB_STATUS_DELETED, "deleted"},
      {JOB_STATUS_BLOCKED_DEVQ, "blocked"}, {JOB_STATUS_USER_INTERVENTION, "user-intervention"},
      {JOB_STATUS_RESTART, "restart"},
  };
  std::string out;
  for (auto& [bit, name] : kNames)
    if (s & bit) out += (out.empty() ? "" : ",") + std::string(name);
  return out.empty() ? "queued" : out;
}

struct Printer {
  HANDLE h = nullptr;
  ~Printer() {
    if (h) ClosePrinter(h);
  }
};

bool OpenNamed(const std::string& name, Printer& p, ACCESS_MASK access = 0) {
  std::u16string n = FromUtf8(name);
  PRINTER_DEFAULTSW d{nullptr, nullptr, access};
  return OpenPrinterW(n.data(), &p.h, access ? &d : nullptr);
}

std::vector<BYTE> ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string DaemonPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "ktrspoold";
  self[n] = 0;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/') + 1) + "ktrspoold";
}

int Start(bool cluster) {
  if (SpoolerRunning()) {
    std::printf("the spooler already runs\n");
    return 0;
  }
  const std::filesystem::path spool = ktr::SystemRoot() / "spool";
  std::error_code ec;
  std::filesystem::create_directories(spool, ec);
  // The daemon leaves the tool's session and terminal behind; what it
  // writes goes to its log.
  ktr::DetachedStart start;
  start.argv = {DaemonPath()};
  if (cluster) start.argv.push_back("--cluster");
  start.log = spool / "ktrspoold.log";
  start.outputToLog = true;
  start.logMode = 0644;
  const ktr::DetachedProcess daemon = ktr::StartDetached(start);
  if (!daemon.Valid()) return Failed("start");
  // Ready when it answers; a daemon that ended already has failed.
  for (int i = 0; i < 1000; ++i) {
    if (SpoolerRunning()) {
      std::printf("the spooler runs (process %u)\n", daemon.Id());
      return 0;
    }
    if (daemon.HasEnded(10)) {
      std::fprintf(stderr, "ktrspoold ended at once; see %s\n", start.log.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "ktrspoold does not answer; see %s\n", start.log.c_str());
  return 1;
}

int AddMonitor(const std::string& name, const std::string& library) {
  std::u16string n = FromUtf8(name), lib = FromUtf8(library), env = u"Linux";
  MONITOR_INFO_2W info{n.data(), env.data(), lib.data()};
  if (AddMonitorW(nullptr, 2, reinterpret_cast<LPBYTE>(&info))) {
    std::printf("monitor \"%s\" added\n", name.c_str());
    return 0;
  }
  if (GetLastError() != 1722) return Failed("AddMonitor");
  // No spooler runs: the monitor is registered and loaded at its next start.
  HKEY key = nullptr;
  std::u16string path = std::u16string(kMonitorsKey) + u"\\" + n;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return Failed("registering the monitor");
  LONG rc = RegSetValueExW(key, kDriverValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()),
                           static_cast<DWORD>((lib.size() + 1) * 2));
  RegCloseKey(key);
  if (rc != 0) {
    SetLastError(static_cast<DWORD>(rc));
    return Failed("registering the monitor");
  }
  std::printf("monitor \"%s\" registered; the spooler loads it when it starts\n", name.c_str());
  return 0;
}

int Ports() {
  DWORD needed = 0, count = 0;
  EnumPortsW(nullptr, 2, nullptr, 0, &needed, &count);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  if (!EnumPortsW(nullptr, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count))
    return Failed("EnumPorts");
  auto* r = reinterpret_cast<PORT_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i)
    std::printf("%s\t%s\t%s\n", ToUtf8(FromWide(r[i].pPortName)).c_str(), ToUtf8(FromWide(r[i].pMonitorName)).c_str(),
                ToUtf8(FromWide(r[i].pDescription)).c_str());
  return 0;
}

int Printers() {
  DWORD needed = 0, count = 0;
  EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  if (!EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count))
    return Failed("EnumPrinters");
  auto* r = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i)
    std::printf("%s\tport=%s\tdriver=%s\tjobs=%u\tattributes=0x%X%s\n", ToUtf8(FromWide(r[i].pPrinterName)).c_str(),
                ToUtf8(FromWide(r[i].pPortName)).c_str(), ToUtf8(FromWide(r[i].pDriverName)).c_str(), r[i].cJobs,
                r[i].Attributes, (r[i].Status & PRINTER_STATUS_PENDING_DELETION) ? "\tbeing deleted" : "");
  return 0;
}

int AddPrinter(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::u16string name = FromUtf8(argv[2]), port = FromUtf8(argv[3]), driver = u"KTR Generic", comment, location,
                 type = u"RAW";
  DWORD attributes = 0;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep-printed") attributes |= PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS;
    else if (a == "--direct") attributes |= PRINTER_ATTRIBUTE_DIRECT;
    else if (a == "--bidi") attributes |= PRINTER_ATTRIBUTE_ENABLE_BIDI;
    else if (i + 1 < argc && a == "--driver") driver = FromUtf8(argv[++i]);
    else if (i + 1 < argc && a == "--comment") comment = FromUtf8(argv[++i]);
    else if (i + 1 < argc && a == "--location") location = FromUtf8(argv[++i]);
    else return Usage();
  }
  PRINTER_INFO_2W info{};
  info.pPrinterName = name.data();
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  info.pComment = comment.data();
  info.pLocation = location.data();
  info.pDatatype = type.data();
  info.Attributes = attributes;
  Printer p;
  p.h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  if (!p.h) return Failed("AddPrinter");
  std::printf("printer \"%s\" added\n", argv[2]);
  return 0;
}

int Print(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string docName = argv[3];
  for (int i = 4; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--document") == 0) docName = argv[++i];
    else return Usage();
  }
  bool ok = false;
  std::vector<BYTE> data = ReadFile(argv[3], ok);
  if (!ok) {
    std::fprintf(stderr, "ktrprint: cannot read %s\n", argv[3]);
    return 1;
  }
  Printer p;
  if (!OpenNamed(argv[2], p)) return Failed("OpenPrinter");
  std::u16string doc = FromUtf8(docName), type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  DWORD job = StartDocPrinterW(p.h, 1, reinterpret_cast<LPBYTE>(&di));
  if (!job) return Failed("StartDocPrinter");
  DWORD written = 0;
  if (!WritePrinter(p.h, data.data(), static_cast<DWORD>(data.size()), &written) || written != data.size())
    return Failed("WritePrinter");
  if (!EndDocPrinter(p.h)) return Failed("EndDocPrinter");
  std::printf("%u\n", job);
  return 0;
}

int Jobs(const std::string& printer) {
  Printer p;
  if (!OpenNamed(printer, p)) return Failed("OpenPrinter");
  DWORD needed = 0, count = 0;
  EnumJobsW(p.h, 0, 0xFFFFFFFF, 2, nullptr, 0, &needed, &count);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  if (!EnumJobsW(p.h, 0, 0xFFFFFFFF, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count))
    return Failed("EnumJobs");
  auto* r = reinterpret_cast<JOB_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i)
    std::printf("%u\t%s\tpages=%u/%u\tsize=%u\tuser=%s\t%s%s%s\n", r[i].JobId, StatusText(r[i].Status).c_str(),
                r[i].PagesPrinted, r[i].TotalPages, r[i].Size, ToUtf8(FromWide(r[i].pUserName)).c_str(),
                ToUtf8(FromWide(r[i].pDocument)).c_str(), r[i].pStatus ? "\t" : "",
                ToUtf8(FromWide(r[i].pStatus)).c_str());
  return 0;
}

int Control(const std::string& verb, const std::string& printer, const std::string& job) {
  DWORD command = verb == "pause"     ? JOB_CONTROL_PAUSE
                  : verb == "resume"  ? JOB_CONTROL_RESUME
                  : verb == "restart" ? JOB_CONTROL_RESTART
                  : verb == "cancel"  ? JOB_CONTROL_CANCEL
                                      : JOB_CONTROL_DELETE;
  char* end = nullptr;
  unsigned long id = std::strtoul(job.c_str(), &end, 10);
  if (!end || *end || id == 0 || id > 0xFFFFFFFFul) return Usage();
  Printer p;
  if (!OpenNamed(printer, p)) return Failed("OpenPrinter");
  if (!SetJobW(p.h, static_cast<DWORD>(id), 0, nullptr, command)) return Failed("SetJob");
  return 0;
}

int Xcv(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string object = argv[2], command = argv[3], outFile;
  std::vector<BYTE> input;
  DWORD outSize = 4096;
  ACCESS_MASK access = SERVER_ACCESS_ADMINISTER;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--out") outSize = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 0));
    else if (i + 1 < argc && a == "--out-file") outFile = argv[++i];
    else if (i + 1 < argc && a == "--access") access = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 0));
    else if (input.empty() && a.rfind("--", 0) != 0) {
      bool ok = false;
      input = ReadFile(a, ok);
      if (!ok) {
        std::fprintf(stderr, "ktrprint: cannot read %s\n", a.c_str());
        return 1;
      }
    } else {
      return Usage();
    }
  }
  Printer p;
  if (!OpenNamed(object, p, access)) return Failed("OpenPrinter");
  std::vector<BYTE> output(outSize);
  DWORD needed = 0, status = 0;
  std::u16string cmd = FromUtf8(command);
  if (!XcvDataW(p.h, cmd.c_str(), input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                output.empty() ? nullptr : output.data(), outSize, &needed, &status))
    return Failed("XcvData");
  std::printf("status=%u needed=%u\n", status, needed);
  size_t shown = std::min<size_t>(needed, output.size());
  if (!outFile.empty()) {
    std::ofstream(outFile, std::ios::binary).write(reinterpret_cast<const char*>(output.data()),
                                                   static_cast<std::streamsize>(shown));
  } else {
    for (size_t i = 0; i < shown; ++i) std::printf("%02X%s", output[i], (i % 16 == 15 || i + 1 == shown) ? "\n" : " ");
  }
  return 0;
}

int Port(bool add, const std::string& monitor, const std::string& port) {
  Printer p;
  if (!OpenNamed(",XcvMonitor " + monitor, p, SERVER_ACCESS_ADMINISTER)) return Failed("OpenPrinter");
  std::u16string name = FromUtf8(port);
  DWORD needed = 0, status = 0;
  if (!XcvDataW(p.h, add ? u"AddPort" : u"DeletePort", reinterpret_cast<PBYTE>(name.data()),
                static_cast<DWORD>((name.size() + 1) * 2), nullptr, 0, &needed, &status))
    return Failed("XcvData");
  if (status != 0) {
    std::fprintf(stderr, "ktrprint: the monitor answered %u\n", status);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  ::signal(SIGPIPE, SIG_IGN);
  std::string verb = argv[1];
  if (verb == "start") return Start(argc > 2 && std::strcmp(argv[2], "--cluster") == 0);
  if (verb == "stop") {
    if (!ShutdownSpooler()) return Failed("stop");
    // Stopped when the daemon has let go of its lock, that is when it has ended.
    std::string lockPath = (ktr::RuntimeDir() / "spooler.lock").string();
    const ktr::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return 0;
    for (int i = 0; i < 3000; ++i) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "ktrprint: the spooler does not end\n");
    return 1;
  }
  if (verb == "add-monitor" && argc == 4) return AddMonitor(argv[2], argv[3]);
  if (verb == "ports" && argc == 2) return Ports();
  if ((verb == "add-port" || verb == "delete-port") && argc == 4) return Port(verb == "add-port", argv[2], argv[3]);
  if (verb == "printers" && argc == 2) return Printers();
  if (verb == "add-printer") return AddPrinter(argc, argv);
  if (verb == "delete-printer" && argc == 3) {
    Printer p;
    if (!OpenNamed(argv[2], p, PRINTER_ALL_ACCESS)) return Failed("OpenPrinter");
    if (!DeletePrinter(p.h)) return Failed("DeletePrinter");
    return 0;
  }
  if (verb == "print") return Print(argc, argv);
  if (verb == "jobs" && argc == 3) return Jobs(argv[2]);
  if ((verb == "pause" || verb == "resume" || verb == "restart" || verb == "cancel" || verb == "delete") && argc == 4)
    return Control(verb, argv[2], argv[3]);
  if (verb == "xcv") return Xcv(argc, argv);
  return Usage();
}
