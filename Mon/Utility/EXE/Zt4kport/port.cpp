/*
 * Turns a command line into printer port work sent to a port monitor through XcvData.
 * PortCommandMain gathers the arguments, ParsePortOptions validates them into a PortOptions, and a
 * Run carries them out. A Run opens the monitor first to learn its version, then opens the port
 * itself where an existing one is involved. For a create or change the monitor fills the record
 * before the options are laid over it and the result is sent back. The options outlive a Run, so a
 * port kind learned by one attempt serves the next. Messages gather in Output and are written at
 * the end.
 */
#include "Mon/Utility/EXE/Zt4kport/port.h"

#include <clocale>
#include <cstdio>
#include <new>

#include "platform/net/net.h"

#include "mon-lib/env.h"
#include "mon-lib/xcv/xcv_record.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::util::port {

// Printed for an empty command line, a missing operation and a missing -r; the other errors give
// their own message without it. The extern declaration in port.h gives this const array external
// linkage, which lets the tests compare against it.
const char kUsageText[] =
    "コマンドシーケンスは以下です\n  Zt4kport.exe -a|c|d -r PortName\n              [-k PortKind]\n"
    "              [-h PrinterIPAddress]\n              [-n PrinterHostName]\n"
    "              [-l LogicalPrinterNumber]\n              [-rp RefPortName]\n"
    "    -a ：ポートを作成します\n    -c ：ポートを変更します\n    -d ：ポートを削除します\n"
    "    -r PortName：ポート名（必須）\n       対象のポート名を指定します\n"
    "    -k ：ポート作成時のポート種別を指定します\n         F：KTR Network GRPort\n"
    "         J：KTR Network Port\n         L：KTR/MW LanOption Port\n       省略時は'F'として動作します\n"
    "    -h PrinterIPAddress：プリンタIPアドレス\n"
    "       作成・変更時にプリンタIPアドレスをIPv4形式、または、IPv6形式で\n       指定します\n"
    "       IPv6形式を指定する場合は、IPv6プロトコルがインストールされている\n       必要があります\n"
    "       作成時は、プリンタIPアドレス、または、プリンタホスト名のいずれかの\n       指定が必要です\n"
    "       プリンタホスト名と同時に指定した場合は、後の指定が有効となります\n"
    "    -n PrinterHostName：プリンタホスト名\n       作成・変更時にプリンタのホスト名を指定します\n"
    "       ホスト名を指定する場合は、IPv6プロトコルがインストールされている\n       必要があります\n"
    "       作成時は、プリンタIPアドレス、または、プリンタホスト名のいずれかの\n       指定が必要です\n"
    "       プリンタIPアドレスと同時に指定した場合は、後の指定が有効となります\n"
    "    -l LogicalPrinterNumber：論理プリンタ番号（1～8）\n       作成・変更時に論理プリンタ番号を指定します\n"
    "       作成時に省略した場合は論理プリンタ１を設定します\n    -rp RefPortName：参照するポート名\n"
    "       作成時に参照する既存のポート名を指定します\n\n"
    "ポート種別'KTR Network GRPort'、ポート名'PORT001'、プリンタIPアドレス'10.10.10.10'、論理プリンタ'2'で作成する場合の指定例です\n"
    "  Zt4kport.exe -a -r PORT001 -k F -h 10.10.10.10 -l 2\n";

namespace {

using namespace ktr::xcv;

// Sent in the Flags word of the GetXcvStatus request; its top byte equals the lowest monitor
// version that Execute accepts.
constexpr DWORD kCommandStatusWord = 0x12000000;
// Appears in the unsupported-version message, next to the status word the monitor returned.
constexpr DWORD kUiStatusWord = 0x16000000;
// Tested in the status word of a port handle; when set, the port is neither changed, deleted nor
// used as a reference.
constexpr DWORD kStatusUpdating = 0x100;

std::string U8(std::u16string_view s) { return ktr::WideToUtf8(s); }
BYTE* B(std::byte* p) { return reinterpret_cast<BYTE*>(p); }

// Formats into a 4096-byte buffer. snprintf returns the length it wanted, so a longer result is
// cut to the 4095 bytes actually stored, and a negative return gives an empty string.
std::string Fmt(const char* format, auto... args) {
  std::vector<char> buf(4096);
  const int n = std::snprintf(buf.data(), buf.size(), format, args...);
  return std::string(buf.data(), n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), buf.size() - 1));
}

