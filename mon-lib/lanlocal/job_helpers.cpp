/*
 * Serves the monitor engines with job steps that work on a port's state and files: resolving the
 * job machine's and this host's addresses, keeping the port's PCODE file, and turning printer
 * errors into message numbers and status words. Results go back through output pointers, the
 * port's message record or the file, and nothing is kept here between calls. The PCODE routines
 * read the head of the file, find its first line feed and build the new bytes in memory before
 * they write. UpdatePcodeFile reports failed steps as events; SharePcodeFile just returns.
 * LanClassifyWarning reads the message number that LanMapPrtErrCode leaves in the record, so the
 * mapping comes first.
 */
#include "mon-lib/lanlocal/job_helpers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "mon-lib/chgaddr.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "mon-lib/profile.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/net/net.h"

namespace ktr::lanlocal {
namespace {

namespace ws = ktr::winsock;
using ktr::mon::kPrinterCodeSize;
using ktr::mon::TextOf;

// What the helpers read of a PCODE file.
constexpr std::size_t kPcodeReadBytes = 256;
constexpr std::string_view kPcodeTag = "PCODE=";
// Event data module of the PCODE update.
constexpr BYTE kPcodeModule = 21;

// The first IPv4 address of a host name, dotted; empty when it has none.
std::string FirstIPv4Of(const std::string& host, DWORD* error) {
  ws::hostent* entry = ws::gethostbyname(host.c_str());
  if (!entry || entry->h_addrtype != ws::AF_INET || !entry->h_addr_list || !entry->h_addr_list[0]) {
    if (error) *error = static_cast<DWORD>(ws::WSAGetLastError());
    return {};
  }
  ws::in_addr in{};
  std::memcpy(&in, entry->h_addr_list[0], 4);
  // The text is copied into a std::string at once, because inet_ntoa's buffer is reused by later
  // calls.
  const char* text = ws::inet_ntoa(in);
  return text ? std::string(text) : std::string();
}

// Event 1001 of a PCODE update step, unless this monitor instance runs for a
// cluster.
void ReportPcodeStep(PortInfo& port, PcodeStep step, const char* label, DWORD error) {
  // Only a port that is not local and has a cluster name stays silent; a local port reports even
  // with a name set. The silence does not change the caller's own result.
  if (!port.IsLocal && !TextOf(port.Common().ClusterServerName, 260).empty()) return;
  const auto data = ktr::mon::DetailRecord(kPcodeModule, 6, 2, static_cast<BYTE>(step), label, error);
  const char16_t* strings[3];
  // Slots 1 to 3 of the port's strings are taken, not slot 0. A null slot becomes an empty text,
  // so that each of the three strings announced to WrtEventLog has a valid pointer.
  for (int i = 0; i < 3; ++i) strings[i] = port.EventStrings[i + 1] ? port.EventStrings[i + 1] : u"";
  DWORD reportError = 0;
  ktr::mon::WrtEventLog(EVENTLOG_ERROR_TYPE, ktr::mon::kEvent1001, 0, 3, static_cast<DWORD>(data.size()), strings,
                        data.data(), &reportError);
}

// The buffer is cleared first, so bytes behind `got` are zeros. UpdatePcodeFile relies on this
// when it copies a second line that is shorter than its full length.
DWORD ReadHead(ktr::SharedFile& file, std::array<char, kPcodeReadBytes>& buf, DWORD& got) {
  buf.fill(0);
  got = 0;
  return file.Read(std::as_writable_bytes(std::span(buf.data(), buf.size())), got);
}

// A write that succeeds but stores fewer bytes than asked is turned into ERROR_DISK_FULL, so
// callers need to test one code only.
DWORD WriteAll(ktr::SharedFile& file, std::string_view bytes) {
  DWORD written = 0;
  const DWORD r = file.Write(std::as_bytes(std::span(bytes.data(), bytes.size())), written);
  if (r != ERROR_SUCCESS) return r;
  return written == bytes.size() ? ERROR_SUCCESS : ERROR_DISK_FULL;
}

// CopyFile with fail-if-exists: true when the copy was made.
bool CopyIfMissing(const std::filesystem::path& to, const std::filesystem::path& from) {
  ktr::SharedFile src;
  // The source is opened before the destination is created; the other way round, a missing source
  // would leave an empty destination behind.
  if (src.Open(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING) != ERROR_SUCCESS) return false;
  ktr::SharedFile dst;
  // CREATE_NEW fails on an existing file, and that false sends SharePcodeFile to its counting
  // branch. Once the file has been created every exit answers true, even after a failed read or
  // write.
  if (dst.Open(to, GENERIC_WRITE, 0, CREATE_NEW) != ERROR_SUCCESS) return false;
  std::array<std::byte, 4096> chunk;
  for (;;) {
    DWORD got = 0;
    if (src.Read(chunk, got) != ERROR_SUCCESS) return true;  // the copy stands as far as it got
    if (got == 0) return true;
    DWORD written = 0;
    if (dst.Write(std::span(chunk.data(), got), written) != ERROR_SUCCESS || written != got) return true;
  }
}

}  // namespace

bool GetJobCltIP(PortInfo& port, char* address, DWORD* error) {
  if (!address) return false;
  char machine[256] = {};
  if (!ktr::mon::GetJobMachineName(machine, port.PrinterHandle.get(), port.JobId)) {
    if (error) *error = GetLastError();
    address[0] = '\0';
    return false;
  }
  DWORD wsa = 0;
  const std::string own = FirstIPv4Of(machine, &wsa);
  if (own.empty() || own.size() > 15) {
    if (error) *error = wsa;
    address[0] = '\0';
    return false;
  }
  std::memcpy(address, own.c_str(), own.size() + 1);
  return true;
}

bool GetLocalIPv4(DWORD* address, DWORD* error) {
  char host[256] = {};
  if (ws::gethostname(host, sizeof host) != 0) {
    if (error) *error = static_cast<DWORD>(ws::WSAGetLastError());
    return false;
  }
  ws::hostent* entry = ws::gethostbyname(host);
  if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) {
    if (error) *error = static_cast<DWORD>(ws::WSAGetLastError());
    return false;
  }
  std::memcpy(address, entry->h_addr_list[0], 4);
  return true;
}

