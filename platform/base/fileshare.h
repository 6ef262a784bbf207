// Files opened with Windows access rights, share modes and dispositions.
//
// Every open of a file through this helper declares what it does (read,
// write, delete) and what it lets others do; an open that an existing open's
// sharing forbids, or whose own sharing forbids what an existing open does,
// fails with ERROR_SHARING_VIOLATION (32), between processes and between two
// opens in one process alike. The convention is advisory: it holds among the
// system's processes, which all open shared files through here. The state
// lives in open-file-description locks on a lock file per file (in the
// runtime folder of the system root), so an open's claims end when it is
// closed or its process dies.
#pragma once
#include <cstddef>
#include <filesystem>
#include <span>

#include "platform/base/types.h"
#include "platform/base/unique_fd.h"

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD DELETE = 0x00010000u;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

namespace ktr {

// Who may open a file that an open creates: every account (as far as the
// umask lets), or the creating account alone (mode 0600), for files that hold
// what is nobody else's to read (print data, operator messages).
enum class NewFileAccess { AnyAccount, OwnerOnly };

// The waits of the system's retries on a sharing violation.
inline constexpr DWORD kShareRetryIntervalMs = 10;

class SharedFile {
 public:
  SharedFile() = default;
  ~SharedFile() { Close(); }
  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // Opens (POSIX path: map Windows paths with MapWindowsPath first). An open
  // that can change the file (write or delete access, or a disposition that
  // creates or empties it) follows no symbolic link: neither the file's own
  // name nor, inside the system root, a folder on the way from the root
  // (ERROR_CANT_ACCESS_FILE, 1920); a file is read through a link as through
  // its name. An empty path (a Windows path that MapWindowsPath refused) is
  // ERROR_BAD_PATHNAME (161). Returns
  // ERROR_SUCCESS or the Windows error, which is also the thread's last error;
  // after a successful CREATE_ALWAYS or OPEN_ALWAYS of a file that existed the
  // last error is ERROR_ALREADY_EXISTS (183). Errors: 2 file missing, 3 folder
  // missing, 5 a folder or no permission, 32 sharing violation, 80 CREATE_NEW
  // of an existing file, 87 bad disposition or TRUNCATE_EXISTING without write
  // access. A CREATE_ALWAYS or TRUNCATE_EXISTING that meets a sharing
  // violation leaves the file as it was. The file is closed first if open.
  DWORD Open(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
             NewFileAccess created = NewFileAccess::AnyAccount);
  void Close();
  bool IsOpen() const { return fd_.valid(); }
  explicit operator bool() const { return IsOpen(); }
  // The descriptor, for mapping the file into memory; owned by this object.
  int Descriptor() const { return fd_.get(); }

  // As ReadFile: bytesRead < buffer size only at the end of the file.
  DWORD Read(std::span<std::byte> buffer, DWORD& bytesRead);
  // As WriteFile: all of data, or an error.
  DWORD Write(std::span<const std::byte> data, DWORD& bytesWritten);
  // As Write at `offset` in one call, the file position left as it was.
  DWORD WriteAt(ULONGLONG offset, std::span<const std::byte> data, DWORD& bytesWritten);
  // As SetFilePointerEx: method FILE_BEGIN, FILE_CURRENT or FILE_END; a
  // position before the start gives ERROR_NEGATIVE_SEEK (131).
  DWORD Seek(LONGLONG distance, DWORD method, ULONGLONG* newPosition = nullptr);
  DWORD Size(ULONGLONG& size) const;
  // As SetEndOfFile: the file ends at the current position.
  DWORD SetEnd();
  DWORD Flush();

 private:
  void Release();

  UniqueFd fd_;
  UniqueFd lockFd_;
  DWORD access_ = 0;
  std::filesystem::path lockPath_;
};

// Opens, and while the open fails with a sharing violation waits retryMs and
// tries again, as long as the waits add up to no more than totalMs (the waits
// are counted, not the time measured: 30,000 ms at 10 ms is 3,000 retries). Returns the last result; waited (if given)
// receives the sum of the waits.
DWORD OpenSharedRetry(SharedFile& file, const std::filesystem::path& path, DWORD access, DWORD share,
                      DWORD disposition, DWORD retryMs, DWORD totalMs, DWORD* waited = nullptr);

// Deletes the file unless an open forbids it (32): an open that does not
// share deletion.
DWORD DeleteSharedFile(const std::filesystem::path& path);

}  // namespace ktr
