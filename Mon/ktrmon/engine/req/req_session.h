// The J kind's client of the local resource service "ktrreq": the session
// record of one conversation with it, the REQ exchanges, and the two pumps
// that turn downloaded character-pattern rows and named resources into the
// output blocks the J kind loads into the printer.
//
// The service is reached on this computer only (the loopback addresses), by
// the port the system's services file gives "ktrreq" or, when it names none,
// on port 6670; a connected service must run under the system's own account.
// Every length an answer carries is checked against the buffer it would
// index: a length out of range is a failure of class 2, never a read or a
// write past a buffer.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/req/req_wire.h"

namespace ktr::mon {
struct PortInfo;
}

namespace ktr::j::req {

inline constexpr std::size_t kOutBufSize = 4608;
inline constexpr std::size_t kRowBufSize = 32768;
inline constexpr std::size_t kCgEntrySize = 6;
inline constexpr std::size_t kResourceNameSize = 8;
// The service name and the port used when the services file does not name it.
inline constexpr char kServiceName[] = "ktrreq";
inline constexpr char kFallbackPort[] = "6670";
inline constexpr int kLookupTries = 3;
// Not-ready answers taken before a download fails.
inline constexpr int kNotReadyTries = 90;
inline constexpr unsigned kNotReadyPauseMs = 2000;
inline constexpr unsigned kIdleDropMs = 180000;
inline constexpr unsigned kAnswerWaitMs = 60000;
inline constexpr unsigned kBlockWaitMs = 290000;
inline constexpr unsigned kClosePauseMs = 250;
inline constexpr std::uint32_t kOutCapMin = 256;

// ErrCode of a connection closed by the peer and of an answer that did not come.
inline constexpr std::uint32_t kCodeClosed = 100;

// Steps of the class-2 length faults (added to the exchange's step base)
// and of the refusals the pumps add.
inline constexpr std::uint16_t kStepBadLength = 12;  // header length outside the answer's range
inline constexpr std::uint16_t kStepBadBlock = 13;   // block length beyond the message
inline constexpr std::uint16_t kStepShortHead = 414; // a resource's first block shorter than its head
inline constexpr std::uint16_t kStepRowFull = 415;   // a row longer than the row buffer
inline constexpr std::uint16_t kStepBadList = 16;    // an entry count beyond the request list

struct ReqSession {
  std::uint32_t DeviceNo = 0;
  std::uint32_t ListLength = 0;
  std::uint32_t OutCap = 0;
  // The request list's entries (character patterns: all of them, 6 bytes
  // each, which the pump marks as it serves them), or the current 8-byte
  // resource name.
  std::span<std::uint8_t> EntryList;
  std::span<std::uint8_t> OutBuf;
  std::uint32_t OutLen = 0;
  std::uint16_t ErrClass = 0;
  std::uint16_t ErrStep = 0;
  std::uint32_t ErrCode = 0;
  std::uint8_t ConnState = 0;
  std::uint8_t ReqKind = 0;
  std::uint32_t DeviceHandle = 0;
  int Socket = -1;
  std::uint32_t BlockLength = 0;
  std::unique_ptr<std::uint8_t[]> SendBuf;
  std::unique_ptr<std::uint8_t[]> RecvBuf;
  std::uint8_t ResourceActive = 0;
  std::uint8_t Downloading = 0;
  std::uint8_t CarryPending = 0;
  std::uint8_t OutFull = 0;
  std::uint16_t EntryCount = 0;
  std::size_t CurEntry = 0;  // index of the current character-pattern entry
  std::uint32_t CarryLeft = 0;
  std::size_t CarryPtr = 0;  // offset in RecvBuf of the bytes not yet placed
  std::size_t OutPtr = 0;    // offset in OutBuf of the next free byte
  std::uint32_t PatternSize = 0;
  std::uint32_t OutRoom = 0;
  std::uint32_t EntryIndex = 0;
  std::span<std::uint8_t> RowBuf;
  std::size_t RowLength = 0;  // bytes of the fetched row in RowBuf
  std::uint32_t RowKey = 0;
  std::uint16_t RowKeyByte = 0;
  std::uint32_t LastUseTick = 0;
  ktr::mon::PortInfo* Port = nullptr;  // for the port's trace; none: no trace
  // The account a connected service must run under (the system's own).
  std::uint32_t PeerAccount = 0;
  bool PeerAccountSet = false;
  // How many look-ups of the service name the last connect made.
  int Lookups = 0;
};

std::span<const std::uint8_t> SendBytes(const ReqSession& s);
std::span<std::uint8_t> RecvBytes(ReqSession& s);

// Records a failure unless one is recorded already.
void ReqFail(ReqSession& s, std::uint16_t errClass, std::uint16_t step, std::uint32_t code);

// Clears the progress and error fields (and the device handle).
void ReqClearProgress(ReqSession& s);

// One address of the service: the record as the socket layer takes it, its
// text and port.
struct ReqAddress {
  int Family = 0;
  std::vector<std::uint8_t> Record;
  std::string Text;
  std::uint16_t Port = 0;
};
// Looks the service up on this computer's loopback addresses: "ktrreq" in
// the services file (three tries while it is not named there), else port
// 6670. False with the failure recorded (class 10, step 2).
bool ReqLookupService(ReqSession& s, std::vector<ReqAddress>& out);

int ReqConnect(ReqSession& s);
int ReqSockConnect(ReqSession& s);
int ReqSockClose(ReqSession& s);
int ReqSend(ReqSession& s, std::span<const std::uint8_t> data);
int ReqRecv(ReqSession& s, std::span<std::uint8_t> buffer);

int ReqDevCon(ReqSession& s);
// `name` the eight characters as sent (JIS8).
int ReqResReq(ReqSession& s, std::span<const std::uint8_t> name);
// The row of a character-pattern entry (bytes 4 and 5 of the entry): the
// range from column 0xA1 to 0xFE of that row, under the current pattern name.
int ReqResReqRow(ReqSession& s, std::span<const std::uint8_t> name, std::uint8_t row);
int ReqResReqRange(ReqSession& s, std::span<const std::uint8_t> name, std::array<std::uint8_t, 4> range);
int ReqNextDown(ReqSession& s);
int ReqDisConnect(ReqSession& s);
// 1 further blocks follow, 0 last block, 2 not ready yet, -1 failure.
int ReqResDown(ReqSession& s);
// The data of the last RSCDWN block (BlockLength bytes).
std::span<const std::uint8_t> BlockData(const ReqSession& s);

int ReqStartResource(ReqSession& s, std::span<const std::uint8_t> ebcdicName);
int ReqPumpResource(ReqSession& s);
int ReqFetchCgRow(ReqSession& s, std::span<std::uint8_t> entry);
int ReqPumpCg(ReqSession& s);

// A download block by block, not-ready answers waited out (2,000 ms apart,
// 90 answers at most): the first block of a range (class 3, step 13, code 1
// when it does not come), a further one (code 2). 1 more blocks follow, 0
// the last block, -1 failure; the block is BlockData.
int ReqRangeFirstBlock(ReqSession& s, std::span<const std::uint8_t> name, std::array<std::uint8_t, 4> range);
int ReqNextBlock(ReqSession& s);

// Ends the session: DISCON when device-connected, the close, the buffers
// freed and the progress fields cleared. False when the DISCON or the close
// failed.
bool ReqEndSession(ReqSession& s);

// The pumps' output of the last call.
inline std::span<const std::uint8_t> OutBytes(const ReqSession& s) { return s.OutBuf.first(s.OutLen); }

}  // namespace ktr::j::req
