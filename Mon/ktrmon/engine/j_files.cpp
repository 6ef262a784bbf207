/*
 * Keeps a run-length log of the sizes of a job's WritePort calls and, on request, builds a dump
 * file from that log and the job's data. JWriteLog is the entry: in mode 1 it extends the current
 * run or closes it through AppendLogEntry, which fills LogBuffer and lets FlushLogBuffer spill it
 * to a temporary file. In modes 2 and 3 it flushes what is pending and then writes the dump, with
 * CopyFileInto borrowing the same LogBuffer. The shared state sits in SendControl, where LogState
 * Off stops logging until ResetSendControl. A failing step leaves a short code in LogError for
 * ReportDumpError to put into the event.
 */
#include "engine/j_files.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/trace.h"
#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"

namespace ktr::j {
namespace {

using namespace ktr::mon;

// The module byte of this kind's file events.
constexpr BYTE kFileModule = 0x31;
// Must not exceed kLogBufferSize, because CopyFileInto reads pieces of this size straight into
// LogBuffer.
constexpr std::size_t kCopyPiece = 4096;

// Clearing the field first and copying at most three characters keeps the code NUL-ended; "1W1"
// just fits.
void SetError(SendControl& sc, const char* code) {
  sc.LogError = {};
  std::strncpy(sc.LogError.data(), code, sc.LogError.size() - 1);
}

// An empty monitor folder gets no separator, so the result is then a bare file name.
std::u16string FileIn(const PortInfo* port, std::u16string_view extension) {
  std::u16string path = MonitorFolder(port);
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += port->PortName;
  path += extension;
  return path;
}

DWORD WriteAll(ktr::SharedFile& file, std::span<const std::uint8_t> bytes) {
  DWORD written = 0;
  return file.Write(std::as_bytes(bytes), written);
}

// The temporary file goes with its handle.
void CloseLogFile(SendControl& sc) {
  if (sc.LogFile) {
    sc.LogFile->Close();
    sc.LogFile.reset();
    std::error_code ec;
    // The handle is closed before the removal. A removal that fails goes into ec and is dropped,
    // so nothing is thrown.
    std::filesystem::remove(ktr::MapWindowsPath(sc.LogFileName), ec);
  }
  sc.LogFileName.clear();
}

}  // namespace

std::u16string LogFilePath(const PortInfo* port) { return FileIn(port, u".tmp"); }
std::u16string DumpFilePath(const PortInfo* port) { return FileIn(port, u".dmp"); }

void ResetSendControl(SendControl& sc) {
  // Has to run while LogFile and LogFileName are still set, since both are needed to delete the
  // file.
  CloseLogFile(sc);
  sc.LogBuffer.fill(0);
  sc.LogSize = sc.LogCount = sc.LogFill = 0;
  sc.DumpWritten = 0;
  sc.LogError = {};
  sc.LogState = LogFileState::None;
}

void ReportDumpError(PortInfo* port, SendControl& sc, DWORD error) {
  // A cluster spooler's monitor keeps its events to the cluster.
  if (!port->IsLocal && port->Common().ClusterServerName[0] != 0) return;
  std::string label = "D";
  label += sc.LogError.data();
  const auto raw = DetailRecord(kFileModule, 3, 1, 0, label, error);
  const char16_t* strings[3];
  // Slots 1 to 3 of EventStrings are used, not slot 0; a null slot becomes kUnknown.
  for (int i = 0; i < 3; ++i) strings[i] = port->EventStrings[i + 1] ? port->EventStrings[i + 1] : kUnknown;
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, static_cast<DWORD>(raw.size()), strings, raw.data(), &result);
}

int OpenDumpFile(PortInfo* port, SendControl& sc, int kind, ktr::SharedFile& file) {
  const std::u16string name = kind == 1 ? DumpFilePath(port) : LogFilePath(port);
  const DWORD error = file.Open(ktr::MapWindowsPath(name), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                CREATE_ALWAYS, ktr::NewFileAccess::OwnerOnly);
  // CREATE_ALWAYS reports ERROR_ALREADY_EXISTS when it has replaced an older file, which counts as
  // success here.
  if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) {
    SetError(sc, "3C");
    return 0;
  }
  // The name is what CloseLogFile deletes by; a dump must outlive its handle, so its name is not
  // kept.
  if (kind == 2) sc.LogFileName = name;
  return 1;
}

// Creates the temporary file at the first flush. Not to be called in state Off, where LogFile is
// null; JWriteLog returns before that. A failed open or write turns logging off.
int FlushLogBuffer(PortInfo* port, SendControl& sc) {
  if (sc.LogState == LogFileState::None) {
    auto file = std::make_unique<ktr::SharedFile>();
    if (!OpenDumpFile(port, sc, 2, *file)) {
      sc.LogState = LogFileState::Off;
      return 0;
    }
    sc.LogFile = std::move(file);
    sc.LogState = LogFileState::Open;
  }
  if (WriteAll(*sc.LogFile, std::span(sc.LogBuffer.data(), sc.LogFill)) != ERROR_SUCCESS) {
    SetError(sc, "2W");
    CloseLogFile(sc);
    sc.LogState = LogFileState::Off;
    return 0;
  }
  sc.LogBuffer.fill(0);
  sc.LogFill = 0;
  return 1;
}

int AppendLogEntry(PortInfo* port, SendControl& sc) {
  if (sc.LogCount == 0 && sc.LogSize == 0) return 1;
  // An entry needs 6 free bytes: after 682 entries LogFill is 4092, above 4090, so the buffer is
  // flushed before the 683rd.
  if (sc.LogFill > kLogBufferSize - kLogEntrySize && !FlushLogBuffer(port, sc)) return 0;
  ktr::bytes::PutLe32(sc.LogBuffer.data() + sc.LogFill, sc.LogSize);
  ktr::bytes::PutLe16(sc.LogBuffer.data() + sc.LogFill + 4,
                      static_cast<std::uint16_t>(sc.LogCount));
  sc.LogFill += kLogEntrySize;
  sc.LogCount = 0;
  return 1;
}

