#include "platform/spooler/engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/base/barrier.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/session/session.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/spooler/bytes.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spooler_events.h"
#include "platform/spooler/spoolerrors.h"
#include "platform/spooler/stopping.h"
#include "platform/sync/file_release.h"

namespace fs = std::filesystem;

namespace ktr::spooler {
namespace {

std::atomic<Engine*> g_local{nullptr};

// A piece of a job's file as its port's monitor gets it: the file's own
// pages, mapped privately (no copy of the data; a monitor that writes into
// its buffer changes only its own copy), or read into a buffer where the file
// cannot be mapped. A job's pieces come front to back and are cut from a
// window of the file mapped once for several of them, so that mapping and
// letting go of the pages (which every thread of the process feels) happen
// once a window, not once a piece. The window may reach past the file's end
// while the job is still being spooled: only bytes the file holds are taken,
// and no page is touched before the file holds it. The process holds at most
// a window of the file's pages.
class FilePiece {
 public:
  FilePiece() = default;
  FilePiece(const FilePiece&) = delete;
  FilePiece& operator=(const FilePiece&) = delete;
  ~FilePiece() { Unmap(); }

  // The `n` bytes at `offset`; false when they cannot be read.
  bool Take(int fd, ULONGLONG offset, size_t n) {
    static const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0 && offset % static_cast<ULONGLONG>(page) == 0) {
      if (!mapped_ || offset < windowOffset_ || offset + n > windowOffset_ + mappedBytes_) {
        Unmap();
        const size_t bytes = std::max(n, kWindowBytes);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, static_cast<off_t>(offset));
        if (p != MAP_FAILED) {
          mapped_ = p;
          mappedBytes_ = bytes;
          windowOffset_ = offset;
        }
      }
      if (mapped_) {
        // The pages come in as the monitor reads them, by the fault's mapping
        // of the neighbouring pages as well (measured cheaper than filling the
        // piece's page tables at once, which goes page by page).
        data_ = static_cast<BYTE*>(mapped_) + (offset - windowOffset_);
        return true;
      }
    }
    if (buffer_.size() < n) buffer_.resize(n);
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::pread(fd, buffer_.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    data_ = buffer_.data();
    return true;
  }
  BYTE* data() const { return data_; }
  // Unmaps what is mapped (its mapping holds the file as a descriptor does).
  void Release() {
    Unmap();
    data_ = nullptr;
  }

 private:
  static constexpr size_t kWindowBytes = 8 * kJobPiece;

  void Unmap() {
    if (mapped_) ::munmap(mapped_, mappedBytes_);
    mapped_ = nullptr;
    mappedBytes_ = 0;
    windowOffset_ = 0;
  }

  void* mapped_ = nullptr;
  size_t mappedBytes_ = 0;
  ULONGLONG windowOffset_ = 0;  // the file offset of the window's first byte
  std::vector<BYTE> buffer_;
  BYTE* data_ = nullptr;
};

// "sent 1.5 of 3.0 MiB", "sent  4096 of 90000 bytes": how much of a whole
// job its port has taken. The text keeps its length through the job's run
// (the amount sent is as wide as the size): a reader that asks for the size
// of the job's information first and then reads it finds it as long.
std::string SentText(ULONGLONG sent, ULONGLONG size) {
  char total[32], text[96];
  constexpr double kMiB = 1024.0 * 1024.0;
  if (size >= (1u << 20)) {
    const int width = std::snprintf(total, sizeof total, "%.1f", static_cast<double>(size) / kMiB);
    std::snprintf(text, sizeof text, "sent %*.1f of %s MiB", width, static_cast<double>(sent) / kMiB, total);
  } else {
    const int width = std::snprintf(total, sizeof total, "%llu", static_cast<unsigned long long>(size));
    std::snprintf(text, sizeof text, "sent %*llu of %s bytes", width, static_cast<unsigned long long>(sent), total);
  }
  return text;
}

// Whether a status text is one of SentText's.
bool IsSentText(std::u16string_view text) {
  const std::string t = ToUtf8(text);
  auto ends = [&](std::string_view tail) { return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0; };
  return t.rfind("sent ", 0) == 0 && t.find(" of ") != std::string::npos && (ends(" MiB") || ends(" bytes"));
}

// A job whose port could not be opened or started is tried again after this.
constexpr ULONGLONG kRetryStartMs = 5000;
// A WritePort that sent nothing is tried again after this.
constexpr auto kRetryWrite = std::chrono::milliseconds(500);

// The daemon's own events: platform/spooler/spooler_events.h.
void ReportEvent(DWORD eventId, WORD type, std::initializer_list<std::u16string> texts, DWORD error) {
  HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
  if (!source) return;
  std::vector<LPCWSTR> strings;
  for (const std::u16string& t : texts) strings.push_back(t.c_str());
  BYTE data[4];
  bytes::PutLe32(data, error);
  ReportEventW(source, type, 0, eventId, nullptr, static_cast<WORD>(strings.size()), error ? sizeof data : 0,
               strings.data(), error ? data : nullptr);
  DeregisterEventSource(source);
}

void ReportFault(DWORD eventId, std::u16string_view where, std::u16string_view port, std::string_view what) {
  ReportEvent(eventId, EVENTLOG_ERROR_TYPE, {std::u16string(where), std::u16string(port), FromUtf8(what)},
              ERROR_UNHANDLED_EXCEPTION);
}

std::u16string PathText(const fs::path& path) { return FromUtf8(path.string()); }

// The printer list and its copy from before its last change, in the spool folder.
constexpr char kPrintersFile[] = "printers.dat";
constexpr char kPreviousPrintersFile[] = "printers.old";

constexpr BYTE kPrintersMagic[8] = {'K', 'T', 'R', 'P', 'R', 'N', 1, 0};
constexpr BYTE kJobMagic[8] = {'K', 'T', 'R', 'S', 'H', 'D', 1, 0};

// Access bits that only an administrator gets.
constexpr ACCESS_MASK kAdminBits = SERVER_ACCESS_ADMINISTER | PRINTER_ACCESS_ADMINISTER |
                                   JOB_ACCESS_ADMINISTER | 0x00010000 /*DELETE*/ |
                                   0x00040000 /*WRITE_DAC*/ | 0x00080000 /*WRITE_OWNER*/;
constexpr ACCESS_MASK kGenericRead = 0x80000000, kGenericWrite = 0x40000000,
                      kGenericExecute = 0x20000000, kGenericAll = 0x10000000,
                      kMaximumAllowed = 0x02000000;

ULONGLONG NowMs() {
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

// Writes a file of the spooler's state under a new name and renames it over
// the old one, so that a reader finds the old file or the new one, whole.
// The file is the spooler's own: readable and writable by its account only.
// With `sync` the new file's bytes and its name are on the disk before this
// returns; otherwise the system writes them out on its own schedule. With
// `previous` the old file is kept under that name (a moment before the new
// one takes its place).
bool WriteFileAtomically(const fs::path& path, const std::vector<BYTE>& bytes, bool sync = false,
                         const fs::path* previous = nullptr) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  // A file that could not be written whole (a full disk) does not stay.
  auto failed = [&] {
    fs::remove(tmp, ec);
    return false;
  };
  {
    ktr::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) return failed();
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed();
      done += static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(out.get()) != 0) return failed();
    if (out.close() != 0) return failed();
  }
  if (previous && fs::exists(path, ec)) fs::rename(path, *previous, ec);
  fs::rename(tmp, path, ec);
  if (ec) return failed();
  if (sync) {
    const ktr::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return false;
  }
  return true;
}

std::vector<BYTE> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path JobFile(DWORD id, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "%05u.%s", id, ext);
  return Engine::JobDir() / name;
}

// The first port of a printer's port list ("P1,P2": the printer prints to P1).
std::u16string FirstPort(const std::u16string& ports) {
  size_t comma = ports.find(u',');
  std::u16string first = comma == std::u16string::npos ? ports : ports.substr(0, comma);
  while (!first.empty() && first.front() == u' ') first.erase(first.begin());
  while (!first.empty() && first.back() == u' ') first.pop_back();
  return first;
}

