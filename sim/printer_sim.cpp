#include "sim/printer_sim.h"
#include "sim/j_side.h"
#include "sim/lan_side.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>


namespace ktr::sim {
namespace {

// The largest request the printer takes: far beyond what any sender composes,
// small enough that a garbage length cannot make it allocate without bound.
constexpr std::uint32_t kMaxRequest = 64 + (1u << 20);
// Data parts the file writer may hold before a connection waits for it, and
// before it is woken for them.
constexpr std::size_t kMaxFileBytes = 8u << 20;
constexpr std::size_t kWakeFileBytes = 1u << 20;
// A connection's serve buffer (a larger request grows it).
constexpr std::size_t kServeBufferBytes = 128 * 1024;
// Data-part buffers kept for reuse: as many bytes of them as the file writer
// may hold, so that a steady stream of data parts allocates none. A buffer
// is made only when none is spare, so the spares never hold more than the
// writer did.
constexpr std::size_t kSpareBytes = kMaxFileBytes;

std::string Trim(const std::string& s) {
  const auto end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) out += (c >= 0x20 && c < 0x7F) ? c : '.';
  return out;
}

// A job's data as a printer that keeps only their count and SHA-256 digest
// holds them, with the file that shows both.
class JobDigest {
 public:
  explicit JobDigest(const std::filesystem::path& file)
      : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free), fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("no SHA-256 digest");
  }
  void Add(const std::uint8_t* data, std::size_t length) {
    EVP_DigestUpdate(ctx_.get(), data, length);
    bytes_ += length;
    changed_ = true;
  }
  bool Changed() const { return changed_; }
  // The digest so far, also written to the file (its line only grows, so it
  // is written over the old one in place).
  std::string Publish() {
    changed_ = false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), md, &length) != 1)
      throw std::runtime_error("no SHA-256 digest");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += kHex[md[i] >> 4];
      hex += kHex[md[i] & 15];
    }
    const std::string line = std::to_string(bytes_) + " " + hex + "\n";
    if (fd_ && ::pwrite(fd_.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
      std::fprintf(stderr, "ktrprtsim: the digest file of a job was not written\n");
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  UniqueFd fd_;
  std::uint64_t bytes_ = 0;
  bool changed_ = true;  // a new job's file shows its empty start
};

}  // namespace

std::string LoggedRequest::Name() const {
  const std::string sub = Trim(subCommand);
  return sub.empty() ? Trim(command) : Trim(command) + " " + sub;
}

PrinterSimulator::PrinterSimulator(Options options) : options_(std::move(options)) {
  script_ = options_.script;
  if (options_.mode == Mode::Lan) lan::ApplyDefaults(script_, Script{});
  fired_.assign(script_.faults.size(), false);
  jheld_.SetLacks(script_);
  model_.SetLag(script_.printLag);
  model_.SetHeaderCopies(script_.headerCopies);
  model_.SetFramePages(script_.framePages);
}

PrinterSimulator::~PrinterSimulator() { Stop(); }

void PrinterSimulator::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  std::filesystem::create_directories(options_.folder);
  logFile_.open(LogFile(), std::ios::out | std::ios::trunc);
  if (!logFile_) throw std::runtime_error("cannot write " + LogFile().string());
  printedFile_.open(options_.folder / "printed.log", std::ios::out | std::ios::trunc);
  listen_ = ListenTcp(options_.address, options_.port);
  port_ = LocalPort(listen_.get());
  wake_ = MakeWakePipe();
  started_ = true;
  fileWriter_ = std::thread([this] { FileWriterLoop(); });
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void PrinterSimulator::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    for (Connection& c : connections_) {
      if (c.fd.valid()) ShutdownBoth(c.fd.get());
    }
  }
  cv_.notify_all();
  Wake(wake_);
  if (acceptThread_.joinable()) acceptThread_.join();
  // No connection is added once the accept loop has ended.
  for (Connection& c : connections_) {
    if (c.thread.joinable()) c.thread.join();
  }
  {
    std::lock_guard files(filesMu_);
    filesStop_ = true;
  }
  filesCv_.notify_all();
  writerCv_.notify_all();
  if (fileWriter_.joinable()) fileWriter_.join();
  std::lock_guard lock(mu_);
  connections_.clear();
  listen_.reset();
  logFile_.close();
  printedFile_.close();
}

