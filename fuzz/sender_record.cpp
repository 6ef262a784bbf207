// The sender message record as a sender reads it from the shared memory a
// port monitor filled (any process of the monitor's account may write
// there): the sender frame's whole run (the record and its detail block,
// the texts within their fields, the hosts and their conversions, the
// message log with its parameter dump, the destinations and the routing
// list, the end that leaves the result in the record), with flows that
// build the SNDM message the conversation would send (the message text,
// the button pattern, the routing part and the message record) and read it
// back with the service's decoder.
//
// Input: u8 the sender (0 ktrsndwa, 1 ktrsndsv), then the record's bytes
// (the rest of it zero).
#include <cstdint>
#include <cstring>
#include <string>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon-srv/msgfmt/sndm.h"
#include "Mon/ktrsndmg/nt/sender_frame.h"
#include "Mon/ktrsndmg/nt/sender_sndm.h"
#include "Mon/ktrsndmg/nt/sender_text.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/ipc/file_mapping.h"

namespace {

using namespace ktr::snd;
using ktr::sndmsg::SndMsgRec;
namespace Ofs = ktr::sndmsg::Ofs;

constexpr const char* kThread = "4242";

struct World {
  const std::filesystem::path& root = ktr::fuzz::Root();
  ktr::FileMapping mapping = ktr::FileMapping::Create(std::string(ktr::sndmsg::kMapNamePrefix) + kThread,
                                                      ktr::sndmsg::kRecordSize);
  ktr::MappedView view = mapping.Map(ktr::MapAccess::Write);
  World() { FUZZ_CHECK(view.Valid() && view.Data().size() >= ktr::sndmsg::kRecordSize); }
};

// What the conversation sends for the routes it was given, read back as the
// service reads it.
void SendAndReadBack(SenderContext& ctx, bool answerWanted, int pass) {
  SndMsgRec& rec = ctx.Record.Rec();
  SndmBuildInput in;
  in.destinations = ctx.Routes.Entries;
  in.replyDest = ctx.Routes.ReplyDest;
  in.answerWanted = answerWanted;
  in.number = rec.Word(Ofs::ErrKind);
  if (answerWanted) in.pattern = ChooseButtonPattern(rec);
  in.text = BuildMessageText(ctx.Record, in.number, pass);
  std::vector<BYTE> message;
  const int built = BuildSndmRequest(ctx.Record, ctx.Params, in, message);
  FUZZ_CHECK(built == 0 || built == -1 || built == -2);
  if (built != 0) return;
  FUZZ_CHECK(message.size() <= kSndmMessageLimit);
  const auto h = ktr::msg::DecodeMslotHeader(message);
  FUZZ_CHECK(h && ktr::msg::IsWellFormed(*h, message.size()) && h->total == message.size());
  const auto request =
      ktr::msg::DecodeSndmPayload(std::span<const BYTE>(message).subspan(ktr::msg::kMslotHeaderSize));
  FUZZ_CHECK(request);
  FUZZ_CHECK(!request->routing.destinations.empty());
  FUZZ_CHECK(request->routing.destinations.size() <= in.destinations.size());
  FUZZ_CHECK(request->routing.replyDestination <= request->routing.destinations.size());
}

int Notice(SenderContext& ctx, int pass) {
  SendAndReadBack(ctx, false, pass);
  return Result::Ok;
}

int Reply(SenderContext& ctx) {
  SendAndReadBack(ctx, true, 1);
  return Result::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = ktr::fuzz::Lasting<World>();
  ktr::fuzz::Input in(data, size);
  const SenderKind kind = in.U8() % 2 ? SenderKind::Sv : SenderKind::Wa;
  const auto bytes = in.Bytes(ktr::sndmsg::kRecordSize);
  std::byte* record = w.view.Data().data();
  std::memset(record, 0, ktr::sndmsg::kRecordSize);
  std::memcpy(record, bytes.data(), bytes.size());

  std::string program = kind == SenderKind::Sv ? "ktrsndsv" : "ktrsndwa";
  std::string argument = kThread;
  char* argv[] = {program.data(), argument.data(), nullptr};
  const int result = RunSender(2, argv, kind, SenderFlows{&Notice, &Reply});
  const auto& rec = *reinterpret_cast<const SndMsgRec*>(record);
  FUZZ_CHECK(result == Result::Ok || (result >= 30 && result <= 74));
  FUZZ_CHECK(rec.Int(Ofs::SndResult) == result);
  return 0;
}