std::vector<std::u16string> SplitPorts(const std::u16string& ports) {
  std::vector<std::u16string> out;
  std::u16string rest = ports;
  while (!rest.empty()) {
    std::u16string one = FirstPort(rest);
    if (!one.empty()) out.push_back(one);
    size_t comma = rest.find(u',');
    if (comma == std::u16string::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// Where the monitor libraries are: the install folder, else the folder of
// this library (the build's output folder holds both).
fs::path ResolveMonitorLibrary(const std::u16string& driver) {
  std::string name = ToUtf8(driver);
  if (!name.empty() && name.front() == '/') return name;
  fs::path install = ktr::InstallDir();
  if (!install.empty()) {
    fs::path p = ktr::LibraryPath(install, name);
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ResolveMonitorLibrary), &info) && info.dli_fname) {
    fs::path self = fs::path(info.dli_fname).parent_path();
    fs::path p = ktr::LibraryPath(self, name);
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return install.empty() ? fs::path(name) : ktr::LibraryPath(install, name);
}

ACCESS_MASK MapGeneric(ACCESS_MASK desired, bool server, bool admin) {
  ACCESS_MASK all = server ? SERVER_ALL_ACCESS : PRINTER_ALL_ACCESS;
  ACCESS_MASK out = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll |
                                kMaximumAllowed);
  if (desired & kGenericRead) out |= server ? SERVER_READ : PRINTER_READ;
  if (desired & kGenericWrite) out |= server ? SERVER_WRITE : PRINTER_WRITE;
  if (desired & kGenericExecute) out |= server ? SERVER_EXECUTE : PRINTER_EXECUTE;
  if (desired & kGenericAll) out |= all;
  if (desired & kMaximumAllowed) out |= admin ? all : (server ? SERVER_READ : PRINTER_READ);
  return out;
}

}  // namespace

Caller Caller::Self() {
  Caller c;
  c.uid = static_cast<unsigned>(::geteuid());
  c.admin = true;
  c.remote = false;
  return c;
}

bool IsAdministratorUid(unsigned uid) { return uid == 0 || uid == static_cast<unsigned>(::geteuid()); }

fs::path Engine::SpoolDir() { return ktr::SystemRoot() / "spool"; }
fs::path Engine::JobDir() { return SpoolDir() / "PRINTERS"; }

Engine* Engine::Local() { return g_local.load(); }

bool SpoolerStopping() {
  const Engine* e = Engine::Local();
  return e && e->Stopping();
}

std::unique_ptr<Engine> Engine::Start(const Options& options, DWORD& error) {
  std::unique_ptr<Engine> e(new Engine);
  e->options_ = options;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  e->hostName_ = FromUtf8(host);
  // The monitors and their ports are registered in the registry: a store
  // that cannot be read would start a spooler without them, silently.
  HKEY monitors = nullptr;
  const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMonitorsKey, 0, KEY_READ, &monitors);
  if (rc == ERROR_SUCCESS) {
    RegCloseKey(monitors);
  } else if (rc != ERROR_FILE_NOT_FOUND) {
    ReportEvent(kRegistryUnreadableEvent, EVENTLOG_ERROR_TYPE,
                {PathText(ktr::RegistryDatabasePath()), u"HKLM\\" + std::u16string(kMonitorsKey)},
                static_cast<DWORD>(rc));
    std::fprintf(stderr, "ktrspoold: the registry store %s cannot be read (error %ld)\n",
                 ktr::RegistryDatabasePath().c_str(), static_cast<long>(rc));
    error = static_cast<DWORD>(rc);
    return nullptr;
  }
  std::error_code ec;
  fs::create_directories(JobDir(), ec);
  if (ec) {
    error = ktr::WinErrorFromErrno(ec.value());
    return nullptr;
  }
  // Jobs' data are their owners' business: the folder is the spooler's own.
  fs::permissions(JobDir(), fs::perms::owner_all, fs::perm_options::replace, ec);
  Engine* expected = nullptr;
  if (!g_local.compare_exchange_strong(expected, e.get())) {
    error = ERROR_ALREADY_EXISTS;
    return nullptr;
  }
  e->LoadState();
  e->LoadMonitors();
  {
    std::lock_guard lock(e->mu_);
    for (auto& [key, p] : e->printers_) e->StartWorker(*p);
  }
  error = ERROR_SUCCESS;
  return e;
}

Engine::~Engine() { Stop(); }

void Engine::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    for (auto& [key, p] : printers_) p->stop = true;
    // A job cut by the stop is sent again from its start after the next
    // start; the monitor sees it restarted and does not end it as printed.
    for (auto& [id, job] : jobs_)
      if (job.state == JobState::Printing) {
        job.abort = true;
        job.status |= JOB_STATUS_RESTART;
      }
    // A monitor that keeps the status it read last sees the change.
    Changed();
  }
  cv_.notify_all();
  // The workers end their runs first (a monitor that ends a cut job still
  // reads the job through its printer), then the printers go.
  std::vector<Printer*> running;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, p] : printers_) running.push_back(p.get());
    for (auto& p : retired_) running.push_back(p.get());
  }
  for (Printer* p : running)
    if (p->worker.joinable()) p->worker.join();
  std::vector<std::unique_ptr<Printer>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, p] : printers_) all.push_back(std::move(p));
    printers_.clear();
    for (auto& p : retired_) all.push_back(std::move(p));
    retired_.clear();
  }
  // The monitors are called with no lock of the engine held: what they call
  // back (GetJob, SetJob, EnumPorts ...) must not wait for the engine itself.
  std::map<std::u16string, std::shared_ptr<Port>> ports;
  {
    std::lock_guard lock(portsMu_);
    ports.swap(ports_);
  }
  for (auto& [key, port] : ports) {
    std::lock_guard run(port->run);
    if (port->open && port->monitor->table().pfnClosePort) port->monitor->table().pfnClosePort(port->hPort);
    port->open = false;
  }
  ports.clear();
  for (;;) {
    // Shut down in the reverse order of loading.
    std::unique_ptr<LoadedMonitor> last;
    {
      std::lock_guard lock(monitorsMu_);
      if (monitors_.empty()) break;
      last = std::move(monitors_.back());
      monitors_.pop_back();
    }
    last.reset();
  }
  Engine* self = this;
  g_local.compare_exchange_strong(self, nullptr);
}

// ---------------------------------------------------------------------------
// Monitors.

DWORD Engine::LoadMonitors() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMonitorsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ERROR_SUCCESS;  // no monitor registered
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD cch = 256;
    LONG rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, cch);
  }
  for (const auto& name : names) {
    WCHAR driver[MAX_PATH + 1] = {};
    DWORD cb = sizeof(driver) - sizeof(WCHAR);
    DWORD type = 0;
    HKEY mk = nullptr;
    if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &mk) != ERROR_SUCCESS) continue;
    LONG rc = RegQueryValueExW(mk, kDriverValue, nullptr, &type, reinterpret_cast<BYTE*>(driver), &cb);
    RegCloseKey(mk);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
      std::fprintf(stderr, "ktrspoold: monitor \"%s\" has no \"Driver\" value\n", ToUtf8(name).c_str());
      continue;
    }
    driver[cb / sizeof(WCHAR)] = 0;
    fs::path lib = ResolveMonitorLibrary(driver);
    DWORD err = 0;
    auto m = LoadedMonitor::Load(name, lib, options_.bLocal, err);
    if (!m) {
      std::fprintf(stderr, "ktrspoold: monitor \"%s\" (%s) not loaded: error %u\n",
                   ToUtf8(name).c_str(), lib.c_str(), err);
      continue;
    }
    std::lock_guard lock(monitorsMu_);
    monitors_.push_back(std::move(m));
  }
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

std::vector<LoadedMonitor*> Engine::Monitors() {
  std::lock_guard lock(monitorsMu_);
  std::vector<LoadedMonitor*> out;
  for (auto& m : monitors_) out.push_back(m.get());
  return out;
}

LoadedMonitor* Engine::FindMonitor(std::u16string_view name) {
  for (LoadedMonitor* m : Monitors())
    if (SameName(m->name(), name)) return m;
  return nullptr;
}

