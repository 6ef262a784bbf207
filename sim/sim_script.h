// The simulator's script: the printer it plays and the faults it shows.
//
// Text form, one directive a line ('#' starts a comment; numbers are decimal
// or 0x-hexadecimal):
//   model <name>               model name in the printer-information block
//   printer-type <n>           printer type byte (block offset 7)
//   type-detail <n>            block byte 12
//   buffer-size <n>            the printer's receive buffer size
//   pages-per-write <n>        pages the page counters advance per WRT received
//   pages form-feed            the printer makes pages of its print data instead: a
//                              page ends at a form feed (or at ICTL TERM, unless only the
//                              job's trailer, a reset and the end-of-job mark, follows
//                              the last one); pages are
//                              held while a condition stands and printed by ICTL RTRY
//                              once it cleared; a re-open drops what was not printed;
//                              the page counters count the pages printed since ASGN
//   pages frames               as "pages form-feed", but a page also ends where a page
//                              block of framed data ends (ESC Q 2 ; 8 digits / a and its
//                              bytes: the page-split emulation's pages), and a form feed
//                              inside a frame ends none; the frames before a page block
//                              (set-up, kept frames, text blocks) belong to its page
//   print-lag <n>              with "pages form-feed": a complete page comes out of
//                              the printer once it has answered n further requests
//   copies header              with "pages form-feed": the printer makes the copies a
//                              job-attribute header at the start of the print data asks
//                              for ("MPY=n"), the print data's pages n - 1 more times at
//                              ICTL TERM
//   fonts <n>                  font-list entries in the QURY reply
//   font <name> <class>        a named font-list entry (class 0 Mincho, 1 Gothic);
//                              given, they are the list instead of "fonts"
//   learn-fonts                the font list follows the fonts the printer takes: a
//                              font file's first LOAD piece (record 0x8820xx00, load
//                              word 0x200000) that the printer accepts puts its font in
//                              the list, an erase record (load word 0x100000) takes the
//                              fonts of its kind out
//   item-0104 <n>              the value of item 0x0104 in the QURY reply
//   holder <a.b.c.d>           the host the printer names as the one that used it last
//                              (the information block's address; without it, the
//                              address of the connection's own end, the asking host)
//   at <trigger> <action> ...  a fault
// A trigger is a request number counted over all connections from 1 ("5"),
// the k-th request of a command, with or without its sub-command
// ("WRT", "WRT#3", "ICTL/POLL#2"; k is 1 when left out), or a page ("page 3":
// the first WRT that would bring the page counter to 3; a condition that
// fires there keeps that page from being printed). Each fault fires once.
// Actions:
//   paper-out | cover-open | form-change | offline [flags F R1 R2] [for N]
//   status <tag> <code> <d0> <d1> [<d2> <d3>] [flags F R1 R2] [for N]
//       the printer reports this status (and flag words) in its replies from
//       this request on, for N replies (without "for": until a "clear");
//       the page counters stand still meanwhile; with "until <command>[/<sub>]"
//       the condition clears when such a request comes ("until ICTL/INIT":
//       the operator has seen to the printer before the host opens anew)
//   clear                      the printer is well again
//   flags F R1 R2              this reply's flag words
//   delay <ms>                 this reply is sent after a delay
//   hold                       this reply waits until the test lets it go (ReleaseHeld)
//   silence                    no reply to this request (the connection stays; the
//                              request itself is taken: a WRT's data are kept)
//   drop                       the connection is closed instead of a reply
//   bad-length <n>             this reply's data length field says n
//   partial <bytes>            only the first bytes of this reply are sent, then nothing
//   truncate <bytes>           only the first bytes of this reply are sent, then the connection closes
//   patterns <code> ...        this reply asks for the character patterns of these 2-byte
//                              printer codes (status bit 0x80, item 0x1020; the immediate
//                              print library answers with LOAD "CGDT")
//   no-info                    this ASGN reply carries no printer-information block
//   ask                        (J printer) this reply asks for what the printer lacks: its
//                              character patterns first (flag word 2 bit 0x80, item 0x1020),
//                              its resources once it holds every pattern (0x20, item 0x1021);
//                              from then on the reply to a LOAD that completes an item and
//                              brought something it lacked asks again while it lacks more
// What a J printer lacks (it asks for them on an "ask"):
//   lacks-pattern <font> <size> <code> ...   character patterns of a font code and a size code
//                              (0x11 30-dot, 128 bytes; 0x01 and 0x00 24-dot, 72 bytes), by
//                              their 2-byte codes (row and column: 0xB0A1)
//   lacks-resource <name> ...  named resources: up to eight letters or digits each, sent in
//                              EBCDIC, blank-padded
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_wire.h"

