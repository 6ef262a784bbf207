// SHA-1 digests (the system names recovery files after them).
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ktr {

using Sha1Digest = std::array<std::byte, 20>;

// An incremental digest: Update any number of times, then Final once.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;

  void Update(std::span<const std::byte> data);
  void Update(std::string_view data) { Update(std::as_bytes(std::span(data.data(), data.size()))); }
  // The digest of everything given since construction; the object starts over afterwards.
  Sha1Digest Final();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha1Digest Sha1Of(std::span<const std::byte> data);
Sha1Digest Sha1Of(std::string_view data);

// Two lower-case hexadecimal digits a byte.
std::string ToHex(std::span<const std::byte> bytes);

}  // namespace ktr