namespace {
// Asks one monitor for its ports at level 2 (level 1 when that is all it
// offers). The buffer is asked for by size first and grows while ports come.
bool MonitorPorts(LoadedMonitor* m, std::vector<PortView>& out) {
  auto enumPorts = m->table().pfnEnumPorts;
  if (!enumPorts) return false;
  for (DWORD level : {2u, 1u}) {
    std::vector<std::uint64_t> buf(1);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD needed = 0, returned = 0;
      DWORD cb = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
      SetLastError(ERROR_SUCCESS);
      BOOL ok = enumPorts(m->handle(), nullptr, level, reinterpret_cast<BYTE*>(buf.data()), cb,
                          &needed, &returned);
      if (ok) {
        const BYTE* base = reinterpret_cast<const BYTE*>(buf.data());
        for (DWORD i = 0; i < returned; ++i) {
          PortView v;
          if (level == 2) {
            PORT_INFO_2W r;
            std::memcpy(&r, base + i * sizeof r, sizeof r);
            v.name = FromWide(r.pPortName);
            v.monitor = r.pMonitorName ? FromWide(r.pMonitorName) : m->name();
            v.description = r.pDescription ? FromWide(r.pDescription) : m->name();
            v.type = r.fPortType;
          } else {
            PORT_INFO_1W r;
            std::memcpy(&r, base + i * sizeof r, sizeof r);
            v.name = FromWide(r.pName);
            v.monitor = m->name();
            v.description = m->name();
            v.type = PORT_TYPE_WRITE;
          }
          out.push_back(std::move(v));
        }
        return true;
      }
      DWORD err = GetLastError();
      if (err == ERROR_INVALID_LEVEL) break;  // try level 1
      if (err != ERROR_INSUFFICIENT_BUFFER || needed <= cb) return false;
      buf.assign((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    }
  }
  return false;
}
}  // namespace

LoadedMonitor* Engine::MonitorOfPort(std::u16string_view port, std::u16string* exactName) {
  for (LoadedMonitor* m : Monitors()) {
    std::vector<PortView> ports;
    if (!MonitorPorts(m, ports)) continue;
    for (auto& p : ports)
      if (SameName(p.name, port)) {
        if (exactName) *exactName = p.name;
        return m;
      }
  }
  return nullptr;
}

std::shared_ptr<Engine::Port> Engine::PortFor(std::u16string_view name) {
  std::u16string key = LowerName(name);
  {
    std::lock_guard lock(portsMu_);
    auto it = ports_.find(key);
    if (it != ports_.end()) return it->second;
  }
  std::u16string exact;
  LoadedMonitor* m = MonitorOfPort(name, &exact);
  if (!m) return nullptr;
  std::lock_guard lock(portsMu_);
  auto& slot = ports_[key];
  if (!slot) {
    slot = std::make_shared<Port>();
    slot->name = exact;
    slot->monitor = m;
  }
  return slot;
}

std::vector<std::u16string> Engine::PrintersOfPort(std::u16string_view portName) {
  std::vector<std::u16string> out;
  std::lock_guard lock(mu_);
  for (auto& [key, p] : printers_)
    for (auto& one : SplitPorts(p->view.port))
      if (SameName(one, portName)) {
        out.push_back(p->view.name);
        break;
      }
  return out;
}

void Engine::ClosePortIfUnused(const std::u16string& portName) {
  std::u16string key = LowerName(portName);
  {
    std::lock_guard lock(mu_);
    for (auto& [k, p] : printers_)
      for (auto& one : SplitPorts(p->view.port))
        if (LowerName(one) == key && !p->stop) return;
  }
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(portsMu_);
    auto it = ports_.find(key);
    if (it == ports_.end()) return;
    port = it->second;
    ports_.erase(it);
  }
  std::lock_guard run(port->run);
  if (port->open && port->monitor->table().pfnClosePort) port->monitor->table().pfnClosePort(port->hPort);
  port->open = false;
}

DWORD Engine::AddMonitor(std::u16string_view name, std::u16string_view library, const Caller& caller) {
  if (!caller.admin) return ERROR_ACCESS_DENIED;
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos || library.empty())
    return ERROR_INVALID_PARAMETER;
  if (FindMonitor(name)) return ERROR_PRINT_MONITOR_ALREADY_INSTALLED;
  std::u16string keyPath = std::u16string(kMonitorsKey) + u"\\" + std::u16string(name);
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  std::u16string lib(library);
  rc = RegSetValueExW(key, kDriverValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()),
                      static_cast<DWORD>((lib.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  DWORD err = 0;
  auto m = LoadedMonitor::Load(std::u16string(name), ResolveMonitorLibrary(lib), options_.bLocal, err);
  if (!m) {
    // A monitor that cannot start is not left registered.
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath.c_str());
    return err;
  }
  std::lock_guard lock(monitorsMu_);
  monitors_.push_back(std::move(m));
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// State in files.

void Engine::SavePrinters() {
  ByteWriter w;
  for (BYTE b : kPrintersMagic) w.U8(b);
  w.U32(static_cast<DWORD>(printers_.size()));
  for (auto& [key, p] : printers_) {
    const PrinterView& v = p->view;
    w.Str(v.name);
    w.Str(v.port);
    w.Str(v.driver);
    w.Str(v.comment);
    w.Str(v.location);
    w.Str(v.datatype);
    w.U32(v.attributes);
    w.U32(v.priority);
    w.U32(v.status);
  }
  // On the disk before the change is answered, with the list before it kept.
  const fs::path previous = SpoolDir() / kPreviousPrintersFile;
  if (!WriteFileAtomically(SpoolDir() / kPrintersFile, w.bytes(), true, &previous))
    std::fprintf(stderr, "ktrspoold: cannot write the printer list\n");
}

void Engine::SaveJob(const Job& job) {
  Changed();
  ByteWriter w;
  for (BYTE b : kJobMagic) w.U8(b);
  w.U32(job.id);
  w.Str(job.printer);
  w.Str(job.document);
  w.Str(job.datatype);
  w.Str(job.user);
  w.Str(job.machine);
  w.Str(job.statusText);
  w.U32(job.uid);
  w.U32(job.status);
  w.U32(job.priority);
  w.U32(job.totalPages);
  w.U32(job.pagesPrinted);
  w.U64(job.size);
  w.Time(job.submitted);
  w.U64(job.order);
  w.U32(static_cast<DWORD>(job.state));
  w.U32(job.controlPending ? 1 : 0);
  w.U32(job.timeMs);
  if (!WriteFileAtomically(JobFile(job.id, "SHD"), w.bytes()))
    std::fprintf(stderr, "ktrspoold: cannot write job %u\n", job.id);
}

// Job ids go on from where the last run stopped, so that an id is not
// given again soon after its job has gone.
void Engine::SaveNextJobId() {
  ByteWriter w;
  w.U32(nextJobId_);
  WriteFileAtomically(NextJobIdFile(), w.bytes());
}

fs::path Engine::NextJobIdFile() { return SpoolDir() / "nextjob.dat"; }

std::optional<DWORD> Engine::NotedNextJobId() {
  // No note at all: no job was ever submitted in the root.
  std::error_code ec;
  if (!fs::exists(NextJobIdFile(), ec) && !ec) return 1;
  std::vector<BYTE> next = ReadWholeFile(NextJobIdFile());
  if (next.size() != 4) return std::nullopt;
  ByteReader nr(next);
  const DWORD id = nr.U32();
  if (id == 0 || id >= 0x7FFFFFFF) return std::nullopt;
  return id;
}

void Engine::RemoveJobFiles(DWORD id) {
  std::error_code ec;
  fs::remove(JobFile(id, "SHD"), ec);
  // The data of a large job take a while to free: they are freed behind
  // (the name goes now), not under the engine's lock.
  ktr::RemoveFileBehind(JobFile(id, "SPL"));
}

namespace {

// A printer list as read: whole (every record, nothing after them), or as
// much of it as could be read before the damage.
struct PrinterList {
  bool present = false;
  bool whole = false;
  std::vector<PrinterView> printers;
};

// True when the file starts with the magic of its kind.
bool ReadMagic(ByteReader& r, const BYTE (&magic)[8]) {
  bool ok = true;
  for (BYTE b : magic) ok = r.U8() == b && ok;
  return ok;
}

PrinterList ReadPrinterList(const fs::path& file) {
  PrinterList list;
  std::error_code ec;
  list.present = fs::exists(file, ec);
  if (!list.present) return list;
  const std::vector<BYTE> bytes = ReadWholeFile(file);
  ByteReader r(bytes);
  const bool magicOk = ReadMagic(r, kPrintersMagic);
  const DWORD count = magicOk ? r.U32() : 0;
  for (DWORD i = 0; i < count && r.ok(); ++i) {
    PrinterView v;
    v.name = r.Str();
    v.port = r.Str();
    v.driver = r.Str();
    v.comment = r.Str();
    v.location = r.Str();
    v.datatype = r.Str();
    v.attributes = r.U32();
    v.priority = r.U32();
    v.status = r.U32();
    if (!r.ok() || v.name.empty()) {
      r.Fail();
      break;
    }
    list.printers.push_back(std::move(v));
  }
  list.whole = magicOk && r.ok() && r.AtEnd();
  return list;
}

// A file moved into the folder of damaged state (the spooler's own) under
// its name, or under the name with "-2", "-3" ... before its extension when
// that is taken; the path it has now, or empty when it could not be moved.
fs::path MoveAside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::path to = folder / file.filename();
  for (int n = 2; fs::exists(to, ec) && n < 10000; ++n)
    to = folder / (file.stem().string() + "-" + std::to_string(n) + file.extension().string());
  fs::rename(file, to, ec);
  return ec ? fs::path() : to;
}

}  // namespace

fs::path Engine::DamagedDir() { return SpoolDir() / "DAMAGED"; }

