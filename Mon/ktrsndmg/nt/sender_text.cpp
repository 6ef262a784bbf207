/*
 * Turns a sender record into the ANSI text that the operator reads: the monitor's own text
 * followed by labelled lines. BuildMessageText chooses the lines and their order by pass, and
 * LookupButtonLabel makes each one from a table row, the site's label file and a value out of the
 * record. Labels are not cached, so each lookup reads the registry and the label file again. The
 * record is only read here; the casts are there because Rec() is called on a const record.
 */
#include "Mon/ktrsndmg/nt/sender_text.h"

#include <array>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"

namespace ktr::snd {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

namespace {

constexpr std::size_t kMessageMax = 2047;  // and the terminator: 2,048 bytes
// Offsets into the record's detail part, as DetailByte, DetailText and DetailWord take them.
constexpr std::size_t kDetailLabelVariant = 96;
constexpr std::size_t kDetailPrinterName = 100;
constexpr std::size_t kDetailTextForm = 676;

struct LabelRow {
  DWORD code;
  const char* section;
  const char* key;
  const char* builtIn;  // UTF-8
  // Buffer size in bytes with the terminator: 14 leaves room for 13 bytes of label, 2 for a single
  // key letter.
  DWORD size;
};

constexpr std::array<LabelRow, 12> kRows = {{
    {Label::Host, "15", "15", "管理端末  ：", 20},
    {Label::Printer, "12", "12", "プリンタ名：", 20},
    {Label::Document, "13", "13", "文書名    ：", 20},
    {Label::Owner, "14", "14", "所有者    ：", 20},
    {Label::Continue, "1", "1", "続行", 14},
    {Label::Operate, "2", "2", "操作", 14},
    {Label::Delete, "3", "3", "削除", 14},
    {Label::Hold, "4", "4", "保留", 14},
    {Label::ContinueKey, "1", "SC", "C", 2},
    {Label::OperateKey, "2", "SC", "E", 2},
    {Label::DeleteKey, "3", "SC", "D", 2},
    {Label::HoldKey, "4", "SC", "H", 2},
}};

std::string Cut(std::string text, std::size_t max) {
  if (text.size() > max) text.resize(ktr::AnsiCutLength(text, max));
  return text;
}

std::string ShownPrinter(const SenderRecord& record) {
  // The name in the detail part wins; the record's PrinterName stands in when that is empty.
  std::u16string_view name = record.DetailText(kDetailPrinterName, Width::RealPrinterName);
  if (name.empty()) name = const_cast<SenderRecord&>(record).Rec().TextView(Ofs::PrinterName, Width::PrinterName);
  return ktr::WideToAnsi(name);
}

}  // namespace

std::string InstallFolder() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buffer[521] = {};
  // One byte of the buffer is held back, so a registry value stored without a terminator still
  // ends in a zero. A longer value makes the query fail and gives an empty folder.
  DWORD type = 0, size = 520;
  const LSTATUS error = RegQueryValueExA(key, "Directory", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return error == ERROR_SUCCESS ? std::string(buffer) : std::string();
}

std::string LookupButtonLabel(DWORD code, const SenderRecord& record, std::string_view host) {
  // An unknown code falls back to the first row, the host label.
  const LabelRow* row = &kRows[0];
  for (const auto& r : kRows)
    if (r.code == code) row = &r;
  std::string section = row->section, key = row->key;
  if (row->code == Label::Printer) {
    // Variants 1 and 2 take the printer label from section and key 21 or 22; the built-in default
    // stays the same.
    const std::uint8_t variant = record.DetailByte(kDetailLabelVariant);
    if (variant == 1) section = key = "21";
    if (variant == 2) section = key = "22";
  }
  std::string label;
  const std::string folder = InstallFolder();
  if (!folder.empty()) {
    const std::string file = folder + "\\ktrbtnnm.ini";
    const std::string builtIn = ktr::Utf8ToAnsi(row->builtIn);
    std::string buffer(row->size, '\0');
    const DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), builtIn.c_str(), buffer.data(), row->size,
                                             file.c_str());
    label.assign(buffer.data(), std::min<std::size_t>(n, row->size));
  }
  const SndMsgRec& rec = const_cast<SenderRecord&>(record).Rec();
  switch (row->code) {
    case Label::Host: return label + std::string(host) + "\n";
    case Label::Printer: return label + ShownPrinter(record) + "\n";
    case Label::Document: {
      std::string doc = ktr::WideToAnsi(rec.TextView(Ofs::DocumentName, Width::DocumentName));
      return label + (doc.empty() ? ktr::Utf8ToAnsi("無題") : doc) + "\n";
    }
    case Label::Owner: return label + ktr::WideToAnsi(rec.TextView(Ofs::UserName, Width::UserName)) + "\n";
    default: return label;
  }
}

std::string BuildMessageText(const SenderRecord& record, DWORD number, int pass, std::string_view host) {
  const SndMsgRec& rec = const_cast<SenderRecord&>(record).Rec();
  // The text form puts the printer line first and the number before the text, and drops the line
  // break ahead of the labels.
  const bool textForm = record.DetailWord(kDetailTextForm) == 1;
  std::string labels = textForm ? "" : "\n";
  if (pass == 1 || pass == 3) {
    if (!textForm) labels += LookupButtonLabel(Label::Printer, record);
    labels += LookupButtonLabel(Label::Document, record);
    labels += LookupButtonLabel(Label::Owner, record);
  } else {
    if (pass == 2 && rec.Word(Ofs::ErrKind) >= 200) labels += LookupButtonLabel(Label::Host, record, host);
    if (!textForm) labels += LookupButtonLabel(Label::Printer, record);
    labels += LookupButtonLabel(Label::Document, record);
  }
  std::string text;
  if (textForm) text = LookupButtonLabel(Label::Printer, record);
  std::string own;
  DWORD shownNumber = number;
  // A notice whose number differs from ErrKind shows the second text and the class number: with
  // ErrKind 3000 and number 12, MsgText2 and MsgClassNo are used.
  if (pass == 1 || number == rec.Word(Ofs::ErrKind)) {
    own = std::string(rec.AnsiView(Ofs::MsgText, Width::MsgText));
  } else {
    own = std::string(rec.AnsiView(Ofs::MsgText2, Width::MsgText2));
    shownNumber = rec.Word(Ofs::MsgClassNo);
  }
  if (textForm) text += Cut(std::to_string(static_cast<int>(shownNumber)), 8);
  text += own;
  text += labels;
  // The labels stand last, so an overlong message loses them first.
  return Cut(std::move(text), kMessageMax);
}

}  // namespace ktr::snd
