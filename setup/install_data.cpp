#include "setup/install_data.h"

#include <string>

namespace ktr::setup {
namespace {

// The operator message texts of the port monitors ("KTRMSG2.INI" for the
// port kinds 0 to 3, "KTRMSG.INI" for kind 4). The three list sizes are the
// readers' own defaults. No message section is installed, so every message
// shows the readers' fallback text until a site adds its sections.
std::string MessageFile(std::string_view kinds) {
  return "; Operator message texts of the KTR port monitors (" + std::string(kinds) +
         ").\n"
         "; A message section is [<message number>], its field line and its text in double quotes;\n"
         "; pad sections [<letter><number>] and extension sections [X<number>] hold the texts that\n"
         "; a message's template and items name. A message without a section here shows\n"
         "; \"（メッセージ本文を表示できません。）\".\n"
         "[NUM]\n"
         "MSGNUM=160\n"
         "PADNUM=160\n"
         "EXTNUM=20\n";
}

// The error-map files: a header the readers check ("FILENAME" must name the
// file itself), no record, and the end line. The explanation stays above the
// records' head, which the readers find by its first occurrence.
std::string ErrorMapFile(std::string_view file) {
  return "[HEADER]\n"
         "FILENAME=" +
         std::string(file) +
         "\n"
         "RECLEN=32\n"
         "RECNUM=50\n"
         "; Records follow the ERRMAP head below, one a line of 32 characters: the status code's\n"
         "; high and low byte, detail bytes 0 and 1 (two hexadecimal digits each, XX for any), the\n"
         "; status item tag (four hexadecimal digits), the message number and its sub-code (four\n"
         "; decimal digits each), the model name's start (eight characters, 00000000 for every\n"
         "; model), detail bytes 2 and 3 (compared in the second file only). A line of 32 F ends\n"
         "; the records.\n"
         "[ERRMAP]\n"
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n";
}

// The labels of the operator messages and of their buttons, read by the
// monitors and the sender programs: the labels the programs have built in.
constexpr std::string_view kButtonNames =
    "[11]\n11=詳細コード：\n"
    "[15]\n15=管理端末  ：\n"
    "[12]\n12=プリンタ名：\n"
    "[21]\n21=プリンタ名：\n"
    "[22]\n22=プリンタ名：\n"
    "[13]\n13=文書名    ：\n"
    "[14]\n14=所有者    ：\n"
    "[1]\n1=続行\nSC=C\n"
    "[2]\n2=操作\nSC=E\n"
    "[3]\n3=削除\nSC=D\n"
    "[4]\n4=保留\nSC=H\n";

// The folder of the data files ("PathName" of the product key) and the
// monitors' component folder, below which their default working folder
// "KTRMON" lies.
constexpr FolderValue kFolderValues[] = {
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion", u"PathName"},
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004", u"ComponentPath"},
};

// The monitors' product key: neither value at 1, the values the monitors
// keep when the key has none.
constexpr DwordValue kDefaultValues[] = {
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004\\KTRMON", u"RespMsgSkip", 2},
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004\\KTRMON", u"MsgPrtNameEmphasis", 2},
};

// The message service's settings key: without values it runs on its
// built-in settings.
constexpr std::u16string_view kInstalledKeys[] = {
    u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4\\ZT4KM",
};

constexpr MonitorRegistration kMonitors[] = {
    {u"KTR Network GRPort", u"ktrgrmon.dll", "ktrgrmon.so"},
};

}  // namespace

std::vector<DataFile> DataFiles() {
  return {
      {"KTRMSG2.INI", MessageFile("port kinds 0 to 3")},
      {"KTRMSG.INI", MessageFile("port kind 4")},
      {"ktrbtnnm.ini", std::string(kButtonNames)},
      {"ktrmap.ini", ErrorMapFile("ktrmap.ini")},
      {"ktrmap2.ini", ErrorMapFile("ktrmap2.ini")},
  };
}
std::span<const FolderValue> FolderValues() { return kFolderValues; }
std::span<const DwordValue> DefaultValues() { return kDefaultValues; }
std::span<const std::u16string_view> InstalledKeys() { return kInstalledKeys; }
std::span<const MonitorRegistration> Monitors() { return kMonitors; }

}  // namespace ktr::setup