void Engine::LoadState() {
  std::lock_guard lock(mu_);
  // The printer list, or its copy from before the last change when the list
  // is damaged (or gone between the two renames of a change).
  const fs::path listFile = SpoolDir() / kPrintersFile, previousFile = SpoolDir() / kPreviousPrintersFile;
  PrinterList list = ReadPrinterList(listFile);
  // Written again when what was read is not the list file as it stands.
  bool rewrite = false;
  if (!list.whole) {
    PrinterList previous = ReadPrinterList(previousFile);
    fs::path damaged;
    // A damaged list that cannot be moved aside stays where it is: written
    // over, it would become the previous copy in place of a whole one.
    if (list.present) damaged = MoveAside(listFile, DamagedDir());
    rewrite = (list.present && !damaged.empty()) || (!list.present && previous.whole);
    if (previous.whole) {
      ReportEvent(kPrinterListRecoveredEvent, EVENTLOG_WARNING_TYPE,
                  {PathText(listFile), PathText(previousFile), PathText(damaged)}, 0);
      std::fprintf(stderr, "ktrspoold: the printer list %s was %s; its previous copy %s was read\n", listFile.c_str(),
                   list.present ? "damaged" : "missing", previousFile.c_str());
      list = std::move(previous);
    } else if (list.present || previous.present) {
      ReportEvent(kPrinterListLostEvent, EVENTLOG_ERROR_TYPE, {PathText(listFile), PathText(previousFile)}, 0);
      std::fprintf(stderr, "ktrspoold: neither the printer list %s nor its previous copy could be read whole; kept "
                   "what could be read\n", listFile.c_str());
      if (list.printers.empty()) list = std::move(previous);
    }
  }
  for (PrinterView& v : list.printers) {
    auto p = std::make_unique<Printer>();
    p->view = std::move(v);
    printers_[LowerName(p->view.name)] = std::move(p);
  }
  if (rewrite) SavePrinters();
  if (const std::optional<DWORD> id = NotedNextJobId()) nextJobId_ = *id;
  // A job whose files cannot be trusted is not printed, nor thrown away: its
  // record and data go into the folder of damaged jobs, with an event.
  auto moveAside = [&](const fs::path& record, const char16_t* why) {
    fs::path data = record;
    data.replace_extension(".SPL");
    const fs::path to = MoveAside(record, DamagedDir());
    std::error_code ec;
    if (fs::exists(data, ec)) {
      fs::path dataTo = to;
      dataTo.replace_extension(".SPL");
      if (to.empty() || fs::exists(dataTo, ec)) MoveAside(data, DamagedDir());
      else fs::rename(data, dataTo, ec);
    }
    ReportEvent(kJobMovedAsideEvent, EVENTLOG_WARNING_TYPE,
                {FromUtf8(record.filename().string()), PathText(DamagedDir()), why}, 0);
    std::fprintf(stderr, "ktrspoold: job record %s moved to %s: %s\n", record.filename().c_str(),
                 DamagedDir().c_str(), ToUtf8(why).c_str());
  };
  std::error_code ec;
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(JobDir(), ec))
    if (entry.path().extension() == ".SHD") records.push_back(entry.path());
  for (const fs::path& record : records) {
    std::vector<BYTE> jb = ReadWholeFile(record);
    ByteReader r(jb);
    const bool magicOk = ReadMagic(r, kJobMagic);
    Job job;
    job.id = r.U32();
    job.printer = r.Str();
    job.document = r.Str();
    job.datatype = r.Str();
    job.user = r.Str();
    job.machine = r.Str();
    job.statusText = r.Str();
    job.uid = r.U32();
    job.status = r.U32();
    job.priority = r.U32();
    job.totalPages = r.U32();
    job.pagesPrinted = r.U32();
    job.size = r.U64();
    job.submitted = r.Time();
    job.order = r.U64();
    DWORD state = r.U32();
    job.controlPending = r.U32() != 0;
    job.timeMs = r.U32();
    if (!magicOk || !r.ok() || !r.AtEnd() || job.id == 0 || state > static_cast<DWORD>(JobState::Kept) ||
        record != JobFile(job.id, "SHD")) {
      moveAside(record, u"the job's record is damaged");
      continue;
    }
    job.state = static_cast<JobState>(state);
    if (job.state == JobState::Spooling || (job.status & (JOB_STATUS_SPOOLING | JOB_STATUS_DELETING))) {
      // Incomplete submissions (also one that was being printed while it was
      // spooled) and jobs being deleted do not survive a restart.
      RemoveJobFiles(job.id);
      continue;
    }
    if (!FindPrinter(job.printer)) {
      moveAside(record, u"the job's printer is not in the printer list");
      continue;
    }
    std::error_code sec;
    const ULONGLONG dataSize = fs::file_size(JobFile(job.id, "SPL"), sec);
    if (job.state != JobState::Kept && (sec || dataSize != job.size)) {
      moveAside(record, u"the job's data are not all there");
      continue;
    }
    job.status &= ~(JOB_STATUS_PRINTING | JOB_STATUS_ERROR | JOB_STATUS_SPOOLING);
    if (job.state == JobState::Printing) {
      // Interrupted while being sent: sent again from its start.
      job.state = JobState::Queued;
      job.status |= JOB_STATUS_RESTART;
    } else if (job.state == JobState::Despooled) {
      // All its data went to the monitor of the earlier run, which can no
      // longer end it: it has printed.
      Printer* p = FindPrinter(job.printer);
      if (!(p->view.attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS)) {
        RemoveJobFiles(job.id);
        continue;
      }
      job.state = JobState::Kept;
    }
    job.controlPending = false;
    job.spooled = true;
    nextJobId_ = std::max(nextJobId_, job.id + 1);
    nextOrder_ = std::max(nextOrder_, job.order + 1);
    jobs_[job.id] = job;
    SaveJob(jobs_[job.id]);
  }
}

// ---------------------------------------------------------------------------
// Printers and their workers.

Engine::Printer* Engine::FindPrinter(std::u16string_view name) {
  auto it = printers_.find(LowerName(name));
  return it == printers_.end() ? nullptr : it->second.get();
}

bool Engine::IsLocalServer(std::u16string_view server) const {
  // server is "\\name"
  if (server.size() < 3 || server.substr(0, 2) != u"\\\\") return false;
  std::u16string_view n = server.substr(2);
  return SameName(n, hostName_) || SameName(n, u"localhost") || n == u"127.0.0.1" || n == u".";
}

std::u16string Engine::MachineName() const { return u"\\\\" + hostName_; }

PrinterView Engine::ViewOf(const Printer& p) const {
  PrinterView v = p.view;
  v.jobs = 0;
  for (auto& [id, job] : jobs_)
    if (SameName(job.printer, p.view.name)) ++v.jobs;
  return v;
}

JobView Engine::ViewOf(const Job& job) const {
  JobView v;
  v.id = job.id;
  v.printer = job.printer;
  v.machine = job.machine;
  v.user = job.user;
  v.document = job.document;
  v.datatype = job.datatype;
  v.statusText = job.statusText;
  // A whole job going through its port shows how far it has gone, unless
  // its port says something of its own (a job still being spooled shows its
  // size growing).
  if (job.state == JobState::Printing && job.spooled && v.statusText.empty())
    v.statusText = FromUtf8(SentText(job.sent, job.size));
  v.status = job.status;
  v.priority = job.priority;
  v.totalPages = job.totalPages;
  v.pagesPrinted = job.pagesPrinted;
  v.size = job.size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(job.size);
  v.submitted = job.submitted;
  v.time = job.timeMs;
  DWORD pos = 1;
  for (auto& [id, other] : jobs_)
    if (SameName(other.printer, job.printer) && other.order < job.order) ++pos;
  v.position = pos;
  auto it = printers_.find(LowerName(job.printer));
  if (it != printers_.end()) v.driver = it->second->view.driver;
  return v;
}

void Engine::StartWorker(Printer& p) {
  p.stop = false;
  p.finished = false;
  Printer* raw = &p;
  p.worker = std::thread([this, raw] {
    try {
      WorkerLoop(raw);
    } catch (...) {
      // A fault between jobs: this printer's worker ends, the daemon stays.
      const std::string what(ktr::TextOfCurrentException());
      std::u16string port;
      {
        std::lock_guard lock(mu_);
        port = raw->view.port;
        raw->finished = true;
      }
      SetLastError(ERROR_UNHANDLED_EXCEPTION);
      ReportFault(kWorkerFaultEvent, u"job worker", port, what);
    }
  });
}

void Engine::ReapRetired() {
  // While the engine stops, its stop joins every worker and frees the printers.
  if (stopping_) return;
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->finished) {
      if ((*it)->worker.joinable()) (*it)->worker.join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

Engine::Job* Engine::NextJob(Printer& p, ULONGLONG now, ULONGLONG& wakeAt) {
  // A printer prints a job while it is spooled, unless it is to wait for whole jobs.
  const bool wholeJobsOnly = (p.view.attributes & PRINTER_ATTRIBUTE_QUEUED) != 0;
  Job* best = nullptr;
  for (auto& [id, job] : jobs_) {
    if (!SameName(job.printer, p.view.name)) continue;
    const bool ready = job.state == JobState::Queued ||
                       (job.state == JobState::Spooling && !wholeJobsOnly && job.size >= kJobPiece);
    if (!ready || (job.status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING))) continue;
    if (job.retryAt > now) {
      if (wakeAt == 0 || job.retryAt < wakeAt) wakeAt = job.retryAt;
      continue;
    }
    if (!best || job.priority > best->priority ||
        (job.priority == best->priority && job.order < best->order))
      best = &job;
  }
  return best;
}

