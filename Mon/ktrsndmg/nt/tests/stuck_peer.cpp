// A stand-in sender or cancel program for the monitor's tests. Installed
// under a sender's or cancel program's name, it opens the shared record of
// the thread id given as its last argument, writes "<name> <arguments>" into
// the record's message text, and then does what KTR_SNDPEER_MODE says:
//   exit:<n>   ends with exit code n
//   post:<n>   posts n as the sender's result and keeps running
//   stuck      keeps running and says nothing
// A peer that keeps running ends by itself after ten minutes at the latest.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/ipc/file_mapping.h"

int main(int argc, char** argv) {
  if (argc < 2) return 90;
  const char* mode = std::getenv("KTR_SNDPEER_MODE");
  const std::string m = mode ? mode : "exit:0";
  ktr::FileMapping mapping = ktr::FileMapping::Open(ktr::sndmsg::kMapNamePrefix + std::string(argv[argc - 1]),
                                                    ktr::MapAccess::Write);
  if (!mapping.Valid()) return 91;
  ktr::MappedView view = mapping.Map(ktr::MapAccess::Write);
  if (!view.Valid()) return 92;
  auto& rec = *reinterpret_cast<ktr::sndmsg::SndMsgRec*>(view.Data().data());
  std::string self = argv[0];
  self = self.substr(self.find_last_of('/') + 1);
  for (int i = 1; i < argc; ++i) self += std::string(" ") + argv[i];
  rec.Clear(ktr::sndmsg::Ofs::MsgText, ktr::sndmsg::Width::MsgText);
  std::memcpy(rec.Bytes + ktr::sndmsg::Ofs::MsgText, self.data(), std::min<std::size_t>(self.size(), 2047));
  if (m.rfind("exit:", 0) == 0) return std::atoi(m.c_str() + 5);
  if (m.rfind("post:", 0) == 0) rec.SetInt(ktr::sndmsg::Ofs::SndResult, std::atoi(m.c_str() + 5));
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 93;
}
