#include "Mon-srv/Zt4kpmsg/pmsg_startup.h"

#include <cstdio>

#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/session/session.h"

namespace zt4kpmsg {
namespace {

bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

ErrorReport StartupError(DWORD number, DWORD step, DWORD win32, int result) {
  return ErrorReport{number, where::kStartup, step, win32, result, {}};
}

}  // namespace

std::string FrontMailslotName(DWORD sessionId) {
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kpmsg\\front.%u", static_cast<unsigned>(sessionId));
  return name;
}

bool ParseAutoOption(const std::vector<std::string>& args) { return args.size() >= 2 && SameAscii(args[1], "/AUTO"); }

// --- Server lists ------------------------------------------------------------------

std::vector<std::shared_ptr<ServerEntry>> ServerLists::Registered() {
  std::lock_guard guard(lock_);
  return registered_;
}
std::vector<std::shared_ptr<ServerEntry>> ServerLists::Recent() {
  std::lock_guard guard(lock_);
  return recent_;
}

LSTATUS ServerLists::Load(ktr::NamedMutex& mutex) {
  std::lock_guard guard(lock_);
  registered_.clear();
  recent_.clear();
  for (const auto& s : client_.Servers()) {
    std::lock_guard e(s->lock);
    s->state = RegState::Automatic;
  }
  if (mutex.Wait(INFINITE) == WAIT_FAILED) return GetLastError();
  std::vector<StoredServer> registered, recent;
  LSTATUS rc = ReadStoredServerList(kRegisteredListKey, registered);
  if (rc == ERROR_SUCCESS) rc = ReadStoredServerList(kRecentListKey, recent);
  mutex.Release();
  if (rc != ERROR_SUCCESS) return rc;
  // The server list's lock comes before an entry's: the default server is taken first.
  const auto defaultServer = client_.DefaultServer();
  auto take = [&](const std::vector<StoredServer>& stored, RegState state,
                  std::vector<std::shared_ptr<ServerEntry>>& list) {
    for (const StoredServer& s : stored) {
      auto entry = client_.FindOrAddServer(s.name);
      std::lock_guard e(entry->lock);
      if (state == RegState::Automatic && (entry->state == RegState::Registered || entry == defaultServer))
        continue;
      if (s.address) entry->address = *s.address;
      entry->state = state;
      if (list.size() < kMaxRegistered || state == RegState::Automatic) list.push_back(entry);
    }
  };
  take(registered, RegState::Registered, registered_);
  take(recent, RegState::Automatic, recent_);
  return ERROR_SUCCESS;
}

LSTATUS ServerLists::Save(ktr::NamedMutex& mutex) {
  std::lock_guard guard(lock_);
  auto stored = [](const std::vector<std::shared_ptr<ServerEntry>>& list) {
    std::vector<StoredServer> out;
    for (const auto& e : list) {
      std::lock_guard g(e->lock);
      out.push_back({e->name, e->address});
    }
    return out;
  };
  if (mutex.Wait(INFINITE) == WAIT_FAILED) return GetLastError();
  LSTATUS rc = WriteStoredServerList(kRegisteredListKey, stored(registered_));
  if (rc == ERROR_SUCCESS) rc = WriteStoredServerList(kRecentListKey, stored(recent_));
  mutex.Release();
  return rc;
}

LSTATUS ServerLists::SaveServerSettings(ktr::NamedMutex& mutex) {
  if (LSTATUS rc = Save(mutex); rc != ERROR_SUCCESS) return rc;
  auto current = client_.CurrentServer(false);
  return WriteCurrentServerName(current ? current->name : u"");
}

void ServerLists::AddRecent(const std::shared_ptr<ServerEntry>& entry) {
  {
    std::lock_guard e(entry->lock);
    if (entry->state == RegState::Registered) return;
  }
  if (entry == client_.DefaultServer()) return;
  std::lock_guard guard(lock_);
  std::erase(recent_, entry);
  recent_.insert(recent_.begin(), entry);
}

void ServerLists::AddRegistered(const std::shared_ptr<ServerEntry>& entry) {
  std::lock_guard guard(lock_);
  std::erase(registered_, entry);
  registered_.insert(registered_.begin(), entry);
  if (registered_.size() > kMaxRegistered) registered_.pop_back();
  std::erase(recent_, entry);
  std::lock_guard e(entry->lock);
  entry->state = RegState::Registered;
}

void ServerLists::RemoveRegistered(const std::shared_ptr<ServerEntry>& entry) {
  {
    std::lock_guard guard(lock_);
    std::erase(registered_, entry);
  }
  const bool inUse = entry->running || entry == client_.ListServer() || entry == client_.DefaultServer();
  std::lock_guard e(entry->lock);
  entry->state = inUse ? RegState::Automatic : RegState::Removed;
}

// --- Start -------------------------------------------------------------------------

int ClientStartup::InitClient(const std::vector<std::string>& args, ClientContext& ctx) {
  // Step 1: the error log first, so that every later failure is logged.
  DWORD error = 0;
  GetClientLogSetting(ClientLog::Error, ctx.logs[0], error);
  ctx.errors.SetErrorLog(ctx.logs[0]);
  auto fail = [&](DWORD number, DWORD step, DWORD win32, int result) {
    ctx.errors.ShowClientError(nullptr, StartupError(number, step, win32, result));
    return result;
  };

  // Step 3: one copy per logon session.
  instance_ = ktr::NamedMutex::Create(kInstanceMutex, true);
  if (!instance_.Valid()) return fail(kMsgSystemCall, 3, GetLastError(), kExitSystemCall);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    HANDLE front = nullptr;
    if (KLOR_OpenMailslot(FrontMailslotName(ktr::session::CurrentSessionId()).c_str(), &front) == 0) {
      const BYTE ask = 1;
      DWORD written = 0;
      KLOR_WriteMailslot(front, &ask, 1, &written);
      KLOR_CloseMailslot(front);
    } else {
      ctx.errors.ShowClientError(nullptr, ErrorReport{kMsgAlreadyRunning, 0, 0, 0, 0, {}});
    }
    instance_.Close();
    return kExitRunning;
  }