std::vector<std::uint8_t> PrinterSimulator::TakeBuffer(std::size_t bytes) {
  {
    std::lock_guard lock(filesMu_);
    while (!spareBuffers_.empty()) {
      std::vector<std::uint8_t> b = std::move(spareBuffers_.back());
      spareBuffers_.pop_back();
      spareBytes_ -= b.size();
      if (b.size() >= bytes) return b;
    }
  }
  return std::vector<std::uint8_t>(bytes);
}

bool PrinterSimulator::WriterHasWork() const {
  // Data parts wait until they make a large amount (the writer is woken once
  // for many); opening or closing a file, or somebody waiting for the files,
  // wakes it at once.
  if (filesStop_) return true;
  if (fileWork_.empty()) return false;
  return filesWanted_ > 0 || fileBytes_ >= kWakeFileBytes || fileWork_.back().kind != FileWork::Kind::Append;
}

void PrinterSimulator::QueueFileWork(FileWork work) {
  std::unique_lock lock(filesMu_);
  filesCv_.wait(lock, [&] { return fileBytes_ < kMaxFileBytes || filesStop_; });
  fileBytes_ += work.buffer.size();
  ++fileQueued_;
  fileWork_.push_back(std::move(work));
  if (WriterHasWork()) writerCv_.notify_one();
}

void PrinterSimulator::WaitForFiles() const {
  std::unique_lock lock(filesMu_);
  const std::uint64_t target = fileQueued_;
  ++filesWanted_;
  writerCv_.notify_one();
  filesCv_.wait(lock, [&] { return fileDone_ >= target || filesStop_; });
  --filesWanted_;
}

void PrinterSimulator::FileWriterLoop() {
  // Digests and file writes run at the serving threads' own priority: a
  // serving thread whose queue of data parts is full waits for this one, so
  // a thread the scheduler could put off behind busy neighbours would set
  // the printer's pace.
  const bool digestOnly = options_.jobData == JobData::Digest;
  std::map<std::uint32_t, std::ofstream> open;
  std::map<std::uint32_t, JobDigest> digests;
  // The digests of the jobs whose data changed, shown once the work so far is done.
  auto publish = [&](std::unique_lock<std::mutex>& held) {
    std::vector<std::pair<std::uint32_t, std::string>> published;
    held.unlock();
    for (auto& [job, digest] : digests)
      if (digest.Changed()) published.emplace_back(job, digest.Publish());
    held.lock();
    for (auto& [job, hex] : published) digests_[job] = std::move(hex);
  };
  std::unique_lock lock(filesMu_);
  for (;;) {
    if (fileWork_.empty()) {
      if (filesStop_) break;  // stopping, and every work done
      writerCv_.wait(lock, [&] { return WriterHasWork(); });
      continue;
    }
    FileWork work = std::move(fileWork_.front());
    fileWork_.pop_front();
    lock.unlock();
    switch (work.kind) {
      case FileWork::Kind::Open:
        if (digestOnly)
          digests.try_emplace(work.job, work.path);
        else
          open[work.job].open(work.path, std::ios::binary | std::ios::trunc);
        break;
      case FileWork::Kind::Append:
        if (auto it = digests.find(work.job); it != digests.end()) {
          it->second.Add(work.buffer.data() + work.offset, work.length);
        } else if (auto it = open.find(work.job); it != open.end()) {
          it->second.write(reinterpret_cast<const char*>(work.buffer.data() + work.offset),
                           static_cast<std::streamsize>(work.length));
          it->second.flush();  // a small part is in the file, not in the stream's buffer
        }
        break;
      case FileWork::Kind::Close:
        open.erase(work.job);  // closed, so its last part is in the file
        if (auto it = digests.find(work.job); it != digests.end()) {
          const std::string hex = it->second.Changed() ? it->second.Publish() : std::string();
          digests.erase(it);
          if (!hex.empty()) {
            std::lock_guard held(filesMu_);
            digests_[work.job] = hex;
          }
        }
        break;
    }
    lock.lock();
    if (digestOnly && fileWork_.empty()) publish(lock);
    fileBytes_ -= work.buffer.size();
    ++fileDone_;
    // A buffer back for the connections (a few are enough).
    if (!work.buffer.empty() && spareBytes_ + work.buffer.size() <= kSpareBytes) {
      spareBytes_ += work.buffer.size();
      spareBuffers_.push_back(std::move(work.buffer));
    }
    filesCv_.notify_all();
  }
}

