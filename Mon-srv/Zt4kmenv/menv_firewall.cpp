/*
 * Brings the firewall exception into line with the service's port in the registry.
 * ConfigureFirewall reads the port, loads the helper library, opens a session and leaves the rest
 * to WithSession, which looks up the exception, asks the user, runs the helper's dialog and writes
 * the result. The record r travels through these steps and carries the port, the state and the
 * codes that the boxes show. A session must be initialised before the record calls and cleaned up
 * before the library is unloaded.
 */
#include "Mon-srv/Zt4kmenv/menv_firewall.h"

#include <cstring>
#include <string>

#include "Mon-srv/Zt4kmenv/menv_settings.h"
#include "outside/zt4kfwml/zt4kfwml.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"

namespace zt4kmenv {
namespace {

using ktr::fw::FwRecord;

// The destructor unloads the module on every way out, also when Load found the library but not all
// of its entries. The function pointers must not outlive this object.
struct Library {
  HMODULE module = nullptr;
  ktr::fw::KlorFwInitializeFn initialize = nullptr;
  ktr::fw::KlorFwRecordFn get = nullptr, add = nullptr, set = nullptr, remove = nullptr;
  ktr::fw::KlorFwDialogFn dialog = nullptr;
  ktr::fw::KlorFwCleanupFn cleanup = nullptr;
  ~Library() {
    if (module) FreeLibrary(module);
  }
  template <typename Fn>
  bool Entry(const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(GetProcAddress(module, name));
    return fn != nullptr;
  }
  bool Load() {
    module = LoadLibraryA(kFirewallLibrary);
    return module && Entry("KlorFwInitialize", initialize) && Entry("KlorFwGet", get) && Entry("KlorFwAdd", add) &&
           Entry("KlorFwSet", set) && Entry("KlorFwDelete", remove) && Entry("KlorFwDialog", dialog) &&
           Entry("KlorFwCleanup", cleanup);
  }
};

std::string Ansi(const char* utf8) { return ktr::Utf8ToAnsi(utf8); }
std::string NameOf(const FwRecord& r) { return ktr::AnsiToUtf8(std::string(r.name, strnlen(r.name, sizeof r.name))); }

// Clearing the field and copying at most size - 1 bytes keeps it zero-terminated: in an 8-byte
// field a 10-byte name becomes 7 bytes and a zero.
void Put(char* field, size_t size, const char* utf8) {
  const std::string a = Ansi(utf8);
  std::memset(field, 0, size);
  std::memcpy(field, a.data(), std::min(a.size(), size - 1));
}

void PrepareNew(FwRecord& r, DWORD port) {
  Put(r.name, sizeof r.name, kExceptionName);
  r.state = -1;
  r.port = port;
  r.isNew = 1;
  r.protocol = ktr::fw::kProtocolTcp;
}

std::string Words(const char* format, const FwRecord& r) { return Format(format, r.detail1, r.detail2, r.error); }

void Warn(Boxes& boxes, const std::string& text) {
  boxes.Show(kFirewallTitle, BoxIcon::Warning, BoxButtons::Ok, text);
}
bool Ask(Boxes& boxes) {
  return boxes.Show(kFirewallTitle, BoxIcon::Question, BoxButtons::YesNo, kTextFwQuestion) == BoxAnswer::Yes;
}

// Steps 3 and 4 with the library initialised.
void WithSession(Library& fw, HANDLE session, void* window, DWORD previousPort, DWORD port, FwRecord& r,
                 FwRecord& second, Boxes& boxes) {
  // After a port change the old port is looked up, so that our exception there can be removed.
  // Going from 9000 to 9001, get looks at 9000, remove deletes our entry and r.port becomes 9001.
  r.port = previousPort ? previousPort : port;
  r.protocol = ktr::fw::kProtocolTcp;
  if (!fw.get(session, &r)) {
    if (r.error != ktr::fw::kNotFound) {
      if (Ask(boxes)) Warn(boxes, Words(kTextFwLookup, r));
      return;
    }
    PrepareNew(r, port);
  } else if (NameOf(r) != kExceptionName) {
    PrepareNew(r, port);  // another program's exception holds the port
  } else if (previousPort) {
    if (!fw.remove(session, &r)) {
      Warn(boxes, Words(kTextFwDelete, r));
      return;
    }
    r.port = port;
  } else if (r.state == -1) {
    // Our exception already holds the unchanged port with state -1, so nothing is asked or
    // written.
    return;
  }
  if (!Ask(boxes)) return;
  Put(r.displayName, sizeof r.displayName, kExceptionName);
  if (!fw.dialog(window, session, &r)) {
    // A failed dialog with error 0 counts as a cancel and gets its own text.
    if (r.error == 0) Warn(boxes, kTextFwCancel);
    else Warn(boxes, Words(kTextFwLookup, r));
    return;
  }
  // This lookup uses the port and protocol that r holds after the dialog. An entry under our name
  // is replaced with set, a free port gets add, and an entry under another name ends the work. The
  // entry found stays in second, so that a failed set can be undone.
  second = FwRecord{};
  second.port = r.port;
  second.protocol = r.protocol;
  bool replace = false;
  if (fw.get(session, &second)) {
    if (NameOf(second) != kExceptionName) {
      const std::string ours = NameOf(r), theirs = NameOf(second);
      Warn(boxes, Format(kTextFwConflict, static_cast<int>(r.port), ours.c_str(), static_cast<int>(second.port),
                         theirs.c_str()));
      return;
    }
    replace = true;
  } else if (second.error != ktr::fw::kNotFound) {
    Warn(boxes, Words(kTextFwLookup, second));
    return;
  }
  if (r.state == -1) Warn(boxes, kTextFwWeb);
  if (!(replace ? fw.set : fw.add)(session, &r)) {
    Warn(boxes, Words(kTextFwSet, r));
    if (replace) fw.set(session, &second);  // the previous exception back
  }
}

}  // namespace

bool GetSvcPortNumber(DWORD& port, Boxes& boxes) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key);
  int step = 1;
  if (rc == ERROR_SUCCESS) {
    DWORD type = 0, size = sizeof port;
    step = 2;
    rc = RegQueryValueExA(key, "PortNumber", nullptr, &type, reinterpret_cast<BYTE*>(&port), &size);
    if (rc != ERROR_SUCCESS) {
      step = 3;
      // The failed query may have changed size, so it is set again before the second value is
      // read.
      size = sizeof port;
      rc = RegQueryValueExA(key, "Default PortNumber", nullptr, &type, reinterpret_cast<BYTE*>(&port), &size);
    }
    RegCloseKey(key);
  }
  if (rc == ERROR_SUCCESS) return true;
  boxes.Show(kFirewallTitle, BoxIcon::Error, BoxButtons::Ok, Format(kTextPortRead, -7000, step, static_cast<unsigned>(rc)));
  return false;
}

void ConfigureFirewall(void* window, DWORD previousPort, Boxes& boxes) {
  DWORD port = 0;
  if (!GetSvcPortNumber(port, boxes)) return;
  // Without the helper there is no firewall to keep an exception in.
  Library fw;
  if (!fw.Load()) return;
  FwRecord r{}, second{};
  HANDLE session = nullptr;
  if (!fw.initialize(&session, &r)) {
    const std::uint32_t e = r.error;
    // These three errors end the work silently; after others the codes are shown only if the user
    // answers Yes.
    if (e == ktr::fw::kNoInterface || e == ktr::fw::kNotRegistered || e == ktr::fw::kNoService) return;
    if (Ask(boxes)) Warn(boxes, Words(kTextFwLookup, r));
    return;
  }
  // An apply that left the port as it was passes 0, which keeps WithSession from deleting the
  // exception. All its early returns come back here, so the session is still cleaned up.
  WithSession(fw, session, window, previousPort == port ? 0 : previousPort, port, r, second, boxes);
  // The helper allocates no blocks for its records here (their handles stay 0).
  fw.cleanup(session);
}

}  // namespace zt4kmenv