const char* kIPv6HostRefused = "Zt4kport.exe：ERROR：-n プリンタホスト名は指定できません\n    -h IPv4形式のプリンタIPアドレスを指定してください\n";
const char* kAddressError = "Zt4kport.exe：ERROR：プリンタIPアドレスの指定に誤りがあります\n";

// One run: the handles it holds and the record.
class Run {
 public:
  Run(PortOptions& options, Output& out) : o_(options), out_(out) {}
  ~Run() { CloseHandle(); }

  // Exit code, or -1 when the sequence starts again (the port is of another kind).
  int Execute();

 private:
  // Can be called repeatedly: the handle is nulled after closing, so the destructor does not close
  // it a second time.
  void CloseHandle() {
    if (handle_ != nullptr) ClosePrinter(handle_);
    handle_ = nullptr;
  }
  // Server SRV1 gives \\SRV1\, so the full name becomes \\SRV1\,XcvMonitor followed by the monitor
  // name. Without a server the name starts at the comma and means the local spooler.
  std::u16string Prefix() const {
    return o_.server ? u"\\\\" + *o_.server + u"\\" : std::u16string();
  }
  // Closes the previous handle first, so a Run holds at most one. The administer access is what
  // the spooler requires for adding, configuring and deleting ports.
  bool Open(const std::u16string& name, DWORD& error) {
    CloseHandle();
    // OpenPrinterW takes a pointer to mutable text, hence the local copy of the name.
    std::u16string n = name;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
    if (!OpenPrinterW(n.data(), &handle_, &defaults)) {
      // Read straight after the failed call, before another system call can replace it.
      error = GetLastError();
      handle_ = nullptr;
      return false;
    }
    return true;
  }
  // 1 only when XcvData succeeded with status 0; a failed call gives its system error as the status.
  int XcvCommand(const char16_t* command, BYTE* in, DWORD inSize, BYTE* outBuf, DWORD outSize, DWORD& status) {
    DWORD needed = 0;
    status = 0;
    if (!XcvDataW(handle_, command, in, inSize, outBuf, outSize, &needed, &status)) {
      status = GetLastError();
      return 0;
    }
    return status == 0 ? 1 : 0;
  }
  // The answer has its own block, separate from the request. On failure the caller should look at
  // status, since the word then need not hold a monitor's answer.
  bool XcvStatus(DWORD& word, DWORD& status) {
    XcvStatusInfo info{};
    info.SetWord(StatusOfs::Flags, kCommandStatusWord);
    XcvStatusInfo answer{};
    const int ok = XcvCommand(u"GetXcvStatus", B(info.Bytes), kStatusInfoSize, B(answer.Bytes), kStatusInfoSize, status);
    word = answer.Word(StatusOfs::Flags);
    return ok == 1;
  }
  PortConfigRecord& Rec() { return *record_; }
  BYTE* RecBytes() { return reinterpret_cast<BYTE*>(record_->Bytes); }
  // The version is the top byte of the status word: 0x15000000 gives 0x15. It follows the latest
  // XcvStatus call, so after a port is opened it is the version reported through that port's
  // handle.
  DWORD Version() const { return statusWord_ >> 24; }