void PrinterSimulator::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
  fired_.assign(script_.faults.size(), false);
  jheld_.SetLacks(script_);
}

void PrinterSimulator::AcceptLoop() {
  for (;;) {
    UniqueFd fd = AcceptOrWake(listen_.get(), wake_.read.get());
    std::lock_guard lock(mu_);
    if (stopping_ || !fd.valid()) return;
    // Finished connections leave the list here.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    Connection& c = connections_.emplace_back();
    c.id = ++accepted_;
    c.fd = std::move(fd);
    c.thread = std::thread([this, conn = &c] { Serve(conn); });
    cv_.notify_all();
  }
}

void PrinterSimulator::Serve(Connection* connection) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = connection->fd.get();
  }
  Session session;
  session.in.resize(kServeBufferBytes);
  std::vector<std::uint8_t>& in = session.in;
  std::size_t& have = session.have;
  auto fill = [&](std::size_t need) {
    while (have < need) {
      const std::ptrdiff_t n = RecvSome(fd, std::span(in).subspan(have));
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (;;) {
    if (!fill(kHeaderBytes)) break;
    const std::uint32_t total = ReadBE32(in.data());
    if (total < kHeaderBytes || total > kMaxRequest) {
      LoggedRequest entry;
      entry.connection = connection->id;
      entry.command = std::string(reinterpret_cast<const char*>(in.data() + 8), 4);
      entry.subCommand = std::string(reinterpret_cast<const char*>(in.data() + 12), 4);
      entry.outcome = "bad-request: total length " + std::to_string(total);
      {
        std::lock_guard lock(mu_);
        entry.number = ++requests_;
      }
      Record(std::move(entry));
      break;
    }
    if (in.size() < total) in.resize(total);
    if (!fill(total)) break;
    if (!Handle(connection, std::span(in).first(total), session)) break;
    // Bytes of the next request that came with this one move to the front.
    std::memmove(in.data(), in.data() + total, have - total);
    have -= total;
  }
  {
    std::lock_guard lock(mu_);
    ShutdownBoth(fd);
    connection->fd.reset();
    connection->done = true;
    ++closed_;
    if (logFile_.is_open()) logFile_.flush();
    // The file of a job left open ends with its connection.
    if (session.openJob != 0) QueueFileWork({FileWork::Kind::Close, session.openJob, {}, {}});
    model_.End(connection->id);
  }
  cv_.notify_all();
}

PrinterSimulator::Plan PrinterSimulator::PlanFor(const Request& request, std::uint32_t number,
                                                 std::uint32_t connection) {
  Plan plan;
  // A condition that lasts until a request of a command ends as it comes.
  if (status_.active && !status_.until.empty() && status_.until == request.command &&
      (status_.untilSub.empty() || status_.untilSub == request.subCommand))
    status_.active = false;
  const std::uint32_t byCommand = ++commandCounts_[request.command];
  const std::uint32_t bySub = ++commandCounts_[request.command + "/" + request.subCommand];
  // The page counter this request would bring the printer to.
  const bool writes = request.command == "WRT " && !status_.active;
  const std::uint64_t pagesAfter =
      std::uint64_t{pages_} +
      (!writes ? 0 : script_.formFeedPages ? model_.PagesCompletedBy(connection, request.data, false) : script_.pagesPerWrite);
  for (std::size_t i = 0; i < script_.faults.size(); ++i) {
    const Fault& f = script_.faults[i];
    if (fired_[i]) continue;
    const Trigger& t = f.at;
    bool match;
    if (t.request != 0) {
      match = t.request == number;
    } else if (t.page != 0) {
      match = writes && pagesAfter >= t.page;
    } else {
      match = t.command == request.command && (t.subCommand.empty() || t.subCommand == request.subCommand) &&
              t.occurrence == (t.subCommand.empty() ? byCommand : bySub);
    }
    if (!match) continue;
    fired_[i] = true;
    switch (f.action) {
      case Action::Status:
        status_ = StatusState{true, f.status, f.flags, f.replies, f.until, f.untilSub};
        break;
      case Action::Clear:
        status_.active = false;
        break;
      case Action::Flags:
        plan.hasFlags = true;
        plan.flags = f.flags;
        break;
      case Action::Delay:
        plan.delayMs = f.value;
        break;
      case Action::Hold:
        plan.hold = true;
        break;
      case Action::Silence:
        plan.silence = true;
        break;
      case Action::Drop:
        plan.drop = true;
        break;
      case Action::BadLength:
        plan.badLength = true;
        plan.badLengthValue = f.value;
        break;
      case Action::Partial:
        plan.hasPartial = true;
        plan.partial = f.value;
        break;
      case Action::Truncate:
        plan.hasTruncate = true;
        plan.truncate = f.value;
        break;
      case Action::Patterns:
        plan.patterns = f.codes;
        break;
      case Action::NoInfo:
        plan.noInfo = true;
        break;
      case Action::Ask:
        plan.ask = true;
        break;
    }
  }
  return plan;
}

std::vector<std::uint8_t> PrinterSimulator::ReplyData(const Request& r, int fd, FlagWords* flags, Session& session,
                                                      std::uint32_t connection, bool reaches, const Plan& plan) {
  std::vector<std::uint8_t> data;
  *flags = FlagWords{};
  // A slow printer's pages come out while it answers further requests.
  if (script_.formFeedPages) model_.Tick(connection);
  auto statusAndCounters = [&] {
    StatusItem status;
    if (status_.active) {
      status = status_.status;
      *flags = status_.flags;
      if (status_.remaining != 0 && --status_.remaining == 0) status_.active = false;
    }
    AppendStatusItem(data, status);
    if (script_.formFeedPages) {
      const std::uint32_t n = model_.Counter(connection);
      AppendCountersItem(data, {n, n, n, 0});
      // The host learns of the pages printed only from a reply that reaches it.
      if (reaches) model_.Report(connection);
    } else {
      AppendCountersItem(data, {pages_, pages_, pages_, 0});
    }
  };
  const std::size_t printedBefore = model_.Printed().size();

  if (r.command == "ASGN") {
    model_.Assign(connection);
    PrinterInfo info;
    info.printerType = script_.printerType;
    info.typeDetail = script_.typeDetail;
    info.model = script_.model;
    info.bufferSize = script_.bufferSize;
    if (script_.holderGiven)
      info.address = script_.holder;
    else
      LocalIPv4(fd, info.address.data());
    if (!plan.noInfo) data = EncodePrinterInfo(info);
  } else if (r.command == "OPEN") {
    SimJob job;
    job.number = static_cast<std::uint32_t>(jobs_.size() + 1);
    job.connection = connection;
    job.requestId = r.requestId;
    if (auto item = DecodeDocumentItem(r.data)) {
      job.jobId = item->jobId;
      job.documentName = item->documentName;
    }
    if (options_.jobData == JobData::Digest)
      job.sumFile = options_.folder / (std::to_string(job.number) + ".sum");
    else
      job.dataFile = options_.folder / (std::to_string(job.number) + ".dat");
    // The file stays open for the job's WRTs; an earlier job of the
    // connection that was not closed ends here.
    if (session.openJob != 0) QueueFileWork({FileWork::Kind::Close, session.openJob, {}, {}});
    QueueFileWork({FileWork::Kind::Open, job.number, job.dataFile.empty() ? job.sumFile : job.dataFile, {}});
    jobs_.push_back(job);
    session.openJob = job.number;
    model_.Open(connection, job.number);
    statusAndCounters();
  } else if (r.command == "CLOS") {
    if (session.openJob != 0) {
      jobs_[session.openJob - 1].closed = true;
      // The job's file is whole before its CLOS is answered.
      QueueFileWork({FileWork::Kind::Close, session.openJob, {}, {}});
      WaitForFiles();
    }
    session.openJob = 0;
    model_.Close(connection);
    statusAndCounters();
  } else if (r.command == "WRT ") {
    // The page model reads the data part before its buffer goes to the file
    // writer (which may give it back for reuse once written).
    if (script_.formFeedPages) {
      model_.Write(connection, r.data, status_.active);
    } else if (!status_.active) {
      // A printer that reports a condition stands still.
      pages_ += script_.pagesPerWrite;
    }
    if (session.openJob != 0) {
      SimJob& job = jobs_[session.openJob - 1];
      job.bytes += r.data.size();
      // The data part goes to the file writer once the request is handled (HandOverData).
      session.appendJob = job.number;
      session.appendOffset = static_cast<std::size_t>(r.data.data() - session.in.data());
      session.appendLength = r.data.size();
    }
    statusAndCounters();
  } else if (r.command == "ICTL") {
    if (script_.formFeedPages && r.subCommand == "TERM") model_.Terminate(connection, status_.active);
    if (script_.formFeedPages && r.subCommand == "RTRY") model_.Retry(connection, status_.active);
    statusAndCounters();
    if (r.subCommand == "QURY" && options_.mode == Mode::J) {
      jside::AppendQueryItems(data, script_);
    } else if (r.subCommand == "QURY") {
      if (script_.namedFonts.empty())
        AppendFontListItem(data, script_.fonts);
      else
        AppendFontListItem(data, script_.namedFonts);
      AppendValuesItem(data, 0x0104, {script_.item0104});
    }
  } else if (r.command == "LOAD") {
    loads_.push_back(SimLoad{connection, r.subCommand, r.word1, std::vector<std::uint8_t>(r.data.begin(), r.data.end())});
    LearnFonts(r);
    statusAndCounters();
  }
  // RELS, IOCL and commands the printer does not know: the header alone.
  if (script_.formFeedPages) {
    pages_ = static_cast<std::uint32_t>(model_.Printed().size());
    LogPrinted(printedBefore);
  }
  return data;
}

void PrinterSimulator::LearnFonts(const Request& r) {
  // With "learn-fonts", the font records a printer accepts (no condition
  // stands): the first piece of a font file (load word 0x200000 with the
  // first-piece bit) names the font it brings, an erase record (0x100000)
  // takes the fonts of its kind away; later QURY replies show the list.
  if (!script_.learnFonts || status_.active || r.subCommand != "CGDT" || r.data.size() < 4) return;
  const std::uint32_t code = ReadBE32(r.data.data());
  if ((code & 0xFFFE00FF) != 0x88200000) return;
  const std::uint8_t kind = static_cast<std::uint8_t>(code >> 8);
  if (script_.namedFonts.empty() && script_.fonts != 0) {
    for (std::uint16_t i = 0; i < script_.fonts; ++i)
      script_.namedFonts.push_back({"SIMFONT" + std::to_string(i + 1), static_cast<std::uint8_t>(i)});
    script_.fonts = 0;
  }
  auto& fonts = script_.namedFonts;
  if ((r.word1 & 0x00300000) == 0x00100000) {
    std::erase_if(fonts, [&](const FontEntry& f) { return kind == 0xFF || f.fontClass == kind; });
  } else if ((r.word1 & 0x00300000) == 0x00200000 && (r.word1 & 0x80000000) && r.data.size() >= 24 && kind <= 1) {
    std::string name(reinterpret_cast<const char*>(r.data.data() + 4), 16);
    name.resize(name.find('\0') == std::string::npos ? 16 : name.find('\0'));
    std::erase_if(fonts, [&](const FontEntry& f) { return f.fontClass == kind; });
    fonts.push_back({name, kind});
  }
}

void PrinterSimulator::HandOverData(Session& session) {
  if (session.appendJob == 0) return;
  // The data part goes to the writer in a buffer of its own: the serve
  // buffer stays the connection's, so that the next request is read into
  // memory the processor has at hand (the copy is made once the reply has
  // gone, while the host reads it).
  const std::uint32_t job = session.appendJob;
  session.appendJob = 0;
  std::vector<std::uint8_t> part = TakeBuffer(session.appendLength);
  if (session.appendLength != 0)
    std::memcpy(part.data(), session.in.data() + session.appendOffset, session.appendLength);
  QueueFileWork({FileWork::Kind::Append, job, {}, std::move(part), 0, session.appendLength});
}

bool PrinterSimulator::Handle(Connection* connection, std::span<const std::uint8_t> record, Session& session) {
  std::string why;
  std::optional<Request> request = DecodeRequest(record, &why);
  // A J printer refuses what only another kind's printer takes.
  if (request && options_.mode == Mode::J && !jside::Accepts(*request, &why)) request.reset();
  LoggedRequest entry;
  entry.connection = connection->id;
  if (!request) {
    entry.command = std::string(reinterpret_cast<const char*>(record.data() + 8), 4);
    entry.subCommand = std::string(reinterpret_cast<const char*>(record.data() + 12), 4);
    entry.outcome = "bad-request: " + why;
    {
      std::lock_guard lock(mu_);
      entry.number = ++requests_;
    }
    Record(std::move(entry));
    return false;
  }
  if (options_.mode == Mode::Lan) {
    if (const std::optional<std::string> refused = lan::Refusal(*request, script_)) {
      entry.command = request->command;
      entry.subCommand = request->subCommand;
      entry.outcome = "bad-request: " + *refused;
      {
        std::lock_guard lock(mu_);
        entry.number = ++requests_;
      }
      Record(std::move(entry));
      return false;
    }
  }
  const Request& r = *request;
  entry.command = r.command;
  entry.subCommand = r.subCommand;
  entry.flagInfo = r.flagInfo;
  entry.word1 = r.word1;
  entry.logicalPrinter = r.logicalPrinter;
  entry.requestId = r.requestId;
  entry.uniqueId = r.uniqueId;
  entry.dataLength = r.dataLength;

  Plan plan;
  std::vector<std::uint8_t>& bytes = session.reply;
  int fd;
  bool afterReply = false;
  {
    std::lock_guard lock(mu_);
    fd = connection->fd.get();
    entry.number = ++requests_;
    plan = PlanFor(r, entry.number, connection->id);
    if (!plan.drop) {
      FlagWords flags;
      const bool reaches = !plan.silence && !plan.hasPartial && !plan.hasTruncate && !plan.badLength;
      std::vector<std::uint8_t> data = ReplyData(r, fd, &flags, session, connection->id, reaches, plan);
      if (!plan.patterns.empty()) {
        // Item 0x1020: a count, then per character four bytes the host echoes and the code.
        AppendBE16(data, 0x1020);
        AppendBE16(data, static_cast<std::uint16_t>(2 + 6 * plan.patterns.size()));
        AppendBE16(data, static_cast<std::uint16_t>(plan.patterns.size()));
        for (std::size_t i = 0; i < plan.patterns.size(); ++i) {
          AppendBE32(data, static_cast<std::uint32_t>(i + 1));
          AppendBE16(data, plan.patterns[i]);
        }
        flags.flagInfo |= 0x20000000;
        flags.replyFlag1 |= 0x80;
      }
      if (options_.mode == Mode::J) {
        const bool brought = r.command == "LOAD" && jheld_.TakeLoad(r);
        if (plan.ask) jheld_.StartAsking();
        if (plan.ask || brought) jheld_.AppendAsk(data, flags);
      }
      if (plan.hasFlags) flags = plan.flags;
      ReplyHeader header{r.command, r.subCommand, flags.flagInfo, flags.replyFlag1, flags.replyFlag2,
                         r.logicalPrinter, r.requestId};
      EncodeReply(header, data, bytes);
      if (plan.badLength) WriteBE32(bytes.data() + 60, plan.badLengthValue);
    }
    // A WRT answered at once and whole is logged, and its data part handed
    // to the file writer, right after its reply has gone: the host's next
    // request does not wait for either. Log(), Commands() and Jobs() wait
    // for them.
    afterReply = r.command == "WRT " && !plan.drop && !plan.silence && !plan.hold && plan.delayMs == 0 &&
                 !plan.hasPartial && !plan.hasTruncate && !plan.badLength;
    if (afterReply) ++afterReply_;
  }

  if (plan.drop) {
    entry.outcome = "drop";
  } else if (plan.silence) {
    entry.outcome = "silence";
  } else {
    entry.outcome = "reply";
    if (plan.delayMs != 0) entry.outcome += " delay " + std::to_string(plan.delayMs);
    if (plan.hold) entry.outcome += " held";
    if (plan.badLength) entry.outcome += " bad-length " + std::to_string(plan.badLengthValue);
    if (plan.hasPartial) entry.outcome += " partial " + std::to_string(plan.partial);
    if (plan.hasTruncate) entry.outcome += " truncate " + std::to_string(plan.truncate);
  }
  if (afterReply) {
    const bool sent = SendAll(fd, bytes);
    HandOverData(session);
    Record(std::move(entry), false, true);
    return sent;
  }
  HandOverData(session);
  // The lines of a job's data parts go to the file in bulk; any other
  // request brings the file up to date before its reply.
  Record(entry, r.command != "WRT " || plan.hold || plan.delayMs != 0);
  if (plan.drop) return false;
  if (plan.silence) return true;
  if (plan.delayMs != 0 && !SleepUnlessStopping(plan.delayMs)) return false;
  if (plan.hold && !WaitForRelease()) return false;
  if (plan.hasTruncate) {
    SendAll(fd, std::span(bytes).first(std::min<std::size_t>(plan.truncate, bytes.size())));
    return false;
  }
  if (plan.hasPartial) {
    return SendAll(fd, std::span(bytes).first(std::min<std::size_t>(plan.partial, bytes.size())));
  }
  return SendAll(fd, bytes);
}

void PrinterSimulator::Record(LoggedRequest entry, bool current, bool answered) {
  {
    std::lock_guard lock(mu_);
    if (answered) --afterReply_;
    char line[256];
    std::snprintf(line, sizeof line, "%u %u %s/%s flag=%08x word1=%08x lp=%u id=%s len=%u ", entry.connection,
                  entry.number, Printable(entry.command).c_str(), Printable(entry.subCommand).c_str(),
                  entry.flagInfo, entry.word1, entry.logicalPrinter, Printable(entry.requestId).c_str(),
                  entry.dataLength);
    if (logFile_.is_open()) {
      logFile_ << line << entry.outcome << '\n';
      if (current) logFile_.flush();
    }
    log_.push_back(std::move(entry));
    ++logged_;
    while (log_.size() > std::max<std::size_t>(options_.keptRequests, 1)) log_.pop_front();
  }
  cv_.notify_all();
}

bool PrinterSimulator::WaitForRelease() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_ || released_ > 0; });
  if (stopping_) return false;
  --released_;
  return true;
}

