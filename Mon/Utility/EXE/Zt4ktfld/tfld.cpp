/*
 * Shows, registers or erases the fonts held by a printer, for one printer named by options or for
 * those listed in a definition file. Main parses the options and, given a definition file, lets
 * ReadRegistrationDefinition call ProcessFontPrinter for each logical printer as it reads the
 * sections. ProcessFontPrinter queries the fonts, closes the printer, asks the user and opens it
 * again to send records. The methods share config_, which has to be filled before the first box,
 * output line or session, and endDetail_, which carries a printer's detail word to the closing END
 * line.
 */
#include "Mon/Utility/EXE/Zt4ktfld/tfld.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"

namespace ktr::util::tfld {

// Shown when the program starts without arguments. It describes fewer options than
// ParseFontOptions accepts, which also takes -i, -h, -p, -l, -f, -v and mode 4 of -e.
const char kUsageText[] =
    "パラメタを指定して起動してください。\n\nZT4KTFLD.EXE -d 登録情報定義ファイルパス\n"
    "                      [-a コマンド処理モード] [-e 動作モード]\n                      [-t 削除するフォント種]\n\n"
    "     -d 登録情報定義ファイル名のフルパス\n     -a コマンド処理モード\n"
    "         1 : メッセージＢＯＸで処理結果を通知する\n         2 : メッセージＢＯＸで処理結果を通知しない\n"
    "     -e 動作モード\n         1 : 登録済みの外字フォントを確認する\n         2 : 外字フォントを登録する\n"
    "         3 : 登録済みの外字フォントを削除する\n     -t 削除するフォント種\n"
    "         M : 明朝体の外字フォントを削除する\n         G : ゴシック体の外字フォントを削除する\n"
    "         A : 登録済みの外字フォントをすべて削除する\n";

namespace {

constexpr std::size_t kWorkMemory = 37380;
// Passed to QueryPrinterFonts to ask for the list of registered fonts.
constexpr std::uint16_t kFontListItem = 0x0850;
constexpr std::uint32_t kReadFault = 30;  // ERROR_READ_FAULT

// The arguments go straight to snprintf, so they must match the format and strings must be passed
// as c_str(). A result that does not fit is cut to 8,191 bytes, and a formatting error gives an
// empty string.
std::string Fmt(const char* format, auto... args) {
  std::vector<char> buf(8192);
  const int n = std::snprintf(buf.data(), buf.size(), format, args...);
  return std::string(buf.data(), n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), buf.size() - 1));
}

std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which bytes of UTF-8 text have
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  // Text of blanks and tabs only becomes empty, which ParseNumber then rejects.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Ignores case and looks only at the name, never at the file's content.
bool EndsWithFontSuffix(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string tail = Upper(std::string(name.substr(name.size() - 4)));
  return tail == ".TTE" || tail == ".TTF";
}

// An empty folder stays empty, since adding a backslash would turn a relative file name into one
// at the root.
std::string Folder(std::string folder) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

std::string PrinterPart(const FontPrinter& p) {
  return Fmt("\n\n  [プリンタ装置]\n     アドレス = %s\n     論理プリンタ = %d\n", p.address.c_str(),
             static_cast<int>(p.logicalPrinter));
}

// `a` and `b` are printed as two eight-digit hex words, so 0xFFFFFFFF and 1 read
// ffffffff-00000001.
std::string FileMessage(const char* first, const std::string& path, std::uint32_t a, std::uint32_t b) {
  return Fmt("%s\n外字フォントファイルを確認してください。\n\n  [外字フォントファイル]\n     %s\n  [詳細情報]\n     %08x-%08x\n",
             first, path.c_str(), a, b);
}

// An ini value (UTF-8), or none when the key is missing.
std::optional<std::string> ReadKey(const std::string& section, const char* key, const std::string& iniAnsi) {
  std::vector<char> buf(2048, '\0');
  const std::string sectionAnsi = ktr::Utf8ToAnsi(section);
  // The default is a line feed, which no value in a line-based file can contain. This tells a
  // missing key from an empty one, a difference that PORTNUM depends on.
  GetPrivateProfileStringA(sectionAnsi.c_str(), key, "\n", buf.data(), static_cast<DWORD>(buf.size()),
                           iniAnsi.c_str());
  const std::string v(buf.data());
  if (v == "\n") return std::nullopt;
  return ktr::AnsiToUtf8(v);
}

