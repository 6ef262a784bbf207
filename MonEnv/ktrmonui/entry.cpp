/*
 * Runs the adding, configuring and deleting of a print port from the user's side: it opens an Xcv
 * handle to the monitor or port, asks the monitor for its status, then shows the sheet or sends
 * the command. For adding and configuring, one PortUiRecord carries version, flags, kind and the
 * borrowed handle into the sheet, so the handshake and the kind must be settled before the sheet
 * runs. Success is TRUE; failure is FALSE with the reason left as the last error.
 */
#include "MonEnv/ktrmonui/entry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "MonEnv/ktrmonui/xcv_client.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"

namespace ktrmonui {

namespace {

constexpr char kSeveralScreens[] = "同時に複数のポート追加画面またはポート設定画面を表示することはできません。";
constexpr char kDeleteWhileOpen[] = "ポート設定画面表示中のためポートの削除はできません。";
constexpr DWORD kAnotherScreen = 0x1;
constexpr DWORD kPortUpdating = 0x100;
// The handshake asks at most four times, once and then three repeats 70 ms apart, so a passing
// state gets about 210 ms to end before the user sees a refusal.
constexpr DWORD kHandshakeRepeatMs = 70;
constexpr int kHandshakeRepeats = 3;

BYTE* B(std::byte* p) { return reinterpret_cast<BYTE*>(p); }

// Folds A to Z and leaves other characters as they are, so the result does not depend on a locale.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
bool SameHost(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The status bits of the monitor's answer and the flags they give.
constexpr std::pair<DWORD, DWORD> kStatusFlags[] = {
    {0x10000, UiFlag::MessageService}, {0x20000, UiFlag::RemoteWebServer}, {0x80000, UiFlag::DriveRootQuestion},
    {0x40000, UiFlag::Cluster},        {0x100000, UiFlag::NoPanelLinkage}, {0x200000, UiFlag::QsAndWebOnly},
    {0x400000, UiFlag::DefaultQs},     {0x800000, UiFlag::Ipv6},
};

// The Xcv handle and the last error of the first failure, for every path.
class Connection {
 public:
  // The error of the first failure outlives the clean-up.
  ~Connection() {
    // A handle that was never opened is still null and must not be closed.
    if (!handle_) return;
    const DWORD error = GetLastError();
    Spooler().Close(handle_);
    SetLastError(error);
  }
  bool Open(std::u16string name) {
    // Administrative access is requested for all three functions; a refused open ends them before
    // any box or sheet appears.
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    return Spooler().Open(name.data(), &handle_, &defaults) != FALSE;
  }
  HANDLE Handle() const { return handle_; }
  StatusAsker Asker() {
    // The lambda reads handle_ through this, so it must not outlive the Connection. The answer
    // starts as a copy of the request: bytes the call leaves unwritten then hold known values.
    return [this](DWORD& status, xcv::XcvStatusInfo& answer) {
      xcv::XcvStatusInfo in{};
      in.SetWord(xcv::StatusOfs::Flags, kVersion16);
      answer = in;
      return XcvCall(handle_, u"GetXcvStatus", B(in.Bytes), xcv::kStatusInfoSize, B(answer.Bytes),
                     xcv::kStatusInfoSize, status);
    };
  }

 private:
  HANDLE handle_ = nullptr;
};

// Sets the error before the caller's locals are destroyed, which is why Connection has to preserve
// it while closing.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL Cancelled(Boxes& boxes, const std::string& text) {
  boxes.Error(text);
  return Fail(ERROR_CANCELLED);
}

}  // namespace

// Server "\\srv", name "P1" and keyword "XcvPort" give "\\srv\,XcvPort P1"; a null server gives
// ",XcvPort P1".
std::u16string BuildXcvOpenName(const char16_t* server, std::u16string_view name, std::u16string_view keyword) {
  std::u16string open;
  if (server) {
    open = server;
    open += u"\\";
  }
  open += u",";
  open += keyword;
  open += u" ";
  open += name;
  return open;
}

DWORD StatusHandshake(PortFunction function, const char16_t* server, PortUiRecord& rec, const StatusAsker& ask,
                      Boxes& boxes, const HostNameSource& hostName) {
  // The number shown in a network error box tells where it arose: 0x700, 0x710 or 0x720 by
  // function when the monitor names no host, one more (0x701 for Add) when the local name cannot
  // be read.
  const DWORD detail = function == PortFunction::Add ? 0x700 : function == PortFunction::Configure ? 0x720 : 0x710;
  xcv::XcvStatusInfo answer;
  DWORD word = 0;
  for (int repeat = 0;; ++repeat) {
    DWORD status = 0;
    if (!ask(status, answer)) return GetLastError();
    if (status != 0) {
      // A monitor older than the command: no version and no status bits;
      // it names no computer, so on a server it counts as another one.
      answer = {};
      word = 0;
      break;
    }
    word = answer.Word(xcv::StatusOfs::Flags);
    // The top byte of the word is the version, the lower bits are states; masking lets the range
    // check compare versions alone.
    const DWORD version = word & 0xFF000000;
    if (version < kVersion14 || version > kVersion16) {
      boxes.Error(Text::kPrintServer);
      return ERROR_CANCELLED;
    }
    const std::u16string_view host = answer.TextView(xcv::StatusOfs::HostName, xcv::kHostNameWidth);
    if (function != PortFunction::Delete) rec.monitorVersion = version;
    if (host.empty()) {
      boxes.Error(Format(Text::kNetwork, static_cast<unsigned>(detail), 0));
      return ERROR_CANCELLED;
    }
    // Delete waits for the updating bit to clear and is refused if it is still set on the fourth
    // answer.
    if (function == PortFunction::Delete) {
      if (!(word & kPortUpdating)) break;
      if (repeat == kHandshakeRepeats) {
        boxes.Error(kDeleteWhileOpen);
        return ERROR_CANCELLED;
      }
    } else {
      // Add and Configure go on unless another screen is open. They repeat while that screen is
      // also updating, as it may be about to end; without the updating bit the refusal comes at
      // once.
      if (!(word & kAnotherScreen)) break;
      if (!(word & kPortUpdating) || repeat == kHandshakeRepeats) {
        boxes.Error(kSeveralScreens);
        return ERROR_CANCELLED;
      }
    }
    Sleep(kHandshakeRepeatMs);
  }
  if (function == PortFunction::Delete) return 0;
  DWORD flags = 0;
  // Without a server the monitor is on this computer, so no host names are compared.
  if (server) {
    std::u16string local;
    int error = 0;
    if (!(hostName ? hostName(local, error) : GetLocalHostName(local, error))) {
      boxes.Error(Format(Text::kNetwork, static_cast<unsigned>(detail + 1), error));
      return ERROR_CANCELLED;
    }
    // Host names are the same computer in any letter case.
    if (!SameHost(local, answer.TextView(xcv::StatusOfs::HostName, xcv::kHostNameWidth))) flags |= UiFlag::RemoteMonitor;
  }
  // The bits are translated one by one: 0x10000 and 0x800000 together give MessageService and
  // Ipv6.
  for (auto [bit, flag] : kStatusFlags)
    if (word & bit) flags |= flag;
  rec.Or(Ofs::StatusFlags, flags);
  return 0;
}

BOOL AddPortUI(const char16_t* server, HWND parent, const char16_t* monitorName, char16_t** portNameOut,
               const SheetRunner& sheet, Boxes& boxes) {
  if (!monitorName) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_ptr<PortUiRecord> rec(new (std::nothrow) PortUiRecord);
  if (!rec) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  rec->SetWord(Ofs::Operation, xcv::kOperationAdd);
  if (server) {
    rec->server = server;
    rec->hasServer = true;
  }
  Sleep(200);
  Connection connection;
  if (!connection.Open(BuildXcvOpenName(server, monitorName, u"XcvMonitor"))) return FALSE;
  if (const DWORD e = StatusHandshake(PortFunction::Add, server, *rec, connection.Asker(), boxes)) return Fail(e);
  rec->xcv = connection.Handle();
  WORD kind = 0;
  // The index of the exactly matching name is the kind; a name that is not in the table keeps kind
  // 0.
  for (std::size_t i = 0; i < kMonitorNames.size(); ++i)
    if (kMonitorNames[i] == monitorName) kind = static_cast<WORD>(i);
  rec->SetKind(kind);
  if (server) rec->SetText(Ofs::ClusterServerName, Width::ClusterServerName, std::u16string_view(server).substr(0, 259));
  if (!sheet(parent, *rec)) {
    // The sheet tells a user's cancel by bit 0; otherwise its last error is passed on. An error of
    // 0 becomes ERROR_CANCELLED, so FALSE is not paired with success.
    const DWORD e = (rec->cancelled & 1) ? ERROR_CANCELLED : GetLastError();
    return Fail(e ? e : ERROR_CANCELLED);
  }
  // During the sheet the record holds the server as passed in; for the monitor it is cut after the
  // last backslash, so "\\srv" is sent as "srv".
  if (server) {
    const std::u16string_view whole(server);
    const std::size_t slash = whole.rfind(u'\\');
    rec->SetText(Ofs::ClusterServerName, Width::ClusterServerName,
                 slash == std::u16string_view::npos ? whole : whole.substr(slash + 1));
  }
  std::unique_ptr<xcv::PortConfigRecord> copy(new (std::nothrow) xcv::PortConfigRecord(rec->config));
  if (!copy) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // On a refusal this buffer brings back the monitor's own message, shown at the end of the
  // function.
  BYTE out[520] = {};
  DWORD status = 0;
  if (!XcvCall(connection.Handle(), u"AddPort", B(copy->Bytes), rec->RecordSize(), out, sizeof out, status)) {
    return Cancelled(boxes, Format(Text::kSpooler, static_cast<int>(GetLastError())));
  }
  if (status == xcv::kXcvOk) {
    if (portNameOut) {
      const std::u16string_view name = rec->PortName();
      // One zeroed unit more than the name ends the string: "P1" takes three units, of which two
      // are copied.
      auto* block = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
      if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY);
      std::memcpy(block, name.data(), name.size() * sizeof(char16_t));
      *portNameOut = block;
    }
    return TRUE;
  }
  if (status == xcv::kXcvBadParameter) return Cancelled(boxes, Text::kPrintServer);
  // A port that already exists is reported by the last error alone, without a box.
  if (status == xcv::kXcvExists) return Fail(xcv::kXcvExists);
  xcv::ByteRecord<520> text;
  std::memcpy(text.Bytes, out, sizeof out);
  return Cancelled(boxes, ktr::WideToUtf8(text.TextView(0, 520)));
}