  // Returns the failure code so that a caller can report and leave in one return statement.
  int Fail(const std::string& line) {
    out_.Line(line);
    return kExitFailure;
  }
  // As in the other messages, place is a fixed number that tells which call failed.
  int GlobalAllocFailure(DWORD place) {
    return Fail(Fmt("Zt4kport.exe：ERROR:GlobalAlloc():%d:%d\n", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY),
                    static_cast<int>(place)));
  }
  int OpenPrinterFailure(DWORD error, DWORD place) {
    return Fail(Fmt("Zt4kport.exe：ERROR:OpenPrinter():%d:%d\n", static_cast<int>(error), static_cast<int>(place)));
  }
  // Used when SetConfigInitDlg answers kXcvBadParameter, which is reported as a probable version
  // mismatch.
  int Unsupported(DWORD status) {
    (void)status;
    return Fail(Fmt("Zt4kport.exe：ERROR:未サポートのQuillstream/NX版数の可能性があります(%04X)(%04X)\n",
                    static_cast<unsigned>(statusWord_), static_cast<unsigned>(kUiStatusWord)));
  }
  // The monitor's record for a new port (add 0) or of a port (add 1).
  bool InitDlg(DWORD operation, std::u16string_view name, DWORD& status) {
    Rec().SetWord(Ofs::Operation, operation);
    Rec().SetWord(Ofs::FillMode, 1);
    Rec().SetWord(Ofs::DetailBase, 1584);
    if (!name.empty()) Rec().SetText(Ofs::PortName, Width::PortName, name);
    // The request is sent from a copy because the record itself receives the answer; input and
    // output thus do not overlap.
    std::vector<BYTE> in(RecBytes(), RecBytes() + recordSize_);
    return XcvCommand(u"SetConfigInitDlg", in.data(), recordSize_, RecBytes(), recordSize_, status) == 1;
  }
  // PortExists: 1 exists, 0 not, -1 failed (the message written).
  int Exists(std::u16string_view server, std::u16string_view name, DWORD place) {
    PortExistsRecord block{};
    block.SetText(ExistsOfs::ServerName, 520, server);
    block.SetText(ExistsOfs::PortName, 520, name);
    DWORD status = 0;
    DWORD needed = 0;
    // Two failures are told apart here: when the call itself fails the system error is shown, and
    // when the monitor reports a status the Error word of its answer is shown.
    if (!XcvDataW(handle_, u"PortExists", B(block.Bytes), kPortExistsSize, B(block.Bytes), kPortExistsSize, &needed,
                  &status)) {
      Fail(Fmt("Zt4kport.exe：ERROR:PortExists:%d:%d\n", static_cast<int>(GetLastError()), static_cast<int>(place)));
      return -1;
    }
    if (status != 0) {
      Fail(Fmt("Zt4kport.exe：ERROR:PortExists:%d:%d\n", static_cast<int>(block.Word(ExistsOfs::Error)),
               static_cast<int>(place)));
      return -1;
    }
    return block.Word(ExistsOfs::Exists) == 1 ? 1 : 0;
  }
  int OpenPortForCommand();
  void FillRecordFromOptions(Operation operation);
  int AddPortStep(DWORD place, const char* success);
  int Create();
  int CreateFromReference();
  int Change();
  int Delete();

  // A reference to the caller's options, which Run modifies: the kind after a mismatch, the
  // operation for a reference create, and the logical printer once it is known.
  PortOptions& o_;
  Output& out_;
  HANDLE handle_ = nullptr;
  // Null until Execute allocates it, so Rec and RecBytes must not be used before that.
  std::unique_ptr<PortConfigRecord> record_;
  // Replaced by each XcvStatus call, first with the monitor's word and later with that of an
  // opened port.
  DWORD statusWord_ = 0;
  // Set once from the monitor's version and then used as the size of the record in
  // SetConfigInitDlg, AddPort and WrtRegAll.
  DWORD recordSize_ = kConfigRecordSize;
  // The address or host name for the success line, set by FillRecordFromOptions whether it came
  // from the options or from the record.
  std::u16string effectiveAddress_;
};

// The order matters: the version must be known before the record size is chosen, and the name
// checks need the monitor handle that is closed before work on an existing port.
int Run::Execute() {
  try {
    record_ = std::make_unique<PortConfigRecord>();
  } catch (const std::bad_alloc&) {
    return GlobalAllocFailure(1005);
  }
  DWORD error = 0;
  if (!Open(Prefix() + u",XcvMonitor " + std::u16string(MonitorName(o_.kind)), error))
    return OpenPrinterFailure(error, 1023);
  DWORD status = 0;
  if (!XcvStatus(statusWord_, status))
    return Fail(Fmt("Zt4kport.exe：ERROR:GetXcvStatus:%d:%d\n", static_cast<int>(status), 1047));
  if (Version() < 0x12)
    return Fail(Fmt("Zt4kport.exe：ERROR:Quillstream/NXのバージョンが古い可能性があります\n    V80L21以降が必要です(%04X)\n",
                    static_cast<unsigned>(statusWord_ & 0xFF000000)));
  // Monitors below 0x15 use the shorter record, so version 0x14 takes the old size and 0x15 the
  // new one.
  recordSize_ = Version() < 0x15 ? kConfigRecordOldSize : kConfigRecordSize;
  // A monitor without the Ipv6 flag takes neither a host name nor an address of a family other
  // than 2, IPv4. A delete sends no address and skips the check.
  if (o_.operation != Operation::Delete && (statusWord_ & XcvFlag::Ipv6) == 0) {
    if (o_.host) return Fail(kIPv6HostRefused);
    if (o_.address && o_.family != 2)
      return Fail("Zt4kport.exe：ERROR：-h IPv4形式のプリンタIPアドレスを指定してください\n");
  }
  if (o_.operation == Operation::Create) {
    // The new name is looked up first, but an existing one is reported after the reference check.
    // If the name is taken and the reference is missing, the user therefore sees the missing
    // reference.
    const int exists = Exists(u"", *o_.port, 1091);
    if (exists < 0) return kExitFailure;
    if (o_.refPort) {
      const int ref = Exists(o_.server.value_or(u""), *o_.refPort, 1120);
      if (ref < 0) return kExitFailure;
      if (ref == 0)
        return Fail(Fmt("Zt4kport.exe：ERROR:<%s>：参照元ポート<%s>が存在しません\n", U8(*o_.port).c_str(),
                        U8(*o_.refPort).c_str()));
      // From here on the operation selects the wording of the duplicate message and the branch of
      // the switch below.
      o_.operation = Operation::CreateFromReference;
    }
    if (exists == 1) {
      return Fail(Fmt(o_.operation == Operation::Create ? "Zt4kport.exe：ERROR:ポートの作成<%s>：既に同一ポート名が存在します\n"
                                                        : "Zt4kport.exe：ERROR:ポートの参照作成<%s>：既に同一ポート名が存在します\n",
                      U8(*o_.port).c_str()));
    }
  }
  // A plain create goes on using the monitor handle. The other operations open a port by name, so
  // the monitor handle is released first.
  if (o_.operation != Operation::Create) CloseHandle();
  switch (o_.operation) {
    case Operation::Create: return Create();
    case Operation::CreateFromReference: return CreateFromReference();
    case Operation::Change: return Change();
    case Operation::Delete: return Delete();
    case Operation::None: break;
  }
  return kExitFailure;
}