// Accepts plain digits only, with no sign or blanks. Nine digits at most keep the value within
// 999,999,999, so it cannot overflow. On failure `out` is left unchanged.
bool ParseNumber(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Returns a mask with printer n at bit n - 1. For "1,3-5" the first item sets bit 0 and the range
// sets bits 2 to 4, which gives 0x1D. A result of 0 means that no valid printer was named.
std::uint8_t ParseLogicalPrinterList(std::string_view text) {
  std::uint8_t mask = 0;
  std::size_t start = 0;
  // `start` ends at size + 1 after the last item, so the loop stops even for empty text or a
  // trailing comma.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string item = Trim(text.substr(start, comma - start));
    start = comma + 1;
    std::uint32_t a = 0, b = 0;
    const std::size_t dash = item.find('-');
    if (dash == std::string::npos) {
      // A bad item adds nothing and leaves the other items in force.
      if (ParseNumber(item, a) && a >= 1 && a <= 8) mask |= static_cast<std::uint8_t>(1u << (a - 1));
    } else if (ParseNumber(Trim(std::string_view(item).substr(0, dash)), a) &&
               ParseNumber(Trim(std::string_view(item).substr(dash + 1)), b) && a >= 1 && a <= 8 && b >= 1 && b <= 8) {
      // Taking the smaller end first lets a range be written backwards: 8-7 gives printers 7 and
      // 8.
      for (std::uint32_t n = std::min(a, b); n <= std::max(a, b); ++n) mask |= static_cast<std::uint8_t>(1u << (n - 1));
    }
  }
  return mask;
}

// Only a name with exactly one colon is split. With several, as in an IPv6 address, the whole name
// is the address and `printers` keeps its default.
SectionName SplitSectionName(std::string_view name) {
  SectionName out;
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || name.find(':', colon + 1) != std::string_view::npos) {
    out.address = std::string(name);
    return out;
  }
  out.address = std::string(name.substr(0, colon));
  out.printers = ParseLogicalPrinterList(name.substr(colon + 1));
  return out;
}

// Builds the header sent ahead of the font data: a big-endian word, 16 bytes of name and the
// big-endian file size. The word starts from 0x88200000, and a Gothic font for area J gives
// 0x88210100.
std::array<std::uint8_t, 24> FontRecord(std::string_view fileName, std::uint32_t fileSize, bool gothic, bool areaJ) {
  std::array<std::uint8_t, 24> r{};
  ktr::bytes::PutBe32(r.data(), 0x88200000u + (areaJ ? 0x10000u : 0u) + (gothic ? 0x100u : 0u));
  // Longer names are cut to 16 bytes and shorter ones keep the zeros of the initialised array. A
  // name of exactly 16 bytes has no closing zero.
  std::copy_n(fileName.begin(), std::min<std::size_t>(fileName.size(), 16), r.begin() + 4);
  ktr::bytes::PutBe32(r.data() + 20, fileSize);
  return r;
}

// Only the first word is set. It matches the one in FontRecord for Mincho and Gothic, and has FF
// in the third byte for all fonts. The other 16 bytes stay zero.
std::array<std::uint8_t, 20> EraseRecord(FontKind kind) {
  std::array<std::uint8_t, 20> r{};
  ktr::bytes::PutBe32(r.data(), kind == FontKind::Mincho ? 0x88200000u : kind == FontKind::Gothic ? 0x88200100u
                                                                                                   : 0x8820FF00u);
  return r;
}

std::uint32_t FontChunkSize(std::uint32_t largest) {
  // A buffer below 4,096 bytes (or none named) gets the fixed piece size,
  // as one above 32,768 does: a piece must hold the record and data.
  if (largest > 32768 || largest < 4096) return 4544;
  // Both limits are still in range: 4,096 gives 4,032 and 32,768 gives 32,704.
  return largest - 64;
}

// ---- the command ---------------------------------------------------------------------

Button FontCommand::ShowFontMessage(const std::string& text, BoxType type) {
  // Silent mode answers Ok and never Yes, so a caller that asks a question has to check
  // config_.silent itself before it takes the answer as a refusal.
  if (config_.silent) return Button::Ok;
  return ui_.Show(text, type);
}

// The folder and size limit come from config_, so COMINFO has to be read before the first line is
// written. Without a configured folder the file goes to the temporary folder, and OUTPUT=0 turns
// it off.
void FontCommand::WriteResultOutput(std::string_view text) {
  if (!config_.output) return;
  const std::string dir = config_.outputDir.empty() ? ktr::WideToUtf8(TemporaryFolder()) : config_.outputDir;
  WriteTraceLog(ktr::Utf8ToWide(Folder(dir) + "zt4ktfld.out"), config_.outputSize, text, {}, 0);
}

// Copies the printer's address data and the trace settings of config_, so settings changed later
// do not reach a session already created from it.
SessionConfig FontCommand::SessionFor(const FontPrinter& p) const {
  SessionConfig sc;
  sc.host = p.address;
  sc.hostName = p.hostName;
  sc.port = p.port;
  sc.logicalPrinter = p.logicalPrinter;
  sc.recvTimeout = config_.recvTimeout;
  sc.traceLevel = config_.traceLevel;
  sc.traceSize = config_.traceSize;
  const std::string dir = config_.traceDir.empty() ? ktr::WideToUtf8(TemporaryFolder()) : config_.traceDir;
  sc.tracePath = ktr::Utf8ToWide(Folder(dir) + "zt4ktfld.log");
  return sc;
}

