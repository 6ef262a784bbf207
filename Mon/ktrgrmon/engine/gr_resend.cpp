#include "engine/gr_resend.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/gr_banner.h"
#include "engine/gr_block.h"
#include "engine/gr_process.h"
#include "engine/gr_copies.h"
#include "engine/gr_notice.h"
#include "engine/gr_end.h"
#include "engine/gr_recfile.h"
#include "engine/gr_write.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/trace.h"
#include "ntcom/src/ktrgrcat/scanner.h"
#include "ntcom/src/ktrgrcat/splitter.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "mon-lib/jobctl/spooljob.h"

namespace ktr::gr {

using namespace ktr::mon;
using ktr::grcat::GrScanArea;
using ktr::grcat::ScanMode;
using ktr::grcat::StateRecord;

namespace {

constexpr std::size_t kScanBlock = 4096;
// The longest job-end trailer: a piece of at most this many bytes that
// begins with one holds nothing but the job's end.
constexpr std::size_t kTrailerMax = 19;

// Event 1000 of a record-file failure: "%X-%X-%X" (code, value, error) with
// the record's printer and document names and the job's id.
void DetailEvent(PortInfo* port, DWORD code, DWORD value, DWORD error, bool withError = true,
                 const std::vector<std::byte>& raw = {}) {
  const std::u16string text = withError ? Fmt("%X-%X-%X", code, value, error) : Fmt("%X-%X", code, value);
  const SndMsgRec* rec = port->MsgRec;
  const char16_t* strings[4] = {text.c_str(), rec ? rec->Text(SndMsg::PrinterName) : kUnknown,
                                rec ? rec->Text(SndMsg::UserName) : kUnknown, port->JobIdText};
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, static_cast<DWORD>(raw.size()), strings,
              raw.empty() ? nullptr : raw.data(), &result);
}

// The scanner's failure record as event data (at most 4,364 bytes).
std::vector<std::byte> ScanFailureData(const GrScanArea& area) {
  std::vector<std::byte> raw;
  auto append = [&raw](const void* p, std::size_t n) {
    const std::size_t room = 4364 - raw.size();
    n = std::min(n, room);
    const auto* b = static_cast<const std::byte*>(p);
    raw.insert(raw.end(), b, b + n);
  };
  const ktr::grcat::ErrDetailRecord& d = area.ErrDetail;
  append(d.SourceName.data(), d.SourceName.size());
  append(&d.Line, 4);
  append(&d.ErrorNumber, 4);
  append(d.MemText.data(), d.MemText.size());
  return raw;
}

// Reads `buffer.size()` bytes (fewer at the end) at `offset` of the record
// file: 0, or the system error with `step` naming what failed.
DWORD ReadAt(ktr::SharedFile& file, std::uint64_t offset, std::span<std::byte> buffer, DWORD& read) {
  read = 0;
  if (DWORD e = file.Seek(static_cast<LONGLONG>(offset), FILE_BEGIN)) return e;
  return file.Read(buffer, read);
}

// The record file's position goes back to its end whatever the resend did,
// so that the job's further data are appended behind the recorded ones.
class AtEndAfterwards {
 public:
  explicit AtEndAfterwards(ktr::SharedFile& file) : file_(file) {}
  ~AtEndAfterwards() { file_.Seek(0, FILE_END); }

 private:
  ktr::SharedFile& file_;
};

bool IsRegionRecord(const StateRecord& r, bool* start) {
  if (r.Token.Code != ktr::grcat::escq::Exj) return false;
  *start = r.Token.ParamPresent(0) && r.Token.ParamValue(0) == 1;
  return true;
}

// The data from the restart position are nothing but the job's end.
bool IsJobEndTrailer(std::string_view d) {
  auto eat = [&d](std::string_view form) {
    if (d.substr(0, form.size()) != form) return false;
    d.remove_prefix(form.size());
    return true;
  };
  const std::string_view R1 = "\x0D\x1B\x63", R2 = "\x1B\x63", P = "\x1BQ0!P", F = "\x1BQ0;0;0;0/}", K = "\x1BQ0!k",
                         L = "\x1BQ0!l";
  auto reset = [&] { return eat(R1) || eat(R2); };
  const std::string_view whole = d;
  if (reset() && d.empty()) return true;
  d = whole;
  if (eat(P) && d.empty()) return true;
  d = whole;
  if (eat(F) && reset() && d.empty()) return true;
  d = whole;
  if (eat(L)) {
    const std::string_view afterL = d;
    if (reset() && d.empty()) return true;
    d = afterL;
    if ((eat("\x0D") && eat(P) && d.empty())) return true;
    d = afterL;
    if (eat(P) && d.empty()) return true;
    d = afterL;
    if (eat(K)) {
      const std::string_view afterK = d;
      if (reset() && d.empty()) return true;
      d = afterK;
      if (eat("\x0D") && eat(P) && d.empty()) return true;
      d = afterK;
      if (eat(P) && d.empty()) return true;
    }
    d = afterL;
    if (eat(F) && reset() && d.empty()) return true;
  }
  return false;
}

class PageResend {
 public:
  // `complete`: the job's data are all in the file; `kept`: where the
  // search of a restart page beyond the data so far is kept between calls.
  // `lastPage`: a page beyond complete data the operator chose prints the
  // job's last page again (else SendFlush stays 1 for the caller).
  PageResend(PortInfo* port, ktr::SharedFile& file, std::uint64_t size, DWORD page, bool complete,
             std::unique_ptr<ResendSearch>& kept, bool lastPage = true)
      : port_(port), part_(Part(port)), js_(port->State), file_(file), size_(size), page_(page), complete_(complete),
        kept_(kept), lastPage_(lastPage) {}

