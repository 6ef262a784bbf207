// Named shared memory: the system's named file mappings.
//
// A name is "Global\<name>" (one per machine), "Local\<name>" or a bare name
// (one per logon session; here the user account). A creator makes a new
// mapping of a given size: a name that is alive already fails with
// ERROR_ALREADY_EXISTS and is never reused. Others open it by name while its
// creator keeps it; the name goes when the creator closes it or dies (a name
// left by a dead creator is cleared by the next creator).
#pragma once
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/types.h"
#include "platform/ipc/object_names.h"

namespace ktr {

enum class MapAccess { Read, Write };

// A mapped view of a mapping; unmapped on destruction.
class MappedView {
 public:
  MappedView() = default;
  ~MappedView();
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  bool Valid() const { return data_ != nullptr; }
  std::span<std::byte> Data() const { return {static_cast<std::byte*>(data_), size_}; }
  // Writes the view's pages through (msync); false with the last error.
  bool Flush();

 private:
  friend class FileMapping;
  void* data_ = nullptr;
  size_t size_ = 0;
};

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping() { Close(); }
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // A new zero-filled mapping of `size` bytes, read-write, for this
  // account only. Invalid on failure, with the last error:
  // ERROR_ALREADY_EXISTS (183) when the name is alive, 87 for an empty name
  // or a size of 0.
  static FileMapping Create(std::string_view name, size_t size);
  // Opens a live mapping; ERROR_FILE_NOT_FOUND (2) when there is none,
  // ERROR_ACCESS_DENIED (5) when this account may not open it so.
  static FileMapping Open(std::string_view name, MapAccess access);

  bool Valid() const { return fd_.valid(); }
  size_t Size() const { return size_; }
  bool IsCreator() const { return creator_.Held(); }

  // Maps `length` bytes from `offset` (a multiple of the page size; a length
  // of 0 maps to the end). Invalid on failure, with the last error (5 for a
  // write view of a mapping opened for reading, 87 for a bad range).
  MappedView Map(MapAccess access, size_t offset = 0, size_t length = 0) const;

  // Closes the handle; a creator's close removes the name. Views stay usable.
  void Close();

 private:
  UniqueFd fd_;
  size_t size_ = 0;
  bool writable_ = false;
  std::string shmName_;
  ipc::CreatorLock creator_;
};

// Removes the mappings of this system root whose creators have died (their
// names are gone already; this frees their memory). The number removed.
size_t RemoveStaleFileMappings();

}  // namespace ktr