std::string FontCommand::AccessError(const FontPrinter& p, std::uint32_t result, std::uint32_t detail) const {
  return Fmt("プリンタ装置アクセス中にエラーが発生したため、処理を中止します。\n\n  [プリンタ装置]\n     アドレス = %s\n"
             "     論理プリンタ = %d\n\n  [詳細情報]\n     %08x-%08x\n",
             p.address.c_str(), static_cast<int>(p.logicalPrinter), result, detail);
}

// Opens the printer, creating the session on the first call and reusing it on the second. When
// opening fails it writes the output line, shows the box and frees the session, so the caller has
// only to record the end. Success is kResultNormal and nothing else.
std::uint32_t FontCommand::OpenFontPrinter(std::unique_ptr<Session>& session, const FontPrinter& printer,
                                           std::uint32_t& detail) {
  std::uint32_t result = 0;
  if (!session && !CreateSession(session, SessionFor(printer), result, detail)) {
    WriteResultOutput(Fmt("      INTERNAL INIT ERROR     <%08x-%08x>", result, detail));
    ShowFontMessage(Fmt("初期化処理でエラー検出したため処理を中止します。\n\n  [詳細情報]\n     %08x-%08x\n", result, detail),
                    BoxType::Error);
    return result;
  }
  const bool opened = OpenPrinterSession(*session, 8, nullptr, result, detail);
  if (opened && result == kResultNormal) return result;
  // After a communication failure there is no working connection to close. Otherwise the printer
  // is closed first, with its own result variables, so that the error to be reported is not
  // overwritten.
  const bool comm = !opened || result == kResultComm;
  if (!comm) {
    std::uint32_t r = 0, d = 0;
    ClosePrinterSession(*session, r, d);
  }
  FreeSession(session);
  // These details are reported as a printer that cannot handle such fonts. A communication failure
  // is kept out because its detail is a different kind of number, such as a socket error code.
  if (!comm && (detail == 0x2C00D114 || detail == 0x2A000600 || detail == 0x2C00D112)) {
    WriteResultOutput(Fmt("      PRINTER SETTING ERRROR  <%08x-%08x>", result, detail));
    ShowFontMessage("プリンタ装置では外字フォントは処理できません。\nプリンタ装置および論理プリンタの設定を確認してください。" +
                        PrinterPart(printer),
                    BoxType::Error);
  } else {
    WriteResultOutput(Fmt("      PRINTER ACCESS ERROR    <%08x-%08x>", result, detail));
    ShowFontMessage(AccessError(printer, result, detail), BoxType::Error);
  }
  return result;
}

