/*
 * Checks SHA-1 digests, taken whole and in pieces, and the conversions of a UUID between its
 * fields, memory, network bytes and text. The UUID tests use both the ktr helpers and the
 * Win32-style RPC calls, whose returned strings the caller must free.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/sha1.h"
#include "platform/base/uuid.h"

namespace {

TEST(Sha1, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The last input is 56 bytes long, so the padding byte and the 8-byte length no longer fit in
  // its 64-byte block and a second block is needed.
  for (const auto& c : std::vector<Case>{
           {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
           {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ktr::ToHex(ktr::Sha1Of(c.input)), c.digest);
  }
}

TEST(Sha1, MillionAIncrementallyAndStartsOverAfterFinal) {
  ktr::Sha1 sha;
  const std::string chunk(1000, 'a');
  // 1000 is not a multiple of 64: 40 bytes are left after the first chunk, and they must carry
  // over into the next Update.
  for (int i = 0; i < 1000; ++i) sha.Update(chunk);
  EXPECT_EQ(ktr::ToHex(sha.Final()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // Uneven pieces give the same digest as one piece.
  sha.Update("a");
  // An empty piece must leave the running state as it was. The digest below also depends on Final
  // having reset the object, or the million letters would still count.
  sha.Update("");
  sha.Update("bc");
  EXPECT_EQ(ktr::ToHex(sha.Final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Uuid, LayoutTextAndNetworkOrder) {
  UUID u{};
  ASSERT_EQ(ktr::UuidFromString(std::string_view("00112233-4455-6677-8899-AABBCCDDEEFF"), u), RPC_S_OK);
  EXPECT_EQ(u.Data1, 0x00112233u);
  EXPECT_EQ(u.Data2, 0x4455);
  EXPECT_EQ(u.Data3, 0x6677);
  // In memory the first three fields are little-endian, while the last eight bytes stand in text
  // order.
  const unsigned char memory[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::memcmp(&u, memory, 16), 0);
  auto wire = ktr::UuidToWire(u);
  // Network order follows the text, so byte i is i times 0x11; byte 4 is 0x44, where memory has
  // 0x55.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(std::to_integer<int>(wire[i]), i * 0x11) << i;
  EXPECT_EQ(ktr::UuidFromWire(wire), u);
  // The input had capital digits, but the text comes out in small letters.
  EXPECT_EQ(ktr::UuidToString(u), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(ktr::UuidToWideString(u), u"00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Uuid, CreatedIdsAreDistinctAndRoundTripThroughText) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    UUID u{};
    ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
    RPC_CSTR text = nullptr;
    ASSERT_EQ(UuidToStringA(&u, &text), RPC_S_OK);
    // Copied because the set outlives text, which is freed below.
    std::string s(reinterpret_cast<char*>(text));
    EXPECT_EQ(s.size(), 36u);
    UUID back{};
    EXPECT_EQ(UuidFromStringA(text, &back), RPC_S_OK);
    EXPECT_EQ(back, u);
    RpcStringFreeA(&text);
    // Freeing also clears the caller's pointer, so it cannot be used or freed again by mistake.
    EXPECT_EQ(text, nullptr);
    RPC_WSTR wide = nullptr;
    ASSERT_EQ(UuidToStringW(&u, &wide), RPC_S_OK);
    UUID backWide{};
    EXPECT_EQ(UuidFromStringW(wide, &backWide), RPC_S_OK);
    EXPECT_EQ(backWide, u);
    RpcStringFreeW(&wide);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
  UUID nil{};
  nil.Data1 = 7;
  // Null text is accepted and means the nil id. Data1 is set to 7 beforehand so that a call which
  // wrote nothing would show.
  EXPECT_EQ(UuidFromStringA(nullptr, &nil), RPC_S_OK);
  EXPECT_EQ(nil, UUID{});
}

TEST(Uuid, BadTextIsRejectedAndLeavesTheIdAlone) {
  // Several of these have the right 36 characters, such as the one with a hyphen moved by one
  // place, the 0x prefix and the final g, so a length check alone would let them through.
  for (const char* bad : {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899-aabbccddeeff0",
                          "{00112233-4455-6677-8899-aabbccddeeff}", "0011223-34455-6677-8899-aabbccddeeff",
                          "00112233-4455-6677-8899-aabbccddeefg", "00112233 4455-6677-8899-aabbccddeeff",
                          "00112233-4455-6677-8899-aabbccddee-f", "0x112233-4455-6677-8899-aabbccddeeff"}) {
    SCOPED_TRACE(bad);
    UUID u{};
    // A nonzero start shows whether a failed parse clears the id or fills part of it.
    u.Data1 = 0x12345678;
    UUID before = u;
    EXPECT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(bad)), &u), RPC_S_INVALID_STRING_UUID);
    EXPECT_EQ(u, before);
  }
}

}  // namespace