  ResendResult Run();

 private:
  // Scans on from where the search stood; Done when the page's start is
  // known or the data recorded so far end before it.
  ResendResult Search(ResendSearch& s);
  // The printer state in force at the restart page, then the pages.
  ResendResult Send(ResendSearch& s);
  ResendResult SendRange(std::uint64_t from, std::uint64_t length, DWORD detailSeek, DWORD detailRead,
                         bool firstPieceChecks);
  // One page from `from` (the single page of a reprint): its length, or 0
  // when the page is not complete in the data.
  std::uint64_t MeasurePage(std::uint64_t from, bool* failed);
  ResendResult Failed() {
    part_.SendFlush = 0;
    kept_.reset();
    return ResendResult::Failed;
  }
  ResendResult Sent(const RunResult run) {
    if (run == RunResult::Stop) {
      js_.Pending |= Pending::AbortJob;
      return Failed();
    }
    return run == RunResult::Rebuilt ? ResendResult::More : ResendResult::Done;
  }
  void PutBackMoved() {
    if (part_.SendFlush == 1 && savedMoved_) js_.SessionFlags |= SessionFlags::ResumePageChanged;
  }

  PortInfo* port_;
  GrPortPart& part_;
  JobState& js_;
  ktr::SharedFile& file_;
  std::uint64_t size_;
  DWORD page_;
  bool complete_;
  std::unique_ptr<ResendSearch>& kept_;
  bool lastPage_ = true;
  DWORD blockSize_ = 0;
  bool savedMoved_ = false;
};

ResendResult PageResend::Search(ResendSearch& s) {
  std::vector<std::byte> buf(kScanBlock);
  while (!s.found && s.readPos < size_) {
    // A long search does not let the printer's session run out.
    const RunResult poll = PollIdlePrinter(port_);
    if (poll == RunResult::Stop) return Failed();
    if (poll == RunResult::Rebuilt) return ResendResult::More;
    DWORD read = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - s.readPos));
    if (DWORD e = ReadAt(file_, s.readPos, std::span(buf).first(want), read)) {
      DetailEvent(port_, 0x4A2, 0, e);
      return Failed();
    }
    if (read == 0) break;
    GrScanArea& area = s.scan;
    area.ScanData = reinterpret_cast<std::uint8_t*>(buf.data());
    area.ScanLength = static_cast<std::int32_t>(read);
    area.ScanPageLimit = static_cast<std::int32_t>(s.page);
    area.ScanPagesCounted = area.ScanConsumed = area.ScanDone = 0;
    area.Scan.ScanBase = s.readPos;
    if (!ktr::grcat::ScanJobData(area, ScanMode::ToPage)) {
      DetailEvent(port_, 0x4AA, 0, 0, false, ScanFailureData(area));
      return Failed();
    }
    const auto consumed = static_cast<std::uint64_t>(std::max<std::int32_t>(area.ScanConsumed, 0));
    if (area.ScanDone == 1) {
      s.found = true;
      s.pageStart = s.readPos + consumed;
      s.readPos = s.pageStart;
      break;
    }
    if (consumed == 0) {
      // A token longer than a block: read more at once.
      if (buf.size() >= (1u << 20) || s.readPos + read >= size_) break;
      buf.resize(buf.size() * 2);
      continue;
    }
    s.readPos += consumed;
    // An unfinished token at the end of the data is read again with the
    // data that follow it.
    if (consumed < read && s.readPos + (read - consumed) >= size_) break;
  }
  return ResendResult::Done;
}

