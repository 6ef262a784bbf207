#include "mon-lib/recfile/recfile.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/sync/file_release.h"

namespace ktr::mon {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRawLimit = 4096;
constexpr std::size_t kNameLimit = 4080;

constexpr DWORD kRecFileSequential = 0x08000000;
constexpr DWORD kRecFileDeleteOnClose = 0x04000000;
constexpr DWORD kRecFileNormal = 0x80;
constexpr DWORD kRecFileTemporary = 0x100;

std::string Printf(const char* format, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0,
                   unsigned long long d = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

void Event1001(PortInfo* port, const std::vector<std::byte>& raw) {
  const char16_t* strings[3];
  for (int i = 0; i < 3; ++i) strings[i] = port->EventStrings[i + 1] ? port->EventStrings[i + 1] : kUnknown;
  DWORD error = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, static_cast<DWORD>(raw.size()), strings, raw.data(), &error);
}

void MarkGivenUp(PortInfo* port, const RecFileKind* kind) {
  JobState& js = port->State;
  js.RecFileFlags = (js.RecFileFlags & ~RecFileFlags::Open) | RecFileFlags::GivenUp;
  if (kind && kind->GivenUp) kind->GivenUp(port);
}

}  // namespace

std::vector<std::byte> RecFileEventData(const std::array<std::byte, 8>& head, std::string_view label, DWORD error,
                                        std::string_view ansiName, const std::vector<std::string>& texts) {
  std::vector<std::byte> raw(head.begin(), head.end());
  raw.resize(16);
  std::memcpy(raw.data() + 8, label.data(), std::min<std::size_t>(label.size(), 4));
  for (int i = 0; i < 4; ++i) raw[12 + i] = static_cast<std::byte>((error >> (8 * i)) & 0xFF);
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

std::vector<std::string> RecFileSituation(PortInfo* port, DWORD error, const RecordFile* open,
                                          const RecFileKind* kind) {
  std::vector<std::string> texts;
  const std::u16string folder = MonitorFolder(port);
  if (error == ERROR_DISK_FULL) {
    std::error_code ec;
    const fs::space_info space = fs::space(ktr::MapWindowsPath(folder), ec);
    const bool spaceKnown = !ec;
    if (open) {
      ULONGLONG size = 0;
      const DWORD sizeError = open->File.Size(size);
      texts.push_back(Printf("RecfileSize:%lld  AvailDisk:%llu  TotalDisk:%llu  FreeDisk:%llu",
                             sizeError ? 0ull : size, spaceKnown ? space.available : 0ull,
                             spaceKnown ? space.capacity : 0ull, spaceKnown ? space.free : 0ull));
      if (!spaceKnown) texts.push_back(Printf("GetDiskFreeSpaceEx() failed:%llu", static_cast<unsigned>(ec.value())));
      if (sizeError) texts.push_back(Printf("GetFileSizeEx() failed:%llu", sizeError));
    } else if (!spaceKnown) {
      if (kind && kind->ZeroFiguresWhenUnknown) texts.push_back("AvailDisk:0  TotalDisk:0  FreeDisk:0");
      texts.push_back(Printf("GetDiskFreeSpaceEx() failed:%llu", static_cast<unsigned>(ec.value())));
    } else {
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
      if (const DWORD e = TrcRecFileAcl(open->Name.c_str(), acl))
        texts.push_back(Printf("GetSecurityInfo failed for recfile:%llu", e));
      else
        texts.push_back(ktr::WideToAnsi(TextOf(acl.data())));
    }
  }
  return texts;
}

void RecFileNotice(PortInfo* port, DWORD msgNumber) {
  SetCurJobEntry(port, 2);
  if (SndMsgRec* rec = port->MsgRec) {
    rec->SetWord(SndMsgOfs::ErrKind, msgNumber);
    rec->SetWord(SndMsgOfs::SubKind, 0);
    std::memset(rec->Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
    ReleaseMsgArea(port);
  }
  SetCurJobEntry(port, 1);
}

bool CreateRecordFile(PortInfo* port, const RecFileKind& kind, bool deleteOnClose, DWORD* lastError) {
  JobState& js = port->State;
  CloseRecFile(port);
  char16_t name[kRecFileNameChars] = {};
  const bool named = MakeRecFileName(std::span<char16_t>(name, kRecFileNameChars), port);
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
      handle->DeleteOnClose = deleteOnClose;
      handle->Kind = &kind;
      error = handle->Path.empty()
                  ? ERROR_INSUFFICIENT_BUFFER
                  : handle->File.Open(handle->Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                                      kind.OwnerOnly ? NewFileAccess::OwnerOnly : NewFileAccess::AnyAccount);
      step = t.stepFailed;
      if (error == ERROR_SUCCESS) {
        port->RecFile = std::move(handle);
        js.RecFileFlags = (js.RecFileFlags & ~RecFileFlags::GivenUp) | RecFileFlags::Open;
        TrcOut(port, "Record file created               ");
        // The file's creation flags as the port's settings choose them:
        // sequential reading, deleted with its handle unless it is kept past
        // its job, and the normal attribute with RecFileAttribute 1, else
        // the temporary one. This platform's files keep no attributes; the
        // trace shows them.
        const DWORD flags = kRecFileSequential | (deleteOnClose ? kRecFileDeleteOnClose : 0) |
                            (port->Port().RecFileAttribute == 1 ? kRecFileNormal : kRecFileTemporary);
        TrcOut(port, "RecFile flags %08X               ", 0, TrcKind::Format, flags);
        return true;
      }
    }
    Event1001(port, RecFileEventData(kind.EventHead(2, step), t.label, error, ansiName,
                                     RecFileSituation(port, error, nullptr, &kind)));
    if (lastError) *lastError = error;
  }
  return false;
}

