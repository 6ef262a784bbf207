/*
 * Keeps operator messages in four files that are mirrored in memory: a ring of index entries,
 * fixed-size message records, and reference-counted tables of requester hosts and client
 * identities. Open checks or rebuilds the files and must succeed before anything else works; the
 * accessors return empty values until then. StoreMsg takes the next ring entry that may be reused,
 * fills its record and adjusts the tables, and StoreMsgAnswered later adds the answer. Changes are
 * made in the in-memory views first and then written through with Flush at the same offsets.
 */
#include "Mon-srv/Zt4kmmng/svc_store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <tuple>

#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"

namespace zt4k {

using ktr::bytes::GetLe16;
using ktr::bytes::GetLe32;
using ktr::bytes::PutLe16;
using ktr::bytes::PutLe32;

namespace {

// These values index files_, kFileNames and the arrays of paths, sizes and step numbers in Open,
// so their order must stay in line with all of them.
enum FileIndex { kIx = 0, kInf = 1, kReq = 2, kUuid = 3 };
// The messages are the operators' business: the store is the service's account's alone.
constexpr ktr::NewFileAccess kStoreFileAccess = ktr::NewFileAccess::OwnerOnly;
constexpr const char* kFileNames[4] = {kStoreIndexFile, kStoreInfoFile, kStoreReqFile, kStoreIdentityFile};

bool EqualNoCase(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for negative values other than EOF, which bytes above
  // 0x7F would give where char is signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Folds A to Z alone, so the comparison does not depend on the locale.
char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

// The first three fields are written little-endian whatever the host's byte order, and the last
// eight bytes as they are. DecodeUuid is the exact reverse.
void EncodeUuid(const UUID& u, BYTE* p) {
  PutLe32(p, u.Data1);
  PutLe16(p + 4, u.Data2);
  PutLe16(p + 6, u.Data3);
  std::memcpy(p + 8, u.Data4, 8);
}
UUID DecodeUuid(const BYTE* p) {
  UUID u{};
  u.Data1 = GetLe32(p);
  u.Data2 = GetLe16(p + 4);
  u.Data3 = GetLe16(p + 6);
  std::memcpy(u.Data4, p + 8, 8);
  return u;
}

std::filesystem::path StorePath(std::string_view logPath, const char* name) {
  std::string windows(logPath);
  windows += '\\';
  windows += name;
  return ktr::MapWindowsPath(windows);
}

// Fills out with exactly size bytes or returns an error. Short reads are continued, and an early
// end of file is reported as ERROR_HANDLE_EOF, so a truncated file is not taken for one ending in
// zeros.
DWORD ReadWhole(ktr::SharedFile& f, std::vector<BYTE>& out, std::size_t size) {
  out.assign(size, 0);
  if (DWORD rc = f.Seek(0, FILE_BEGIN); rc != 0) return rc;
  std::size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    const DWORD rc = f.Read(std::as_writable_bytes(std::span(out).subspan(done)), got);
    if (rc != 0) return rc;
    if (got == 0) return ERROR_HANDLE_EOF;
    done += got;
  }
  return 0;
}

// A header that describes a store whose index and message files have the
// sizes given (the magic is not looked at).
bool HeaderAgrees(const StoreHeader& h, ULONGLONG indexSize, ULONGLONG infoSize) {
  const DWORD hn = h.capacity;
  if (hn < 1 || hn > kMaxStoreCapacity || h.capacity2 != hn) return false;
  const StoreFileSizes have = StoreSizes(hn);
  // Offsets in the header count from the first entry, not from the start of the file, so the last
  // entry of hn lies at (hn - 1) times the entry size.
  const DWORD last = static_cast<DWORD>((hn - 1) * kIndexEntrySize);
  return h.indexSize == indexSize && h.infoSize == infoSize && indexSize == have.index && infoSize == have.info &&
         h.entrySize == kIndexEntrySize && h.recordSize == kMsgRecordSize && h.lastOffset == last &&
         h.newestOffset <= last && h.newestOffset % kIndexEntrySize == 0 &&
         (h.emptyMarker == 0 || h.emptyMarker == last);
}

// Newer first: by the time the service took the message, then its serial.
bool NewerThan(const MsgIndexEntry& a, const MsgIndexEntry& b) {
  const auto key = [](const MsgIndexEntry& e) {
    const auto& t = e.messageId.time;
    return std::make_tuple(t[0], t[1], t[2], t[3], t[4], t[5], e.messageId.milliseconds, e.messageId.serial);
  };
  return key(a) > key(b);
}

}  // namespace

// Turns the setting, in units of 1024 bytes, into a number of messages: 128 bytes are set aside
// and the rest is divided by the space per message. The signed 64-bit arithmetic lets a setting of
// 0 come out as -128 and be refused instead of wrapping. A result above the limit is refused with
// 0, not reduced to the limit.
DWORD StoreCapacity(DWORD msgMngFileSize) {
  const long long bytes = static_cast<long long>(msgMngFileSize) * 1024 - 128;
  if (bytes < static_cast<long long>(kBytesPerMessage)) return 0;
  const long long n = bytes / static_cast<long long>(kBytesPerMessage);
  return n > kMaxStoreCapacity ? 0 : static_cast<DWORD>(n);
}

// The message file has no header, so record r starts at (r - 1) times the record size; the other
// three files begin with one.
StoreFileSizes StoreSizes(DWORD n) {
  return {kIndexEntrySize * n + kStoreHeaderSize, kMsgRecordSize * n, kReqHostEntrySize * n + kTableHeaderSize,
          kIdentityEntrySize * n + kTableHeaderSize};
}

// The layout has to match DecodeIndexEntry byte for byte. The buffer is cleared first because
// bytes 56 to 63 are not assigned and would otherwise keep what the previous entry left there.
// Some code patches single fields in place, such as the record number at 2 and the requester index
// at 14, so these offsets are also used elsewhere.
void EncodeIndexEntry(const MsgIndexEntry& e, std::span<BYTE, kIndexEntrySize> out) {
  std::fill(out.begin(), out.end(), BYTE{0});
  BYTE* p = out.data();
  p[0] = e.flags;
  p[1] = e.routeKind;
  PutLe16(p + 2, e.recordNumber);
  PutLe32(p + 4, e.clientAddress);
  PutLe32(p + 8, e.ownAddress);
  PutLe16(p + 12, e.kindWord);
  PutLe16(p + 14, e.requesterIndex);
  ktr::mscp::PutHostMessageId(e.messageId, std::span<BYTE, 16>(p + 16, 16));
  std::memcpy(p + 32, e.dataHead.data(), kDataHeadSize);
  PutLe16(p + 44, e.identityFlag);
  PutLe16(p + 46, e.identityIndex);
  std::memcpy(p + 48, e.answerTime.data(), 8);
  std::memcpy(p + 64, e.answerSummary.data(), 16);
}

MsgIndexEntry DecodeIndexEntry(std::span<const BYTE, kIndexEntrySize> in) {
  const BYTE* p = in.data();
  MsgIndexEntry e;
  e.flags = p[0];
  e.routeKind = p[1];
  e.recordNumber = GetLe16(p + 2);
  e.clientAddress = GetLe32(p + 4);
  e.ownAddress = GetLe32(p + 8);
  e.kindWord = GetLe16(p + 12);
  e.requesterIndex = GetLe16(p + 14);
  e.messageId = ktr::mscp::GetHostMessageId(std::span<const BYTE, 16>(p + 16, 16));
  std::memcpy(e.dataHead.data(), p + 32, kDataHeadSize);
  e.identityFlag = GetLe16(p + 44);
  e.identityIndex = GetLe16(p + 46);
  std::memcpy(e.answerTime.data(), p + 48, 8);
  std::memcpy(e.answerSummary.data(), p + 64, 16);
  return e;
}

// The count of entries in use sits at byte 8, which Salvage, ReleaseRefs and StoreMsg read or
// write directly.
void EncodeTableHeader(const TableHeader& h, std::span<BYTE, kTableHeaderSize> out) {
  std::fill(out.begin(), out.end(), BYTE{0});
  PutLe32(out.data() + 4, h.capacity);
  PutLe32(out.data() + 8, h.inUse);
}

TableHeader DecodeTableHeader(std::span<const BYTE, kTableHeaderSize> in) {
  return {GetLe32(in.data() + 4), GetLe32(in.data() + 8)};
}

void EncodeReqHostEntry(const ReqHostEntry& e, std::span<BYTE, kReqHostEntrySize> out) {
  std::fill(out.begin(), out.end(), BYTE{0});
  PutLe16(out.data(), e.refCount);
  PutLe16(out.data() + 2, e.nameLength);
  // One byte fewer than the field is copied, so the zero fill leaves a terminator.
  // DecodeReqHostEntry takes the name's end from that terminator, not from nameLength.
  const std::size_t n = std::min(e.name.size(), kReqHostNameSize - 1);
  std::memcpy(out.data() + 8, e.name.data(), n);
}

ReqHostEntry DecodeReqHostEntry(std::span<const BYTE, kReqHostEntrySize> in) {
  ReqHostEntry e;
  e.refCount = GetLe16(in.data());
  e.nameLength = GetLe16(in.data() + 2);
  const char* name = reinterpret_cast<const char*>(in.data() + 8);
  e.name.assign(name, strnlen(name, kReqHostNameSize));
  return e;
}

void EncodeIdentityEntry(const IdentityEntry& e, std::span<BYTE, kIdentityEntrySize> out) {
  std::fill(out.begin(), out.end(), BYTE{0});
  PutLe16(out.data(), e.refCount);
  PutLe32(out.data() + 4, e.kind);
  EncodeUuid(e.guid, out.data() + 16);
  const std::size_t n = std::min(e.name.size(), kIdentityNameChars);
  // A name of the full length has no terminator; DecodeIdentityEntry allows for this by taking the
  // whole field when it finds no null.
  for (std::size_t i = 0; i < n; ++i) PutLe16(out.data() + 32 + 2 * i, static_cast<WORD>(e.name[i]));
}

IdentityEntry DecodeIdentityEntry(std::span<const BYTE, kIdentityEntrySize> in) {
  IdentityEntry e;
  e.refCount = GetLe16(in.data());
  e.kind = GetLe32(in.data() + 4);
  e.guid = DecodeUuid(in.data() + 16);
  e.name = ktr::bytes::FromUtf16Le(in.subspan(32, 2 * kIdentityNameChars));
  e.name.resize(std::min(e.name.size(), e.name.find(u'\0')));
  return e;
}

// Appends a 114-byte block with the printer name to a stored message and raises the length at the
// record's start. The name is what follows the label in the message's first text item, or stays
// full-width spaces when no label is found. Returns false and leaves the record unchanged when
// there is no room.
bool AddPrinterNameItem(std::span<BYTE, kMsgRecordSize> record) {
  // 114 is 44 bytes before the sub-item plus 70 for it: 2 of tag, 2 of length, 64 of name and 2 of
  // terminator. The lengths written below, 112 and 68, leave out the 2 tag bytes in front of them.
  constexpr std::size_t kAppended = 114;
  constexpr std::size_t kNameChars = 32;
  static constexpr char16_t kLabel[] = u"プリンタ名：";
  const std::size_t n = GetLe32(record.data());
  // Testing n against its limit first keeps a wild length from the record out of the arithmetic
  // that follows.
  if (n > kMaxRecordData || 4 + n + kAppended > kMsgRecordSize) return false;
  std::u16string name(kNameChars, u'\u3000');
  // The first message text among the main item's items.
  if (n >= 4) {
    // The main item starts at byte 4 and its length at byte 6 counts itself, so it ends at 6 plus
    // that length. The end is capped by the data actually stored.
    const std::size_t mainEnd = std::min<std::size_t>(4 + n, 6 + GetLe16(record.data() + 6));
    std::size_t at = 20;
    while (at + 4 <= mainEnd) {
      const WORD length = GetLe16(record.data() + at + 2);
      // A length under 2 could not cover its own field, and an item past the end would lead the
      // walk out of the main item.
      if (length < 2 || at + 2 + length > mainEnd) break;
      if (record[at] == kItemText) {
        const std::u16string text = ktr::bytes::FromUtf16Le(std::span<const BYTE>(record).subspan(at + 4, length - 2));
        const auto found = text.find(kLabel);
        if (found != std::u16string::npos) {
          std::size_t k = found + std::char_traits<char16_t>::length(kLabel);
          // Copies until 32 characters, a line break, a null or the end of the text. Positions not
          // reached keep their full-width space, so the field has a constant width.
          for (std::size_t j = 0; j < kNameChars && k < text.size() && text[k] != u'\n' && text[k] != 0; ++j, ++k)
            name[j] = text[k];
        }
        // The search ends at the first text item, with or without the label.
        break;
      }
      at += 2 + length;
    }
  }
  BYTE* p = record.data() + 4 + n;
  p[0] = kItemPageBlock;
  p[1] = 0;
  PutLe16(p + 2, 112);
  // The 40 header bytes stay as the record holds them.
  BYTE* sub = p + 44;
  sub[0] = kItemSub;
  sub[1] = 1;
  PutLe16(sub + 2, 68);
  for (std::size_t j = 0; j < kNameChars; ++j) PutLe16(sub + 4 + 2 * j, static_cast<WORD>(name[j]));
  PutLe16(sub + 4 + 2 * kNameChars, 0);
  // The length is raised once the whole block is in place.
  PutLe32(record.data(), static_cast<DWORD>(n + kAppended));
  return true;
}

// Writes part of the view to the same offset in the file. A length past the view's end is
// shortened, while an offset past it is an error.
DWORD MsgStore::Flush(File& f, std::size_t offset, std::size_t length) {
  if (offset > f.view.size()) return ERROR_INVALID_PARAMETER;
  length = std::min(length, f.view.size() - offset);
  DWORD written = 0;
  return f.file.WriteAt(offset, std::as_bytes(std::span(f.view).subspan(offset, length)), written);
}

// Checks neither open_ nor the index. Open and Salvage need it while open_ is still false, so
// callers must keep i below the capacity themselves.
std::span<BYTE, kIndexEntrySize> MsgStore::EntryBytes(DWORD i) {
  return std::span<BYTE, kIndexEntrySize>(files_[kIx].view.data() + kStoreHeaderSize + kIndexEntrySize * i,
                                          kIndexEntrySize);
}

StoreHeader MsgStore::Header() const {
  if (!open_) return {};
  return DecodeStoreHeader(std::span<const BYTE, kStoreHeaderSize>(files_[kIx].view.data(), kStoreHeaderSize));
}

MsgIndexEntry MsgStore::Entry(DWORD i) const {
  if (!open_ || i >= capacity_) return {};
  return DecodeIndexEntry(std::span<const BYTE, kIndexEntrySize>(
      files_[kIx].view.data() + kStoreHeaderSize + kIndexEntrySize * i, kIndexEntrySize));
}

// Record numbers count from 1. The stored length is capped at kMaxRecordData, so a damaged length
// cannot extend the span beyond this record.
std::span<const BYTE> MsgStore::Record(WORD r) const {
  if (!open_ || r < 1 || r > capacity_) return {};
  const BYTE* p = files_[kInf].view.data() + kMsgRecordSize * (r - 1);
  const std::size_t n = std::min<std::size_t>(GetLe32(p), kMaxRecordData);
  return {p + 4, n};
}

TableHeader MsgStore::ReqHeader() const {
  if (!open_) return {};
  return DecodeTableHeader(std::span<const BYTE, kTableHeaderSize>(files_[kReq].view.data(), kTableHeaderSize));
}

ReqHostEntry MsgStore::ReqHost(DWORD i) const {
  if (!open_ || i >= capacity_) return {};
  return DecodeReqHostEntry(std::span<const BYTE, kReqHostEntrySize>(
      files_[kReq].view.data() + kTableHeaderSize + kReqHostEntrySize * i, kReqHostEntrySize));
}

IdentityEntry MsgStore::Identity(DWORD i) const {
  if (!open_ || i >= capacity_) return {};
  return DecodeIdentityEntry(std::span<const BYTE, kIdentityEntrySize>(
      files_[kUuid].view.data() + kTableHeaderSize + kIdentityEntrySize * i, kIdentityEntrySize));
}

void MsgStore::Close() {
  for (auto& f : files_) {
    f.file.Close();
    f.view.clear();
    f.view.shrink_to_fit();
  }
  open_ = false;
  capacity_ = 0;
}

// Opens the four files, decides whether they can be reused, loads or zero-fills the views, repairs
// damage and closes messages left pending. On failure step tells where it stopped and error why,
// and the store is closed again. open_ is set last, so until then the work goes through EntryBytes
// and the views, not through the public accessors.
bool MsgStore::Open(std::string_view logPath, DWORD msgMngFileSize, std::string_view ownHostName, DWORD& step,
                    DWORD& error) {
  Close();
  rebuilt_ = false;
  damage_.reset();
  bool reqDamaged = false;
  step = 0;
  error = 0;
  auto fail = [&](DWORD s, DWORD e) {
    step = s;
    error = e;
    Close();
    return false;
  };
  const DWORD n = StoreCapacity(msgMngFileSize);
  // A setting that gives no store of whole 16-bit record numbers.
  if (n == 0) return fail(20, ERROR_INVALID_PARAMETER);

  std::array<std::filesystem::path, 4> paths;
  for (int i = 0; i < 4; ++i) {
    paths[i] = StorePath(logPath, kFileNames[i]);
    // OPEN_ALWAYS creates a missing file, which then has size 0; that is how the code below
    // recognises a new one.
    const DWORD rc =
        files_[i].file.Open(paths[i], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, kStoreFileAccess);
    if (rc != 0) return fail(static_cast<DWORD>(i + 1), rc);
  }
  std::array<ULONGLONG, 4> sizes{};
  for (int i = 0; i < 4; ++i) {
    if (DWORD rc = files_[i].file.Size(sizes[i]); rc != 0) return fail(static_cast<DWORD>(i + 1), rc);
  }
  bool reqNew = sizes[kReq] == 0;
  bool uuidNew = sizes[kUuid] == 0;

  // Reuse the files when their header agrees with the setting and with the
  // files' sizes. Another setting empties the store. Anything else is damage:
  // over an index and message file of this setting's size the entries are
  // still read (the header is written anew); otherwise nothing can be read
  // and the store is built anew.
  bool reuse = false;
  bool headerDamaged = false;
  DWORD capacity = n;
  const StoreFileSizes want = StoreSizes(n);
  // When both the index and the message file are empty the store is new: no damage is noted and it
  // is built below.
  if (sizes[kIx] != 0 || sizes[kInf] != 0) {
    StoreHeader h;
    bool agrees = false;
    if (sizes[kIx] >= kStoreHeaderSize) {
      std::vector<BYTE> head;
      if (DWORD rc = ReadWhole(files_[kIx].file, head, kStoreHeaderSize); rc != 0) return fail(12, rc);
      h = DecodeStoreHeader(std::span<const BYTE, kStoreHeaderSize>(head.data(), kStoreHeaderSize));
      agrees = HeaderAgrees(h, sizes[kIx], sizes[kInf]);
    }
    // When the header agrees but was made for another setting, none of the branches applies: reuse
    // stays false, and the store is emptied without being reported as damaged.
    if (agrees && h.msgMngFileSize == msgMngFileSize) {
      reuse = true;
      capacity = h.capacity;
    } else if (!agrees && sizes[kIx] == want.index && sizes[kInf] == want.info) {
      // Both sizes fit the setting, so the entries lie where they are expected and can be read
      // without the header.
      reuse = headerDamaged = true;
      NoteDamage(kDamagedHeader);
    } else if (!agrees) {
      // The index file is blamed if its size is wrong, otherwise the message file.
      NoteDamage(sizes[kIx] == want.index ? kDamagedInfoFile : kDamagedIndexFile);
    }
  }
  if (reuse) {
    // A table of another size than the index's is made anew (emptied first:
    // it may be longer than the table).
    const StoreFileSizes have = StoreSizes(capacity);
    auto empty = [&](int i) {
      files_[i].file.Close();
      sizes[i] = 0;
      // The files were opened with OPEN_ALWAYS, which keeps their contents. Reopening with
      // TRUNCATE_EXISTING empties this one, so no old bytes remain behind a shorter new table.
      return files_[i].file.Open(paths[i], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, TRUNCATE_EXISTING);
    };
    if (!reqNew && sizes[kReq] != have.req) {
      // reqDamaged separates a table that was lost from one that did not exist yet. This decides
      // further down whether the printer names are added.
      reqNew = reqDamaged = true;
      NoteDamage(kDamagedRequesterFile);
      if (DWORD rc = empty(kReq); rc != 0) return fail(3, rc);
    }
    if (!uuidNew && sizes[kUuid] != have.identity) {
      uuidNew = true;
      NoteDamage(kDamagedIdentityFile);
      if (DWORD rc = empty(kUuid); rc != 0) return fail(4, rc);
    }
  }
  if (!reuse) {
    for (int i = 0; i < 4; ++i) {
      files_[i].file.Close();
      const DWORD rc =
          files_[i].file.Open(paths[i], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, TRUNCATE_EXISTING);
      if (rc != 0) return fail(static_cast<DWORD>(i + 1), rc);
      sizes[i] = 0;
    }
    reqNew = uuidNew = true;
    rebuilt_ = true;
  }
  capacity_ = capacity;
  const StoreFileSizes sz = StoreSizes(capacity);

  // The views: the files as they stand, or zero-filled to their full size.
  const std::size_t viewSizes[4] = {sz.index, sz.info, sz.req, sz.identity};
  const DWORD readSteps[4] = {22, 23, 25, 44};
  const DWORD growSteps[4] = {20, 21, 24, 43};
  for (int i = 0; i < 4; ++i) {
    // A fresh view is zero-filled and written at once, which brings the file to its full size.
    // Every other view is read from its file, and a file that is too short is an error.
    const bool fresh = rebuilt_ || (i == kReq && reqNew) || (i == kUuid && uuidNew);
    if (fresh) {
      files_[i].view.assign(viewSizes[i], 0);
      if (DWORD rc = Flush(files_[i], 0, viewSizes[i]); rc != 0) return fail(growSteps[i], rc);
    } else if (DWORD rc = ReadWhole(files_[i].file, files_[i].view, viewSizes[i]); rc != 0) {
      return fail(readSteps[i], rc);
    }
  }

  // The header of a new identity table is written here for both cases. The one of the requester
  // table is written in the rebuild block or, for a reused store, at the end.
  if (rebuilt_ || uuidNew) {
    auto head = std::span<BYTE, kTableHeaderSize>(files_[kUuid].view.data(), kTableHeaderSize);
    EncodeTableHeader({capacity, 0}, head);
    if (DWORD rc = Flush(files_[kUuid], 0, kTableHeaderSize); rc != 0) return fail(45, rc);
  }

  if (rebuilt_) {
    StoreHeader h;
    h.indexSize = static_cast<DWORD>(sz.index);
    h.capacity = h.capacity2 = capacity;
    // An empty marker equal to the last offset means that no message is stored yet; StoreMsg sets
    // it to 0 with the first one.
    h.emptyMarker = h.lastOffset = static_cast<DWORD>((capacity - 1) * kIndexEntrySize);
    h.newestOffset = 0;
    h.infoSize = static_cast<DWORD>(sz.info);
    h.msgMngFileSize = msgMngFileSize;
    EncodeStoreHeader(h, std::span<BYTE, kStoreHeaderSize>(files_[kIx].view.data(), kStoreHeaderSize));
    // Entry i starts with record i + 1. From then on record numbers move with their entries and
    // are handed on when an entry is reused, so every record keeps exactly one owner.
    for (DWORD i = 0; i < capacity; ++i) PutLe16(EntryBytes(i).data() + 2, static_cast<WORD>(i + 1));
    if (DWORD rc = Flush(files_[kIx], 0, sz.index); rc != 0) return fail(30, rc);
    EncodeTableHeader({capacity, 0}, std::span<BYTE, kTableHeaderSize>(files_[kReq].view.data(), kTableHeaderSize));
    if (DWORD rc = Flush(files_[kReq], 0, kTableHeaderSize); rc != 0) return fail(31, rc);
    // A rebuilt store has no messages to repair or close, so the rest is skipped.
    open_ = true;
    return true;
  }

  // Every record number once: an entry whose number is outside the table or
  // taken already has lost its message (and would write over another's).
  if (!headerDamaged) {
    // For a capacity of 3, the numbers 1, 2, 2 fail at the third entry. One bad entry is enough,
    // since Salvage goes through all of them again.
    std::vector<bool> taken(capacity + 1);
    for (DWORD i = 0; i < capacity; ++i) {
      const WORD r = GetLe16(EntryBytes(i).data() + 2);
      if (r < 1 || r > capacity || taken[r]) {
        NoteDamage(kDamagedEntries);
        break;
      }
      taken[r] = true;
    }
  }
  // Also reached when just one of the tables was damaged: Salvage then counts the references
  // again.
  if (damage_) {
    if (DWORD rc = Salvage(headerDamaged, msgMngFileSize, reqNew, uuidNew); rc != 0) return fail(26, rc);
  }

  // No message survives a restart waiting for its answer.
  for (DWORD i = 0; i < capacity; ++i) {
    auto bytes = EntryBytes(i);
    MsgIndexEntry e = DecodeIndexEntry(bytes);
    if (!e.InUse() || !e.Pending()) continue;
    e.flags &= static_cast<BYTE>(~kEntryPending);
    // The word is read before the summary is cleared and set again afterwards, so it outlives the
    // change to a closed reply.
    const WORD qs = e.QsWord();
    e.answerSummary = {};
    e.answerSummary[1] = kReplyClosed;
    e.SetQsWord(qs);
    EncodeIndexEntry(e, bytes);
  }
  if (DWORD rc = Flush(files_[kIx], 0, sz.index); rc != 0) return fail(26, rc);

  if (reqNew) {
    DWORD inUse = 0;
    // The record offset computed below has no check of its own. It relies on the record numbers
    // having been checked above or assigned anew by Salvage.
    for (DWORD i = 0; i < capacity; ++i) {
      const MsgIndexEntry e = DecodeIndexEntry(EntryBytes(i));  // (the store is not open yet)
      if (!e.InUse()) continue;
      ++inUse;
      // A store made before the requester table existed lacks the printer
      // names; a damaged table's records have theirs.
      if (e.kindWord == kKindNotice && !reqDamaged)
        AddPrinterNameItem(std::span<BYTE, kMsgRecordSize>(
            files_[kInf].view.data() + kMsgRecordSize * (e.recordNumber - 1), kMsgRecordSize));
    }
    if (DWORD rc = Flush(files_[kInf], 0, sz.info); rc != 0) return fail(27, rc);
    TableHeader rh{capacity, 0};
    if (inUse > 0) {
      ReqHostEntry own;
      // All stored messages share this one entry: with 7 in use its count is 7 and the header
      // shows 1 entry in use. The count field has 16 bits, hence the cap.
      own.refCount = static_cast<WORD>(std::min<DWORD>(inUse, 0xFFFF));
      own.name = std::string(ownHostName.substr(0, kReqHostNameSize - 1));
      own.nameLength = static_cast<WORD>(own.name.size() + 1);
      EncodeReqHostEntry(own, std::span<BYTE, kReqHostEntrySize>(files_[kReq].view.data() + kTableHeaderSize,
                                                                 kReqHostEntrySize));
      rh.inUse = 1;
      // Every stored message now counts as sent from the service's own host.
      for (DWORD i = 0; i < capacity; ++i) {
        // Patches the requester index at byte 14 in place, so it points to entry 0, the service's
        // own host.
        auto bytes = EntryBytes(i);
        if (bytes[0] & kEntryInUse) PutLe16(bytes.data() + 14, 0);
      }
      if (DWORD rc = Flush(files_[kIx], 0, sz.index); rc != 0) return fail(28, rc);
    }
    EncodeTableHeader(rh, std::span<BYTE, kTableHeaderSize>(files_[kReq].view.data(), kTableHeaderSize));
    if (DWORD rc = Flush(files_[kReq], 0, sz.req); rc != 0) return fail(28, rc);
  }
  open_ = true;
  return true;
}

// The store built anew around the messages of damaged files that can still
// be read: every entry in use whose record number is in the table and not
// taken by a newer entry, in their order (the header's, or by the time they
// were taken when the header is damaged), become the entries from 0 on, the
// newest last; the other records go to the entries after them. The tables'
// reference counts are counted again from what is kept.
DWORD MsgStore::Salvage(bool headerDamaged, DWORD msgMngFileSize, bool reqNew, bool uuidNew) {
  const DWORD n = capacity_;
  const DWORD last = n - 1;
  // Decoded copies are needed because the loop that writes the result overwrites the entries it
  // would otherwise still have to read.
  std::vector<MsgIndexEntry> entries(n);
  for (DWORD i = 0; i < n; ++i) entries[i] = DecodeIndexEntry(EntryBytes(i));
  const StoreHeader old =
      DecodeStoreHeader(std::span<const BYTE, kStoreHeaderSize>(files_[kIx].view.data(), kStoreHeaderSize));
  std::vector<DWORD> newestFirst;
  if (headerDamaged) {
    for (DWORD i = 0; i < n; ++i)
      if (entries[i].InUse()) newestFirst.push_back(i);
    std::stable_sort(newestFirst.begin(), newestFirst.end(),
                     [&](DWORD a, DWORD b) { return NewerThan(entries[a], entries[b]); });
  } else {
    const DWORD newest = old.newestOffset / kIndexEntrySize;
    for (DWORD k = 0; k < n; ++k) {
      // Walks the ring backwards from the newest entry. With 4 entries and the newest at 1 the
      // order is 1, 0, 3, 2.
      const DWORD i = (newest + n - k) % n;
      if (entries[i].InUse()) newestFirst.push_back(i);
    }
  }
  std::vector<bool> taken(n + 1);
  std::vector<MsgIndexEntry> kept;
  for (DWORD i : newestFirst) {
    const WORD r = entries[i].recordNumber;
    // Since the walk runs from new to old, the newest of several entries claiming one record keeps
    // it and the older ones are dropped.
    if (r < 1 || r > n || taken[r]) continue;
    taken[r] = true;
    kept.push_back(entries[i]);
    if (uuidNew) kept.back().identityFlag = 0;  // the identities are gone
  }
  std::reverse(kept.begin(), kept.end());
  // Hands out the records that no kept entry owns, lowest first. There are as many of them as
  // entries left to fill, so the search stays within the table: with 4 records and 3 and 1 kept,
  // the remaining entries get 2 and 4.
  WORD nextFree = 1;
  for (DWORD i = 0; i < n; ++i) {
    MsgIndexEntry e;
    if (i < kept.size()) {
      e = kept[i];
    } else {
      while (taken[nextFree]) ++nextFree;
      e.recordNumber = nextFree++;
    }
    EncodeIndexEntry(e, EntryBytes(i));
  }
  StoreHeader h;
  h.indexSize = static_cast<DWORD>(files_[kIx].view.size());
  h.capacity = h.capacity2 = n;
  h.lastOffset = static_cast<DWORD>(last * kIndexEntrySize);
  // With nothing kept the header is the one of an empty store, otherwise the newest entry is the
  // last one kept.
  h.emptyMarker = kept.empty() ? h.lastOffset : 0;
  h.newestOffset = kept.empty() ? 0 : static_cast<DWORD>((kept.size() - 1) * kIndexEntrySize);
  h.infoSize = static_cast<DWORD>(files_[kInf].view.size());
  h.msgMngFileSize = headerDamaged ? msgMngFileSize : old.msgMngFileSize;
  EncodeStoreHeader(h, std::span<BYTE, kStoreHeaderSize>(files_[kIx].view.data(), kStoreHeaderSize));
  if (DWORD rc = Flush(files_[kIx], 0, files_[kIx].view.size()); rc != 0) return rc;

  // The counts of what is kept (a new requester table is filled later).
  auto recount = [&](File& f, std::size_t entrySize, auto index) -> DWORD {
    // Counts how many kept entries refer to each table entry. References outside the table are
    // left out, and an entry that ends with 0 becomes free for StoreMsg to reuse. The names and
    // ids in the table are not touched.
    std::vector<DWORD> counts(n);
    for (const MsgIndexEntry& e : kept)
      if (const std::optional<DWORD> at = index(e); at && *at < n) ++counts[*at];
    DWORD inUse = 0;
    for (DWORD i = 0; i < n; ++i) {
      PutLe16(f.view.data() + kTableHeaderSize + entrySize * i, static_cast<WORD>(std::min<DWORD>(counts[i], 0xFFFF)));
      inUse += counts[i] ? 1 : 0;
    }
    PutLe32(f.view.data() + 8, inUse);
    return Flush(f, 0, f.view.size());
  };
  if (!reqNew) {
    if (DWORD rc = recount(files_[kReq], kReqHostEntrySize,
                           [](const MsgIndexEntry& e) { return std::optional<DWORD>(e.requesterIndex); });
        rc != 0)
      return rc;
  }
  // With a new identity table the flags were cleared above, so all counts come out as 0.
  return recount(files_[kUuid], kIdentityEntrySize, [](const MsgIndexEntry& e) {
    return (e.identityFlag & 1) ? std::optional<DWORD>(e.identityIndex) : std::nullopt;
  });
}

// Gives back the table references of an entry that is about to be overwritten. It changes the
// views alone; StoreMsg writes the touched parts to the files. An entry whose count reaches 0
// keeps its old text but counts as free, and the header's number of entries in use drops by one.
void MsgStore::ReleaseRefs(const MsgIndexEntry& leaving) {
  if (leaving.requesterIndex < capacity_) {
    BYTE* e = files_[kReq].view.data() + kTableHeaderSize + kReqHostEntrySize * leaving.requesterIndex;
    const WORD count = GetLe16(e);
    // The zero checks here and below keep a count that is already 0 from wrapping to 65535.
    if (count > 0) {
      PutLe16(e, static_cast<WORD>(count - 1));
      if (count == 1) {
        BYTE* h = files_[kReq].view.data();
        const DWORD inUse = GetLe32(h + 8);
        if (inUse > 0) PutLe32(h + 8, inUse - 1);
      }
    }
  }
  if ((leaving.identityFlag & 1) && leaving.identityIndex < capacity_) {
    BYTE* e = files_[kUuid].view.data() + kTableHeaderSize + kIdentityEntrySize * leaving.identityIndex;
    const WORD count = GetLe16(e);
    if (count > 0) {
      PutLe16(e, static_cast<WORD>(count - 1));
      if (count == 1) {
        BYTE* h = files_[kUuid].view.data();
        const DWORD inUse = GetLe32(h + 8);
        if (inUse > 0) PutLe32(h + 8, inUse - 1);
      }
    }
  }
}

// Puts a new message into the ring as the newest entry, pending its answer. Returns false with
// error 0 when the store is not open, with kStoreFull when no entry may be reused, or with the
// error of a failed write.
bool MsgStore::StoreMsg(const ClientIdentity* identity, DWORD clientAddress, DWORD ownAddress, StoreBlock& block,
                        DWORD& error) {
  error = 0;
  if (!open_) return false;
  // A block with a nonzero receivedCount is reported as stored without writing anything.
  if (block.receivedCount != 0) return true;
  block.answered = false;
  const DWORD n = capacity_;
  StoreHeader h = Header();
  const DWORD last = n - 1;
  // The second condition matters for a capacity of 1, where the last offset is 0 and would
  // otherwise equal a marker that has already been cleared.
  const bool empty = h.emptyMarker == h.lastOffset && h.emptyMarker != 0;
  const DWORD newest = h.newestOffset / kIndexEntrySize;
  // The entry after the newest, wrapping at the end: with 4 entries, newest 1 gives 2 and newest 3
  // gives 0. An empty store starts at 0.
  const DWORD target = (empty || newest == last) ? 0 : newest + 1;

  // The first entry from the target on, round the ring, that does not wait
  // for its answer (the newest itself is never taken).
  const DWORD tries = n > 1 ? n - 1 : 1;
  std::optional<DWORD> reusable;
  for (DWORD k = 0; k < tries; ++k) {
    const DWORD i = (target + k) % n;
    const MsgIndexEntry e = Entry(i);
    if (!e.InUse() || !e.Pending()) {
      reusable = i;
      break;
    }
    // A notice still waiting for its answer may be given up if the reclaim callback agrees.
    // Without a callback, pending entries are passed over.
    if (e.kindWord == kKindNotice && reclaim_ && reclaim_(e)) {
      reusable = i;
      break;
    }
  }
  // Reached before any view is changed, so a full store keeps its contents.
  if (!reusable) {
    error = kStoreFull;
    return false;
  }
  const DWORD r = *reusable;
  // Copied before the entries are shifted, which overwrites this position. The copy supplies the
  // record number to reuse and the references to release.
  const MsgIndexEntry leaving = Entry(r);
  const WORD record = leaving.recordNumber;
  bool moved = false;
  // The pending entries between the target and the reusable one move up by one, which frees the
  // target and keeps the ring in order of age. Without a wrap, target 2 and r 4 move entries 2 and
  // 3 to 3 and 4.
  if (r != target) {
    BYTE* base = files_[kIx].view.data() + kStoreHeaderSize;
    auto at = [&](DWORD i) { return base + kIndexEntrySize * i; };
    if (r > target) {
      std::memmove(at(target + 1), at(target), kIndexEntrySize * (r - target));
    } else {
      // The gap lies beyond the end of the ring. With 5 entries, target 3 and r 1: entry 0 moves
      // to 1, 4 to 0 and 3 to 4, in this order so that no entry is overwritten before it has been
      // copied.
      std::memmove(at(1), at(0), kIndexEntrySize * r);
      std::memcpy(at(0), at(last), kIndexEntrySize);
      std::memmove(at(target + 1), at(target), kIndexEntrySize * (last - target));
    }
    moved = true;
  }
  h.newestOffset = target * kIndexEntrySize;
  if (h.emptyMarker != 0) h.emptyMarker = 0;
  EncodeStoreHeader(h, std::span<BYTE, kStoreHeaderSize>(files_[kIx].view.data(), kStoreHeaderSize));
  // Released before the new references are looked up, so a table entry used by the leaving message
  // alone can be taken over at once.
  if (leaving.InUse()) ReleaseRefs(leaving);

  MsgIndexEntry e;
  e.recordNumber = record;
  e.flags = kEntryInUse | kEntryPending;
  e.routeKind = block.routeKind;
  e.clientAddress = clientAddress;
  e.ownAddress = ownAddress;
  e.kindWord = block.kindWord;
  e.messageId = block.messageId;
  // The first kDataHeadSize bytes of the data go into the index entry and the rest into the
  // record; both are needed to get the full message back.
  std::copy_n(block.data.begin(), std::min(block.data.size(), kDataHeadSize), e.dataHead.begin());
  e.SetQsWord(block.qsWord);

  BYTE* rec = files_[kInf].view.data() + kMsgRecordSize * (record - 1);
  // Clears the previous message, so nothing of a longer one remains behind a shorter one.
  std::memset(rec, 0, kMsgRecordSize);
  // A record holds at most 1,020 bytes of message data; the item walks stop
  // at the end of what was kept.
  const std::size_t dataLength =
      block.data.size() > kDataHeadSize ? std::min(block.data.size() - kDataHeadSize, kMaxRecordData) : 0;
  PutLe32(rec, static_cast<DWORD>(dataLength));
  if (dataLength) std::memcpy(rec + 4, block.data.data() + kDataHeadSize, dataLength);

  // The requester: the same host regardless of case, else the first free entry.
  std::string host = block.hostName;
  // Without a host name in the block, the callback is asked for the one of the slot in the low 16
  // bits of the slot word.
  if (host.empty() && slotHost_) host = slotHost_(block.messageId.slotWord & 0xFFFF);
  // Cut to what the table can hold before comparing, so an overlong name still matches its own
  // stored form.
  if (host.size() > kReqHostNameSize - 1) host.resize(kReqHostNameSize - 1);
  BYTE* reqBase = files_[kReq].view.data();
  std::optional<DWORD> reqAt, reqFree;
  for (DWORD i = 0; i < n; ++i) {
    const ReqHostEntry q = ReqHost(i);
    if (q.refCount == 0) {
      // The loop goes on after a free entry, because the same host may still follow. Stopping here
      // would list it twice.
      if (!reqFree) reqFree = i;
    } else if (EqualNoCase(q.name, host)) {
      reqAt = i;
      break;
    }
  }
  if (reqAt) {
    BYTE* q = reqBase + kTableHeaderSize + kReqHostEntrySize * *reqAt;
    PutLe16(q, static_cast<WORD>(GetLe16(q) + 1));
  } else if (reqFree) {
    reqAt = reqFree;
    ReqHostEntry q{1, static_cast<WORD>(host.size() + 1), host};
    EncodeReqHostEntry(q, std::span<BYTE, kReqHostEntrySize>(reqBase + kTableHeaderSize + kReqHostEntrySize * *reqAt,
                                                             kReqHostEntrySize));
    // The header counts distinct hosts, so it rises for a newly filled entry and not when a known
    // host gains a reference.
    PutLe32(reqBase + 8, GetLe32(reqBase + 8) + 1);
  }
  // At most n - 1 other messages hold references, so as long as the counts are right a match or a
  // free entry is found.
  e.requesterIndex = static_cast<WORD>(reqAt.value_or(0));
  block.requesterIndex = e.requesterIndex;

  // The receiving session's identity.
  if (identity && identity->present) {
    BYTE* idBase = files_[kUuid].view.data();
    std::optional<DWORD> idAt, idFree;
    for (DWORD i = 0; i < n; ++i) {
      const IdentityEntry q = Identity(i);
      if (q.refCount == 0) {
        // Same scheme as for the hosts. The id and kind must match, and for a nonzero kind the
        // name as well, so one id can then have several entries with different names.
        if (!idFree) idFree = i;
      } else if (q.guid == identity->guid && q.kind == identity->kind &&
                 (q.kind == 0 || EqualNoCase(q.name, std::u16string_view(identity->name).substr(0, kIdentityNameChars)))) {
        idAt = i;
        break;
      }
    }
    if (idAt) {
      BYTE* q = idBase + kTableHeaderSize + kIdentityEntrySize * *idAt;
      PutLe16(q, static_cast<WORD>(GetLe16(q) + 1));
    } else if (idFree) {
      idAt = idFree;
      IdentityEntry q{1, identity->kind, identity->guid, identity->name.substr(0, kIdentityNameChars)};
      EncodeIdentityEntry(q, std::span<BYTE, kIdentityEntrySize>(
                                 idBase + kTableHeaderSize + kIdentityEntrySize * *idAt, kIdentityEntrySize));
      PutLe32(idBase + 8, GetLe32(idBase + 8) + 1);
    }
    // Without a table entry the flag stays unset, and ReleaseRefs and Salvage then ignore the
    // index.
    if (idAt) {
      e.identityFlag = 1;
      e.identityIndex = static_cast<WORD>(*idAt);
    }
  }
  EncodeIndexEntry(e, EntryBytes(target));

  // Write through what changed.
  DWORD rc = 0;
  // Keeps the first error and skips all writes after it, so the error returned belongs to the
  // write that failed.
  auto flush = [&](File& f, std::size_t off, std::size_t len) {
    if (rc == 0) rc = Flush(f, off, len);
  };
  // The table headers and the entries whose counts changed.
  flush(files_[kUuid], 0, kTableHeaderSize);
  flush(files_[kReq], 0, kTableHeaderSize);
  // Two requester entries may have changed, the one released and the one now used. They can be the
  // same, which merely writes it twice.
  const std::optional<DWORD> reqTouched[] = {
      leaving.InUse() && leaving.requesterIndex < n ? std::optional<DWORD>(leaving.requesterIndex) : std::nullopt,
      reqAt};
  for (const auto& i : reqTouched)
    if (i) flush(files_[kReq], kTableHeaderSize + kReqHostEntrySize * *i, kReqHostEntrySize);
  const std::optional<DWORD> idTouched[] = {
      leaving.InUse() && (leaving.identityFlag & 1) && leaving.identityIndex < n
          ? std::optional<DWORD>(leaving.identityIndex)
          : std::nullopt,
      e.identityFlag ? std::optional<DWORD>(e.identityIndex) : std::nullopt};
  for (const auto& i : idTouched)
    if (i) flush(files_[kUuid], kTableHeaderSize + kIdentityEntrySize * *i, kIdentityEntrySize);
  // A shift touches many entries, so the whole index is written; otherwise the header and the new
  // entry are enough.
  if (moved)
    flush(files_[kIx], 0, files_[kIx].view.size());
  else {
    flush(files_[kIx], 0, kStoreHeaderSize);
    flush(files_[kIx], kStoreHeaderSize + kIndexEntrySize * target, kIndexEntrySize);
  }
  flush(files_[kInf], kMsgRecordSize * (record - 1), kMsgRecordSize);
  if (rc != 0) {
    error = rc;
    return false;
  }
  return true;
}

// Marks the message with the block's id as answered. Returns true even when no such message is
// stored; false means that the store is not open.
bool MsgStore::StoreMsgAnswered(std::span<const BYTE, 32> answer, StoreBlock& block) {
  if (!open_) return false;
  // The flag makes a second call for the same block do nothing until StoreMsg resets it.
  if (block.answered) return true;
  block.answered = true;
  for (DWORD i = 0; i < capacity_; ++i) {
    auto bytes = EntryBytes(i);
    MsgIndexEntry e = DecodeIndexEntry(bytes);
    // The ring fills from entry 0 upwards, so the first unused entry ends the search.
    if (!e.InUse()) break;
    if (!(e.messageId == block.messageId)) continue;
    // A message that is no longer pending keeps the answer it has.
    if (e.Pending()) {
      e.flags &= static_cast<BYTE>(~kEntryPending);
      // The summary takes the second half of the 32 answer bytes.
      std::copy_n(answer.begin() + 16, 16, e.answerSummary.begin());
      SYSTEMTIME now{};
      GetLocalTime(&now);
      // Eight bytes of local time: the year is reduced to two digits, and the milliseconds take
      // two bytes, low byte first, so 500 is stored as F4 01.
      e.answerTime = {static_cast<BYTE>(now.wYear % 100), static_cast<BYTE>(now.wMonth), static_cast<BYTE>(now.wDay),
                      static_cast<BYTE>(now.wHour),       static_cast<BYTE>(now.wMinute), static_cast<BYTE>(now.wSecond),
                      static_cast<BYTE>(now.wMilliseconds & 0xFF), static_cast<BYTE>(now.wMilliseconds >> 8)};
      EncodeIndexEntry(e, bytes);
      Flush(files_[kIx], kStoreHeaderSize + kIndexEntrySize * i, kIndexEntrySize);
    }
    break;
  }
  return true;
}

}  // namespace zt4k
