// Shared between the service program's side and the controllers' side.
#pragma once
#include <array>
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
// The byte the dispatcher writes on the ready pipe once it has connected.
inline constexpr char kReadyByte = 'R';

// SERVICE_STATUS as it crosses a file or a socket: its seven words in order.
inline constexpr size_t kStatusWords = 7;
static_assert(sizeof(SERVICE_STATUS) == kStatusWords * 4);
void EncodeStatus(const SERVICE_STATUS& s, BYTE* out);
SERVICE_STATUS DecodeStatus(const BYTE* in);

// Bounds of the waits on another process.
inline constexpr int kStartTimeoutMs = 30000;    // the program's dispatcher to connect
inline constexpr int kControlTimeoutMs = 30000;  // the control handler to return
inline constexpr int kExitWaitMs = 5000;         // a stopped service's process to end

// The control channel: a controller connects to "<name>.ctl", sends one
// request and reads one reply; both ends use these definitions.
// Little-endian: "KCTL", the control.
struct ControlRequest {
  static constexpr std::uint32_t kMagic = 0x4C54434B;  // "KCTL"
  static constexpr size_t kSize = 8;
  using Bytes = std::array<BYTE, kSize>;

  DWORD control = 0;

  Bytes Encode() const;
  // Nothing when the bytes are not a request.
  static std::optional<ControlRequest> Decode(const Bytes& in);
};

// Little-endian: the result of the control (0 or a Win32 error), then the
// service's status after it (SERVICE_STATUS, seven words).
struct ControlReply {
  static constexpr size_t kSize = 4 + kStatusWords * 4;
  using Bytes = std::array<BYTE, kSize>;

  DWORD result = 0;
  SERVICE_STATUS status{};

  Bytes Encode() const;
  static ControlReply Decode(const Bytes& in);
};

// Status file record (little-endian).
inline constexpr std::uint32_t kStatusMagic = 0x5356534B;  // "KSVS"
inline constexpr std::uint32_t kStatusVersion = 1;
inline constexpr size_t kStatusRecordSize = 12 + kStatusWords * 4;  // magic, version, pid, SERVICE_STATUS

struct StatusRecord {
  DWORD pid = 0;
  SERVICE_STATUS status{};
};

using ktr::bytes::GetLe32;
using ktr::bytes::PutLe32;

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

// Definitions in the registry.
struct Definition {
  std::u16string name;  // as created
  std::u16string displayName;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::u16string imagePath;
  std::u16string objectName;
  // "DeleteFlag": deleted while its process ran; the definition goes when
  // the process has ended.
  bool markedForDelete = false;
};
// The name as it was created (names compare without regard to case), or nothing.
std::optional<std::u16string> CanonicalName(std::u16string_view name);
// 0, ERROR_SERVICE_DOES_NOT_EXIST or a registry error.
DWORD LoadDefinition(std::u16string_view name, Definition* out);
// 0, ERROR_SERVICE_EXISTS or a registry error.
DWORD StoreNewDefinition(const Definition& def);
DWORD RemoveDefinition(std::u16string_view name);
// Marks the definition for deletion ("DeleteFlag" 1).
DWORD MarkForDelete(std::u16string_view name);
// Removes a definition marked for deletion, with the service's files, once no
// process of it lives and no start is under way; true when it was removed.
bool FinishDeletion(std::u16string_view name);

bool ValidServiceName(std::u16string_view name);
// Service and machine names compare without regard to the case of ASCII letters.
bool SameName(std::u16string_view a, std::u16string_view b);

}  // namespace ktr::service::detail
