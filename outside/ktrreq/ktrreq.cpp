// ktrreq: a stand-in for the local resource service that supplies the J
// printers' character patterns and named resources. It runs under the
// service control as the service "ktrreq", speaks the REQ protocol on the
// loopback addresses, serves the files of <root>/outside/ktrreq/ as they are,
// and records every request in <root>/outside/ktrreq.log. Its settings
// (<root>/outside/ktrreq.ini, section [ktrreq], read for every request) make
// it answer "not ready", drop a connection or answer malformed lengths.
#include "platform/net/net.h"  // first: the socket names

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Mon/ktrmon/engine/req/req_wire.h"
#include "outside/common/standin.h"
#include "platform/base/paths.h"
#include "platform/base/sha1.h"
#include "platform/base/usage.h"
#include "platform/service/service.h"

namespace {

namespace ws = ktr::winsock;
using namespace ktr::j::req;
namespace fs = std::filesystem;

constexpr char kName[] = "ktrreq";
constexpr char kServicesFile[] = "C:\\Windows\\System32\\drivers\\etc\\services";
// The longest single wait in the accept and read loops, and so roughly how long a stop request can
// go unnoticed there.
constexpr DWORD kPollMs = 200;

// Set by the control handler and read by the accept loop and the connection threads. Nothing
// clears it, so the process serves one run.
std::atomic<bool> g_stop{false};
SERVICE_STATUS_HANDLE g_status = nullptr;

int Setting(const char* key, int fallback) { return ktr::outside::SettingInt(kName, key, fallback); }

std::string Hex(std::span<const std::uint8_t> b) { return ktr::ToHex(std::as_bytes(b)); }

// A name as a file name: letters, digits and "_-$#@" as they are, any other byte as %XX.
std::string FileName(std::span<const std::uint8_t> name) {
  std::string out;
  for (std::uint8_t c : name) {
    // The name field has a fixed length, and its first zero ends the name. This test must come
    // before strchr, which would also match the closing zero of its own list and let a zero byte
    // through.
    if (c == 0) break;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || std::strchr("_-$#@", c)) {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the closing zero. '/' becomes %2F and '.' becomes %2E, so
      // a requested name cannot add a folder step to the path.
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  return out;
}

// What a request asks for: kind 1 (a character range) "cg/<name>_<range>",
// kind 2 (a whole resource) "res/<name>", under <root>/outside/ktrreq.
fs::path DataPath(std::uint32_t kind, std::span<const std::uint8_t> name, std::span<const std::uint8_t> range) {
  const fs::path base = ktr::outside::Folder() / kName;
  // Only a range request uses the range bytes; any other kind is looked up as a whole resource.
  if (kind == kKindRange) return base / "cg" / (FileName(name) + "_" + Hex(range));
  return base / "res" / FileName(name);
}

// The services file of the root names the port the service listens on.
void RegisterPort(USHORT port) {
  const fs::path path = ktr::MapWindowsPath(std::string_view(kServicesFile));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::vector<std::string> keep;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string first;
      // Drops the service's earlier entries so that restarts do not pile them up. The whole first
      // word must match, so blank lines, comments and names that merely begin alike are kept.
      if (words >> first && first == kName) continue;
      keep.push_back(line);
    }
  }
  // The new text is written beside the old file and renamed over it, so a reader does not meet a
  // half-written services file. The inner blocks close both streams before the rename.
  const fs::path temp = path.string() + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const std::string& line : keep) out << line << "\n";
    out << kName << " " << port << "/tcp\n";
  }
  fs::rename(temp, path, ec);
}

// One accepted client, served on its own thread from first message to close. Only that thread
// touches the members, so they need no lock. The download state lives here because RSCREQ loads
// the data and later NXTDWN messages continue it on the same connection.
class Connection {
 public:
  explicit Connection(ktr::net::UniqueSocket s) : s_(std::move(s)) {}

  void Serve() {
    std::vector<std::uint8_t> request;
    while (!g_stop && Read(request)) {
      ++requests_;
      const int drop = Setting("Drop", 0);
      // Counts from 1: with Drop=2 the first message is answered and the second closes the
      // connection unanswered. Acknowledgements are read inside SendBlock and do not count.
      if (drop > 0 && requests_ == drop) {
        ktr::outside::LogCall(kName, {"drop", std::to_string(requests_)});
        return;
      }
      if (!Answer(request)) return;
    }
  }

 private:
  // One whole message (header and rest); false when the peer closed or the stop came.
  bool Read(std::vector<std::uint8_t>& message) {
    message.assign(kHeaderSize, 0);
    if (!ReadExact(message)) return false;
    // The length field counts only the bytes after the header. Resizing keeps the header in place,
    // so the Off positions apply to the whole message; a length of 0 leaves nothing more to read.
    const std::uint16_t rest = GetU16(message, Off::Length);
    message.resize(kHeaderSize + rest);
    return ReadExact(std::span(message).subspan(kHeaderSize));
  }

