#include <gtest/gtest.h>

#include <vector>

#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "platform/base/error.h"

namespace zt4k {
namespace {

using Bytes = std::vector<BYTE>;
constexpr const char* kName = "\\\\.\\mailslot\\zt4kklor\\svc_msgctl.007";

class SvcMslot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KLOR_CreateMailslot(kName, 0, &read_), 0u);
    ASSERT_EQ(KLOR_OpenMailslot(kName, &write_), 0u);
  }
  void TearDown() override {
    KLOR_CloseMailslot(write_);
    KLOR_CloseMailslot(read_);
  }
  Bytes Next() {
    Bytes buf(256);
    DWORD got = 0;
    EXPECT_EQ(KLOR_ReadMailslot(read_, buf.data(), static_cast<DWORD>(buf.size()), &got), 0u);
    buf.resize(got);
    return buf;
  }
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

TEST_F(SvcMslot, WriteBuildsTheHeaderInABlockOrTheCallersBuffer) {
  const Bytes payload = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(MscpMslotWrite(write_, {}, 0x1080, 0, 16, 48, payload), 0u);
  EXPECT_EQ(Next(), (Bytes{0x13, 0, 0, 0, 0x80, 0x10, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 3, 0, 0xAA, 0xBB, 0xCC}));

  ASSERT_EQ(MscpMslotWrite(write_, {}, 0xFFFE, 0, 2, 16, {}), 0u);
  EXPECT_EQ(Next(), (Bytes{0x10, 0, 0, 0, 0xFE, 0xFF, 0, 0, 2, 0, 0x10, 0, 0, 0, 0, 0})) << "payload 0: exactly 16 bytes";

  Bytes build(64, 0xEE);
  build[16] = 7;  // the payload already behind the header
  build[17] = 8;
  ASSERT_EQ(MscpMslotWrite(write_, build, 2, 0, 16, 2, std::span<const BYTE>(build.data() + 16, 2)), 0u);
  EXPECT_EQ(Next(), (Bytes{0x12, 0, 0, 0, 2, 0, 0, 0, 0x10, 0, 2, 0, 0, 0, 2, 0, 7, 8}));

  Bytes small(17);
  EXPECT_EQ(MscpMslotWrite(write_, small, 2, 0, 16, 2, payload), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MscpMslotWrite(write_, {}, 2, 0, 16, 2, Bytes(0xFFF0)), ERROR_INVALID_PARAMETER);
}

TEST_F(SvcMslot, ReadsIntoABufferOrAnAllocatedBlockAndDrainsWithoutWaiting) {
  LPVOID block = nullptr;
  DWORD size = 0, waiting = 5;
  EXPECT_EQ(MscpMslotRead2(read_, &block, &size, &waiting), 0u);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(block, nullptr);

  ASSERT_EQ(MscpMslotWrite(write_, {}, 0x2011, 0, 16, 32, Bytes(16, 1)), 0u);
  ASSERT_EQ(MscpMslotWrite(write_, {}, 0x2011, 0, 16, 32, Bytes(16, 2)), 0u);
  ASSERT_EQ(MscpMslotRead2(read_, &block, &size, &waiting), 0u);
  EXPECT_EQ(waiting, 2u);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(static_cast<const BYTE*>(block)[16], 1);
  GlobalFree(block);

  BYTE buf[64];
  LPVOID given = buf;
  size = sizeof buf;
  ASSERT_EQ(MscpMslotRead(read_, &given, &size), 0u);
  EXPECT_EQ(given, buf);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(buf[16], 2);
  size = sizeof buf;
  EXPECT_EQ(MscpMslotRead(read_, &given, &size), ERROR_SEM_TIMEOUT);
}

// A writer kept open sends each message to the reader that holds the name
// now, as a writer opened for each message would: in order while the reader
// stays, to a new reader of the name once the old one has gone, and not at
// all (ERROR_FILE_NOT_FOUND) when nobody holds it.
TEST(SvcMslotWriterCache, KeepsItsWritersAndFollowsTheReaderOfTheName) {
  constexpr const char* kOther = "\\\\.\\mailslot\\zt4kklor\\svc_msgctl.008";
  constexpr const char* kThird = "\\\\.\\mailslot\\zt4kklor\\svc_msgctl.009";
  auto next = [](HANDLE read) {
    Bytes buf(256);
    DWORD got = 0;
    if (KLOR_ReadMailslot(read, buf.data(), static_cast<DWORD>(buf.size()), &got) != 0) return Bytes{};
    buf.resize(got);
    return buf;
  };
  HANDLE read = nullptr, other = nullptr, third = nullptr;
  ASSERT_EQ(KLOR_CreateMailslot(kName, 0, &read), 0u);
  ASSERT_EQ(KLOR_CreateMailslot(kOther, 0, &other), 0u);
  ASSERT_EQ(KLOR_CreateMailslot(kThird, 0, &third), 0u);
  MslotWriterCache cache(2);
  for (BYTE i = 1; i <= 3; ++i) ASSERT_EQ(cache.Write(kName, Bytes{i, i}), 0u);
  EXPECT_EQ(cache.OpenCount(), 1u);
  for (BYTE i = 1; i <= 3; ++i) EXPECT_EQ(next(read), (Bytes{i, i}));

  // The least recently used writer makes room for a third name.
  ASSERT_EQ(cache.Write(kOther, Bytes{8}), 0u);
  ASSERT_EQ(cache.Write(kName, Bytes{4}), 0u);
  ASSERT_EQ(cache.Write(kThird, Bytes{9}), 0u);
  EXPECT_EQ(cache.OpenCount(), 2u);
  EXPECT_EQ(next(other), Bytes{8});
  EXPECT_EQ(next(read), Bytes{4});
  EXPECT_EQ(next(third), Bytes{9});

  // The reader goes and another takes the name: the next message is the new one's.
  KLOR_CloseMailslot(read);
  ASSERT_EQ(KLOR_CreateMailslot(kName, 0, &read), 0u);
  ASSERT_EQ(cache.Write(kName, Bytes{5}), 0u);
  EXPECT_EQ(next(read), Bytes{5});

  // Nobody holds the name: the write fails as an open would, and keeps no writer.
  KLOR_CloseMailslot(read);
  EXPECT_EQ(cache.Write(kName, Bytes{6}), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(cache.OpenCount(), 1u);
  cache.Clear();
  EXPECT_EQ(cache.OpenCount(), 0u);
  KLOR_CloseMailslot(other);
  KLOR_CloseMailslot(third);
}

}  // namespace
}  // namespace zt4k
