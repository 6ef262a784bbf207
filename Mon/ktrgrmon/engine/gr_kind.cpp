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
#include "mon-lib/jobctl/jobctl.h"
#include "engine/gr_end.h"
#include "engine/gr_recfile.h"
#include "engine/gr_write.h"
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
      CloseRecFile(port);
      ReleaseScanArea(port);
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

// StartDocWorker is in gr_start.cpp.

// WritePortWorker is in gr_write.cpp.

// EndDocWorker and FinishJob are in gr_end.cpp.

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
  static const KindEngine engine{InitializeOwnInfo, StartDocWorker, WritePortWorker, EndDocWorker, FinishJob,
                                 ReleasePrinter, nullptr, nullptr};
  return engine;
}

}  // namespace ktr::gr