// Checks one font file and sends it. The return value speaks for the file only: 0 means it was
// usable, and the caller must still look at `result` for the printer's answer. For any other value
// `message` holds the text, which the caller shows after closing the printer.
int FontCommand::RegisterFontFile(Session& s, const FontPrinter& printer, std::uint32_t largest, bool gothic,
                                  std::uint32_t& result, std::uint32_t& detail, std::string& message) {
  const std::string& name = gothic ? printer.gothic : printer.mincho;
  const std::uint32_t chunk = FontChunkSize(largest);
  const std::string path = Folder(printer.folder) + name;
  const std::filesystem::path file = ktr::MapWindowsPath(std::string_view(path));
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  // Opening a folder as a stream succeeds on some systems, so that is checked separately. The
  // error_code overloads keep file system errors from being thrown.
  if (!in || std::filesystem::is_directory(file, ec)) {
    // A path that exists but does not open is reported as access denied, anything else as not
    // found.
    const std::uint32_t error = std::filesystem::exists(file, ec) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    WriteResultOutput(Fmt("      FONTFILE ACCESS ERROR   <%08x-%08x>\r\n          FILEPATH:%s", 1u, error, path.c_str()));
    message = FileMessage("外字フォントファイルがオープンできません。", path, 1, error);
    return 1;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg returns -1 on failure. The upper limit keeps the size within the record's 32-bit field.
  if (size < 0 || size > 0x7FFFFFFF) {
    message = FileMessage("外字フォントファイルにアクセスできません。", path, 1, kReadFault);
    return 2;
  }
  if (size == 0) {
    WriteResultOutput(Fmt("      FONTFILE ERROR   <%08x-%08x>\r\n          FILEPATH:%s", 1u, 1u, path.c_str()));
    message = FileMessage("外字フォントファイルが異常です。", path, 0xFFFFFFFF, 1);
    return 4;
  }
  // Back to the start, since measuring the size left the stream at its end.
  in.seekg(0);
  const auto record = FontRecord(name, static_cast<std::uint32_t>(size), gothic, printer.areaJ);
  // The record and the data form one stream that is cut into pieces: 24 + 9,000 bytes at 4,032
  // each give 4,032, 4,032 and 960. ShortFile means that fewer bytes could be read than were
  // measured. Printer errors come back in `result` and are left to the caller.
  if (SendInChunks(s, LoadKind::FontData, record, in, static_cast<std::uint64_t>(size), chunk, result, detail) ==
      ChunkRun::ShortFile) {
    message = FileMessage("外字フォントファイルにアクセスできません。", path, 1, kReadFault);
    return 3;
  }
  return 0;
}

// The record fits in one piece, so it goes out marked as the only one.
void FontCommand::EraseFonts(Session& s, FontKind kind, std::uint32_t& result, std::uint32_t& detail) {
  const auto record = EraseRecord(kind);
  SendLoadChunk(s, LoadKind::FontErase, record, kChunkOnly, result, detail);
}

// Handles one logical printer from query to operation. Each way out writes the end line and sets
// endDetail_, which Main prints later, so a new return has to do both and must not leave a session
// open.
FontCommand::Outcome FontCommand::ProcessFontPrinter(const FontPrinter& p) {
  const auto end = [&](std::uint32_t word) {
    WriteResultOutput(Fmt("  PRINTER ACCESS END(%08x)         ", word));
  };
  WriteResultOutput("  PRINTER ACCESS START                 ");
  WriteResultOutput(Fmt("    PRINTER INFO [IP-ADDRESS:%s  LOGNUM:%d]", p.address.c_str(), static_cast<int>(p.logicalPrinter)));
  std::unique_ptr<Session> session;
  std::uint32_t detail = 0;
  std::uint32_t result = OpenFontPrinter(session, p, detail);
  if (result != kResultNormal) {
    end(result);
    endDetail_ = detail;
    return {result, true};
  }
  FontList fonts;
  const bool queried = QueryPrinterFonts(*session, kFontListItem, fonts, result, detail);
  // Separate variables for closing, so that the outcome of the query survives.
  std::uint32_t r = 0, d = 0;
  // The printer is closed before any box appears, so it is not held open while the user makes up
  // their mind.
  ClosePrinterSession(*session, r, d);
  if (!queried || result == kResultComm) {
    FreeSession(session);
    end(result);
    ShowFontMessage(AccessError(p, result, detail), BoxType::Error);
    endDetail_ = detail;
    return {result, true};
  }
  // Here the connection worked but the printer answered the query with an error, which is also
  // noted in the output file.
  if (result != kResultNormal) {
    FreeSession(session);
    WriteResultOutput(Fmt("      ACCESS ERROR GETTING CURRENT PRINTER FONTS\r\n          <%08x-%08x>", result, detail));
    ShowFontMessage(AccessError(p, result, detail), BoxType::Error);
    end(result);
    endDetail_ = detail;
    return {result, true};
  }

  // The registered fonts.
  std::string lines, minchoName, gothicName;
  bool hasMincho = false, hasGothic = false;
  for (const FontEntry& e : fonts.entries) {
    std::string shown(e.name.begin(), e.name.end());
    // The name is a fixed-width field filled with zeros. As blanks they keep the width, and %s
    // does not stop early.
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    if (e.flag == 0) {
      lines += Fmt("     明朝体フォント = %s\n", shown.c_str());
      // Only the first name of each kind is kept, for the erase question and the output file. The
      // list itself shows them all.
      if (!hasMincho) minchoName = e.Name();
      hasMincho = true;
    } else {
      lines += Fmt("     ゴシック体フォント = %s\n", shown.c_str());
      if (!hasGothic) gothicName = e.Name();
      hasGothic = true;
    }
  }
  const bool registered = !fonts.entries.empty();
  const std::string printerPart = PrinterPart(p);
  std::string text = registered ? "プリンタ装置には以下の外字フォントが登録されています。" + printerPart + "  [フォント]\n" + lines
                                : "プリンタ装置には外字フォントは登録されていません。" + printerPart;
  BoxType type = BoxType::Information;
  const Operation op = config_.operation;
  // This default matters only to Erase without M or G, as the next lines set the kind for the
  // other cases.
  FontKind eraseKind = FontKind::All;
  if (op == Operation::Erase)
    eraseKind = config_.eraseLetter == 'M' ? FontKind::Mincho : config_.eraseLetter == 'G' ? FontKind::Gothic : FontKind::All;
  // Mode 4 never erases everything: any letter other than G means Mincho.
  if (op == Operation::ShowThenErase) eraseKind = config_.eraseLetter == 'G' ? FontKind::Gothic : FontKind::Mincho;

  if (op == Operation::Register) {
    if (registered)
      text += "\n指定の外字フォントをプリンタ装置に登録します。\n";
    else
      text = "プリンタ装置へ指定の外字フォントを登録します。" + printerPart + "  [フォント]\n";
    bool any = false;
    // Mincho comes before Gothic both here and in the sending loop, so the question lists the
    // fonts in the order they are sent.
    for (const bool gothic : {false, true}) {
      const std::string& name = gothic ? p.gothic : p.mincho;
      if (name.empty()) continue;
      // Both names are checked before anything is sent, so a bad Gothic name also keeps the Mincho
      // font from going out. This holds in silent mode too.
      if (!EndsWithFontSuffix(name)) {
        WriteResultOutput(Fmt("      FONTFILE ERROR   <%08x-%08x>\r\n          FILEPATH:%s", 1u, 1u, name.c_str()));
        ShowFontMessage(FileMessage("外字フォントファイルが異常です。", name, 0xFFFFFFFF, 1), BoxType::Error);
        FreeSession(session);
        end(0xFFFFFFFF);
        endDetail_ = 0xFFFFFFFF;
        return {0xFFFFFFFF, true};
      }
      text += Fmt(gothic ? "     ゴシック体フォント = %s\n" : "     明朝体フォント = %s\n", name.c_str());
      any = true;
    }
    if (any) {
      text += "\n    はい：登録する    いいえ：登録しない\n";
      type = BoxType::Question;
    } else {
      // Without a font name the box is an error and not a question, so its answer can never be Yes
      // and the run ends there when boxes are shown.
      text = "プリンタ装置へ登録する外字フォントが指定されていません。" + printerPart;
      type = BoxType::Error;
    }
  } else if (op == Operation::Erase && registered) {
    // Reached only when the printer has fonts. With an empty list the text and type set above
    // remain, and the box merely says that there are none.
    if (eraseKind == FontKind::All) {
      text += "\nプリンタ装置から登録済みの外字フォントを削除します。\n\n    はい：削除する    いいえ：削除しない\n";
      type = BoxType::Question;
    } else if ((eraseKind == FontKind::Mincho && hasMincho) || (eraseKind == FontKind::Gothic && hasGothic)) {
      const bool gothic = eraseKind == FontKind::Gothic;
      text += "\n指定の外字フォントをプリンタ装置から削除します。\n";
      text += Fmt(gothic ? "     ゴシック体フォント = %s\n" : "     明朝体フォント = %s\n",
                  (gothic ? gothicName : minchoName).c_str());
      text += "\n    はい：削除する    いいえ：削除しない\n";
      type = BoxType::Question;
    } else {
      // The type stays Information, so the answer is Ok and nothing is erased.
      text = "プリンタ装置には指定フォントは登録されていません。" + printerPart;
    }
  }
  WriteResultOutput(Fmt("      SUCCESS GETTING CURRENT PRINTER FONTS\r\n          MINCYOU:%s  GOTHIC:%s", minchoName.c_str(),
                        gothicName.c_str()));
  const bool shown = !config_.silent;
  const Button answer = ShowFontMessage(text, type);
  const bool showOnly = op == Operation::Show || (op == Operation::ShowThenErase && shown);
  // With boxes shown, only Yes to a question leads on, since notices and errors return something
  // else. Silent mode goes on without an answer, and it is the only way in which mode 4 gets as
  // far as erasing.
  if (showOnly || (shown && answer != Button::Yes)) {
    FreeSession(session);
    end(kResultNormal);
    endDetail_ = 0;
    return {kResultNormal, false};
  }

  const bool registering = op == Operation::Register;
  if (registering)
    WriteResultOutput(Fmt("      REQUEST LOAD TTF-FONT\r\n          MINCYOU:%s  GOTHIC:%s", p.mincho.c_str(), p.gothic.c_str()));
  else
    WriteResultOutput("      REQUEST ERASE PTINTER FONTS");
  // The session kept from the query is opened a second time. If this fails, OpenFontPrinter has
  // already freed it and told the user.
  result = OpenFontPrinter(session, p, detail);
  if (result != kResultNormal) {
    end(result);
    endDetail_ = detail;
    return {result, true};
  }
  // Start from a good result, because the sending loop may have no font to send and then leaves
  // both values as they are.
  result = kResultNormal;
  detail = 0;
  if (registering) {
    // The buffer size is taken from the session once it is open and decides the piece size for
    // both fonts.
    const std::uint32_t largest = session->prtInfo.EffBufferSize;
    for (const bool gothic : {false, true}) {
      if ((gothic ? p.gothic : p.mincho).empty()) continue;
      std::string message;
      const int code = RegisterFontFile(*session, p, largest, gothic, result, detail, message);
      if (code != 0) {
        // Close and free before showing the box, so a waiting user does not keep the printer
        // occupied. No erase is sent for a Mincho font that went out before the Gothic file
        // failed.
        ClosePrinterSession(*session, r, d);
        FreeSession(session);
        ShowFontMessage(message, BoxType::Error);
        end(0xFFFFFFFF);
        endDetail_ = 0xFFFFFFFF;
        return {0xFFFFFFFF, true};
      }
      // After a printer error the second font is not attempted, and the error is reported below.
      if (result != kResultNormal) break;
    }
  } else {
    EraseFonts(*session, eraseKind, result, detail);
  }
  if (result == kResultNormal) {
    ClosePrinterSession(*session, r, d);
    WriteResultOutput(registering ? "      SUCCESS LOAD TTF-FONT" : "      SUCCESS ERASE PRINTER FONTS");
    ShowFontMessage((registering ? "プリンタ装置へ外字フォントを登録しました。" : "プリンタ装置から外字フォントを削除しました。") +
                        printerPart,
                    BoxType::Information);
    FreeSession(session);
    end(kResultNormal);
    endDetail_ = 0;
    return {kResultNormal, false};
  }
  WriteResultOutput(Fmt("      PRINTER ACCESS ERROR    <%08x-%08x>", result, detail));
  // As in OpenFontPrinter, a broken connection is not closed but only freed.
  if (result != kResultComm) ClosePrinterSession(*session, r, d);
  FreeSession(session);
  ShowFontMessage(AccessError(p, result, detail), BoxType::Error);
  end(result);
  endDetail_ = detail;
  return {result, true};
}

// Options come in pairs, in either case. An unknown word is skipped alone, so in "-e 1 junk -a 2"
// both options are still found. A final option without a value is ignored. Bad values fall back to
// defaults, and only paths that are too long make the call fail.
int FontCommand::ParseFontOptions(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string option = Upper(args[i]);
    const std::string& v = args[i + 1];
    std::uint32_t n = 0;
    bool known = true;
    if (option == "-D") {
      config_.definitionPath = v;
    } else if (option == "-A") {
      config_.silent = v == "2";
    } else if (option == "-E") {
      // Negative numbers and text give -1 or 0, and everything outside 1 to 4 ends up as Show, the
      // mode that changes nothing on the printer.
      const int e = ParseNumber(v, n) ? static_cast<int>(n) : (v.size() > 1 && v[0] == '-' ? -1 : 0);
      config_.operation = e >= 1 && e <= 4 ? static_cast<Operation>(e) : Operation::Show;
    } else if (option == "-T") {
      config_.eraseLetter = v.empty() ? 'A' : static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
      // Only a single character counts as a kind, so a word such as "Gothic" means all and not G.
      if (v.size() != 1) config_.eraseLetter = 'A';
    } else if (option == "-I") {
      config_.address = v;
    } else if (option == "-H") {
      config_.host = v;
    } else if (option == "-P") {
      config_.port = ParseNumber(v, n) && n > 0 && n <= 65535 ? static_cast<std::uint16_t>(n) : 9313;
    } else if (option == "-L") {
      config_.logicalPrinter = ParseNumber(v, n) && n >= 1 && n <= 8 ? n : 1;
    } else if (option == "-F") {
      config_.fontPath = v;
    } else if (option == "-V") {
      config_.areaJ = v == "2";
    } else {
      known = false;
    }
    if (known) ++i;
  }
  // Lengths are counted in wide characters and not in UTF-8 bytes, so 259 Japanese characters
  // still pass.
  if (config_.definitionPath && ktr::Utf8ToWide(*config_.definitionPath).size() >= 260) return kDefinitionPathTooLong;
  // This waits until all options are read, because -t decides whether the file is the Gothic or
  // the Mincho font and may come after -f.
  if (config_.fontPath) {
    if (ktr::Utf8ToWide(*config_.fontPath).size() > 256) return kFontPathTooLong;
    const std::string& f = *config_.fontPath;
    const std::size_t slash = f.find_last_of("\\/");
    // A bare file name leaves the folder empty, which Main rejects when registering.
    config_.folder = slash == std::string::npos ? std::string() : f.substr(0, slash);
    std::string name = slash == std::string::npos ? f : f.substr(slash + 1);
    if (name.size() > 16) name.resize(16);
    (config_.eraseLetter == 'G' ? config_.gothic : config_.mincho) = name;
  }
  return kDone;
}

