// Banner pages of the GR kind: a page in front of a job, behind it, or both,
// composed by the monitor in the printer's control language: a framed setup
// block (resolution, page geometry, font, character size and pitches,
// optionally paper and feed), a framed text block with the job's identity in
// UTF-8, and for the front banner a block that restores the line pitch.
//
// The composition is separate from the port (ComposeBannerPage and its
// helpers work on plain values and a buffer), so that the frames are the same
// whatever the job flow around them. A banner that cannot be composed whole is
// never sent in part: the send buffer keeps the job's data and end mark as
// they were.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/gr_kind.h"
#include "platform/base/time.h"

namespace ktr::gr {

// BannerMode bits (the flag word of GrJobInfo).
namespace BannerMode {
inline constexpr DWORD Front = 0x1;
inline constexpr DWORD End = 0x2;
inline constexpr DWORD FrontPrinted = 0x20000000;
inline constexpr DWORD EndPrinted = 0x40000000;
// The kept conversation was broken off for the job (the spooler paused,
// deleted or restarted it): its end banner is not printed any more.
inline constexpr DWORD BrokenOff = 0x80000000;
}  // namespace BannerMode

// The end-of-job mark and the job trailer (ESC "c" and the mark).
inline constexpr std::string_view kEndOfJobMark{"\x1b\x7f\x00\x00\x01\x00", 6};
inline constexpr std::string_view kJobTrailer{"\x1b" "c\x1b\x7f\x00\x00\x01\x00", 8};

// The banner settings of a port, with their read rules applied.
struct BannerSettings {
  DWORD Print = 0;        // bit 0 front, bit 1 end
  DWORD Priority = 1;     // 1 the job header decides, 2 the setting
  DWORD Font = 1;         // 1 or 2
  DWORD ChSize = 12;      // points: 7, 8, 9, 10, 12, 14, 16, 20, 24
  DWORD Cpi = 12;
  DWORD Lpi = 5;
  DWORD PaperSetting = 0;  // 0 paper from the job
  std::string PaperSize = "A4";
  DWORD Orientation = 0;  // 0 portrait, 1 landscape (above 1: portrait)
  DWORD Feed = 0;         // 0 none, 1 to 4 (above 4: none)
  DWORD TwoUp = 2;        // 1: the 2-up restore block after the front banner
};
BannerSettings BannerSettingsOf(const ktr::mon::PortSetting& port);

// The printer's facts from its assignment reply.
struct BannerPrinter {
  bool PaperCommands = false;    // the banner carries paper and feed commands
  bool ContinuousForms = false;  // geometry for continuous forms
  std::string Model;             // the printer's model name
};
inline constexpr std::uint32_t kCapPaperCommands = 0x20000000;
inline constexpr std::uint32_t kCapContinuousForms = 0x40000000;

// The job's identity and the banner's figures.
struct BannerJob {
  std::u16string UserName;
  std::u16string MachineName;
  std::u16string DocumentName;  // cut for good to 256 columns by the composition
  std::u16string PrinterName;
  SYSTEMTIME Submitted{};
  SYSTEMTIME Start{};
  DWORD JobNumber = 0;
  DWORD PrintWidth = 0;  // tenths of an inch
  DWORD FormLength = 0;
  DWORD Columns = 0;     // BannerColumns, computed by the front banner
  DWORD Rows = 0;        // BannerRows
  char FeedChar = 0;     // '0' or '1' when the job's data select a feed
  DWORD Resolution = 0;  // "DCH=" when given and not 0, else 240
};

enum class BannerKind { Front = 1, End = 2 };

// Columns of a UTF-16 character on the banner: one for a half-width
// character, two for any other.
unsigned ColumnsOf(char16_t c);
// The characters of `text` that fit into `limit` columns (0: no limit), and
// the columns they use; a two-column character that would need the last
// column alone is not taken.
std::size_t FitColumns(std::u16string_view text, std::size_t limit, std::size_t* columns);

// Kinds of FindLastCtrlSeq.
enum class SeqKind {
  FrameA = 1,      // ESC Q ... "/a"
  FormatBs = 2,    // ESC Q ... "!\"
  FormatP = 3,     // ESC Q ... "/P"
  PaperOut = 4,    // ESC Q ... "/|"
  Feed = 5,        // ESC Q ... "/}"
  Geometry = 6,    // ESC Q ... "!H"
  FsFont = 7,      // FS "("
  FsSize = 8,      // FS "&"
  FsLine = 9,      // FS "%"
  EscAtOrH = 10,   // an ESC sequence (not ESC Q) ending in "@" or "H"
  Direction = 11,  // ESC Q ... "!D"
};
struct SeqSpan {
  std::size_t Offset = 0;
  std::size_t Length = 0;
};
// The last control sequence of the kind in the data, passing over the data
// that follows the commands that carry data.
std::optional<SeqSpan> FindLastCtrlSeq(std::span<const std::uint8_t> data, SeqKind kind);

// Settles PrintWidth and FormLength of the job for the banner; `jobData` is
// the job's data buffered so far (for the continuous-forms geometry).
void BannerGeometry(const BannerSettings& s, const BannerPrinter& p, BannerJob& job,
                    std::span<const std::uint8_t> jobData);

// Composes the banner page into `out` from its start; its length, or 0 when
// it does not fit (or the text cannot be converted): `out` then holds nothing
// to send. `now` is the local time of building (the end banner shows it).
std::size_t ComposeBannerPage(BannerKind kind, const BannerSettings& s, const BannerPrinter& p, BannerJob& job,
                              const SYSTEMTIME& now, std::span<std::uint8_t> out);

// The 2-up restore block from the job's saved data: its length, 0 on failure.
std::size_t Build2UpRestore(std::span<const std::uint8_t> saved, DWORD dchValue, std::span<std::uint8_t> out);

// The job's data without their end: when `data` ends with the end-of-job
// mark, the length without the trailer (a last frame that holds nothing but
// the trailer goes whole, 22 bytes; else the trailer, or the bare mark, is
// cut and the frame's length lowered in place). nullopt when the data do not
// end with the mark.
std::optional<std::size_t> CutJobTrailer(std::span<std::uint8_t> data);

// The job's last frame when the data end with the end-of-job mark: a frame
// header ESC Q k;dddddddd/a that begins at or behind `from` and whose frame
// reaches exactly to the end. nullopt when there is none.
std::optional<std::size_t> LastFrameStart(std::span<const std::uint8_t> data, std::size_t from);

// ---- on the port ------------------------------------------------------------------

// The result of a banner step: done, failed (the job is marked), or a send
// stopped for a resend.
enum class BannerResult { Failed = 0, Done = 1, Stopped = 3 };

// The job's banner values from its identity, settings and printer.
BannerJob BannerJobOf(PortInfo* port);
BannerPrinter BannerPrinterOf(PortInfo* port);
void BannerGeometry(PortInfo* port);
// Writes the banner into the send buffer from its start (SendLen and SendPos
// restart at 0); false (the send buffer unchanged) when it cannot be built.
bool BuildBannerPage(PortInfo* port, BannerKind kind);
// The front banner in front of the buffered job data; both are sent.
BannerResult PrintFrontBanner(PortInfo* port, int sendMode);
// The buffered data without the end mark, then the end banner and the trailer.
BannerResult PrintEndBanner(PortInfo* port, int sendMode);
// With an end banner wanted and the send buffer ending with the end-of-job
// mark: everything before the job's last frame is sent and that frame is kept
// alone in the send buffer. Done when there was nothing to do.
BannerResult HoldFinalFrame(PortInfo* port, int sendMode);

// The job's banner pages as the page counting sees them, in the job's page
// area (its queued slot's while the port keeps its conversation, else the
// port's own): the banner pages the job asked for and those that went to
// the printer. `dataComplete`: the job's data are all out, so an end banner
// that has not gone by now never comes and is not waited for.
void NoteBannerPages(PortInfo* port, bool dataComplete = false);

}  // namespace ktr::gr
