// Zt4ktfld: shows, registers and erases the external-character fonts (a
// Mincho and a Gothic TrueType file) that a printer keeps, through the
// utility commands' protocol client. The printers and fonts come from a
// registration definition file (-d) or from the command line; the user
// confirms in message boxes (none with -a 2); every step is written to the
// result-output file.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mon/Utility/EXE/PrtClient/prt_client.h"

namespace ktr::util::tfld {

// Result codes of the main function (the exit code).
inline constexpr int kDone = 0;
inline constexpr int kNoDefinitionFile = 1;
inline constexpr int kNoPrinterSection = 2;
inline constexpr int kSectionListTooLong = 3;
inline constexpr int kFontNameTooLong = 4;
inline constexpr int kDefinitionUnreadable = 5;
inline constexpr int kTraceDirTooLong = 6;
inline constexpr int kOutputDirTooLong = 7;
inline constexpr int kFontFolderTooLong = 8;
inline constexpr int kNoPrinterAddress = 10;
inline constexpr int kNoFontFolder = 11;
inline constexpr int kMinchoNameTooLong = 12;
inline constexpr int kDefinitionPathTooLong = 13;
inline constexpr int kFontPathTooLong = 14;
// A printer could not be reached or refused, or a font file could not be
// sent: the detail is in the result-output file.
inline constexpr int kPrinterFailed = 20;

enum class BoxType { Information, Question, Error };
enum class Button { Ok, Yes, No };

// Where the message boxes go: the program shows Qt message boxes; tests answer them.
class MessageUi {
 public:
  virtual ~MessageUi() = default;
  virtual Button Show(const std::string& textUtf8, BoxType type) = 0;
};

inline constexpr char kCaption[] = "ZT4KTFLD.EXE";
extern const char kUsageText[];

enum class Operation { Show = 1, Register = 2, Erase = 3, ShowThenErase = 4 };
enum class FontKind { Mincho, Gothic, All };

// One printer (and logical printer) to handle.
struct FontPrinter {
  std::string address;  // numeric address, or host name with hostName
  bool hostName = false;
  std::uint16_t port = 9313;
  std::uint32_t logicalPrinter = 1;
  std::string folder;  // TTFFOLDER
  std::string mincho;  // TTFNAMEM
  std::string gothic;  // TTFNAMEG
  bool areaJ = false;
};

struct FontConfig {
  bool silent = false;  // -a 2
  Operation operation = Operation::Show;
  char eraseLetter = '\0';  // -t as given (upper case); none: neither M nor G
  std::optional<std::string> definitionPath;  // -d
  std::optional<std::string> address;         // -i
  std::optional<std::string> host;            // -H
  std::uint16_t port = 9313;
  std::uint32_t logicalPrinter = 1;
  std::optional<std::string> fontPath;  // -f
  bool areaJ = false;                   // -v 2
  std::uint32_t recvTimeout = 300;
  std::uint32_t traceLevel = 1;
  std::uint32_t traceSize = 512;
  std::string traceDir;  // empty: the temporary folder
  bool output = true;
  std::uint32_t outputSize = 512;
  std::string outputDir;
  // The font folder and names of the command line (-f).
  std::string folder, mincho, gothic;
};

// The logical printers of a list ("1,3-5"): bit n-1 for printer n; 0 when no item is valid.
std::uint8_t ParseLogicalPrinterList(std::string_view text);
// The address part of a section name and its logical printers (0: none valid or none given).
struct SectionName {
  std::string address;
  std::uint8_t printers = 0;
};
SectionName SplitSectionName(std::string_view name);

// The 24-byte head of a font file's first chunk.
std::array<std::uint8_t, 24> FontRecord(std::string_view fileName, std::uint32_t fileSize, bool gothic, bool areaJ);
// The 20-byte erase record.
std::array<std::uint8_t, 20> EraseRecord(FontKind kind);
std::uint32_t FontChunkSize(std::uint32_t largestRequest);

class FontCommand {
 public:
  FontCommand(MessageUi& ui) : ui_(ui) {}
  // The result code.
  int Main(const std::vector<std::string>& args);

  // The detail word the last printer ended with (the END line's value).
  std::uint32_t LastDetail() const { return endDetail_; }

  // The steps of Main: the options (the result code), then, with -d, the
  // definition file, each of whose printers (and logical printers) goes to
  // `each` in file order (the result code).
  int ParseFontOptions(const std::vector<std::string>& args);
  int ReadRegistrationDefinition(const std::function<void(const FontPrinter&)>& each);
  const FontConfig& Config() const { return config_; }

 private:
  struct Outcome {
    std::uint32_t result = kResultNormal;
    bool failed = false;
  };
  Outcome ProcessFontPrinter(const FontPrinter& printer);
  std::uint32_t OpenFontPrinter(std::unique_ptr<Session>& session, const FontPrinter& printer, std::uint32_t& detail);
  int RegisterFontFile(Session& s, const FontPrinter& printer, std::uint32_t largest, bool gothic,
                       std::uint32_t& result, std::uint32_t& detail, std::string& message);
  void EraseFonts(Session& s, FontKind kind, std::uint32_t& result, std::uint32_t& detail);
  Button ShowFontMessage(const std::string& text, BoxType type);
  void WriteResultOutput(std::string_view text);
  std::string AccessError(const FontPrinter& p, std::uint32_t result, std::uint32_t detail) const;
  void ShowCode(int code);
  SessionConfig SessionFor(const FontPrinter& p) const;

  MessageUi& ui_;
  FontConfig config_;
  std::uint32_t endDetail_ = 0;
  bool anyFailed_ = false;
  std::string codeText_;  // the path or text a result code's message names
  std::uint32_t codeError_ = 0;
};

// The program: Qt message boxes, or none with -a 2.
int FontCommandMain(int argc, char** argv);

}  // namespace ktr::util::tfld