std::uint64_t PageResend::MeasurePage(std::uint64_t from, bool* failed) {
  *failed = false;
  GrScanArea area;
  area.Settings.PrivateFunc = port_->Port().PrivateFunc;
  ktr::grcat::ScanJobData(area, ScanMode::Reset);
  std::vector<std::byte> buf(kScanBlock);
  std::uint64_t pos = from;
  std::uint64_t length = 0;
  bool done = false;
  while (pos < size_) {
    DWORD read = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - pos));
    if (DWORD e = ReadAt(file_, pos, std::span(buf).first(want), read)) {
      DetailEvent(port_, 0x4A6, 0, e);
      *failed = true;
      break;
    }
    if (read == 0) break;
    area.ScanData = reinterpret_cast<std::uint8_t*>(buf.data());
    area.ScanLength = static_cast<std::int32_t>(read);
    area.ScanPageLimit = 1;
    area.ScanPagesCounted = area.ScanConsumed = area.ScanDone = 0;
    area.Scan.ScanBase = pos;
    if (!ktr::grcat::ScanJobData(area, ScanMode::ToPage)) {
      DetailEvent(port_, 0x4AB, 0, 0, false, ScanFailureData(area));
      *failed = true;
      break;
    }
    const auto consumed = static_cast<std::uint64_t>(std::max<std::int32_t>(area.ScanConsumed, 0));
    length += consumed;
    pos += consumed;
    if (area.ScanDone == 1) {
      done = true;
      break;
    }
    if (consumed == 0) break;
  }
  ktr::grcat::ScanJobData(area, ScanMode::Free);
  if (*failed) return 0;
  // The job's last page ends with its data.
  if (!done && complete_ && pos >= size_) return size_ - from;
  return done ? length : 0;
}

ResendResult PageResend::SendRange(std::uint64_t from, std::uint64_t length, DWORD detailSeek, DWORD detailRead,
                                   bool firstPieceChecks) {
  std::vector<std::uint8_t> piece(blockSize_);
  std::uint64_t at = from;
  const std::uint64_t end = from + length;
  bool first = true;
  while (at < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize_, end - at));
    DWORD read = 0;
    if (DWORD e = file_.Seek(static_cast<LONGLONG>(at), FILE_BEGIN)) {
      DetailEvent(port_, detailSeek, 0, e);
      return Failed();
    }
    if (DWORD e = file_.Read(std::as_writable_bytes(std::span(piece).first(want)), read)) {
      DetailEvent(port_, detailRead, 0, e);
      return Failed();
    }
    if (read == 0) break;
    if (first && firstPieceChecks) {
      if (length <= kTrailerMax &&
          IsJobEndTrailer(std::string_view(reinterpret_cast<const char*>(piece.data()), read)))
        part_.SendFlush = 1;
      if ((port_->Port().PrivateFunc & 0x1) && page_ == 0) {
        // The resolution of the resent data is raised as the scanner does it.
        GrScanArea area;
        area.Settings.PrivateFunc = port_->Port().PrivateFunc;
        ktr::grcat::ScanJobData(area, ScanMode::Reset);
        area.ScanData = piece.data();
        area.ScanLength = static_cast<std::int32_t>(read);
        area.ScanPageLimit = 0;
        const bool scanned = ktr::grcat::ScanJobData(area, ScanMode::ToPage) != nullptr;
        ktr::grcat::ScanJobData(area, ScanMode::Free);
        if (!scanned) {
          DetailEvent(port_, 0x4AC, 0, 0, false, ScanFailureData(area));
          return Failed();
        }
      }
    }
    first = false;
    const RunResult run = SendRecordBlock(port_, piece.data(), read);
    if (run != RunResult::GoOn) {
      PutBackMoved();
      return Sent(run);
    }
    at += read;
  }
  return ResendResult::Done;
}