// Shared start of change and delete. On success handle_ refers to the port and statusWord_ holds
// that port's word; on failure the message has already been written and the caller just returns.
int Run::OpenPortForCommand() {
  const char* word = o_.operation == Operation::Change ? "変更" : "削除";
  const std::string name = U8(*o_.port);
  DWORD error = 0;
  if (!Open(Prefix() + u",XcvPort " + *o_.port, error)) {
    // The spooler reports an unknown port name with this code, which gets a readable message;
    // other errors are shown as numbers.
    if (error == ERROR_INVALID_PRINTER_NAME)
      return Fail(Fmt("Zt4kport.exe：ERROR:ポートの%s<%s>：指定したポートが存在しません\n", word, name.c_str()));
    return OpenPrinterFailure(error, 874);
  }
  DWORD status = 0;
  if (!XcvStatus(statusWord_, status)) {
    if (status == kXcvBusy)
      return Fail(Fmt("Zt4kport.exe：ERROR:ポートの%s<%s>：指定したポートが使用中のため%sできません\n", word, name.c_str(), word));
    return Fail(Fmt("Zt4kport.exe：ERROR:GetXcvStatus:%d:%d\n", static_cast<int>(status), 890));
  }
  if (statusWord_ & kStatusUpdating)
    return Fail(Fmt("Zt4kport.exe：ERROR:ポートの%s<%s>：指定したポートが更新中のため%sできません\n", word, name.c_str(), word));
  return kExitSuccess;
}

// Lays the options over a record the monitor has already filled. Below 0x15 the address goes into
// the IPv4 field, from 0x15 on into the host field with kind 0, while a host name is stored there
// with kind 1. On return the effective address and the logical printer are both set, as the
// success lines need them.
void Run::FillRecordFromOptions(Operation operation) {
  const bool newRecord = Version() >= 0x15;
  const bool change = operation == Operation::Change;
  if (o_.address) {
    if (newRecord) {
      Rec().SetText(Ofs::PrinterHost, Width::PrinterHost, std::u16string_view(*o_.address).substr(0, 255));
      Rec().SetWord(Ofs::IPAddressKind, 0);
    } else {
      Rec().SetText(Ofs::IPv4Address, Width::IPv4Address, std::u16string_view(*o_.address).substr(0, 15));
    }
    // A change also sets a mask bit for each field it overwrites. They are ORed in so that bits
    // set earlier survive. A create leaves the masks alone.
    if (change) {
      if (newRecord)
        Rec().SetWord(Ofs::ChangeMaskD, Rec().Word(Ofs::ChangeMaskD) | MaskD::PrinterHost | MaskD::IPAddressKind);
      else
        Rec().SetWord(Ofs::ChangeMaskB, Rec().Word(Ofs::ChangeMaskB) | MaskB::IPv4Address);
    }
    effectiveAddress_ = *o_.address;
  } else if (o_.host) {
    Rec().SetText(Ofs::PrinterHost, Width::PrinterHost, std::u16string_view(*o_.host).substr(0, 255));
    Rec().SetWord(Ofs::IPAddressKind, 1);
    if (change)
      Rec().SetWord(Ofs::ChangeMaskD, Rec().Word(Ofs::ChangeMaskD) | MaskD::PrinterHost | MaskD::IPAddressKind);
    effectiveAddress_ = *o_.host;
  } else {
    effectiveAddress_ = std::u16string(newRecord ? Rec().TextView(Ofs::PrinterHost, Width::PrinterHost)
                                                 : Rec().TextView(Ofs::IPv4Address, Width::IPv4Address));
  }
  if (o_.logicalPrinter) {
    Rec().SetWord(Ofs::LogicalPrint, *o_.logicalPrinter);
    if (change) Rec().SetWord(Ofs::ChangeMaskB, Rec().Word(Ofs::ChangeMaskB) | MaskB::LogicalPrint);
  } else {
    // Copies the record's number into the options, because the success lines dereference the
    // optional.
    o_.logicalPrinter = Rec().Word(Ofs::LogicalPrint);
  }
}

