// The definition files of the utility commands, as the commands read them:
// Preload.inf of the overlay preload command (the section of a printer and
// its keys) with the load record of an overlay header, and the font
// registration file of the font command (its common section and every
// printer section with its logical printers). Nothing is sent anywhere:
// the printers the file names are only collected and checked.
//
// Input: one byte choosing the file (even: Preload.inf, odd: the font file),
// one byte for the font command's operation, a piece with the section name
// asked for in Preload.inf, 32 bytes of an overlay header, then the file.
#include <filesystem>
#include <fstream>
#include <string>

#include "Mon/Utility/EXE/Zt4kovld/ovld.h"
#include "Mon/Utility/EXE/Zt4ktfld/tfld.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"

namespace {

class NoBoxes : public ktr::util::tfld::MessageUi {
 public:
  ktr::util::tfld::Button Show(const std::string&, ktr::util::tfld::BoxType) override {
    return ktr::util::tfld::Button::No;
  }
};

void Write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Preload(ktr::fuzz::Input& in) {
  const auto name = in.Piece();
  const auto header = in.Bytes(32);
  Write(ktr::profile::ProfilePath("Preload.inf"), in.Rest());
  using namespace ktr::util::ovld;
  PreloadConfig config;
  config.section.assign(reinterpret_cast<const char*>(name.data()), name.size());
  int exitCode = -1;
  if (ReadPreloadInf(config, exitCode) == 1) {
    FUZZ_CHECK(exitCode == kExitDone);
    FUZZ_CHECK(!config.folder.empty() && config.folder.size() < 511);
    FUZZ_CHECK(!config.names.empty() && config.names.size() < 1023);
    FUZZ_CHECK(config.logicalPrinter <= 8);
    FUZZ_CHECK(config.traceLevel == 0 || config.traceLevel == 1 || config.traceLevel == 3);
  } else {
    FUZZ_CHECK(exitCode == kExitDefinition);
  }
  if (header.size() == kHeaderSize) {
    const LoadRecord record = BuildLoadRecord(header, config.names);
    FUZZ_CHECK(record.bytes.size() == (header[4] != 0 ? kLongRecordSize : kShortRecordSize));
    FUZZ_CHECK(record.bytes[2] == 0xC0 && record.bytes[18] == 0x01);
  }
}

void FontFile(ktr::fuzz::Input& in, std::uint8_t operation) {
  in.Piece();
  in.Bytes(32);
  static const std::string path = "C:\\FUZZ\\reg.ini";
  Write(ktr::MapWindowsPath(std::string_view(path)), in.Rest());
  using namespace ktr::util::tfld;
  NoBoxes ui;
  FontCommand command(ui);
  const std::string op = std::to_string(1 + operation % 4);
  FUZZ_CHECK(command.ParseFontOptions({"-d", path, "-e", op, "-a", "2"}) == kDone);
  const bool registering = command.Config().operation == Operation::Register;
  int printers = 0;
  const int code = command.ReadRegistrationDefinition([&](const FontPrinter& p) {
    ++printers;
    FUZZ_CHECK(p.logicalPrinter >= 1 && p.logicalPrinter <= 8);
    FUZZ_CHECK(p.port != 0);
    FUZZ_CHECK(p.mincho.size() <= 31 && p.gothic.size() <= 31);
    if (registering) FUZZ_CHECK(p.mincho.size() <= 16 && p.gothic.size() <= 16);
    FUZZ_CHECK(ktr::Utf8ToWide(p.folder).size() <= 240);
  });
  FUZZ_CHECK(code >= kDone && code <= kFontFolderTooLong);
  FUZZ_CHECK(printers <= 128 * 8);
  if (code == kDone) FUZZ_CHECK(ktr::Utf8ToWide(command.Config().traceDir).size() <= 240);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Root();
  ktr::fuzz::Input in(data, size);
  const std::uint8_t which = in.U8();
  const std::uint8_t operation = in.U8();
  if (which % 2 == 0)
    Preload(in);
  else
    FontFile(in, operation);
  return 0;
}
