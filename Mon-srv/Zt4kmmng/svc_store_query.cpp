/*
 * Answers look-ups in the message store with finished packets. A message query walks the index
 * ring from its newest or oldest entry, drops what the session may not see and lays out the rest
 * through an MscpCursor, which writes words big-endian, while stored records hold them
 * little-endian. Records are taken apart by one item scanner that checks every length, and the
 * text and detail functions rely on its bounds. The store is read in several steps with no lock
 * taken here, so it must not change until a call returns. The push functions read no store and
 * work only from their arguments.
 */
#include "Mon-srv/Zt4kmmng/svc_store_query.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/base/byte_order.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/codepage.h"

namespace zt4k {

using ktr::bytes::GetLe16;
using ktr::bytes::GetLe32;
using ktr::mscp::MscpCursor;

namespace {

constexpr char16_t kIdeographicSpace = u'\u3000';
constexpr std::size_t kSendArea = ktr::mscp::kSendAreaSize;

// An item of a record: where its value lies.
struct ItemRef {
  BYTE type = 0;
  BYTE sub = 0;
  std::size_t at = 0;     // the item's first byte
  std::size_t length = 0; // its length word (2 + value)
};

// The items over [begin, end) of the record; stops at an item that does not fit.
std::vector<ItemRef> Items(std::span<const BYTE> rec, std::size_t begin, std::size_t end) {
  std::vector<ItemRef> out;
  // The end comes from a length stored in the record, so it is held to the bytes that are there;
  // callers later read an item's value without checking again.
  end = std::min(end, rec.size());
  std::size_t at = begin;
  while (at + 4 <= end) {
    const WORD length = GetLe16(rec.data() + at + 2);
    // The length counts itself and the value but not the two bytes before it, so a length of 6
    // means 4 value bytes and an item of 8 bytes. A length below 2 does not even cover itself.
    // Items found before a bad one stay in the result.
    if (length < 2 || at + 2 + length > end) break;
    out.push_back({rec[at], rec[at + 1], at, length});
    at += 2 + length;
  }
  return out;
}

// The main item's length L, when the record has a main item.
std::optional<std::size_t> MainLength(std::span<const BYTE> rec) {
  if (rec.size() < 4) return std::nullopt;
  return GetLe16(rec.data() + 2);
}

std::vector<ItemRef> MainItems(std::span<const BYTE> rec) {
  const auto l = MainLength(rec);
  if (!l) return {};
  // The main item's length counts from byte 2, so it ends at 2 + L. Its first 16 bytes are fixed
  // fields; with L of 14 or less there is no room for items and the list is empty.
  return Items(rec, 16, 2 + *l);
}

void CopyText(std::span<const BYTE> rec, const ItemRef& item, std::span<char16_t> field, bool dropLineFeeds) {
  std::size_t out = 0;
  // Reads whole 16-bit units, so an odd last byte is passed over. A skipped character takes no
  // place in the field, and places the text does not reach keep what the caller put there, which
  // is why callers fill the field first.
  for (std::size_t k = item.at + 4; k + 2 <= item.at + 2 + item.length && out < field.size(); k += 2) {
    const char16_t c = static_cast<char16_t>(GetLe16(rec.data() + k));
    if (c == 0 || (dropLineFeeds && c == u'\n')) continue;
    field[out++] = c;
  }
}

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative values other than EOF,
           // and bytes from 0x80 up are negative where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The stored message's identity (absent when none is referenced).
ClientIdentity MessageIdentity(const MsgStore& store, const MsgIndexEntry& e) {
  ClientIdentity id;
  // The index is checked before the store is read with it. An identity entry with a reference
  // count of 0 counts as no identity, and matching then falls back on the addresses.
  if (!(e.identityFlag & 1) || e.identityIndex >= store.Capacity()) return id;
  const IdentityEntry q = store.Identity(e.identityIndex);
  if (q.refCount == 0) return id;
  id.present = true;
  id.kind = q.kind;
  id.guid = q.guid;
  id.name = q.name;
  return id;
}

bool MatchMode0(const ClientIdentity& a, DWORD addressA, const ClientIdentity& b, DWORD addressB) {
  // Unless both sides have an identity the addresses decide, and address 0 matches nothing, not
  // even another 0.
  if (!a.present || !b.present) return addressA == addressB && addressA != 0;
  return a.guid == b.guid && a.kind == b.kind && (a.kind == 0 || SameText(a.name, b.name));
}
bool MatchMode1(const ClientIdentity& a, DWORD addressA, const ClientIdentity& b, DWORD addressB) {
  if (!a.present || !b.present) return addressA == addressB && addressA != 0;
  // Looser than MatchMode0: kind and name are not compared. IsMsgVisible has already compared the
  // user name when it comes here.
  return a.guid == b.guid;
}

// Message ids of stored messages carry the kind bits; an application
// message is never listed.
bool IsApplication(const MsgIndexEntry& e) { return e.messageId.slotWord & ktr::msg::kKindApplication; }

// The QS filter: query sessions see QS-linkage messages, plain sessions the
// others; sessions with other kind bits are not filtered.
bool KindPasses(const StoreSession& s, const MsgIndexEntry& e) {
  if (s.queryKind) return e.QsWord() == 1;
  if (s.kindBits == 0) return e.QsWord() == 0;
  return true;
}

// The entries in walk order.
std::vector<DWORD> WalkOrder(const MsgStore& store, bool oldestFirst) {
  std::vector<DWORD> out;
  const DWORD n = store.Capacity();
  if (n == 0) return out;
  // The header keeps a byte offset, so it is divided by the entry size to get an index.
  const DWORD newest = store.Header().newestOffset / kIndexEntrySize;
  if (newest >= n || !store.Entry(newest).InUse()) return out;
  DWORD start = newest;
  if (oldestFirst) {
    // An entry in use after the newest means the ring has wrapped and that entry is the oldest.
    // With 8 entries and newest 2, the walk starts at 3 if entry 3 is in use and gives 3 to 7,
    // then 0 to 2; otherwise it starts at 0 and gives 0, 1, 2.
    start = (newest + 1 == n || !store.Entry(newest + 1).InUse()) ? 0 : newest + 1;
  }
  for (DWORD k = 0; k < n; ++k) {
    // Adding n before taking k off keeps the unsigned value from going below zero: n 8, start 2, k
    // 3 gives 7.
    const DWORD i = oldestFirst ? (start + k) % n : (start + n - k) % n;
    if (!store.Entry(i).InUse()) break;
    out.push_back(i);
  }
  return out;
}

// Only the words at bytes 2 and 6 change byte order; the other bytes go out as stored. A plain
// copy of the whole head would send those two words the wrong way round.
void PutDataHead(MscpCursor& c, const std::array<BYTE, kDataHeadSize>& h) {
  c.PutBytes(std::span(h.data(), 2));
  c.PutShort(GetLe16(h.data() + 2));
  c.PutBytes(std::span(h.data() + 4, 2));
  c.PutShort(GetLe16(h.data() + 6));
  c.PutBytes(std::span(h.data() + 8, 4));
}
void PutSummary(MscpCursor& c, const std::array<BYTE, 16>& s) {
  c.PutBytes(std::span(s.data(), 4));
  c.PutLong(GetLe32(s.data() + 4));
  c.PutLong(GetLe32(s.data() + 8));
  c.PutShort(GetLe16(s.data() + 12));
  c.PutShort(GetLe16(s.data() + 14));
}
void PutTime(MscpCursor& c, const std::array<BYTE, 8>& t) {
  c.PutBytes(std::span(t.data(), 6));
  c.PutShort(GetLe16(t.data() + 6));
}
// Writes the 16 bytes that open each packet. The total includes them and the length does not, so
// the two differ by 16.
void PutHeader(MscpCursor& c, DWORD total, WORD command, WORD sub, WORD option, WORD status, DWORD length) {
  c.PutLong(total);
  c.PutShort(command);
  c.PutShort(sub);
  c.PutShort(option);
  c.PutShort(status);
  c.PutLong(length);
}

}  // namespace

void GetD4Text(std::span<const BYTE> record, std::span<char16_t, kNameColumnChars> field) {
  std::fill(field.begin(), field.end(), kIdeographicSpace);
  // The first item of the type wins. A shorter text stays padded with the ideographic spaces
  // filled in above, and so does a record without such an item.
  for (const auto& item : MainItems(record))
    if (item.type == kItemProduct) return CopyText(record, item, field, false);
}

void GetD5Text(std::span<const BYTE> record, std::span<char16_t, kTextColumnChars> field) {
  std::fill(field.begin(), field.end(), kIdeographicSpace);
  for (const auto& item : MainItems(record))
    if (item.type == kItemText) return CopyText(record, item, field, true);
}

void GetSubItemText(std::span<const BYTE> record, BYTE subNumber, std::span<char16_t> field) {
  const auto l = MainLength(record);
  if (!l) return;
  // The extended item follows the main item directly. It has 44 bytes before its sub-items, and as
  // its length counts from its byte 2, those bytes account for 42 of it; a smaller length leaves
  // nothing to scan.
  const std::size_t ext = 2 + *l;
  if (ext + 44 > record.size() || record[ext] != kItemPageBlock) return;
  const std::size_t e = GetLe16(record.data() + ext + 2);
  if (e < 42) return;
  for (const auto& item : Items(record, ext + 44, ext + 2 + e))
    if (item.type == kItemSub && item.sub == subNumber) return CopyText(record, item, field, false);
}

std::vector<BYTE> BuildDetailItems(std::span<const BYTE> record, std::string_view requesterHost) {
  const std::u16string name = ktr::AnsiToWide(requesterHost);
  const std::size_t c = name.size();
  // The requester item is 4 bytes of item head, a zero word, an inner length and the name. For a
  // name of 5 characters that is 18 bytes, with an outer length of 16 and an inner length of 12,
  // which counts itself.
  std::vector<BYTE> out(8 + 2 * c);
  out[0] = kItemRequester;
  out[1] = 0;
  ktr::bytes::PutLe16(out.data() + 2, static_cast<WORD>(2 * c + 6));
  ktr::bytes::PutLe16(out.data() + 4, 0);
  ktr::bytes::PutLe16(out.data() + 6, static_cast<WORD>(2 * c + 2));
  for (std::size_t i = 0; i < c; ++i) ktr::bytes::PutLe16(out.data() + 8 + 2 * i, static_cast<WORD>(name[i]));
  const auto items = MainItems(record);
  // The outer loop over the types fixes the order of the answer whatever the order in the record,
  // and the break takes only the first item of each type.
  for (BYTE type : {kItemProduct, kItemText}) {
    for (const auto& item : items) {
      if (item.type != type) continue;
      out.insert(out.end(), record.begin() + item.at, record.begin() + item.at + 2 + item.length);
      break;
    }
  }
  return out;
}

bool IsAdministrator(const StoreSession& session, const StoreQuerySettings& settings) {
  // A setting of 0 turns the address rule off, so that a session with address 0 does not become an
  // administrator by it.
  return session.adminFlag || (settings.AdminIpAdr != 0 && session.clientAddress == settings.AdminIpAdr);
}

bool IsMsgVisible(const MsgStore& store, const StoreSession& session, const MsgIndexEntry& entry) {
  const ClientIdentity msg = MessageIdentity(store, entry);
  switch (entry.routeKind) {
    case 0:
      return MatchMode0(session.identity, session.clientAddress, msg, entry.clientAddress);
    case 1: {
      if (session.userName.empty()) return false;
      // The zeros matter: GetSubItemText writes no terminator and leaves the field alone when
      // there is no such sub-item. The search for 0 then finds the end of the text, and a missing
      // owner gives an empty text that cannot equal the non-empty user name.
      std::array<char16_t, 32> owner{};
      GetSubItemText(store.Record(entry.recordNumber), 4, owner);
      const std::u16string_view ownerText(owner.data(),
                                          std::find(owner.begin(), owner.end(), u'\0') - owner.begin());
      if (!SameText(ktr::WideToAnsi(ownerText), session.userName)) return false;
      return MatchMode1(session.identity, session.ownAddress, msg, entry.ownAddress);
    }
    case 2:
      return session.userName.empty() && MatchMode0(session.identity, session.clientAddress, msg, entry.clientAddress);
    default:
      return false;
  }
}

std::vector<BYTE> GetMsgList(const MsgStore& store, const StoreSession& session, const MsgListRequest& request,
                             const StoreQuerySettings& settings) {
  const DWORD first = request.first == 0 ? 1 : request.first;
  const bool oldestFirst = !session.queryKind && (settings.ClientEnv & kClientEnvOldestFirst);
  const bool printerColumn = session.queryKind || (settings.ClientEnv & kClientEnvPrinterColumn);
  const bool admin = IsAdministrator(session, settings);
  // However many records the client asks for, the answer fits a packet that
  // the notification libraries take.
  const DWORD room = static_cast<DWORD>((ktr::mscp::kLibraryMaxPacket - 32) / kListRecordSize);
  const DWORD wanted = std::min(request.wanted, room);

  DWORD matches = 0;
  std::vector<DWORD> chosen;
  if (store.IsOpen()) {
    for (DWORD i : WalkOrder(store, oldestFirst)) {
      const MsgIndexEntry e = store.Entry(i);
      // Being an administrator lifts only the visibility test here; the application and kind
      // filters still apply.
      if (!(admin || IsMsgVisible(store, session, e)) || IsApplication(e) || !KindPasses(session, e)) continue;
      if ((request.flags & 1) && e.requesterIndex != request.requesterIndex) continue;
      ++matches;
      // The count goes on after the page is full, because the answer also reports the total. With
      // first 3 and wanted 2, the third and fourth matches are chosen and later ones are only
      // counted.
      if (matches >= first && chosen.size() < wanted) chosen.push_back(i);
    }
  }
  const DWORD k = static_cast<DWORD>(chosen.size());
  std::vector<BYTE> out(kListRecordSize * k + 32);
  MscpCursor c(out);
  PutHeader(c, static_cast<DWORD>(out.size()), 3, 0x1000, 0, 0, static_cast<DWORD>(out.size() - 16));
  c.PutLong(matches);
  c.PutLong(k);
  c.PutLong(first);
  c.PutLong(0);
  for (DWORD i : chosen) {
    const MsgIndexEntry e = store.Entry(i);
    const auto rec = store.Record(e.recordNumber);
    c.PutMsgId(e.messageId);
    PutDataHead(c, e.dataHead);
    PutSummary(c, e.answerSummary);
    PutTime(c, e.answerTime);
    std::array<char16_t, kNameColumnChars> name;
    if (printerColumn) {
      // GetSubItemText does not pad the field as GetD4Text does, so the spaces have to be put in
      // before the call.
      name.fill(kIdeographicSpace);
      GetSubItemText(rec, 1, name);
    } else {
      GetD4Text(rec, name);
    }
    std::array<char16_t, kTextColumnChars> text;
    GetD5Text(rec, text);
    c.PutShorts(std::u16string_view(name.data(), name.size()));
    c.PutShorts(std::u16string_view(text.data(), text.size()));
  }
  return out;
}

std::vector<BYTE> GetMsgDetail(const MsgStore& store, const StoreSession& session, const ktr::mscp::MessageId& id,
                               const StoreQuerySettings& settings) {
  const bool admin = IsAdministrator(session, settings);
  if (store.IsOpen()) {
    for (DWORD i : WalkOrder(store, false)) {
      const MsgIndexEntry e = store.Entry(i);
      // A message the session may not see is passed over like one with another id, so both cases
      // end in the same not-found answer.
      if (!(e.messageId == id) || !(admin || IsMsgVisible(store, session, e))) continue;
      const std::string host = e.requesterIndex < store.Capacity() ? store.ReqHost(e.requesterIndex).name : "";
      const auto items = BuildDetailItems(store.Record(e.recordNumber), host);
      // The 52 bytes are the message id (16), data head (12), summary (16) and time (8). The items
      // keep their size when MscpPutItemList changes their byte order.
      const std::size_t l = 52 + items.size();
      std::vector<BYTE> out(16 + l);
      MscpCursor c(out);
      PutHeader(c, static_cast<DWORD>(out.size()), 3, 0x1001, 0, 0, static_cast<DWORD>(l));
      c.PutMsgId(e.messageId);
      PutDataHead(c, e.dataHead);
      PutSummary(c, e.answerSummary);
      PutTime(c, e.answerTime);
      MscpPutItemList(items, c);
      return out;
    }
  }
  std::vector<BYTE> out(16);
  MscpCursor c(out);
  PutHeader(c, 16, 3, 0x1001, 0, kStatusNotFound, 0);
  return out;
}

std::vector<BYTE> GetReqHostList(const MsgStore& store, const StoreSession& session,
                                 const StoreQuerySettings& settings) {
  const bool admin = IsAdministrator(session, settings);
  const bool oldestFirst = !session.queryKind && (settings.ClientEnv & kClientEnvOldestFirst);
  std::vector<WORD> indexes;
  // A session that has kind bits and is neither a query session nor an administrator gets a valid
  // answer with no hosts in it.
  if (store.IsOpen() && (admin || session.queryKind || session.kindBits == 0)) {
    for (DWORD i : WalkOrder(store, oldestFirst)) {
      if (indexes.size() >= kMaxReqHosts) break;
      const MsgIndexEntry e = store.Entry(i);
      if (!admin && (!IsMsgVisible(store, session, e) || IsApplication(e) || !KindPasses(session, e))) continue;
      if (e.requesterIndex >= store.Capacity()) continue;
      // Hosts are told apart by index, not by name, and stay in the order in which the walk first
      // meets them.
      if (std::find(indexes.begin(), indexes.end(), e.requesterIndex) == indexes.end())
        indexes.push_back(e.requesterIndex);
    }
  }
  // The shorter cut keeps a long list about as small as a short one: 30 hosts of 64 characters
  // take 30 x 132 = 3960 bytes, and 64 hosts of 29 characters take 64 x 62 = 3968. With the 32
  // bytes in front, the packet stays within 4000.
  const std::size_t cut = indexes.size() > 30 ? 29 : 64;
  std::vector<std::u16string> names;
  std::size_t l = 16;
  DWORD largest = 0;
  for (WORD index : indexes) {
    std::u16string name = ktr::AnsiToWide(store.ReqHost(index).name);
    if (name.size() > cut) name.resize(cut);
    l += 4 + 2 * name.size();
    largest = std::max<DWORD>(largest, static_cast<DWORD>(2 * name.size() + 2));
    names.push_back(std::move(name));
  }
  std::vector<BYTE> out(16 + l);
  MscpCursor c(out);
  PutHeader(c, static_cast<DWORD>(out.size()), 3, 0x2000, 0, 0, static_cast<DWORD>(l));
  c.PutLong(static_cast<DWORD>(indexes.size()));
  c.PutLong(largest);
  c.PutLong(0);
  c.PutLong(0);
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    c.PutShort(indexes[i]);
    c.PutShort(static_cast<WORD>(2 * names[i].size() + 2));
    c.PutShorts(names[i]);
  }
  return out;
}