void Engine::Requeue(Job& job) {
  job.state = job.spooled ? JobState::Queued : JobState::Spooling;
  job.status &= ~JOB_STATUS_PRINTED;
  job.abort = false;
  job.controlPending = false;
  job.leaving = false;
  job.sent = 0;
}

void Engine::AbandonSubmission(Job& job) {
  job.spooled = true;
  if (job.state == JobState::Printing) {
    // Its run ends first; the job goes with it (FinishDespool).
    job.status |= JOB_STATUS_DELETING;
    job.deleteCommand = JOB_CONTROL_DELETE;
    job.abort = true;
    SaveJob(job);
    cv_.notify_all();
  } else {
    RemoveJob(job.id);
  }
}

void Engine::WorkerLoop(Printer* p) {
  std::unique_lock lk(mu_);
  std::u16string port = p->view.port;
  while (!p->stop && !stopping_) {
    ULONGLONG wakeAt = 0;
    Job* job = (p->view.status & PRINTER_STATUS_PAUSED) ? nullptr : NextJob(*p, NowMs(), wakeAt);
    if (!job) {
      if (p->view.status & PRINTER_STATUS_PENDING_DELETION) {
        bool busy = false;
        for (auto& [id, j] : jobs_)
          if (SameName(j.printer, p->view.name) && j.state != JobState::Kept) busy = true;
        if (!busy) {
          // The last job of a printer being deleted is done: the printer goes.
          std::vector<DWORD> kept;
          for (auto& [id, j] : jobs_)
            if (SameName(j.printer, p->view.name)) kept.push_back(id);
          for (DWORD id : kept) RemoveJob(id);
          auto it = printers_.find(LowerName(p->view.name));
          if (it != printers_.end()) {
            retired_.push_back(std::move(it->second));
            printers_.erase(it);
          }
          p->stop = true;
          SavePrinters();
          break;
        }
      }
      if (wakeAt) {
        ULONGLONG now = NowMs();
        cv_.wait_for(lk, std::chrono::milliseconds(wakeAt > now ? wakeAt - now : 0));
      } else {
        cv_.wait(lk);
      }
      continue;
    }
    job->state = JobState::Printing;
    job->status = (job->status & ~(JOB_STATUS_RESTART | JOB_STATUS_ERROR | JOB_STATUS_PRINTED)) |
                  JOB_STATUS_PRINTING;
    job->controlPending = true;
    job->abort = false;
    job->leaving = false;
    job->sent = 0;
    job->printStart = NowMs();
    SaveJob(*job);
    DWORD id = job->id;
    lk.unlock();
    // The barrier of the worker: a fault of the engine's own while it runs a
    // job fails that job, visibly, and the worker goes on with the next.
    try {
      RunJob(p, id);
    } catch (...) {
      const std::string what(ktr::TextOfCurrentException());
      SetLastError(ERROR_UNHANDLED_EXCEPTION);
      ReportFault(kWorkerFaultEvent, u"job worker", port, what);
      FailJob(id);
    }
    lk.lock();
  }
  bool closePort = p->stop && !stopping_;
  lk.unlock();
  if (closePort) ClosePortIfUnused(port);
  lk.lock();
  p->finished = true;
}

void Engine::FailJob(DWORD jobId) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end()) return;
  Job& job = it->second;
  if (job.state != JobState::Printing) return;
  if (job.status & JOB_STATUS_DELETING) {
    job.status &= ~JOB_STATUS_PRINTING;
    FinishDespool(job, false);
    cv_.notify_all();
    return;
  }
  Requeue(job);
  job.status = (job.status & ~JOB_STATUS_PRINTING) | JOB_STATUS_ERROR;
  job.retryAt = NowMs() + kRetryStartMs;
  SaveJob(job);
  cv_.notify_all();
}

void Engine::RunJob(Printer* p, DWORD jobId) {
  std::u16string printerName, portName, document;
  unsigned uid = 0;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return;
    printerName = p->view.name;
    portName = FirstPort(p->view.port);
    document = it->second.document;
    uid = it->second.uid;
  }
  // The monitor's functions run behind the barrier: an exception that
  // leaves one is a failed call (ERROR_UNHANDLED_EXCEPTION) and an event,
  // and fails the job; the monitor is called for nothing else in this run
  // but to close the port, which is opened afresh for the next job.
  bool faulted = false;
  std::shared_ptr<Port> port;
  auto guarded = [&](const char16_t* function, auto call) -> BOOL {
    if (faulted) return FALSE;
    try {
      return call();
    } catch (...) {
      const std::string what(ktr::TextOfCurrentException());
      faulted = true;
      ReportFault(kMonitorFaultEvent, function, port->name, what);
      SetLastError(ERROR_UNHANDLED_EXCEPTION);
      return FALSE;
    }
  };

  // Ends the run: how the job goes on is decided from what happened to it.
  auto finish = [&](bool started, bool sentAll) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return;
    Job& job = it->second;
    job.status &= ~JOB_STATUS_PRINTING;
    job.timeMs += static_cast<DWORD>(NowMs() - job.printStart);
    if ((job.status & JOB_STATUS_DELETING) || job.leaving) {
      FinishDespool(job, false);
    } else if (sentAll && !job.abort && !(job.status & JOB_STATUS_PAUSED)) {
      FinishDespool(job, true);
    } else {
      // Stopped before the end (restart, spooler stop), held by the port
      // (paused at the end of its run: it was not printed), or not started:
      // queued again, to be sent from its start.
      Requeue(job);
      if ((!started || faulted) && !(job.status & (JOB_STATUS_PAUSED | JOB_STATUS_RESTART)) && !stopping_) {
        job.status |= JOB_STATUS_ERROR;
        job.retryAt = NowMs() + kRetryStartMs;
      }
      SaveJob(job);
    }
    cv_.notify_all();
  };

  port = portName.empty() ? nullptr : PortFor(portName);
  if (!port) {
    finish(false, false);
    return;
  }
  std::lock_guard run(port->run);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      auto it = jobs_.find(jobId);
      if (it != jobs_.end()) it->second.abort = true;
    }
  }
  const MONITOR2& t = port->monitor->table();
  if (!port->open) {
    HANDLE h = nullptr;
    if (!t.pfnOpenPort ||
        !guarded(u"OpenPort", [&] { return t.pfnOpenPort(port->monitor->handle(), port->name.data(), &h); })) {
      finish(false, false);
      return;
    }
    port->hPort = h;
    port->open = true;
  }
  // The port's calls for a job run as the job's owner, as on a spooler thread
  // that impersonates the user who printed.
  ClientScope asOwner(uid);
  std::u16string raw = u"RAW";
  DOC_INFO_1W doc{document.data(), nullptr, raw.data()};
  if (!t.pfnStartDocPort || !guarded(u"StartDocPort", [&] {
        return t.pfnStartDocPort(port->hPort, printerName.data(), jobId, 1, reinterpret_cast<LPBYTE>(&doc));
      })) {
    CloseFaultedPort(*port, faulted);
    finish(false, false);
    return;
  }
  // The data are read from the job's file as they come: each piece once it
  // is whole (or the last one once the submission has ended).
  ktr::UniqueFd file(::open(JobFile(jobId, "SPL").c_str(), O_RDONLY | O_CLOEXEC));
  bool sentAll = file.valid();
  // Read once, front to back: the kernel may read ahead far.
  if (sentAll) ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  FilePiece piece;
  // The job's file is let go behind the run: once the job has left the
  // queue (its name removed) the last close frees its data, which must not
  // hold the port's next job.
  struct LetGo {
    ktr::UniqueFd& file;
    FilePiece& piece;
    ~LetGo() {
      piece.Release();
      ktr::CloseBehind(std::move(file));
    }
  } letGo{file, piece};
  ULONGLONG offset = 0;
  bool errorShown = false;
  while (sentAll) {
    size_t n = 0;
    {
      std::unique_lock lk(mu_);
      auto gone = [&] { return jobs_.find(jobId) == jobs_.end(); };
      cv_.wait(lk, [&] {
        if (stopping_ || gone()) return true;
        const Job& job = jobs_.find(jobId)->second;
        return job.abort || (job.status & JOB_STATUS_DELETING) || job.spooled || job.size - offset >= kJobPiece;
      });
      if (stopping_ || gone()) {
        sentAll = false;
        break;
      }
      const Job& job = jobs_.find(jobId)->second;
      if (job.abort || (job.status & JOB_STATUS_DELETING)) {
        sentAll = false;
        break;
      }
      n = static_cast<size_t>(std::min<ULONGLONG>(kJobPiece, job.size - offset));
    }
    if (n == 0) break;  // every byte of the whole job has gone
    if (!piece.Take(file.get(), offset, n)) {
      sentAll = false;
      break;
    }
    offset += n;
    size_t off = 0;
    while (off < n) {
      {
        std::unique_lock lk(mu_);
        auto it = jobs_.find(jobId);
        if (it == jobs_.end()) {
          sentAll = false;
          break;
        }
        Job& job = it->second;
        // A paused job stops sending until it is resumed, restarted or deleted.
        cv_.wait(lk, [&] {
          return stopping_ || job.abort || (job.status & JOB_STATUS_DELETING) ||
                 !(job.status & JOB_STATUS_PAUSED);
        });
        if (stopping_ || job.abort || (job.status & JOB_STATUS_DELETING)) {
          sentAll = false;
          break;
        }
      }
      DWORD written = 0;
      DWORD want = static_cast<DWORD>(n - off);
      const BOOL ok = t.pfnWritePort ? guarded(u"WritePort", [&] {
        return t.pfnWritePort(port->hPort, piece.data() + off, want, &written);
      })
                                     : FALSE;
      if (faulted) {
        sentAll = false;
        break;
      }
      if (!ok || written == 0) {
        // The port takes nothing just now: the job shows an error and the
        // same data is offered again.
        std::unique_lock lk(mu_);
        auto it = jobs_.find(jobId);
        if (it == jobs_.end()) {
          sentAll = false;
          break;
        }
        if (!(it->second.status & JOB_STATUS_ERROR)) {
          it->second.status |= JOB_STATUS_ERROR;
          errorShown = true;
          Changed();
        }
        cv_.wait_for(lk, kRetryWrite);
        continue;
      }
      off += std::min<size_t>(written, want);
      {
        // What the port has taken so far shows with the job.
        std::lock_guard lk(mu_);
        auto it = jobs_.find(jobId);
        if (it != jobs_.end()) {
          it->second.sent = offset - n + off;
          if (errorShown) it->second.status &= ~JOB_STATUS_ERROR;
        }
        errorShown = false;
        Changed();
      }
    }
    if (!sentAll) break;
  }
  if (t.pfnEndDocPort) guarded(u"EndDocPort", [&] { return t.pfnEndDocPort(port->hPort); });
  CloseFaultedPort(*port, faulted);
  finish(true, sentAll);
}