// Last step of both creates; it needs a monitor handle and a filled record. The success format
// must take the port name, the address and a number, in that order.
int Run::AddPortStep(DWORD place, const char* success) {
  Rec().SetWord(Ofs::Operation, kOperationAdd);
  Rec().SetWord(Ofs::FillMode, 0);
  // After a reference create the record was requested under the reference port's name, so the new
  // name must be put in before AddPort.
  Rec().SetText(Ofs::PortName, Width::PortName, *o_.port);
  std::vector<BYTE> answer(520, 0);
  DWORD status = 0;
  if (XcvCommand(u"AddPort", RecBytes(), recordSize_, answer.data(), 520, status) != 1)
    return Fail(Fmt("Zt4kport.exe：ERROR:AddPort:<%s>:%d:%d\n", U8(*o_.port).c_str(), static_cast<int>(status),
                    static_cast<int>(place)));
  out_.Line(Fmt(success, U8(*o_.port).c_str(), U8(effectiveAddress_).c_str(), static_cast<int>(*o_.logicalPrinter)));
  return kExitSuccess;
}

int Run::Create() {
  DWORD status = 0;
  // With the add operation and no name, the monitor supplies the starting values for a new port.
  if (!InitDlg(kOperationAdd, u"", status)) {
    if (status == kXcvBadParameter) return Unsupported(status);
    return Fail(Fmt("Zt4kport.exe：ERROR:SetConfigInitDlg:%d:%d\n", static_cast<int>(status), 1171));
  }
  // Set before the record is filled; otherwise the number in the monitor's starting record would
  // be taken instead of 1.
  if (!o_.logicalPrinter) o_.logicalPrinter = 1;
  FillRecordFromOptions(Operation::Create);
  // A plain create sends this field empty, whereas a reference create leaves it as the monitor
  // returned it.
  Rec().SetText(Ofs::MsgAddress, Width::MsgAddress, u"");
  return AddPortStep(1197, "Zt4kport.exe：SUCCESS:ポートの作成<%s>：<%s>：<%d>\n");
}

