// Stand-in for the device libraries of printers on a parallel port
// (MW836ECC.DLL with the MWlaser entries, RB2WWSC.DLL and RB2WMWC.DLL with
// the MWmpp entries; one source, built under each name). It plays a printer
// on a local port: what Write is given goes to the port's file
// (lptdev.h, PortFile), and every entry answers with the status block of the
// printer its script describes (ScriptFile; the printer simulator's script
// form, sim/sim_script.h).
//
// The script's requests are the entries: Open is "ASGN", Close "RELS",
// Start "OPEN", Write "WRT ", Init "ICTL/INIT", Term1 "ICTL/TERM", Term2
// "ICTL/TRM2" and Poll "ICTL/POLL", numbered over the library's load from 1.
// Of the actions: a status (paper-out, cover-open, offline, form-change,
// status ...) is reported from that call on (its flag words R1 and R2
// become the sense words), while it stands Write takes no data and no page
// is printed; "clear" ends it; "flags" gives one call's sense words;
// "partial <n>" lets that Write take at most n bytes; "drop" makes the call
// fail with error 1167 (the device is not connected), "silence" with 121
// (the device did not answer in time); "model" names the printer in the
// log only. Pages: with "pages form-feed" a form feed in the data ends a
// page; otherwise a Write of data kind 2 (a page's start) ends the page
// begun by the one before it, and Term1 the last one (bytes written before
// any page start come out at Term1 but are no page). A page's bytes reach
// the port file when the page is printed; Init and Start (the printer is
// opened anew) drop the bytes of a page not yet printed, as a printer
// drops what it had not printed when it is reset. The page counter is the
// first counter.
//
// Log lines (<library>.log): Open device printer handle result;
// Write handle length kind written result; the other entries handle result.
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "outside/common/standin.h"
#include "outside/lptdev/lptdev.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "sim/sim_script.h"

#ifndef KTR_LPTDEV_LIBRARY
#error KTR_LPTDEV_LIBRARY names the library
#endif
#ifndef KTR_LPTDEV_SET
#error KTR_LPTDEV_SET gives the entry set
#endif

namespace {

constexpr char kLibrary[] = KTR_LPTDEV_LIBRARY;
constexpr DWORD kNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
constexpr DWORD kTimeout = 121;        // ERROR_SEM_TIMEOUT
constexpr DWORD kInvalidHandle = 6;
constexpr DWORD kInvalidData = 13;

using ktr::lptdev::DevStatus;
namespace Ofs = ktr::lptdev::DevStatusOfs;

struct Condition {
  ktr::sim::StatusItem status;
  std::uint32_t sense0 = 0;
  std::uint32_t sense1 = 0;
  std::uint32_t replies = 0;  // 0: until cleared
  std::string until, untilSub;
};

struct Device {
  std::string name;
  std::filesystem::path file;
  std::string page;          // the bytes of the page being printed
  bool pageStarted = false;  // the page began with a page start (data kind 2)
};

struct Library {
  std::mutex lock;
  std::optional<ktr::sim::Script> script;
  std::vector<bool> fired;
  std::uint32_t requests = 0;
  std::vector<std::pair<std::string, std::uint32_t>> perCommand;
  std::optional<Condition> condition;
  std::uint32_t pages = 0;
  std::vector<std::unique_ptr<Device>> devices;  // handle n is devices[n - 1]
};

Library& Lib() {
  static Library lib;
  return lib;
}

void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// What one call does, as its faults decide.
struct CallPlan {
  DWORD failWith = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> sense;  // this call's sense words
  std::optional<std::uint32_t> partial;
};

bool LoadScript(Library& lib) {
  if (lib.script) return true;
  const std::filesystem::path file = ktr::lptdev::ScriptFile(kLibrary);
  std::ifstream in(file, std::ios::binary);
  ktr::sim::Script script;
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    try {
      script = ktr::sim::ParseScript(text.str());
    } catch (const std::exception&) {
      return false;
    }
  }
  lib.fired.assign(script.faults.size(), false);
  lib.script = std::move(script);
  return true;
}

std::uint32_t Occurrence(Library& lib, const std::string& key) {
  for (auto& [k, n] : lib.perCommand)
    if (k == key) return ++n;
  lib.perCommand.emplace_back(key, 1);
  return 1;
}