  bool ReadExact(std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
      if (g_stop) return false;
      // Waits in short steps instead of blocking in recv, so that an idle client cannot hold up
      // the stop. A timeout (0) just looks at g_stop again.
      const int ready = ktr::net::WaitSocket(s_.get(), ktr::net::Readiness::kRead, kPollMs);
      if (ready < 0) return false;
      if (ready == 0) continue;
      // recv may deliver only part of what was asked for, so the loop goes on behind the bytes
      // already stored.
      const int n = ws::recv(s_.get(), reinterpret_cast<char*>(into.data() + done), static_cast<int>(into.size() - done), 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Send(std::span<const std::uint8_t> bytes) {
    return ktr::net::SendAll(s_.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}) ==
           static_cast<int>(bytes.size());
  }

  // The status a setting asks for in the answers to one message ("Status.<name>").
  static std::uint32_t StatusFor(std::uint32_t code) {
    const std::string key = "Status." + std::string(CodeName(code));
    return static_cast<std::uint32_t>(Setting(key.c_str(), 0));
  }

  bool Reply(std::uint32_t code, std::uint32_t status, bool withHandle) {
    std::vector<std::uint8_t> out(withHandle ? 16 : 12, 0);
    PutU16(out, Off::Length, static_cast<std::uint16_t>(out.size() - kHeaderSize));
    PutU16(out, Off::Marker, static_cast<std::uint16_t>(Setting("Marker", kMarker)));
    const std::uint32_t replyCode = static_cast<std::uint32_t>(Setting("ReplyCode", 0));
    // ReplyCode 0, also the value when it is not set, means that the reply repeats the request's
    // own code.
    PutU32(out, Off::Code, replyCode != 0 ? replyCode : code);
    PutU32(out, Off::Status, status);
    if (withHandle) PutU32(out, Off::Handle, handle_);
    return Send(out);
  }

  // One RSCDWN message: the next block of the download, or "not ready".
  bool SendBlock(bool first) {
    std::uint32_t state = kDownNotReady;
    std::size_t size = 0;
    const int notReady = Setting(first ? "NotReady" : "NotReadyNext", 0);
    // A negative setting answers "not ready" every time. With NotReadyNext=2 and the counter at 0,
    // two NXTDWN messages get "not ready" (counter 1, then 2); the third gets the block and sets
    // the counter back to 0.
    if (notReady < 0 || notReadyGiven_ < notReady) {
      ++notReadyGiven_;
    } else {
      notReadyGiven_ = 0;
      const std::size_t blockSize =
          static_cast<std::size_t>(std::clamp(Setting("BlockSize", 4096), 1, static_cast<int>(kMaxBlockData)));
      size = std::min(blockSize, data_.size() - sent_);
      // With blocks of 4096 bytes, 10000 bytes go out as 4096, 4096 and 1808, the third marked
      // last. Data that ends exactly on a block has no empty block after it, and an empty file is
      // a single last block of size 0.
      state = sent_ + size >= data_.size() ? kDownLast : kDownMore;
    }
    std::vector<std::uint8_t> out(Off::BlockData + size, 0);
    std::uint32_t length = static_cast<std::uint32_t>(size);
    std::uint16_t rest = static_cast<std::uint16_t>(out.size() - kHeaderSize);
    // Malformed lengths on request: 1 a header length beyond any message,
    // 2 a block length beyond the message, 3 a header length too short for a block.
    switch (Setting("BadLength", 0)) {
      case 1: rest = 0xFFFF; break;
      case 2: length = static_cast<std::uint32_t>(size) + 1000; break;
      case 3: rest = 20; break;
      default: break;
    }
    PutU16(out, Off::Length, rest);
    PutU16(out, Off::Marker, kMarker);
    PutU32(out, Off::Code, static_cast<std::uint32_t>(ReqCode::RSCDWN));
    PutU32(out, Off::DownState, state);
    PutU32(out, Off::BlockLength, length);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(sent_), size, out.begin() + Off::BlockData);
    ktr::outside::LogCall(kName, {"RSCDWN", std::to_string(state), std::to_string(size)});
    if (!Send(out)) return false;
    // Moves on only after a successful send. After "not ready" the position stays, so the next
    // NXTDWN offers the same block again.
    if (state != kDownNotReady) sent_ += size;
    // The client acknowledges every block.
    std::vector<std::uint8_t> ack;
    // The acknowledgement is taken here, before Serve reads again, because Answer would treat an
    // RSCDWN message as unknown. "Not ready" messages need one too, and any other message ends the
    // connection.
    if (!Read(ack)) return false;
    const bool ok = ack.size() >= kShortSize && GetU32(ack, Off::Code) == static_cast<std::uint32_t>(ReqCode::RSCDWN);
    ktr::outside::LogCall(kName, {"ack", ok ? "0" : "bad"});
    return ok;
  }

