// The print path end to end against the loops that bound it, each measured
// in the same run over the same number of bytes:
//
//   job     a job file printed with `ktrprint print --wait` through the
//           spooler daemon (ktrspoold), the GR port monitor and the printer
//           simulator (ktrprtsim), in a fresh system root of its own; timed
//           from the start of `ktrprint print` until it tells that the job
//           has left the queue (the printer holds every byte of it, and the
//           spooler and the monitor have ended it); when ktrprint returned
//           is shown beside it ("exit s": its event-log connection's close
//           may wait for the disk behind the job's data); the printer keeps the
//           count and SHA-256 digest of what it got, checked against the job
//           afterwards (with --printer-data file it writes the data to a
//           file instead);
//   bare    a bare block-and-reply loop over loopback TCP: one block of the
//           size the monitor sends in a "WRT " request, then a 64-byte
//           reply awaited, as the printer command protocol goes; the same
//           block is sent again and again from the processor's cache;
//   bare over the file
//           the same loop over the job file's own bytes, block after block
//           from its pages in the file cache, as the monitor sends the
//           spool file's;
//   copy    a plain TCP copy over loopback in 1 MiB writes.
//
// The printer's end of each (the simulator, the loops' answering thread, the
// copy's reader) runs on processors of its own, the last --printer-cpus of
// the machine (default 2), and everything else on the others: a printer is
// a device of its own. On a virtual machine an exchange between two
// processors costs several times one on the same processor (a sleeping
// processor is woken through the host), and left to itself the scheduler
// often puts a two-thread loop's ends on one processor and a job's, among a
// dozen busy threads, rarely: the ratio would measure that choice rather than
// the path. --printer-cpus 0 leaves the placement to the scheduler.
//
// The bare loop runs just before and just after each job and the mean of
// the two is compared: the machine's pace drifts over seconds. Every file's
// pages go to the disk before each timed part.
//
// It prints the rates, the ratios job/bare (both loops) and bare/copy, when the printer
// got its first byte and its last against when the job left the queue, and
// each process's own peak memory (ktrprint, ktrspoold, ktrprtsim), read from
// the process as it ends.
//
//   job_path_bench [--sizes 64,1024] [--runs 3] [--block 32640] [--dir DIR] [--bin DIR] [--keep]
//                  [--spool-first] [--printer-data digest|file] [--printer-cpus N] [--contention N]
//                  [--kind gr|j|lan]
//
// --kind j prints a host print data stream through the J monitor (ktrmon)
// and the simulator playing a J printer instead: the printer then gets the
// blocks the J parser makes of the stream, which are checked against the
// parser's own. --kind lan prints through the LAN-option monitor, the job in
// the LAN-option driver's record stream (records of the block size), to the
// simulator playing the LAN-option printer; the printer's data are the job
// file's data as for the GR monitor.
//
// --spool-first spools the job whole and held first and times it from its
// release: the sending alone, without spooling beside it. --contention N
// runs N busy loops on the spooler's processors and N on the printer's
// during every timed part (the job and the loops alike): a busy machine.
//
// Sizes are in MiB; every size runs `runs` times and the median ratio is
// shown last. The job files and the roots are made below DIR (default: the
// temporary folder); they take about three times the largest size on disk
// while a job runs (the job file, the spool file, the monitor's record file;
// four with the printer's data file) and are removed afterwards unless --keep.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "engine/j_parse.h"
#include "tests/host_stream.h"
#include "platform/base/usage.h"
#include "platform/process/measured.h"

namespace fs = std::filesystem;

