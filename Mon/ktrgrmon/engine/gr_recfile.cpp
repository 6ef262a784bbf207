#include "engine/gr_recfile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/gr_kind.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/events.h"
#include "mon-lib/recovery.h"
#include "mon-lib/folders.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"

namespace ktr::gr {

using namespace ktr::mon;
namespace fs = std::filesystem;

namespace {

using RecFileHandle = RecordFile;

RecFileHandle* HandleOf(PortInfo* port) { return port->RecFile.get(); }

constexpr std::size_t kRawLimit = 4096;
constexpr std::size_t kNameLimit = 4080;

// The raw data of the record file's events: the detail head, the ANSI file
// name and the disk or access texts, together at most 4,096 bytes.
std::vector<std::byte> RawData(BYTE subKind, BYTE step, std::string_view label, DWORD error,
                               std::string_view ansiName, const std::vector<std::string>& texts) {
  const auto head = DetailRecord(5, subKind, step, 0, label, error);
  std::vector<std::byte> raw(head.begin(), head.end());
  auto append = [&raw](std::string_view t) {
    const std::size_t room = kRawLimit - raw.size();
    const std::size_t n = std::min(room, t.size());
    for (std::size_t i = 0; i < n; ++i) raw.push_back(static_cast<std::byte>(t[i]));
  };
  append(ansiName.substr(0, std::min(ansiName.size(), kNameLimit)));
  if (raw.size() < kRawLimit) raw.push_back(std::byte{0});
  for (const std::string& t : texts) {
    append(t);
    if (raw.size() < kRawLimit) raw.push_back(std::byte{0});
  }
  return raw;
}

std::string Printf(const char* format, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0,
                   unsigned long long d = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

// The texts that tell a disk-full or access-denied failure (error 112 or 5).
std::vector<std::string> SituationTexts(PortInfo* port, DWORD error, const RecFileHandle* open,
                                        std::u16string_view name) {
  std::vector<std::string> texts;
  const std::u16string folder = MonitorFolder(port);
  if (error == ERROR_DISK_FULL) {
    if (open) {
      ULONGLONG size = 0;
      const DWORD sizeError = open->File.Size(size);
      std::error_code ec;
      const fs::space_info space = fs::space(ktr::MapWindowsPath(folder), ec);
      const bool spaceKnown = !ec;
      texts.push_back(Printf("RecfileSize:%lld  AvailDisk:%llu  TotalDisk:%llu  FreeDisk:%llu",
                             sizeError ? 0ull : size, spaceKnown ? space.available : 0ull,
                             spaceKnown ? space.capacity : 0ull, spaceKnown ? space.free : 0ull));
      if (!spaceKnown) texts.push_back(Printf("GetDiskFreeSpaceEx() failed:%llu", static_cast<unsigned>(ec.value())));
      if (sizeError) texts.push_back(Printf("GetFileSizeEx() failed:%llu", sizeError));
    } else {
      std::error_code ec;
      const fs::space_info space = fs::space(ktr::MapWindowsPath(folder), ec);
      if (ec)
        texts.push_back(Printf("GetDiskFreeSpaceEx() failed:%llu", static_cast<unsigned>(ec.value())));
      else
        texts.push_back(
            Printf("AvailDisk:%llu  TotalDisk:%llu  FreeDisk:%llu", space.available, space.capacity, space.free));
    }
  } else if (error == ERROR_ACCESS_DENIED) {
    std::array<char16_t, kRecFileAclUnits> acl{};
    if (const DWORD e = TrcRecFileAcl(folder.c_str(), acl))
      texts.push_back(Printf("GetSecurityInfo failed for recfile folder:%llu", e));
    else
      texts.push_back(ktr::WideToAnsi(TextOf(acl.data())));
    if (open) {
      const std::u16string file(name);
      if (const DWORD e = TrcRecFileAcl(file.c_str(), acl))
        texts.push_back(Printf("GetSecurityInfo failed for recfile:%llu", e));
      else
        texts.push_back(ktr::WideToAnsi(TextOf(acl.data())));
    }
  }
  return texts;
}

void Event1001(PortInfo* port, const std::vector<std::byte>& raw) {
  const char16_t* strings[3];
  for (int i = 0; i < 3; ++i) strings[i] = port->EventStrings[i + 1] ? port->EventStrings[i + 1] : kUnknown;
  DWORD error = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, static_cast<DWORD>(raw.size()), strings, raw.data(), &error);
}

}  // namespace

bool CreateJobRecFile(PortInfo* port) {
  JobState& js = port->State;
  CloseRecFile(port);
  char16_t name[kRecFileNameChars] = {};
  const bool named = MakeRecFileName(name, port);
  const std::string ansiName = ktr::WideToAnsi(TextOf(name));
  struct Try {
    const char* label;
    BYTE stepNoName, stepFailed;
  };
  for (const Try& t : {Try{"RC", 3, 1}, Try{"RO", 4, 2}}) {
    DWORD error = ERROR_INSUFFICIENT_BUFFER;
    BYTE step = t.stepNoName;
    if (named) {
      auto handle = std::make_unique<RecordFile>();
      handle->Name = TextOf(name);
      handle->Path = ktr::MapWindowsPath(handle->Name);
      handle->DeleteOnClose = !ContSendActive(port);
      error = handle->File.Open(handle->Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
      step = t.stepFailed;
      if (error == ERROR_SUCCESS) {
        port->RecFile = std::move(handle);
        js.RecFileFlags = (js.RecFileFlags & ~RecFileFlags::GivenUp) | RecFileFlags::Open;
        TrcOut(port, "Record file created               ");
        return true;
      }
    }
    Event1001(port, RawData(2, step, t.label, error, ansiName, SituationTexts(port, error, nullptr, u"")));
  }
  js.RecFileFlags = (js.RecFileFlags & ~RecFileFlags::Open) | RecFileFlags::GivenUp;
  return false;
}

bool TakeSavedPaperCode(PortInfo* port) {
  GrPortPart& part = Part(port);
  const std::u16string folder(TextOf(port->Common().SpoolDir, 256));
  const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
  if (!ReadRecoveryIni(port, folder.c_str(), key.c_str())) return false;
  std::memset(part.PaperCode, 0, sizeof part.PaperCode);
  std::memcpy(part.PaperCode, port->State.PrinterCode, 64);
  part.PaperCode[32] = u'\0';
  part.PaperCodeStatus = static_cast<BYTE>(port->State.PrinterCode[64]);
  return true;
}

bool PrepareRecFile(PortInfo* port) {
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  if (!(js.SessionFlags & SessionFlags::Connected)) {
    if (!PrtSocketTransfer(port, PRT_SOCK_CONNECT)) {
      js.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
      return false;
    }
    if (PrtRunCommand(port, kRunFirstOpen) == RunResult::Stop) {
      js.Pending |= Pending::AbortJob;
      return false;
    }
    TakeSavedPaperCode(port);
    // Whether this printer can keep the conversation between jobs.
    if (ContSendActive(port)) {
      const DWORD caps = WorkAreaOf(port)->PrinterFamily;
      const DWORD support = port->Port().DelaySupportPrt;
      const bool single = ((caps & 0x20000000u) && !(support & 0x3)) || ((caps & 0x40000000u) && !(support & 0xC)) ||
                          !(caps & 0x10000000u);
      if (single) SetSingleJob(port);
    }
  }
  if (CreateJobRecFile(port) && ContSendActive(port) && port->JobCont && port->JobCont->Last)
    CopyText(port->JobCont->Last->RecFileName, 260, RecFileName(port));
  // A restart reply of an earlier conversation resends from the record file.
  const DWORD restart = port->MsgRec ? port->MsgRec->Word(SndMsgOfs::RestartPage) : 0;
  const DWORD done = port->JobCont ? port->JobCont->PrintedPage : 0;
  if (((js.Decision == Decision::RestartFromPage5 || js.Decision == Decision::Continue) && restart > done) ||
      js.Decision == Decision::RestartFromPage)
    part.ResendPending = 1;
  return true;
}

void CheckRecFileDisk(PortInfo* port, const BYTE* data, DWORD length) {
  JobState& js = port->State;
  const GrJobLayout l = LayoutOf(port);
  PrtSendBlock& send = l.Data->Send;
  send.BlockSize = PrtBlockSizeOf(l.WorkArea->PrtInfo.EffBufferSize);
  if (!send.BlockBuffer) {
    if (!send.BlockBuffer.Allocate(PrtBlockBufferBytes(send.BlockSize))) {
      js.Pending |= Pending::AbortJob;
      const std::u16string label = Fmt("RWME-%X", static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
      const char16_t* strings[4] = {label.c_str(), port->EventStrings[1], port->EventStrings[2], port->EventStrings[3]};
      DWORD error = 0;
      WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &error);
    }
  }
  l.Data->PageLimit = port->MsgRec ? port->MsgRec->Word(SndMsgOfs::RestartPage) + 1 : 1;
  if (js.RecFileFlags & RecFileFlags::GivenUp) return;
  RecFileHandle* h = HandleOf(port);
  if (!h || !h->File.IsOpen()) return;
  if (length == 0) return;
  if (!data) return;
  DWORD written = 0;
  const DWORD error = h->File.Write(std::as_bytes(std::span(data, length)), written);
  if (error == ERROR_SUCCESS) return;

  const std::string ansiName = ktr::WideToAnsi(h->Name);
  Event1001(port, RawData(1, 1, "RW", error, ansiName, SituationTexts(port, error, h, h->Name)));
  CloseRecFile(port);
  js.RecFileFlags = (js.RecFileFlags & ~RecFileFlags::Open) | RecFileFlags::GivenUp;
}

void CloseRecFile(PortInfo* port) {
  if (!port->RecFile) return;
  port->RecFile.reset();
  port->State.RecFileFlags &= ~RecFileFlags::Open;
}

std::u16string RecFileName(PortInfo* port) {
  const RecFileHandle* h = port ? HandleOf(port) : nullptr;
  return h ? h->Name : std::u16string();
}

ktr::SharedFile* RecFileOf(PortInfo* port) {
  RecFileHandle* h = port ? HandleOf(port) : nullptr;
  return h ? &h->File : nullptr;
}

}  // namespace ktr::gr