ResendResult PageResend::Send(ResendSearch& s) {
  part_.SendFlush = 0;
  // A reprint of one page (reply 10004): that page alone, once it is whole.
  std::uint64_t length = size_ - s.pageStart;
  if (js_.Decision == Decision::RestartFromPage) {
    bool failed = false;
    const std::uint64_t pageBytes = MeasurePage(s.pageStart, &failed);
    if (failed) return Failed();
    if (pageBytes == 0) {
      part_.SendFlush = 1;
      PutBackMoved();
      return ResendResult::Done;
    }
    length = pageBytes;
    // The reprinted page, which message 1100 names once it is out.
    LayoutOf(port_).JobInfo->RestartPage = page_ + 1;
  }
  // The printer state in force at the page: its records in order, a region
  // (an overlay's data) sent whole from the file where its start record stands.
  if (s.page != 0 && s.scan.RecordList) {
    // What the records say, taken while the list hands them over (the list
    // rebuilds each record into one place for its call).
    struct Taken {
      bool region = false, start = false;
      std::string bytes;
    };
    std::vector<Taken> records;
    s.scan.RecordList->ForEach([&records](const StateRecord& r) {
      Taken t;
      t.region = IsRegionRecord(r, &t.start);
      if (!t.region) t.bytes = std::string(r.Token.Text());
      records.push_back(std::move(t));
    });
    const ktr::grcat::ScanState& scan = s.scan.Scan;
    std::int32_t region = 0;
    std::vector<std::uint8_t> batch;
    for (const Taken& r : records) {
      if (r.region) {
        if (!r.start) continue;
        // The batch so far, then the region.
        if (!batch.empty()) {
          const RunResult run = SendRecordBlock(port_, batch.data(), static_cast<DWORD>(batch.size()));
          batch.clear();
          if (run != RunResult::GoOn) return Sent(run);
        }
        if (region < scan.RegionPairCount) {
          const auto [from, to] = scan.Regions.At(region);
          ++region;
          if (to >= from) {
            const ResendResult r2 = SendRange(from, to - from + 1, 0x4A3, 0x4A4, false);
            if (r2 != ResendResult::Done) return r2;
          }
        }
        continue;
      }
      const std::string_view bytes = r.bytes;
      if (batch.size() + bytes.size() > blockSize_ && !batch.empty()) {
        const RunResult run = SendRecordBlock(port_, batch.data(), static_cast<DWORD>(batch.size()));
        batch.clear();
        if (run != RunResult::GoOn) return Sent(run);
      }
      batch.insert(batch.end(), bytes.begin(), bytes.end());
    }
    if (!batch.empty()) {
      const RunResult run = SendRecordBlock(port_, batch.data(), static_cast<DWORD>(batch.size()));
      if (run != RunResult::GoOn) return Sent(run);
    }
  }
  return SendRange(s.pageStart, length, 0x4A8, 0x4A9, true);
}

ResendResult PageResend::Run() {
  savedMoved_ = (js_.SessionFlags & SessionFlags::ResumePageChanged) != 0;
  blockSize_ = PrtBlockSizeOf(WorkAreaOf(port_)->PrtInfo.EffBufferSize);
  AtEndAfterwards atEnd(file_);
  if (size_ == 0) {
    PutBackMoved();
    return ResendResult::Done;
  }
  std::unique_ptr<ResendSearch>& kept = kept_;
  if (!kept || kept->page != page_ || kept->readPos > size_) {
    kept = std::make_unique<ResendSearch>();
    kept->page = page_;
    kept->scan.Settings.PrivateFunc = port_->Port().PrivateFunc;
    kept->scan.Settings.FinishPrtRecovery = port_->Port().FinishPrtRecovery;
    kept->scan.Settings.PaperOutRecovery = port_->Port().PaperOutRecovery;
    ktr::grcat::ScanJobData(kept->scan, ScanMode::Reset);
    if (page_ == 0) kept->found = true;
  }
  ResendSearch& s = *kept;
  if (!s.found) {
    const ResendResult r = Search(s);
    if (r != ResendResult::Done) return r;
  }
  if (!s.found || s.pageStart >= size_) {
    // Nothing to send from the restart page on: the data recorded so far end
    // before it. While the job's data still come it is looked for again as
    // they come; a restart page the printer's count gave (every page is out)
    // leaves nothing to send.
    if (!complete_ || !savedMoved_ || !lastPage_) {
      // The restart page lies beyond the data recorded so far: it is looked
      // for again as the job's data come.
      PutBackMoved();
      return ResendResult::Done;
    }
    // The operator chose a page beyond the job's data, which are complete:
    // the job's last page is printed again.
    const std::int32_t counted = s.scan.Scan.PageCount;
    const bool trailing = s.scan.Geometry.PageHasContent != 0 || (s.found && s.pageStart < size_);
    const DWORD pages = static_cast<DWORD>(std::max(counted, 0)) + (trailing ? 1 : 0);
    if (pages == 0 || pages - 1 >= page_) {
      PutBackMoved();
      return ResendResult::Done;
    }
    ktr::grcat::ScanJobData(s.scan, ScanMode::Free);
    kept.reset();
    page_ = pages - 1;
    // On a kept conversation the printer's count runs on from the pages of
    // the jobs finished before this one.
    js_.PrintedPages = (ContSendHasCurrentEntry(port_) ? port_->JobCont->PrintedPage : 0) + page_;
    port_->ResendPage = page_;
    TrcOut(port_, "Restart page beyond the job's end ");
    return Run();
  }
  const ResendResult r = Send(s);
  if (r == ResendResult::Done && part_.SendFlush == 0) {
    ktr::grcat::ScanJobData(s.scan, ScanMode::Free);
    kept.reset();
  }
  return r;
}

}  // namespace