namespace {

using namespace ktr::bench;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "job_path_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- where the printer's end runs -------------------------------------------

struct Placement {
  bool apart = false;
  cpu_set_t printer{}, sender{};
};
Placement gPlacement;

// The last `printerCpus` processors this process may use for the printer's
// end, the others for the rest; nothing is placed when there are too few.
void PlaceApart(int printerCpus) {
  cpu_set_t mine;
  if (printerCpus <= 0 || ::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  if (static_cast<int>(cpus.size()) < printerCpus + 2) {
    std::fprintf(stderr, "job_path_bench: %zu processors: the printer's end is not placed apart\n", cpus.size());
    return;
  }
  CPU_ZERO(&gPlacement.printer);
  CPU_ZERO(&gPlacement.sender);
  for (std::size_t i = 0; i < cpus.size(); ++i)
    CPU_SET(cpus[i], i + printerCpus >= cpus.size() ? &gPlacement.printer : &gPlacement.sender);
  gPlacement.apart = true;
}

enum class Side { Printer, Sender };

// The calling thread (and what it starts from now on) runs on that side's
// processors.
void RunOn(Side side) {
  if (!gPlacement.apart) return;
  const cpu_set_t& set = side == Side::Printer ? gPlacement.printer : gPlacement.sender;
  if (::sched_setaffinity(0, sizeof set, &set) != 0) Die(std::string("sched_setaffinity: ") + std::strerror(errno));
}

// Every file's pages on the disk before a timed part: a job leaves about
// twice its size waiting to be written (the spool and record files), which
// the system writes back seconds later, in whatever part runs then.
void LetTheDiskCatchUp() { ::sync(); }

// ---- busy neighbours ------------------------------------------------------

// Busy loops on both sides' processors while a timed part runs: each side
// gets `perSide` threads that may run on any of its processors.
class Contention {
 public:
  explicit Contention(int perSide) {
    for (int i = 0; i < perSide; ++i)
      for (Side side : {Side::Sender, Side::Printer})
        loops_.emplace_back([this, side] {
          RunOn(side);
          std::uint64_t n = 0;
          while (!stop_.load(std::memory_order_relaxed)) ++n;
          spins_.fetch_add(n, std::memory_order_relaxed);
        });
  }
  ~Contention() {
    stop_ = true;
    for (std::thread& t : loops_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> spins_{0};
  std::vector<std::thread> loops_;
};
int gContention = 0;

// The port kind the job goes through: the GR monitor, the J monitor with
// the simulator playing a J printer and the job a host print data stream,
// or the LAN-option
// monitor (mwlanmon) with the simulator playing the LAN-option printer and
// the job in the LAN-option driver's record stream.
struct PortKind {
  const char* monitor;  // the monitor's Xcv object
  const char* port;
  const char* printer;
  const char* driver;
  const char* simMode;
};
constexpr PortKind kGrKind{",XcvMonitor KTR Network GRPort", "GRPORT1", "GR Printer", "KTR GR", "gr"};
constexpr PortKind kJKind{",XcvMonitor KTR Network Port", "JPORT1", "J Printer", "KTR J", "j"};
constexpr PortKind kLanKind{",XcvMonitor KTR/MW LanOption Port", "LAN01", "LAN Printer", "KTR LAN", "lan"};
const PortKind* gKind = &kGrKind;

// ---- child programs ---------------------------------------------------------

// Starts a program from its argument vector with standard output and error
// into `log` (appended); standard input is /dev/null. Its own peak memory
// is read as it ends.
ktr::MeasuredProgram Spawn(const std::vector<std::string>& args, const fs::path& log) {
  ktr::MeasuredProgram p = ktr::MeasuredProgram::Start(args, log);
  if (!p.Valid()) Die("cannot start " + args[0]);
  return p;
}

ktr::MeasuredProgram::End Reap(ktr::MeasuredProgram& p) {
  const auto end = p.Poll(true);
  if (!end) Die("lost a program");
  return *end;
}

// Runs a program to its end; dies when it fails.
ktr::MeasuredProgram::End Run(const std::vector<std::string>& args, const fs::path& log) {
  ktr::MeasuredProgram p = Spawn(args, log);
  const auto e = Reap(p);
  if (e.exitCode != 0) Die(args[0] + " " + (args.size() > 1 ? args[1] : "") + " ended with " +
                           std::to_string(e.exitCode) + "; see " + log.string());
  return e;
}

std::uint64_t FileSize(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// ---- the job ---------------------------------------------------------------

void Put(std::string& out, std::string_view s) { out.append(s); }

// Some pages of a GR job: state commands, positioned text lines with
// double-byte characters, a raster image of binary data, a form feed.
std::string JobPattern() {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> ascii(0x21, 0x7E), any(0, 255);
  std::string out = "\x1BQ240!A\x1B" "c";
  char cmd[64];
  for (int page = 0; out.size() < (1u << 20); ++page) {
    Put(out, "\x1BQ1;2!D\x1BQ0;100 G\x1C(\x61\x71\x1BQ1 A");
    std::snprintf(cmd, sizeof cmd, "\x1BQ2;%d/s", page % 7 + 1);
    Put(out, cmd);
    for (int line = 0; line < 48; ++line) {
      std::snprintf(cmd, sizeof cmd, "\x1B[%d;%df", line + 1, 10);
      Put(out, cmd);
      for (int i = 0; i < 60; ++i) out.push_back(static_cast<char>(ascii(rng)));
      for (int i = 0; i < 10; ++i) {
        out.push_back('\x82');
        out.push_back(static_cast<char>(0xA0 + i));
      }
      Put(out, "\r\n");
    }
    Put(out, "\x1BQ512 V");
    for (int i = 0; i < 1536; ++i) out.push_back(static_cast<char>(any(rng)));
    out.push_back('\x0C');
  }
  return out;
}

// A page of a J job: one code-1 data record that starts a new page.
std::string JPagePattern() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(0x40, 0xFE);
  ktr::j::test::Bytes text(32638);  // with its 2-byte block head, a block of the simulator's 32,640
  for (auto& b : text) b = static_cast<std::uint8_t>(any(rng));
  const ktr::j::test::Bytes page = ktr::j::test::Stream().Code1(text, ktr::j::test::kOnly, 0x02).bytes();
  return std::string(page.begin(), page.end());
}

// A J job of about `size` bytes: a lead record, whole pages, an end record.
void WriteJJob(const fs::path& file, std::uint64_t size) {
  const ktr::j::test::Bytes lead = ktr::j::test::Stream().Lead().bytes(), end = ktr::j::test::Stream().End().bytes();
  const std::string page = JPagePattern();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(lead.data()), static_cast<std::streamsize>(lead.size()));
  for (std::uint64_t at = lead.size() + end.size(); at + page.size() <= size; at += page.size())
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
  out.write(reinterpret_cast<const char*>(end.data()), static_cast<std::streamsize>(end.size()));
  out.close();
  if (!out) Die("cannot write " + file.string());
}

void WriteJob(const fs::path& file, std::uint64_t size) {
  if (gKind == &kJKind) {
    WriteJJob(file, size);
  } else {
  if (FileSize(file) == size) return;
  const std::string pattern = JobPattern();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t n = std::min<std::uint64_t>(pattern.size(), size - at);
    out.write(pattern.data(), static_cast<std::streamsize>(n));
    at += n;
  }
  out.close();
  if (!out) Die("cannot write " + file.string());
  }
  // On the disk before the runs: the job file is the user's, written long
  // before it is printed, and its pages waiting to be written would count
  // against the spool and record files' in the system's dirty-page limits.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Die("cannot write " + file.string());
  ::close(fd);
}

// The job file as the LAN-option driver writes it: the job header record
// (86 bytes, no form), one page-start record and the data in records of at
// most `body` bytes. The printer gets the data alone.
void WriteLanJob(const fs::path& data, const fs::path& file, std::uint32_t body) {
  if (body == 0 || body > 65533) Die("bad record size");
  std::ifstream in(data, std::ios::binary);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  auto record = [&](std::uint8_t kind, const char* bytes, std::size_t n) {
    const std::size_t l = n + 2;
    const char head[4] = {0, static_cast<char>(kind), static_cast<char>(l >> 8), static_cast<char>(l & 0xFF)};
    out.write(head, 4);
    out.write(bytes, static_cast<std::streamsize>(n));
  };
  const std::string header(86, '\0');
  record(0xFF, header.data(), header.size());
  record(0x02, nullptr, 0);
  std::vector<char> buf(body);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    record(0x00, buf.data(), static_cast<std::size_t>(in.gcount()));
  out.close();
  if (!out) Die("cannot write " + file.string());
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Die("cannot write " + file.string());
  ::close(fd);
}

// The SHA-256 of a file, in lower-case hex.
std::string FileDigest(const fs::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) Die("no SHA-256");
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1u << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &length);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// What the printer holds of job 1: from its data file, or from the count and
// digest it keeps instead ("<count> <digest>").
// What the printer is to receive of the job file: the file itself, or for a
// J job the blocks the J parser makes of it (bytes and SHA-256).
struct PrinterWants {
  std::uint64_t bytes = 0;
  std::string digest;
};
PrinterWants WantedOf(const fs::path& file, bool digest) {
  if (gKind != &kJKind) return {FileSize(file), digest ? FileDigest(file) : std::string()};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) Die("no SHA-256");
  ktr::j::JParseState s;
  auto buffers = std::make_unique<ktr::j::JParseBuffers>();
  ktr::j::ResetParseState(s, *buffers);
  s.RestartPage = 1;  // as the monitor parses a job from its first page
  PrinterWants w;
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> slice(ktr::j::kSliceSize);
  while (in.read(reinterpret_cast<char*>(slice.data()), static_cast<std::streamsize>(slice.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    const bool ok = ktr::j::FeedSlice(s, std::span<const std::uint8_t>(slice.data(), n), [&](const ktr::j::JParseState& b) {
      if (b.SendFlag != 1) return;
      w.bytes += b.BlockFill;
      EVP_DigestUpdate(ctx.get(), b.BlockPtr, b.BlockFill);
    });
    if (!ok) Die("the J job does not parse");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len && digest; ++i) {
    w.digest.push_back(kHex[md[i] >> 4]);
    w.digest.push_back(kHex[md[i] & 15]);
  }
  return w;
}

struct PrinterHolds {
  std::uint64_t bytes = 0;
  std::string digest;
};

PrinterHolds ReadPrinter(const fs::path& simDir, bool digestOnly) {
  PrinterHolds h;
  if (!digestOnly) {
    h.bytes = FileSize(simDir / "1.dat");
    return h;
  }
  std::ifstream in(simDir / "1.sum");
  in >> h.bytes >> h.digest;
  if (!in) h = PrinterHolds{};
  return h;
}

struct JobFigures {
  double seconds = 0;        // ktrprint print started .. it tells that the job has left the queue
  double exited = 0;         // .. ktrprint returned
  double firstByte = 0;      // .. the printer's first byte
  double printed = 0;        // .. the printer holds every byte
  std::uint32_t block = 0;   // the largest "WRT " data part the printer saw
  long printKiB = 0, spoolerKiB = 0, simKiB = 0;
};

std::vector<std::uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void PutUtf16(std::vector<std::uint8_t>& rec, std::size_t at, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    rec.at(at + 2 * i) = static_cast<std::uint8_t>(text[i]);
    rec.at(at + 2 * i + 1) = 0;
  }
}

// The largest data length of a "WRT " in the simulator's exchange log.
std::uint32_t LargestWrite(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  std::uint32_t largest = 0;
  while (std::getline(in, line)) {
    if (line.find(" WRT /") == std::string::npos) continue;
    const auto at = line.find(" len=");
    if (at != std::string::npos) largest = std::max<std::uint32_t>(largest, std::strtoul(line.c_str() + at + 5, nullptr, 10));
  }
  return largest;
}

// Watches ktrprint's output for the line that tells the job has left the
// queue (or ended printed). ktrprint returns only after that, once it has
// closed its connection to the event log, whose last close writes the log
// back to the disk: behind a large job's data that can take a second, which
// is not the job's.
class EndLine {
 public:
  explicit EndLine(fs::path file) : file_(std::move(file)) {}
  bool Seen() {
    if (seen_) return true;
    std::ifstream in(file_, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(read_));
    const std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    read_ += chunk.size();
    pending_ += chunk;
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
      const std::string_view line(pending_.data(), nl);
      if (line.rfind("ktrprint: job ", 0) != 0) continue;
      const std::size_t colon = line.find(": ", 14);
      if (line.find("has left the queue") != std::string_view::npos ||
          (colon != std::string_view::npos && line.substr(colon + 2).rfind("printed", 0) == 0))
        seen_ = true;
    }
    return seen_;
  }