bool GetHostNameByIPv4(char16_t* name, const char* dottedAddress, DWORD* error) {
  // inet_addr already gives network byte order, which is what gethostbyaddr expects, so the four
  // bytes are passed on without swapping.
  const ULONG in = ws::inet_addr(dottedAddress);
  ws::hostent* entry = ws::gethostbyaddr(reinterpret_cast<const char*>(&in), 4, ws::AF_INET);
  if (!entry || !entry->h_name) {
    if (error) *error = static_cast<DWORD>(ws::WSAGetLastError());
    return false;
  }
  const std::u16string wide = ktr::AnsiToWide(entry->h_name);
  // An empty result from a name that was not empty means the conversion failed. No socket call
  // failed then, so the error is set to 0 to tell the two cases apart.
  if (wide.empty() && entry->h_name[0] != '\0') {
    if (error) *error = 0;
    return false;
  }
  ktr::mon::CopyText(name, 128, wide);
  return true;
}

void PatchLastEscQ(std::span<std::uint8_t> block) {
  const std::size_t n = block.size();
  if (n < 2 || block[n - 2] != '!' || block[n - 1] != 'W') return;
  // Walks back from the end and stops at the first ESC it meets. In the seven bytes ESC Q 1 x x !
  // W the ESC is at 0, so block[2] turns from '1' to '0'; the length never changes.
  for (std::size_t i = n; i-- > 0;) {
    if (block[i] != 0x1B) continue;
    // The last ESC decides; only "ESC Q 1" and "ESC Q 2" change.
    if (i + 2 < n && block[i + 1] == 'Q') {
      std::uint8_t& v = block[i + 2];
      if (v == '1') v = '0';
      else if (v == '2') v = '3';
    }
    return;
  }
}

