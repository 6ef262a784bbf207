#include "engine/gr_kind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "mon-lib/entry.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/trace.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::gr {
namespace {

using namespace ktr::mon;

constexpr std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// The job block places the kind's area at an 8-byte boundary.
static_assert(sizeof(JobBlock) % 8 == 0);
static_assert(alignof(ktr::mon::JobWorkArea) <= 8 && alignof(DataCtl) <= 8 && alignof(GrJobInfo) <= 8 &&
              alignof(PsprRecord) <= 8 && alignof(PageAreaRecord) <= 8 && alignof(CountAreaRecord) <= 8);
static_assert(std::is_trivially_destructible_v<DataCtl> && std::is_trivially_destructible_v<GrJobInfo> &&
              std::is_trivially_destructible_v<PsprRecord> && std::is_trivially_destructible_v<PageAreaRecord> &&
              std::is_trivially_destructible_v<CountAreaRecord>,
              "the library frees the job block without running destructors");

constexpr std::size_t kWorkOff = 0;
constexpr std::size_t kDataOff = Align8(kWorkOff + sizeof(ktr::mon::JobWorkArea));
constexpr std::size_t kInBufOff = Align8(kDataOff + sizeof(DataCtl));
constexpr std::size_t kMoveBufOff = kInBufOff + kDataBufferSize;
constexpr std::size_t kFontListOff = kMoveBufOff + kDataBufferSize;
constexpr std::size_t kJobInfoOff = kFontListOff + kFontListSize;
constexpr std::size_t kPsprOff = Align8(kJobInfoOff + sizeof(GrJobInfo));
constexpr std::size_t kPageOff = Align8(kPsprOff + sizeof(PsprRecord));
constexpr std::size_t kCountOff = Align8(kPageOff + sizeof(PageAreaRecord));
constexpr std::size_t kEnd = Align8(kCountOff + sizeof(CountAreaRecord));
// The size request 2 answers: the areas without the two data buffers, which
// the library adds (kKindDataBuffers).
static_assert(2 * kDataBufferSize == kKindDataBuffers);
constexpr std::size_t kJobStructSize = kEnd - kKindDataBuffers;

void EventWithText(std::u16string_view first, const char* text, DWORD textSize) {
  std::u16string f(first);
  const char16_t* strings[4] = {f.c_str(), kUnknown, kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, textSize, strings, text, &err);
}

}  // namespace

GrPortPart& Part(PortInfo* port) { return *reinterpret_cast<GrPortPart*>(port->KindPart()); }

GrJobLayout LayoutOf(PortInfo* port) {
  std::byte* base = port->Job->KindArea();
  return {reinterpret_cast<ktr::mon::JobWorkArea*>(base + kWorkOff),
          reinterpret_cast<DataCtl*>(base + kDataOff),
          base + kInBufOff,
          base + kMoveBufOff,
          base + kFontListOff,
          reinterpret_cast<GrJobInfo*>(base + kJobInfoOff),
          reinterpret_cast<PsprRecord*>(base + kPsprOff),
          reinterpret_cast<PageAreaRecord*>(base + kPageOff),
          reinterpret_cast<CountAreaRecord*>(base + kCountOff)};
}

