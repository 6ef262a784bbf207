// The job-attribute header at the head of a GR job, as the WritePort worker
// reads it: from the first buffer, or from the hold that gathers the buffers
// while the header is incomplete; the header's lines decode into the job's
// attributes (code page 932 text to UTF-16 as the engine converts it), and
// with the release delay in force the "MPY=" line may be rewritten. Any cut
// of the data into buffers must read what the whole data reads.
//
// Input: one byte (bit 0: release delay in force), a 32-bit cut seed, then
// the job data.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/splits.h"
#include "ktrgrcat/scanner.h"
#include "platform/base/codepage.h"

namespace {

using namespace ktr::grcat;
using Bytes = std::vector<std::uint8_t>;

template <class T, std::size_t N>
void Put(std::ostringstream& o, const std::array<T, N>& a) {
  for (T c : a) o << static_cast<int>(c) << ',';
  o << ' ';
}

std::string Summary(const JobAttrInfo& a) {
  std::ostringstream o;
  o << a.HeaderState << ' ' << a.HeaderFound << ' ' << a.HeaderLength << ' ' << a.FormFlag << ' ' << a.FflFlag
    << a.FflValue << ' ' << a.MsgFlags << ' ' << a.MsgExtraFlag << ' ' << a.CopyFlag << a.CopyCount << ' '
    << a.CpsFlag << a.CpsValue << ' ' << a.NupFlag << a.NupCount << ' ' << a.NapFlag << a.NapValue << ' '
    << a.DchFlag << a.DchValue << ' ' << a.DuplexMode << ' ' << a.OverlayFlag << ' ' << a.MpyFlag << a.MpyCount
    << ' ' << a.MupValue << ' ' << a.Emulation << ' ' << a.BannerRequest << ' ' << a.PaperSizeFlag << ' '
    << a.PawFlag << a.PawValue << ' ';
  Put(o, a.FormName);
  Put(o, a.MsgText);
  Put(o, a.MsgExtraText);
  Put(o, a.Msg2Name);
  Put(o, a.OverlayName);
  Put(o, a.PaperSize);
  return o.str();
}

struct Read {
  std::string Attributes;
  std::vector<std::int32_t> ContEmulation;
  Bytes Sent;  // the buffer the header was read from, as the read left it
};

Read ReadAcross(std::span<const std::uint8_t> data, const std::vector<std::size_t>& sizes, bool releaseDelay) {
  GrScanArea port;
  Read r;
  port.Services.ReleaseDelayInForce = [&] { return releaseDelay; };
  port.Services.SetContJobEmulation = [&](std::int32_t e) { r.ContEmulation.push_back(e); };
  port.Services.AnsiToWide = [](std::string_view s) { return ktr::AnsiToWide(s); };
  Bytes hold;
  std::size_t at = 0;
  for (std::size_t piece : sizes) {
    Bytes first(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + piece));
    at += piece;
    JobAttrInfo& a = port.Attr;
    Bytes* scanned = &first;
    if (a.HeaderState != 0) {
      const std::size_t room = kHeaderHoldBytes - hold.size();
      hold.insert(hold.end(), first.begin(), first.begin() + static_cast<long>(std::min(room, first.size())));
      scanned = &hold;
    }
    port.ScanData = scanned->data();
    port.ScanLength = static_cast<std::int32_t>(scanned->size());
    a.HeaderState = 1;
    ScanJobData(port, ScanMode::Header);
    FUZZ_CHECK(a.HeaderState == 1 || a.HeaderState == 2);
    FUZZ_CHECK(a.HeaderLength <= kHeaderHoldBytes);
    if (a.HeaderState == 2) {
      if (hold.empty()) hold = first;
      continue;
    }
    r.Sent = *scanned;
    break;
  }
  r.Attributes = Summary(port.Attr);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Input in(data, size);
  const bool releaseDelay = in.Bit();
  const std::uint32_t seed = in.U32();
  const std::span<const std::uint8_t> job = in.Rest();
  if (job.empty()) return 0;
  const Read whole = ReadAcross(job, {job.size()}, releaseDelay);
  const Read cut = ReadAcross(job, ktr::fuzz::CutSizes(job.size(), seed), releaseDelay);
  FUZZ_CHECK(cut.Attributes == whole.Attributes);
  FUZZ_CHECK(cut.ContEmulation == whole.ContEmulation);
  const std::size_t n = std::min(cut.Sent.size(), whole.Sent.size());
  FUZZ_CHECK(std::equal(cut.Sent.begin(), cut.Sent.begin() + static_cast<long>(n), whole.Sent.begin()));
  return 0;
}
