// The spooler itself: the monitors it has loaded, its printers with their
// job queues (kept in files below <root>/spool), one worker thread a printer
// that sends each job through its port's monitor, and the operations behind
// the client functions. One engine runs in the spooler daemon's process;
// the client functions in that process call it directly, the daemon's
// socket server calls it for the other processes.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/records.h"

namespace ktr::spooler {

// A job's data go to its port's monitor in pieces of this size (the last one
// shorter): large, so that what a monitor does for each WritePort call (its
// trace records, its job lookups) weighs little against the data. A job that
// is still being spooled is sent once its first piece is in (unless its
// printer waits for whole jobs), and each further piece once it is whole or
// the last.
inline constexpr std::size_t kJobPiece = 1024 * 1024;

// Who asks. In the daemon's own process the caller is the spooler itself.
struct Caller {
  unsigned uid = 0;
  bool admin = false;
  bool remote = false;  // another process, through the socket
  static Caller Self();
};
// An administrator: root, or the account the spooler runs as.
bool IsAdministratorUid(unsigned uid);

enum class HandleKind { Server, Printer, XcvMonitor, XcvPort };

struct EngineHandle {
  HandleKind kind = HandleKind::Server;
  std::u16string name;  // printer, monitor or port name
  ACCESS_MASK granted = 0;
  Caller caller;
  LoadedMonitor* monitor = nullptr;  // Xcv handles
  HANDLE hXcv = nullptr;
  DWORD docJob = 0;  // the job this handle is submitting (StartDocPrinter..EndDocPrinter)
  UniqueFd docFile;  // its data file, written through: what a write acknowledges is in the file
  bool closed = false;
  std::mutex mu;  // one call at a time on a handle
};
using HandlePtr = std::shared_ptr<EngineHandle>;

class Engine {
 public:
  struct Options {
    BOOL bLocal = TRUE;  // FALSE: the monitors are told they run on a clustered spooler
  };

  // Loads the registered monitors, the printers and the queued jobs and
  // starts the printers' workers; the engine becomes this process's spooler.
  static std::unique_ptr<Engine> Start(const Options& options, DWORD& error);
  // The engine running in this process, or null.
  static Engine* Local();
  ~Engine();  // Stop()
  // Ends the workers (a job being sent is left queued to be sent again from
  // its start), closes the open ports and shuts the monitors down.
  void Stop();

  DWORD Open(std::u16string_view name, const PRINTER_DEFAULTSW* defaults, const Caller& caller,
             HandlePtr& out);
  DWORD Close(const HandlePtr& h);
  DWORD XcvData(const HandlePtr& h, std::u16string_view command, std::span<BYTE> input,
                std::span<BYTE> output, DWORD& needed, DWORD& status);
  DWORD GetPrinter(const HandlePtr& h, PrinterView& out);
  DWORD EnumPrinters(DWORD flags, const std::u16string* name, std::vector<PrinterView>& out);
  DWORD EnumPorts(const std::u16string* server, std::vector<PortView>& out);
  DWORD GetJob(const HandlePtr& h, DWORD jobId, JobView& out);
  DWORD EnumJobs(const HandlePtr& h, DWORD first, DWORD count, std::vector<JobView>& out);
  DWORD SetJob(const HandlePtr& h, DWORD jobId, const JobChange* change, DWORD command);
  DWORD AddPrinter(const std::u16string* server, const PrinterView& printer, const Caller& caller,
                   HandlePtr& out);
  DWORD DeletePrinter(const HandlePtr& h);
  DWORD StartDoc(const HandlePtr& h, std::u16string_view document, std::u16string_view datatype,
                 DWORD& jobId);
  DWORD Write(const HandlePtr& h, std::span<const BYTE> data, DWORD& written);
  DWORD EndDoc(const HandlePtr& h);
  DWORD AddMonitor(std::u16string_view name, std::u16string_view library, const Caller& caller);

  // From the moment Stop begins (SpoolerStopping).
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Changes (from 1 on) whenever a job changes; see JobChangeStamp.
  std::uint64_t ChangeStamp() const { return changes_.load(std::memory_order_acquire); }
  // Waits at most `timeoutMs` until ChangeStamp's low 32 bits are no longer
  // `seen` (or the engine stops); those bits then.
  DWORD WaitForChange(DWORD seen, DWORD timeoutMs);

  // Where the spooler keeps its files: <root>/spool and <root>/spool/PRINTERS.
  static std::filesystem::path SpoolDir();
  static std::filesystem::path JobDir();
  // The id the next job of the root gets, as its spooler noted it last (1
  // while no job was ever submitted); nullopt when the note cannot be read.
  static std::optional<DWORD> NotedNextJobId();
  // Where a job whose files cannot be trusted (and a damaged printer list)
  // are moved at start: <root>/spool/DAMAGED.
  static std::filesystem::path DamagedDir();

