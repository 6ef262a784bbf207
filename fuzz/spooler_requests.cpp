// The spooler daemon's socket protocol as any local account speaks it: the
// daemon's server in this process (with its engine, a GR printer and its
// monitor, whose port prints to a well printer on loopback) takes one
// connection for each input over its real socket, reads each message (its
// length bounded), decodes the request by its operation and fields, runs it
// and answers. Every answer is a whole message: an error code and, on
// success, a reply that decodes as its request's reply type. The server is
// stopped after each input, and what the input made (printers, jobs) is
// taken away.
//
// Input: messages, each a u8 kind (bit 0: bytes sent as they are, without
// the length in front, and the connection closed after them) and a piece
// (u16 length and bytes: the request, its operation code first).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fake_printer.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "tests/monitor_host.h"
#include "platform/ipc/local_socket.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/protocol.h"
#include "platform/spooler/server.h"
#include "platform/spooler/winspool.h"

namespace {

using namespace ktr::grtest;
using namespace ktr::spooler;
namespace wire = ktr::spooler::wire;

constexpr char16_t kPrinter[] = u"GR Printer";

struct World {
  const std::filesystem::path& root = ktr::fuzz::Root();
  ktr::fuzz::FakePrinter printer{ktr::fuzz::WellPrinterReply};
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Server> server;

  World() {
    InstallProduct();
    SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
    SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.1");
    SetValue(PortKey(u"GR01"), u"Port Number", U16(std::to_string(printer.Port())));
    SetValue(PortKey(u"GR01"), u"ResetTime", u"10");
    DWORD error = 0;
    engine = Engine::Start({}, error);
    FUZZ_CHECK(engine != nullptr);
    PrinterView view;
    view.name = kPrinter;
    view.port = u"GR01";
    view.driver = u"KTR GR";
    view.datatype = u"RAW";
    HandlePtr h;
    FUZZ_CHECK(engine->AddPrinter(nullptr, view, Caller::Self(), h) == 0);
    engine->Close(h);
  }
  // A server of its own for each input: once it has stopped, none of its
  // threads is left serving a connection of an input that has ended.
  void StartServer() {
    ServerLimits limits;
    limits.silentWait = std::chrono::milliseconds(2000);
    server = std::make_unique<Server>(*engine, [] {}, limits);
    FUZZ_CHECK(server->Start() == 0);
  }
  // At the process's end the engine's threads end before anything they use
  // (the monitor's own statics among them) is taken down.
  void Stop() {
    server.reset();
    engine->Stop();
  }

  // Takes away what an input made: its printers, and the jobs of the GR printer.
  void PutBack() {
    std::vector<PrinterView> printers;
    engine->EnumPrinters(PRINTER_ENUM_LOCAL, nullptr, printers);
    for (const PrinterView& p : printers) {
      HandlePtr h;
      if (engine->Open(p.name, nullptr, Caller::Self(), h) != 0) continue;
      if (p.name != kPrinter) {
        engine->DeletePrinter(h);
      } else {
        std::vector<JobView> jobs;
        engine->EnumJobs(h, 0, 1000, jobs);
        for (const JobView& j : jobs) engine->SetJob(h, j.id, nullptr, JOB_CONTROL_DELETE);
      }
      engine->Close(h);
    }
  }
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World();
    std::atexit([] { TheWorld().Stop(); });
    return w;
  }();
  return *world;
}

// The reply of a successful request decodes as its type.
template <class Request>
bool DecodesAs(ByteReader& in) {
  typename Request::Reply reply;
  return wire::Decode(in, reply);
}

bool ReplyFits(wire::Op op, ByteReader& in) {
  using wire::Op;
  switch (op) {
    case Op::Ping: return DecodesAs<wire::PingRequest>(in);
    case Op::Open: return DecodesAs<wire::OpenRequest>(in);
    case Op::Close: return DecodesAs<wire::CloseRequest>(in);
    case Op::XcvData: return DecodesAs<wire::XcvDataRequest>(in);
    case Op::GetPrinter: return DecodesAs<wire::GetPrinterRequest>(in);
    case Op::EnumPrinters: return DecodesAs<wire::EnumPrintersRequest>(in);
    case Op::EnumPorts: return DecodesAs<wire::EnumPortsRequest>(in);
    case Op::GetJob: return DecodesAs<wire::GetJobRequest>(in);
    case Op::EnumJobs: return DecodesAs<wire::EnumJobsRequest>(in);
    case Op::SetJob: return DecodesAs<wire::SetJobRequest>(in);
    case Op::AddPrinter: return DecodesAs<wire::AddPrinterRequest>(in);
    case Op::DeletePrinter: return DecodesAs<wire::DeletePrinterRequest>(in);
    case Op::StartDoc: return DecodesAs<wire::StartDocRequest>(in);
    case Op::Write: return DecodesAs<wire::WriteRequest>(in);
    case Op::EndDoc: return DecodesAs<wire::EndDocRequest>(in);
    case Op::AddMonitor: return DecodesAs<wire::AddMonitorRequest>(in);
    case Op::Shutdown: return DecodesAs<wire::ShutdownRequest>(in);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  ktr::fuzz::Input in(data, size);
  w.StartServer();
  {
    ktr::UniqueFd c = ktr::ipc::ConnectLocal(wire::SocketDir(), wire::kSocketName, ktr::ipc::SocketKind::Stream,
                                             ktr::ipc::DeadlineIn(std::chrono::seconds(10)));
    FUZZ_CHECK(c.valid());
    std::vector<BYTE> answer;
    while (!in.Empty()) {
      const bool raw = in.U8() & 1;
      const auto piece = in.Piece();
      if (raw) {
        ktr::ipc::SendAll(c.get(), std::as_bytes(piece), ktr::ipc::DeadlineIn(std::chrono::seconds(10)));
        break;
      }
      if (!wire::SendMessage(c.get(), piece)) break;
      if (!wire::ReceiveMessage(c.get(), answer, ktr::ipc::DeadlineIn(std::chrono::seconds(20)))) {
        // Only a request the daemon could not take ends the connection: one
        // longer than a message may be.
        FUZZ_CHECK(piece.size() > wire::kMaxMessage);
        break;
      }
      ByteReader reply(answer);
      const DWORD error = reply.U32();
      FUZZ_CHECK(reply.ok());
      if (error == 0 && piece.size() >= 2) {
        const auto op = static_cast<wire::Op>(piece[0] | piece[1] << 8);
        FUZZ_CHECK(ReplyFits(op, reply));
        // A stop that an administrator asked for ends the connection after its answer.
        if (op == wire::Op::Shutdown) break;
      } else {
        FUZZ_CHECK(reply.AtEnd());
      }
    }
  }
  w.server.reset();
  w.PutBack();
  return 0;
}