void RecordFileEvent(PortInfo* port, DWORD code, DWORD value, DWORD error) { DetailEvent(port, code, value, error); }

void DropSentBuffer(PortInfo* port) {
  GrPortPart& part = Part(port);
  part.SendLen = part.SendPos = 0;
  part.SendHasData = 0;
}

RunResult SendRecordBlock(PortInfo* port, const std::uint8_t* data, DWORD length) {
  PrtSendBlock& send = LayoutOf(port).Data->Send;
  send.PrintData = data;
  send.PrintLength = length;
  CountSentBytes(port, length);
  RunResult run;
  if (!PrtSendRecv(port, protocol::PRT_REQ_WRT, 0))
    run = ExchangeFailure(port, WorkAreaOf(port)->ReqBuffer.data());
  else
    run = PrtRunCommand(port, protocol::PRT_REQ_WRT);
  send.PrintData = nullptr;
  send.PrintLength = 0;
  return run;
}

void RaiseRecordMessage(PortInfo* port, DWORD msgNumber) {
  SndMsgRec* rec = port->MsgRec;
  if (!rec) return;
  rec->SetWord(SndMsgOfs::ErrKind, msgNumber);
  rec->SetWord(SndMsgOfs::SubKind, 0);
  std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  const WORD one = 1;
  std::memcpy(rec->Bytes + SndMsgOfs::BtnPtn, &one, 2);
  PrtMsgConverse(port);
}

namespace {

// The queued job's record file for the resend walk: its own (opened once and
// kept in the slot) once its data are complete, or the port's while it is
// the job being written. Null when it has none. The walk holds the file: the
// printer's counters may finish the job while its pages are being resent.
std::shared_ptr<ktr::SharedFile> EntryRecFile(PortInfo* port, ContJobEntry& e) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<ktr::SharedFile> file = QueuedJobRecFile(port, e, &error);
  if (error != ERROR_SUCCESS) DetailEvent(port, 0x451, 0, error);
  return file;
}

// A queued job marked for the port's own printer while the jobs before it
// went to an alternative printer: those jobs are finished there, the session
// with the alternative printer ended, and the conversation opened anew with
// the port's own printer before the job's pages go. False when the port's
// own printer cannot be reached (the job fails).
bool RestoreOwnPrinter(PortInfo* port, ContJobEntry* e) {
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  if (e != jc.Cur) EndContJobs(port);
  ReleasePrinter(port);
  RestorePrinter(port);
  PrtSocketTransfer(port, PRT_SOCK_CLOSE);
  js.SessionFlags &= ~SessionFlags::Connected;
  js.Pending &= ~Pending::ConnectionBroken;
  if (!PrtSocketTransfer(port, PRT_SOCK_CONNECT)) {
    js.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
    return false;
  }
  if (PrtRunCommand(port, kRunFirstOpen) == RunResult::Stop) {
    js.Pending |= Pending::AbortJob;
    return false;
  }
  e->Flags &= ~ContJobFlags::AddrChangedOther;
  return true;
}

// The data path's page-split state of the job being written, set aside
// while an earlier queued job's record file is read with a splitter of its
// own, and put back whatever the resend did.
class SplitStateAside {
 public:
  explicit SplitStateAside(PortInfo* port) : port_(port), part_(Part(port)) {
    emulation_ = part_.Emulation;
    split_ = std::move(part_.Split);
    fed_ = part_.SplitFed;
    seeking_ = part_.SplitSeeking;
    restartPage_ = LayoutOf(port).Data->PageLimit;
    std::memcpy(carry_, part_.CarryBuf, sizeof carry_);
    carryLen_ = part_.CarryLen;
    kept_ = std::move(part_.Kept);
    part_.Kept = {};
    jobInfoRestart_ = LayoutOf(port).JobInfo->RestartPage;
    part_.SplitFed = 0;
    part_.SplitSeeking = 0;
    part_.CarryLen = 0;
  }
  ~SplitStateAside() {
    part_.Emulation = emulation_;
    part_.Split = std::move(split_);
    part_.SplitFed = fed_;
    part_.SplitSeeking = seeking_;
    LayoutOf(port_).Data->PageLimit = restartPage_;
    std::memcpy(part_.CarryBuf, carry_, sizeof carry_);
    part_.CarryLen = carryLen_;
    part_.Kept = std::move(kept_);
    LayoutOf(port_).JobInfo->RestartPage = jobInfoRestart_;
    if (part_.Scan) part_.Scan->Split = part_.Split.get();
  }
  SplitStateAside(const SplitStateAside&) = delete;
  SplitStateAside& operator=(const SplitStateAside&) = delete;