// Reads the settings through a handle on the reference port, then returns to the monitor to add
// the new port. The reference must be neither busy nor updating.
int Run::CreateFromReference() {
  const std::string name = U8(*o_.port), ref = U8(*o_.refPort);
  DWORD error = 0;
  if (!Open(Prefix() + u",XcvPort " + *o_.refPort, error)) return OpenPrinterFailure(error, 1223);
  DWORD status = 0;
  if (!XcvStatus(statusWord_, status)) {
    if (status == kXcvBusy)
      return Fail(Fmt("Zt4kport.exe：ERROR:ポートの参照作成<%s>：参照元ポート<%s>が印刷中のため作成できません\n", name.c_str(),
                      ref.c_str()));
    return Fail(Fmt("Zt4kport.exe：ERROR:GetXcvStatus:%d:%d\n", static_cast<int>(status), 1237));
  }
  if (statusWord_ & kStatusUpdating)
    return Fail(Fmt("Zt4kport.exe：ERROR:ポートの参照作成<%s>：参照元ポート<%s>が更新中のため作成できません\n", name.c_str(),
                    ref.c_str()));
  if (!InitDlg(kOperationAdd, u"", status)) {
    if (status == kXcvBadParameter) return Unsupported(status);
    return Fail(Fmt("Zt4kport.exe：ERROR:SetConfigInitDlg:%d:%d\n", static_cast<int>(status), 1269));
  }
  // The second request is built from the first answer and names the reference port; its answer is
  // the record that gets copied.
  if (!InitDlg(kOperationConfigure, *o_.refPort, status)) {
    // On monitors below 0x14 a plain failure here is reported as a possible upper and lower case
    // difference in the name.
    if (status == kXcvFailed && Version() < 0x14)
      return Fail(Fmt("Zt4kport.exe：ERROR:ポートの参照作成<%s>：指定した参照元ポート名<%s>に大文字と小文字の違いがないか確認してください\n",
                      name.c_str(), ref.c_str()));
    if (status == kXcvBadParameter) return Unsupported(status);
    return Fail(Fmt("Zt4kport.exe：ERROR:SetConfigInitDlg:%d:%d\n", static_cast<int>(status), 1297));
  }
  // The kind is read as a signed 16-bit value and must match -k, or 0 when that is omitted; a J
  // port with kind 1 is thus refused as the source of a GR port.
  if (static_cast<std::int16_t>(Rec().Half(Ofs::PortKind)) != o_.kind)
    return Fail(Fmt("Zt4kport.exe：ERROR:ポートの参照作成<%s>：参照元のポート<%s>種別が異なるため作成できません\n", name.c_str(),
                    ref.c_str()));
  CloseHandle();
  // AddPort is sent to the monitor and not to a port, so the handle is exchanged after the
  // reference has been read.
  if (!Open(Prefix() + u",XcvMonitor " + std::u16string(MonitorName(o_.kind)), error))
    return OpenPrinterFailure(error, 1328);
  FillRecordFromOptions(Operation::CreateFromReference);
  return AddPortStep(1348, "Zt4kport.exe：SUCCESS:ポートの参照作成<%s>：<%s>：<%d>\n");
}

// Reads the port's record, lays the options over it and writes it back. The result -1 asks
// PortCommand for a new attempt.
int Run::Change() {
  if (OpenPortForCommand() != kExitSuccess) return kExitFailure;
  DWORD status = 0;
  if (!InitDlg(kOperationConfigure, *o_.port, status)) {
    if (status == kXcvFailed && Version() < 0x14)
      return Fail(Fmt("Zt4kport.exe：ERROR:ポートの変更<%s>：指定したポート名に大文字と小文字の違いがないか確認してください\n",
                      U8(*o_.port).c_str()));
    if (status == kXcvBadParameter) return Unsupported(status);
    return Fail(Fmt("Zt4kport.exe：ERROR:SetConfigInitDlg:%d:%d\n", static_cast<int>(status), 1382));
  }
  const int recordKind = static_cast<std::int16_t>(Rec().Half(Ofs::PortKind));
  if (recordKind != o_.kind) {
    // The port belongs to another monitor: start again on that one.
    o_.kind = recordKind;
    return -1;
  }
  FillRecordFromOptions(Operation::Change);
  // InitDlg used fill mode 1 to fetch the record; the write is sent with 0, as AddPort is.
  Rec().SetWord(Ofs::FillMode, 0);
  Rec().SetWord(Ofs::DetailBase, 1584);
  std::vector<BYTE> in(RecBytes(), RecBytes() + recordSize_);
  if (XcvCommand(u"WrtRegAll", in.data(), recordSize_, RecBytes(), recordSize_, status) != 1)
    return Fail(Fmt("Zt4kport.exe：ERROR:WrtRegAll:%d:%d\n", static_cast<int>(status), 1411));
  out_.Line(Fmt("Zt4kport.exe：SUCCESS:ポートの変更<%s>：<%s>：<%d>\n", U8(*o_.port).c_str(),
                U8(effectiveAddress_).c_str(), static_cast<int>(*o_.logicalPrinter)));
  return kExitSuccess;
}

