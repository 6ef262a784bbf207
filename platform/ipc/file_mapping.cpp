/*
 * Shares memory by name through a POSIX shared-memory object paired with a lock file, where the
 * held lock, not the object's existence, decides whether a name is alive. A creator takes the
 * lock, makes and sizes the object, and keeps the lock until it closes; openers test the lock
 * before they touch the object. Views are mapped from the descriptor but hold their own mapping,
 * so they outlast the handle. Cleanup relies on the same rule: an object whose lock can be taken
 * has lost its creator.
 */
#include "platform/ipc/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"

namespace fs = std::filesystem;

namespace ktr {
namespace {

// Both names are built from one key, which lets the stale sweep work back from an object's file
// name to the lock that guards it.
struct MappingNames {
  std::string shm;     // the shared-memory object
  fs::path lockFile;   // held by the creator
};

fs::path MappingDir() { return RuntimeDir() / "mapping"; }

// A mapping's object is "/ktr.<root tag>.<key>", its creator's lock file
// "<key>.lock", where the key is "<scope>.<escaped name>".
MappingNames NamesOfKey(const std::string& key) {
  return {"/ktr." + ipc::RootTag() + "." + key, MappingDir() / (key + ".lock")};
}

MappingNames NamesOf(std::string_view name) {
  const ipc::ScopedName scoped = ipc::SplitScope(name);
  return NamesOfKey(scoped.scope + "." + ipc::EscapeName(scoped.rest));
}

}  // namespace

MappedView::~MappedView() {
  if (data_) ::munmap(data_, size_);
}

// The members start out null, so the assignment finds no view of its own to unmap and just takes
// over the other's.
MappedView::MappedView(MappedView&& other) noexcept { *this = std::move(other); }

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool MappedView::Flush() {
  if (!data_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (::msync(data_, size_, MS_SYNC) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

FileMapping::FileMapping(FileMapping&& other) noexcept { *this = std::move(other); }

// Closes this mapping first, which also gives up its name if it was the creator. The object's name
// and the creator's lock must move together, since Close needs the one to act on the other.
FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
    writable_ = other.writable_;
    shmName_ = std::move(other.shmName_);
    creator_ = std::move(other.creator_);
  }
  return *this;
}

FileMapping FileMapping::Create(std::string_view name, size_t size) {
  FileMapping m;
  if (name.empty() || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return m;
  }
  const MappingNames names = NamesOf(name);
  if (!ipc::EnsureDir(names.lockFile.parent_path(), 0700)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return m;
  }
  // The lock comes before any work on the object: the clearing of a leftover object below is only
  // right while no other creator can hold the name.
  if (DWORD err = m.creator_.Acquire(names.lockFile); err != ERROR_SUCCESS) {
    SetLastError(err);
    return m;
  }
  UniqueFd fd(::shm_open(names.shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    // We hold the creator's lock, so the one who made this name has died.
    ::shm_unlink(names.shm.c_str());
    fd.reset(::shm_open(names.shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  if (!fd) {
    // The error is read before the lock is released and set after it, so that the clean-up cannot
    // replace it.
    DWORD err = WinErrorFromErrno(errno);
    m.creator_.Release();
    SetLastError(err);
    return m;
  }
  // A new object has no bytes; growing it here gives it its size, filled with zeros. A size too
  // large for the system comes back as EFBIG or EINVAL and is reported as lack of memory.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    DWORD err = errno == EFBIG || errno == EINVAL ? ERROR_NOT_ENOUGH_MEMORY : WinErrorFromErrno(errno);
    fd.reset();
    ::shm_unlink(names.shm.c_str());
    m.creator_.Release();
    SetLastError(err);
    return m;
  }
  m.fd_ = std::move(fd);
  m.size_ = size;
  m.writable_ = true;
  m.shmName_ = names.shm;
  SetLastError(ERROR_SUCCESS);
  return m;
}

FileMapping FileMapping::Open(std::string_view name, MapAccess access) {
  FileMapping m;
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return m;
  }
  const MappingNames names = NamesOf(name);
  // A name whose creator is gone no longer exists, even if its memory does.
  if (!ipc::CreatorLock::IsHeld(names.lockFile)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return m;
  }
  const bool write = access == MapAccess::Write;
  UniqueFd fd(::shm_open(names.shm.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0));
  if (!fd) {
    SetLastErrorFromErrno(errno);
    return m;
  }
  struct stat st {};
  // The opener is not told the size, so it is read from the object: one created with 10000 bytes
  // reports 10000, not a whole number of pages.
  if (::fstat(fd.get(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return m;
  }
  m.fd_ = std::move(fd);
  m.size_ = static_cast<size_t>(st.st_size);
  m.writable_ = write;
  SetLastError(ERROR_SUCCESS);
  return m;
}

MappedView FileMapping::Map(MapAccess access, size_t offset, size_t length) const {
  MappedView v;
  if (!fd_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return v;
  }
  const bool write = access == MapAccess::Write;
  if (write && !writable_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return v;
  }
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Testing the offset against the size first keeps the subtraction from wrapping around. With
  // 4096-byte pages and a size of 10000, offset 8192 leaves 1808 bytes: a length of 1808 passes,
  // 1809 fails, and 0 becomes 1808.
  if (offset % page != 0 || offset >= size_ || length > size_ - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return v;
  }
  if (length == 0) length = size_ - offset;
  void* p = ::mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_.get(),
                   static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return v;
  }
  v.data_ = p;
  v.size_ = length;
  return v;
}

// The object's name must go while the lock is still held; released first, the lock could pass to a
// new creator whose fresh object would then be unlinked. An opener holds no lock and leaves the
// name alone.
void FileMapping::Close() {
  fd_.reset();
  if (creator_.Held()) {
    ::shm_unlink(shmName_.c_str());
    creator_.Release();
  }
  shmName_.clear();
  size_ = 0;
}

size_t RemoveStaleFileMappings() {
  size_t removed = 0;
  // The directory lists objects without the leading slash that shm_open takes. The closing dot
  // keeps a root tag from matching a longer one that begins with it.
  const std::string prefix = "ktr." + ipc::RootTag() + ".";
  std::error_code ec;
  // Shared memory objects live in /dev/shm on Linux.
  for (auto it = fs::directory_iterator("/dev/shm", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.rfind(prefix, 0) != 0) continue;
    const MappingNames names = NamesOfKey(file.substr(prefix.size()));
    // Taking the creator's lock proves the creator gone and keeps a new
    // creator out while the object goes.
    ipc::CreatorLock lock;
    if (lock.Acquire(names.lockFile) != ERROR_SUCCESS) continue;
    if (::shm_unlink(names.shm.c_str()) == 0) ++removed;
    lock.Release();
  }
  // Lock files of creators that died before making their object.
  for (auto it = fs::directory_iterator(MappingDir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".lock") continue;
    ipc::CreatorLock lock;
    if (lock.Acquire(it->path()) == ERROR_SUCCESS) lock.Release();
  }
  return removed;
}

}  // namespace ktr