RecFileStart StartJobRecordFile(PortInfo* port, const RecFileKind& kind, bool deleteOnClose) {
  JobState& js = port->State;
  DWORD createError = 0;
  if (!CreateRecordFile(port, kind, deleteOnClose, &createError)) {
    if (createError == ERROR_DISK_FULL || kind.DischargeAfterAnyFailure) {
      // The queued jobs ahead of this one are finished first (their record
      // files go), then the kept conversation tries again.
      js.SessionFlags |= SessionFlags::Discharging;
      ForcedDischarge_DiskFull(port);
      js.SessionFlags &= ~SessionFlags::Discharging;
      if (js.Pending & Pending::AbortJob) return RecFileStart::JobFailed;
      char16_t name[kRecFileNameChars] = {};
      auto handle = std::make_unique<RecordFile>();
      DWORD againError = createError;
      if (MakeRecFileName(std::span<char16_t>(name, kRecFileNameChars), port) &&
          CreateRecFile(port, TextOf(name), *handle, &againError)) {
        handle->Kind = &kind;
        port->RecFile = std::move(handle);
        js.RecFileFlags = (js.RecFileFlags & ~RecFileFlags::GivenUp) | RecFileFlags::Open;
      } else if (kind.DischargeAfterAnyFailure) {
        createError = againError;
      }
    }
    if (!port->RecFile) {
      // The job prints without a record file.
      RecFileNotice(port, createError == ERROR_DISK_FULL ? kNoticeDiskFull : kNoticeNoRecFile);
      MarkGivenUp(port, &kind);
      return RecFileStart::WithoutFile;
    }
  }
  if (ContSendActive(port) && port->JobCont && port->JobCont->Last)
    CopyText(port->JobCont->Last->RecFileName, 260, RecFileName(port));
  return RecFileStart::Open;
}

namespace {

// Writes the record file's data on a thread of its own, so that the job's
// thread goes on sending while the disk takes them. The writer takes pieces
// in order: gathered buffers of its own, and large pieces of the caller's
// buffer written from where they lie (no copy on the job's thread), which
// the job's thread lends only until its WritePort call returns (Unborrow).
// At most two pieces wait; after a failed write nothing more is written and
// the job's thread learns the error at its next hand-over or wait.
class RecordWriter final : public RecordFile::Writer {
 public:
  explicit RecordWriter(ktr::SharedFile& file) : file_(file), thread_([this] { Loop(); }) {}
  ~RecordWriter() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Takes `held` to be written and leaves an empty buffer (with room) in its
  // place; ERROR_SUCCESS, or the error of an earlier write (`held` then stays).
  DWORD Hand(std::vector<std::byte>& held) {
    std::unique_lock lock(mu_);
    WaitForRoom(lock);
    if (error_ != ERROR_SUCCESS) return error_;
    Piece& piece = queue_.emplace_back();
    piece.owned.swap(held);
    piece.data = piece.owned.data();
    piece.size = piece.owned.size();
    held.swap(spare_);
    held.clear();
    cv_.notify_all();
    return ERROR_SUCCESS;
  }

  // Lends `bytes` to be written from where they lie, until Unborrow.
  DWORD Lend(std::span<const std::byte> bytes) {
    std::unique_lock lock(mu_);
    WaitForRoom(lock);
    if (error_ != ERROR_SUCCESS) return error_;
    Piece& piece = queue_.emplace_back();
    piece.data = bytes.data();
    piece.size = bytes.size();
    piece.borrowed = true;
    cv_.notify_all();
    return ERROR_SUCCESS;
  }

