// The program's start and end: the single-instance rule, the checks and
// settings read at start (with their exit codes), the per-user server
// lists, and the orderly end.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpmsg/pmsg_client.h"
#include "platform/ipc/named_mutex.h"

namespace zt4kpmsg {

// Exit codes of the program (8 bits here: -2 is 254, -3 253, -4 252).
inline constexpr int kExitNormal = 0;
inline constexpr int kExitAutoOff = 1;
inline constexpr int kExitRunning = 2;
inline constexpr int kExitNotInstalled = 3;
inline constexpr int kExitNoMemory = -2;
inline constexpr int kExitSystemCall = -3;
inline constexpr int kExitInternal = -4;

inline constexpr char kInstanceMutex[] = "Local\\Quillstream Message Client Mutex";
inline constexpr char kListMutexFormat[] = "Global\\Quillstream Message Client RegMsgServer List Mutex %s";
// Where a second copy asks the running one to come to the front.
std::string FrontMailslotName(DWORD sessionId);

bool ParseAutoOption(const std::vector<std::string>& args);

// The registered and recent server lists.
class ServerLists {
 public:
  explicit ServerLists(Client& client) : client_(client) {}
  static constexpr std::size_t kMaxRegistered = 32;
  // Reads both lists under the per-user mutex; 0 or the failure's error.
  LSTATUS Load(ktr::NamedMutex& mutex);
  LSTATUS Save(ktr::NamedMutex& mutex);
  // The lists and "CurrentMsgServer".
  LSTATUS SaveServerSettings(ktr::NamedMutex& mutex);
  void AddRecent(const std::shared_ptr<ServerEntry>& entry);
  void AddRegistered(const std::shared_ptr<ServerEntry>& entry);
  void RemoveRegistered(const std::shared_ptr<ServerEntry>& entry);
  std::vector<std::shared_ptr<ServerEntry>> Registered();
  std::vector<std::shared_ptr<ServerEntry>> Recent();

 private:
  Client& client_;
  std::mutex lock_;
  std::vector<std::shared_ptr<ServerEntry>> registered_, recent_;
};

// The program's start: builds the context, creates the client and reads
// the lists. Result 0 to go on to the panel, else the exit code. Its boxes
// go to the presenter of the context's error state.
class ClientStartup {
 public:
  int InitClient(const std::vector<std::string>& args, ClientContext& ctx);
  // After a 0: the client and its lists.
  std::unique_ptr<Client> client;
  std::unique_ptr<ServerLists> lists;
  ktr::NamedMutex listMutex;
  // The exit code after the panel's end: the first fatal error's result
  // (never one of the codes with another meaning), else 0.
  static int ExitCodeAfterLoop(const ClientContext& ctx);
  // Set before InitClient to use another notification API (tests).
  NoticeApi* api = nullptr;
  Poster poster;

 private:
  ktr::NamedMutex instance_;
  std::unique_ptr<NoticeApi> ownApi_;
};

}  // namespace zt4kpmsg