  // Answers one message; false makes Serve return and so ends the connection. A refusal by status
  // is still a proper answer and keeps it open.
  bool Answer(const std::vector<std::uint8_t>& m) {
    if (m.size() < kShortSize) {
      ktr::outside::LogCall(kName, {"short", std::to_string(m.size())});
      return false;
    }
    const std::uint32_t code = GetU32(m, Off::Code);
    const std::uint32_t status = StatusFor(code);
    switch (static_cast<ReqCode>(code)) {
      case ReqCode::DEVCON: {
        if (m.size() < kDevConSize) return false;
        const std::string device(reinterpret_cast<const char*>(m.data() + Off::DevName), kDevNameLength);
        handle_ = static_cast<std::uint32_t>(Setting("Handle", 0x00C0FFEE));
        ktr::outside::LogCall(kName, {"DEVCON", device, std::to_string(status)});
        return Reply(code, status, true);
      }
      case ReqCode::RSCREQ: {
        if (m.size() < kRscReqSize) return false;
        const std::uint32_t kind = GetU32(m, Off::ReqKind);
        const std::span<const std::uint8_t> name(m.data() + Off::Name, kNameLength);
        const std::span<const std::uint8_t> range(m.data() + Off::Range, 4);
        const fs::path path = DataPath(kind, name, range);
        // Opened before the reply, because the reply already has to say whether the resource
        // exists.
        std::ifstream in(path, std::ios::binary);
        std::uint32_t answer = status;
        // A status asked for by the settings wins over the missing file's 2.
        if (!in && answer == 0) answer = 2;  // nothing of that name
        ktr::outside::LogCall(kName, {"RSCREQ", std::to_string(kind), FileName(name), Hex(range),
                                      Hex(std::span(m.data() + Off::Word8, 4)), std::to_string(answer)});
        if (!Reply(code, answer, false)) return false;
        if (answer != 0) return true;
        // The first block follows the reply at once, without waiting for an NXTDWN. A refused
        // request returns before this point and leaves the earlier download's data and position as
        // they were.
        data_.assign(std::istreambuf_iterator<char>(in), {});
        sent_ = 0;
        return SendBlock(true);
      }
      case ReqCode::NXTDWN:
        ktr::outside::LogCall(kName, {"NXTDWN", Hex(std::span(m.data() + Off::Word8, 4)), std::to_string(status)});
        if (!Reply(code, status, false)) return false;
        // Without an earlier successful RSCREQ there is no data, and the client gets an empty last
        // block.
        return status != 0 || SendBlock(false);
      case ReqCode::DISCON:
        ktr::outside::LogCall(kName, {"DISCON", Hex(std::span(m.data() + Off::Word8, 4)), std::to_string(status)});
        // Only replies; the connection ends when the peer closes it and the next read fails.
        return Reply(code, status, false);
      default:
        ktr::outside::LogCall(kName, {"unknown", Hex(std::span(m.data() + Off::Code, 4))});
        return false;
    }
  }

  ktr::net::UniqueSocket s_;
  int requests_ = 0;
  std::uint32_t handle_ = 0;
  std::vector<std::uint8_t> data_;
  // Bytes of data_ already sent. It never passes data_.size(), because SendBlock limits each block
  // to what remains.
  std::size_t sent_ = 0;
  int notReadyGiven_ = 0;
};

