// What ktrprint reads of the spooler beside its client functions: the
// daemon's process while it holds the lock of its root (also while it is
// ending and answers no more), and why a job waits: the operator message a
// port monitor in the daemon has up for the job (its number and text, from
// the sender message record the monitor shares with its sender), else the
// last event the system's programs reported about the job.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/message_file.h"
#include "platform/spooler/winspool.h"

namespace ktr::spooler::tool {

// The process id of the root's spooler daemon while it holds its lock (also
// while it is ending and no longer answers); nullopt when none runs.
std::optional<unsigned> DaemonProcess();

class JobReasons {
 public:
  // Looks once at what the jobs of the listing can be waiting for.
  explicit JobReasons(const std::vector<const JOB_INFO_2W*>& jobs);
  // "operator message 3010 waiting: <text>", "last event 2000 (error) ...:
  // <the event's text>";
  // empty when nothing is known.
  std::string Of(const JOB_INFO_2W& job) const;

 private:
  struct Message {
    DWORD number = 0;
    std::string text;
  };
  std::map<DWORD, Message> messages_;  // by job id
  std::vector<eventlog::Record> events_;
  mutable eventlog::EventTexts texts_;  // what each event's source says of it
};

}  // namespace ktr::spooler::tool
