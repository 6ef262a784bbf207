// The spooler's client functions. In the spooler daemon's own process (where
// the monitors run) they act on the daemon's printers and queues directly;
// in any other process they reach the daemon over its local socket. Failures
// set the thread's last error as the Windows functions do (1801 for an
// unknown printer or port, 87 for an unknown job, 122 with the needed size
// for a short buffer, 124 for a level that is not offered; 1722 when no
// daemon answers, 1723 when it stayed too busy to take this process as a
// client for as long as the functions try again, kBusyRetryBound).
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/spooler/winspool.h"

extern "C" {

// Printer names: a printer's name, or "[\\server\],XcvMonitor <monitor>" and
// "[\\server\],XcvPort <port>" for a monitor's configuration interface.
// A null name opens the local server itself.
BOOL OpenPrinterW(LPWSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSW pDefault);
BOOL ClosePrinter(HANDLE hPrinter);
// The ANSI forms: names and texts in code page 932.
BOOL OpenPrinterA(LPSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSA pDefault);
BOOL GetPrinterA(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded);

BOOL XcvDataW(HANDLE hXcv, PCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData,
              PBYTE pOutputData, DWORD cbOutputData, PDWORD pcbOutputNeeded, PDWORD pdwStatus);

BOOL GetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded);
BOOL EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                   LPDWORD pcbNeeded, LPDWORD pcReturned);
BOOL EnumPortsW(LPWSTR pName, DWORD Level, LPBYTE pPort, DWORD cbBuf, LPDWORD pcbNeeded,
                LPDWORD pcReturned);

BOOL GetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD cbBuf,
             LPDWORD pcbNeeded);
// With a Command, pJob is not read. Without one (0), level 1 or 2 sets the
// document name, status text, device-state status bits, priority, position,
// total pages and pages printed.
BOOL SetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD Command);
// Jobs of a printer in queue order, from the FirstJob-th (0-based), at most NoJobs.
BOOL EnumJobsW(HANDLE hPrinter, DWORD FirstJob, DWORD NoJobs, DWORD Level, LPBYTE pJob,
               DWORD cbBuf, LPDWORD pcbNeeded, LPDWORD pcReturned);

// Level 2 (PRINTER_INFO_2W): name, port, driver, comment, location,
// datatype, attributes. Gives an open handle with all access.
HANDLE AddPrinterW(LPWSTR pName, DWORD Level, LPBYTE pPrinter);
BOOL DeletePrinter(HANDLE hPrinter);

// Registers a monitor (level 2: name and library) and loads it at once.
BOOL AddMonitorW(LPWSTR pName, DWORD Level, LPBYTE pMonitors);

// Submitting a job: the result of StartDocPrinterW is the job id (0 on failure).
DWORD StartDocPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pDocInfo);
BOOL WritePrinter(HANDLE hPrinter, LPVOID pBuf, DWORD cbBuf, LPDWORD pcWritten);
BOOL EndDocPrinter(HANDLE hPrinter);

// Identity of the calling thread inside the spooler: while the spooler calls
// a monitor for a client it acts as that client; RevertToPrinterSelf returns
// to the spooler's own identity and gives a token for the client's (null
// when the thread was not acting for a client), ImpersonatePrinterClient
// takes that token back (and releases it).
HANDLE RevertToPrinterSelf();
BOOL ImpersonatePrinterClient(HANDLE hToken);

}  // extern "C"

namespace ktr::spooler {

// Whom the calling thread acts as.
struct ThreadIdentity {
  bool impersonating = false;  // acting for a client
  unsigned clientUid = 0;      // that client's user id (when impersonating)
};
ThreadIdentity CurrentIdentity();

// One entry of the process's identity trace, in call order.
struct IdentityEvent {
  std::string what;  // "RevertToPrinterSelf", "ImpersonatePrinterClient", or a
                     // registry function the spooler ran for a monitor ("CreateKey", ...)
  bool asSelf = false;  // the thread's identity when it ran (for registry functions:
                        // the identity at the call; for the two switches: the one after)
  unsigned clientUid = 0;
  unsigned threadId = 0;  // the calling thread (Linux thread id)
};
// The trace of this process. A process started with KTR_SPOOLER_IDENTITY_LOG
// set (the daemon, for tests of the monitors it runs) also appends each entry
// to that file as a line "<what> self|client uid=<n> thread=<n>".
std::vector<IdentityEvent> IdentityTrace();
// A number that changes whenever a job of the spooler running in this
// process changes (its status, its place, its leaving the queue): a monitor
// in the spooler's process reads a job's status again only when it changed.
// 0 when no spooler runs in this process (every read then asks).
std::uint64_t JobChangeStamp();

// Waits at most `timeoutMs` (10 s at most) until a job of the spooler changes
// after the change numbered `stamp` (0: answers at once), and puts the
// number of the latest change into `stamp`: a program that follows a job
// reads it again when it changed, not on a clock. `printer` is any open
// handle. ERROR_SUCCESS when something changed, WAIT_TIMEOUT (258) when
// nothing did, else the failure (ERROR_INVALID_PARAMETER from a daemon that
// does not offer the wait). The process's other calls to the daemon take
// their turn after it (one connection): keep the bound short.
DWORD WaitForJobChange(HANDLE printer, DWORD& stamp, DWORD timeoutMs);

// A daemon that serves as many clients as it takes answers a new
// connection "busy" (RPC_S_SERVER_TOO_BUSY): the call is tried again on a new
// connection, more slowly each time, for at most this long before it fails
// with that error.
inline constexpr std::chrono::seconds kBusyRetryBound{60};
// Called once by a call that has met a busy daemon and goes on trying, so
// that a program can tell its user why it waits (null: nothing is called).
// The argument is kBusyRetryBound in seconds.
void SetBusyNotice(void (*notice)(unsigned boundSeconds));
// Busy answers this process has met (the tries made again), for the bench.
std::uint64_t BusyAnswers();

// For the tool and the tests, from a process other than the daemon's.
bool SpoolerRunning();     // the daemon answers on its socket
BOOL ShutdownSpooler();    // asks it to stop (administrators only; last error otherwise)
void ClearIdentityTrace();

// Runs the calling thread as the given client until the guard goes: the
// spooler wraps its calls into a monitor made for a client in one of these.
// Runs as the spooler itself for the scope's life and gives the client's
// identity back afterwards (the pairing the monitors use around registry,
// event-log, file and process work).
class PrinterSelfScope {
 public:
  PrinterSelfScope() : token_(RevertToPrinterSelf()) {}
  ~PrinterSelfScope() {
    if (token_) ImpersonatePrinterClient(token_);
  }
  PrinterSelfScope(const PrinterSelfScope&) = delete;
  PrinterSelfScope& operator=(const PrinterSelfScope&) = delete;

 private:
  HANDLE token_;
};

class ClientScope {
 public:
  explicit ClientScope(unsigned clientUid);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  ThreadIdentity saved_;
};

}  // namespace ktr::spooler