std::vector<BYTE> GetOwnReqHost(const MsgStore& store, std::string_view slotHostName) {
  // The name is cut before the comparison, so the answer carries the same text that was looked up.
  const std::string_view host = slotHostName.substr(0, kReqHostNameSize - 1);
  WORD index = 0;
  if (store.IsOpen()) {
    DWORD before = 0;
    bool found = false;
    for (DWORD i = 0; i < store.Capacity(); ++i) {
      const ReqHostEntry q = store.ReqHost(i);
      if (q.refCount == 0) continue;
      if (SameText(q.name, host)) {
        found = true;
        break;
      }
      // The index is the number of used entries ahead of the host: with entry 0 used, entry 1 free
      // and the host in entry 2, it is 1.
      ++before;
    }
    index = static_cast<WORD>(found ? before : std::min<DWORD>(before, store.ReqHeader().inUse));
  }
  const std::u16string name = ktr::AnsiToWide(host);
  const std::size_t c2 = 2 * name.size();
  std::vector<BYTE> out(c2 + 20);
  MscpCursor c(out);
  PutHeader(c, static_cast<DWORD>(out.size()), 3, 0x2001, 0, 0, static_cast<DWORD>(c2 + 4));
  c.PutShort(index);
  c.PutShort(static_cast<WORD>(c2 + 2));
  c.PutShorts(name);
  return out;
}