 private:
  PortInfo* port_;
  GrPortPart& part_;
  DWORD emulation_ = 0;
  std::unique_ptr<ktr::grcat::SplitState> split_;
  std::uint64_t fed_ = 0;
  DWORD seeking_ = 0, restartPage_ = 0;
  std::byte carry_[sizeof(GrPortPart::CarryBuf)] = {};
  WORD carryLen_ = 0;
  GrPortPart::KeptFrames kept_;
  DWORD jobInfoRestart_ = 0;
};

// The records of a queued job whose data are complete, in place of the job
// block's (which belong to the job being written) while its pages go again,
// so that its banners are its own. A slot that kept none (or another job's)
// has no banner choice. The pages go anew: the banners they had are not
// printed in this run.
class EntryRecords {
 public:
  EntryRecords(PortInfo* port, ContJobEntry& e)
      : part_(Part(port)), savedInfo_(part_.EntryJobInfo), savedEntry_(part_.EntryOfJobInfo) {
    auto* kept = dynamic_cast<GrEntryState*>(e.KindEntry.get());
    GrJobInfo* info = &none_;
    if (kept && kept->JobInfo.JobId == e.JobId) {
      info = &kept->JobInfo;
    } else {
      none_.Flags = 0xFFFFFFFFu;
      none_.JobId = e.JobId;
    }
    if (info->Flags != 0xFFFFFFFFu) info->Flags &= ~(BannerMode::FrontPrinted | BannerMode::EndPrinted);
    part_.EntryJobInfo = info;
    part_.EntryOfJobInfo = &e;
  }
  ~EntryRecords() {
    part_.EntryJobInfo = savedInfo_;
    part_.EntryOfJobInfo = savedEntry_;
  }
  EntryRecords(const EntryRecords&) = delete;
  EntryRecords& operator=(const EntryRecords&) = delete;

 private:
  GrPortPart& part_;
  GrJobInfo* savedInfo_;
  ContJobEntry* savedEntry_;
  GrJobInfo none_{};
};

// A queued job's pages from its record file as its emulation reads them: a
// page-split job's with the page splitter (its kept frames, then its pages
// from `page` on), any other with the page resend. The job being written
// (`writing`: its data still come into the port's record file) is the data
// path's own; an earlier one is read with state of its own, the data path's
// set aside meanwhile.
ResendResult ResendQueuedJob(PortInfo* port, ContJobEntry& e, ktr::SharedFile& file, ULONGLONG size,
                             DWORD page, bool writing) {
  GrPortPart& part = Part(port);
  const bool complete = (e.Flags & ContJobFlags::DataComplete) != 0;
  // The job being written, once its end of document has begun, gets its
  // end banner from the resend (the resend sends its trailer).
  if (e.Emulation == 2 && writing && PageSplitMode(port)) return ResendSplitJob(port, file, page, part.DataComplete == 1);
  if (e.Emulation == 2) {
    // The job block's records are set aside first and put back last.
    SplitStateAside aside(port);
    part.Emulation = 2;
    if (!complete || writing) return ResendSplitJob(port, file, page, writing && part.DataComplete == 1);
    EntryRecords records(port, e);
    return ResendSplitJob(port, file, page, true);
  }
  std::unique_ptr<ResendSearch> entrySearch;
  std::unique_ptr<ResendSearch>& kept = complete || !writing ? entrySearch : part.Resend;
  if (PageSplitMode(port)) {
    // A plain job queued ahead of a page-split one goes as a plain job.
    const DWORD emulation = part.Emulation;
    part.Emulation = e.Emulation;
    const ResendResult r = PageResend(port, file, size, page, complete, kept, false).Run();
    part.Emulation = emulation;
    return r;
  }
  return PageResend(port, file, size, page, complete, kept, false).Run();
}

