// A data section shared by every process of a system root that opens it by
// name, as a library's shared data section is shared by every process that
// loads the library. It is a file in the root's runtime folder, made and
// filled with its initial bytes by the first opener (under a lock, so that
// no opener sees it half made), and open to every account (mode 0666), as
// such a section is to every process on the machine.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/base/types.h"
#include "platform/base/unique_fd.h"

namespace ktr {

class SharedSection {
 public:
  SharedSection() = default;
  ~SharedSection();
  SharedSection(SharedSection&& other) noexcept;
  SharedSection& operator=(SharedSection&& other) noexcept;
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // `initialise` fills a new section. Invalid on failure, with the last error.
  static SharedSection Open(std::string_view name, std::size_t size,
                            const std::function<void(std::span<std::byte>)>& initialise);
  bool Valid() const { return data_ != nullptr; }
  std::span<std::byte> Data() const { return {static_cast<std::byte*>(data_), size_}; }

 private:
  void Close();
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ktr
