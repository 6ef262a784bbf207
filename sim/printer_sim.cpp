#include "sim/printer_sim.h"

#include <cstdio>
#include <stdexcept>

namespace ktr::sim {
namespace {

// The largest request the printer takes: far beyond what any sender composes,
// small enough that a garbage length cannot make it allocate without bound.
constexpr std::uint32_t kMaxRequest = 64 + (1u << 20);

std::string Trim(const std::string& s) {
  const auto end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) out += (c >= 0x20 && c < 0x7F) ? c : '.';
  return out;
}

}  // namespace

std::string LoggedRequest::Name() const {
  const std::string sub = Trim(subCommand);
  return sub.empty() ? Trim(command) : Trim(command) + " " + sub;
}

PrinterSimulator::PrinterSimulator(Options options) : options_(std::move(options)) {
  script_ = options_.script;
  fired_.assign(script_.faults.size(), false);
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
  std::lock_guard lock(mu_);
  connections_.clear();
  listen_.reset();
  logFile_.close();
  printedFile_.close();
}

void PrinterSimulator::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
  fired_.assign(script_.faults.size(), false);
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
  }
}

void PrinterSimulator::Serve(Connection* connection) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = connection->fd.get();
  }
  std::uint32_t openJob = 0;
  for (;;) {
    std::vector<std::uint8_t> record(kHeaderBytes);
    if (!RecvExact(fd, record)) break;
    const std::uint32_t total = ReadBE32(record.data());
    if (total < kHeaderBytes || total > kMaxRequest) {
      LoggedRequest entry;
      entry.connection = connection->id;
      entry.command = std::string(reinterpret_cast<const char*>(record.data() + 8), 4);
      entry.subCommand = std::string(reinterpret_cast<const char*>(record.data() + 12), 4);
      entry.outcome = "bad-request: total length " + std::to_string(total);
      {
        std::lock_guard lock(mu_);
        entry.number = ++requests_;
      }
      Record(std::move(entry));
      break;
    }
    record.resize(total);
    if (!RecvExact(fd, std::span(record).subspan(kHeaderBytes))) break;
    if (!Handle(connection, record, &openJob)) break;
  }
  {
    std::lock_guard lock(mu_);
    ShutdownBoth(fd);
    connection->fd.reset();
    connection->done = true;
    ++closed_;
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
    }
  }
  return plan;
}

std::vector<std::uint8_t> PrinterSimulator::ReplyData(const Request& r, int fd, FlagWords* flags,
                                                      std::uint32_t* openJob, std::uint32_t connection,
                                                      bool reaches) {
  std::vector<std::uint8_t> data;
  *flags = FlagWords{};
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
    LocalIPv4(fd, info.address.data());
    data = EncodePrinterInfo(info);
  } else if (r.command == "OPEN") {
    SimJob job;
    job.number = static_cast<std::uint32_t>(jobs_.size() + 1);
    job.connection = connection;
    job.requestId = r.requestId;
    if (auto item = DecodeDocumentItem(r.data)) {
      job.jobId = item->jobId;
      job.documentName = item->documentName;
    }
    job.dataFile = options_.folder / (std::to_string(job.number) + ".dat");
    std::ofstream(job.dataFile, std::ios::binary | std::ios::trunc);
    jobs_.push_back(job);
    *openJob = job.number;
    model_.Open(connection, job.number);
    statusAndCounters();
  } else if (r.command == "CLOS") {
    if (*openJob != 0) jobs_[*openJob - 1].closed = true;
    *openJob = 0;
    model_.Close(connection);
    statusAndCounters();
  } else if (r.command == "WRT ") {
    if (*openJob != 0) {
      SimJob& job = jobs_[*openJob - 1];
      std::ofstream out(job.dataFile, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(r.data.data()), static_cast<std::streamsize>(r.data.size()));
      job.bytes += r.data.size();
    }
    if (script_.formFeedPages) {
      model_.Write(connection, r.data, status_.active);
    } else if (!status_.active) {
      // A printer that reports a condition stands still.
      pages_ += script_.pagesPerWrite;
    }
    statusAndCounters();
  } else if (r.command == "ICTL") {
    if (script_.formFeedPages && r.subCommand == "TERM") model_.Terminate(connection, status_.active);
    if (script_.formFeedPages && r.subCommand == "RTRY") model_.Retry(connection, status_.active);
    statusAndCounters();
    if (r.subCommand == "QURY") {
      if (script_.namedFonts.empty())
        AppendFontListItem(data, script_.fonts);
      else
        AppendFontListItem(data, script_.namedFonts);
      AppendValuesItem(data, 0x0104, {script_.item0104});
    }
  } else if (r.command == "LOAD") {
    loads_.push_back(SimLoad{connection, r.subCommand, r.word1, r.data});
    statusAndCounters();
  }
  // RELS, IOCL and commands the printer does not know: the header alone.
  if (script_.formFeedPages) {
    pages_ = static_cast<std::uint32_t>(model_.Printed().size());
    LogPrinted(printedBefore);
  }
  return data;
}

bool PrinterSimulator::Handle(Connection* connection, const std::vector<std::uint8_t>& record,
                              std::uint32_t* openJob) {
  std::string why;
  const std::optional<Request> request = DecodeRequest(record, &why);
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
  std::vector<std::uint8_t> bytes;
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = connection->fd.get();
    entry.number = ++requests_;
    plan = PlanFor(r, entry.number, connection->id);
    if (!plan.drop) {
      FlagWords flags;
      const bool reaches = !plan.silence && !plan.hasPartial && !plan.hasTruncate && !plan.badLength;
      const std::vector<std::uint8_t> data = ReplyData(r, fd, &flags, openJob, connection->id, reaches);
      if (plan.hasFlags) flags = plan.flags;
      ReplyHeader header{r.command, r.subCommand, flags.flagInfo, flags.replyFlag1, flags.replyFlag2,
                         r.logicalPrinter, r.requestId};
      bytes = EncodeReply(header, data);
      if (plan.badLength) WriteBE32(bytes.data() + 60, plan.badLengthValue);
    }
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
  Record(entry);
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

void PrinterSimulator::Record(LoggedRequest entry) {
  {
    std::lock_guard lock(mu_);
    char line[256];
    std::snprintf(line, sizeof line, "%u %u %s/%s flag=%08x word1=%08x lp=%u id=%s len=%u ", entry.connection,
                  entry.number, Printable(entry.command).c_str(), Printable(entry.subCommand).c_str(),
                  entry.flagInfo, entry.word1, entry.logicalPrinter, Printable(entry.requestId).c_str(),
                  entry.dataLength);
    if (logFile_.is_open()) {
      logFile_ << line << entry.outcome << '\n';
      logFile_.flush();
    }
    log_.push_back(std::move(entry));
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

std::vector<LoggedRequest> PrinterSimulator::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> PrinterSimulator::Commands() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const LoggedRequest& e : log_) out.push_back(e.Name());
  return out;
}

std::vector<SimLoad> PrinterSimulator::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

std::vector<SimJob> PrinterSimulator::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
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
  return cv_.wait_for(lock, bound, [&] { return log_.size() >= n; });
}

bool PrinterSimulator::WaitForClosedConnections(std::uint32_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return closed_ >= n; });
}

}  // namespace ktr::sim
