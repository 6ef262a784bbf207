// A test notification client: it speaks MSCP to a message service the way a
// message client does, over a real TCP connection. It opens a notice session
// (plain, query kind or of the older library), waits for the service's
// pushes (3/0), decodes notices, cancels and summaries, answers a notice
// (4/0) or moves on from it (4/1) and closes. The packets are laid out byte
// by byte here, not with the service's codec, so that a fault there cannot
// hide itself. Used by the service's tests in process and, through the
// program ktrntcclient, by tests that need a client in another process.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ktr::ntcpeer {

using Bytes = std::vector<std::uint8_t>;

// One MSCP packet in host form.
struct Packet {
  std::uint32_t total = 0;
  std::uint16_t command = 0, sub = 0, option = 0, status = 0;
  Bytes payload;
};
Bytes BuildPacket(std::uint16_t command, std::uint16_t sub, std::uint16_t option, const Bytes& payload,
                  std::uint16_t param = 0);

// The message id as it travels (u32 slot word, u32 serial, 6 time bytes, u16 ms).
struct WireId {
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t SlotWord() const;
  std::uint32_t Serial() const;
  bool operator==(const WireId&) const = default;
};

// A pushed message, decoded.
struct Notice {
  WireId id;
  std::uint16_t sub = 0;           // 2 a new push, 5 the message chosen by a message change
  std::uint8_t noticeFlag = 0;     // 1 a notice, 0 a message that wants an answer
  std::uint8_t pushFlag = 0;       // data-head byte 11 (bit 7: more notices wait)
  std::uint16_t messageNumber = 0;
  std::array<std::uint8_t, 4> buttons{};  // the button codes of the main button list
  std::u16string product;          // item 0xD4
  std::u16string text;             // item 0xD5
  std::u16string printer;          // item 0xD7 sub-number 1 (in the page block, or the main items)
  std::u16string requesterHost;    // item 0xD9
  std::uint32_t allPage = 0, stpPage = 0;  // the page block's first two words (0 without one)
  bool hasPageBlock = false;
};

// What a wait (3/0) brought.
struct Event {
  enum class Kind { Notice, Cancel, Summary, Empty, Other } kind = Kind::Other;
  Notice notice;             // Kind::Notice
  WireId cancelled;          // Kind::Cancel
  std::uint16_t option = 0;  // Kind::Summary: 1 more notices wait
  std::array<std::uint32_t, 2> counts{};  // Kind::Summary of a query-kind session: flags, waiting count
  Packet packet;
};

// An answer: the button pressed, the answer form (1 the message's own
// buttons, 2 its choice list's), the page words and the choice.
struct Answer {
  std::uint8_t button = 1;
  std::uint8_t form = 1;
  std::uint32_t page = 0;
  std::uint32_t page2 = 0;
  std::uint16_t choice = 0;
  std::uint32_t page3 = 0;
  static Answer Continue() { return {1, 1}; }
  static Answer Delete() { return {3, 1}; }
  static Answer Hold() { return {4, 1}; }
  static Answer RestartFrom(std::uint32_t page) { return {1, 2, page}; }
};

struct ClientOptions {
  std::string host = "127.0.0.1";  // numeric address of the service
  std::uint16_t port = 0;
  std::uint16_t sub = 0;           // 0 notice session, 0x2000 query kind, 0x1000 older library
  std::optional<std::array<std::uint8_t, 16>> identity;  // item 4
  std::u16string user;             // item 1
  std::uint32_t waitMs = 60000;    // bound on every wait for the service
  std::string source;              // numeric address the connection comes from; empty: any
};

class NoticeClient {
 public:
  explicit NoticeClient(ClientOptions options);
  ~NoticeClient();
  NoticeClient(const NoticeClient&) = delete;
  NoticeClient& operator=(const NoticeClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // The open request; the response (none when the service closed).
  std::optional<Packet> Open();
  // Sends the wait (3/0) and reads what answers it.
  std::optional<Event> Wait();
  // Sends the wait without reading; ReadEvent() reads what comes.
  bool SendWait();
  std::optional<Event> ReadEvent();
  // After SendWait: reads until an event other than a summary comes (a
  // summary answers the wait; the wait is sent again).
  std::optional<Event> ReadPastSummaries();
  // 4/0 for the notice: the response's status (none when the service closed).
  std::optional<std::uint16_t> Reply(const Notice& notice, const Answer& answer);
  // 4/1: 1 show the one that arrived after it, 2 the one before.
  std::optional<std::uint16_t> Change(const Notice& notice, std::uint32_t how);
  // 2 (close): the status.
  std::optional<std::uint16_t> CloseSession();
  // Ends the connection without a close.
  void Drop();

  bool Send(const Bytes& packet);
  std::optional<Packet> Read();
  // True when the service has closed the connection.
  bool ClosedByPeer();

 private:
  ClientOptions options_;
  int fd_ = -1;
};

// Reads a pushed message's payload.
std::optional<Notice> DecodeNotice(std::uint16_t sub, const Bytes& payload);

}  // namespace ktr::ntcpeer
