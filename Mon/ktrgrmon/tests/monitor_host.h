// Hosts the monitor as the spooler does: a MONITORINIT whose registry
// functions act on the registry store below the monitor's key, with faults
// that the spooler's registry may answer.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mon-lib/entry.h"
#include "mon-lib/kind.h"
#include "mon-lib/monitor.h"
#include "platform/registry/registry.h"
#include "platform/spooler/winspool.h"

namespace ktr::grtest {

inline constexpr char16_t kMonitorKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network GRPort";

// The spooler side of one monitor: registry root and functions.
class SpoolerSide {
 public:
  // `monitorKey`: the registry key of the monitor the spooler starts (another kind's monitor).
  explicit SpoolerSide(BOOL local = TRUE, std::u16string server = u"", std::u16string_view monitorKey = kMonitorKey);
  ~SpoolerSide();
  SpoolerSide(const SpoolerSide&) = delete;
  SpoolerSide& operator=(const SpoolerSide&) = delete;
  MONITORINIT* init() { return &init_; }

 private:
  MONITORINIT init_{};
  HKEY root_ = nullptr;
  std::u16string server_;
};

// CreateKey of this subkey (relative to the monitor's key) answers `error`.
void FailCreateKey(std::u16string subkey, LONG error);
// Subkey enumeration of the Port key answers `error` after `afterCount` names.
void FailEnumKey(DWORD afterCount, LONG error);
// SetValue of a value of this name answers `error`.
void FailSetValue(std::u16string name, LONG error);
void ClearFaults();

// The monitor library loaded from the built ktrgrmon.so.
class LoadedGrMonitor {
 public:
  // Null when InitializePrintMonitor2 returned null.
  static std::unique_ptr<LoadedGrMonitor> Load(SpoolerSide& side);
  ~LoadedGrMonitor();
  const MONITOR2& table() const { return *table_; }
  HANDLE handle() const { return handle_; }

 private:
  MONITOR2* table_ = nullptr;
  HANDLE handle_ = nullptr;
};

// Registry fixtures.
void InstallProduct(std::u16string_view directory = u"C:\\KTR", std::u16string_view component = u"C:\\KTR\\COMP");
void SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD number);
void SetValue(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text);
void SetValueBytes(std::u16string_view keyPath, std::u16string_view name, DWORD type, const std::vector<BYTE>& data);
void CreateKey(std::u16string_view keyPath);
std::u16string PortKey(std::u16string_view port);
std::u16string CommonKey();
bool ReadDword(std::u16string_view keyPath, std::u16string_view name, DWORD& value);
bool ReadText(std::u16string_view keyPath, std::u16string_view name, std::u16string& text);
bool KeyExists(std::u16string_view keyPath);

// Event records of the monitor's source (code = low word of the id).
struct MonEvent {
  DWORD id;
  WORD type;
  std::vector<std::u16string> strings;
  std::vector<BYTE> data;
};
std::vector<MonEvent> Events();
std::vector<MonEvent> EventsWithCode(WORD code);

std::u16string U16(std::string_view utf8);

// The monitor library linked into the test program with a kind's engine,
// started on the registry store below `monitorKey` as the spooler starts it
// (its registry callbacks are the spooler side's).
class LinkedMonitor {
 public:
  LinkedMonitor(ktr::mon::KindEngine& engine, BOOL local, std::u16string server, std::u16string_view monitorKey,
                DWORD lockError = 0, DWORD xcvError = 0)
      : side_(local, std::move(server), monitorKey) {
    ktr::mon::LibraryAttach(lockError, xcvError);
    ktr::mon::SetKindEngine(engine);
  }
  ~LinkedMonitor() { Stop(); }
  LinkedMonitor(const LinkedMonitor&) = delete;
  LinkedMonitor& operator=(const LinkedMonitor&) = delete;
  bool Start() {
    HANDLE h = nullptr;
    table_ = ktr::mon::InitializePrintMonitor2(side_.init(), &h);
    mon_ = static_cast<ktr::mon::LocalMonInfo*>(h);
    return table_ != nullptr;
  }
  void Stop() {
    if (mon_) ktr::mon::Shutdown(mon_);
    mon_ = nullptr;
    table_ = nullptr;
  }
  ktr::mon::LocalMonInfo* mon() const { return mon_; }
  // The MONITOR2 table InitializePrintMonitor2 handed out (null before Start).
  const MONITOR2* table() const { return table_; }
  ktr::mon::PortInfo* Port(std::u16string_view name) const { return mon_ ? mon_->PortList.Find(name) : nullptr; }

 private:
  SpoolerSide side_;
  ktr::mon::LocalMonInfo* mon_ = nullptr;
  MONITOR2* table_ = nullptr;
};

}  // namespace ktr::grtest
