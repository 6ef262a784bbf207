// The client's shared state and its workers: the servers it knows, the
// notices it holds, one notice worker per server (a notice session while
// the server has messages for this client), the list worker of the message
// list window, and the panel's decisions on which notice is shown. Workers
// never touch windows: they hand closures to the panel's thread through the
// poster, as the windows' private messages did.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Mon-srv/Zt4kpmsg/pmsg_api.h"
#include "Mon-srv/Zt4kpmsg/pmsg_errors.h"
#include "Mon-srv/Zt4kpmsg/pmsg_records.h"
#include "Mon-srv/Zt4kpmsg/pmsg_settings.h"
#include "Mon-srv/Zt4kpmsg/pmsg_windows.h"
#include "platform/session/session.h"

namespace zt4kpmsg {

// The client address of this session: the IPv4 address of the remote
// computer, first byte most significant (0 for the console, and for a client
// known only by an IPv6 address); none when the session cannot say.
std::optional<DWORD> GetClientAddress();

// Runs a closure on the panel's thread, later; false when it cannot be posted.
using Poster = std::function<bool(std::function<void()>)>;

// Request bits of a notice worker.
inline constexpr DWORD kReqReceive = 0x1, kReqSend = 0x2, kReqNavigate = 0x200, kReqAutoReply = 0x400,
                       kReqStop = 0x80000000u;
// Request bits of the list worker.
inline constexpr DWORD kListMessages = 0x10, kListDetail = 0x20, kListRequests = 0x40, kListReply = 0x80,
                       kListSwitch = 0x100;

enum class RegState { Automatic = 0, Registered = 1, Removed = 2 };

struct ServerEntry {
  explicit ServerEntry(std::u16string n) : name(std::move(n)) {}
  const std::u16string name;
  std::mutex lock;  // address, flags, state
  std::u16string address;
  DWORD port = 0;  // the port the server's service named, else 0 (the "PortNumber" setting)
  bool hasMessages = false;
  bool fullLevel = false;
  RegState state = RegState::Automatic;

  // The notice worker.
  std::mutex requestLock;
  std::condition_variable requestSignal;
  DWORD request = 0;
  std::thread worker;
  std::atomic<bool> running{false};
  std::atomic<bool> idleEnded{false};
};

struct MsgEntry {
  std::shared_ptr<ServerEntry> server;
  NoticeData notice;
  ReplyRecord reply;
  SYSTEMTIME arrival{}, end{};
  bool answered = false;
  int sendResult = 0;
  int workerResult = 0, apiResult = 0;
  DWORD apiDetail = 0;
  int endKind = 0;    // 3: the server withdrew it
  int direction = 0;  // 1 previous, 2 next
};
using MsgPtr = std::shared_ptr<MsgEntry>;

// The session block and the settings the workers read.
struct ClientContext {
  std::mutex sessionLock;
  PanelSession session;
  std::array<BYTE, 16> uniqueId{};
  bool uniqueIdKnown = false;
  bool terminalServices = true;
  std::u16string computerName;
  bool autoStart = false;

  std::mutex settingsLock;
  DWORD port = 0;
  PanelOptions options;
  LogSetting logs[3];

  ErrorState errors;

  // Where the list and detail windows last were and the list's column
  // widths, kept from one opening to the next while the program runs (only
  // the panel's thread, which runs every window, touches them).
  std::optional<ScreenRect> listPlacement, detailPlacement;
  std::optional<std::array<int, 4>> listColumns;
};

// What the panel's logic asks of the windows (called on the panel's thread).
class ClientView {
 public:
  virtual ~ClientView() = default;
  virtual void OpenMessageWindow(const MsgPtr& entry, bool bringToFront) = 0;
  virtual void CloseMessageWindow() = 0;
  virtual bool MessageWindowOpen() const = 0;
  virtual void SetArrows(bool previousEnabled, bool nextEnabled) = 0;
  // A presence report while a notice is shown: the previous button alone.
  virtual void SetPreviousArrow(bool enabled) = 0;
  virtual void PanelMessages(bool on, bool flash) = 0;
  virtual void Presence(DWORD word, DWORD arrivals) = 0;
  virtual void ShowWorkerError(const ErrorReport& report) = 0;
  virtual void FatalError() = 0;
  // The list window's results (null blocks for a failure).
  virtual void ListRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block) = 0;
  virtual void ListMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind) = 0;  // 100 list, 104 reply, 105 failed
  virtual void ListDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block) = 0;
  // A detail could not be had: the report (if any) is shown on the detail
  // window, which then closes.
  virtual void DetailFailed(const std::optional<ErrorReport>& report) = 0;
};

class Client {
 public:
  Client(ClientContext& ctx, NoticeApi& api, Poster poster);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetView(ClientView* view) { view_ = view; }
  ClientContext& Context() { return ctx_; }
  NoticeApi& Api() { return api_; }