// Rewrites the head of the file in place: open, read, build the new head, seek to 0, write. The
// first line, with its port count, goes back as it was read, and the file is not shortened, so
// bytes behind the written part stay.
bool UpdatePcodeFile(PortInfo& port) {
  const std::u16string windowsPath = ktr::mon::PcodeFilePath(&port);
  if (windowsPath.empty()) return false;
  const std::filesystem::path path = ktr::MapWindowsPath(windowsPath);
  if (path.empty()) return false;
  ktr::SharedFile file;
  DWORD r = file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  if (r != ERROR_SUCCESS) {
    ReportPcodeStep(port, PcodeStep::Open, "PCW1", r);
    // Only a missing file leads on to making a new one, and by then the step 1 event has been
    // reported. Any other open error, such as a sharing conflict, ends the update.
    if (r != ERROR_FILE_NOT_FOUND) return false;
    return ktr::mon::CreatePcodeFile(path, port.State.PrinterCode);
  }
  std::array<char, kPcodeReadBytes> buf;
  DWORD got = 0;
  if ((r = ReadHead(file, buf, got)) != ERROR_SUCCESS) {
    ReportPcodeStep(port, PcodeStep::Read, "PCW2", r);
    return false;
  }
  const std::string_view head(buf.data(), got);
  const std::size_t lf = head.find('\n');
  if (lf == std::string_view::npos) {
    ReportPcodeStep(port, PcodeStep::NoLineFeed, "PCW7", 0);
    return false;
  }
  // The first line, "PCODE=", the value and its line feed: 72 bytes behind
  // the first line, however short the file was (zeros fill the rest).
  std::string out(buf.data(), lf + 1);
  // The size is 6 for the tag, 65 for the kind byte and its 64 bytes, and 1 for the line feed: 72
  // in all.
  std::string second(kPcodeTag.size() + kPrinterCodeSize + 1, '\0');
  // Keeps the copy inside the 256 bytes read. With the line feed at index 199 only 56 bytes are
  // left behind it, so 56 are copied and the last 16 of `second` stay zero until the code and line
  // feed fill them.
  const std::size_t behind = std::min<std::size_t>(second.size(), buf.size() - (lf + 1));
  std::memcpy(second.data(), buf.data() + lf + 1, behind);
  if (std::string_view(second).substr(0, kPcodeTag.size()) == kPcodeTag) {
    std::memcpy(second.data() + kPcodeTag.size(), port.State.PrinterCode, kPrinterCodeSize);
    second.back() = '\n';
    out += second;
  } else {
    // Nothing replaced: the first line and the 66 bytes behind it go back as read.
    out.append(second.data(), kPrinterCodeSize + 1);
  }
  if ((r = file.Seek(0, FILE_BEGIN)) != ERROR_SUCCESS) {
    ReportPcodeStep(port, PcodeStep::Seek, "PCW3", r);
    return false;
  }
  if ((r = WriteAll(file, out)) != ERROR_SUCCESS) {
    ReportPcodeStep(port, PcodeStep::Write, "PCW4", r);
    return false;
  }
  return true;
}

// One character is kept back for the NUL, so `chars` must be at least 1. A field of 33 holds the
// whole 64 bytes as 32 UTF-16 characters; a smaller field gets a cut text.
void PutPcodeText(char16_t* field, std::size_t chars, const BYTE* pcode) {
  std::memset(field, 0, chars * sizeof(char16_t));
  if (pcode[0] == 2) {
    const char* text = reinterpret_cast<const char*>(pcode + 1);
    // The text may fill all 64 bytes without a NUL, hence the bounded length.
    const std::u16string wide = ktr::AnsiToWide(std::string(text, strnlen(text, 64)));
    std::memcpy(field, wide.data(), std::min(wide.size(), chars - 1) * sizeof(char16_t));
  } else {
    std::memcpy(field, pcode + 1, std::min<std::size_t>(64, (chars - 1) * sizeof(char16_t)));
  }
}

