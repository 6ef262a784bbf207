// The message store: every message delivered to a client session is kept in
// four files in the LogPath folder ("wmsgix", "wmsginf", "wmreqinf",
// "wmuuid"), so that clients can list the messages of the past, read one in
// detail, list the hosts that sent them and learn how each was answered, also
// after a restart. The store is a ring of a fixed number of messages; a new
// message overwrites the oldest one that no longer waits for an answer.
//
// Every number in the files is little-endian; the records are encoded and
// decoded field by field below. The files stay open while the store is open;
// each change is written through to its file at once (only the bytes
// touched), so a crash of the service loses nothing already stored.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Mon-srv/msgfmt/mscp.h"
#include "Mon-srv/msgfmt/msg_store.h"
#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/types.h"
#include "platform/base/uuid.h"

namespace zt4k {

inline constexpr const char* kStoreIndexFile = "wmsgix";
inline constexpr const char* kStoreInfoFile = "wmsginf";
inline constexpr const char* kStoreReqFile = "wmreqinf";
inline constexpr const char* kStoreIdentityFile = "wmuuid";

using ktr::msg::kStoreHeaderSize;
using ktr::msg::kIndexEntrySize;
using ktr::msg::kMsgRecordSize;
inline constexpr std::size_t kTableHeaderSize = 32;
inline constexpr std::size_t kReqHostEntrySize = 80;
inline constexpr std::size_t kIdentityEntrySize = 160;
inline constexpr std::size_t kBytesPerMessage = 1344;  // one message in all four files
inline constexpr std::size_t kDataHeadSize = 12;
inline constexpr std::size_t kMaxRecordData = kMsgRecordSize - 4;
inline constexpr std::size_t kReqHostNameSize = 64;
inline constexpr std::size_t kIdentityNameChars = 64;
// Record numbers are 16 bits wide.
inline constexpr DWORD kMaxStoreCapacity = 0xFFFF;

using ktr::msg::kStoreVersion;
inline constexpr BYTE kEntryInUse = 0x80;
inline constexpr BYTE kEntryPending = 0x01;
inline constexpr WORD kKindWantsAnswer = 0;
inline constexpr WORD kKindNotice = 1;
// Reply codes of the answers the service makes itself.
inline constexpr BYTE kReplyForUser = 8;
inline constexpr BYTE kReplyWithdrawn = 9;
inline constexpr BYTE kReplyClosed = 11;
// Store error: every entry waits for its answer.
inline constexpr DWORD kStoreFull = 12;

// Item types of a message record.
inline constexpr BYTE kItemProduct = 0xD4;
inline constexpr BYTE kItemText = 0xD5;
inline constexpr BYTE kItemSub = 0xD7;
inline constexpr BYTE kItemRequester = 0xD9;
inline constexpr BYTE kItemPageBlock = 2;

// What the open found damaged in the files (the step it reports, with
// ERROR_INVALID_DATA): a file of a size that fits no store, a header that
// does not agree with its files, entries that lost their record.
inline constexpr DWORD kDamagedIndexFile = 1;
inline constexpr DWORD kDamagedInfoFile = 2;
inline constexpr DWORD kDamagedRequesterFile = 3;
inline constexpr DWORD kDamagedIdentityFile = 4;
inline constexpr DWORD kDamagedHeader = 12;
inline constexpr DWORD kDamagedEntries = 40;
struct StoreDamage {
  DWORD step = 0;
  DWORD error = 0;
};

// The capacity in messages for a MsgMngFileSize (KB); 0 when the setting
// gives no usable store (fewer than one message or more than 65,535).
DWORD StoreCapacity(DWORD msgMngFileSize);

struct StoreFileSizes {
  std::size_t index, info, req, identity;
};
StoreFileSizes StoreSizes(DWORD capacity);

// wmsgix header (64 bytes): its one definition is shared with every reader
// of the store.
using ktr::msg::DecodeStoreHeader;
using ktr::msg::EncodeStoreHeader;
using ktr::msg::StoreHeader;

// wmsgix entry (80 bytes).
struct MsgIndexEntry {
  BYTE flags = 0;
  BYTE routeKind = 0;
  WORD recordNumber = 0;
  DWORD clientAddress = 0;
  DWORD ownAddress = 0;
  WORD kindWord = 0;
  WORD requesterIndex = 0;
  ktr::mscp::MessageId messageId;
  std::array<BYTE, kDataHeadSize> dataHead{};
  WORD identityFlag = 0;
  WORD identityIndex = 0;
  std::array<BYTE, 8> answerTime{};
  // Byte 1 the reply code; its last u16 (entry offset 78) is the QS word:
  // 1 for a message of QS linkage, and 1 when a query session answered.
  std::array<BYTE, 16> answerSummary{};

