// The fault table: printer and network faults at scripted points of a job
// (a paper out, a dropped connection, a printer that stops answering), each
// for three jobs (27 bytes, twelve pages of form feeds, 5 MB) and with or
// without the automatic retry of message 3020. The cases, the simulator's
// script of each and the port settings and operator answers it needs are
// plain data, so that every port kind's test runs the same table against
// its own monitor: after the job, every page of the job must have reached
// paper in order (CheckPrinted) and the spooler job must have ended printed.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/types.h"
#include "tests/page_check.h"

namespace ktr::faulttable {

enum class JobKind { Small, FormFeeds, Large };

enum class Fault {
  PaperOutClearsByItself,
  PaperOutClearedByTheOperator,
  DropAtFirstRequest,
  DropAtWrite,
  DropAtTerm,
  SilenceAtFirstRequest,
  SilenceAtWrite,
  SilenceAtTerm,
};

struct FaultCase {
  Fault fault;
  JobKind job;
  bool autoRetry;  // the automatic retry of message 3020 answers in place of the operator
};

// Printable text of `n` bytes that a shifted or repeated piece cannot match
// by chance (the same text every run).
inline std::string Text(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('A' + (x >> 16) % 26);
  }
  return s;
}

// The job's data: pages end at form feeds.
inline std::string JobData(JobKind kind) {
  switch (kind) {
    case JobKind::Small:
      return "Twenty-seven bytes of text.";
    case JobKind::FormFeeds: {
      std::string data;
      for (int page = 0; page < 12; ++page) data += Text(500 + 250 * page) + "\f";
      return data;
    }
    case JobKind::Large: {
      std::string data;
      const std::string page = Text(20479);
      for (int n = 0; n < 256; ++n) {
        data += std::to_string(n);
        data += page.substr(std::to_string(n).size());
        data += "\f";
      }
      return data;
    }
  }
  return {};
}

inline const char* KindName(JobKind kind) {
  switch (kind) {
    case JobKind::Small: return "small";
    case JobKind::FormFeeds: return "formfeeds";
    case JobKind::Large: return "large";
  }
  return "?";
}

inline const char* FaultName(Fault f) {
  switch (f) {
    case Fault::PaperOutClearsByItself: return "PaperOutClearsByItself";
    case Fault::PaperOutClearedByTheOperator: return "PaperOutClearedByTheOperator";
    case Fault::DropAtFirstRequest: return "DropAtFirstRequest";
    case Fault::DropAtWrite: return "DropAtWrite";
    case Fault::DropAtTerm: return "DropAtTerm";
    case Fault::SilenceAtFirstRequest: return "SilenceAtFirstRequest";
    case Fault::SilenceAtWrite: return "SilenceAtWrite";
    case Fault::SilenceAtTerm: return "SilenceAtTerm";
  }
  return "?";
}

inline void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << FaultName(c.fault) << "_" << KindName(c.job) << (c.autoRetry ? "_autoretry" : "");
}

// The printer's buffer: the job's data go in blocks of its size less 128.
inline int BufferSize(JobKind kind) { return kind == JobKind::Large ? 32768 : 4096; }

// The WRT that is somewhere in the middle of the job's data.
inline int MiddleWrite(JobKind kind) {
  switch (kind) {
    case JobKind::Small: return 1;
    case JobKind::FormFeeds: return 3;
    case JobKind::Large: return 80;
  }
  return 1;
}

// What a case asks of the test: the simulator's fault lines (behind the
// kind's own model and buffer lines), the operator's answers (the reply
// peer's list: "0" nobody answers), the port's settings, a receive time-out
// when the printer falls silent, and whether the monitor's clock is the
// test's (it moves only when the monitor waits).
struct FaultSetup {
  std::string script;
  const char* replies = "10000";
  std::vector<std::pair<std::u16string, DWORD>> portNumbers;
  std::vector<std::pair<std::u16string, std::u16string>> portTexts;
  std::u16string resetTime;  // empty: the port's default
  bool testClock = false;
};

// The monitor's clock for the cases that ask for it: it moves only when the
// monitor waits. Each wait gives the sender processes and the simulator a
// little real time; the waits for a sender to post give more.
class FaultClock {
 public:
  void Use() {
    clock_ = std::make_unique<ktr::ManualClock>(1000, 0);
    scope_ = std::make_unique<ktr::ScopedTestClock>(*clock_);
    clock_->SetSleepHook([](DWORD ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms == 300 ? 20 : 1));
    });
  }
  void Reset() {
    scope_.reset();
    clock_.reset();
  }

 private:
  std::unique_ptr<ktr::ManualClock> clock_;
  std::unique_ptr<ktr::ScopedTestClock> scope_;
};

inline FaultSetup SetupFor(const FaultCase& c) {
  FaultSetup s;
  const std::string mid = std::to_string(MiddleWrite(c.job));
  switch (c.fault) {
    case Fault::PaperOutClearsByItself:
      // Nobody answers: the message stays up until the printer is well.
      s.script = "at WRT#" + mid + " paper-out for 3\n";
      s.replies = "0";
      break;
    case Fault::PaperOutClearedByTheOperator:
      // The operator loads paper and answers; the port does not retry by
      // itself when the printer says the job's data are to be purged.
      s.script = "at WRT#" + mid + " paper-out until ICTL/INIT\n";
      s.portNumbers = {{u"ExAutoRetry", 2}, {u"ExAutoRetryPurge", 1}};
      break;
    case Fault::DropAtFirstRequest: s.script = "at ASGN#1 drop\n"; break;
    case Fault::DropAtWrite: s.script = "at WRT#" + mid + " drop\n"; break;
    case Fault::DropAtTerm: s.script = "at ICTL/TERM#1 drop\n"; break;
    case Fault::SilenceAtFirstRequest: s.script = "at ASGN#1 silence\n"; break;
    case Fault::SilenceAtWrite: s.script = "at WRT#" + mid + " silence\n"; break;
    case Fault::SilenceAtTerm: s.script = "at ICTL/TERM#1 silence\n"; break;
  }
  const bool silent = c.fault == Fault::SilenceAtFirstRequest || c.fault == Fault::SilenceAtWrite ||
                      c.fault == Fault::SilenceAtTerm;
  if (silent) s.resetTime = u"60";
  if (c.autoRetry) {
    // Message 3020 stays up (nobody answers) until the automatic continue.
    s.replies = "0";
    s.portNumbers.push_back({u"ExAutoRetry3020", 1});
    s.portTexts.push_back({u"ExAutoRetry3020Interval", u"20"});
  }
  s.testClock = silent || c.autoRetry;
  return s;
}

// Every case of the table.
inline std::vector<FaultCase> AllCases() {
  std::vector<FaultCase> cases;
  for (JobKind job : {JobKind::Small, JobKind::FormFeeds, JobKind::Large}) {
    for (Fault f : {Fault::PaperOutClearsByItself, Fault::PaperOutClearedByTheOperator})
      cases.push_back({f, job, false});
    for (Fault f : {Fault::DropAtFirstRequest, Fault::DropAtWrite, Fault::DropAtTerm, Fault::SilenceAtFirstRequest,
                    Fault::SilenceAtWrite, Fault::SilenceAtTerm})
      for (bool autoRetry : {false, true}) cases.push_back({f, job, autoRetry});
  }
  return cases;
}

}  // namespace ktr::faulttable