// Overwrites LogBuffer, so LogFill must be 0 on entry. The failing call's code is returned through
// error.
int CopyFileInto(SendControl& sc, ktr::SharedFile& source, ktr::SharedFile& dump, DWORD* error) {
  ULONGLONG size = 0;
  if ((*error = source.Size(size)) != ERROR_SUCCESS) {
    SetError(sc, "4G");
    return 0;
  }
  if ((*error = source.Seek(0, FILE_BEGIN)) != ERROR_SUCCESS) {
    SetError(sc, "4S1");
    return 0;
  }
  // The log buffer serves as the copy buffer: its entries were flushed before.
  for (;;) {
    DWORD got = 0;
    if ((*error = source.Read(std::as_writable_bytes(std::span(sc.LogBuffer.data(), kCopyPiece)), got)) !=
        ERROR_SUCCESS) {
      SetError(sc, "4R");
      return 0;
    }
    if (got == 0) break;
    if ((*error = WriteAll(dump, std::span(sc.LogBuffer.data(), got))) != ERROR_SUCCESS) {
      SetError(sc, "4W");
      return 0;
    }
  }
  sc.LogBuffer.fill(0);
  // Puts the position back at the end, so that later appends to the source do not overwrite its
  // data.
  if ((*error = source.Seek(0, FILE_END)) != ERROR_SUCCESS) {
    SetError(sc, "4S2");
    return 0;
  }
  return 1;
}

int JWriteLog(PortInfo* port, SendControl& sc, ktr::SharedFile* recordFile, std::span<const std::uint8_t> data,
              int mode) {
  if (mode != 1 && mode != 2 && mode != 3) return 1;
  if (sc.LogState == LogFileState::Off) return 0;
  sc.LogError = {};
  int result = 1;
  DWORD error = 0;
  // Calls of 512, 512, 512 and 100 bytes: the first opens a run, the next two raise LogCount to 3,
  // and the fourth writes the entry {512, 3} and opens a run of 100.
  if (mode == 1) {
    const auto n = static_cast<std::uint32_t>(data.size());
    if (n != sc.LogSize) {
      result = AppendLogEntry(port, sc);
      sc.LogSize = n;
      sc.LogCount = 1;
    } else if (sc.LogCount < kMaxRunCount) {
      ++sc.LogCount;
    } else {
      // The count is stored in 16 bits, so a run of 65535 is closed and the same size starts again
      // at 1.
      result = AppendLogEntry(port, sc);
      sc.LogCount = 1;
    }
    if (sc.LogError[0] != 0) ReportDumpError(port, sc, GetLastError());
    return result;
  }

  // The dump: the runs so far go to the temporary file first.
  auto fail = [&](DWORD e) {
    ReportDumpError(port, sc, e);
    return 0;
  };
  if (sc.LogCount != 0 && !AppendLogEntry(port, sc)) return fail(GetLastError());
  if (sc.LogFill != 0 && !FlushLogBuffer(port, sc)) return fail(GetLastError());
  ktr::SharedFile dump;
  if (!OpenDumpFile(port, sc, 1, dump)) {
    // Taken before CloseLogFile, whose own file calls may replace the last error.
    error = GetLastError();
    CloseLogFile(sc);
    sc.LogState = LogFileState::Off;
    return fail(error);
  }
  std::uint8_t head[8];
  ktr::bytes::PutLe32(head, kDumpMagic);
  if ((error = WriteAll(dump, std::span(head, 4))) != ERROR_SUCCESS) {
    SetError(sc, "1W1");
    result = 0;
  }
  if (result && sc.LogState == LogFileState::Open) {
    ULONGLONG size = 0;
    // The flush above has emptied the buffer into the file, so this size covers all entries of the
    // log.
    if ((error = sc.LogFile->Size(size)) != ERROR_SUCCESS) {
      SetError(sc, "1G");
      result = 0;
    } else {
      ktr::bytes::PutLe64(head, size);
      if ((error = WriteAll(dump, std::span(head, 8))) != ERROR_SUCCESS) {
        SetError(sc, "1W2");
        result = 0;
      } else if (!CopyFileInto(sc, *sc.LogFile, dump, &error)) {
        result = 0;
      }
    }
  } else if (result) {
    // Without a temporary file the size field is still written, as zero, so the job's data start
    // at offset 12.
    std::memset(head, 0, sizeof head);
    if ((error = WriteAll(dump, std::span(head, 8))) != ERROR_SUCCESS) {
      SetError(sc, "1W3");
      result = 0;
    }
  }
  if (result) {
    if (recordFile && recordFile->IsOpen()) {
      if (!CopyFileInto(sc, *recordFile, dump, &error)) result = 0;
    } else if (!(port->State.RecFileFlags & 0x1)) {
      if ((error = WriteAll(dump, data)) != ERROR_SUCCESS) {
        SetError(sc, "1W4");
        result = 0;
      }
    }
  }
  // The log so far is in the dump: the next flush starts a new temporary
  // file. A dump that failed turns logging off for the rest of the job.
  CloseLogFile(sc);
  sc.LogState = result ? LogFileState::None : LogFileState::Off;
  dump.Close();
  if (!result) {
    // A dump that could not be written whole is not left to pass for one.
    std::error_code ec;
    std::filesystem::remove(ktr::MapWindowsPath(DumpFilePath(port)), ec);
    return fail(error);
  }
  return 1;
}

}  // namespace ktr::j