void PrinterSimulator::ReleaseHeld() {
  {
    std::lock_guard lock(mu_);
    ++released_;
  }
  cv_.notify_all();
}

bool PrinterSimulator::SleepUnlessStopping(std::uint32_t ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void PrinterSimulator::LogPrinted(std::size_t from) {
  const std::vector<PrintedPage>& printed = model_.Printed();
  for (std::size_t i = from; i < printed.size() && printedFile_.is_open(); ++i)
    printedFile_ << (i + 1) << " job=" << printed[i].job << " connection=" << printed[i].connection
                 << " bytes=" << printed[i].bytes.size() << '\n';
  if (printedFile_.is_open()) printedFile_.flush();
}

std::vector<PrintedPage> PrinterSimulator::Printed() const {
  std::lock_guard lock(mu_);
  return model_.Printed();
}

void PrinterSimulator::WaitAfterReplies(std::unique_lock<std::mutex>& lock) const {
  // The serve threads finish them right after sending: the bound is for a
  // thread that cannot run, not for work that takes long.
  cv_.wait_for(lock, std::chrono::seconds(30), [this] { return afterReply_ == 0; });
}

std::vector<LoggedRequest> PrinterSimulator::Log() const {
  std::unique_lock lock(mu_);
  WaitAfterReplies(lock);
  return std::vector<LoggedRequest>(log_.begin(), log_.end());
}

std::vector<std::string> PrinterSimulator::Commands() const {
  std::unique_lock lock(mu_);
  WaitAfterReplies(lock);
  std::vector<std::string> out;
  for (const LoggedRequest& e : log_) out.push_back(e.Name());
  return out;
}

std::vector<SimLoad> PrinterSimulator::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

jside::Received PrinterSimulator::JReceived() const {
  std::lock_guard lock(mu_);
  return jheld_.Got();
}

std::vector<SimJob> PrinterSimulator::Jobs() const {
  {
    std::unique_lock lock(mu_);
    WaitAfterReplies(lock);
  }
  WaitForFiles();
  std::vector<SimJob> jobs;
  {
    std::lock_guard lock(mu_);
    jobs = jobs_;
  }
  std::lock_guard files(filesMu_);
  for (SimJob& job : jobs)
    if (auto it = digests_.find(job.number); it != digests_.end()) job.digest = it->second;
  return jobs;
}

std::uint32_t PrinterSimulator::Connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::uint32_t PrinterSimulator::Pages() const {
  std::lock_guard lock(mu_);
  return pages_;
}

bool PrinterSimulator::WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return logged_ >= n; });
}

bool PrinterSimulator::WaitForConnections(std::uint32_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return accepted_ >= n; });
}

bool PrinterSimulator::WaitForClosedConnections(std::uint32_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return closed_ >= n; });
}

}  // namespace ktr::sim
