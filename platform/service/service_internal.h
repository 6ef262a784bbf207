// Shared between the service program's side and the controllers' side.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/service/service.h"

namespace ktr::service::detail {

// The registry key that holds the definitions.
inline constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

// Environment of a program started as a service.
inline constexpr char kEnvServiceName[] = "KTR_SERVICE_NAME";
inline constexpr char kEnvReadyFd[] = "KTR_SERVICE_READY_FD";
// The descriptor number the ready pipe has in the started program.
inline constexpr int kReadyFd = 3;
// Bytes on the ready pipe: 'R' when the dispatcher has connected; 'E' and a
// 32-bit errno when the program could not be started.
inline constexpr char kReadyByte = 'R';
inline constexpr char kExecFailedByte = 'E';

// Bounds of the waits on another process.
inline constexpr int kStartTimeoutMs = 30000;    // the program's dispatcher to connect
inline constexpr int kControlTimeoutMs = 30000;  // the control handler to return
inline constexpr int kExitWaitMs = 5000;         // a stopped service's process to end

// Control channel records (little-endian).
inline constexpr std::uint32_t kControlMagic = 0x4C54434B;  // "KCTL"
inline constexpr size_t kControlRequestSize = 8;              // magic, control
inline constexpr size_t kControlReplySize = 4 + 28;           // result, SERVICE_STATUS

// Status file record (little-endian).
inline constexpr std::uint32_t kStatusMagic = 0x5356534B;  // "KSVS"
inline constexpr std::uint32_t kStatusVersion = 1;
inline constexpr size_t kStatusRecordSize = 12 + 28;  // magic, version, pid, SERVICE_STATUS

struct StatusRecord {
  DWORD pid = 0;
  SERVICE_STATUS status{};
};

using ktr::bytes::GetLe32;
using ktr::bytes::PutLe32;
void EncodeStatus(const SERVICE_STATUS& s, unsigned char* out28);
SERVICE_STATUS DecodeStatus(const unsigned char* in28);

// <root>/run/services, created on demand.
std::filesystem::path ServicesDir();
// The file name stem of a service: its canonical name with every byte other
// than letters, digits, '.', '_' and '-' written as %XX; long names are cut
// and given a hash so that socket paths stay short.
std::string FileStem(std::u16string_view canonicalName);

bool WriteStatusFile(const std::filesystem::path& dir, const std::string& stem, const StatusRecord& rec);
std::optional<StatusRecord> ReadStatusFile(const std::filesystem::path& dir, const std::string& stem);

// True when some process holds the lock file (an open file description lock).
bool LockHeld(const std::filesystem::path& lockFile);

// Start arguments handed from StartService to the program's dispatcher.
bool WriteArgsFile(const std::filesystem::path& file, const std::vector<std::string>& args);
std::vector<std::string> ReadArgsFile(const std::filesystem::path& file);

// A path to a socket in dir that fits a sockaddr_un whatever the root's
// length: "/proc/self/fd/<dirFd>/<name>".
std::string ShortSocketPath(int dirFd, const std::string& name);

// Definitions in the registry.
struct Definition {
  std::u16string name;  // as created
  std::u16string displayName;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::u16string imagePath;
  std::u16string objectName;
};
// The name as it was created (names compare without regard to case), or nothing.
std::optional<std::u16string> CanonicalName(std::u16string_view name);
// 0, ERROR_SERVICE_DOES_NOT_EXIST or a registry error.
DWORD LoadDefinition(std::u16string_view name, Definition* out);
// 0, ERROR_SERVICE_EXISTS or a registry error.
DWORD StoreNewDefinition(const Definition& def);
DWORD RemoveDefinition(std::u16string_view name);

bool ValidServiceName(std::u16string_view name);

}  // namespace ktr::service::detail
