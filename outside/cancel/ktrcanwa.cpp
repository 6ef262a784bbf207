// Stand-in for the cancel program ktrcanwa that a monitor starts for a
// message that went to a message service:
//
//   ktrcanwa <message id> <monitor thread id>
//
// It asks the sender of that thread to withdraw the message: it creates its
// mailslot "\\.\mailslot\zt4kktr\<thread id>.can", writes the cancel request
// (code 0xF000, class 63 to 48, no payload) into the sender's inbox
// "\\.\mailslot\zt4kktr\<thread id>.snd", and waits for the sender's answer
// (code 0xF001: argument 0 withdrawn; 1 with a u32 detail: too late or failed).
//
// Settings [ktrcanwa] in <root>/outside/ktrcanwa.ini:
//   WaitMs  how long the answer is waited for (default 60000)
//   Exit    the exit code, when set; otherwise by the outcome:
//           0 withdrawn, 1 the sender answered otherwise, 2 no answer came,
//           3 no sender inbox, 4 bad arguments (nothing is asked)
// Log line: "ktrcanwa  <message id>  <thread id>  <answer argument>  <detail>  <exit code>"
// ("-" for an answer that did not come).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "outside/common/standin.h"
#include "platform/base/byte_order.h"
#include "platform/ipc/mailslot.h"
#include "platform/base/usage.h"

namespace {

constexpr char kProgram[] = "ktrcanwa";
constexpr int kWithdrawn = 0;
constexpr int kNotWithdrawn = 1;
constexpr int kNoAnswer = 2;
constexpr int kNoSender = 3;
constexpr int kBadArguments = 4;

bool IsNumber(std::string_view s, bool sign) {
  if (sign && !s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int Finish(const char* id, const char* tid, const std::string& argument, const std::string& detail, int outcome) {
  const int exitCode = ktr::outside::SettingInt(kProgram, "Exit", outcome);
  ktr::outside::LogCall(kProgram, {"ktrcanwa", id, tid, argument, detail, std::to_string(exitCode)});
  return exitCode;
}

}  // namespace

constexpr ktr::Usage kUsage("ktrcanwa",
                            "usage: ktrcanwa <message id> <monitor thread id>\n"
                            "Stand-in of the cancel program of a message service's message: asks the sender of "
                            "that thread to\nwithdraw it through its mailslots. Exit: 0 withdrawn, 1 not, 2 no "
                            "answer, 3 no sender, 4 bad arguments.\n");

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc < 3 || !IsNumber(argv[1], true) || !IsNumber(argv[2], false)) {
    ktr::outside::LogCall(kProgram, {"ktrcanwa", argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "", "-", "-",
                                     std::to_string(kBadArguments)});
    if (argc < 3) kUsage.Bad("two decimal numbers are needed");
    else kUsage.Bad("not a decimal number", IsNumber(argv[1], true) ? argv[2] : argv[1]);
    return kBadArguments;
  }
  const char* id = argv[1];
  const char* tid = argv[2];
  const std::string base = std::string("\\\\.\\mailslot\\zt4kktr\\") + tid;
  const DWORD waitMs = static_cast<DWORD>(ktr::outside::SettingInt(kProgram, "WaitMs", 60000));

  ktr::MailslotReader own;
  if (own.Create(base + ".can", 0, waitMs) != 0) return Finish(id, tid, "-", "-", kNoSender);
  ktr::MailslotWriter inbox;
  if (inbox.Open(base + ".snd") != 0) return Finish(id, tid, "-", "-", kNoSender);
  using ktr::msg::MslotClass;
  using ktr::msg::MslotCode;
  const auto request = ktr::msg::BuildMslotMessage(static_cast<WORD>(MslotCode::CancelRequest), 0,
                                                   static_cast<WORD>(MslotClass::CANMG),
                                                   static_cast<WORD>(MslotClass::SNDMG), {});
  if (!request || inbox.Write(std::as_bytes(std::span(*request))) != 0) return Finish(id, tid, "-", "-", kNoSender);

  std::vector<std::byte> buffer(4096);
  for (;;) {
    DWORD got = 0;
    if (own.Read(buffer, got) != 0) return Finish(id, tid, "-", "-", kNoAnswer);
    const auto bytes = std::span(reinterpret_cast<const BYTE*>(buffer.data()), got);
    const auto h = ktr::msg::DecodeMslotHeader(bytes);
    if (!h || !ktr::msg::IsWellFormed(*h, got) || h->code != static_cast<WORD>(MslotCode::CancelAnswer)) continue;
    const DWORD detail = h->payloadLength >= 4 ? ktr::bytes::GetLe32(bytes.data() + 16) : 0;
    return Finish(id, tid, std::to_string(h->argument), std::to_string(static_cast<int>(detail)),
                  h->argument == 0 ? kWithdrawn : kNotWithdrawn);
  }
}