// Reads COMINFO first and then the printer sections, calling `each` as soon as a logical printer
// is known. An error in a later section therefore returns its code after the earlier printers have
// already been processed.
int FontCommand::ReadRegistrationDefinition(const std::function<void(const FontPrinter&)>& each) {
  const std::string& path = *config_.definitionPath;
  // Set before the first return, since ShowCode quotes the path in its messages.
  codeText_ = path;
  const std::filesystem::path file = ktr::MapWindowsPath(std::string_view(path));
  std::error_code ec;
  if (file.empty() || !std::filesystem::exists(file, ec)) return kNoDefinitionFile;
  {
    // A trial open, because the profile functions would not tell an unreadable file from one
    // without sections.
    std::ifstream probe(file, std::ios::binary);
    if (!probe || std::filesystem::is_directory(file, ec)) {
      codeError_ = ERROR_ACCESS_DENIED;
      return kDefinitionUnreadable;
    }
  }
  const std::string ini = ktr::Utf8ToAnsi(path);
  std::vector<char> names(4096, '\0');
  const DWORD n = GetPrivateProfileSectionNamesA(names.data(), static_cast<DWORD>(names.size()), ini.c_str());
  // When the names do not fit, the call returns the buffer size less two, here 4,094.
  if (n >= 4094) return kSectionListTooLong;
  std::vector<std::string> sections;
  // The names are stored one after another, each with a closing zero, and an empty name ends the
  // list.
  for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1) sections.push_back(ktr::AnsiToUtf8(p));
  if (sections.empty()) return kNoPrinterSection;

  const bool hasCominfo = std::find(sections.begin(), sections.end(), "COMINFO") != sections.end();
  if (hasCominfo) {
    const auto number = [&](const char* key, std::uint32_t fallback) {
      const auto v = ReadKey("COMINFO", key, ini);
      std::uint32_t out = fallback;
      // A missing or empty key gives the fallback, but a value that is not a number gives 0.
      // TRCGET=abc thus turns the trace off, while leaving TRCGET out keeps level 1.
      if (v && !v->empty()) out = ParseNumber(*v, out) ? out : 0;
      return out;
    };
    const std::uint32_t trc = number("TRCGET", 1);
    config_.traceLevel = trc == 0 ? 0 : trc == 2 ? 3 : 1;
    config_.traceSize = number("TRCSIZE", 512);
    // The value DUMY counts as not set, just like an empty one, and the temporary folder is then
    // used.
    if (const auto dir = ReadKey("COMINFO", "TRCDIR", ini); dir && *dir != "DUMY" && !dir->empty()) {
      if (ktr::Utf8ToWide(*dir).size() > 240) return kTraceDirTooLong;
      config_.traceDir = *dir;
    }
    config_.output = number("OUTPUT", 1) != 0;
    config_.outputSize = number("OUTPUTSIZE", 512);
    if (const auto dir = ReadKey("COMINFO", "OUTPUTDIR", ini); dir && *dir != "DUMY" && !dir->empty()) {
      if (ktr::Utf8ToWide(*dir).size() > 240) return kOutputDirTooLong;
      config_.outputDir = *dir;
    }
  }
  const bool registering = config_.operation == Operation::Register;
  // Carries the port from section to section. An empty PORTNUM= takes the port of the section
  // before it, so 9400 followed by an empty value gives 9400 again. An invalid value gives 9313.
  std::uint16_t previousPort = 9313;
  int printers = 0;
  bool cominfoSeen = false;
  for (const std::string& section : sections) {
    if (section == "COMINFO" && !cominfoSeen) {
      cominfoSeen = true;
      continue;
    }
    // At most 128 printer sections are used, and the rest are passed over without an error.
    if (++printers > 128) break;
    // A new object for each section, so that a folder or font name does not carry over to the next
    // one.
    FontPrinter p;
    p.hostName = Upper(ReadKey(section, "HOSTNAME", ini).value_or("N")) == "Y";
    std::uint8_t list = 0;
    if (p.hostName) {
      // A host name is used whole and never split at a colon, so its logical printers can come
      // only from LOGCALPNUM.
      p.address = Trim(section);
    } else {
      const SectionName split = SplitSectionName(section);
      p.address = split.address;
      list = split.printers;
    }
    if (const auto port = ReadKey(section, "PORTNUM", ini)) {
      std::uint32_t v = 0;
      if (port->empty())
        p.port = previousPort;
      else
        p.port = ParseNumber(*port, v) && v > 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : 9313;
    }
    previousPort = p.port;
    if (registering) {
      if (const auto folder = ReadKey(section, "TTFFOLDER", ini)) {
        if (ktr::Utf8ToWide(*folder).size() > 240) return kFontFolderTooLong;
        p.folder = *folder;
      }
    }
    for (const bool gothic : {false, true}) {
      const auto name = ReadKey(section, gothic ? "TTFNAMEG" : "TTFNAMEM", ini);
      if (!name || name->size() > 31) continue;  // a name that does not fit is ignored
      // Names of 17 to 31 bytes are an error only when registering, the one operation that puts
      // them into a record.
      if (registering && name->size() > 16) return kFontNameTooLong;
      (gothic ? p.gothic : p.mincho) = *name;
    }
    p.areaJ = Upper(ReadKey(section, "TTFAREA", ini).value_or("A")) == "J";
    // The key replaces the list from the section name even when it holds no valid number, in which
    // case printer 1 is used.
    if (const auto lp = ReadKey(section, "LOGCALPNUM", ini)) list = ParseLogicalPrinterList(*lp);
    if (list == 0) list = 1;
    bool started = false;
    for (std::uint32_t n = 1; n <= 8; ++n) {
      if ((list & (1u << (n - 1))) == 0) continue;
      // The START line is written once per section, ahead of its first logical printer, while Main
      // writes one END line for the whole run.
      if (!started) WriteResultOutput("\r\nSTART TTF-LOAD/ERASE                   ");
      started = true;
      p.logicalPrinter = n;
      // Nothing comes back from the call, so a failing printer does not stop the ones after it.
      each(p);
    }
  }
  // The file had sections, but COMINFO was the only one.
  if (printers == 0) return kNoPrinterSection;
  return kDone;
}

