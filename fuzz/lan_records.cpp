// The LAN-option kind's record stream and reply evaluation: the units the
// parser hands over must be the same wherever WritePort cuts the stream, no
// body piece may outgrow the largest request or the send buffer, the job
// header stays in its 86 bytes, and every printer flag and error word has a
// class and a message.
//
// Input: a 32-bit cut seed, a byte choosing the largest request, 12 bytes of
// reply flag words and 5 bytes of error code and details, then the stream.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/splits.h"
#include "mon-lib/lanopt/lan_errmap.h"
#include "mon-lib/lanopt/lan_parse.h"
#include "mon-lib/lanopt/lan_run.h"

namespace {

using namespace ktr::lanopt;

struct Unit {
  ParseState State;
  std::uint8_t Kind;
  std::string Body;
  bool operator==(const Unit&) const = default;
};
struct Result {
  bool Ok = true;
  std::vector<Unit> Units;
  std::uint32_t Pages = 0;
  std::uint16_t Nup = 0, Copies = 0;
  bool operator==(const Result&) const = default;
};

Result Feed(std::span<const std::uint8_t> data, const std::vector<std::size_t>& sizes, std::uint32_t maxRequest) {
  std::vector<std::uint8_t> send(kLanBufferSize);
  LanWorkRecord w;
  w.SendBuffer = send.data();
  w.MaxRequest = maxRequest;
  Result r;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    // Each piece a buffer of its own: the parser keeps no pointer into an earlier one.
    const std::vector<std::uint8_t> piece(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    at += n;
    w.SetInput(piece);
    for (;;) {
      if (!LanParseRecord(w)) {
        r.Ok = false;
        break;
      }
      FUZZ_CHECK(w.SendLength <= maxRequest && w.SendLength <= kLanBufferSize && w.HeaderFill <= kJobHeaderSize);
      if (w.State == ParseState::NeedInput) break;
      r.Units.push_back({w.State, w.RecordKindByte,
                         w.State == ParseState::RecordReady
                             ? std::string(reinterpret_cast<const char*>(w.SendBuffer), w.SendLength)
                             : std::string()});
    }
    if (!r.Ok) break;
  }
  r.Pages = w.PageCount;
  r.Nup = w.Nup;
  r.Copies = w.Copies;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Input in(data, size);
  const std::uint32_t seed = in.U32();
  const std::uint32_t maxRequest = LanRequestSizeOf(static_cast<std::uint32_t>(in.U8()) * 256);
  const std::uint32_t f1 = in.U32(), f2 = in.U32(), f3 = in.U32();
  const std::uint8_t high = in.U8();
  const std::uint16_t code = static_cast<std::uint16_t>(high << 8 | in.U8());
  const std::uint8_t d1 = in.U8(), d2 = in.U8(), d3 = in.U8();
  const LanClass c = LanClassifyReply(f1, f2, f3, (seed & 1) != 0);
  FUZZ_CHECK(c.Class >= 0 && c.Class <= 7);
  const LanErrMessage m = MapLanErrCode(code, d1, d2, d3);
  FUZZ_CHECK(m.Message == 0 || (m.Message >= 1000 && m.Message <= 5000));
  const auto stream = in.Rest();
  std::vector<std::size_t> whole;
  for (std::size_t left = stream.size(); left > 0; left -= std::min<std::size_t>(left, 4096))
    whole.push_back(std::min<std::size_t>(left, 4096));
  const Result a = Feed(stream, whole, maxRequest);
  const Result b = Feed(stream, ktr::fuzz::CutSizes(stream.size(), seed), maxRequest);
  FUZZ_CHECK(a == b);
  return 0;
}
