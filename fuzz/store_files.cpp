// The message store's four files as the service reads them back at its
// start, whatever they hold (a crash, a full disk, another program): the
// open with its checks and its rebuilding of damaged files around what can
// still be read, then every look-up over what it kept (the message list in
// both directions, the detail, the requester lists) and a message stored
// and answered. The open never fails on what the files hold, what it kept
// reads as a whole store (every record number once), and a second open
// finds nothing damaged.
//
// Input: u8 the setting (MsgMngFileSize 2 to 9 KB: 1 to 6 messages), then
// for wmsgix, wmsginf, wmreqinf and wmuuid in turn a piece (u16 length and
// bytes; a length of 0xFFFF leaves the file out).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_store.h"
#include "Mon-srv/Zt4kmmng/svc_store_query.h"
#include "Mon-srv/Zt4kmmng/tests/store_test_data.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "platform/base/paths.h"

namespace {

using namespace zt4k;
namespace fs = std::filesystem;

constexpr const char* kLogPath = "C:\\KTR\\SvcLog";
const char* const kFiles[] = {kStoreIndexFile, kStoreInfoFile, kStoreReqFile, kStoreIdentityFile};

const fs::path& Folder() {
  static const fs::path folder = [] {
    ktr::fuzz::Root();
    const fs::path f = ktr::MapWindowsPath(kLogPath);
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

// Every record number once, each record within its size, the header's offsets within the index.
void CheckWhole(const MsgStore& s) {
  const DWORD n = s.Capacity();
  FUZZ_CHECK(n >= 1 && n <= 6);
  std::vector<int> records(n + 1);
  for (DWORD i = 0; i < n; ++i) {
    const MsgIndexEntry e = s.Entry(i);
    FUZZ_CHECK(e.recordNumber >= 1 && e.recordNumber <= n);
    FUZZ_CHECK(records[e.recordNumber]++ == 0);
    FUZZ_CHECK(s.Record(e.recordNumber).size() <= kMaxRecordData);
  }
  const StoreHeader h = s.Header();
  FUZZ_CHECK(h.capacity == n && h.newestOffset <= (n - 1) * kIndexEntrySize);
}

// Every look-up answers with a whole MSCP packet of its kind.
void CheckAnswer(const std::vector<BYTE>& packet, WORD sub) {
  ktr::mscp::MscpHeader h;
  FUZZ_CHECK(ktr::mscp::MscpGetHeader(packet, h) == 0);
  FUZZ_CHECK(h.command == 3 && h.subCommand == sub);
  FUZZ_CHECK(packet.size() <= 12288);  // the session's send area
}

void Query(const MsgStore& s, const StoreSession& session, const StoreQuerySettings& settings) {
  for (DWORD first : {0u, 1u, 3u}) {
    CheckAnswer(GetMsgList(s, session, MsgListRequest{6, first, 0, 0}, settings), 0x1000);
    CheckAnswer(GetMsgList(s, session, MsgListRequest{1000, first, 1, 0}, settings), 0x1000);
  }
  for (DWORD i = 0; i < s.Capacity(); ++i)
    CheckAnswer(GetMsgDetail(s, session, s.Entry(i).messageId, settings), 0x1001);
  CheckAnswer(GetReqHostList(s, session, settings), 0x2000);
  CheckAnswer(GetOwnReqHost(s, "fuzzsender"), 0x2001);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = Folder();
  ktr::fuzz::Input in(data, size);
  const DWORD setting = 2 + in.U8() % 8;
  for (const char* name : kFiles) {
    const WORD length = in.U16();
    fs::remove(folder / name);
    if (length == 0xFFFF) continue;
    const auto bytes = in.Bytes(length);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  {
    MsgStore s;
    DWORD step = 0, error = 0;
    FUZZ_CHECK(s.Open(kLogPath, setting, "fuzzhost", step, error));
    CheckWhole(s);
    StoreSession session;
    session.clientAddress = session.ownAddress = 0x7F000001;
    for (const DWORD clientEnv : {10u, 0x30u}) {
      Query(s, session, StoreQuerySettings{clientEnv, 0});
      session.queryKind = true;
    }
    session.adminFlag = true;
    session.userName = "alice";
    Query(s, session, StoreQuerySettings{10, 0});
    StoreBlock b = Block(77, kKindWantsAnswer, "fuzzsender");
    DWORD storeError = 0;
    if (s.StoreMsg(nullptr, 0x7F000001, 0x7F000001, b, storeError)) {
      std::array<BYTE, 32> answer{};
      answer[17] = 1;
      FUZZ_CHECK(s.StoreMsgAnswered(answer, b));
    } else {
      FUZZ_CHECK(storeError == kStoreFull);
    }
    CheckWhole(s);
  }
  MsgStore again;
  DWORD step = 0, error = 0;
  FUZZ_CHECK(again.Open(kLogPath, setting, "fuzzhost", step, error));
  FUZZ_CHECK(!again.Damage());
  CheckWhole(again);
  return 0;
}
