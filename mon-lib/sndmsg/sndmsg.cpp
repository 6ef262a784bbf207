/*
 * Hands one operator message from the port's record to a separate sender program and brings the
 * outcome back. GetMsgDest fills the record from settings, registry and spooler at job start, and
 * GetMsgLevel then settles the linkage from the server host it left there. SetupSndMsgMap copies
 * the record into a mapping named after the calling thread, StartSndProcess runs a sender and
 * polls the mapping for its answer, and StartCanProcess runs the matching cancel program. Both
 * waits share one atomic time bound. Launch outcomes are also written into the mapped record, so
 * they stay readable there until the view is released.
 */
#include "mon-lib/handles.h"
#include "mon-lib/sndmsg/sndmsg.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "mon-lib/events.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/settings.h"
#include "mon-lib/trace.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;
namespace Linkage = ktr::sndmsg::Linkage;

namespace {

// Only the existence of this key is tested, in GetMsgLevel; no value is read from it. The client
// key below supplies the server host and port number.
constexpr char16_t kMsgServiceKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4";
constexpr char16_t kMsgClientKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0C4\\ZT4KMCL";
// This and the next constant are bits of PrivateFunc tested in GetMsgLevel: the first lets an
// active notice keep the normal linkage path, the second sets bit 0 of AplMsg.
constexpr DWORD kPrivateNoticeKeepsLinkage = 0x80000;
constexpr DWORD kPrivateApplicationMsg = 0x20000;
constexpr std::size_t kErrTextMax = 4096;

std::atomic<DWORD> gWaitBound{kDefaultSenderWaitBoundMs};

// A message that cannot be raised is reported as its linkage says (event
// 500 or 502 with the error record as data), and traced.
void ReportMapFailure(PortInfo* port, std::span<const std::byte> record) {
  TrcOut(port, Pad33("SndMsgMap failed").c_str());
  TrcOut(port, record.data(), static_cast<DWORD>(record.size()), TrcKind::Dump, 0);
  FormatProcText(port, record, nullptr);
}
std::atomic<MapFailureReporter> gReporter{&ReportMapFailure};

void TraceText(PortInfo* port, const std::string& text, DWORD kind = TrcKind::Text) {
  TrcOut(port, text.c_str(), 0, kind, 0);
}

// The install folder from the install key ("Directory", at most 520 bytes);
// 0 or the registry error. The sender and cancel programs are started only
// from a folder named with its drive: another is refused with its event and
// ERROR_BAD_PATHNAME, as a folder that could not be read.
DWORD ReadInstallFolder(std::u16string& folder) {
  RegKey key;
  LSTATUS error = key.Open(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, KEY_READ);
  if (error != ERROR_SUCCESS) return static_cast<DWORD>(error);
  // The buffer has 261 characters (522 bytes) but only 520 bytes are offered, so the last
  // character stays zero and a value stored without its terminator still ends inside the buffer.
  char16_t buffer[261] = {};
  DWORD type = 0, size = 520;
  error = RegQueryValueExW(key.get(), u"Directory", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (error != ERROR_SUCCESS) return static_cast<DWORD>(error);
  folder.assign(TextOf(buffer, 260));
  if (!CheckCodePath(ktr::kInstallDirectoryValue, folder)) return ERROR_BAD_PATHNAME;
  return 0;
}

// The program's command line as the system shows it: "<folder>\<program> <args>".
std::u16string CommandLine(const std::u16string& folder, std::u16string_view program, const std::string& args) {
  return folder + u"\\" + std::u16string(program) + u" " + ktr::Utf8ToWide(args);
}

void TraceCommandLine(PortInfo* port, const std::u16string& command) {
  TrcOut(port, "Command parameter (UNICODE)      ");
  // The dump has a fixed size of 520 bytes: a shorter command is padded with zeros, a longer one
  // is cut after 260 UTF-16 units.
  std::byte dump[520] = {};
  std::memcpy(dump, command.data(), std::min(command.size() * 2, sizeof dump));
  TrcOut(port, dump, sizeof dump, TrcKind::Dump, 0);
}

std::string Decimal(long long v) { return std::to_string(v); }

}  // namespace

// Rec() gives null once the view is gone, so a later StartSndProcess on this map fails with
// CreateFailed and a later StartCanProcess returns true without doing anything.
void SndMsgMap::Release() {
  View = ktr::MappedView();
  Mapping.Close();
}

// The bound holds for the sender and the cancel program alike. It is loaded again at each poll, so
// a new value also reaches a wait that is already running.
void SetSenderWaitBound(DWORD milliseconds) { gWaitBound = milliseconds; }
DWORD SenderWaitBound() { return gWaitBound; }
// Null is replaced before it is stored, which lets SetupSndMsgMap call the loaded pointer without
// a check.
void SetMapFailureReporter(MapFailureReporter reporter) { gReporter = reporter ? reporter : &ReportMapFailure; }

// Thread 1234 gives "KTRMAPFILE.1234", or "GLOBAL\KTRMAPFILE.1234" when the top bit of OsKind is
// set. A null port gives the name without the prefix.
std::string SndMsgMapName(const PortInfo* port, DWORD threadId) {
  std::string name;
  if (port && (port->OsKind & 0x80000000u)) name = "GLOBAL\\";
  return name + ktr::sndmsg::MapName(threadId);
}

// Works on local handles and moves them into the map only when both mapping and view are good; a
// failure changes just LastError and ErrText. The name depends on the thread id, so a thread can
// have one message mapped at a time, and a second attempt ends as NameExists with the name as its
// text.
SndMsgMapResult CreateSndMsgMap(SndMsgMap& map, PortInfo* port) {
  map.LastError = 0;
  map.ErrText.clear();
  const std::string name = SndMsgMapName(port, GetCurrentThreadId());
  ktr::FileMapping mapping = ktr::FileMapping::Create(name, ktr::sndmsg::kRecordSize);
  if (!mapping.Valid()) {
    map.LastError = GetLastError();
    if (map.LastError == ERROR_ALREADY_EXISTS) {
      map.ErrText = name.substr(0, kErrTextMax);
      return SndMsgMapResult::NameExists;
    }
    return SndMsgMapResult::CreateFailed;
  }
  ktr::MappedView view = mapping.Map(ktr::MapAccess::Write);
  // A view shorter than the record is refused too, because SetupSndMsgMap copies the full 12,672
  // bytes into it.
  if (!view.Valid() || view.Data().size() < ktr::sndmsg::kRecordSize) {
    map.LastError = GetLastError();
    // The memory figures of the system are not kept here; the text keeps its
    // form with zeros and says why.
    char text[256];
    std::snprintf(text, sizeof text,
                  "MemUtilAve:%ld  AllocMem:%d  TotalPhyMem:%lld  AvailPhyMem:%lld  TotalVirMem:%lld  "
                  "AvailVirMem:%lldGlobalMemoryStatusEx() failed:%d",
                  0L, static_cast<int>(ktr::sndmsg::kRecordSize), 0LL, 0LL, 0LL, 0LL, 120);
    map.ErrText = text;
    return SndMsgMapResult::ViewFailed;
  }
  map.Mapping = std::move(mapping);
  map.View = std::move(view);
  return SndMsgMapResult::Created;
}

std::vector<std::byte> MapFailureRecord(SndMsgMapResult failure, DWORD lastError, std::string_view text) {
  text = text.substr(0, std::min(text.size(), kErrTextMax));
  std::vector<std::byte> record(8 + text.size());
  record[0] = std::byte{'G'};
  record[1] = std::byte{'M'};
  record[2] = std::byte{'F'};
  record[3] = static_cast<std::byte>(failure);
  // The error goes in low byte first whatever the host's byte order. NameExists with error 183
  // gives 47 4D 46 02 B7 00 00 00 in hex, followed by the mapping name.
  for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<std::byte>(lastError >> (8 * i));
  std::memcpy(record.data() + 8, text.data(), text.size());
  return record;
}

bool SetupSndMsgMap(SndMsgMap& map, PortInfo* port) {
  const SndMsgMapResult created = CreateSndMsgMap(map, port);
  if (created != SndMsgMapResult::Created) {
    const auto record = MapFailureRecord(created, map.LastError, map.ErrText);
    gReporter.load()(port, record);
    return false;
  }
  SndMsgRec& view = *map.Rec();
  // The whole record is copied before the port's status fields are cleared at the end, so this
  // message carries the status and the next one does not.
  std::memcpy(view.Bytes, port->MsgRec->Bytes, ktr::sndmsg::kRecordSize);
  // The record's own printer name must be saved here first, since PrinterName is overwritten below
  // with the name to show.
  view.SetText(Ofs::RealPrinterName, Width::RealPrinterName, view.TextView(Ofs::PrinterName, Width::PrinterName));
  std::u16string_view shown;
  if (const PRINTER_INFO_2W* info = MsgPrinterInfo(port)) {
    const char16_t* chosen = nullptr;
    // Only the low byte of NameMode selects the text: 0x0102 counts as 2 and shows the location. A
    // null string in the printer information gives an empty shown name, not a fallback to the
    // printer name.
    switch (view.Word(Ofs::NameMode) & 0xFF) {
      case 1: chosen = info->pComment; break;
      case 2: chosen = info->pLocation; break;
      default: chosen = info->pPrinterName; break;
    }
    shown = chosen ? TextOf(chosen, 260) : std::u16string_view();
  } else {
    shown = port->MsgRec->TextView(Ofs::PrinterName, Width::PrinterName);
  }
  view.SetText(Ofs::PrinterName, Width::PrinterName, shown);
  // A printer status goes with one message only.
  port->MsgRec->Clear(Ofs::StatusLength, 8);
  return true;
}

// Needs MsgSvrHost as GetMsgDest left it. During a notice the linkage bits are removed from the
// MsgKind already in the record; otherwise MsgKind is taken afresh from the settings, so linkage
// dropped for one conversation can return in the next.
void GetMsgLevel(PortInfo* port) {
  SndMsgRec& rec = *port->MsgRec;
  const PortSetting& ps = port->Port();
  rec.Clear(Ofs::MsgClt2, Width::Host);
  if (ps.MsgAddress2[0] != 0) rec.SetText(Ofs::MsgClt2, Width::Host, TextOf(ps.MsgAddress2, 260));
  rec.SetByte(Ofs::AplMsg, 0);
  if (rec.Half(Ofs::NoticeActive) == 1 && !(ps.PrivateFunc & kPrivateNoticeKeepsLinkage)) {
    rec.SetByte(Ofs::MsgKind, rec.Byte(Ofs::MsgKind) & ~Linkage::Mask);
  } else {
    std::uint8_t kind = static_cast<std::uint8_t>(ps.Msgkind);
    if (kind & Linkage::Mask) {
      RegKey key;
      const bool installed = key.Open(HKEY_LOCAL_MACHINE, kMsgServiceKey, KEY_READ) == ERROR_SUCCESS;
            // Linkage needs either the service key or a server host. With neither, a Msgkind of
            // 0x0D becomes 0x01: the two linkage bits go, the others stay.
            if (!installed && rec.TextView(Ofs::MsgSvrHost, Width::MsgSvrHost).empty()) kind &= ~Linkage::Mask;
    }
    rec.SetByte(Ofs::MsgKind, kind);
    // Bit 0 of AplMsg makes StartSndProcess and StartCanProcess choose the linkage programs even
    // when MsgKind has no linkage bit left.
    if (ps.PrivateFunc & kPrivateApplicationMsg) rec.SetByte(Ofs::AplMsg, rec.Byte(Ofs::AplMsg) | 1);
  }
  char line[64];
  std::snprintf(line, sizeof line, "Msg[No:%04d Lvl:0x%02x AplMsg:%d]   ", static_cast<int>(rec.Word(Ofs::ErrKind)),
                rec.Byte(Ofs::MsgKind), rec.Byte(Ofs::AplMsg));
  TraceText(port, line);
}

const PRINTER_INFO_2W* MsgPrinterInfo(const PortInfo* port) { return port ? port->PrinterInfo.get() : nullptr; }

void GetMsgDest(PortInfo* port) {
  SndMsgRec& rec = *port->MsgRec;
  const PortSetting& ps = port->Port();
  const CommonSetting& cs = port->Common();

  // Dropped before the query, so that a failure leaves null and not the information of the
  // previous job.
  port->PrinterInfo.reset();
  DWORD needed = 0;
  DWORD error = 0;
  SetLastError(0);
  // The first call only asks for the size, and ERROR_INSUFFICIENT_BUFFER is its normal answer. The
  // last error is zeroed beforehand so that a size of 0 without an error can be told apart and
  // reported as ERROR_INVALID_PARAMETER.
  if (!GetPrinterW(port->PrinterHandle.get(), 2, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    error = GetLastError();
  } else if (needed == 0) {
    error = GetLastError() ? GetLastError() : ERROR_INVALID_PARAMETER;
  } else {
    std::vector<BYTE> buffer(needed);
    if (!GetPrinterW(port->PrinterHandle.get(), 2, buffer.data(), needed, &needed))
      error = GetLastError();
    else
      port->PrinterInfo = PrinterInfoBlock(std::move(buffer));
  }
  if (!port->PrinterInfo) {
    // Access denied, error 5, gives "STD-GP-5". The failure is only reported; the remaining fields
    // are filled all the same.
    const std::u16string text = Fmt("STD-GP-%d", static_cast<int>(error));
    TrcErrDump(port, rec.Word(Ofs::JobID), port->PrinterName ? port->PrinterName->c_str() : kUnknown,
               rec.Text(Ofs::DocumentName), text.c_str(), nullptr, 0, kEvent1000);
  }

  rec.SetHalf(Ofs::BtnPtn, cs.RespMsgSkip == 1 ? 5 : 0);
  for (std::size_t i = 0; i < Width::ChgPrtNameCount; ++i)
    rec.SetText(Ofs::ChgPrtName + i * Width::ChgPrtNameEntry, Width::ChgPrtNameEntry, TextOf(ps.ChgPrtName[i], 256));
  rec.SetByte(Ofs::MsgKind, static_cast<std::uint8_t>(ps.Msgkind));
  rec.SetHalf(Ofs::NonNMsg, ps.MsgCtl == 2 ? 1 : 0);
  rec.SetWord(Ofs::MsgBtnFlag, ps.MsgButton);
  rec.SetWord(Ofs::ReplyMsgSendTo, ps.MsgPrtResp);
  rec.SetWord(Ofs::LogKind, ps.MsgLogOn);
  rec.SetWord(Ofs::LogSize, ps.MsgLogSize);
  rec.SetText(Ofs::PortName, Width::PortName, TextOf(port->PortName, 260));
  rec.SetHalf(Ofs::PortKind, port->PortKind);

  rec.Clear(Ofs::MsgSvrHost, Width::MsgSvrHost);
  // The default port and the empty host are set first, so a missing key or value simply leaves
  // them standing.
  rec.SetWord(Ofs::MsgSvrPort, ktr::sndmsg::kDefaultMsgSvrPort);
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kMsgClientKey, KEY_READ) == ERROR_SUCCESS) {
    char16_t host[128] = {};
    DWORD type = 0, size = sizeof host;
    if (RegQueryValueExW(key.get(), u"WebMessageServer", nullptr, &type, reinterpret_cast<BYTE*>(host), &size) ==
            ERROR_SUCCESS &&
        host[0] != 0) {
      rec.SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, TextOf(host, 63));
    }
    BYTE port4[64] = {};
    size = sizeof port4;
    // The value's type is not looked at: at least four bytes must have arrived, and the first four
    // are read as a little-endian number.
    if (RegQueryValueExW(key.get(), u"PortNumber", nullptr, &type, port4, &size) == ERROR_SUCCESS && size >= 4) {
      rec.SetWord(Ofs::MsgSvrPort, ktr::bytes::GetLe32(port4));
    }
  }

  rec.SetWord(Ofs::NameMode, ps.MsgContents);
  rec.Clear(Ofs::StatusLength, 8);
  rec.SetWord(Ofs::RespMsgSkip, cs.RespMsgSkip);
  rec.SetWord(Ofs::MsgPrtNameEmphasis, cs.MsgPrtNameEmphasis);
}