// Codes without a text show nothing. The messages with a path or error number rely on codeText_
// and codeError_, set by ReadRegistrationDefinition before it returns.
void FontCommand::ShowCode(int code) {
  std::string text;
  switch (code) {
    case kNoDefinitionFile: text = "指定の登録情報定義ファイルが見つかりません。\n  指定ファイル:\"" + codeText_ + "\"\n"; break;
    case kNoPrinterSection: text = "登録情報定義ファイルの記述に誤りがあります。\nＩＰアドレスセクションを記述してください。\n"; break;
    case kSectionListTooLong:
      text = Fmt("登録情報定義ファイルの記述に誤りがあります。\n記述内容を確認してください。\n\n  [登録情報定義ファイル]\n     %s\n",
                 codeText_.c_str());
      break;
    case kFontNameTooLong:
    case kMinchoNameTooLong: text = "外字フォントファイル名は16文字以内で指定してください。\n"; break;
    case kDefinitionUnreadable:
      text = Fmt("登録情報定義ファイルにアクセスできません。\n登録情報定義ファイルを確認してください。\n\n  [登録情報定義ファイル]\n     %s\n"
                 "  [詳細情報]\n     %08x-%08x\n",
                 codeText_.c_str(), 0xFFFFFFFFu, codeError_);
      break;
    case kTraceDirTooLong: text = "トレースログファイルの格納先フォルダは240文字以内で指定してください。\n"; break;
    case kOutputDirTooLong: text = "コマンド処理結果出力ファイルの格納先フォルダは240文字以内で指定してください。\n"; break;
    case kFontFolderTooLong: text = "外字フォントファイルの格納先フォルダは240文字以内で指定してください。\n"; break;
    case kNoPrinterAddress: text = "登録情報定義ファイル名を指定してください。\n"; break;
    case kNoFontFolder: text = "指定ﾊﾟﾗﾒﾀに誤りがあります。\n外字フォントファイル(-f/F ﾌﾙﾊﾟｽ)を指定してください。\n"; break;
    case kDefinitionPathTooLong: text = "登録情報定義ファイル名（フルパス）は259文字以内で指定してください。\n"; break;
    case kFontPathTooLong: text = "外字フォントファイル名（フルパス）は256文字以内で指定してください。\n"; break;
    default: return;
  }
  // The messages about the command line itself show even with -a 2.
  if (code == kDefinitionPathTooLong || code == kFontPathTooLong)
    ui_.Show(text, BoxType::Error);
  else
    ShowFontMessage(text, BoxType::Error);
}

