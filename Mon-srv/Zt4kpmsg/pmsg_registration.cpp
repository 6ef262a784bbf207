/*
 * Keeps the client registered with the local service from a thread of its own. Each round first
 * makes sure that the registration stands, then reads one record from the client's mailslot and
 * hands it to the hooks, and last looks for a stop request. Results share one scale: 0 is fine, -1
 * is a passing failure that the next round tries again, and anything lower ends the thread after
 * its fatal hook has been told. lock_ guards the stop request, needed_ and the last record sent.
 */
#include "Mon-srv/Zt4kpmsg/pmsg_registration.h"

#include <vector>

#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"

#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/error.h"
#include "platform/service/service.h"

namespace zt4kpmsg {
namespace {
constexpr DWORD kStopRequested = 0x80000000u;
constexpr DWORD kDefaultReadSize = 1024;
constexpr DWORD kStepCreate = 1, kStepBuild = 2, kStepTell = 3, kStepMemory = 4, kStepGrew = 5;

// The step is added to the place in the detail line, so kStepCreate shows as 02030001.
ErrorReport Fatal(DWORD number, DWORD step, DWORD win32, int result) {
  return ErrorReport{number, where::kRegistration, step, win32, result, {}};
}
}  // namespace

// Gives 0 when the service manager or the service cannot be opened, the query fails or the service
// is stopped, so a caller must take 0 as "no process" and not as an id to compare with.
DWORD LocalServiceProcessId() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 0;
  DWORD pid = 0;
  if (SC_HANDLE service = OpenServiceA(manager, zt4k::kServiceName, SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                             &needed) &&
        status.dwCurrentState != SERVICE_STOPPED)
      pid = status.dwProcessId;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return pid;
}

void Registration::Start() {
  // Assigning to a std::thread that is still joinable ends the program, so an earlier run has to
  // be joined first.
  Stop();
  stopWord_ = 0;
  thread_ = std::thread([this] { result_ = ThreadMain(); });
}

void Registration::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(lock_);
    stopWord_ = kStopRequested;
  }
  // Waits for the round under way, since ThreadMain looks at the stop word only after its read
  // returns. A hook running on that thread must not call Stop, because a thread cannot join
  // itself.
  thread_.join();
}

int Registration::ThreadMain() {
  HANDLE own = nullptr;
  const PanelSession session = hooks_.session();
  if (const DWORD rc = KLOR_CreateMailslot(ClientMailslotName(session.processId).c_str(), kRoundMs, &own); rc != 0) {
    hooks_.fatal(Fatal(kMsgSystemCall, kStepCreate, rc, -3));
    return -3;
  }
  int result = 0;
  for (;;) {
    ++rounds_;
    // -1 passes this test, so a service that is not running yet costs a round and not the thread.
    if ((result = RegisterPanel(true)) < -1) break;
    if ((result = ReadPanelMslot(own)) < -1) break;
    DWORD word;
    {
      std::lock_guard guard(lock_);
      word = stopWord_.exchange(0);
    }
    if (word & kStopRequested) {
      result = 0;
      break;
    }
  }
  // Reached after a stop and after a fatal error alike, so the service is told in both cases.
  RegisterPanel(false);
  KLOR_CloseMailslot(own);
  return result;
}