namespace ktr::sim {

struct Trigger {
  std::uint32_t request = 0;  // not 0: the request number over all connections
  std::uint32_t page = 0;     // not 0: the WRT that would bring the page counter to this page
  std::string command;        // 4 characters, blank-padded ("WRT ")
  std::string subCommand;     // empty: any
  std::uint32_t occurrence = 1;
};

struct FlagWords {
  std::uint32_t flagInfo = 0;
  std::uint32_t replyFlag1 = 0;
  std::uint32_t replyFlag2 = 0;
};

enum class Action { Status, Clear, Flags, Delay, Hold, Silence, Drop, BadLength, Partial, Truncate, Patterns, NoInfo, Ask };

// A character pattern a J printer lacks: its font and size codes and its 2-byte code.
struct JPatternCode {
  std::uint8_t font = 0;
  std::uint8_t size = 0;
  std::uint16_t code = 0;
  auto operator<=>(const JPatternCode&) const = default;
};

struct Fault {
  Trigger at;
  Action action = Action::Status;
  StatusItem status;    // Status
  FlagWords flags;      // Status, Flags
  std::uint32_t replies = 0;  // Status: how many replies carry it (0: until cleared)
  std::string until;          // Status: a request of this command (4 characters) clears it ...
  std::string untilSub;       // ... with this sub-command (empty: any)
  std::uint32_t value = 0;    // Delay ms, BadLength value, Partial/Truncate bytes
  std::vector<std::uint16_t> codes;  // Patterns: the printer codes asked for
};

// Printer conditions with the raw status and flag words the simulator sends for them.
Fault PaperOut();
Fault CoverOpen();
Fault FormChange();
Fault Offline();

struct Script {
  std::string model = "SIMPRT-1";
  std::uint8_t printerType = 0x81;
  std::uint8_t typeDetail = 0;
  std::uint32_t bufferSize = 32768;
  std::uint32_t pagesPerWrite = 1;
  bool formFeedPages = false;  // "pages form-feed": the page model of page_model.h
  bool framePages = false;     // "pages frames": its pages end with the page blocks of framed data
  std::uint32_t printLag = 0;  // "print-lag": requests a complete page waits before it comes out
  bool headerCopies = false;   // "copies header": the page model makes the header's copies
  std::uint16_t fonts = 0;
  // Named font-list entries ("font"): when any are given, the list is these.
  std::vector<FontEntry> namedFonts;
  bool learnFonts = false;  // "learn-fonts"
  std::uint32_t item0104 = 0;
  bool holderGiven = false;                // "holder": the information block names this address
  std::array<std::uint8_t, 4> holder{};
  std::vector<Fault> faults;
  // J printer: what it lacks ("lacks-pattern", "lacks-resource"; names as written).
  std::vector<JPatternCode> lacksPatterns;
  std::vector<std::string> lacksResources;

  // Adds a fault at a trigger: At(Trigger{5}, Fault{...}).
  Script& At(Trigger trigger, Fault fault) {
    fault.at = std::move(trigger);
    faults.push_back(std::move(fault));
    return *this;
  }
};

// Triggers for the library form.
Trigger AtRequest(std::uint32_t n);
Trigger AtPage(std::uint32_t page);
Trigger AtCommand(std::string_view command, std::string_view subCommand = {}, std::uint32_t occurrence = 1);
// Faults without parameters in the library form.
Fault MakeFault(Action action, std::uint32_t value = 0);

// Throws std::invalid_argument naming the line when the text is not a script.
Script ParseScript(std::string_view text);

}  // namespace ktr::sim