int Run::Delete() {
  if (OpenPortForCommand() != kExitSuccess) return kExitFailure;
  std::u16string name = *o_.port;
  // The name travels as little-endian UTF-16 with a two-byte zero end, taken from the zero fill.
  // PORT001 has 7 characters and makes 16 bytes, starting 50 00 for the P.
  std::vector<BYTE> in((name.size() + 1) * 2, 0);
  for (std::size_t i = 0; i < name.size(); ++i) {
    in[2 * i] = static_cast<BYTE>(name[i] & 0xFF);
    in[2 * i + 1] = static_cast<BYTE>(name[i] >> 8);
  }
  std::vector<BYTE> answer(520, 0);
  DWORD status = 0;
  if (XcvCommand(u"DeletePort", in.data(), static_cast<DWORD>(in.size()), answer.data(), 520, status) != 1) {
    // The port can become busy after OpenPortForCommand looked at it, so the same condition is
    // handled again here.
    if (status == kXcvBusy)
      return Fail(Fmt("Zt4kport.exe：ERROR:ポートの削除<%s>：指定したポートが使用中のため削除できません\n", U8(name).c_str()));
    return Fail(Fmt("Zt4kport.exe：ERROR:DeletePort:%d:%d\n", static_cast<int>(status), 1435));
  }
  out_.Line(Fmt("Zt4kport.exe：SUCCESS:ポートの削除<%s>\n", U8(name).c_str()));
  return kExitSuccess;
}

}  // namespace

// Kind 0 and unknown kinds give the GR monitor.
std::u16string_view MonitorName(int kind) {
  switch (kind) {
    case 1: return u"KTR Network Port";
    case 2: return u"KTR/MW LanOption Port";
    default: return u"KTR Network GRPort";
  }
}

// Length is tested first, then the characters, then periods only: three periods give 1, PORT_001
// gives 2 and six periods give 3. One hyphen among the periods is enough for 0.
int CheckPortName(std::optional<std::u16string_view> name) {
  if (!name || name->size() < 6 || name->size() > 32) return 1;
  bool periodsOnly = true;
  for (char16_t c : *name) {
    const bool ok = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'.' ||
                    c == u'-';
    if (!ok) return 2;
    if (c != u'.') periodsOnly = false;
  }
  return periodsOnly ? 3 : 0;
}

int IsDottedIPv4(std::u16string_view text) {
  if (text.empty() || text.size() > 15) return 0;
  int periods = 0, digits = 0;
  for (char16_t c : text) {
    if (c == u'.') {
      // No digits since the last period means a leading or doubled period, as in .1.2.3 or 1..2.3.
      if (digits == 0) return 0;
      ++periods;
      digits = 0;
    } else if (c >= u'0' && c <= u'9') {
      if (++digits > 3) return 0;
    } else {
      return 0;
    }
  }
  // The digit test refuses a trailing period, as in 1.2.3. with nothing after it.
  return periods == 3 && digits > 0 ? 1 : 0;
}