int InitializeOwnInfo(PortInfo* port, DWORD request) {
  switch (request) {
    case 0:
      port->InitializeOwnInfo = InitializeOwnInfo;
      port->PortKind = 0;
      port->RegOps = &RegOps();
      FillChangedAddressSlots(RegOps());
      return 0;
    case 1:
      return static_cast<int>(PortInfo::KindPartOffset() + sizeof(GrPortPart));
    case 2:
      return static_cast<int>(kJobStructSize);
    case 3: {
      // The library allocated the block zero-filled; the records begin
      // their lives here.
      std::byte* base = port->Job->KindArea();
      auto* work = new (base + kWorkOff) ktr::mon::JobWorkArea{};
      auto* data = new (base + kDataOff) DataCtl{};
      new (base + kJobInfoOff) GrJobInfo{};
      new (base + kPsprOff) PsprRecord{};
      auto* page = new (base + kPageOff) PageAreaRecord{};
      auto* count = new (base + kCountOff) CountAreaRecord{};
      data->InBuf = base + kInBufOff;
      data->MoveBuf = base + kMoveBufOff;
      data->InBufSize = kDataBufferSize;
      work->SendBlock = &data->Send;
      port->JobWorkArea = work;
      port->PageArea = page;
      port->CountArea = count;
      if (!ThreadControlOpen(port)) {
        static constexpr char kText[] = "Can't get memory ThreadControl or JobContBase table ";
        static_assert(sizeof kText == 53);
        EventWithText(Fmt("%d", static_cast<int>(GetLastError())), kText, sizeof kText);
        return -1;
      }
      return 0;
    }
    case 4: {
      ThreadControlClose(port);
      if (ktr::mon::JobWorkArea* work = WorkAreaOf(port); work && work->SendBlock) {
        PrtSendBlock& send = *work->SendBlock;
        std::free(send.BlockBuffer);
        send.BlockBuffer = nullptr;
        send.BlockBufferSize = 0;
      }
      port->CountArea = nullptr;
      port->PageArea = nullptr;
      port->JobWorkArea = nullptr;
      return 0;
    }
    case 10:
    case 20:
      // SetThreadExecutionState is not offered by this system's kernel
      // library: the request is skipped as where it cannot be found.
      return 0;
    default: {
      static constexpr char kText[] = "InitializeOwnInfo unknown parameter ";
      static_assert(sizeof kText == 37);
      EventWithText(Fmt("%u", request), kText, sizeof kText);
      return -1;
    }
  }
}

void StartDocWorker(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD, BYTE* docInfo) {
  const std::u16string_view name = TextOf(printerName);
  {
    std::lock_guard lock(MonitorLock());
    std::free(port->PrinterName);
    port->PrinterName = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
    if (port->PrinterName) std::memcpy(port->PrinterName, name.data(), name.size() * 2);
  }
  HANDLE printer = nullptr;
  const bool opened =
      port->PrinterName && OpenPrinterW(reinterpret_cast<LPWSTR>(port->PrinterName), &printer, nullptr);
  port->PrinterHandle = opened ? printer : nullptr;
  port->JobId = jobId;
  CopyText(port->JobIdText, 10, Fmt("%08x", jobId));
  // The conversation's requests carry the job's identifier; a conversation
  // still open from an earlier job keeps that job's.
  if (port->JobCont && !(port->State->SessionFlags & SessionFlags::Connected)) port->JobCont->FirstJobId = jobId;
  port->State->SessionFlags &= ~(SessionFlags::Started | SessionFlags::NoDataYet);
  port->State->Pending = 0;
  Part(port).BytesTaken = 0;
  Part(port).JobStartFlag = 1;
  {
    std::lock_guard lock(MonitorLock());
    ConnSnapshot& t = port->Job->Target;
    std::memcpy(t.TargetAddress, port->Port().IPAddress, sizeof t.TargetAddress);
    t.TargetLogicalPrint = port->Port().LogicalPrint;
    t.TargetPortNumber = port->Common().PortNumber;
    t.TargetResetTime = port->Common().ResetTime;
    t.TargetAddrKind = port->Port().IPAddressKind;
  }
  SndMsgRec& rec = *port->MsgRec;
  CopyText(rec.Text(SndMsg::PrinterName), 260, name);
  std::u16string document;
  if (docInfo) {
    DOC_INFO_1W doc;
    std::memcpy(&doc, docInfo, sizeof doc);
    if (doc.pDocName) document = std::u16string(TextOf(reinterpret_cast<const char16_t*>(doc.pDocName)));
  }
  DWORD allPage = 1;
  if (opened) {
    DWORD needed = 0;
    if (!GetJobW(printer, jobId, 1, nullptr, 0, &needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      std::vector<BYTE> buf(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)));
      if (GetJobW(printer, jobId, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
        JOB_INFO_1W job;
        std::memcpy(&job, buf.data(), sizeof job);
        auto text = [](LPWSTR s) { return std::u16string(TextOf(reinterpret_cast<const char16_t*>(s))); };
        if (job.pDocument) document = text(job.pDocument);
        CopyText(rec.Text(SndMsg::UserName), 57, text(job.pUserName));
        CopyText(rec.Text(SndMsg::PrtClt), 256, text(job.pMachineName));
        CopyText(rec.Text(SndMsg::SubmitTime), 9,
                 Fmt("%02d:%02d:%02d", job.Submitted.wHour, job.Submitted.wMinute, job.Submitted.wSecond));
        allPage = std::max<DWORD>(job.TotalPages, 1);
      }
    }
  }
  CopyText(rec.Text(SndMsg::DocumentName), 256, document.empty() ? std::u16string_view(kUnknown) : document);
  CopyText(rec.Text(SndMsg::MsgClt1), 256, TextOf(port->Port().MsgAddress, 260));
  rec.SetWord(SndMsg::AllPage, allPage);
  rec.SetWord(SndMsg::JobID, jobId);
  CopyText(rec.Text(SndMsg::PortName), ktr::sndmsg::Width::PortName / 2, TextOf(port->PortName));
  CopyText(rec.Text(SndMsg::LogFolder), 256, MonitorFolder(port));
  if (!opened)
    port->State->Pending |= Pending::AbortJob;
  else
    port->State->SessionFlags |= SessionFlags::Started | SessionFlags::NoDataYet;
}

