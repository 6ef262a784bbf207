// The GR port kind engine's join to the monitor library: the kind callback,
// the GR part of the port entry and of the job block, and the job workers.
#pragma once
#include <cstddef>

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
  std::byte* SendBuf;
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
};

inline constexpr std::size_t kRequestBufferSize = 32768;
inline constexpr std::size_t kReplyBufferSize = 4608;
inline constexpr std::size_t kDataBufferSize = 32768;
inline constexpr std::size_t kFontListSize = 200;

struct DataCtl {
  const std::byte* WrtData;
  DWORD WrtLen;
  std::byte* InBuf;
  std::byte* MoveBuf;
  DWORD InBufSize;
  DWORD BlockSize;
  DWORD PageLimit;
};

struct PageAreaRecord {
  DWORD Flags;  // 0x1 begins with a banner page, 0x2 ends with one
  DWORD Pages;
};
struct CountAreaRecord {
  DWORD Pages;
  DWORD Sheets;
};

// The printer command protocol work area of the port.
struct GrJobWorkArea {
  std::byte PrinterInfo[84];
  DWORD BufferSizeReceived;
  DWORD BufferSizeInEffect;
  DWORD ResumePage;
  DWORD ReplyFlags[4];
  std::byte ConnectionArea[256];
  std::byte Request[kRequestBufferSize];
  std::byte Reply[kReplyBufferSize];
  DataCtl* Data;
  std::byte* InBuf;
  std::byte* MoveBuf;
  PageAreaRecord PageArea;
  CountAreaRecord CountArea;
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

// The GR part of the job block, as request 3 lays it out (the two data
// buffers InBuf and MoveBuf come on top of the request-2 size).
struct GrJobLayout {
  GrJobWorkArea* WorkArea;
  DataCtl* Data;
  std::byte* InBuf;
  std::byte* MoveBuf;
  std::byte* FontList;
  GrJobInfo* JobInfo;
  PsprRecord* Pspr;
};
GrJobLayout LayoutOf(PortInfo* port);

GrPortPart& Part(PortInfo* port);

int InitializeOwnInfo(PortInfo* port, DWORD request);
void StartDocWorker(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD level, BYTE* docInfo);
void WritePortWorker(PortInfo* port, const BYTE* buffer, DWORD count, DWORD* written);
void EndDocWorker(PortInfo* port);

// Services the library calls back into the engine.
void SetChangedAddress(PortInfo* port, ktr::mon::SndMsgRec* record);
int IsMultiCopyJob(PortInfo* port);
DWORD GetJobTotalPage(PortInfo* port);

// The engine's entry points for the library.
const ktr::mon::KindEngine& GrKindEngine();

}  // namespace ktr::gr