void Engine::CloseFaultedPort(Port& port, bool faulted) {
  if (!faulted || !port.open) return;
  const MONITOR2& t = port.monitor->table();
  try {
    if (t.pfnClosePort) t.pfnClosePort(port.hPort);
  } catch (...) {
    ReportFault(kMonitorFaultEvent, u"ClosePort", port.name, std::string(ktr::TextOfCurrentException()));
  }
  port.hPort = nullptr;
  port.open = false;
}

void Engine::FinishDespool(Job& job, bool printed) {
  if (!printed && !job.spooled) {
    // Deleted while being sent and spooled: it goes when its submission ends.
    job.state = JobState::Spooling;
    job.abort = false;
    job.controlPending = false;
    SaveJob(job);
    return;
  }
  if (!printed) {
    // Deleted while being sent.
    if (job.deleteCommand == JOB_CONTROL_CANCEL) {
      auto it = printers_.find(LowerName(job.printer));
      if (it != printers_.end() && (it->second->view.attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS)) {
        job.state = JobState::Kept;
        job.leaving = false;
        job.status = (job.status & ~(JOB_STATUS_DELETING | JOB_STATUS_PRINTING | JOB_STATUS_PRINTED)) |
                     JOB_STATUS_DELETED;
        SaveJob(job);
        return;
      }
    }
    RemoveJob(job.id);
    return;
  }
  job.state = JobState::Despooled;
  job.status |= JOB_STATUS_PRINTED;
  if (!job.controlPending) {
    CompleteJob(job);
    return;
  }
  SaveJob(job);
}

void Engine::CompleteJob(Job& job) {
  auto it = printers_.find(LowerName(job.printer));
  if (it != printers_.end() && (it->second->view.attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS)) {
    job.state = JobState::Kept;
    job.status |= JOB_STATUS_PRINTED;
    SaveJob(job);
    return;
  }
  RemoveJob(job.id);
}

DWORD Engine::WaitForChange(DWORD seen, DWORD timeoutMs) {
  auto low = [this] { return static_cast<DWORD>(ChangeStamp()); };
  std::unique_lock lock(changeMu_);
  changeCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return low() != seen || Stopping(); });
  return low();
}

