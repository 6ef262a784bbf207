// The immediate print library's data path against the loop that bounds it,
// each measured in the same run over the same bytes and the same printer
// (the simulator in this process, keeping only the count and digest of
// what it gets):
//
//   imm    a document of class-1 records written with ImmWritePort in
//          64 KiB pieces, through the record stream scanner and the command
//          engine (KTRIMMN2), one WRT per record, as large as a class-1
//          record's payload can be;
//   bare   a bare block-and-reply loop: the same number of WRT requests of
//          the same payload built with the protocol codec, each sent and
//          its reply awaited, over a connection of its own.
//
// The bare loop runs before and after the document and the mean of the two
// is compared (the machine's pace drifts over seconds). It prints both
// rates and the ratio imm/bare.
//
//   imm_write_bench [--mib 256]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "immprint/session.h"
#include "mon-lib/protocol/np_request.h"
#include "platform/base/byte_order.h"
#include "platform/net/net.h"
#include "platform/testing/temp_root.h"
#include "sim/printer_sim.h"

namespace {

using namespace ktr::imm;
namespace ws = ktr::winsock;
using Clock = std::chrono::steady_clock;

// A record's data: as much as the first payload of a class-1 record takes
// (the payload limit, 32,640 bytes for the simulator, less the 8 the
// scanner keeps back), so that each record is one WRT of F1 00 and its
// data, as each block of the bare loop is.
constexpr std::size_t kData = 32640 - 8;
constexpr std::size_t kPiece = 64 * 1024;

std::vector<std::uint8_t> Records(std::size_t count) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> body(4 + kData);
  body[1] = 1;
  body[2] = 0x30;
  for (std::size_t i = 0; i < kData; ++i) body[4 + i] = static_cast<std::uint8_t>(i * 13);
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint8_t head[4] = {0, 0, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                                  static_cast<std::uint8_t>(body.size() + 2)};
    out.insert(out.end(), head, head + 4);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

double Imm(std::uint16_t port, const std::vector<std::uint8_t>& records, std::size_t repeats) {
  ImmSession s;
  s.CG = std::make_unique<ImmCGWork>();
  s.RequestId = "IMMD0001";
  s.JobKey = true;
  s.EventStrings = {u"bench", u"Unknown", u"00000000"};
  s.Config.PrinterAddress = u"127.0.0.1";
  s.Config.PortNumber = port;
  s.Config.RecvTimeout = 60;
  if (!ImmStartConversation(s)) {
    std::fprintf(stderr, "imm_write_bench: the conversation did not open\n");
    std::exit(1);
  }
  ImmResetScanner(s);
  const auto start = Clock::now();
  for (std::size_t r = 0; r < repeats; ++r) {
    for (std::size_t at = 0; at < records.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, records.size() - at);
      DWORD taken = 0;
      if (!ImmWriteData(s, std::span(records.data() + at, n), &taken)) {
        std::fprintf(stderr, "imm_write_bench: ImmWritePort failed\n");
        std::exit(1);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ImmEndConversation(s);
  return seconds;
}

double Bare(std::uint16_t port, std::size_t blocks) {
  using namespace ktr::protocol;
  const ws::SOCKET s = ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0);
  ws::sockaddr_in to{};
  to.sin_family = ws::AF_INET;
  to.sin_port = ws::htons(port);
  to.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
  if (ws::connect(s, reinterpret_cast<const ws::sockaddr*>(&to), sizeof to) != 0) std::exit(1);
  const BOOL noDelay = TRUE;
  ws::setsockopt(s, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  std::vector<std::uint8_t> payload(kData + 2, 0x5A), request(32768), reply(4608);
  NP_WRT_PARAM p;
  p.LogicalPrinter = 1;
  p.RequestId = "IMMD0002";
  p.FlagInfo = NP_FLAG_REQUEST;
  p.Word1 = 0xC000F100;
  p.DataLength = static_cast<std::uint32_t>(payload.size());
  p.Data = payload;
  auto exchange = [&](std::span<const std::uint8_t> req) {
    ktr::net::SendAll(s, std::span(reinterpret_cast<const char*>(req.data()), req.size()));
    std::size_t got = 0;
    while (got < 64) got += static_cast<std::size_t>(ws::recv(s, reinterpret_cast<char*>(reply.data() + got), 64 - static_cast<int>(got), 0));
    const std::uint32_t body = ktr::bytes::GetBe32(reply.data() + 60);
    for (std::size_t left = body; left > 0;) {
      const int r = ws::recv(s, reinterpret_cast<char*>(reply.data() + 64), static_cast<int>(std::min<std::size_t>(left, 4544)), 0);
      if (r <= 0) std::exit(1);
      left -= static_cast<std::size_t>(r);
    }
  };
  // The job is opened as the library opens it, so that the printer keeps the data.
  std::uint32_t length = 0;
  NP_REQUEST_PARAM common;
  common.LogicalPrinter = 1;
  common.RequestId = "IMMD0002";
  NP_OPEN_PARAM open;
  static_cast<NP_REQUEST_PARAM&>(open) = common;
  PrtBuildOpen(open, request, &length);
  exchange(std::span(request.data(), length));
  const auto start = Clock::now();
  for (std::size_t b = 0; b < blocks; ++b) {
    PrtBuildWrt(p, request, &length);
    exchange(std::span(request.data(), length));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ws::closesocket(s);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: imm_write_bench [--mib 256]\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  ktr::testing::TempRoot root;
  ktr::net::WinsockSession winsock;
  ktr::sim::PrinterSimulator::Options o;
  o.folder = root.path() / "sim";
  std::filesystem::create_directories(o.folder);
  o.jobData = ktr::sim::PrinterSimulator::JobData::Digest;
  o.keptRequests = 16;
  ktr::sim::PrinterSimulator sim(std::move(o));
  sim.Start();

  // 32 records a piece of about 1 MiB, repeated to the size asked for.
  const std::vector<std::uint8_t> records = Records(32);
  const std::size_t repeats = std::max<std::size_t>(1, mib * 1024 * 1024 / records.size());
  const std::size_t blocks = repeats * 32;
  const double bytes = static_cast<double>(blocks) * (kData + 2);

  const double bare1 = Bare(sim.Port(), blocks);
  const double imm = Imm(sim.Port(), records, repeats);
  const double bare2 = Bare(sim.Port(), blocks);
  const double bare = (bare1 + bare2) / 2;
  const double mibs = bytes / (1024.0 * 1024.0);
  std::printf("document  %.0f MiB in %zu WRTs\n", mibs, blocks);
  std::printf("imm       %8.1f MiB/s\n", mibs / imm);
  std::printf("bare      %8.1f MiB/s (%.1f and %.1f)\n", mibs / bare, mibs / bare1, mibs / bare2);
  std::printf("imm/bare  %8.2f\n", bare / imm);
  sim.Stop();
  return 0;
}
