#include "setup/install_data.h"

#include <cstdio>
#include <iterator>
#include <string>

namespace ktr::setup {
namespace {

// The operator message texts of the port monitors ("KTRMSG2.INI" for the
// port kinds 0 to 3, "KTRMSG.INI" for kind 4): a section for every message
// number the monitors raise, with a short text naming the condition, and the
// class sections (1, 100 to 103, 200 warnings, 300 everything else) that the
// readers put beside it. Printer errors show their detail code (detail
// letter S); the paper-out message names the paper source by its sub-code
// (pad sections A<n>); the font download's messages show the files and
// values that it hands over (items X1 to X5 with their labels).
struct MessageSection {
  int number;
  std::string_view fields;  // detail letters, pad letters, (unused), items
  std::string_view text;
};

constexpr MessageSection kMessageSections[] = {
    // the job messages, which are their own class texts, and the classes of the others
    {1, "", "印刷を開始しました。"},
    {100, "", "印刷が終わりました。"},
    {101, "", "印刷を中止しました。ジョブは削除されました。"},
    {102, "", "印刷が異常終了しました。"},
    {103, "", "自動再試行を続けられなくなったため、ジョブを保留しました。"},
    {200, "", "プリンタからの警告"},
    {300, "", "プリンタからの呼び出し"},
    // the monitors' own messages
    {400, "", "作業フォルダのディスクが一杯のため、再送用のファイルを作れません。"},
    {401, "", "再送用のファイルを作れません。障害が起きても途中から印刷し直せません。"},
    {1100, "", "印刷し直すページを確認してください。"},
    {1110, "C", "用紙（帳票）を交換してください。"},
    {1200, "", "ページの再送が最後まで終わりませんでした。印刷結果を確認してください。"},
    {3010, "S", "プリンタで異常が起きました。プリンタを確認してください。"},
    {3020, "", "プリンタから応答がありません。プリンタの電源と接続を確認してください。"},
    {3100, "", "指定されたプリンタに切り替えられませんでした。"},
    {4010, "S", "プリンタが不明な状態を知らせてきました。プリンタを確認してください。"},
    {6012, "", "再送用のファイルがないため、途中から印刷し直せません。"},
    {6041, "V", "オーバレイが見つかりません。"},
    {6042, "V", "オーバレイを用意できませんでした。"},
    {6100, ",,,X1-X5,", "フォント属性ファイルを読めません。"},
    {6110, ",,,X2-X3,", "フォント属性ファイルの値が長すぎます。"},
    {6120, ",,,X2-X4,", "フォントファイルがありません。"},
    {6121, ",,,X2-X4-X5,", "フォントファイルを読めません。"},
    {6122, ",,,X2-X4-X5,", "フォントファイルの内容が正しくありません。"},
    {6130, "S", "プリンタがフォントを受け付けませんでした。"},
    {7000, "S", "エラーマップファイルが読み込まれていないため、プリンタの異常を判別できません。"},
    // the printers' conditions
    {1001, "S", "プリンタで操作が必要です。プリンタを確認してください。"},
    {1010, "S", "トナー（インク）を補給してください。"},
    {1011, "S", "トナー（インク）が少なくなりました。"},
    {1020, "S", "用紙が詰まりました。詰まった用紙を取り除いてください。"},
    {1021, "S", "排紙部で用紙が詰まりました。"},
    {1022, "S", "給紙部で用紙が詰まりました。"},
    {1023, "S", "両面ユニットで用紙が詰まりました。"},
    {1026, "S", "用紙の搬送路で用紙が詰まりました。"},
    {1029, "S", "プリンタのカバーが開いています。"},
    {1030, "S", "トナーカートリッジ（リボン）を交換してください。"},
    {1031, "S", "トナーカートリッジ（リボン）が取り付けられていません。"},
    {1032, "S", "トナーカートリッジ（リボン）の交換時期が近づいています。"},
    {1033, "S", "廃トナーボックスが一杯です。"},
    {1040, "S", "定着器を交換してください。"},
    {1041, "S", "感光体ドラムを交換してください。"},
    {1042, "S", "転写ユニットを交換してください。"},
    {1043, "S", "感光体ドラムの交換時期が近づいています。"},
    {1044, "S", "給紙ローラを交換してください。"},
    {1045, "S", "搬送ローラを交換してください。"},
    {1046, "S", "保守部品の交換時期です。"},
    {1047, "S", "保守部品の交換時期が近づいています。"},
    {1048, "S", "クリーニングユニットを交換してください。"},
    {1050, "S", "排紙トレイが一杯です。用紙を取り除いてください。"},
    {1051, "S", "スタッカが一杯です。用紙を取り除いてください。"},
    {1052, "S", "ユニットが正しく取り付けられていません。"},
    {1053, "S", "トレイが正しく取り付けられていません。"},
    {1055, "S", "排紙先のトレイが外れています。"},
    {1060, "S,A", "用紙がなくなりました（%s）。用紙を補給してください。"},
    {1061, "S", "手差し口に用紙がありません。"},
    {1062, "S", "指定された給紙口に用紙がありません。"},
    {1063, "S", "用紙のサイズが指定と合っていません。"},
    {1064, "S", "用紙の種類が指定と合っていません。"},
    {1065, "S", "用紙の向きが指定と合っていません。"},
    {1066, "S", "指定された給紙口を使えません。"},
    {1067, "S", "給紙口の用紙がなくなりました。"},
    {1068, "S", "給紙カセットが引き出されています。"},
    {1069, "S", "排紙トレイが一杯です。"},
    {1070, "S", "インクリボンを交換してください。"},
    {1071, "S", "インクリボンがなくなりました。"},
    {1076, "S", "プリンタの前扉が開いています。"},
    {1077, "S", "連続用紙がなくなりました。"},
    {1078, "S", "連続用紙が正しく送られていません。"},
    {1079, "S", "用紙の設定がプリンタと合っていません。"},
    {1080, "S", "オプション装置で異常が起きました。オプション装置を確認してください。"},
    {1096, "S", "ステープルの針がなくなりました。"},
    {1097, "S", "パンチくずが一杯です。"},
    {1098, "S", "後処理装置で用紙が詰まりました。"},
    {1120, "S,,,", "用紙（帳票）の位置を合わせてください。"},
    {1130, "S", "プリンタの設定を確認してください。"},
    {2000, "S", "プリンタがオフラインです。プリンタをオンラインにしてください。"},
    {2010, "S", "トナー供給部で異常が起きました。保守員に連絡してください。"},
    {2020, "S", "定着器で異常が起きました。保守員に連絡してください。"},
    {2030, "S", "給紙装置で異常が起きました。保守員に連絡してください。"},
    {2031, "S", "排紙装置で異常が起きました。保守員に連絡してください。"},
    {2032, "S", "両面装置で異常が起きました。保守員に連絡してください。"},
    {2033, "S", "用紙の搬送装置で異常が起きました。"},
    {2035, "S", "給紙トレイの昇降で異常が起きました。"},
    {2036, "S", "スタッカで異常が起きました。"},
    {2037, "S", "トナー濃度の調整で異常が起きました。"},
    {2038, "S", "感光体ドラムで異常が起きました。"},
    {2040, "S", "後処理装置で異常が起きました。"},
    {2041, "S", "排紙トレイで異常が起きました。"},
    {2042, "S", "用紙の裁断装置で異常が起きました。"},
    {2100, "S", "プリンタの制御部で異常が起きました。プリンタの電源を入れ直してください。"},
    {2200, "S", "プリンタの機構部で異常が起きました。保守員に連絡してください。"},
    {2300, "S", "オプション装置で異常が起きました。保守員に連絡してください。"},
    {2310, "S", "オプション装置がつながっていません。"},
    {2400, "S", "プリンタで装置異常が起きました。プリンタの電源を入れ直してください。"},
    {2401, "S", "印字部で装置異常が起きました。"},
    {2402, "S", "露光部で装置異常が起きました。"},
    {2403, "S", "定着部で装置異常が起きました。"},
    {2404, "S", "冷却ファンで異常が起きました。"},
    {2405, "S", "プリンタの記憶装置で異常が起きました。"},
    {2406, "S", "プリンタの通信部で異常が起きました。"},
    {3000, "S", "プリンタが一時的に使えません。しばらくお待ちください。"},
    {4000, "S", "プリンタとのやりとりの手順に誤りがありました。"},
    {5000, "S", "プリンタで装置異常が起きました。プリンタの電源を入れ直してください。"},
    {5010, "S", "プリンタで装置異常が起きました。保守員に連絡してください。"},
    {5020, "S", "紙送り装置で異常が起きました。保守員に連絡してください。"},
    {5030, "S", "用紙の切断装置で異常が起きました。保守員に連絡してください。"},
    {5050, "S", "印字ヘッドで異常が起きました。保守員に連絡してください。"},
};

// The paper sources of message 1060 by its sub-code.
constexpr std::string_view kPaperSources[] = {"給紙口",       "給紙口１",     "給紙口２",   "給紙口３",
                                              "給紙口４",     "手差し口",     "大容量給紙口", "給紙口５",
                                              "給紙口６",     "連続用紙",     "給紙口７",   "給紙口８"};

// The labels of the texts the font download hands over (load parameters 1 to 5).
constexpr std::string_view kItemLabels[] = {"ファイル：", "セクション：", "キー：", "ファイル：", "コード："};

std::string MessageFile(std::string_view kinds) {
  std::string text = "; Operator message texts of the KTR port monitors (" + std::string(kinds) +
                     ").\n"
                     "; A message section is [<message number>], its field line (detail letters, pad letters,\n"
                     "; -, items) and its text in double quotes; pad sections [<letter><number>] and\n"
                     "; extension sections [X<number>] hold the texts that a message's template and items name.\n"
                     "; A message without a section here shows \"（メッセージ本文を表示できません。）\".\n"
                     "[NUM]\n"
                     "MSGNUM=160\n"
                     "PADNUM=160\n"
                     "EXTNUM=20\n";
  for (const MessageSection& m : kMessageSections) {
    char head[16];
    std::snprintf(head, sizeof head, "[%04d]\n", m.number);
    text += head;
    text += std::string(m.fields) + "\"" + std::string(m.text) + "\"\n";
  }
  for (std::size_t i = 0; i < std::size(kPaperSources); ++i)
    text += "[A" + std::to_string(i) + "]\n\"" + std::string(kPaperSources[i]) + "\"\n";
  for (std::size_t i = 0; i < std::size(kItemLabels); ++i)
    text += "[X" + std::to_string(i + 1) + "]\n\"" + std::string(kItemLabels[i]) + "\"\n";
  return text;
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

// The web alarm pages of the message service: the script and the two pages
// a browser uses to reach the service. The service writes its port and the
// product's version level into them at every start (and does not start
// without them).
constexpr std::string_view kAlarmScript =
    "// The message service that the alarm pages reach.\n"
    "var SERVERPORT = \"9929\";\n"
    "var VERSIONLEVEL = \"<!-- Version -->V00L00<!-- Version -->\";\n";
constexpr std::string_view kAlarmPage =
    "<html>\n<head><title>QSメッセージ</title></head>\n<body>\n"
    "<applet code=\"Alarmer.class\" width=\"1\" height=\"1\">\n"
    "<param name=\"serverPort\" VALUE=\"9929\">\n</applet>\n"
    "<p><!-- Version -->V00L00<!-- Version --></p>\n</body>\n</html>\n";

// The folder of the data files ("PathName" of the product key) and the
// monitors' component folder, below which their default working folder
// "KTRMON" lies, and the message service's component folder, below which its
// web alarm pages lie.
// The event sources of the message service and of the spooler daemon name
// the event message file of the install folder, whose texts the event log's
// readers show (the port monitors register their own source, "KTR Print
// Monitor", with the same file at every start).
constexpr FolderValue kFolderValues[] = {
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion", u"PathName"},
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004", u"ComponentPath"},
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", u"ComponentPath"},
    {u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Message Service(ZT4K)", u"EventMessageFile",
     u"ktrevmsg.dll"},
    {u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ktrspoold", u"EventMessageFile", u"ktrevmsg.dll"},
};

// The monitors' product key: neither value at 1, the values the monitors
// keep when the key has none.
constexpr DwordValue kDefaultValues[] = {
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004\\KTRMON", u"RespMsgSkip", 2},
    {u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004\\KTRMON", u"MsgPrtNameEmphasis", 2},
    {u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Message Service(ZT4K)", u"TypesSupported", 7},
    {u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ktrspoold", u"TypesSupported", 7},
};

// The message service's settings key: without values it runs on its
// built-in settings.
constexpr std::u16string_view kInstalledKeys[] = {
    u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4\\ZT4KM",
};

constexpr MonitorRegistration kMonitors[] = {
    {u"KTR Network GRPort", u"ktrgrmon.dll", "ktrgrmon.so"},
    {u"KTR Network Port", u"ktrmon.dll", "ktrmon.so"},
    {u"KTR/MW LanOption Port", u"mwlanmon.dll", "mwlanmon.so"},
    {u"KTR/MW Local Port", u"mwlocalm.dll", "mwlocalm.so"},
};

}  // namespace

std::vector<DataFile> DataFiles() {
  return {
      {"KTRMSG2.INI", MessageFile("port kinds 0 to 3")},
      {"KTRMSG.INI", MessageFile("port kind 4")},
      {"ktrbtnnm.ini", std::string(kButtonNames)},
      {"ktrmap.ini", ErrorMapFile("ktrmap.ini")},
      {"ktrmap2.ini", ErrorMapFile("ktrmap2.ini")},
      {"alarmer/default.js", std::string(kAlarmScript)},
      {"alarmer/default.htm", std::string(kAlarmPage)},
      {"alarmer/default2.htm", std::string(kAlarmPage)},
  };
}
std::span<const FolderValue> FolderValues() { return kFolderValues; }
std::span<const DwordValue> DefaultValues() { return kDefaultValues; }
std::span<const std::u16string_view> InstalledKeys() { return kInstalledKeys; }
std::span<const MonitorRegistration> Monitors() { return kMonitors; }

}  // namespace ktr::setup