// A listener on 127.0.0.1 and one on ::1, on the same port.
std::vector<ktr::net::UniqueSocket> Listen(USHORT& port) {
  std::vector<ktr::net::UniqueSocket> out;
  ktr::net::UniqueSocket v4(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
  ws::sockaddr_in a{};
  a.sin_family = ws::AF_INET;
  a.sin_port = ws::htons(port);
  a.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
  // The IPv4 listener is required: without it the list stays empty, which ServiceMain takes as
  // failure.
  if (!v4 || ws::bind(v4.get(), reinterpret_cast<ws::sockaddr*>(&a), sizeof a) != 0 || ws::listen(v4.get(), 16) != 0)
    return out;
  int len = sizeof a;
  // With port 0 the system picks a free port. Reading it back gives the IPv6 listener and the
  // services file the real number.
  ws::getsockname(v4.get(), reinterpret_cast<ws::sockaddr*>(&a), &len);
  port = ws::ntohs(a.sin_port);
  out.push_back(std::move(v4));
  ktr::net::UniqueSocket v6(ws::socket(ws::AF_INET6, ws::SOCK_STREAM, 0));
  ws::sockaddr_in6 b{};
  b.sin6_family = ws::AF_INET6;
  b.sin6_port = ws::htons(port);
  b.sin6_addr.s6_addr[15] = 1;
  // The IPv6 listener is optional, so a host without IPv6 still gets the service.
  if (v6 && ws::bind(v6.get(), reinterpret_cast<ws::sockaddr*>(&b), sizeof b) == 0 && ws::listen(v6.get(), 16) == 0)
    out.push_back(std::move(v6));
  return out;
}

void Report(DWORD state, DWORD exitCode = 0) {
  // Stop is accepted only while running, and the start announces a wait of up to 10 seconds (10000
  // ms).
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u, exitCode,
                   0, 0, state == SERVICE_START_PENDING ? 10000u : 0u};
  SetServiceStatus(g_status, &s);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // Reported before the flag is set; the other way round, ServiceMain could report "stopped"
    // first and this late "stop pending" would follow it.
    Report(SERVICE_STOP_PENDING);
    g_stop = true;
  }
}

void ServiceMain(DWORD, LPSTR*) {
  g_status = RegisterServiceCtrlHandlerA(kName, Handler);
  if (!g_status) return;
  Report(SERVICE_START_PENDING);
  // Declared before the listeners, so it is destroyed after them.
  ktr::net::WinsockSession winsock;
  USHORT port = static_cast<USHORT>(Setting("Port", 6670));
  std::vector<ktr::net::UniqueSocket> listeners = Listen(port);
  if (listeners.empty()) {
    ktr::outside::LogCall(kName, {"listen", std::to_string(port), std::to_string(ws::WSAGetLastError())});
    Report(SERVICE_STOPPED, static_cast<DWORD>(ws::WSAGetLastError()));
    return;
  }
  if (Setting("Register", 1) != 0) RegisterPort(port);
  ktr::outside::LogCall(kName, {"listen", std::to_string(port), "0"});
  // Reported only once the port is listening and, unless Register is 0, entered in the services
  // file, so a client may connect as soon as the service counts as running.
  Report(SERVICE_RUNNING);
  std::vector<std::thread> threads;
  while (!g_stop) {
    // select overwrites the set with the sockets that are ready, so it is filled anew on each
    // pass. The wait is 200 * 1000 microseconds, or 0.2 seconds.
    fd_set read;
    FD_ZERO(&read);
    for (const auto& l : listeners) FD_SET(l.get(), &read);
    const ws::TIMEVAL wait{0, static_cast<LONG>(kPollMs * 1000)};
    if (ws::select(0, &read, nullptr, nullptr, &wait) <= 0) continue;
    for (const auto& l : listeners) {
      if (!FD_ISSET(l.get(), &read)) continue;
      ktr::net::UniqueSocket c(ws::accept(l.get(), nullptr, nullptr));
      if (!c) continue;
      const BOOL on = TRUE;
      // Sends small messages at once. A reply followed directly by a block could otherwise be held
      // back until the peer confirms the first packet.
      ws::setsockopt(c.get(), ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      // The thread owns the socket from here on; the lambda is mutable so that it can move the
      // socket into the Connection.
      threads.emplace_back([s = std::move(c)]() mutable { Connection(std::move(s)).Serve(); });
    }
  }
  // Connections see g_stop at their next poll. Joining them first means that "stopped" is reported
  // when no thread uses a socket any more.
  for (std::thread& t : threads) t.join();
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  const ktr::Usage usage("ktrreq",
                         "usage: ktrreq\n"
                         "A stand-in for the local resource service \"ktrreq\" of the J printers. It runs\n"
                         "under the service control of the system root ($KTR_ROOT):\n"
                         "  ktrsc create ktrreq ktrreq\n  ktrsc start ktrreq\n"
                         "It serves the files of <root>/outside/ktrreq (cg/<name>_<range>, res/<name>)\n"
                         "and logs each request in <root>/outside/ktrreq.log. It takes no arguments.\n");
  if (usage.AskedForHelp(argc, argv)) return usage.Help();
  if (argc > 1) return usage.Bad("unknown argument", argv[1]);
  if (!ktr::service::Run(kName, ServiceMain)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      std::fprintf(stderr, "ktrreq: this program runs under the service control:\n  ktrsc create ktrreq ktrreq\n"
                           "  ktrsc start ktrreq\n");
    // Keeps the low 8 bits, as an exit status holds no more: error 1063, the failed connection to
    // the service control, gives 39.
    return static_cast<int>(error & 0xFF);
  }
  return 0;
}