void WritePortWorker(PortInfo* port, const BYTE*, DWORD count, DWORD* written) {
  port->State->SessionFlags &= ~SessionFlags::NoDataYet;
  Part(port).BytesTaken += count;
  if (written) *written = count;
}

void EndDocWorker(PortInfo* port) {
  if (port->PrinterHandle) {
    if (!SetJobW(port->PrinterHandle, port->JobId, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER)) {
      TrcOut(port, Pad33("SetJob(SENT) failed").c_str());
    }
    ClosePrinter(port->PrinterHandle);
    port->PrinterHandle = nullptr;
  }
  Part(port).JobStartFlag = 0;
}

namespace {
// The release delay is in force: the conversation is kept between jobs.
bool ReleaseDelayInForce(PortInfo* port) {
  if (port->Port().PrtRelsDelayTime == 0 || !port->Thread) return false;
  const DWORD s = port->Thread->Status;
  return s != WatchState::Exit && s != WatchState::Single;
}
constexpr std::size_t kChgAddressOffset = 5700;  // the operator's address in the sender record (512 bytes)
}  // namespace

void SetChangedAddress(PortInfo* port, SndMsgRec* record) {
  if (!port || !record || !port->Job) return;
  port->State->Switched = 1;
  port->Conn->AltNamePending = 1;
  Part(port).AddrChanged = 1;
  ConnSnapshot& t = port->Job->Target;
  std::memset(t.AltPrinterName, 0, sizeof t.AltPrinterName);
  std::memcpy(t.AltPrinterName, record->Bytes + kChgAddressOffset, sizeof t.AltPrinterName);
  t.AltPrinterName[255] = u'\0';
  // The continuous-send entries are marked by the continuous sending itself.
}

int IsMultiCopyJob(PortInfo* port) {
  if (!port) return 0;
  if (ReleaseDelayInForce(port)) return 0;  // no queued job entries exist yet
  return (Part(port).MpyFlag == 1 && port->CopyCount > 1) ? 1 : 0;
}

DWORD GetJobTotalPage(PortInfo* port) {
  if (!port || !port->MsgRec) return 0;
  const DWORD fallback = port->MsgRec->Word(SndMsg::AllPage);
  if (!port->PrinterHandle) return fallback;
  DWORD needed = 0;
  if (GetJobW(port->PrinterHandle, port->JobId, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return fallback;
  std::vector<BYTE> buf(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)));
  if (!GetJobW(port->PrinterHandle, port->JobId, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed))
    return fallback;
  JOB_INFO_1W job;
  std::memcpy(&job, buf.data(), sizeof job);
  if (job.TotalPages < fallback) {
    const DWORD sum = job.PagesPrinted + job.TotalPages;
    return sum != 0 ? sum : fallback;
  }
  if (job.TotalPages > fallback) return job.TotalPages;
  return fallback;
}

const KindEngine& GrKindEngine() {
  static const KindEngine engine{InitializeOwnInfo, StartDocWorker, WritePortWorker, EndDocWorker, nullptr,
                                 ReleasePrinter, nullptr, nullptr};
  return engine;
}

}  // namespace ktr::gr