  // Ends every loan: what the writer has not written yet of a lent piece is
  // copied into a buffer of its own, after the write under way (which may
  // read the lent bytes) has ended. A copy that cannot be made waits for the
  // writer instead.
  void Unborrow() noexcept {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writingBorrowed_; });
    if (error_ != ERROR_SUCCESS) {
      // The writer has ended: the lent pieces are dropped.
      std::erase_if(queue_, [](const Piece& p) { return p.borrowed; });
      return;
    }
    try {
      for (std::size_t i = 0; i < queue_.size(); ++i) {
        Piece& piece = queue_[i];
        if (!piece.borrowed) continue;
        const std::size_t from = i == 0 ? frontDone_ : 0;
        piece.owned.assign(piece.data + from, piece.data + piece.size);
        piece.data = piece.owned.data();
        piece.size = piece.owned.size();
        piece.borrowed = false;
        if (i == 0) frontDone_ = 0;
      }
    } catch (...) {
      cv_.wait(lock, [&] {
        return error_ != ERROR_SUCCESS ||
               std::none_of(queue_.begin(), queue_.end(), [](const Piece& p) { return p.borrowed; });
      });
      std::erase_if(queue_, [](const Piece& p) { return p.borrowed; });
    }
  }

  // Waits until every byte handed over is written: ERROR_SUCCESS or the error
  // of the failed write.
  DWORD Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() || error_ != ERROR_SUCCESS; });
    return error_;
  }

 private:
  struct Piece {
    std::vector<std::byte> owned;     // a buffer of the writer's own, or empty
    const std::byte* data = nullptr;  // owned.data(), or the lent bytes
    std::size_t size = 0;
    bool borrowed = false;
  };
  // The largest single write: a lent piece is written in parts, so that its
  // loan can end after one part at most.
  static constexpr std::size_t kWritePart = 256 * 1024;
  static constexpr std::size_t kMaxWaiting = 2;

  void WaitForRoom(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return queue_.size() < kMaxWaiting || error_ != ERROR_SUCCESS; });
  }

  void Loop() {
    // At the port thread's own priority: the port's thread waits for this
    // one when two pieces wait already, so a writer the scheduler could put
    // off behind busy neighbours would set the job's pace.
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || stop_; });
      if (stop_) return;  // the file goes: what was not written yet is not needed
      // The front piece stays in the queue, and in place, while it is written.
      const Piece& piece = queue_.front();
      const std::span<const std::byte> part(piece.data + frontDone_, std::min(kWritePart, piece.size - frontDone_));
      writingBorrowed_ = piece.borrowed;
      lock.unlock();
      // The job's data go behind those recorded, wherever a reader of the
      // file (a resend, a copy) left its position.
      DWORD written = 0;
      DWORD error = file_.Seek(0, FILE_END);
      if (error == ERROR_SUCCESS) error = file_.Write(part, written);
      lock.lock();
      writingBorrowed_ = false;
      if (error != ERROR_SUCCESS) {
        error_ = error;
        cv_.notify_all();
        return;
      }
      if (stop_) return;
      // The front piece did not change meanwhile: Unborrow waits for a write
      // of lent bytes to end, and changes no other piece being written.
      Piece& front = queue_.front();
      frontDone_ += part.size();
      if (frontDone_ >= front.size) {
        if (spare_.capacity() < front.owned.capacity()) {
          front.owned.clear();
          spare_.swap(front.owned);
        }
        queue_.pop_front();
        frontDone_ = 0;
      }
      cv_.notify_all();
    }
  }

  ktr::SharedFile& file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;       // in order; the front one is being written
  std::size_t frontDone_ = 0;     // bytes of the front piece written
  bool writingBorrowed_ = false;  // a write reads lent bytes just now
  std::vector<std::byte> spare_;  // a written buffer's room, for the next pieces
  bool stop_ = false;
  DWORD error_ = ERROR_SUCCESS;
  std::thread thread_;  // last: it starts once the rest is made
};

RecordWriter* WriterOf(RecordFile* h) { return static_cast<RecordWriter*>(h->Behind.get()); }

// A failed write of the record file is reported (event 1001 "RW") and gives
// the file up for the job: the file is closed and deleted, so that no
// partial file passes for the job's data.
void GiveUpAfterWrite(PortInfo* port, DWORD error) {
  RecordFile* h = port->RecFile.get();
  const RecFileKind* kind = h->Kind;
  const std::string ansiName = ktr::WideToAnsi(h->Name);
  if (kind && kind->EventHead)
    Event1001(port,
              RecFileEventData(kind->EventHead(1, 1), "RW", error, ansiName, RecFileSituation(port, error, h, kind)));
  RecFileNotice(port, error == ERROR_DISK_FULL ? kNoticeDiskFull : kNoticeNoRecFile);
  const std::u16string name = h->Name;
  const fs::path path = h->Path;
  bool kept = false;
  // Nothing more is written: what was gathered and the writer go with the file.
  if (RecordFile* still = port->RecFile.get()) {
    still->Held.clear();
    still->Behind.reset();
    kept = !still->DeleteOnClose;
  }
  port->RecFile.reset();
  if (kept) {
    // A file kept past its job (a kept conversation): the one given up is
    // this job's own (the newest queued job's), never the file of an
    // earlier job still being printed.
    ktr::RemoveFileBehind(path);
    if (ContJobEntry* own = port->JobCont ? port->JobCont->Last : nullptr;
        own && TextOf(own->RecFileName, 260) == name)
      std::memset(own->RecFileName, 0, sizeof own->RecFileName);
  }
  MarkGivenUp(port, kind);
}

}  // namespace

