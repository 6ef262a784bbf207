// The port's conversation with its printer: the TCP connection, the exchange
// of one request for one reply, the port-level evaluation of a reply, and the
// reply and status state machine that opens, follows and rebuilds the
// conversation.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mon-lib/monitor.h"
#include "mon-lib/protocol/np_reply.h"
#include "mon-lib/protocol/np_request.h"
#include "platform/net/net.h"

namespace ktr::mon {

// ---- the job work area ---------------------------------------------------------

// The block buffer of the send block: 2 x BlockSize + 16 bytes that the kind
// engine fills; empty while none is held.
class PrtBlockBuffer {
 public:
  explicit operator bool() const { return !bytes_.empty(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // A zero-filled buffer of `bytes` (the bytes held before are dropped);
  // false when the memory cannot be had (nothing held then).
  bool Allocate(std::size_t bytes);
  // Grows to `bytes` keeping what it holds; false (unchanged) when the
  // memory cannot be had.
  bool Grow(std::size_t bytes);
  void Release() { std::vector<std::uint8_t>().swap(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The send block (JobWorkArea::SendBlock points at it): the print data of
// the next WRT request, the load data of a LOAD request with its sequence byte
// (1 first, 2 middle, 3 last, anything else single), the current block size
// (the largest data length of one WRT request) and, beside them, the block
// buffer that the kind engine fills. Block size and block buffer belong to
// the printer connection: a job start that finds the connection still open
// keeps them.
struct PrtSendBlock {
  const std::uint8_t* PrintData = nullptr;
  DWORD PrintLength = 0;
  const std::uint8_t* LoadData = nullptr;
  DWORD LoadLength = 0;
  BYTE LoadSequence = 0;
  DWORD BlockSize = 0;
  PrtBlockBuffer BlockBuffer;
};

// The block size for a printer buffer of `bufferSize` bytes: the buffer less
// the 128 bytes of a request's frame for buffers of 4,096..32,768 bytes, else 4,480.
inline constexpr DWORD PrtBlockSizeOf(DWORD bufferSize) {
  return (bufferSize >= 4096 && bufferSize <= 32768) ? bufferSize - 128 : 4480;
}
// Bytes of the block buffer for a block size.
inline constexpr std::size_t PrtBlockBufferBytes(DWORD blockSize) { return 2 * std::size_t{blockSize} + 16; }

// Sets the send block's block size after a switch to a printer with another
// buffer size; the block buffer, when one is held, grows (keeping its bytes)
// when the new size needs more room. True (also without a send block or
// block buffer); false with *error set (the block buffer and size unchanged).
bool PrtResizeSendBlock(PortInfo* port, DWORD blockSize, DWORD* error);

// The port's job work area (PortInfo::JobWorkArea points at it; the kind
// engine keeps it in its job structures and this is its one definition): the
// protocol fields, the page the operator chose to resume from, the request
// and reply buffers and the kind engine's send block.
struct JobWorkArea : protocol::ProtocolWorkArea {
  DWORD ResumePage = 0;
  std::array<std::uint8_t, protocol::NP_REQ_BUFFER_SIZE> ReqBuffer{};
  std::array<std::uint8_t, protocol::NP_REPLY_BUFFER_SIZE> ReplyBuffer{};
  PrtSendBlock* SendBlock = nullptr;
  // The job's document name as the requests carry it (ANSI), converted from
  // the message record's text once and again only when that text changes.
  bool DocumentNameKnown = false;
  std::u16string DocumentNameSource;
  std::string DocumentNameAnsi;
};

inline JobWorkArea* WorkAreaOf(PortInfo* port) { return port->JobWorkArea; }
inline PageAreaRecord* PageAreaOf(PortInfo* port) { return port->PageArea; }
inline CountAreaRecord* CountAreaOf(PortInfo* port) { return port->CountArea; }

// Fields of the sender message record that the conversation prepares.
namespace SndMsgOfs {
inline constexpr std::size_t StpPage = 1032;
inline constexpr std::size_t AllPage = 1036;
inline constexpr std::size_t ErrKind = 1040;
inline constexpr std::size_t DetailCode = 1044;  // 16 UTF-16 characters
inline constexpr std::size_t DetailCodeSize = 32;
inline constexpr std::size_t RestartPage = 1588;
inline constexpr std::size_t SubKind = 7884;
inline constexpr std::size_t BtnPtn = 8068;  // u16
inline constexpr std::size_t Detail = 11992;
inline constexpr std::size_t StatusLength = Detail + 664;
inline constexpr std::size_t DataPurge = Detail + 668;
inline constexpr std::size_t PrinterStatus = Detail + 669;  // 2 bytes
}  // namespace SndMsgOfs

// ---- connection and exchange -------------------------------------------------------

// Operations of PrtSocketTransfer.
enum PrtSocketOperation : DWORD {
  PRT_SOCK_CONNECT = 1,
  PRT_SOCK_CLOSE = 2,
  PRT_SOCK_SEND = 3,
  PRT_SOCK_RECV = 4,
};

// ConnInfo::SockError values of the monitor's own.
inline constexpr DWORD kSockTimeout = 0xFFFF;     // no reply within the receive time-out
inline constexpr DWORD kSockPeerClosed = 0xFFFE;  // the printer closed the connection

// A resolved address of the printer.
struct PrtAddress {
  int ai_family = 0;  // Windows numbers
  int ai_socktype = 0;
  int ai_protocol = 0;
  int ai_addrlen = 0;
  winsock::sockaddr_storage addr{};
  const winsock::sockaddr* ai_addr() const { return reinterpret_cast<const winsock::sockaddr*>(&addr); }
};
// The resolver of the connect: getaddrinfo's result or error (a Winsock
// number) with the addresses in the order to try. PrtSetResolver replaces
// the system resolver (null restores it), so that tests can hand the connect
// address lists that no host name here resolves to.
using PrtResolveFn = int (*)(const char* node, const char* service, const winsock::addrinfo& hints,
                             std::vector<PrtAddress>& out);
void PrtSetResolver(PrtResolveFn resolve);

// One operation on the port's printer connection: true, or false with
// ConnInfo::SockError set (SockError is 0 at the start of every operation).
// Receive waits at most RecvTimeout seconds for every part of the reply. A
// reply that announces more data than the reply buffer holds behind the
// header (or a negative length) is not read: the connection is closed and the
// receive keeps just the 64 header bytes (RecvLength 64), which no parser
// accepts, so that the evaluation takes its protocol-error path.
bool PrtSocketTransfer(PortInfo* port, DWORD operation);
// From another thread than the connection's owner: shuts the open connection
// down (if any) so that the owner's exchange on it fails at once; the owner
// still closes it.
void PrtBreakConnection(PortInfo* port);

// Composes the request (protocol::PrtRequestType, ICTL/LOAD sub-code), sends
// it and receives the whole reply into the reply buffer. False with SockError
// telling the socket failure (0: the request could not be composed).
bool PrtSendRecv(PortInfo* port, DWORD requestType, DWORD subCode);
// The first half of PrtSendRecv: composes and sends the request (its reply
// is received later with PRT_SOCK_RECV). False as PrtSendRecv.
bool PrtSendRequest(PortInfo* port, DWORD requestType, DWORD subCode);
// Receives the reply of a request sent with PrtSendRequest into the reply
// buffer and traces it. False with SockError set.
bool PrtReceiveReply(PortInfo* port);

// Waits at most `milliseconds` of the monitor's clock until the printer's
// connection has something to read: 1 ready, 0 time-out, SOCKET_ERROR
// (WSAGetLastError tells why). Under a test's clock, which moves only when
// the monitor waits on it, the wait is made of short real looks at the
// socket, each followed by a wait on the clock, so that a printer that never
// answers runs the monitor's time-outs on the test's clock.
int PrtWaitReadable(PortInfo* port, DWORD milliseconds);

// What the composer reads of a port; `documentName` keeps the ANSI document
// name the result refers to.
protocol::NP_COMPOSE_INPUT ComposeInputOf(PortInfo* port, std::string& documentName);

// ---- reply evaluation ------------------------------------------------------------

// Walks the reply's items into the work area, counts pages and keeps the
// reply's two flag words.
void PrtDecodeItems(PortInfo* port, const protocol::NP_REPLY& reply);

// The printer's status of a reply with a status item, for the message its
// class `cls` may raise (not for classes 1, 6 and 7): the record's status
// length, the purge flag (bit 26 of the second status word) and the two
// detail bytes; the reply traced at TrcOn 2.
void SetReplyNoticeData(PortInfo* port, int cls, const protocol::NP_REPLY& reply, DWORD replyFlag2);

// Parses the reply in the reply buffer with the parser of `requestType` and
// rates it: 0 (parse failure, or a type without a parser) or 1..5.
int PrtDecodeReply(PortInfo* port, DWORD requestType);


// ---- the reply and status state machine -------------------------------------------

// Codes of PrtRunCommand beyond the request types.
inline constexpr DWORD kRunRebuildLost = 16;   // rebuild after a lost connection
inline constexpr DWORD kRunReopen = 32;        // re-open on the same connection
inline constexpr DWORD kRunFullRebuild = 64;   // full rebuild
inline constexpr DWORD kRunFirstOpen = 128;    // first open of the conversation

// Pending actions of one call.
namespace PendingAction {
inline constexpr DWORD Open = 0x1;
inline constexpr DWORD Clos = 0x2;
inline constexpr DWORD Rtry = 0x4;
inline constexpr DWORD Asgn = 0x8;
inline constexpr DWORD Rels = 0x10;
inline constexpr DWORD Init = 0x20;
inline constexpr DWORD Rebuilt = 0x40;
inline constexpr DWORD Reconnect = 0x80;
inline constexpr DWORD Switch = 0x100;
inline constexpr DWORD Qury = 0x400;
inline constexpr DWORD Fonts = 0x800;
}  // namespace PendingAction

// The answer of the printer path: the job goes on, the conversation was
// rebuilt (the pages are resent from the record file), or it stops
// (JobState::Pending and Decision tell why).
enum class RunResult { Stop = 0, GoOn = 1, Rebuilt = 2 };

// Evaluates the reply in the reply buffer of the request type `code`, or
// opens/rebuilds the conversation (16, 32, 64, 128).
RunResult PrtRunCommand(PortInfo* port, DWORD code);

// Event ids of the state machine.
inline constexpr DWORD kEvent400 = 0xC0050190;

}  // namespace ktr::mon
