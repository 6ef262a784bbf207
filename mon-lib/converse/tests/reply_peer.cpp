// A stand-in sender for the monitor's tests. Installed under the sender
// names, it opens the shared record of the thread id given as its last
// argument, keeps a copy of it in "convpeer.rec" and its process id in
// "convpeer.pid" of the system root, and
// answers with the next reply of KTR_CONVPEER_REPLIES (a comma
// list of reply codes; the last one repeats; "10005:Name" also names a
// printer in the reply's changed-address field; "10005@7" (or "10005@7/2")
// leaves restart page 7 (counted by page kind 2) in the reply; "10009!61" posts
// result 61 with the reply, as a sender that ended with a failure before its
// first result was looked at). Which reply is next is counted
// in the file "convpeer.count" of the system root. A reply of 0 posts the
// letter 'J' and keeps the message up until the cancel program (this same
// program under a cancel program's name, which clears MsgId) withdraws it;
// it ends by itself after ten minutes at the latest. Once its letter or reply
// is in the record it counts itself in "convpeer.posted". The message
// numbers it was given are appended to "convpeer.messages", one a line.
// Under a cancel program's name it puts its process id into
// "convpeer.cancel.pid" before it acts. KTR_CONVPEER_DELAY_MS makes it take
// that many milliseconds before it answers, as a sender on a loaded machine
// does.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/codepage.h"
#include "platform/base/root.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 90;
  ktr::FileMapping mapping = ktr::FileMapping::Open(ktr::sndmsg::kMapNamePrefix + std::string(argv[argc - 1]),
                                                    ktr::MapAccess::Write);
  if (!mapping.Valid()) return 91;
  ktr::MappedView view = mapping.Map(ktr::MapAccess::Write);
  if (!view.Valid()) return 92;
  auto& rec = *reinterpret_cast<ktr::sndmsg::SndMsgRec*>(view.Data().data());

  std::string self = argv[0];
  self = self.substr(self.find_last_of('/') + 1);
  if (self.rfind("ktrcan", 0) == 0) {
    std::ofstream(ktr::SystemRoot() / "convpeer.cancel.pid", std::ios::trunc) << GetCurrentProcessId();
    rec.SetInt(ktr::sndmsg::Ofs::MsgId, 0);
    return 0;
  }
  if (const char* delay = std::getenv("KTR_CONVPEER_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(delay, nullptr, 10)));

  // What the sender was given, for the test to look at.
  {
    std::ofstream copy(ktr::SystemRoot() / "convpeer.rec", std::ios::binary | std::ios::trunc);
    copy.write(reinterpret_cast<const char*>(rec.Bytes), sizeof rec.Bytes);
  }

  {
    std::ofstream pid(ktr::SystemRoot() / "convpeer.pid", std::ios::trunc);
    pid << GetCurrentProcessId();
  }
  std::ofstream(ktr::SystemRoot() / "convpeer.messages", std::ios::app)
      << rec.Word(ktr::sndmsg::Ofs::ErrKind) << '\n';

  const char* list = std::getenv("KTR_CONVPEER_REPLIES");
  std::vector<std::string> replies;
  std::stringstream in(list ? list : "10000");
  for (std::string item; std::getline(in, item, ',');) replies.push_back(item);
  if (replies.empty()) replies.push_back("10000");

  const auto counter = ktr::SystemRoot() / "convpeer.count";
  std::size_t n = 0;
  {
    std::ifstream c(counter);
    c >> n;
  }
  {
    std::ofstream c(counter, std::ios::trunc);
    c << n + 1;
  }
  const auto posted = [] {
    const auto file = ktr::SystemRoot() / "convpeer.posted";
    std::size_t count = 0;
    std::ifstream(file) >> count;
    std::ofstream(file, std::ios::trunc) << count + 1;
  };
  const std::string& item = replies[std::min(n, replies.size() - 1)];
  const unsigned long reply = std::strtoul(item.c_str(), nullptr, 10);
  if (const std::size_t colon = item.find(':'); colon != std::string::npos)
    rec.SetText(ktr::sndmsg::Ofs::ChgAddress, ktr::sndmsg::Width::ChgAddress,
                ktr::Utf8ToWide(item.substr(colon + 1)));
  if (const std::size_t at = item.find('@'); at != std::string::npos) {
    char* end = nullptr;
    rec.SetWord(ktr::sndmsg::Ofs::RestartPage,
                static_cast<std::uint32_t>(std::strtoul(item.c_str() + at + 1, &end, 10)));
    rec.SetWord(ktr::sndmsg::Ofs::PageKind, *end == '/' ? static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 10)) : 1);
  }
  if (reply == 0) {
    rec.SetInt(ktr::sndmsg::Ofs::MsgId, 77);
    rec.SetInt(ktr::sndmsg::Ofs::SndResult, 74);
    posted();
    for (int i = 0; i < 12000 && rec.Int(ktr::sndmsg::Ofs::MsgId) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  rec.SetWord(ktr::sndmsg::Ofs::DeliveryState, 0);
  rec.SetWord(ktr::sndmsg::Ofs::Reply, static_cast<std::uint32_t>(reply));
  const std::size_t bang = item.find('!');
  rec.SetInt(ktr::sndmsg::Ofs::SndResult,
             bang == std::string::npos ? 0 : static_cast<std::int32_t>(std::strtol(item.c_str() + bang + 1, nullptr, 10)));
  posted();
  return 0;
}