  WORD QsWord() const { return ktr::bytes::GetLe16(answerSummary.data() + 14); }
  void SetQsWord(WORD v) { ktr::bytes::PutLe16(answerSummary.data() + 14, v); }
  bool InUse() const { return flags & kEntryInUse; }
  bool Pending() const { return flags & kEntryPending; }
};
void EncodeIndexEntry(const MsgIndexEntry& e, std::span<BYTE, kIndexEntrySize> out);
MsgIndexEntry DecodeIndexEntry(std::span<const BYTE, kIndexEntrySize> in);

// Header of wmreqinf and wmuuid (32 bytes).
struct TableHeader {
  DWORD capacity = 0;
  DWORD inUse = 0;
};
void EncodeTableHeader(const TableHeader& h, std::span<BYTE, kTableHeaderSize> out);
TableHeader DecodeTableHeader(std::span<const BYTE, kTableHeaderSize> in);

// wmreqinf entry (80 bytes): the host of a sender.
struct ReqHostEntry {
  WORD refCount = 0;
  WORD nameLength = 0;  // with its terminator
  std::string name;     // ANSI, at most 63 characters
};
void EncodeReqHostEntry(const ReqHostEntry& e, std::span<BYTE, kReqHostEntrySize> out);
ReqHostEntry DecodeReqHostEntry(std::span<const BYTE, kReqHostEntrySize> in);

// A client identity: a session's, or a stored message's.
struct ClientIdentity {
  bool present = false;
  DWORD kind = 0;
  UUID guid{};
  std::u16string name;  // at most 64 characters
};

// wmuuid entry (160 bytes).
struct IdentityEntry {
  WORD refCount = 0;
  DWORD kind = 0;
  UUID guid{};
  std::u16string name;  // up to the first 0, at most 64 characters
};
void EncodeIdentityEntry(const IdentityEntry& e, std::span<BYTE, kIdentityEntrySize> out);
IdentityEntry DecodeIdentityEntry(std::span<const BYTE, kIdentityEntrySize> in);

// What the store takes of a message's control block.
struct StoreBlock {
  ktr::mscp::MessageId messageId;  // with the kind bits
  WORD kindWord = kKindWantsAnswer;
  BYTE routeKind = 0;
  WORD qsWord = 0;
  std::string hostName;    // the sender's host; empty: the slot's
  std::vector<BYTE> data;  // the message record: 12-byte data head, main item, extended item
  DWORD receivedCount = 0; // not 0: stored already
  bool answered = false;
  WORD requesterIndex = 0;  // set by StoreMsg
};

// One open store.
class MsgStore {
 public:
  // A pending notice that the ring meets may be reclaimed when its control
  // block can still be found (and is then freed by this callback).
  using ReclaimNotice = std::function<bool(const MsgIndexEntry&)>;
  // The host name of a message-control slot.
  using SlotHostName = std::function<std::string(DWORD slotNumber)>;

  MsgStore() = default;
  ~MsgStore() { Close(); }
  MsgStore(const MsgStore&) = delete;
  MsgStore& operator=(const MsgStore&) = delete;

  // Opens or builds the store in the folder (a Windows path). False with the
  // failing step and the system error; nothing stays open then. Damaged
  // files fail nothing: the store is built anew around what can still be
  // read of it (Damage() says what was found).
  bool Open(std::string_view logPath, DWORD msgMngFileSize, std::string_view ownHostName, DWORD& step,
            DWORD& error);
  void Close();
  bool IsOpen() const { return open_; }
  // True when the last Open built the files anew.
  bool Rebuilt() const { return rebuilt_; }
  // The first damage the last Open found; the messages that could be read
  // are kept, in their order.
  const std::optional<StoreDamage>& Damage() const { return damage_; }

  void SetReclaimNotice(ReclaimNotice f) { reclaim_ = std::move(f); }
  void SetSlotHostName(SlotHostName f) { slotHost_ = std::move(f); }

  // Stores the block's message: true stored (or stored already); false with
  // kStoreFull when every entry waits for its answer, 0 when closed, or the
  // file's write error.
  bool StoreMsg(const ClientIdentity* identity, DWORD clientAddress, DWORD ownAddress, StoreBlock& block,
                DWORD& error);
  // Marks the block's stored message answered (once per block): the answer
  // summary is bytes 16 to 31 of the answer record. False when closed.
  bool StoreMsgAnswered(std::span<const BYTE, 32> answer, StoreBlock& block);

  // Read access for the look-ups and the tests.
  DWORD Capacity() const { return capacity_; }
  StoreHeader Header() const;
  MsgIndexEntry Entry(DWORD i) const;
  std::span<const BYTE> Record(WORD recordNumber) const;  // the N bytes that follow its length
  TableHeader ReqHeader() const;
  ReqHostEntry ReqHost(DWORD i) const;
  IdentityEntry Identity(DWORD i) const;

 private:
  struct File {
    ktr::SharedFile file;
    std::vector<BYTE> view;
  };
  DWORD Flush(File& f, std::size_t offset, std::size_t length);
  std::span<BYTE, kIndexEntrySize> EntryBytes(DWORD i);
  void ReleaseRefs(const MsgIndexEntry& leaving);
  void NoteDamage(DWORD step) {
    if (!damage_) damage_ = StoreDamage{step, ERROR_INVALID_DATA};
  }
  DWORD Salvage(bool headerDamaged, DWORD msgMngFileSize, bool reqNew, bool uuidNew);

  std::array<File, 4> files_;
  bool open_ = false;
  bool rebuilt_ = false;
  std::optional<StoreDamage> damage_;
  DWORD capacity_ = 0;
  ReclaimNotice reclaim_;
  SlotHostName slotHost_;
};

// Appends the printer name found in the message text as an extended item
// (recovery of stores made before the requester table existed). False when
// the record has no room for it.
bool AddPrinterNameItem(std::span<BYTE, kMsgRecordSize> record);

}  // namespace zt4k
