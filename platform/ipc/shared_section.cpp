/*
 * Maps a named file of the runtime folder into memory as shared pages. Open keeps its descriptor
 * just long enough to lock, size, map and perhaps fill the file; after that the mapping alone
 * carries the data, and Close unmaps it. Moving hands the mapping over and empties the source, so
 * one object at a time unmaps it.
 */
#include "platform/ipc/shared_section.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/ipc/object_names.h"

namespace ktr {

SharedSection::~SharedSection() { Close(); }

SharedSection::SharedSection(SharedSection&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// The old mapping goes first, or its address would be lost. On a self-move that would unmap the
// very pages to keep.
SharedSection& SharedSection::operator=(SharedSection&& other) noexcept {
  if (this != &other) {
    Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SharedSection::Close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

SharedSection SharedSection::Open(std::string_view name, std::size_t size,
                                  const std::function<void(std::span<std::byte>)>& initialise) {
  SharedSection s;
  const std::filesystem::path dir = RuntimeDir() / "sections";
  if (size == 0 || !ipc::EnsureDir(dir, 01777)) {
    SetLastError(size == 0 ? 87 : 5);
    return s;
  }
  const std::filesystem::path file = dir / ipc::EscapeName(name);
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) {
    SetLastErrorFromErrno(errno);
    return s;
  }
  ::fchmod(fd.get(), 0666);
  if (::flock(fd.get(), LOCK_EX) != 0) {
    SetLastErrorFromErrno(errno);
    return s;
  }
  struct stat st {};
  // Read before ftruncate gives the file a size: a later opener finds it non-empty and skips
  // `initialise`.
  const bool fresh = ::fstat(fd.get(), &st) == 0 && st.st_size == 0;
  // A file grows but is not shrunk: opened with 4096, one of 8192 bytes keeps its size and its
  // first 4096 are mapped.
  if ((fresh || static_cast<std::size_t>(st.st_size) < size) && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    SetLastErrorFromErrno(errno);
    return s;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return s;
  }
  s.data_ = p;
  s.size_ = size;
  if (fresh && initialise) initialise(s.Data());
  ::flock(fd.get(), LOCK_UN);
  return s;
}

}  // namespace ktr
