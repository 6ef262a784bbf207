// The XcvData client of the pages: each call sends the working record to the
// monitor through the spooler (never to the registry itself) and takes back
// what the monitor answered. A failure has shown its message box and gives 0.
#pragma once
#include <functional>
#include <string>

#include "MonEnv/ktrmonui/boxes.h"
#include "MonEnv/ktrmonui/ui_record.h"
#include "platform/spooler/winspool.h"

namespace ktrmonui {

// How long a monitor that answers "busy" (170) is asked again, every 100 ms,
// before the call gives up as a failure of its own: a busy monitor never
// keeps the user waiting for ever.
inline constexpr DWORD kBusyRetryMs = 100;
inline constexpr unsigned kBusyRetries = 600;  // one minute

// The message texts that the client functions and the pages share.
namespace Text {
inline constexpr char kPrintServer[] = "ポートの操作を行うことができません。\nプリントサーバで操作してください。";
inline constexpr char kSpooler[] =
    "ポートの操作中に異常が発生しました。\n印刷スプーラ サービスが開始されていないか、ネットワーク環境の異常が考えられます。\n"
    "印刷スプーラ サービスの状態やネットワーク環境を確認してください。\n"
    "繰り返し同じ異常が発生する場合は、当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n（詳細コード：%d）";
inline constexpr char kNoMemory[] =
    "メモリ不足のため、ポートの操作を行うことができません。\nプログラムをいくつか終了してから再実行してください。";
inline constexpr char kDisplayInfo[] =
    "表示情報獲得処理中に異常が発生しました。\n当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n"
    "（詳細コード：%X-%d）";
inline constexpr char kNetwork[] =
    "表示情報獲得処理中に異常が発生しました。ネットワーク環境の異常が考えられます。\n"
    "ネットワーク環境を修復した後、処理を再開してください。\n"
    "繰り返し同じ異常が発生する場合は、当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n"
    "（詳細コード：%X-%d）";
inline constexpr char kDelayChanged[] =
    "プリンタ装置解放遅延時間が変更されています。\n変更を有効にするにはコンピュータの再起動が必要です。";
}  // namespace Text

// The spooler as the library reaches it: OpenPrinter, XcvData and
// ClosePrinter. The spooler's own functions, unless a test has put a
// monitor of its own in their place (ScopedSpoolerLink).
class SpoolerLink {
 public:
  virtual ~SpoolerLink() = default;
  virtual BOOL Open(LPWSTR name, HANDLE* handle, PRINTER_DEFAULTSW* defaults) = 0;
  virtual BOOL XcvData(HANDLE xcv, const char16_t* command, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                       DWORD* needed, DWORD* status) = 0;
  virtual BOOL Close(HANDLE handle) = 0;
};
SpoolerLink& Spooler();
// For the life of the object `link` takes the spooler's place (one thread:
// the library's calls and the test's run on it).
class ScopedSpoolerLink {
 public:
  explicit ScopedSpoolerLink(SpoolerLink& link);
  ~ScopedSpoolerLink();
  ScopedSpoolerLink(const ScopedSpoolerLink&) = delete;
  ScopedSpoolerLink& operator=(const ScopedSpoolerLink&) = delete;

 private:
  SpoolerLink* previous_;
};

// One XcvData call repeated while the monitor answers busy (within the
// bound). Returns false when the call itself failed (last error set), and
// also when the monitor stayed busy beyond the bound (last error 170, so the
// caller shows the spooler message with the detail 170); `status` is the
// monitor's answer. `beforeEach` runs before every try (a record command
// copies its record into the block again).
bool XcvCall(HANDLE xcv, const char16_t* command, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& status,
             bool repeatWhileBusy = true, const std::function<void()>& beforeEach = {});

// "SetConfigInitDlg" with `mode`: 1 the whole record, 2 the port number,
// disconnect watch time and recovery folder, 3 and 4 the recovery folder.
int UiSetConfigInitDlg(PortUiRecord& rec, DWORD mode, Boxes& boxes);
// "GetDlgItemServer": mode 2 the default message destination (into `text`),
// other modes the port's current address, address kind and logical printer.
struct DlgItemServer {
  std::u16string text;
  DWORD addressKind = 0;
  DWORD logicalPrinter = 0;
};
int UiGetDlgItemServer(PortUiRecord& rec, DlgItemServer& out, std::size_t textLimit, DWORD mode, Boxes& boxes);
// "WrtRegAll": the record written to the monitor; 0 when it refused (its
// message shown).
int UiWrtRegAll(PortUiRecord& rec, Boxes& boxes);
// "ChgIPDelete" asked (mode 0): 1 when the port prints to a changed address.
DWORD UiChgIPDelete(PortUiRecord& rec);
// The local host name; false with the socket error.
bool GetLocalHostName(std::u16string& name, int& error);

}  // namespace ktrmonui