void AppendRecFile(PortInfo* port, std::span<const std::byte> piece, bool mayLend) {
  if (port->State.RecFileFlags & RecFileFlags::GivenUp) return;
  RecordFile* h = port->RecFile.get();
  if (!h || !h->File.IsOpen() || piece.empty() || !piece.data()) return;
  const bool lend = mayLend && piece.size() >= kRecFileWriteBytes;
  if (!lend) {
    h->Held.insert(h->Held.end(), piece.begin(), piece.end());
    if (h->Held.size() < kRecFileWriteBytes) return;
  }
  // A large write's worth goes to the writer, which is made for it the first
  // time (a small job never needs one); a large piece of the caller's is
  // written from where it lies, behind what was gathered before it.
  if (!h->Behind) h->Behind = std::make_unique<RecordWriter>(h->File);
  RecordWriter* writer = WriterOf(h);
  DWORD error = ERROR_SUCCESS;
  if (!h->Held.empty()) error = writer->Hand(h->Held);
  if (error == ERROR_SUCCESS && lend) error = writer->Lend(piece);
  if (error != ERROR_SUCCESS) GiveUpAfterWrite(port, error);
}

void EndRecFileLoan(PortInfo* port) noexcept {
  RecordFile* h = port ? port->RecFile.get() : nullptr;
  if (RecordWriter* writer = h ? WriterOf(h) : nullptr) writer->Unborrow();
}

void FlushRecFile(PortInfo* port) {
  RecordFile* h = port ? port->RecFile.get() : nullptr;
  if (!h) return;
  DWORD error = ERROR_SUCCESS;
  if (RecordWriter* writer = WriterOf(h)) {
    if (!h->Held.empty()) error = writer->Hand(h->Held);
    if (error == ERROR_SUCCESS) error = writer->Wait();
  } else if (!h->Held.empty()) {
    DWORD written = 0;
    error = h->File.Seek(0, FILE_END);
    if (error == ERROR_SUCCESS) error = h->File.Write(h->Held, written);
    h->Held.clear();
  }
  if (error != ERROR_SUCCESS) GiveUpAfterWrite(port, error);
}

ktr::SharedFile* RecFileForReading(PortInfo* port) {
  FlushRecFile(port);
  return RecFileOf(port);
}

void CloseRecFile(PortInfo* port) {
  if (!port->RecFile) return;
  if (!port->RecFile->DeleteOnClose) FlushRecFile(port);
  if (!port->RecFile) return;  // the flush failed and gave the file up
  port->RecFile.reset();
  port->State.RecFileFlags &= ~RecFileFlags::Open;
}

std::shared_ptr<ktr::SharedFile> QueuedJobRecFile(PortInfo* port, ContJobEntry& e, DWORD* openError) {
  if (openError) *openError = ERROR_SUCCESS;
  const bool own = (e.Flags & ContJobFlags::DataComplete) || !port->RecFile;
  // The port's open record file holds the job's data once what is gathered
  // and handed to its writer is written (a failed write gives it up).
  if (!own || (port->RecFile && TextOf(e.RecFileName, 260) == RecFileName(port))) FlushRecFile(port);
  if (!own) {
    ktr::SharedFile* file = RecFileOf(port);
    return file ? std::shared_ptr<ktr::SharedFile>(std::shared_ptr<ktr::SharedFile>{}, file) : nullptr;
  }
  if (e.ResendFile && e.ResendFile->IsOpen()) return e.ResendFile;
  if (e.RecFileName[0] == 0) return nullptr;
  auto file = std::make_shared<ktr::SharedFile>();
  const DWORD error =
      file->Open(ktr::MapWindowsPath(TextOf(e.RecFileName, 260)), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (error != ERROR_SUCCESS) {
    if (openError) *openError = error;
    return nullptr;
  }
  e.ResendFile = file;
  return file;
}

std::u16string RecFileName(PortInfo* port) {
  const RecordFile* h = port ? port->RecFile.get() : nullptr;
  return h ? h->Name : std::u16string();
}

ktr::SharedFile* RecFileOf(PortInfo* port) {
  RecordFile* h = port ? port->RecFile.get() : nullptr;
  return h && h->File.IsOpen() ? &h->File : nullptr;
}

}  // namespace ktr::mon