 private:
  // Spooling: its data are still coming and it is not being sent (on a
  // printer that prints while spooling it is sent once a first piece is in).
  enum class JobState : DWORD { Spooling = 0, Queued = 1, Printing = 2, Despooled = 3, Kept = 4 };
  struct Job {
    DWORD id = 0;
    std::u16string printer;  // the printer's name as created
    std::u16string document, datatype, user, machine, statusText;
    unsigned uid = 0;
    DWORD status = 0;
    DWORD priority = DEF_PRIORITY;
    DWORD totalPages = 0, pagesPrinted = 0;
    ULONGLONG size = 0;   // bytes in its data file
    bool spooled = false;  // its submission has ended: no more data come (until then JOB_STATUS_SPOOLING)
    SYSTEMTIME submitted{};
    ULONGLONG order = 0;
    JobState state = JobState::Spooling;
    bool controlPending = false;  // waiting for the monitor's "sent to printer"
    bool abort = false;           // the worker must stop sending this job
    DWORD deleteCommand = 0;      // the command that is deleting it (cancel or delete)
    // Its port has sent it to the printer and then taken it out of the queue
    // (a monitor's end of a job): it goes when its run ends, as printed.
    bool leaving = false;
    ULONGLONG sent = 0;           // bytes handed to the port in this run
    ULONGLONG retryAt = 0;        // steady ms before which the job is not tried again
    ULONGLONG printStart = 0;
    DWORD timeMs = 0;
  };
  struct Printer {
    PrinterView view;  // name, port, driver, comment, location, datatype, attributes, priority, status
    std::thread worker;
    bool stop = false;
    bool finished = false;
  };
  struct Port {
    std::u16string name;
    LoadedMonitor* monitor = nullptr;
    HANDLE hPort = nullptr;
    bool open = false;
    std::mutex run;  // held while a job goes through the port
  };

  Engine() = default;
  DWORD LoadMonitors();
  void LoadState();
  void SavePrinters();  // mu_ held
  void SaveJob(const Job& job);  // mu_ held
  void RemoveJobFiles(DWORD id);
  void SaveNextJobId();  // mu_ held
  static std::filesystem::path NextJobIdFile();
  void StartWorker(Printer& p);  // mu_ held
  void WorkerLoop(Printer* p);
  Job* NextJob(Printer& p, ULONGLONG now, ULONGLONG& wakeAt);  // mu_ held
  // Where a job goes after a run that did not send it whole: queued again,
  // or back to spooling while its data still come.
  void Requeue(Job& job);  // mu_ held
  // A submission that ends without EndDocPrinter (its handle closed, its data
  // file failed): the job goes, at once or when its run through the port ends.
  void AbandonSubmission(Job& job);  // mu_ held
  void RunJob(Printer* p, DWORD jobId);
  // After a fault the job is queued again with an error, to be tried later.
  void FailJob(DWORD jobId);
  // After a monitor's function threw: the port is closed (behind the
  // barrier) and opened afresh for the next job.
  void CloseFaultedPort(Port& port, bool faulted);
  void FinishDespool(Job& job, bool keep);  // mu_ held
  void CompleteJob(Job& job);               // mu_ held
  void RemoveJob(DWORD id);                 // mu_ held
  JobView ViewOf(const Job& job) const;     // mu_ held
  PrinterView ViewOf(const Printer& p) const;  // mu_ held
  Printer* FindPrinter(std::u16string_view name);  // mu_ held
  std::vector<LoadedMonitor*> Monitors();
  LoadedMonitor* FindMonitor(std::u16string_view name);
  LoadedMonitor* MonitorOfPort(std::u16string_view port, std::u16string* exactName = nullptr);
  std::shared_ptr<Port> PortFor(std::u16string_view name);
  void ClosePortIfUnused(const std::u16string& port);
  // The printers that print to the port (also those being deleted).
  std::vector<std::u16string> PrintersOfPort(std::u16string_view port);
  void ReapRetired();  // mu_ held
  bool IsLocalServer(std::u16string_view server) const;
  std::u16string MachineName() const;

  Options options_;
  std::mutex monitorsMu_;
  std::vector<std::unique_ptr<LoadedMonitor>> monitors_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::u16string, std::unique_ptr<Printer>> printers_;  // key: lower-case name
  std::vector<std::unique_ptr<Printer>> retired_;
  std::map<DWORD, Job> jobs_;
  DWORD nextJobId_ = 1;
  ULONGLONG nextOrder_ = 1;
  std::atomic<bool> stopping_{false};  // written under mu_
  bool stopped_ = false;
  std::atomic<std::uint64_t> changes_{1};
  // WaitForChange's waiters are woken by every change.
  std::mutex changeMu_;
  std::condition_variable changeCv_;
  void Changed() {
    changes_.fetch_add(1, std::memory_order_acq_rel);
    // Taken so that a waiter between its look at the count and its wait
    // cannot miss the wake-up.
    { std::lock_guard lock(changeMu_); }
    changeCv_.notify_all();
  }

  std::mutex portsMu_;
  std::map<std::u16string, std::shared_ptr<Port>> ports_;  // key: lower-case name

  std::u16string hostName_;
};

}  // namespace ktr::spooler