// Reads options from left to right, a later one replacing an earlier one, then checks the
// combination. The first error found ends the check.
int ParsePortOptions(const std::vector<std::u16string>& args, PortOptions& o, unsigned loopback, Output& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    // The operations need no value and are tested first, so they also work as the last argument. A
    // value is taken as it stands, even when it begins with a hyphen.
    const bool hasValue = i + 1 < args.size();
    if (a == u"-a") {
      o.operation = Operation::Create;
    } else if (a == u"-c") {
      o.operation = Operation::Change;
    } else if (a == u"-d") {
      o.operation = Operation::Delete;
    } else if (!hasValue) {
      continue;  // an option without its value
    } else if (a == u"-r") {
      o.port = args[++i];
    } else if (a == u"-k") {
      const std::u16string& v = args[++i];
      // The match is exact: a lower-case j gives kind 0, as does an unknown letter.
      o.kind = v == u"J" ? 1 : v == u"L" ? 2 : 0;
    } else if (a == u"-h") {
      o.address = args[++i];
      o.host.reset();
    } else if (a == u"-n") {
      o.host = args[++i];
      o.address.reset();
    } else if (a == u"-l") {
      const std::u16string& v = args[++i];
      DWORD n = 0;
      // At most two characters, so 08 gives 8 while 9, 0 and x give 1. Longer text is already
      // marked invalid here, whatever n becomes in the loop.
      bool digits = !v.empty() && v.size() <= 2;
      for (char16_t c : v) {
        if (c < u'0' || c > u'9') digits = false;
        n = n * 10 + static_cast<DWORD>(c - u'0');
      }
      // Given but not 1 to 8 counts as 1 (and is written as such).
      o.logicalPrinter = digits && n >= 1 && n <= 8 ? n : 1;
    } else if (a == u"-rp") {
      o.refPort = args[++i];
    } else if (a == u"-servername") {
      o.server = args[++i];
    }
  }
  if (o.operation == Operation::None) {
    out.Line("Zt4kport.exe：ERROR：-a または -c または -dを指定してください\n");
    out.Line(kUsageText);
    return 0;
  }
  if (!o.port) {
    out.Line("Zt4kport.exe：ERROR：-r ポート名を指定してください\n");
    out.Line(kUsageText);
    return 0;
  }
  if (o.operation == Operation::Change) o.refPort.reset();
  if (o.operation == Operation::Delete) {
    // Dropped before validation, so a malformed -h on a delete does not stop it.
    o.refPort.reset();
    o.address.reset();
    o.host.reset();
  }
  switch (CheckPortName(*o.port)) {
    case 1: out.Line("Zt4kport.exe：ERROR：ポート名は6～32文字で指定してください\n"); return 0;
    case 2: out.Line("Zt4kport.exe：ERROR：ポート名は'0～9'、'a～z'、'A～Z'、'.'、'-'の文字で指定してください\n"); return 0;
    case 3: out.Line("Zt4kport.exe：ERROR：'.'ピリオドのみのポート名は使用できません\n"); return 0;
    default: break;
  }
  if (o.operation == Operation::Create && o.refPort) {
    switch (CheckPortName(*o.refPort)) {
      case 1: out.Line("Zt4kport.exe：ERROR：参照元ポート名は6～32文字で指定してください\n"); return 0;
      case 2:
      case 3: out.Line("Zt4kport.exe：ERROR：参照元ポート名に使用できない文字またはピリオドのみが指定されています\n"); return 0;
      default: break;
    }
  }
  if (o.operation == Operation::Delete) return 1;
  // Bit 1 means IPv6 works on this computer, which allows IPv6 addresses and host names. Without
  // it the stricter rules further down apply.
  if (loopback & 0x2) {
    if (o.operation == Operation::Create && !o.refPort && !o.address && !o.host) {
      out.Line("Zt4kport.exe：ERROR：-h プリンタIPアドレス、または、-n プリンタホスト名を指定してください\n");
      return 0;
    }
    if (o.address) {
      o.family = ktr::mon::ProbeAddrFamily(o.address->c_str());
      // An IPv6 address passes by its family alone. An IPv4 one must also have four groups, so
      // 1.2.3 is refused whatever the probe says.
      const bool ok = o.family == KTR_AF_INET6 || (o.family == KTR_AF_INET && IsDottedIPv4(*o.address));
      if (!ok) {
        out.Line(kAddressError);
        return 0;
      }
    }
    if (o.host && (o.host->empty() || o.host->size() > 255)) {
      out.Line("Zt4kport.exe：ERROR：プリンタホスト名は 1～255文字で指定してください\n");
      return 0;
    }
    return 1;
  }
  // A host name does not count as an address here, so a create with just -n is told that -h is
  // missing. A change or reference create with -n reaches the next check.
  if (o.operation == Operation::Create && !o.refPort && !o.address) {
    out.Line("Zt4kport.exe：ERROR：-h プリンタIPアドレスを指定してください\n");
    return 0;
  }
  if (o.host) {
    out.Line(kIPv6HostRefused);
    return 0;
  }
  if (o.address) {
    o.family = ktr::mon::ProbeAddrFamily(o.address->c_str());
    if (o.family != KTR_AF_INET || !IsDottedIPv4(*o.address)) {
      out.Line(kAddressError);
      return 0;
    }
  }
  return 1;
}

int PortCommand(const std::vector<std::u16string>& args, Output& out) {
  if (args.empty()) {
    out.Line(kUsageText);
    return kExitFailure;
  }
  // The probes of the two loopback addresses tell whether numeric addresses of each family are
  // recognised here.
  unsigned loopback = 0;
  if (ktr::mon::ProbeAddrFamily(u"127.0.0.1") == KTR_AF_INET) loopback |= 0x1;
  if (ktr::mon::ProbeAddrFamily(u"::1") == KTR_AF_INET6) loopback |= 0x2;
  PortOptions options;
  if (!ParsePortOptions(args, options, loopback, out)) return kExitFailure;
  // A port of another kind than the option's starts the sequence again on
  // its own monitor; a port's kind cannot change twice.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt gets a fresh handle and record but the same options, through which the
    // corrected kind is passed on. The handle is closed before the next attempt begins.
    Run run(options, out);
    const int rc = run.Execute();
    if (rc >= 0) return rc;
  }
  return kExitFailure;
}

int PortCommandMain(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(ktr::Utf8ToWide(argv[i]));
  Output out;
  const int rc = PortCommand(args, out);
  // Written by length in one call, so percent signs in the text are not taken as formats.
  std::fwrite(out.text.data(), 1, out.text.size(), stdout);
  std::fflush(stdout);
  return rc;
}

}  // namespace ktr::util::port