// The pages a Write of these bytes would end.
std::uint32_t PagesEnded(const Library& lib, const Device& dev, const BYTE* data, DWORD length, DWORD kind) {
  if (lib.script && lib.script->formFeedPages) {
    std::uint32_t n = 0;
    for (DWORD i = 0; i < length; ++i) n += data[i] == 0x0C;
    return n;
  }
  return kind == 2 && dev.pageStarted ? 1 : 0;
}

// The page being printed comes out on the port (bytes outside a page, such
// as a job's set-up before its first page start, come out as they are
// without counting a page).
bool PrintPage(Library& lib, Device& dev, bool counts = true) {
  std::ofstream out(dev.file, std::ios::binary | std::ios::app);
  out.write(dev.page.data(), static_cast<std::streamsize>(dev.page.size()));
  dev.page.clear();
  if (counts) ++lib.pages;
  return static_cast<bool>(out);
}

// Takes written bytes into the page model; false when the port file cannot be written.
bool TakeBytes(Library& lib, Device& dev, const BYTE* data, DWORD length, DWORD kind) {
  if (lib.script && lib.script->formFeedPages) {
    for (DWORD i = 0; i < length; ++i) {
      dev.page.push_back(static_cast<char>(data[i]));
      if (data[i] == 0x0C && !PrintPage(lib, dev)) return false;
    }
    return true;
  }
  if (kind == 2) {
    if (dev.pageStarted && !PrintPage(lib, dev)) return false;
    dev.pageStarted = true;
  }
  dev.page.append(reinterpret_cast<const char*>(data), length);
  return true;
}

CallPlan Begin(Library& lib, std::string_view command, std::string_view sub, std::uint32_t pagesAhead) {
  CallPlan plan;
  ++lib.requests;
  const std::uint32_t ofCommand = Occurrence(lib, std::string(command));
  const std::uint32_t ofSub = sub.empty() ? 0 : Occurrence(lib, std::string(command) + "/" + std::string(sub));
  if (lib.condition && !lib.condition->until.empty() && lib.condition->until == command &&
      (lib.condition->untilSub.empty() || lib.condition->untilSub == sub))
    lib.condition.reset();
  if (!lib.script) return plan;
  for (std::size_t i = 0; i < lib.script->faults.size(); ++i) {
    if (lib.fired[i]) continue;
    const ktr::sim::Fault& f = lib.script->faults[i];
    const ktr::sim::Trigger& t = f.at;
    bool hit = false;
    if (t.request != 0) {
      hit = t.request == lib.requests;
    } else if (t.page != 0) {
      hit = command == "WRT " && pagesAhead > 0 && lib.pages < t.page && lib.pages + pagesAhead >= t.page;
    } else if (!t.command.empty() && t.command == command) {
      if (t.subCommand.empty())
        hit = t.occurrence == ofCommand;
      else
        hit = t.subCommand == sub && t.occurrence == ofSub;
    }
    if (!hit) continue;
    lib.fired[i] = true;
    switch (f.action) {
      case ktr::sim::Action::Status:
        lib.condition = Condition{f.status, f.flags.replyFlag1, f.flags.replyFlag2, f.replies, f.until, f.untilSub};
        break;
      case ktr::sim::Action::Clear: lib.condition.reset(); break;
      case ktr::sim::Action::Flags: plan.sense = {{f.flags.replyFlag1, f.flags.replyFlag2}}; break;
      case ktr::sim::Action::Partial:
      case ktr::sim::Action::Truncate: plan.partial = f.value; break;
      case ktr::sim::Action::Drop: plan.failWith = kNotConnected; break;
      case ktr::sim::Action::Silence: plan.failWith = kTimeout; break;
      default: break;
    }
  }
  return plan;
}