  // --- Server list ---
  std::shared_ptr<ServerEntry> FindServer(std::u16string_view name);
  std::shared_ptr<ServerEntry> FindOrAddServer(std::u16string_view name);
  std::vector<std::shared_ptr<ServerEntry>> Servers();
  void SetDefaultServer(const std::shared_ptr<ServerEntry>& entry);
  std::shared_ptr<ServerEntry> DefaultServer();
  std::shared_ptr<ServerEntry> CurrentServer(bool fallBackToDefault);
  void SelectServer(const std::shared_ptr<ServerEntry>& entry);
  bool AnyServerHasMessages();

  // --- Notice workers ---
  void StartNoticeWorker(const std::shared_ptr<ServerEntry>& server);
  void PostNoticeRequest(ServerEntry& server, DWORD bits);
  void StopNoticeWorker(ServerEntry& server);
  void StopAllWorkers();

  // --- The panel's handlers (its thread) ---
  // A server has messages for this session: add it and start its worker.
  void OnServerNotice(const ServerNotice& notice);
  void OnNewNotice(const MsgPtr& entry, int kind);  // 100 new, 106 after a navigation
  void OnNoticeEnded(const MsgPtr& entry);
  void OnPresence(DWORD word, DWORD arrivals);
  // The message window's buttons.
  void Reply(const ReplyRecord& reply);
  void Navigate(int direction);
  void OnStep(const MsgPtr& entry);  // move to the neighbour in the entry's direction
  // The panel's end: every notice it still holds leaves the message log.
  void RemoveAll();
  // The session was connected to the console or from another computer: the
  // session block takes the new console flag, client address and session
  // id. When any of them changed, every notice worker stops (the next
  // server notice starts it again) and the result is true: the panel then
  // registers again. A remote connect without a client address is a fatal
  // error (false).
  bool OnSessionChange(const ktr::session::SessionChange& change);
  // The panel button: open the waiting notice.
  void OpenFromPanel(bool bringToFront);

  // The message list (copies; for the windows and tests).
  std::vector<MsgPtr> Messages();
  MsgPtr Displayed();
  MsgPtr ButtonTarget();
  bool HasEarlier(const MsgPtr& entry);
  bool HasLater(const MsgPtr& entry);

  // --- List worker ---
  void StartListWorker(const std::shared_ptr<ServerEntry>& server);
  void PostListRequest(DWORD bits, std::optional<DWORD> first = std::nullopt,
                       std::optional<std::pair<WORD, std::u16string>> filter = std::nullopt,
                       std::optional<std::pair<DWORD, std::array<BYTE, 16>>> detailKey = std::nullopt,
                       std::shared_ptr<ServerEntry> server = nullptr);
  void StopListWorker();
  std::shared_ptr<ServerEntry> ListServer();

  // Message log lines (arrival and end).
  std::u16string ArrivalLine(const MsgEntry& e) const;
  std::u16string EndLine(const MsgEntry& e) const;

 private:
  struct OpenSettings;
  OpenArgs SessionArgs(const ServerEntry& server, uint32_t type);
  DWORD NoticeWorker(std::shared_ptr<ServerEntry> server);
  void ListWorker();
  void Post(std::function<void()> fn);
  void InsertMsgEntry(const MsgPtr& entry);
  void RemoveMsgEntry(const MsgPtr& entry);
  void ShowEntry(const MsgPtr& entry);
  void UpdateArrows();
  void RefreshPanel();
  MsgPtr NearestOfServer(const MsgPtr& entry);
  void WriteMessageLog(const std::u16string& line);
  void Fatal(DWORD number, DWORD where, DWORD step, DWORD win32, int result);

  ClientContext& ctx_;
  NoticeApi& api_;
  Poster poster_;
  ClientView* view_ = nullptr;

  std::mutex serversLock_;
  std::list<std::shared_ptr<ServerEntry>> servers_;
  std::shared_ptr<ServerEntry> default_, current_;

  std::mutex msgLock_;
  std::list<MsgPtr> messages_;
  MsgPtr displayed_, buttonTarget_, autoReply_, insertion_;
  PanelState panelState_;

  // List worker.
  std::mutex listLock_;
  std::condition_variable listSignal_;
  DWORD listRequest_ = 0;
  bool listSignalled_ = false;
  DWORD listFirst_ = 1;
  bool listFiltered_ = false;
  WORD listFilterType_ = 0;
  std::u16string listFilter_;
  DWORD detailPosition_ = 0;
  std::array<BYTE, 16> detailId_{};
  std::shared_ptr<ServerEntry> listServer_;
  std::thread listThread_;
};

}  // namespace zt4kpmsg