// Unlike AddPortUI, asks the port for its kind before the sheet and sends nothing itself
// afterwards; the sheet's result decides.
BOOL ConfigurePortUI(const char16_t* server, HWND parent, const char16_t* portName, const SheetRunner& sheet,
                     Boxes& boxes) {
  if (!portName) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_ptr<PortUiRecord> rec(new (std::nothrow) PortUiRecord);
  if (!rec) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  rec->SetText(Ofs::PortName, Width::PortName, std::u16string_view(portName).substr(0, 259));
  if (server) {
    rec->server = server;
    rec->hasServer = true;
  }
  rec->SetWord(Ofs::Operation, xcv::kOperationConfigure);
  Sleep(200);
  Connection connection;
  if (!connection.Open(BuildXcvOpenName(server, portName, u"XcvPort"))) return FALSE;
  if (const DWORD e = StatusHandshake(PortFunction::Configure, server, *rec, connection.Asker(), boxes)) return Fail(e);
  rec->xcv = connection.Handle();
  BYTE kind[2] = {};
  DWORD status = 0;
  if (!XcvCall(connection.Handle(), u"ConfigurePort", nullptr, 0, kind, sizeof kind, status))
    return Cancelled(boxes, Format(Text::kSpooler, static_cast<int>(GetLastError())));
  if (status == xcv::kXcvBadParameter) return Cancelled(boxes, Text::kPrintServer);
  if (status != 0) return Cancelled(boxes, Format(Text::kDisplayInfo, 0x901u, static_cast<int>(status)));
  // The kind arrives low byte first: bytes 0x02, 0x01 make 0x0102.
  rec->SetKind(static_cast<WORD>(kind[0] | kind[1] << 8));
  if (!sheet(parent, *rec)) {
    const DWORD e = (rec->cancelled & 1) ? ERROR_CANCELLED : GetLastError();
    return Fail(e ? e : ERROR_CANCELLED);
  }
  return TRUE;
}

BOOL DeletePortUI(const char16_t* server, HWND, const char16_t* portName, Boxes& boxes) {
  if (!portName) return Fail(ERROR_INVALID_PARAMETER);
  PortUiRecord rec;  // the handshake's scratch (the version is not kept)
  Connection connection;
  if (!connection.Open(BuildXcvOpenName(server, portName, u"XcvPort"))) return FALSE;
  Sleep(200);
  if (const DWORD e = StatusHandshake(PortFunction::Delete, server, rec, connection.Asker(), boxes)) return Fail(e);
  std::u16string name(portName);
  DWORD status = 0;
  // The length counts the closing null: "P1" is sent as 3 units, 6 bytes.
  if (!XcvCall(connection.Handle(), u"DeletePort", reinterpret_cast<BYTE*>(name.data()),
               static_cast<DWORD>((name.size() + 1) * sizeof(char16_t)), nullptr, 0, status))
    return FALSE;
  // The monitor's status becomes the last error as it is; the caller gets no box for it.
  if (status != 0) return Fail(status);
  return TRUE;
}

}  // namespace ktrmonui