// Fills the status block after a call and counts the call against a
// condition that stands for a number of replies.
void Answer(Library& lib, const CallPlan& plan, DevStatus* status) {
  if (!status) return;
  std::memset(status, 0, sizeof *status);
  auto* s = reinterpret_cast<std::uint8_t*>(status);
  std::uint32_t sense0 = 0, sense1 = 0;
  PutBe16(s + Ofs::StatusTag, 0x1002);
  PutBe16(s + Ofs::StatusLength, 4);
  if (lib.condition) {
    sense0 = lib.condition->sense0;
    sense1 = lib.condition->sense1;
    PutBe16(s + Ofs::StatusTag, lib.condition->status.tag);
    PutBe16(s + Ofs::StatusCode, lib.condition->status.code);
    s[Ofs::Detail1] = lib.condition->status.detail[0];
    s[Ofs::Detail2] = lib.condition->status.detail[1];
    if (lib.condition->replies != 0 && --lib.condition->replies == 0) lib.condition.reset();
  }
  if (plan.sense) {
    sense0 = plan.sense->first;
    sense1 = plan.sense->second;
  }
  PutBe32(s, sense0);
  PutBe32(s + 4, sense1);
  PutBe16(s + Ofs::CountersTag, 0x1030);
  PutBe16(s + Ofs::CountersLength, 16);
  PutBe32(s + Ofs::PageCounter, lib.pages);
}

Device* DeviceOf(Library& lib, DWORD handle) {
  if (handle == 0 || handle > lib.devices.size()) return nullptr;
  return lib.devices[handle - 1].get();
}

std::string Num(std::uint64_t v) { return std::to_string(v); }

void Log(std::initializer_list<std::string_view> fields) { ktr::outside::LogCall(kLibrary, fields); }

// An entry that only answers with the status (Start, Init, Term1, Term2, Poll, Close).
BOOL StatusCall(const char* entry, std::string_view command, std::string_view sub, DWORD handle, DevStatus* status,
                bool endsPage, bool closes, bool dropsPage = false) {
  return ktr::outside::Guarded(FALSE, [&]() -> BOOL {
    ktr::outside::ThrowWhenAsked(kLibrary);
    Library& lib = Lib();
    std::lock_guard<std::mutex> hold(lib.lock);
    Device* dev = DeviceOf(lib, handle);
    if (!dev) {
      Log({entry, Num(handle), "0"});
      ::SetLastError(kInvalidHandle);
      return FALSE;
    }
    const CallPlan plan = Begin(lib, command, sub, 0);
    if (plan.failWith != 0) {
      Log({entry, Num(handle), "0"});
      ::SetLastError(plan.failWith);
      return FALSE;
    }
    if (endsPage && !lib.condition && (dev->pageStarted || !dev->page.empty())) {
      const bool counts = dev->pageStarted || (lib.script && lib.script->formFeedPages);
      if (!PrintPage(lib, *dev, counts)) {
        Log({entry, Num(handle), "0"});
        ::SetLastError(kNotConnected);
        return FALSE;
      }
      dev->pageStarted = false;
    }
    if (dropsPage) {
      dev->page.clear();
      dev->pageStarted = false;
    }
    Answer(lib, plan, status);
    if (closes) lib.devices[handle - 1].reset();
    Log({entry, Num(handle), "1"});
    return TRUE;
  });
}

BOOL OpenEntry(const char* entry, LPCWSTR deviceName, LPCWSTR printerName, DWORD* deviceHandle, DevStatus* status) {
  return ktr::outside::Guarded(FALSE, [&]() -> BOOL {
    ktr::outside::ThrowWhenAsked(kLibrary);
    Library& lib = Lib();
    std::lock_guard<std::mutex> hold(lib.lock);
    const std::string device = deviceName ? ktr::WideToUtf8(deviceName) : std::string();
    const std::string printer = printerName ? ktr::WideToUtf8(printerName) : std::string();
    if (!deviceHandle || !LoadScript(lib)) {
      Log({entry, device, printer, "0", "0"});
      ::SetLastError(kInvalidData);
      return FALSE;
    }
    const CallPlan plan = Begin(lib, "ASGN", "", 0);
    if (plan.failWith != 0 || device.empty()) {
      Log({entry, device, printer, "0", "0"});
      ::SetLastError(plan.failWith != 0 ? plan.failWith : kNotConnected);
      return FALSE;
    }
    auto dev = std::make_unique<Device>();
    dev->name = device;
    dev->file = ktr::lptdev::PortFile(device);
    lib.devices.push_back(std::move(dev));
    *deviceHandle = static_cast<DWORD>(lib.devices.size());
    Answer(lib, plan, status);
    Log({entry, device, printer, Num(*deviceHandle), "1"});
    return TRUE;
  });
}