void SetMsgBody(PortInfo* port, const JOB_INFO_1W* jobInfo) {
  if (port->Port().TrcOn == 2) return;
  const SndMsgRec& rec = *port->MsgRec;
  auto line = [&](std::string text) {
    // The limit of 283 counts bytes of the converted ANSI text, label included, not characters.
    if (text.size() > 283) text.resize(ktr::AnsiCutLength(text, 283));
    TraceText(port, text, TrcKind::NoStamp);
  };
  line("  Printer  : " + ktr::WideToAnsi(rec.TextView(Ofs::PrinterName, Width::PrinterName)));
  line("  Document : " + ktr::WideToAnsi(rec.TextView(Ofs::DocumentName, Width::DocumentName)));
  line("  User     : " + ktr::WideToAnsi(rec.TextView(Ofs::UserName, Width::UserName)));
  line("  JobID    : " + Decimal(static_cast<int>(rec.Word(Ofs::JobID))));
  line("  Client   : " +
       ktr::WideToAnsi(jobInfo && jobInfo->pMachineName ? TextOf(jobInfo->pMachineName, 260) : std::u16string_view()));
}

bool StartSndProcess(SndMsgMap& map, DWORD* code, PortInfo* port) {
  *code = 0;
  if (!map.Rec()) {
    // No message to start a sender for.
    *code = LaunchCode::CreateFailed;
    // Without a view there is no launch area to write to, so the failure goes out through the code
    // and the last error only.
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  SndMsgRec& view = *map.Rec();
  // Kinds 1 and 100 keep their own number as class, 1100, 1110 and 1111 share class 200, and the
  // rest get 300. The last group keeps the MsgSendMode copied from the port's record.
  const DWORD errKind = view.Word(Ofs::ErrKind);
  if (errKind == 100 || errKind == 1) {
    view.SetHalf(Ofs::MsgSendMode, 3);
    view.SetWord(Ofs::MsgClassNo, errKind);
  } else if (errKind == 1110 || errKind == 1111 || errKind == 1100) {
    view.SetHalf(Ofs::MsgSendMode, 3);
    view.SetWord(Ofs::MsgClassNo, 200);
  } else {
    view.SetWord(Ofs::MsgClassNo, 300);
  }
  // The cleared area includes LaunchStage to LaunchError, so the stage must be set afterwards.
  // SndResult lies outside it and is reset separately; an old value there would be taken for an
  // answer at the first poll.
  view.Clear(Ofs::LaunchArea, Width::LaunchArea);
  view.SetWord(Ofs::LaunchStage, 1);
  view.SetInt(Ofs::SndResult, ktr::sndmsg::kNoResult);

  int result = 0;  // the record's LaunchOk
  DWORD launchError = 0;
  auto finish = [&]() {
    view.SetWord(Ofs::LaunchOk, static_cast<DWORD>(result));
    view.SetWord(Ofs::LaunchCode, result == 1 ? 0 : *code);
    // Written only for an error found here, because the same field can hold the sender's own first
    // error.
    if (launchError) view.SetWord(Ofs::LaunchError, launchError);
    return result == 1;
  };

  std::u16string folder;
  const DWORD regError = ReadInstallFolder(folder);
  const std::string tid = Decimal(GetCurrentThreadId());
  const CommonSetting& cs = port->Common();
  // Either setting removes the linkage bits from the mapped copy alone; the port's record keeps
  // them. StartCanProcess later reads the same copy and so picks the program that matches.
  if (cs.RespMsgSkip == 1 || cs.MsgPrtNameEmphasis == 1)
    view.SetByte(Ofs::MsgKind, view.Byte(Ofs::MsgKind) & ~Linkage::Mask);
  std::u16string_view program = u"ktrsndmg.exe";
  if ((view.Byte(Ofs::AplMsg) & 1) || (view.Byte(Ofs::MsgKind) & Linkage::Mask))
    program = view.TextView(Ofs::MsgSvrHost, Width::MsgSvrHost).empty() ? u"ktrsndwa.exe" : u"ktrsndsv.exe";
  const std::u16string command = CommandLine(folder, program, tid);
  // A folder error is acted on only after the command line is built, so the trace can show which
  // program was meant.
  if (regError != 0) {
    TraceCommandLine(port, command);
    *code = LaunchCode::NoInstallDir;
    launchError = regError;
    return finish();
  }

  view.SetWord(Ofs::SndProcess, 0);
  const auto path = ktr::ProgramPath(ktr::InstallDirFrom(ktr::WideToUtf8(folder)), ktr::WideToUtf8(program));
  const std::string args[] = {tid};
  map.Sender = ktr::Process::Start(path, args);
  if (!map.Sender.Valid()) {
    // The error is fetched before the tracing calls, which could change the thread's last error.
    launchError = GetLastError();
    TraceCommandLine(port, command);
    if (launchError == ERROR_ACCESS_DENIED) {
      const std::u16string file = ktr::Utf8ToWide(path.string());
      TrcFileAcl(port, file.c_str());
    }
    *code = LaunchCode::CreateFailed;
    return finish();
  }
  // The sender runs under the identity the thread holds; the monitor watches
  // it as itself.
  HANDLE token = RevertToPrinterSelf();
  view.SetWord(Ofs::SndProcess, map.Sender.Id());
  // A null token means the thread held no client identity and nothing has to be restored.
  // Otherwise the identity is put back before the polling starts; if that fails, the call ends
  // with ResumeFailed and keeps no sender in the map.
  if (token && !ImpersonatePrinterClient(token)) {
    launchError = GetLastError();
    map.Sender = ktr::Process();
    view.SetWord(Ofs::SndProcess, 0);
    *code = LaunchCode::ResumeFailed;
    return finish();
  }

  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const std::int32_t posted = view.Int(Ofs::SndResult);
    // A posted result is looked at before the exit code, and the sender may still be running, so
    // its handle and SndProcess are kept. Any value but 0 counts as failure: a posted 72 returns
    // false with code 72.
    if (posted != ktr::sndmsg::kNoResult) {
      if (posted != 0) {
        *code = static_cast<DWORD>(posted);
        result = 0;
      } else {
        result = 1;
      }
      return finish();
    }
    const DWORD exitCode = map.Sender.ExitCode();
    // The sender ended without a result seen here, so its exit code decides: 0 is success, 3
    // returns false with code 3.
    if (exitCode != STILL_ACTIVE) {
      *code = exitCode;
      result = exitCode == 0 ? 1 : 0;
      map.Sender = ktr::Process();
      view.SetWord(Ofs::SndProcess, 0);
      return finish();
    }
    // Tested last in each round, so a result or an exit seen in the same round wins over the
    // time-out. With the default bound this happens after 900,000 ms, up to about one poll later.
    if (GetTickCount64() - start >= gWaitBound.load()) {
      // A sender that neither ends nor says anything would hold the port's
      // job for ever: it is ended and the message counts as not delivered.
      char line[80];
      std::snprintf(line, sizeof line, "Sender no answer (pid %u)        ", static_cast<unsigned>(map.Sender.Id()));
      TraceText(port, line);
      map.Sender.Terminate(LaunchCode::NoAnswer);
      map.Sender.Wait(5000);
      map.Sender = ktr::Process();
      view.SetWord(Ofs::SndProcess, 0);
      *code = LaunchCode::NoAnswer;
      launchError = ERROR_TIMEOUT;
      return finish();
    }
    Sleep(kSenderPollMs);
  }
}