int Registration::RegisterPanel(bool registering) {
  HANDLE service = nullptr;
  // The slot is opened in each round even when nothing needs sending. A failure here shows that
  // the service is gone, and needed_ makes the first round that can open the slot again register
  // anew.
  if (KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &service) != 0) {
    std::lock_guard guard(lock_);
    needed_ = true;
    return -1;
  }
  int result = 0;
  std::unique_lock guard(lock_);
  if (needed_ || !registering) {
    // An unregistration repeats the last record built, with its flag cleared,
    // so that the service finds the entry it registered.
    if (registering || lastRecord_.empty()) lastRecord_ = BuildPanelRegRecord(hooks_.session(), registering);
    // A copy, so that clearing the flag leaves lastRecord_ as it was sent.
    std::vector<BYTE> record = lastRecord_;
    if (!registering) record[kRegFlagAt] = 0;
    // The write and the trace hook run without the lock, so Stop is not held up by them.
    guard.unlock();
    if (record.empty()) {
      hooks_.fatal(Fatal(kMsgInternal, kStepBuild, ERROR_NOT_ENOUGH_MEMORY, -2));
      KLOR_CloseMailslot(service);
      return -2;
    }
    DWORD written = 0;
    const DWORD rc = KLOR_WriteMailslot(service, record.data(), static_cast<DWORD>(record.size()), &written);
    if (hooks_.trace) hooks_.trace(record, 2);
    guard.lock();
    if (rc != 0) {
      needed_ = true;
      result = -1;
    } else if (registering) {
      needed_ = false;
      ++written_;
      lastRound_ = rounds_.load();
      guard.unlock();
      if (!hooks_.registered()) {
        hooks_.fatal(Fatal(kMsgSystemCall, kStepTell, 0, -3));
        result = -3;
      }
    } else {
      // Lets a later Start register again.
      needed_ = true;
    }
  }
  KLOR_CloseMailslot(service);
  return result;
}

int Registration::ReadPanelMslot(HANDLE own) {
  // At most two passes: a record may arrive between the size query and the read. If the query
  // finds none, the buffer gets 1024 bytes; a 1500-byte record that then arrives does not fit, and
  // the second pass asks for the size again.
  for (int sizing = 0;; ++sizing) {
    DWORD maxSize = 0, next = 0, count = 0, timeout = 0;
    if (KLOR_GetMailslotInfo(own, &maxSize, &next, &count, &timeout) != 0) return -1;
    const DWORD size = next == MAILSLOT_NO_MESSAGE ? kDefaultReadSize : next;
    std::vector<BYTE> buffer;
    try {
      buffer.resize(size);
    } catch (const std::bad_alloc&) {
      hooks_.fatal(Fatal(kMsgSystemCall, kStepMemory, ERROR_NOT_ENOUGH_MEMORY, -2));
      return -2;
    }
    DWORD got = 0;
    KLOR_SENDER writer{};
    const DWORD rc = KLOR_ReadMailslotFrom(own, buffer.data(), size, &got, &writer);
    // No record within the wait is the normal quiet round.
    if (rc == ERROR_SEM_TIMEOUT) return 0;
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      if (sizing == 0) continue;
      // The record outgrew a freshly measured buffer as well, which is treated as fatal rather
      // than tried without end.
      hooks_.fatal(Fatal(kMsgSystemCall, kStepGrew, rc, -4));
      return -4;
    }
    if (rc != 0) return -1;
    // Cuts the buffer to the bytes received, so the parser's bounds do not take in unused space.
    buffer.resize(got);
    if (hooks_.trace) hooks_.trace(buffer, 0x10002);
    // Only the service of this computer may tell the client where to
    // connect and which identity to show: anything else is dropped.
    if (!hooks_.writerIsService(writer)) {
      ++dropped_;
      return 0;
    }
    if (got < ktr::msg::kMslotHeaderSize) return -1;
    const ServiceRecord record = ParseServiceRecord(buffer);
    switch (record.kind) {
      case ServiceRecord::Kind::Malformed:
        ++dropped_;
        // A malformed record is counted and dropped, and the thread goes on with the next round.
        return -1;
      case ServiceRecord::Kind::Ignored:
        return 0;
      case ServiceRecord::Kind::UniqueId:
        hooks_.uniqueId(record.uniqueId);
        ++uniqueIds_;
        return 0;
      case ServiceRecord::Kind::ServerNotice:
        if (!hooks_.serverNotice(record.notice)) {
          hooks_.fatal(Fatal(kMsgSystemCall, kStepTell, 0, -3));
          return -3;
        }
        return 0;
    }
    return 0;
  }
}

}  // namespace zt4kpmsg