int MscpPutItemList(std::span<const BYTE> items, MscpCursor& c) {
  std::size_t at = 0;
  while (at < items.size()) {
    if (items.size() - at < 4) return c.PutBytes(items.subspan(at));
    const WORD length = GetLe16(items.data() + at + 2);
    // A tail that does not form a whole item goes out unchanged, so the output is as long as the
    // input and lengths worked out beforehand still hold.
    if (length < 2 || at + 2 + length > items.size()) return c.PutBytes(items.subspan(at));
    if (int rc = c.PutBytes(items.subspan(at, 2)); rc != 0) return rc;
    if (int rc = c.PutShort(length); rc != 0) return rc;
    const std::size_t units = (length - 2) / 2;
    for (std::size_t k = 0; k < units; ++k)
      if (int rc = c.PutShort(GetLe16(items.data() + at + 4 + 2 * k)); rc != 0) return rc;
    // An odd value has one byte left after its words. With length 7 the value is 5 bytes at
    // offsets 4 to 8; two words are swapped and the byte at offset 8 is copied.
    if ((length - 2) % 2)
      if (int rc = c.PutBytes(items.subspan(at + 2 + length - 1, 1)); rc != 0) return rc;
    at += 2 + length;
  }
  return 0;
}

std::vector<BYTE> MscpPutMsgPush(WORD subCommand, const StoreBlock& block, BYTE pushFlag) {
  const auto& d = block.data;
  const std::u16string host = ktr::AnsiToWide(block.hostName);
  const std::size_t c2 = 2 * host.size();
  const bool hasHost = !host.empty();
  // Room for the message id, the stored data and, when there is a host name, one requester item of
  // 8 bytes plus the text. Less may be used, so the sizes in the header are set again at the end.
  const std::size_t payload = 16 + d.size() + (hasHost ? c2 + 8 : 0);
  std::vector<BYTE> out(16 + payload);
  MscpCursor c(out);
  PutHeader(c, static_cast<DWORD>(out.size()), 3, subCommand, 0, 0, static_cast<DWORD>(payload));
  c.PutMsgId(block.messageId);
  std::array<BYTE, kDataHeadSize> head{};
  std::copy_n(d.begin(), std::min(d.size(), kDataHeadSize), head.begin());
  head[11] = pushFlag;
  PutDataHead(c, head);
  const std::span<const BYTE> rec = d.size() > kDataHeadSize ? std::span(d).subspan(kDataHeadSize)
                                                             : std::span<const BYTE>();
  if (rec.size() >= 16) {
    // The stored length is held to the bytes present, so the item list and the place of the
    // extended item stay inside the record.
    const std::size_t l = std::min<std::size_t>(GetLe16(rec.data() + 2), rec.size() - 2);
    c.PutBytes(rec.subspan(0, 2));
    // The requester item is added inside the main item, whose length must grow with it: a host of
    // 5 characters adds 18, so 100 becomes 118.
    c.PutShort(static_cast<WORD>(GetLe16(rec.data() + 2) + (hasHost ? c2 + 8 : 0)));
    c.PutBytes(rec.subspan(4, 12));
    if (l > 14) MscpPutItemList(rec.subspan(16, l - 14), c);
    if (hasHost) {
      c.PutBytes(std::array<BYTE, 2>{kItemRequester, 0});
      c.PutShort(static_cast<WORD>(c2 + 6));
      c.PutShort(block.requesterIndex);
      c.PutShort(static_cast<WORD>(c2 + 2));
      c.PutShorts(host);
    }
    const std::size_t ext = 2 + l;
    // The extended item is found by its stored place, which the added requester item does not
    // move. It is left out when byte 10 of the head is 1 or when its 44 fixed bytes are not all
    // there.
    if (head[10] != 1 && ext + 44 <= rec.size()) {
      const std::size_t e = std::min<std::size_t>(GetLe16(rec.data() + ext + 2), rec.size() - ext - 2);
      c.PutBytes(rec.subspan(ext, 2));
      c.PutShort(GetLe16(rec.data() + ext + 2));
      for (int k = 0; k < 6; ++k) c.PutLong(GetLe32(rec.data() + ext + 4 + 4 * k));
      c.PutBytes(rec.subspan(ext + 28, 12));
      c.PutShort(GetLe16(rec.data() + ext + 40));
      c.PutShort(GetLe16(rec.data() + ext + 42));
      if (e > 42) MscpPutItemList(rec.subspan(ext + 44, e - 42), c);
    }
  } else {
    c.PutBytes(rec);
  }
  // A record whose items do not add up sends what was laid out.
  out.resize(c.used());
  // These put the final sizes over the ones PutHeader wrote, the total at byte 0 and the payload
  // length at byte 12. They go straight into the buffer, so the big-endian order has to be asked
  // for here.
  ktr::bytes::PutBe32(out.data(), static_cast<DWORD>(out.size()));
  ktr::bytes::PutBe32(out.data() + 12, static_cast<DWORD>(out.size() - 16));
  return out;
}

std::vector<BYTE> MscpPutCountPush(WORD option, const std::array<DWORD, 2>* pair) {
  // A null pair means no payload: the packet is then the 16-byte header alone, with length 0.
  std::vector<BYTE> out(pair ? 24 : 16);
  MscpCursor c(out);
  PutHeader(c, static_cast<DWORD>(out.size()), 3, 3, option, 0, pair ? 8 : 0);
  if (pair) {
    c.PutLong((*pair)[0]);
    c.PutLong((*pair)[1]);
  }
  return out;
}

}  // namespace zt4k