void Engine::RemoveJob(DWORD id) {
  Changed();
  RemoveJobFiles(id);
  jobs_.erase(id);
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Client operations.

DWORD Engine::Open(std::u16string_view name, const PRINTER_DEFAULTSW* defaults, const Caller& caller,
                   HandlePtr& out) {
  std::u16string rest(name);
  if (rest.size() >= 2 && rest.substr(0, 2) == u"\\\\") {
    size_t slash = rest.find(u'\\', 2);
    std::u16string server = rest.substr(0, slash);
    if (!IsLocalServer(server)) return ERROR_INVALID_PRINTER_NAME;
    rest = slash == std::u16string::npos ? std::u16string() : rest.substr(slash + 1);
  }
  ACCESS_MASK desired = defaults ? defaults->DesiredAccess : 0;
  auto h = std::make_shared<EngineHandle>();
  h->caller = caller;
  static constexpr std::u16string_view kXcvMonitor = u",XcvMonitor ";
  static constexpr std::u16string_view kXcvPort = u",XcvPort ";
  bool xcvMonitor = rest.starts_with(kXcvMonitor);
  bool xcvPort = rest.starts_with(kXcvPort);
  if (rest.empty() || xcvMonitor || xcvPort) {
    ACCESS_MASK granted = MapGeneric(desired, true, caller.admin);
    if ((granted & kAdminBits) && !caller.admin) return ERROR_ACCESS_DENIED;
    if (desired == 0) granted = SERVER_READ;
    h->granted = granted;
    if (rest.empty()) {
      h->kind = HandleKind::Server;
      out = h;
      return ERROR_SUCCESS;
    }
    std::u16string object = rest.substr(xcvMonitor ? kXcvMonitor.size() : kXcvPort.size());
    LoadedMonitor* m = xcvMonitor ? FindMonitor(object) : MonitorOfPort(object);
    if (!m) return ERROR_INVALID_PRINTER_NAME;
    if (!m->table().pfnXcvOpenPort) return ERROR_NOT_SUPPORTED;
    h->kind = xcvMonitor ? HandleKind::XcvMonitor : HandleKind::XcvPort;
    h->name = object;
    h->monitor = m;
    HANDLE hXcv = nullptr;
    BOOL ok;
    SetLastError(ERROR_SUCCESS);
    if (caller.remote) {
      ClientScope asClient(caller.uid);
      ok = m->table().pfnXcvOpenPort(m->handle(), object.c_str(), granted, &hXcv);
    } else {
      ok = m->table().pfnXcvOpenPort(m->handle(), object.c_str(), granted, &hXcv);
    }
    if (!ok) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_PARAMETER;
    h->hXcv = hXcv;
    out = h;
    return ERROR_SUCCESS;
  }
  ACCESS_MASK granted = MapGeneric(desired, false, caller.admin);
  if ((granted & kAdminBits) && !caller.admin) return ERROR_ACCESS_DENIED;
  if (desired == 0) granted = PRINTER_ACCESS_USE;
  std::lock_guard lock(mu_);
  Printer* p = FindPrinter(rest);
  if (!p) return ERROR_INVALID_PRINTER_NAME;
  h->kind = HandleKind::Printer;
  h->name = p->view.name;
  h->granted = granted;
  out = h;
  return ERROR_SUCCESS;
}

DWORD Engine::Close(const HandlePtr& h) {
  std::lock_guard hl(h->mu);
  if (h->closed) return ERROR_INVALID_HANDLE;
  h->closed = true;
  if ((h->kind == HandleKind::XcvMonitor || h->kind == HandleKind::XcvPort) && h->monitor &&
      h->monitor->table().pfnXcvClosePort) {
    if (h->caller.remote) {
      ClientScope asClient(h->caller.uid);
      h->monitor->table().pfnXcvClosePort(h->hXcv);
    } else {
      h->monitor->table().pfnXcvClosePort(h->hXcv);
    }
  }
  if (h->docJob) {
    // A submission that was never ended is dropped with the handle.
    h->docFile.reset();
    std::lock_guard lock(mu_);
    auto it = jobs_.find(h->docJob);
    if (it != jobs_.end()) AbandonSubmission(it->second);
    h->docJob = 0;
  }
  return ERROR_SUCCESS;
}

DWORD Engine::XcvData(const HandlePtr& h, std::u16string_view command, std::span<BYTE> input,
                      std::span<BYTE> output, DWORD& needed, DWORD& status) {
  std::lock_guard hl(h->mu);
  if (h->closed || (h->kind != HandleKind::XcvMonitor && h->kind != HandleKind::XcvPort))
    return ERROR_INVALID_HANDLE;
  auto xcvData = h->monitor->table().pfnXcvDataPort;
  if (!xcvData) return ERROR_NOT_SUPPORTED;
  if (command == u"DeletePort" && input.size() >= sizeof(WCHAR)) {
    std::u16string port(reinterpret_cast<const char16_t*>(input.data()), input.size() / sizeof(WCHAR));
    port = port.c_str();
    // A port that printers print to stays (their jobs would have nowhere to
    // go), and one that the monitor does not have is not there to delete.
    if (!PrintersOfPort(port).empty()) return ERROR_BUSY;
    std::vector<PortView> ports;
    const bool listed = MonitorPorts(h->monitor, ports);
    if (listed && std::none_of(ports.begin(), ports.end(), [&](const PortView& v) { return SameName(v.name, port); }))
      return ERROR_UNKNOWN_PORT;
    // The spooler lets go of a port before its monitor removes it, unless a
    // job is going through it.
    std::shared_ptr<Port> open;
    {
      std::lock_guard lock(portsMu_);
      auto it = ports_.find(LowerName(port));
      if (it != ports_.end()) open = it->second;
    }
    if (open) {
      std::unique_lock run(open->run, std::try_to_lock);
      if (run.owns_lock() && open->open) {
        if (open->monitor->table().pfnClosePort) open->monitor->table().pfnClosePort(open->hPort);
        open->open = false;
      }
    }
  }
  std::u16string cmd(command);
  needed = 0;
  if (h->caller.remote) {
    ClientScope asClient(h->caller.uid);
    status = xcvData(h->hXcv, cmd.c_str(), input.empty() ? nullptr : input.data(),
                     static_cast<DWORD>(input.size()), output.empty() ? nullptr : output.data(),
                     static_cast<DWORD>(output.size()), &needed);
  } else {
    status = xcvData(h->hXcv, cmd.c_str(), input.empty() ? nullptr : input.data(),
                     static_cast<DWORD>(input.size()), output.empty() ? nullptr : output.data(),
                     static_cast<DWORD>(output.size()), &needed);
  }
  return ERROR_SUCCESS;
}

DWORD Engine::GetPrinter(const HandlePtr& h, PrinterView& out) {
  if (h->closed || h->kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(mu_);
  Printer* p = FindPrinter(h->name);
  if (!p) return ERROR_INVALID_PRINTER_NAME;
  out = ViewOf(*p);
  return ERROR_SUCCESS;
}

DWORD Engine::EnumPrinters(DWORD flags, const std::u16string* name, std::vector<PrinterView>& out) {
  out.clear();
  std::u16string server;
  bool local = false;
  if (flags & PRINTER_ENUM_NAME) {
    if (name && !name->empty()) {
      if (!name->starts_with(u"\\\\")) return ERROR_INVALID_NAME;
      std::u16string s = *name;
      while (s.size() > 2 && s.back() == u'\\') s.pop_back();
      if (!IsLocalServer(s)) return RPC_S_SERVER_UNAVAILABLE;
      server = s;
    }
    local = true;
  }
  if (flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS)) local = true;
  if (!local) return ERROR_SUCCESS;  // no remote printers are known here
  std::lock_guard lock(mu_);
  for (auto& [key, p] : printers_) {
    PrinterView v = ViewOf(*p);
    v.serverName = server;
    out.push_back(std::move(v));
  }
  return ERROR_SUCCESS;
}

DWORD Engine::EnumPorts(const std::u16string* server, std::vector<PortView>& out) {
  out.clear();
  if (server && !server->empty()) {
    std::u16string s = *server;
    while (s.size() > 2 && s.back() == u'\\') s.pop_back();
    if (!IsLocalServer(s)) return RPC_S_SERVER_UNAVAILABLE;
  }
  for (LoadedMonitor* m : Monitors()) MonitorPorts(m, out);
  return ERROR_SUCCESS;
}

DWORD Engine::GetJob(const HandlePtr& h, DWORD jobId, JobView& out) {
  if (h->closed || h->kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(mu_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end() || !SameName(it->second.printer, h->name)) return ERROR_INVALID_PARAMETER;
  out = ViewOf(it->second);
  return ERROR_SUCCESS;
}

DWORD Engine::EnumJobs(const HandlePtr& h, DWORD first, DWORD count, std::vector<JobView>& out) {
  out.clear();
  if (h->closed || h->kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(mu_);
  std::vector<const Job*> mine;
  for (auto& [id, job] : jobs_)
    if (SameName(job.printer, h->name)) mine.push_back(&job);
  std::sort(mine.begin(), mine.end(), [](const Job* a, const Job* b) { return a->order < b->order; });
  for (size_t i = first; i < mine.size() && out.size() < count; ++i) out.push_back(ViewOf(*mine[i]));
  return ERROR_SUCCESS;
}

DWORD Engine::SetJob(const HandlePtr& h, DWORD jobId, const JobChange* change, DWORD command) {
  if (h->closed || h->kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(mu_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end() || !SameName(it->second.printer, h->name)) return ERROR_INVALID_PARAMETER;
  Job& job = it->second;
  // A job is controlled by its owner, or with administering rights.
  if (!h->caller.admin && job.uid != h->caller.uid && !(h->granted & PRINTER_ACCESS_ADMINISTER))
    return ERROR_ACCESS_DENIED;
  switch (command) {
    case 0: {
      if (!change) return ERROR_INVALID_PARAMETER;
      if (change->priority && *change->priority != 0 &&
          (*change->priority < MIN_PRIORITY || *change->priority > MAX_PRIORITY))
        return ERROR_INVALID_PARAMETER;
      if (change->document) job.document = *change->document;
      // A port that reads its job, changes it and sets it back hands the
      // spooler's own progress text back: that is not a text of the port's.
      if (change->statusText && !IsSentText(*change->statusText)) job.statusText = *change->statusText;
      if (change->status)
        job.status = (job.status & ~kSettableJobStatus) | (*change->status & kSettableJobStatus);
      if (change->priority && *change->priority != 0) job.priority = *change->priority;
      if (change->totalPages) job.totalPages = *change->totalPages;
      if (change->pagesPrinted) job.pagesPrinted = *change->pagesPrinted;
      if (change->position && *change->position != 0) {
        // Moves the job to that place in its printer's queue.
        std::vector<Job*> mine;
        for (auto& [id, j] : jobs_)
          if (SameName(j.printer, job.printer) && j.id != job.id) mine.push_back(&j);
        std::sort(mine.begin(), mine.end(), [](Job* a, Job* b) { return a->order < b->order; });
        size_t at = std::min<size_t>(*change->position - 1, mine.size());
        mine.insert(mine.begin() + static_cast<std::ptrdiff_t>(at), &job);
        for (Job* j : mine) {
          j->order = nextOrder_++;
          if (j != &job) SaveJob(*j);
        }
      }
      SaveJob(job);
      break;
    }
    case JOB_CONTROL_PAUSE:
      job.status |= JOB_STATUS_PAUSED;
      // A job whose run ended but that its port has not confirmed as sent
      // (a port that keeps its conversation ends its jobs later) is held by
      // its port: it was not printed and is sent again when resumed.
      if (job.state == JobState::Despooled && job.controlPending) {
        job.state = JobState::Queued;
        job.status &= ~JOB_STATUS_PRINTED;
        job.controlPending = false;
      }
      SaveJob(job);
      break;
    case JOB_CONTROL_RESUME:
      job.status &= ~JOB_STATUS_PAUSED;
      job.retryAt = 0;
      SaveJob(job);
      break;
    case JOB_CONTROL_CANCEL:
    case JOB_CONTROL_DELETE:
      if (job.state == JobState::Printing && job.spooled && !job.controlPending &&
          !(job.status & JOB_STATUS_DELETING)) {
        // The port has sent the whole job to the printer and takes it out of
        // the queue, as a monitor ends a printed job: it goes (or stays,
        // marked deleted, on a printer that keeps printed jobs) when its run
        // ends, and is not shown as being deleted meanwhile.
        job.leaving = true;
        job.deleteCommand = command;
        job.abort = true;
        SaveJob(job);
      } else if (job.state == JobState::Spooling || job.state == JobState::Printing) {
        // Ends when its submission or its run through the port ends.
        job.status |= JOB_STATUS_DELETING;
        // A delete already asked stays one: the cancel that a monitor sends
        // for a job it found deleted (or whose submission was abandoned) does
        // not turn it into a job that a keeping printer keeps.
        if (job.deleteCommand != JOB_CONTROL_DELETE) job.deleteCommand = command;
        job.abort = job.state == JobState::Printing;
        SaveJob(job);
      } else if (command == JOB_CONTROL_CANCEL && job.state != JobState::Queued &&
                 FindPrinter(job.printer) &&
                 (FindPrinter(job.printer)->view.attributes & PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS)) {
        // A printer that keeps printed jobs keeps a cancelled one that has
        // been printed, marked deleted; JOB_CONTROL_DELETE removes it.
        job.state = JobState::Kept;
        job.status = (job.status & ~(JOB_STATUS_PAUSED | JOB_STATUS_RESTART)) | JOB_STATUS_DELETED;
        SaveJob(job);
      } else {
        RemoveJob(job.id);
      }
      break;
    case JOB_CONTROL_RESTART:
      if (job.state == JobState::Printing) {
        job.status |= JOB_STATUS_RESTART;
        job.abort = true;
      } else if (job.state == JobState::Spooling) {
        break;
      } else {
        job.state = JobState::Queued;
        job.status = (job.status & ~(JOB_STATUS_PRINTED | JOB_STATUS_DELETED | JOB_STATUS_ERROR)) |
                     JOB_STATUS_RESTART;
        job.controlPending = false;
        job.retryAt = 0;
      }
      SaveJob(job);
      break;
    case JOB_CONTROL_SENT_TO_PRINTER:
    case JOB_CONTROL_LAST_PAGE_EJECTED:
      if (job.state == JobState::Printing) {
        // A whole job the port has sent is printed (a part of one is not).
        job.controlPending = false;
        if (job.spooled && !(job.status & JOB_STATUS_DELETING)) job.status |= JOB_STATUS_PRINTED;
      } else if (job.state == JobState::Despooled) {
        job.controlPending = false;
        CompleteJob(job);
      }
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  Changed();
  cv_.notify_all();
  return ERROR_SUCCESS;
}

DWORD Engine::AddPrinter(const std::u16string* server, const PrinterView& printer, const Caller& caller,
                         HandlePtr& out) {
  if (server && !server->empty() && !IsLocalServer(*server)) return ERROR_INVALID_NAME;
  if (!caller.admin) return ERROR_ACCESS_DENIED;
  const std::u16string& name = printer.name;
  if (name.empty() || name.size() > 220 || name.find_first_of(u"\\,") != std::u16string::npos)
    return ERROR_INVALID_PRINTER_NAME;
  if (printer.driver.empty()) return ERROR_UNKNOWN_PRINTER_DRIVER;
  std::vector<std::u16string> ports = SplitPorts(printer.port);
  if (ports.empty()) return ERROR_UNKNOWN_PORT;
  std::u16string portList;
  for (auto& one : ports) {
    std::u16string exact;
    if (!MonitorOfPort(one, &exact)) return ERROR_UNKNOWN_PORT;
    if (!portList.empty()) portList += u",";
    portList += exact;
  }
  std::u16string datatype = printer.datatype.empty() ? std::u16string(u"RAW") : printer.datatype;
  if (!SameName(datatype, u"RAW") && !SameName(datatype, u"TEXT")) return ERROR_INVALID_DATATYPE;
  std::lock_guard lock(mu_);
  ReapRetired();
  if (stopping_) return RPC_S_SERVER_UNAVAILABLE;
  if (FindPrinter(name)) return ERROR_PRINTER_ALREADY_EXISTS;
  auto p = std::make_unique<Printer>();
  p->view.name = name;
  p->view.port = portList;
  p->view.driver = printer.driver;
  p->view.comment = printer.comment;
  p->view.location = printer.location;
  p->view.datatype = datatype;
  p->view.attributes = (printer.attributes & ~PRINTER_ATTRIBUTE_NETWORK) | PRINTER_ATTRIBUTE_LOCAL;
  p->view.priority =
      printer.priority >= MIN_PRIORITY && printer.priority <= MAX_PRIORITY ? printer.priority : DEF_PRIORITY;
  p->view.status = 0;
  Printer& ref = *p;
  printers_[LowerName(name)] = std::move(p);
  SavePrinters();
  StartWorker(ref);
  auto h = std::make_shared<EngineHandle>();
  h->kind = HandleKind::Printer;
  h->name = name;
  h->granted = PRINTER_ALL_ACCESS;
  h->caller = caller;
  out = h;
  return ERROR_SUCCESS;
}

DWORD Engine::DeletePrinter(const HandlePtr& h) {
  if (h->closed || h->kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
  if (!h->caller.admin && !(h->granted & PRINTER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
  std::lock_guard lock(mu_);
  ReapRetired();
  Printer* p = FindPrinter(h->name);
  if (!p) return ERROR_INVALID_PRINTER_NAME;
  std::vector<DWORD> kept;
  bool unfinished = false;
  for (auto& [id, j] : jobs_) {
    if (!SameName(j.printer, p->view.name)) continue;
    if (j.state == JobState::Kept) kept.push_back(id);
    else unfinished = true;
  }
  if (unfinished) {
    // Jobs still to print are printed first; the printer goes with the last one.
    p->view.status |= PRINTER_STATUS_PENDING_DELETION;
  } else {
    for (DWORD id : kept) RemoveJob(id);
    p->stop = true;
    auto it = printers_.find(LowerName(p->view.name));
    retired_.push_back(std::move(it->second));
    printers_.erase(it);
  }
  SavePrinters();
  cv_.notify_all();
  return ERROR_SUCCESS;
}

DWORD Engine::StartDoc(const HandlePtr& h, std::u16string_view document, std::u16string_view datatype,
                       DWORD& jobId) {
  std::lock_guard hl(h->mu);
  if (h->closed || h->kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
  if (h->docJob) return ERROR_INVALID_PARAMETER;
  std::u16string type(datatype);
  std::lock_guard lock(mu_);
  Printer* p = FindPrinter(h->name);
  if (!p) return ERROR_INVALID_PRINTER_NAME;
  if (p->view.status & PRINTER_STATUS_PENDING_DELETION) return ERROR_PRINTER_DELETED;
  if (type.empty()) type = p->view.datatype;
  if (!SameName(type, u"RAW") && !SameName(type, u"TEXT")) return ERROR_INVALID_DATATYPE;
  if (stopping_) return RPC_S_SERVER_UNAVAILABLE;
  Job job;
  if (nextJobId_ >= 0x7FFFFFFF) nextJobId_ = 1;
  job.id = nextJobId_++;
  while (jobs_.count(job.id) || job.id == 0) job.id = nextJobId_++;
  job.printer = p->view.name;
  job.document = std::u16string(document);
  job.datatype = type;
  job.uid = h->caller.uid;
  job.user = FromUtf8(ktr::session::UserNameOf(h->caller.uid));
  job.machine = MachineName();
  job.status = JOB_STATUS_SPOOLING;
  job.priority = p->view.priority;
  GetLocalTime(&job.submitted);
  job.order = nextOrder_++;
  job.state = JobState::Spooling;
  // A job's data are its owner's business: the file is the spooler's account's alone.
  ktr::UniqueFd file(::open(JobFile(job.id, "SPL").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return ktr::WinErrorFromErrno(errno);
  h->docFile = std::move(file);
  h->docJob = job.id;
  jobId = job.id;
  SaveNextJobId();
  jobs_[job.id] = job;
  SaveJob(jobs_[job.id]);
  return ERROR_SUCCESS;
}

DWORD Engine::Write(const HandlePtr& h, std::span<const BYTE> data, DWORD& written) {
  std::lock_guard hl(h->mu);
  written = 0;
  if (h->closed || h->kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
  if (!h->docJob || !h->docFile) return ERROR_SPL_NO_STARTDOC;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(h->docJob);
    if (it == jobs_.end() || (it->second.status & JOB_STATUS_DELETING)) return ERROR_PRINT_CANCELLED;
  }
  // Straight into the file: what the caller is told was written is there,
  // whatever becomes of this process, and the job's worker can read it.
  size_t n = 0;
  int error = 0;
  while (n < data.size()) {
    const ssize_t w = ::write(h->docFile.get(), data.data() + n, data.size() - n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : ENOSPC;
      break;
    }
    n += static_cast<size_t>(w);
  }
  written = static_cast<DWORD>(n);
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(h->docJob);
    if (it != jobs_.end()) it->second.size += n;
  }
  cv_.notify_all();
  if (error == 0) return ERROR_SUCCESS;
  return error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : ktr::WinErrorFromErrno(error);
}

DWORD Engine::EndDoc(const HandlePtr& h) {
  std::lock_guard hl(h->mu);
  if (h->closed || h->kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
  if (!h->docJob) return ERROR_SPL_NO_STARTDOC;
  // Every write went straight into the job's file, so the job is whole in
  // the system's file cache whatever becomes of this process (a kill loses
  // nothing that a write acknowledged); the kernel writes the file out on its
  // own schedule, as it does the job's record, rather than the client
  // waiting for the disk. A failed close is a failed submission.
  const bool flushed = h->docFile && h->docFile.close() == 0;
  DWORD id = h->docJob;
  h->docJob = 0;
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return ERROR_PRINT_CANCELLED;
  Job& job = it->second;
  if ((job.status & JOB_STATUS_DELETING) || !flushed) {
    AbandonSubmission(job);
    return flushed ? ERROR_SUCCESS : ERROR_DISK_FULL;
  }
  job.spooled = true;
  job.status &= ~JOB_STATUS_SPOOLING;
  // A job being printed while it was spooled goes on; its worker is waiting for the rest.
  if (job.state == JobState::Spooling) job.state = JobState::Queued;
  SaveJob(job);
  cv_.notify_all();
  return ERROR_SUCCESS;
}

}  // namespace ktr::spooler