 private:
  fs::path file_;
  std::size_t read_ = 0;
  std::string pending_;
  bool seen_ = false;
};

JobFigures RunJob(const fs::path& bin, const fs::path& root, const fs::path& jobFile, std::uint64_t size,
                  const PrinterWants& wanted, bool spoolFirst) {
  const std::string& jobDigest = wanted.digest;
  const bool digestOnly = !jobDigest.empty();
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("KTR_ROOT", root.c_str(), 1);
  const fs::path log = root / "bench.log";
  const std::string print = (bin / "ktrprint").string();
  Run({(bin / "ktrsetup").string()}, log);

  const fs::path simDir = root / "sim", portFile = root / "sim.port";
  RunOn(Side::Printer);  // the simulator inherits it
  ktr::MeasuredProgram sim =
      Spawn({(bin / "ktrprtsim").string(), "--port", "0", "--folder", simDir.string(), "--port-file",
             portFile.string(), "--job-data", digestOnly ? "digest" : "file", "--mode", gKind->simMode},
            log);
  RunOn(Side::Sender);
  unsigned port = 0;
  for (int i = 0; i < 3000 && port == 0; ++i) {
    std::ifstream in(portFile);
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) Die("the simulator reported no port; see " + log.string());

  ktr::MeasuredProgram spooler = Spawn({(bin / "ktrspoold").string()}, log);
  bool up = false;
  for (int i = 0; i < 3000 && !up; ++i) {
    ktr::MeasuredProgram probe = Spawn({print, "printers"}, root / "probe.log");
    up = Reap(probe).exitCode == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) Die("the spooler does not answer; see " + log.string());

  // A port of the monitor on the simulator, and a printer on it.
  const std::string monitor = gKind->monitor;
  const std::string printer = gKind->printer;
  std::vector<std::uint8_t> templ(12712, 0);
  templ[12148] = 1;
  WriteBytes(root / "template.bin", templ);
  Run({print, "xcv", monitor, "SetConfigInitDlg", (root / "template.bin").string(), "--out", "12712", "--out-file",
       (root / "port.bin").string()},
      log);
  std::vector<std::uint8_t> rec = ReadBytes(root / "port.bin");
  if (rec.size() != 12712) Die("no port record from the monitor");
  PutUtf16(rec, 0, gKind->port);
  PutUtf16(rec, 12160, "127.0.0.1");
  for (int i = 0; i < 4; ++i) rec[8316 + i] = static_cast<std::uint8_t>(port >> (8 * i));
  WriteBytes(root / "port.bin", rec);
  Run({print, "xcv", monitor, "AddPort", (root / "port.bin").string()}, log);
  Run({print, "add-printer", printer, gKind->port, "--driver", gKind->driver}, log);

  // The job, timed until it has left the queue (`--wait`: ktrprint waits
  // for the spooler's word of each change of the job); with spoolFirst it
  // is spooled whole and held first, and timed from its release.
  JobFigures f;
  const std::string wait = std::to_string(600 + size / (1u << 20));
  if (spoolFirst) Run({print, "print", printer, jobFile.string(), "--document", "bench job", "--paused"}, log);
  LetTheDiskCatchUp();
  std::optional<Contention> busy;
  if (gContention > 0) busy.emplace(gContention);
  const Clock::time_point t0 = Clock::now();
  if (spoolFirst) Run({print, "resume", printer, "1"}, log);
  const fs::path clientLog = root / "ktrprint.log";
  ktr::MeasuredProgram client =
      spoolFirst
          ? Spawn({print, "wait", printer, "1", wait}, clientLog)
          : Spawn({print, "print", printer, jobFile.string(), "--document", "bench job", "--wait", wait}, clientLog);
  EndLine endLine(clientLog);
  std::optional<ktr::MeasuredProgram::End> clientEnd;
  const auto bound = t0 + std::chrono::seconds(600 + size / (1u << 20));
  for (;;) {
    if (f.seconds == 0 && endLine.Seen()) f.seconds = SecondsSince(t0);
    if (!clientEnd && (clientEnd = client.Poll(false))) {
      f.exited = SecondsSince(t0);
      if (f.seconds == 0) f.seconds = f.exited;  // no end line seen: its return
      if (clientEnd->exitCode != 0) Die("ktrprint print failed; see " + clientLog.string());
    }
    // The daemons go on as they would untraced: what comes for them is
    // handed on at once.
    if (spooler.Poll(false) || sim.Poll(false)) Die("the spooler or the simulator ended; see " + log.string());
    if (f.printed == 0) {
      const std::uint64_t have = ReadPrinter(simDir, digestOnly).bytes;
      if (have > 0 && f.firstByte == 0) f.firstByte = SecondsSince(t0);
      if (have >= wanted.bytes) f.printed = SecondsSince(t0);
    }
    if (clientEnd && f.printed != 0) break;
    if (Clock::now() > bound) Die("the job did not reach the printer in time; see " + root.string());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  busy.reset();
  f.printKiB = clientEnd->peakKiB;
  f.block = LargestWrite(simDir / "exchange.log");
  // The spooler stops while `ktrprint stop` waits for its end, which it
  // reaches once its end has been seen here.
  ktr::MeasuredProgram stop = Spawn({print, "stop"}, log);
  std::optional<ktr::MeasuredProgram::End> stopEnd, spoolerEnd;
  while (!stopEnd || !spoolerEnd) {
    if (!stopEnd) stopEnd = stop.Poll(false);
    if (!spoolerEnd) spoolerEnd = spooler.Poll(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (stopEnd->exitCode != 0 || spoolerEnd->exitCode != 0) Die("the spooler did not stop; see " + log.string());
  f.spoolerKiB = spoolerEnd->peakKiB;
  sim.AskToEnd();
  f.simKiB = Reap(sim).peakKiB;
  const PrinterHolds held = ReadPrinter(simDir, digestOnly);
  if (held.bytes != wanted.bytes)
    Die("the printer holds " + std::to_string(held.bytes) + " bytes, not " + std::to_string(wanted.bytes));
  if (digestOnly && held.digest != jobDigest) Die("the printer's data differ from the job (SHA-256 " + held.digest + ")");
  return f;
}

// ---- the loops that bound it ------------------------------------------------

int Listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Die("cannot listen on loopback");
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("cannot connect on loopback");
  return fd;
}

void NoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Seconds for `total` bytes in blocks of `block`, each answered by 64 bytes:
// the blocks of `data` one after the other when it is given, else one block
// sent again and again from the processor's cache.
double BareLoop(std::uint64_t total, std::uint32_t block, const std::uint8_t* data = nullptr) {
  std::uint16_t port = 0;
  const int listener = Listener(port);
  std::thread printer([&] {
    RunOn(Side::Printer);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    NoDelay(fd);
    std::vector<std::uint8_t> in(block), reply(64, 0);
    while (RecvAll(fd, in.data(), in.size()) && SendAll(fd, reply.data(), reply.size())) {
    }
    ::close(fd);
  });
  const int fd = Connect(port);
  NoDelay(fd);
  std::vector<std::uint8_t> out(block, 'x'), reply(64);
  const Clock::time_point t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < total; sent += block) {
    // Whole blocks only, as the printer's side reads them; the last block of
    // the data ends at its end.
    const std::uint8_t* p = data ? data + std::min<std::uint64_t>(sent, total - block) : out.data();
    if (!SendAll(fd, p, block) || !RecvAll(fd, reply.data(), reply.size()))
      Die("bare loop broke");
  }
  const double s = SecondsSince(t0);
  ::close(fd);
  printer.join();
  ::close(listener);
  return s;
}

// BareLoop over the job file's own bytes, run in a child process: the file
// is mapped there, so that its pages do not count in this process's memory
// (which the programs it starts would inherit as their peak).
double BareLoopOverFile(const fs::path& file, std::uint64_t total, std::uint32_t block) {
  if (block > total) Die("the block is larger than the job");
  int fds[2];
  if (::pipe(fds) != 0) Die("no pipe");
  const pid_t child = ::fork();
  if (child < 0) Die("cannot fork");
  if (child == 0) {
    ::close(fds[0]);
    double s = -1;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    void* m = fd < 0 ? MAP_FAILED : ::mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) s = BareLoop(total, block, static_cast<const std::uint8_t*>(m));
    const bool written = ::write(fds[1], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  double s = -1;
  const bool read = ::read(fds[0], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || s <= 0) Die("the bare loop over the job file broke");
  return s;
}

// Seconds for `total` bytes copied over loopback in 1 MiB writes.
double PlainCopy(std::uint64_t total) {
  std::uint16_t port = 0;
  const int listener = Listener(port);
  std::thread reader([&] {
    RunOn(Side::Printer);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<std::uint8_t> in(1u << 20);
    while (::recv(fd, in.data(), in.size(), 0) > 0) {
    }
    ::close(fd);
  });
  const int fd = Connect(port);
  std::vector<std::uint8_t> out(1u << 20, 'x');
  const Clock::time_point t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - sent));
    if (!SendAll(fd, out.data(), n)) Die("plain copy broke");
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();  // every byte has been read
  const double s = SecondsSince(t0);
  ::close(fd);
  ::close(listener);
  return s;
}