int FontCommand::Main(const std::vector<std::string>& args) {
  // No option has been read yet, so the usage text goes directly to ui_.
  if (args.empty()) {
    ui_.Show(kUsageText, BoxType::Information);
    return kDone;
  }
  std::unique_ptr<std::uint8_t[]> work;
  try {
    work = std::make_unique<std::uint8_t[]>(kWorkMemory);
  } catch (const std::bad_alloc&) {
    ui_.Show("作業用メモリの獲得に失敗しました。\n処理を中止します。\n", BoxType::Error);
    return kDone;
  }
  if (const int code = ParseFontOptions(args); code != kDone) {
    ShowCode(code);
    return code;
  }
  // A definition file takes precedence: address, port, logical printer and font given as options
  // are then not used, while the mode, -a and -t still apply.
  if (config_.definitionPath) {
    const int code = ReadRegistrationDefinition([this](const FontPrinter& p) {
      // The flag is only ever set, so a later success does not hide an earlier failure from the
      // exit code.
      if (ProcessFontPrinter(p).failed) anyFailed_ = true;
    });
    if (code != kDone) {
      ShowCode(code);
      return code;
    }
    WriteResultOutput(Fmt("END TTF-LOAD/ERASE(%08x)           ", anyFailed_ ? endDetail_ : 0u));
    return anyFailed_ ? kPrinterFailed : kDone;
  }
  int code = kDone;
  // These checks apply only without a definition file and come before any output line, so a
  // refused command line leaves no START entry.
  if (!config_.address && !config_.host)
    code = kNoPrinterAddress;
  else if (config_.operation == Operation::Register && config_.folder.empty())
    code = kNoFontFolder;
  else if (config_.operation == Operation::Register && config_.mincho.size() > 16)
    code = kMinchoNameTooLong;
  if (code != kDone) {
    ShowCode(code);
    return code;
  }
  FontPrinter p;
  // With both -i and -h given, the address wins and the host name is ignored.
  p.hostName = !config_.address.has_value();
  p.address = config_.address ? *config_.address : *config_.host;
  p.port = config_.port;
  p.logicalPrinter = config_.logicalPrinter;
  p.folder = config_.folder;
  p.mincho = config_.mincho;
  p.gothic = config_.gothic;
  p.areaJ = config_.areaJ;
  WriteResultOutput("\r\nSTART TTF-LOAD/ERASE                   ");
  const Outcome outcome = ProcessFontPrinter(p);
  // The END line shows 0 for success and otherwise the detail word that ProcessFontPrinter left in
  // endDetail_.
  WriteResultOutput(Fmt("END TTF-LOAD/ERASE(%08x)           ", outcome.failed ? endDetail_ : 0u));
  return outcome.failed ? kPrinterFailed : kDone;
}

}  // namespace ktr::util::tfld
