// The GR port kind engine's join to the monitor library: the kind callback,
// the GR part of the port entry and of the job block, and the job workers.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "mon-lib/conn/conn.h"
#include "mon-lib/monitor.h"

namespace ktr::gr {

using ktr::mon::PortInfo;

// The GR part of the port entry (right behind the library's fields).
struct GrPortPart {
  std::byte PcodeCopy[72];  // first: the library's changed-address reader fills it
  std::byte SavedPrinterCode[63];
  DWORD JobStartFlag;
  // fields of the job-attribute header and the engine's job state
  DWORD SendFlush;
  DWORD ResendPending;
  DWORD FormChecked;
  char16_t PaperCode[33];
  BYTE PaperCodeStatus;
  DWORD AddrChanged;
  // The send buffer itself is the block buffer of the send block (DataCtl).
  DWORD SendLen;
  DWORD SendHasData;
  DWORD SendPos;
  DWORD SkipPaperSave;
  void* SplitState;
  void* SplitStateEsc;
  int OutNesting;
  std::byte CarryBuf[16];
  WORD CarryLen;
  WORD HeldLen;
  DWORD InFormFlush;
  DWORD MemLeft;
  DWORD BytesTaken;  // bytes of job data the WritePort worker took in this job
  DWORD MpyFlag;     // the job-attribute header asks the monitor to make the copies
  DWORD Emulation;   // the job's emulation (2: page-split mode)
  // The job's paper form from its header (FormFlag 1: FORM= was given) and
  // the form the job's pages need (the paper record's current code).
  DWORD FormFlag;
  char16_t FormName[36];
  char16_t JobPaperCode[33];
};

inline constexpr std::size_t kDataBufferSize = 32768;
inline constexpr std::size_t kFontListSize = 200;

// The data control record: the library's send block (the data of the next
// WRT request are its PrintData and PrintLength; its block buffer is the
// engine's send buffer of 2 x BlockSize + 16 bytes), then the engine's own
// fields: the two data buffers of the job block and the page limit that the
// operator conversation loops set. JobWorkArea::SendBlock points at Send.
struct DataCtl {
  ktr::mon::PrtSendBlock Send;
  std::byte* InBuf = nullptr;
  std::byte* MoveBuf = nullptr;
  DWORD InBufSize = 0;
  DWORD PageLimit = 0;
};

struct GrJobInfo {
  DWORD Flags;
  char16_t UserName[44];
  char16_t MachineName[260];
  char16_t DocumentName[260];
  char16_t PrinterName[260];
  SYSTEMTIME Submitted;
  SYSTEMTIME PrintStart;
  DWORD JobId;
  DWORD RestartPage;
  DWORD BannerPages[2];
};

struct PsprRecord {
  DWORD Kind;
  char16_t LocalHost[256];
  char16_t UserName[64];
  DWORD JobId;
  char16_t DocumentName[256];
  DWORD TotalPages;
};

// The GR part of the job block, as request 3 lays it out behind the
// library's part: the library's job work area (PortInfo::JobWorkArea), the
// data control record with the send block, the two data buffers InBuf and
// MoveBuf (which come on top of the request-2 size), the raw font list, the
// job's identity, the print-status record, and the job's page and count
// areas (PortInfo::PageArea and CountArea).
struct GrJobLayout {
  ktr::mon::JobWorkArea* WorkArea;
  DataCtl* Data;
  std::byte* InBuf;
  std::byte* MoveBuf;
  std::byte* FontList;
  GrJobInfo* JobInfo;
  PsprRecord* Pspr;
  ktr::mon::PageAreaRecord* PageArea;
  ktr::mon::CountAreaRecord* CountArea;
};
GrJobLayout LayoutOf(PortInfo* port);

GrPortPart& Part(PortInfo* port);

int InitializeOwnInfo(PortInfo* port, DWORD request);
void StartDocWorker(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD level, BYTE* docInfo);
void WritePortWorker(PortInfo* port, const BYTE* buffer, DWORD count, DWORD* written);
// A client machine name as the banners and the accounting show it: without
// its two leading backslashes, "unknown" when empty.
std::u16string StripMachineName(std::u16string_view machine);
void EndDocWorker(PortInfo* port);

// Closes the printer session of the job: CLOS when a document is open, RELS
// when the printer is assigned, neither after a lost connection. Failures go
// into JobState::Pending; the socket stays open (the caller closes it).
void ReleasePrinter(PortInfo* port);

// Services the library calls back into the engine.
void SetChangedAddress(PortInfo* port, ktr::mon::SndMsgRec* record);
int IsMultiCopyJob(PortInfo* port);
DWORD GetJobTotalPage(PortInfo* port);

// The engine's entry points for the library.
const ktr::mon::KindEngine& GrKindEngine();

}  // namespace ktr::gr