// A timed part with the busy loops beside it when --contention asks for them.
template <class Part>
double Busy(Part part) {
  std::optional<Contention> busy;
  if (gContention > 0) busy.emplace(gContention);
  return part();
}

std::vector<std::uint64_t> ParseSizes(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(item.c_str(), &end, 10);
    if (!end || *end || mib == 0) Die("bad size " + item);
    out.push_back(mib << 20);
  }
  return out;
}

constexpr ktr::Usage kUsage(
    "job_path_bench",
    "usage: job_path_bench [--sizes MiB,...] [--runs N] [--block BYTES] [--dir DIR] [--bin DIR] [--keep]\n"
    "                      [--spool-first] [--printer-data digest|file] [--printer-cpus N] [--contention N]\n"
    "                      [--kind gr|j|lan]\n"
    "Prints jobs of each size through ktrprint, ktrspoold, the GR (J, LAN-option) monitor and ktrprtsim in a system root\n"
    "of its own, beside a bare block-and-reply loop and a plain TCP copy over loopback, and shows the\n"
    "rates, their ratios and each process's peak memory (the README's Speed section says more).\n");

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes = {64ull << 20, 1024ull << 20};
  int runs = 3;
  std::uint32_t block = 32640;
  fs::path dir = fs::temp_directory_path();
  fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
  bool keep = false;
  bool digestOnly = true;
  bool spoolFirst = false;
  int printerCpus = 2;
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--sizes" && hasValue) sizes = ParseSizes(argv[++i]);
    else if (a == "--runs" && hasValue) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--block" && hasValue) block = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--dir" && hasValue) dir = argv[++i];
    else if (a == "--bin" && hasValue) bin = argv[++i];
    else if (a == "--keep") keep = true;
    else if (a == "--spool-first") spoolFirst = true;
    else if (a == "--printer-cpus" && hasValue) printerCpus = std::atoi(argv[++i]);
    else if (a == "--contention" && hasValue) gContention = std::max(0, std::atoi(argv[++i]));
    else if (a == "--kind" && hasValue &&
             (std::string(argv[i + 1]) == "gr" || std::string(argv[i + 1]) == "j" || std::string(argv[i + 1]) == "lan")) {
      const std::string kind = argv[++i];
      gKind = kind == "j" ? &kJKind : kind == "lan" ? &kLanKind : &kGrKind;
    }
    else if (a == "--printer-data" && hasValue && (std::string(argv[i + 1]) == "digest" || std::string(argv[i + 1]) == "file"))
      digestOnly = std::string(argv[++i]) == "digest";
    else
      return kUsage.Bad("unknown argument or a value missing", a);
  }
  if (block == 0) Die("bad block size");
  PlaceApart(printerCpus);
  RunOn(Side::Sender);
  if (gPlacement.apart) std::printf("the printer's end on %d processors of its own, the rest on %d\n",
                                    CPU_COUNT(&gPlacement.printer), CPU_COUNT(&gPlacement.sender));
  else std::printf("the processors left to the scheduler\n");
  if (gContention > 0)
    std::printf("%d busy loops on the spooler's processors and %d on the printer's during each timed part\n",
                gContention, gContention);
  const fs::path work = dir / ("ktr_job_bench." + std::to_string(::getpid()));
  fs::create_directories(work);
  std::printf("%8s %3s | %8s %8s %8s %8s | %6s %6s %6s | %7s %7s %7s %7s | %6s %6s %6s\n", "MiB", "run", "job MB/s",
              "bare", "bare-fil", "copy", "j/bare", "j/b-fi", "b/copy", "1st s", "prtd s", "job s", "exit s", "print",
              "spoold", "sim");
  std::printf("%8s %3s | %8s %8s %8s %8s | %6s %6s %6s | %7s %7s %7s %7s | %6s %6s %6s\n", "", "", "", "", "", "", "",
              "", "", "", "", "", "", "MiB", "MiB", "MiB");
  for (std::uint64_t size : sizes) {
    const fs::path jobFile = work / "job.prn";
    WriteJob(jobFile, size);
    // A J job is whole pages: the loops run over as many bytes as it has.
    if (gKind == &kJKind) size = FileSize(jobFile);
    const PrinterWants wanted = WantedOf(jobFile, digestOnly);
    // What is printed: the job file, or its data in the LAN-option record stream.
    const fs::path printFile = gKind == &kLanKind ? work / "job.lan" : jobFile;
    if (gKind == &kLanKind) WriteLanJob(jobFile, printFile, block);
    std::vector<std::optional<double>> jobBare, jobBareFile, bareCopy, afterStart;
    for (int run = 1; run <= runs; ++run) {
      LetTheDiskCatchUp();
      const double bareBefore = Busy([&] { return BareLoop(size, block); });
      const JobFigures f = RunJob(bin, work / "root", printFile, size, wanted, spoolFirst);
      if (f.block != 0 && f.block != block)
        std::fprintf(stderr, "job_path_bench: the monitor sent blocks of %u bytes; the bare loop uses %u\n", f.block,
                     block);
      LetTheDiskCatchUp();
      const double bare = (bareBefore + Busy([&] { return BareLoop(size, block); })) / 2;
      const double bareFile = Busy([&] { return BareLoopOverFile(jobFile, size, block); });
      const double copy = Busy([&] { return PlainCopy(size); });
      const double mb = static_cast<double>(size) / 1e6;
      jobBare.push_back(Ratio(f.seconds, bare));
      // The same ratio without the job's start (until the printer's first
      // byte), which the bare loop does not pay.
      afterStart.push_back(Ratio(f.seconds - f.firstByte, bare));
      jobBareFile.push_back(Ratio(f.seconds, bareFile));
      bareCopy.push_back(Ratio(bare, copy));
      std::printf("%8llu %3d | %s %s %s %s | %s %s %s | %7.2f %7.2f %7.2f %7.2f | %6.1f %6.1f %6.1f\n",
                  static_cast<unsigned long long>(size >> 20), run, Shown(Rate(mb, f.seconds), 8, 1).c_str(),
                  Shown(Rate(mb, bare), 8, 1).c_str(), Shown(Rate(mb, bareFile), 8, 1).c_str(),
                  Shown(Rate(mb, copy), 8, 1).c_str(), Shown(jobBare.back(), 6, 2).c_str(),
                  Shown(jobBareFile.back(), 6, 2).c_str(), Shown(bareCopy.back(), 6, 2).c_str(), f.firstByte,
                  f.printed, f.seconds, f.exited, f.printKiB / 1024.0, f.spoolerKiB / 1024.0, f.simKiB / 1024.0);
      std::fflush(stdout);
    }
    std::printf(
        "%8llu %3s | median job/bare %s (%s from the printer's first byte on), job/bare over the file %s, "
        "bare/copy %s\n",
        static_cast<unsigned long long>(size >> 20), "", Shown(Median(jobBare), 0, 2).c_str(),
        Shown(Median(afterStart), 0, 2).c_str(), Shown(Median(jobBareFile), 0, 2).c_str(),
        Shown(Median(bareCopy), 0, 2).c_str());
    std::fflush(stdout);
  }
  if (!keep) fs::remove_all(work);
  return 0;
}