  // Step 6.
  ctx.autoStart = ParseAutoOption(args);

  // Step 7: the message management service is installed.
  HKEY key = nullptr;
  const LSTATUS installed = RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(kServiceInstallKey), 0,
                                          KEY_READ, &key);
  if (installed == ERROR_SUCCESS) RegCloseKey(key);
  if (installed == ERROR_FILE_NOT_FOUND) {
    if (!ctx.autoStart) {
      ctx.errors.ShowClientError(nullptr, StartupError(kMsgServiceMissing, 7, installed, kExitNotInstalled));
    } else {
      ctx.errors.LogClientError(StartupError(kMsgServiceMissing, 7, installed, kExitNotInstalled));
    }
    return kExitNotInstalled;
  }

  // Step 8: the panel options; "/AUTO" goes on only when the panel starts at logon.
  PanelOptions options;
  if (LSTATUS rc = ReadPanelReg(options); rc != ERROR_SUCCESS) return fail(kMsgSystemCall, 8, rc, kExitSystemCall);
  {
    std::lock_guard guard(ctx.settingsLock);
    ctx.options = options;
  }
  if (ctx.autoStart && !(options.panel & kPanelAutoStart)) return kExitAutoOff;

  // Step 11: the message and trace logs.
  for (int log = 1; log <= 2; ++log) {
    LogSetting setting;
    if (!GetClientLogSetting(static_cast<ClientLog>(log), setting, error))
      return fail(kMsgSystemCall, 11, error, kExitSystemCall);
    std::lock_guard guard(ctx.settingsLock);
    ctx.logs[log] = setting;
  }

  // Step 12: the session.
  {
    PanelSession s;
    s.processId = GetCurrentProcessId();
    if (!ProcessIdToSessionId(s.processId, &s.sessionId))
      return fail(kMsgSystemCall, 12, GetLastError(), kExitSystemCall);
    s.console = ktr::session::IsRemoteSession() ? 0 : 1;
    s.clientAddress = GetClientAddress().value_or(0);
    s.userName = ktr::AnsiToWide(ktr::session::UserName());
    if (s.userName.empty()) return fail(kMsgSystemCall, 12, ERROR_INVALID_DATA, kExitSystemCall);
    // The computer's host name (the sockets' name functions need their start).
    char host[256] = {};
    ktr::winsock::WSADATA wsa{};
    int rc = ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa);
    if (rc == 0) {
      rc = ktr::winsock::gethostname(host, sizeof host - 1) == 0 ? 0 : static_cast<int>(GetLastError());
      ktr::winsock::WSACleanup();
    }
    if (rc != 0) return fail(kMsgSystemCall, 12, static_cast<DWORD>(rc), kExitSystemCall);
    std::lock_guard guard(ctx.sessionLock);
    ctx.session = s;
    ctx.terminalServices = true;
    ctx.computerName = ktr::AnsiToWide(host).substr(0, 63);
  }

  // Step 13: the default server and the service's port.
  if (!api) {
    ownApi_ = MakeLibraryApi();
    api = ownApi_.get();
  }
  client = std::make_unique<Client>(ctx, *api, poster);
  lists = std::make_unique<ServerLists>(*client);
  std::u16string web;
  if (LSTATUS rc = ReadWebMessageServer(web); rc != ERROR_SUCCESS) return fail(kMsgSystemCall, 13, rc, kExitSystemCall);
  DWORD port = 0;
  if (LSTATUS rc = ReadServicePort(port); rc != ERROR_SUCCESS) return fail(kMsgSystemCall, 13, rc, kExitSystemCall);
  {
    std::lock_guard guard(ctx.settingsLock);
    ctx.port = port;
  }
  client->SetDefaultServer(client->FindOrAddServer(web.empty() ? ctx.computerName : web));

  // Step 14: the per-user mutex over the server lists.
  char mutexName[300];
  std::snprintf(mutexName, sizeof mutexName, kListMutexFormat, ktr::session::UserSidText().c_str());
  listMutex = ktr::NamedMutex::Create(std::string(mutexName).substr(0, 260), false);
  if (!listMutex.Valid()) return fail(kMsgSystemCall, 14, GetLastError(), kExitSystemCall);

  // Step 15: the lists.
  if (LSTATUS rc = lists->Load(listMutex); rc != ERROR_SUCCESS)
    return fail(kMsgSystemCall, 15, rc, kExitSystemCall);

  // Step 16: the current server.
  std::optional<std::u16string> current;
  if (LSTATUS rc = ReadCurrentServerName(current); rc != ERROR_SUCCESS)
    return fail(kMsgSystemCall, 16, rc, kExitSystemCall);
  if (current && !current->empty())
    if (auto entry = client->FindServer(*current)) client->SelectServer(entry);
  return 0;
}

int ClientStartup::ExitCodeAfterLoop(const ClientContext& ctx) {
  const auto fatal = ctx.errors.FirstFatal();
  return fatal ? FatalExitCode(*fatal) : kExitNormal;
}

}  // namespace zt4kpmsg