// A queued job whose restart page lay beyond its data. While its data still
// come (and its pages are not settled) the page is sought on in them.
// Otherwise nothing of the job is left to send from the page on: with
// "MsgDisp1200" 3 (or 1 when the operator moved the page) the operator is
// told (message 1200) and the job fails; else the job is ended as its pages
// went and the walk goes on from the next job (More) when there is one.
ResendResult EndContJobResend(PortInfo* port, ContJobEntry& e, const ContJobEntry* curAtCall) {
  if ((e.Flags & (ContJobFlags::InProgress | ContJobFlags::CopiesPaged)) == ContJobFlags::InProgress)
    return ResendResult::Done;
  JobState& js = port->State;
  JobContBase& jc = *port->JobCont;
  Part(port).SendFlush = 0;
  ResendResult r = ResendResult::Done;
  const DWORD show = port->Common().MsgDisp1200;
  if (show == 3 || (show == 1 && (js.SessionFlags & SessionFlags::ResumePageChanged))) {
    js.Pending |= Pending::AbortJob;
    RaiseRecordMessage(port, 1200);
    r = ResendResult::Failed;
  } else {
    TrcOut(port, "Restart page beyond a job's end  ");
    KtrJobDelete(port);
    js.PrintedPages = jc.PrintedPage;
    if (jc.Cur && curAtCall != jc.Last) r = ResendResult::More;
  }
  js.SessionFlags &= ~SessionFlags::ResumePageChanged;
  e.ResumePage = 0;
  return r;
}

// The resend over the queued jobs of a kept conversation: from the current
// job (from its resume page) to the newest (each whole), passing over the
// jobs the spooler deleted, paused or restarted meanwhile.
ResendResult ResendContJobs(PortInfo* port) {
  JobContBase& jc = *port->JobCont;
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  ContJobEntry* e = jc.Cur;
  ContJobEntry* const first = e;
  while (e) {
    // Every job after the one the walk started from is looked up in the
    // spooler, also one that became current while the walk went on (the
    // printer's counters finished the jobs before it meanwhile).
    if (e != first) {
      const DWORD st = GetJobCancelStatus(e->PrinterName, e->JobId);
      if (st != 0 && !(st == JOB_STATUS_PAUSED && (e->Flags & ContJobFlags::InProgress))) {
        if (st & (JOB_STATUS_DELETING | JOB_STATUS_DELETED))
          e->Flags |= ContJobFlags::SpoolDeleting;
        else if (st & JOB_STATUS_PAUSED)
          e->Flags |= ContJobFlags::SpoolPaused;
        else if (st & JOB_STATUS_RESTART)
          e->Flags |= ContJobFlags::SpoolRestartResend;
        e->Flags |= ContJobFlags::PassedOver;
        TrcOut(port, "Resend passes a job over         ");
        if (e == jc.Last) return ResendResult::Done;
        e = NextInRing(jc, e);
        continue;
      }
    }
    if ((e->Flags & ContJobFlags::AddrChangedOther) && !RestoreOwnPrinter(port, e)) {
      e->ResumePage = 0;
      return ResendResult::Failed;
    }
    part.SendFlush = 1;
    const DWORD page = e->ResumePage != 0 ? e->ResumePage - 1 : 0;
    const std::shared_ptr<ktr::SharedFile> file = EntryRecFile(port, *e);
    if (!file) {
      part.SendFlush = 0;
      e->ResumePage = 0;
      bool passOver = false;
      if (e->RecFileName[0] == 0 && ((e->Flags & ContJobFlags::DataComplete) || !port->RecFile)) {
        // The job has no record file of its own (it could not be made).
        // A finished job without pages has nothing to send again.
        passOver = (e->Flags & ContJobFlags::DataComplete) && e->JobPages == 0;
        if (!passOver && e != jc.Cur && !(js.SessionFlags & SessionFlags::Discharging)) {
          // The queued jobs ahead of it are finished (their pages printed,
          // their record files gone: the disk that was full has room again)
          // before the operator is told.
          TrcOut(port, "Resend: no record file, discharge");
          ContJobEntry* const last = jc.Last;
          jc.Last = e;
          js.SessionFlags |= SessionFlags::Discharging;
          ForcedDischarge_DiskFull(port);
          js.SessionFlags &= ~SessionFlags::Discharging;
          jc.Last = last;
        } else if (!passOver && (js.SessionFlags & SessionFlags::Discharging) &&
                   (e->Flags & ContJobFlags::InProgress)) {
          // The discharge itself resends: the job being written waits for it.
          passOver = true;
        }
      }
      if (passOver) {
        if (e == jc.Last || js.Decision == Decision::RestartFromPage) return ResendResult::Done;
        e = NextInRing(jc, e);
        continue;
      }
      RaiseRecordMessage(port, 6012);
      return ResendResult::Failed;
    }
    ULONGLONG size = 0;
    if (DWORD err = file->Size(size)) {
      DetailEvent(port, 0x452, 0xFFFFFFFF, err);
      e->ResumePage = 0;
      return ResendResult::Failed;
    }
    const bool writing = file.get() == RecFileOf(port);
    const ResendResult r = ResendQueuedJob(port, *e, *file, size, page, writing);
    if (r != ResendResult::Done) {
      if (r == ResendResult::Failed) e->ResumePage = 0;
      return r;
    }
    // The restart page lay beyond the job's data.
    if (part.SendFlush == 1) return EndContJobResend(port, *e, first);
    e->ResumePage = 0;
    if (e == jc.Last || js.Decision == Decision::RestartFromPage) return ResendResult::Done;
    e = NextInRing(jc, e);
  }
  return ResendResult::Done;
}

}  // namespace