BOOL WriteEntry(const char* entry, DWORD handle, const BYTE* data, DWORD length, DWORD kind, DevStatus* status,
                DWORD* written) {
  return ktr::outside::Guarded(FALSE, [&]() -> BOOL {
    ktr::outside::ThrowWhenAsked(kLibrary);
    Library& lib = Lib();
    std::lock_guard<std::mutex> hold(lib.lock);
    if (written) *written = 0;
    Device* dev = DeviceOf(lib, handle);
    if (!dev || !written || (length != 0 && !data)) {
      Log({entry, Num(handle), Num(length), Num(kind), "0", "0"});
      ::SetLastError(dev ? kInvalidData : kInvalidHandle);
      return FALSE;
    }
    const CallPlan plan = Begin(lib, "WRT ", "", PagesEnded(lib, *dev, data, length, kind));
    if (plan.failWith != 0) {
      Log({entry, Num(handle), Num(length), Num(kind), "0", "0"});
      ::SetLastError(plan.failWith);
      return FALSE;
    }
    DWORD take = lib.condition ? 0 : length;
    if (plan.partial && *plan.partial < take) take = *plan.partial;
    if (take > 0 && !TakeBytes(lib, *dev, data, take, kind)) {
      Log({entry, Num(handle), Num(length), Num(kind), "0", "0"});
      ::SetLastError(kNotConnected);
      return FALSE;
    }
    *written = take;
    Answer(lib, plan, status);
    Log({entry, Num(handle), Num(length), Num(kind), Num(take), "1"});
    return TRUE;
  });
}

}  // namespace

#define KTR_LPTDEV_EXPORT extern "C" __attribute__((visibility("default")))

#if KTR_LPTDEV_SET == 1
#define KTR_LPTDEV_NAME(mpp, laser) laser
#else
#define KTR_LPTDEV_NAME(mpp, laser) mpp
#endif

KTR_LPTDEV_EXPORT BOOL KTR_LPTDEV_NAME(MWmppOpen, MWlaserOpen)(LPCWSTR deviceName, LPCWSTR printerName,
                                                               DWORD* deviceHandle, DevStatus* status) {
  return OpenEntry("Open", deviceName, printerName, deviceHandle, status);
}
KTR_LPTDEV_EXPORT BOOL KTR_LPTDEV_NAME(MWmppStart, MWlaserStart)(DWORD handle, DevStatus* status) {
  return StatusCall("Start", "OPEN", "", handle, status, false, false, true);
}
KTR_LPTDEV_EXPORT BOOL KTR_LPTDEV_NAME(MWmppInit, MWlaserInit)(DWORD handle, DevStatus* status) {
  return StatusCall("Init", "ICTL", "INIT", handle, status, false, false, true);
}
KTR_LPTDEV_EXPORT BOOL KTR_LPTDEV_NAME(MWmppWrite, MWlaserWrite)(DWORD handle, const BYTE* data, DWORD length,
                                                                 DWORD kind, DevStatus* status, DWORD* written) {
  return WriteEntry("Write", handle, data, length, kind, status, written);
}
KTR_LPTDEV_EXPORT BOOL KTR_LPTDEV_NAME(MWmppTerm1, MWlaserTerm)(DWORD handle, DevStatus* status) {
  return StatusCall("Term1", "ICTL", "TERM", handle, status, true, false);
}
KTR_LPTDEV_EXPORT BOOL KTR_LPTDEV_NAME(MWmppTerm2, MWlaserTerm2)(DWORD handle, DevStatus* status) {
  return StatusCall("Term2", "ICTL", "TRM2", handle, status, false, false);
}
// (Built once without its last two entries, for the binding's test of a
// library that lacks one.)
#ifndef KTR_LPTDEV_WITHOUT_POLL
KTR_LPTDEV_EXPORT BOOL KTR_LPTDEV_NAME(MWmppPoll, MWlaserPoll)(DWORD handle, DevStatus* status) {
  return StatusCall("Poll", "ICTL", "POLL", handle, status, false, false);
}
KTR_LPTDEV_EXPORT BOOL KTR_LPTDEV_NAME(MWmppClose, MWlaserClose)(DWORD handle, DevStatus* status) {
  return StatusCall("Close", "RELS", "", handle, status, false, true);
}
#endif