bool StartCanProcess(SndMsgMap& map) {
  // No view, or a MsgId of 0, means there is no message to cancel, which counts as success.
  if (!map.Rec()) return true;
  SndMsgRec& view = *map.Rec();
  if (view.Int(Ofs::MsgId) == 0) return true;
  std::u16string folder;
  ReadInstallFolder(folder);
  const bool linkage = (view.Byte(Ofs::AplMsg) & 1) || (view.Byte(Ofs::MsgKind) & Linkage::Mask);
  const char* program = linkage ? "ktrcanwa.exe" : "ktrcanmg.exe";
  // The second argument is the calling thread's id, the same number the mapping name is built
  // from, so the call belongs on the thread that created the map.
  const std::string args[] = {Decimal(view.Int(Ofs::MsgId)), Decimal(GetCurrentThreadId())};
  ktr::Process cancel = ktr::Process::Start(ktr::ProgramPath(ktr::InstallDirFrom(ktr::WideToUtf8(folder)), program), args);
  if (!cancel.Valid()) {
    // The launch area tells the caller why: the program could not be created.
    view.SetWord(Ofs::LaunchOk, 0);
    view.SetWord(Ofs::LaunchCode, LaunchCode::CreateFailed);
    view.SetWord(Ofs::LaunchError, GetLastError());
    view.SetWord(Ofs::LaunchStage, 2);
    return false;
  }
  HANDLE token = RevertToPrinterSelf();
  if (token && !ImpersonatePrinterClient(token)) return false;

  const ULONGLONG start = GetTickCount64();
  DWORD exitCode = STILL_ACTIVE;
  while ((exitCode = cancel.ExitCode()) == STILL_ACTIVE) {
    if (GetTickCount64() - start >= gWaitBound.load()) {
      cancel.Terminate(LaunchCode::NoAnswer);
      cancel.Wait(5000);
      exitCode = LaunchCode::NoAnswer;
      break;
    }
    Sleep(kSenderPollMs);
  }
  if (exitCode == 0) {
    // After a successful exit the message gets up to 10 polls of 300 ms, 3 seconds, to set MsgId
    // to 0, and one more poll once it has. Another exit code or a time-out skips this wait.
    for (int i = 0; i < 10 && view.Int(Ofs::MsgId) != 0; ++i) Sleep(kSenderPollMs);
    if (view.Int(Ofs::MsgId) == 0) Sleep(kSenderPollMs);
  }
  // A MsgId of 0 counts as cancelled whatever the exit code was. Exit code 5 with MsgId still set
  // gives 5. True from this function therefore does not prove the cancel worked; the caller has to
  // read LaunchCode.
  view.SetWord(Ofs::LaunchCode, view.Int(Ofs::MsgId) != 0 ? exitCode : 0);
  view.SetWord(Ofs::LaunchStage, 2);
  return true;
}