namespace {
// A PCODE for comparing across kinds: a UTF-16 text (kind 1) as its 8-bit
// characters, any other kind as its 64 bytes.
std::array<BYTE, 64> ComparablePcode(const BYTE* pcode) {
  // The rest of the array stays zero, so a short text compares equal only to a code that is also
  // zero behind its text. "A4" of kind 1 (41 00 34 00) becomes 41 34 and zeros, the same as a
  // zero-padded "A4" of kind 2.
  std::array<BYTE, 64> out{};
  if (pcode[0] == 1) {
    std::u16string wide(32, u'\0');
    std::memcpy(wide.data(), pcode + 1, 64);
    const std::string narrow = ktr::WideToAnsi(ktr::mon::TextOf(wide.data(), 32));
    std::memcpy(out.data(), narrow.data(), std::min<std::size_t>(narrow.size(), 64));
  } else {
    std::memcpy(out.data(), pcode + 1, 64);
  }
  return out;
}
}  // namespace

bool PcodeDiffers(const BYTE* a, const BYTE* b) {
  if (a[0] == b[0]) return std::memcmp(a + 1, b + 1, 64) != 0;
  return ComparablePcode(a) != ComparablePcode(b);
}

// Takes the list entry by entry. For "A4,B5" and the form B5, the entry A4 fails, three characters
// are dropped, and B5 matches, giving 0. The comparison is exact: case counts and blanks around a
// comma are not trimmed.
int ChkFormName(PortInfo* port, const BYTE* pcode) {
  char16_t form[33];
  PutPcodeText(form, 33, pcode);
  const std::u16string_view name = ktr::mon::TextOf(form, 33);
  std::u16string_view rest = ktr::mon::TextOf(port->Port().FormChk, ktr::mon::kFormChkChars);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(u',');
    // Without a further comma `comma` is npos, and the minimum turns it into 255, which takes the
    // last entry. An entry cut at 255 cannot match, since the form name has at most 32 characters.
    const std::u16string_view entry = rest.substr(0, std::min<std::size_t>(comma, 255));
    // Empty entries are skipped, so a PCODE with an empty text is never listed and gives 1.
    if (!entry.empty() && entry == name) return 0;
    if (comma == std::u16string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 1;
}

bool LoadPcode(PortInfo& port) { return ktr::mon::ReadPcodeFile(&port); }

void SharePcodeFile(std::u16string_view destination, std::u16string_view source) {
  const std::filesystem::path to = ktr::MapWindowsPath(destination);
  const std::filesystem::path from = ktr::MapWindowsPath(source);
  if (to.empty() || from.empty()) return;
  // The result decides the count: a fresh copy belongs to one port, while a file that was already
  // there gains one. The destination is then opened with no sharing, so that nobody else changes
  // the count between read and write.
  const bool copied = CopyIfMissing(to, from);
  ktr::SharedFile dst;
  if (dst.Open(to, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING) != ERROR_SUCCESS) return;
  std::array<char, kPcodeReadBytes> buf;
  DWORD got = 0;
  if (ReadHead(dst, buf, got) != ERROR_SUCCESS) return;
  const std::string_view head(buf.data(), got);
  const std::size_t lf = head.find('\n');
  if (lf == std::string_view::npos) return;
  constexpr std::size_t kCountAt = 8;  // behind "PORTNUM="
  std::string rewritten;
  if (copied) {
    rewritten = "1\n";
    rewritten.append(head.substr(lf + 1));
  } else {
    unsigned long long count = 0;
    // At most 15 digits are read, which cannot overflow the 64-bit count. Without any digit the
    // count is 0 and the file gets 1.
    for (std::size_t i = kCountAt; i < lf && i < kCountAt + 15 && head[i] >= '0' && head[i] <= '9'; ++i)
      count = count * 10 + static_cast<unsigned>(head[i] - '0');
    ktr::SharedFile src;
    if (src.Open(from, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING) != ERROR_SUCCESS) return;
    std::array<char, kPcodeReadBytes> sbuf;
    DWORD sgot = 0;
    if (ReadHead(src, sbuf, sgot) != ERROR_SUCCESS) return;
    const std::string_view shead(sbuf.data(), sgot);
    const std::size_t slf = shead.find('\n');
    if (slf == std::string_view::npos) return;
    // The source gives only what stands behind its first line; its own count is not used. A
    // destination with 2 gets "3\n" and then the source's PCODE line.
    rewritten = std::to_string(count + 1) + "\n";
    rewritten.append(shead.substr(slf + 1));
  }
  if (dst.Seek(static_cast<LONGLONG>(kCountAt), FILE_BEGIN) != ERROR_SUCCESS) return;
  if (WriteAll(dst, rewritten) != ERROR_SUCCESS) return;
  // Cuts the file behind the new text. A copy of a source with count 12 gets one digit less, and
  // without the cut its old last byte would remain.
  dst.SetEnd();
}

bool LanMapPrtErrCode(PortInfo& port, const char* modelName, ErrCodeMapper mapper) {
  (void)modelName;  // the LAN-option table does not depend on the model
  ktr::mon::SndMsgRec* rec = port.MsgRec;
  ktr::mon::JobWorkArea* wa = port.JobWorkArea;
  if (!rec || !wa || !mapper) return false;
  DWORD message = rec->Word(ktr::mon::SndMsg::ErrKind);
  DWORD sub = rec->Word(ktr::mon::SndMsg::SubKind);
  // The mapper works on local copies, and both go back into the record whatever it answers. The
  // error key is written as well when it answers false.
  const bool mapped = mapper(port, message, sub);
  rec->SetWord(ktr::mon::SndMsg::ErrKind, message);
  rec->SetWord(ktr::mon::SndMsg::SubKind, sub);
  char key[32];
  // Three values of at most 8 hex digits and two dashes make 26 characters, which fit the 32
  // bytes. Code 0x1A with details 2 and 0 gives "1a-2-0".
  std::snprintf(key, sizeof key, "%x-%x-%x", wa->Status.Code, wa->Status.Detail[0], wa->Status.Detail[1]);
  rec->SetText(ktr::mon::SndMsg::DetailCode, ktr::mon::SndMsgOfs::DetailCodeSize, ktr::AnsiToWide(key));
  return mapped;
}

// Each result has a single bit set. The switch takes the scattered numbers and the range tests
// below it the unbroken runs; the two do not overlap, and a number in neither, such as 1049 or
// 5030, gives 0x2.
DWORD WarningWordOf(DWORD m) {
  auto in = [m](DWORD lo, DWORD hi) { return m >= lo && m <= hi; };
  switch (m) {
    case 1001: case 1002: case 1028:
      return 0x00000080;
    case 1010: case 1011: case 1043: case 1047: case 1062: case 2020: case 2034: case 2100:
      return 0x00400000;
    case 1020: case 1021: case 1022: case 1025: case 1029:
      return 0x00000008;
    case 1023: case 1026: case 1027: case 1061: case 1064: case 1065: case 1068: case 1072: case 1130:
      return 0x00000040;
    case 1024: case 1040: case 1041: case 1042: case 1044: case 1045: case 1046: case 1048: case 1063:
    case 1067: case 1070: case 1071: case 1080: case 1090: case 1091: case 1096: case 1097: case 1098:
    case 1120: case 2010: case 2030: case 2031: case 2032: case 2040: case 2041: case 2042: case 2200:
    case 2300: case 2310:
      return 0x00100000;
    case 1060: case 1066: case 1069: case 1073:
      return 0x00000010;
    case 1092: case 2000: case 2001: case 3020:
      return 0x80000000u;
    case 1100: case 1110:
      return 0x20000000;
    case 2033:
      return 0x00000800;
    case 3000: case 3010:
      return 0x00000200;
    case 5000: case 5010: case 5020: case 5040: case 5050:
      return 0x40000000;
    default:
      break;
  }
  if (in(1074, 1079)) return 0x00000040;
  if (in(1050, 1055) || in(2035, 2038) || in(2400, 2406)) return 0x00100000;
  if (in(1030, 1033)) return 0x00040000;
  return 0x00000002;
}

// A port without a message record counts as message number 0 and so gets the default word 0x2.
void LanClassifyWarning(const PortInfo& port, DWORD* statusWord) {
  if (!statusWord) return;
  *statusWord = WarningWordOf(port.MsgRec ? port.MsgRec->Word(ktr::mon::SndMsg::ErrKind) : 0);
}

}  // namespace ktr::lanlocal