ResendResult ResendFromRecFile(PortInfo* port) {
  if (!port || !port->Job || !port->KindPart) return ResendResult::Failed;
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  if (ContSendActive(port) && port->JobCont && port->JobCont->Cur) {
    // The watch thread's resend over the jobs queued behind an ended job
    // leaves the machine where it found it; inside a job's resend loop the
    // loop moves it.
    const RestartState before = part.Restart.State;
    MoveRestart(port, RestartState::Resending);
    const ResendResult r = ResendContJobs(port);
    if (before != RestartState::Resending)
      MoveRestart(port, r == ResendResult::Failed || before == RestartState::Ended ? RestartState::Ended
                                                                                  : StateAfterResend(port));
    return r;
  }
  part.SendFlush = 1;
  // The file holds every byte of the job's data so far before it is read
  // (a failed write gives it up, and the resend fails as without a file).
  FlushRecFile(port);
  ktr::SharedFile* file = RecFileOf(port);
  if (!file || !file->IsOpen()) {
    RaiseRecordMessage(port, 6012);
    part.SendFlush = 0;
    return ResendResult::Failed;
  }
  DWORD page = js.PrintedPages;
  // The monitor's own copies: the page within the copy being printed.
  if ((IsMultiCopyJob(port) || MakesCopiesFromRecFile(port)) && port->CopyNo > 0 && port->MsgRec) {
    const DWORD perCopy = port->MsgRec->Word(SndMsgOfs::AllPage);
    if (perCopy > 0) page %= perCopy;
  }
  ULONGLONG size = 0;
  if (DWORD e = file->Size(size)) {
    DetailEvent(port, 0x401, 0xFFFFFFFF, e);
    return ResendResult::Failed;
  }
  TrcOut(port, "Resend from page %04d             ", 0, TrcKind::Format, page + 1);
  // A page-split job's pages are its page blocks: the page splitter finds them.
  if (PageSplitMode(port)) return ResendSplitJob(port, *file, page, part.DataComplete == 1);
  return PageResend(port, *file, size, page, part.DataComplete == 1, part.Resend).Run();
}

FormCheck ChkFormChangeSplit(PortInfo* port) {
  // In page-split mode the output routines' nesting is raised around the
  // check: a form change found while one of them is already checking the
  // form (a printer-fault recovery inside a restart's form check) waits for
  // the outer check.
  GrPortPart& part = Part(port);
  const bool split = PageSplitMode(port);
  if (split) ++part.OutNesting;
  const FormCheck form = ChkFormChange(port);
  if (split) --part.OutNesting;
  return form;
}

bool ResendLoop(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  MoveRestart(port, RestartState::Resending);
  // A printer that asks for the restart over and over ends the job instead
  // of keeping the port's thread here.
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
    if (part.AddrChanged == 1) part.AddrChanged = part.FormChecked = 0;
    while (part.FormChecked == 0) {
      const FormCheck form = ChkFormChangeSplit(port);
      if (form == FormCheck::Stop) {
        MoveRestart(port, RestartState::Ended);
        return false;
      }
      if (form == FormCheck::ResendByCaller && part.AddrChanged == 1) {
        part.AddrChanged = part.FormChecked = 0;
        continue;
      }
      break;
    }
    const ResendResult r = ResendFromRecFile(port);
    if (r == ResendResult::Failed) {
      js.Pending |= Pending::AbortJob;
      MoveRestart(port, RestartState::Ended);
      return false;
    }
    if (r == ResendResult::Done) {
      DropSentBuffer(port);
      MoveRestart(port, StateAfterResend(port));
      return true;
    }
  }
  js.Pending |= Pending::AbortJob;
  MoveRestart(port, RestartState::Ended);
  return false;
}

}  // namespace ktr::gr
