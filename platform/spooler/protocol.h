// The messages between the client functions in other processes and the
// spooler daemon, over a Unix stream socket in the runtime folder. A message
// is a u32 length (little-endian) and that many bytes; a request starts with
// its operation code (u16), an answer with the Windows error code (u32, 0 on
// success) followed by the operation's results.
#pragma once
#include <filesystem>
#include <span>
#include <vector>

#include "platform/ipc/local_socket.h"

#include "platform/spooler/bytes.h"
#include "platform/spooler/records.h"

namespace ktr::spooler::wire {

enum class Op : WORD {
  Ping = 1,
  Open = 2,
  Close = 3,
  XcvData = 4,
  GetPrinter = 5,
  EnumPrinters = 6,
  EnumPorts = 7,
  GetJob = 8,
  EnumJobs = 9,
  SetJob = 10,
  AddPrinter = 11,
  DeletePrinter = 12,
  StartDoc = 13,
  Write = 14,
  EndDoc = 15,
  AddMonitor = 16,
  Shutdown = 17,
};

// Limits: a message, the data of one WritePrinter piece, an Xcv buffer.
inline constexpr DWORD kMaxMessage = 8u << 20;
inline constexpr DWORD kMaxWritePiece = 1u << 20;
inline constexpr DWORD kMaxXcvBuffer = 4u << 20;
inline constexpr DWORD kMaxViews = 100000;

// The daemon's socket: "spooler.sock" in the runtime folder.
inline constexpr char kSocketName[] = "spooler.sock";
std::filesystem::path SocketDir();

void Put(ByteWriter& w, const PrinterView& v);
void Put(ByteWriter& w, const PortView& v);
void Put(ByteWriter& w, const JobView& v);
bool Get(ByteReader& r, PrinterView& v);
bool Get(ByteReader& r, PortView& v);
bool Get(ByteReader& r, JobView& v);
void Put(ByteWriter& w, const std::optional<std::u16string>& s);
std::optional<std::u16string> GetOptStr(ByteReader& r);
void Put(ByteWriter& w, const std::optional<DWORD>& v);
std::optional<DWORD> GetOptU32(ByteReader& r);

// Sends one message; false when the peer is gone or the send took too long.
bool SendMessage(int fd, std::span<const BYTE> payload);
// Receives one message. Its start is awaited until `start` (or until
// `stopFd` becomes readable); the rest must follow within the transfer
// bound. False on a closed or broken connection, a time-out, a stop or an
// oversized length.
bool ReceiveMessage(int fd, std::vector<BYTE>& payload, ipc::Deadline start, int stopFd = -1);

}  // namespace ktr::spooler::wire
