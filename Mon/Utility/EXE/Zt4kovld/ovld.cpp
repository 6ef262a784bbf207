/*
 * Reads the section of Preload.inf named after the printer's address and sends the overlay files
 * it lists to that printer. OverlayPreloadMain fills a PreloadConfig first, then tries logical
 * printers one session at a time until one accepts. For that one, SendOverlayList splits the name
 * list, and SendOverlayFile checks each file's header, builds the record that goes in front of the
 * data and hands both on in pieces. Result and detail travel by reference from the session calls
 * down to the pieces, and a result other than kResultNormal stops the list even when a function
 * returns 1.
 */
#include "Mon/Utility/EXE/Zt4kovld/ovld.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"
#include "platform/registry/install.h"

namespace ktr::util::ovld {
namespace {

std::string Format(const char* format, auto... args) {
  char buf[1200];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// A key's value, or nothing when the key is missing (the default text is
// one no value can be: a value is one line).
bool ReadKey(const std::string& section, const char* key, const std::string& ini, std::string& value,
             std::size_t capacity) {
  // The buffer is larger than the longest value the callers accept, so a value cut to fit is still
  // over the limit and is refused, not used in part. For OVLFOLDER that is 1,026 bytes against at
  // most 510 characters.
  std::vector<char> buf(capacity + 2, '\0');
  GetPrivateProfileStringA(section.c_str(), key, "\n", buf.data(), static_cast<DWORD>(buf.size()), ini.c_str());
  value.assign(buf.data());
  return value != "\n";
}

}  // namespace

std::string PreloadPath() {
  std::string dir;
  if (!ktr::ReadInstallDirectoryValue(dir) || dir.empty()) return "Preload.inf";
  if (dir.back() != '\\') dir += '\\';
  return ktr::Utf8ToAnsi(dir) + "Preload.inf";
}

// The exit code starts as kExitDefinition so that every early return carries it; only reaching the
// end changes it to kExitDone.
int ReadPreloadInf(PreloadConfig& config, int& exitCode) {
  exitCode = kExitDefinition;
  config.iniPath = PreloadPath();
  std::vector<char> names(1024, '\0');
  const DWORD n = GetPrivateProfileSectionNamesA(names.data(), static_cast<DWORD>(names.size()), config.iniPath.c_str());
  // When the list is cut, the call returns the buffer size less 2, here 1,022. A cut list might
  // lack this printer's section, so it counts as a failure.
  if (n == 0 || n >= names.size() - 2) return 0;  // none, or the list did not fit
  bool found = false;
  // The section names compare with case.
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1)
    if (config.section == p) found = true;
  if (!found) return 0;
  if (!ReadKey(config.section, "OVLFOLDER", config.iniPath, config.folder, 1024) || config.folder.empty() ||
      config.folder.size() >= 511)
    return 0;
  if (!ReadKey(config.section, "OVLNAME", config.iniPath, config.names, 2048) || config.names.empty() ||
      config.names.size() >= 1023)
    return 0;
  std::string lp;
  if (ReadKey(config.section, "LOGICALPNUM", config.iniPath, lp, 2048)) {
    if (lp.size() > 1022) return 0;
    // A number from 1 to 8; any other value is ignored.
    std::uint32_t v = 0;
    // The length limit and the digit flag decide whether v counts, so a long or non-numeric text
    // may wrap v without harm. "2" and "02" give 2, while "12", "0" and "x" give 0, which means
    // try 1 to 8.
    bool digits = !lp.empty() && lp.size() <= 2;
    for (char c : lp) {
      if (c < '0' || c > '9') digits = false;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    config.logicalPrinter = digits && v >= 1 && v <= 8 ? v : 0;
  }
  config.traceLevel = 1;
  // 0 gives level 0, 2 gives level 3, and a missing key or any other number leaves level 1.
  const UINT trc = GetPrivateProfileIntA(config.section.c_str(), "TRCGET", 1, config.iniPath.c_str());
  if (trc == 0) config.traceLevel = 0;
  if (trc == 2) config.traceLevel = 3;
  config.traceSize = GetPrivateProfileIntA(config.section.c_str(), "TRCSIZE", 512, config.iniPath.c_str());
  exitCode = kExitDone;
  return 1;
}

std::uint8_t ToEbcdic(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  // Lower case takes the code of its capital, so "ab" and "AB" give the same name on the printer.
  if (c >= 'a' && c <= 'z') return ToEbcdic(static_cast<char>(c - 'a' + 'A'));
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
  if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
  switch (c) {
    case ' ': return 0x40;
    case '!': return 0x5A;
    case '"': return 0x7F;
    case '#': return 0x7B;
    case '$': return 0xE0;
    case '%': return 0x6C;
    case '&': return 0x50;
    case '\'': return 0x7D;
    case '(': return 0x4D;
    case ')': return 0x5D;
    case '*': return 0x5C;
    case '+': return 0x4E;
    case ',': return 0x6B;
    case '-': return 0x60;
    case '.': return 0x4B;
    case '/': return 0x61;
    case ':': return 0x7A;
    case ';': return 0x5E;
    case '<': return 0x4C;
    case '=': return 0x7E;
    case '>': return 0x6E;
    case '?': return 0x6F;
    case '@': return 0x7C;
    case '[': return 0x4A;
    case '\\': return 0x5B;
    case '^': return 0x5F;
    case '_': return 0x6D;
    case '{': return 0xC0;
    case '|': return 0x4F;
    case '}': return 0xD0;
    case '~': return 0xA1;
    // "]", "`", control characters and bytes 0x80 and above have no code.
    default: return 0x00;
  }
}

// Names that agree in their first eight characters come out equal, so such overlays reach the
// printer under one name.
std::array<std::uint8_t, 8> EbcdicName(std::string_view name) {
  std::array<std::uint8_t, 8> out;
  out.fill(0x40);
  for (std::size_t i = 0; i < name.size() && i < 8; ++i) out[i] = ToEbcdic(name[i]);
  return out;
}

// Needs all 32 header bytes. Byte 4 picks the form: the short form keeps a big-endian length in
// bytes 4 to 7, so its byte 4 is 0 for lengths below 16,777,216. Positions not written here stay
// zero from the assign.
LoadRecord BuildLoadRecord(std::span<const std::uint8_t> h, std::string_view name) {
  LoadRecord r;
  const bool longForm = h[4] != 0;
  std::vector<std::uint8_t>& b = r.bytes;
  b.assign(longForm ? kLongRecordSize : kShortRecordSize, 0);
  b[1] = 0x01;
  b[2] = 0xC0;
  const auto ebcdic = EbcdicName(name);
  std::copy(ebcdic.begin(), ebcdic.end(), b.begin() + 6);
  b[18] = 0x01;
  if (longForm) {
    std::copy_n(h.begin() + 12, 4, b.begin() + 14);
    std::memcpy(b.data() + 22, "KOL1", 4);
    std::copy_n(h.begin() + 12, 4, b.begin() + 26);
    b[42] = 0xC1;
    b[44] = 0x01;
    b[45] = h[10];
    b[46] = h[11];
    r.dataLength = ktr::bytes::GetBe32(h.data() + 12);
  } else {
    std::copy_n(h.begin() + 4, 4, b.begin() + 14);
    std::copy_n(h.begin(), kHeaderSize, b.begin() + 22);
    // The declared length counts 5 bytes more than the data: 55 means 50. The 64-bit signed type
    // keeps a declared value below 5 negative instead of wrapping to a huge length, and the caller
    // then skips the file.
    r.dataLength = std::int64_t{ktr::bytes::GetBe32(h.data() + 4)} - 5;
  }
  return r;
}

std::uint32_t ChunkSize(std::uint32_t largest) {
  // A printer that names a buffer below 4,096 bytes (or none) gets the fixed
  // piece size: the first piece must hold the record part and data.
  if (largest > 4608 || largest < 4096) return kFixedChunk;
  // 4,096 gives 4,032 and 4,608 gives 4,544, which equals kFixedChunk, so no piece is larger than
  // that.
  return largest - 64;
}

int SendOverlayFile(Session& s, const std::string& path, std::string_view name, std::uint32_t largestRequest,
                    std::uint32_t& result, std::uint32_t& detail, FileOutcome& outcome) {
  // Reset for each file, so the early returns below report a normal result and a skipped file.
  result = kResultNormal;
  detail = 0;
  outcome = FileOutcome::Skipped;
  const std::uint32_t chunk = ChunkSize(largestRequest);
  std::ifstream in(ktr::MapWindowsPath(ktr::AnsiToUtf8(path)), std::ios::binary);
  if (!in) return 1;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return 0;
  // A file with nothing after its header has no data to load and is skipped, not failed.
  if (size <= static_cast<std::streamoff>(kHeaderSize)) return 1;
  in.seekg(0);
  std::array<std::uint8_t, kHeaderSize> header{};
  // This read leaves the stream at byte 32, the first data byte, which is where SendInChunks has
  // to start.
  if (!in.read(reinterpret_cast<char*>(header.data()), kHeaderSize)) return 0;
  if (std::memcmp(header.data(), "KOL1", 4) != 0) return 1;
  const LoadRecord record = BuildLoadRecord(header, name);
  const std::int64_t total = record.dataLength;
  if (total <= 0) return 1;
  switch (SendInChunks(s, LoadKind::Overlay, record.bytes, in, static_cast<std::uint64_t>(total), chunk, result,
                       detail)) {
    case ChunkRun::Sent: break;
    // A file that ends before the length its header declares is damaged.
    case ChunkRun::ShortFile:
    case ChunkRun::SendFailed: outcome = FileOutcome::Failed; return 0;
    // Returns 1 although the file failed, so a caller must look at result and outcome as well as
    // the return value.
    case ChunkRun::NotNormal: outcome = FileOutcome::Failed; return 1;
  }
  outcome = FileOutcome::Sent;
  return 1;
}

int SendOverlayList(Session& s, const PreloadConfig& config, const PrinterInfo& info, std::uint32_t& result,
                    std::uint32_t& detail, int& skipped) {
  std::string folder = config.folder;
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  std::size_t start = 0;
  result = kResultNormal;
  detail = 0;
  // The comparison includes the end so that a trailing comma gives one last empty entry. For
  // "A,,B" start goes 0, 2, 3, 5 and the loop ends. Blanks after a comma stay part of the file
  // name.
  while (start <= config.names.size()) {
    std::size_t comma = config.names.find(',', start);
    if (comma == std::string::npos) comma = config.names.size();
    const std::string name = config.names.substr(start, comma - start);
    start = comma + 1;
    if (name.empty()) continue;  // nothing named between two commas
    const std::string path = folder + name;
    // A folder of 510 characters reaches 511 with its backslash, so then every name is skipped
    // here.
    if (path.size() > 511) {
      ++skipped;
      continue;
    }
    TraceFilter(s, Format("Start LOADOVL => %s  ", name.c_str()), {}, 0);
    FileOutcome outcome = FileOutcome::Skipped;
    const int rc = SendOverlayFile(s, path, name, info.bufferSize, result, detail, outcome);
    TraceFilter(s, Format("End LOADOVL rtn = %04d  err=> %04x  ", rc, result), {}, 0);
    // Stops at the first failure, and the remaining names are not tried. A file that was merely
    // skipped leaves result normal, and the list goes on.
    if (rc == 0 || result != kResultNormal) return 0;
    if (outcome != FileOutcome::Sent) ++skipped;
  }
  return 1;
}

int OverlayPreloadMain(int argc, char** argv) {
  // 15 characters is the longest dotted IPv4 address, such as 255.255.255.255.
  if (argc < 2 || argv[1] == nullptr || std::strlen(argv[1]) > kAddressMax) return kExitArgument;
  PreloadConfig config;
  config.section = argv[1];
  int exitCode = 0;
  if (!ReadPreloadInf(config, exitCode)) return exitCode;
  SessionConfig sc;
  sc.host = config.section;
  sc.hostName = false;
  sc.port = 9313;
  sc.recvTimeout = 300;
  sc.traceLevel = config.traceLevel;
  sc.traceSize = config.traceSize;
  // A configured number is tried alone; 0 means 1 to 8 in turn.
  const std::uint32_t firstPrinter = config.logicalPrinter != 0 ? config.logicalPrinter : 1;
  const std::uint32_t attempts = config.logicalPrinter != 0 ? 1 : 8;
  bool delivered = false;
  // Counts one pass over the list, since the loop ends after the first logical printer that is
  // given it.
  int skipped = 0;
  for (std::uint32_t i = 0; i < attempts; ++i) {
    sc.logicalPrinter = firstPrinter + i;
    std::unique_ptr<Session> s;
    std::uint32_t result = 0, detail = 0;
    if (!CreateSession(s, sc, result, detail)) return kExitSession;
    PrinterInfo info;
    // A failed call or a communication error ends the command at once, without trying the other
    // logical printers. Any other abnormal result only means that this one did not accept.
    if (!OpenPrinterSession(*s, 0, &info, result, detail) || result == kResultComm) {
      FreeSession(s);
      return kExitPrinter;
    }
    if (result == kResultNormal) {
      if (!SendOverlayList(*s, config, info, result, detail, skipped) || result == kResultComm) {
        std::uint32_t r = 0, d = 0;
        ClosePrinterSession(*s, r, d);
        FreeSession(s);
        return kExitPrinter;
      }
      delivered = true;
    }
    // Separate variables keep the outcome of closing out of result and detail. The session is
    // closed and freed before the next logical printer is tried.
    std::uint32_t r = 0, d = 0;
    ClosePrinterSession(*s, r, d);
    FreeSession(s);
    if (delivered) break;
  }
  // Overlays that did not reach the printer are a failure of the command:
  // no logical printer took the conversation, or a listed overlay was
  // missing or not an overlay file.
  if (!delivered || skipped != 0) return kExitPrinter;
  return kExitDone;
}

}  // namespace ktr::util::ovld
