/*
 * Computes SHA-1 digests through OpenSSL's EVP interface and writes bytes as hexadecimal text. A
 * Sha1 owns one EVP context: the constructor starts it, Update feeds it, and Final takes the
 * digest and starts it again. An OpenSSL failure becomes a std::runtime_error.
 */
#include "platform/base/sha1.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace ktr {

struct Sha1::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

  void Start() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
      throw std::runtime_error("SHA-1 digest is not available");
    }
  }
};

Sha1::Sha1() : context_(std::make_unique<Context>()) { context_->Start(); }
// Defaulted here because unique_ptr can delete a Context only where that type is complete.
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::Update(std::span<const std::byte> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-1 update failed");
  }
}

Sha1Digest Sha1::Final() {
  Sha1Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-1 final failed");
  }
  // A finished EVP context takes no more data until it is initialised again.
  context_->Start();
  return digest;
}

Sha1Digest Sha1Of(std::span<const std::byte> data) {
  Sha1 sha;
  sha.Update(data);
  return sha.Final();
}

Sha1Digest Sha1Of(std::string_view data) { return Sha1Of(std::as_bytes(std::span(data.data(), data.size()))); }

std::string ToHex(std::span<const std::byte> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    auto v = std::to_integer<unsigned>(b);
    // High half first: 0xA5 becomes "a5".
    text.push_back(kHex[v >> 4]);
    text.push_back(kHex[v & 15]);
  }
  return text;
}

}  // namespace ktr