void TrcReply(PortInfo* port, int result, int fromExchange) {
  const JobState& js = port->State;
  const char* first = "PRT   ";
  const char* second = js.Switched == 1 ? "SW" : "  ";
  // Result 0 is judged first and an automatic reply second; the operator's decision and the switch
  // mark show only for what remains.
  if (result == 0) {
    first = js.Decision == 13 ? "RESTRT" : "FALT  ";
    second = "  ";
  } else if (result == 1 && fromExchange == 1) {
    first = "AUTO  ";
    second = "  ";
  } else {
    switch (js.Decision) {
      case 2: first = "HOLD  "; break;
      case 3: first = "TSTPRT"; break;
      case 4: first = "DEL   "; break;
      case 5: first = "PAGE  "; break;
      default: break;
    }
  }
  char line[128];
  // Decision 4 with Switched 1, error 1100 and page 12 gives "Reply(DEL    SW) No:1100
  // Page:0000000012 ", 41 characters. The cut at 47 leaves room for an error number of ten digits.
  std::snprintf(line, sizeof line, "Reply(%s %s) No:%04d Page:%010d ", first, second,
                static_cast<int>(port->MsgRec->Word(Ofs::ErrKind)), static_cast<int>(js.PrintedPages));
  std::string text(line);
  text.resize(std::min<std::size_t>(text.size(), 47));
  TraceText(port, text);
}

}  // namespace ktr::mon
