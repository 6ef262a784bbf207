/*
 * Composes a print job's front and end banner pages as printer control sequences around a UTF-8
 * text, and sends them through the port's send buffer before or after the job's data. The first
 * half works on plain byte spans and values; the second half fills those values from the port,
 * calls the first half and writes the results back. BannerGeometry has to run before a page is
 * composed, since columns and rows come from its width and length. The figures of the front banner
 * are kept in the job information, where the end banner finds them again.
 */
#include "engine/gr_banner.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/gr_block.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"

namespace ktr::gr {

using namespace ktr::mon;

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t FS = 0x1C;
constexpr std::size_t kTextMaxChars = 4096;
constexpr std::size_t kTitleMaxColumns = 256;
constexpr DWORD kDefaultResolution = 240;

// Index 1 of width and length is taken when the orientation setting is 1, index 0 otherwise.
// ComposeBannerPage turns the figures into dots by multiplying by the resolution and dividing by
// 10.
struct PaperRow {
  const char* name;
  const char* code;
  DWORD width[2];
  DWORD length[2];
};
constexpr PaperRow kPapers[] = {
    {"A3", "03", {112, 161}, {165, 116}}, {"A4", "04", {78, 112}, {116, 82}}, {"A5", "05", {54, 78}, {82, 58}},
    {"B4", "14", {97, 139}, {143, 101}},  {"B5", "15", {67, 97}, {101, 71}},  {"Letter", "30", {81, 106}, {110, 85}},
};

// The match is exact, case included. For an unknown name BannerGeometry leaves the job's figures
// alone and ComposeBannerPage sends the code "04".
const PaperRow* PaperNamed(std::string_view name) {
  for (const PaperRow& r : kPapers)
    if (name == r.name) return &r;
  return nullptr;
}

// ---- bytes ------------------------------------------------------------------------

class Out {
 public:
  // Appends to a fixed buffer without growing it. The first write that does not fit clears ok_ and
  // later writes are dropped, so a caller can write a whole page and test ok() once at the end.
  explicit Out(std::span<std::uint8_t> buf) : buf_(buf) {}
  void Bytes(std::string_view s) {
    // The free space is found by subtraction, which relies on n_ staying within the buffer.
    if (!ok_ || s.size() > buf_.size() - n_) {
      ok_ = false;
      return;
    }
    std::memcpy(buf_.data() + n_, s.data(), s.size());
    n_ += s.size();
  }
  void Byte(std::uint8_t b) { Bytes(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  // Pads with zeros and keeps the low digits when the value is too wide: 240 at width 4 gives
  // "0240", 1234 at width 3 gives "234". The field width therefore stays fixed, which the constant
  // frame lengths depend on.
  void Digits(DWORD value, int width) {
    char d[16];
    std::snprintf(d, sizeof d, "%0*u", width, static_cast<unsigned>(value));
    Bytes(std::string_view(d, std::strlen(d)).substr(std::max<std::ptrdiff_t>(0, std::strlen(d) - width)));
  }
  // An FS number: one byte a digit, 0x20 + digit inside, the last digit
  // 0x60 + digit when another number follows, else 0x70 + digit.
  void FsNumber(DWORD value, int width, bool last) {
    // With width 3, the value 120 becomes 0x21 0x22 0x60 when another number follows and 0x21 0x22
    // 0x70 when it is the last.
    char d[16];
    std::snprintf(d, sizeof d, "%0*u", width, static_cast<unsigned>(value));
    std::string_view digits(d);
    digits = digits.substr(digits.size() - width);
    for (std::size_t i = 0; i < digits.size(); ++i) {
      const std::uint8_t v = static_cast<std::uint8_t>(digits[i] - '0');
      const bool end = i + 1 == digits.size();
      Byte(static_cast<std::uint8_t>((end ? (last ? 0x70 : 0x60) : 0x20) + v));
    }
  }
  std::size_t size() const { return n_; }
  bool ok() const { return ok_; }
  std::uint8_t* at(std::size_t i) { return buf_.data() + i; }
  std::span<std::uint8_t> rest() { return buf_.subspan(n_); }
  void Advance(std::size_t k) { n_ += k; }

 private:
  std::span<std::uint8_t> buf_;
  std::size_t n_ = 0;
  bool ok_ = true;
};

std::string Esc(std::string_view s) { return std::string(1, '\x1b') + std::string(s); }

// Writes "%08u" into the 8 digits of a frame header that begins at `frame`.
void SetFrameLength(std::uint8_t* frame, std::size_t length) {
  // The digits start at offset 4, behind ESC, Q, one digit and a semicolon. Eight bytes are copied
  // without the terminating zero, so the "/a" behind them survives; the remainder keeps the text
  // at eight digits.
  char d[16];
  std::snprintf(d, sizeof d, "%08u", static_cast<unsigned>(length % 100000000u));
  std::memcpy(frame + 4, d, 8);
}

std::u16string U(const char* utf8) { return ktr::Utf8ToWide(utf8); }

std::u16string TimeText(const SYSTEMTIME& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return U(buf);
}

// A resolution of 0 means the job gave none.
DWORD ResolutionOf(const BannerJob& job) { return job.Resolution != 0 ? job.Resolution : kDefaultResolution; }

// ---- control sequences ------------------------------------------------------------

DWORD Number(std::string_view s) {
  // Reads leading digits and stops at the first other character, so "12a" gives 12 and an empty
  // text 0. Stopping once the value passes 100000000 keeps the multiplication within 32 bits.
  DWORD v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<DWORD>(c - '0');
    if (v > 100000000u) break;
  }
  return v;
}

// The parameters are views into the scanned bytes and must not outlive them. The intermediate is
// whatever byte stands directly before the final one, or 0 when there is none.
struct EscQ {
  std::size_t end = 0;  // one past the final byte
  std::uint8_t intermediate = 0;
  std::uint8_t final = 0;
  std::vector<std::string_view> params;
};

// Reads an ESC Q sequence at `i`; false when it runs past the data.
bool ReadEscQ(std::span<const std::uint8_t> d, std::size_t i, EscQ& q) {
  // Parameters begin behind ESC Q and run to the first byte from 0x40 to 0x7F. For ESC
  // "Q2;00000082/a" the final byte is 'a', the intermediate '/', the parameters "2" and
  // "00000082", and the end lies 14 bytes on.
  std::size_t j = i + 2;
  while (j < d.size() && !(d[j] >= 0x40 && d[j] <= 0x7F)) ++j;
  if (j >= d.size()) return false;
  q.end = j + 1;
  q.final = d[j];
  q.intermediate = j > i + 2 ? d[j - 1] : 0;
  const std::size_t paramEnd = j > i + 2 ? j - 1 : j;
  q.params.clear();
  std::string_view all(reinterpret_cast<const char*>(d.data()) + i + 2, paramEnd - (i + 2));
  std::size_t from = 0;
  // Empty fields are kept so that an index matches its position: ";;;" yields four empty
  // parameters.
  while (true) {
    const std::size_t semi = all.find(';', from);
    q.params.push_back(all.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
    if (semi == std::string_view::npos) break;
    from = semi + 1;
  }
  return true;
}

std::string_view Param(const EscQ& q, std::size_t k) { return k < q.params.size() ? q.params[k] : std::string_view(); }

// Bytes of data that follow an ESC Q command.
std::uint64_t DataAfter(const EscQ& q) {
  // These counts let the scanner jump over raw data, whose bytes could look like commands. The
  // frame header "/a" is not among them, so the contents of a frame are scanned.
  if (q.intermediate == '/' && q.final == '`') return Number(Param(q, 1));
  if (q.intermediate == '/' && q.final == '~') return Number(Param(q, 4));
  if (q.intermediate == '!' && q.final == 'a') return Number(Param(q, 0));
  if (q.intermediate == '!' && q.final == 'p') {
    const std::string_view p = Param(q, 0);
    if (p.empty() || p[0] == '0') return 32;
    if (p[0] == '1') return 128;
    if (p[0] == '2') return 512;
    return 0;
  }
  if (q.intermediate == '!' && q.final == 0x7F) return Number(Param(q, 1));
  return 0;
}

// Covers the kinds introduced by ESC Q. The FS kinds and EscAtOrH fall to the default here,
// because FindLastCtrlSeq recognizes them in its other branches.
bool EscQKindMatches(SeqKind kind, const EscQ& q) {
  auto is = [&](char inter, char fin) { return q.intermediate == inter && q.final == static_cast<std::uint8_t>(fin); };
  switch (kind) {
    case SeqKind::FrameA: return is('/', 'a');
    case SeqKind::FormatBs: return is('!', '\\');
    case SeqKind::FormatP: return is('/', 'P');
    case SeqKind::PaperOut: return is('/', '|');
    case SeqKind::Feed: return is('/', '}');
    case SeqKind::Geometry: return is('!', 'H');
    case SeqKind::Direction: return is('!', 'D');
    default: return false;
  }
}

// The byte after the first ';' of an ESC Q sequence (0 when none).
char AfterFirstSemicolon(std::span<const std::uint8_t> seq) {
  // A semicolon in the last position has nothing behind it and also gives 0.
  for (std::size_t i = 2; i + 1 < seq.size(); ++i)
    if (seq[i] == ';') return static_cast<char>(seq[i + 1]);
  return 0;
}

// The number of the first three characters after the n-th ';' (1-based).
DWORD ThreeAfterSemicolon(std::span<const std::uint8_t> seq, int n) {
  int seen = 0;
  for (std::size_t i = 2; i < seq.size(); ++i) {
    if (seq[i] != ';') continue;
    if (++seen == n) {
      // Fewer than three characters may be left, and Number stops at a non-digit, so "5/" reads as
      // 5. A missing n-th semicolon ends in 0 below.
      const std::size_t take = std::min<std::size_t>(3, seq.size() - i - 1);
      return Number(std::string_view(reinterpret_cast<const char*>(seq.data()) + i + 1, take));
    }
  }
  return 0;
}

}  // namespace

// ---- values --------------------------------------------------------------------------

BannerSettings BannerSettingsOf(const PortSetting& p) {
  // Values outside the accepted range are replaced by defaults here, so the composing code can use
  // them unchecked. It divides by Cpi and Lpi, which is why neither may leave here as 0.
  BannerSettings s;
  s.Print = p.BannerPrint & 3;
  s.Priority = (p.BannerPriority == 1 || p.BannerPriority == 2) ? p.BannerPriority : 1;
  s.Font = (p.BannerFont == 1 || p.BannerFont == 2) ? p.BannerFont : 1;
  static constexpr DWORD kSizes[] = {7, 8, 9, 10, 12, 14, 16, 20, 24};
  s.ChSize = std::find(std::begin(kSizes), std::end(kSizes), p.BannerChSize) != std::end(kSizes) ? p.BannerChSize : 12;
  s.Cpi = p.BannerCPI == 0 ? 12 : p.BannerCPI;
  s.Lpi = p.BannerLPI == 0 ? 5 : p.BannerLPI;
  s.PaperSetting = p.BannerPaperSetting;
  std::u16string_view size = TextOf(p.BannerPaperSize, 8);
  s.PaperSize = size.empty() ? std::string("A4") : ktr::WideToAnsi(size).substr(0, 16);
  s.Orientation = p.BannerPaperOrientation;
  s.Feed = p.BannerPaperFeed;
  // Both 0 and values above 2 become 2. The value 1 passes through and is what PrintFrontBanner
  // tests before it builds a restore block.
  s.TwoUp = (p.Banner2UP == 0 || p.Banner2UP > 2) ? 2 : p.Banner2UP;
  return s;
}

unsigned ColumnsOf(char16_t c) {
  // Half-width: the ASCII and Latin-1 range, the half-width katakana and
  // the half-width forms; every other character takes two columns.
  if (c < 0x100) return 1;
  if (c >= 0xFF61 && c <= 0xFFDC) return 1;
  if (c >= 0xFFE8 && c <= 0xFFEE) return 1;
  return 2;
}

// Returns how many UTF-16 units fit; a limit of 0 means no limit and serves to measure a text.
// With limit 5, three full-width characters give 2 units and 4 columns, because the third would
// need column 6.
std::size_t FitColumns(std::u16string_view text, std::size_t limit, std::size_t* columns) {
  std::size_t used = 0, n = 0;
  for (char16_t c : text) {
    const unsigned w = ColumnsOf(c);
    if (limit != 0 && used + w > limit) break;
    used += w;
    ++n;
  }
  if (columns) *columns = used;
  return n;
}

// Walks forward from the start, since a search from the back could not tell commands from the raw
// data that some of them carry. Each match replaces the previous one. A sequence cut off by the
// end of the data stops the walk, and the last match so far is returned.
std::optional<SeqSpan> FindLastCtrlSeq(std::span<const std::uint8_t> d, SeqKind kind) {
  std::optional<SeqSpan> last;
  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t b = d[i];
    if (b == ESC && i + 1 < d.size() && d[i + 1] == 'Q') {
      EscQ q;
      if (!ReadEscQ(d, i, q)) break;
      // The match is noted before the data behind it is checked, so a command with incomplete data
      // still counts. Its span covers the command without that data.
      if (EscQKindMatches(kind, q)) last = SeqSpan{i, q.end - i};
      const std::uint64_t skip = DataAfter(q);
      // Comparing with the bytes left, before adding, keeps a huge count from moving the position
      // past the end.
      if (skip > d.size() - q.end) break;
      i = q.end + static_cast<std::size_t>(skip);
    } else if (b == ESC) {
      std::size_t j = i + 1;
      // '[' itself lies in the range of final bytes, so the search has to start behind it.
      if (j < d.size() && d[j] == '[') j = i + 2;
      while (j < d.size() && !(d[j] >= 0x40 && d[j] <= 0x7F)) ++j;
      if (j >= d.size()) break;
      std::size_t end = j + 1;
      // Accepts forms such as ESC "(H" and ESC "$@", but not ESC "[" sequences that happen to end
      // in the same letters.
      if (kind == SeqKind::EscAtOrH && (d[j] == '@' || d[j] == 'H') && d[i + 1] != '[') last = SeqSpan{i, end - i};
      // Four more bytes belong to a sequence with this final byte and are stepped over.
      if (d[j] == 0x7F) end += 4;
      if (end > d.size()) break;
      i = end;
    } else if (b == FS) {
      if (i + 1 >= d.size()) break;
      std::size_t end;
      // A second byte in this range makes a complete two-byte sequence, like FS K. Otherwise the
      // sequence runs to a byte from 0x70 to 0x79, the form FsNumber gives the last digit; its
      // 0x60 digits separate numbers and do not end it.
      if (d[i + 1] >= 0x40 && d[i + 1] <= 0x7E) {
        end = i + 2;
      } else {
        std::size_t j = i + 2;
        while (j < d.size() && !(d[j] >= 0x70 && d[j] <= 0x79)) ++j;
        if (j >= d.size()) break;
        end = j + 1;
      }
      // The span reaches through the last digit, so Build2UpRestore can copy the sequence
      // unchanged.
      const std::uint8_t second = d[i + 1];
      if ((kind == SeqKind::FsFont && second == '(') || (kind == SeqKind::FsSize && second == '&') ||
          (kind == SeqKind::FsLine && second == '%'))
        last = SeqSpan{i, end - i};
      i = end;
    } else {
      ++i;
    }
  }
  return last;
}

void BannerGeometry(const BannerSettings& s, const BannerPrinter& p, BannerJob& job,
                    std::span<const std::uint8_t> jobData) {
  // Continuous forms take their size from the job's data and ignore the paper settings; other
  // printers use the settings and ignore the data.
  if (p.ContinuousForms) {
    // Stands as the length when the data holds neither of the two format sequences.
    job.FormLength = 110;
    bool defaulted = false;
    if (job.PrintWidth == 0 || job.PrintWidth > 999) {
      job.PrintWidth = 136;
      defaulted = true;
    }
    const auto bs = FindLastCtrlSeq(jobData, SeqKind::FormatBs);
    const auto fp = FindLastCtrlSeq(jobData, SeqKind::FormatP);
    // When both sequences occur, the later one in the data decides.
    const bool useBs = bs && (!fp || bs->Offset > fp->Offset);
    if (useBs) {
      const auto seq = jobData.subspan(bs->Offset, bs->Length);
      // The sequence supplies the width just when the job had no usable one. A first figure of 150
      // gives 136; figures up to 14 give 0 instead of wrapping below zero.
      if (defaulted) {
        const DWORD w = ThreeAfterSemicolon(seq, 1);
        job.PrintWidth = w > 14 ? w - 14 : 0;
      }
      job.FormLength = ThreeAfterSemicolon(seq, 2);
    } else if (fp) {
      job.FormLength = ThreeAfterSemicolon(jobData.subspan(fp->Offset, fp->Length), 2);
    }
    return;
  }
  // Without a paper setting the job's own figures stand if they lie between 1 and 999. The
  // substitutes 78 and 116 equal the A4 row at index 0.
  if (s.PaperSetting == 0) {
    if (job.PrintWidth == 0 || job.PrintWidth > 999) job.PrintWidth = 78;
    if (job.FormLength == 0 || job.FormLength > 999) job.FormLength = 116;
    return;
  }
  if (const PaperRow* row = PaperNamed(s.PaperSize)) {
    const int o = s.Orientation == 1 ? 1 : 0;
    job.PrintWidth = row->width[o];
    job.FormLength = row->length[o];
  }
}

// Writes one banner page into buf and returns its size, or 0 when it does not fit. The job is
// changed as well: its title is cut and its columns and rows are set, so the caller has to keep
// those even after a failure.
std::size_t ComposeBannerPage(BannerKind kind, const BannerSettings& s, const BannerPrinter& p, BannerJob& job,
                              const SYSTEMTIME& now, std::span<std::uint8_t> buf) {
  const DWORD R = ResolutionOf(job);
  const DWORD T = p.ContinuousForms ? 5 : 4;
  const bool front = kind == BannerKind::Front;

  // 1. The title is cut for good to 256 columns.
  std::size_t titleCols = 0;
  job.DocumentName.resize(FitColumns(job.DocumentName, kTitleMaxColumns, &titleCols));

  // 2. Columns, rows and whether the banner fits.
  const DWORD formLines = job.FormLength > T ? job.FormLength - T : 0;
  // The end banner reuses the stored figures unless they are 0. With width 78 and 12 characters
  // per inch, 936 / 10 = 93, less 20, leaves 73 columns. The 20 are the margin of 8 columns and a
  // label of 12, full-width characters counted as two.
  if (front || job.Columns == 0) {
    const DWORD c = (s.Cpi * job.PrintWidth) / 10;
    job.Columns = c > 20 ? c - 20 : 0;
  }
  // A length of 116 less 4 leaves 112, and 112 * 5 / 10 makes 56 rows.
  if (front || job.Rows == 0) job.Rows = (formLines * s.Lpi) / 10;
  const DWORD cols = job.Columns;
  // Eleven counts the rows besides the title: five "####" rows, five data lines and the closing
  // line; the end banner adds its end time. A title of 100 columns on 73 adds two rows.
  DWORD lines = front ? 11 : 12;
  if (cols != 0) lines += static_cast<DWORD>(titleCols / cols) + (titleCols % cols != 0 ? 1 : 0);
  // A banner that is too tall loses its "####" rows but keeps its data lines.
  const bool fits = lines <= job.Rows;

  Out o(buf);
  // 3. The end banner begins with the reset frame.
  if (!front) {
    // A frame's length counts its bytes without the first four. This frame is 65 bytes long, hence
    // 61; changing a sequence below means changing that number.
    o.Bytes(Esc("Q0;00000061/a"));
    o.Bytes(Esc("Q9/I"));
    o.Bytes("\x1c*\x60\x70");
    o.Bytes("\x1cK");
    o.Bytes(Esc("Q0/E"));
    o.Bytes(Esc("[1d"));
    o.Bytes(Esc("[1\x60"));
    o.Bytes("\x1c'\x60\x60\x70");
    o.Bytes(Esc("[ E"));
    o.Bytes(Esc("Q0 p"));
    o.Bytes(Esc("Q2 y"));
    o.Bytes(Esc("Q!f"));
    o.Bytes(Esc("Q!l"));
  }
  // 4. The setup frame.
  o.Bytes(Esc("Q2;00000082/a"));
  // The 82 in the header above is a constant, so the numbers in this frame must keep their fixed
  // widths. Its 86 bytes, less 4, give that figure.
  o.Bytes(Esc("Q1;"));
  o.Digits(R, 4);
  o.Bytes("!C");
  // At 240 dots the margins are 49 dots, or 61 at the second one for continuous forms. A4 upright
  // then gives a width of (78 + 2) * 240 / 10 = 1920 dots and a height of 112 * 240 / 10 = 2688.
  const DWORD a = static_cast<DWORD>(R * 0.2) + 1;
  const DWORD b = static_cast<DWORD>(R * (p.ContinuousForms ? 0.25 : 0.2)) + 1;
  const DWORD w = ((job.PrintWidth + 2) * R) / 10;
  const DWORD h = (formLines * R) / 10;
  o.Bytes(Esc("Q"));
  o.Digits(a, 3);
  o.Bytes(";");
  o.Digits(b, 3);
  o.Bytes(";");
  o.Digits(w, 5);
  o.Bytes(";");
  o.Digits(h, 5);
  o.Bytes("!H");
  o.Bytes(s.Font == 2 ? "\x1c(\x61\x70" : "\x1c(\x61\x71");
  o.Bytes("\x1c&");
  // The size goes out in tenths, twice: 12 becomes 120, and just the second number carries the
  // closing digit.
  o.FsNumber(s.ChSize * 10, 3, false);
  o.FsNumber(s.ChSize * 10, 3, true);
  o.Bytes("\x1c$");
  // Halving the characters per inch gives the pitch of a full-width character, which takes two
  // columns. At 12 and 240 dots that is 40 dots; five lines per inch give a line pitch of 48
  // below.
  o.FsNumber(static_cast<DWORD>(100.0 / (s.Cpi * 0.5) * R / 100.0), 4, true);
  o.Bytes("\x1c%");
  o.FsNumber(static_cast<DWORD>(100.0 / s.Lpi * R / 100.0), 4, true);
  o.Bytes(Esc("$@"));
  o.Bytes(Esc("Q1!D"));
  o.Bytes(Esc("Q0;1/b"));
  // 5. Paper and feed.
  if (p.PaperCommands) {
    o.Bytes(Esc("Q0;00000000/a"));
    o.Bytes(Esc("Q0;0;0;0!W"));
    if (job.FeedChar != 0) {
      o.Bytes(Esc("Q0;"));
      o.Bytes(std::string(1, job.FeedChar));
      o.Bytes(";0;0/}");
    }
    if (s.PaperSetting != 0) {
      const PaperRow* row = PaperNamed(s.PaperSize);
      // The two digits of the code are sent as separate parameters, so "04" goes out as "0;4;".
      const std::string code = row ? row->code : "04";
      const char orient = s.Orientation == 1 ? '1' : '0';
      o.Bytes(Esc("Q"));
      o.Bytes(code.substr(0, 1));
      o.Bytes(";");
      o.Bytes(code.substr(1, 1));
      o.Bytes(";");
      // Feeds 1 to 4 map to these characters, with '2' left out. A4 with feed 3 and orientation 1
      // gives ESC "Q0;4;3;1!@"; a feed outside 1 to 4 gives the shorter ESC "Q0;4;1!F".
      static constexpr char kFeedChars[] = {'0', '1', '3', '4'};
      if (s.Feed >= 1 && s.Feed <= 4) {
        o.Bytes(std::string(1, kFeedChars[s.Feed - 1]));
        o.Bytes(";");
        o.Bytes(std::string(1, orient));
        o.Bytes("!@");
      } else {
        o.Bytes(std::string(1, orient));
        o.Bytes("!F");
      }
    }
  }
  // 6. The text frame's header; its length follows once the text is in.
  const std::size_t textFrame = o.size();
  o.Bytes(Esc("Q0;00000000/a"));

  // 7. The text.
  std::u16string t;
  auto line = [&](const std::u16string& l) { t += l + u"\n"; };
  // Two full-width spaces make this margin 8 columns wide. Together with the 12-column labels it
  // accounts for the 20 columns taken off earlier.
  const std::u16string margin = U("####　　");
  if (fits) t += u"####\n####\n";
  {
    std::size_t userCols = 0;
    FitColumns(job.UserName, 0, &userCols);
    std::u16string l = margin + U("      User：") + job.UserName;
    // The first test keeps cols - 1 from wrapping when there are no columns. A user name that is
    // too long stays whole and just loses the machine name.
    if (cols >= 1 && userCols <= cols - 1) {
      l += u"@";
      // Without this test a user name of exactly cols - 1 columns would pass a limit of 0, which
      // FitColumns takes as no limit. With 73 columns and a name of 10, the machine name gets 62.
      if (userCols < cols - 1) {
        const std::size_t n = FitColumns(job.MachineName, cols - 1 - userCols, nullptr);
        l += job.MachineName.substr(0, n);
      }
    }
    line(l);
  }
  if (titleCols <= cols) {
    line(margin + U("     Title：") + job.DocumentName);
  } else {
    std::u16string_view rest = job.DocumentName;
    bool first = true;
    while (!rest.empty()) {
      std::size_t n = FitColumns(rest, cols, nullptr);
      // With a single column a full-width character never fits; taking it anyway keeps the loop
      // moving.
      if (n == 0) n = 1;
      line(margin + U(first ? "     Title：" : "            ") + std::u16string(rest.substr(0, n)));
      rest.remove_prefix(n);
      first = false;
    }
  }
  // The printer name is cut, not wrapped, so it takes one row, as the row count assumes.
  line(margin + U("   Printer：") + job.PrinterName.substr(0, FitColumns(job.PrinterName, cols, nullptr)));
  line(margin + U("    Submit：") + TimeText(job.Submitted));
  line(margin + U("     Start：") + TimeText(job.Start));
  if (!front) line(margin + U("       End：") + TimeText(now));
  {
    char num[16];
    std::snprintf(num, sizeof num, "%05u", static_cast<unsigned>(job.JobNumber));
    line(margin + U("Job number：") + U(num));
  }
  if (fits) t += u"####\n";
  line(margin + U(front ? "        ≪ＪＯＢ　ＳＴＡＲＴ≫" : "        ≪ＪＯＢ　ＥＮＤ≫"));
  if (fits) t += u"####\n####\n";
  // The cap counts UTF-16 units and is applied before the conversion, so the UTF-8 text may be
  // longer in bytes.
  if (t.size() > kTextMaxChars) t.resize(kTextMaxChars);

  // 8. UTF-8 into the buffer, a form feed behind it.
  const std::string utf8 = ktr::WideToUtf8(t);
  o.Bytes(utf8);
  o.Byte(0x0C);
  // Checked before the header is patched, since after a failed write the header may not be there.
  // A text of 100 bytes makes a frame of 14 + 100 + 1 = 115 bytes with the length 111.
  if (!o.ok()) return 0;
  // 9. The text frame's length.
  SetFrameLength(o.at(textFrame), utf8.size() + 11);
  // 10. The front banner restores the line pitch.
  if (front) {
    o.Bytes(Esc("Q0;00000016/a"));
    o.Bytes("\x1c%");
    // The factor is 100 / 6, so the pitch becomes a sixth of the resolution: 40 dots at 240.
    o.FsNumber(static_cast<DWORD>(R * 16.666666666666668 / 100.0), 4, true);
  }
  return o.ok() ? o.size() : 0;
}

// Builds one frame that brings back the printer state the job's data had set. For each kind the
// last sequence found in the saved data is copied, or a fallback if there is none. Returns the
// frame's size, or 0 when not even the header fits.
std::size_t Build2UpRestore(std::span<const std::uint8_t> saved, DWORD dchValue, std::span<std::uint8_t> buf) {
  Out o(buf);
  o.Bytes(Esc("Q9;00000000/a"));
  if (!o.ok()) return 0;
  // The parts in their order; a part that does not fit ends the block.
  struct Piece {
    SeqKind kind;
    std::string fallback;
  };
  // The fallback line pitch is written in units of 7200: its digits read 1200, a sixth. The unit
  // is then set back to the job's value, because the parts that follow are read with it.
  std::string line = Esc("Q1;7200!C") + "\x1c%";
  line += "\x21\x22\x20\x70";
  char dch[16];
  std::snprintf(dch, sizeof dch, "%04u", static_cast<unsigned>(dchValue % 10000));
  line += Esc("Q1;") + dch + "!C";
  const Piece pieces[] = {
      {SeqKind::Geometry, Esc("Q;;;!H")},
      {SeqKind::FsFont, "\x1c(\x61\x70"},
      {SeqKind::FsSize, "\x1c&\x21\x20\x65\x21\x20\x75"},
      {SeqKind::FsLine, line},
      {SeqKind::EscAtOrH, Esc("(H")},
      {SeqKind::Direction, ""},
  };
  // From here the length is counted by hand, as a part that does not fit must end the block
  // without marking it as failed.
  std::size_t length = o.size();
  for (const Piece& pc : pieces) {
    std::string_view bytes = pc.fallback;
    if (const auto seq = FindLastCtrlSeq(saved, pc.kind))
      bytes = std::string_view(reinterpret_cast<const char*>(saved.data()) + seq->Offset, seq->Length);
    if (bytes.size() > buf.size() - length) break;
    std::memcpy(buf.data() + length, bytes.data(), bytes.size());
    length += bytes.size();
  }
  SetFrameLength(buf.data(), length - 4);
  return length;
}

std::optional<std::size_t> LastFrameStart(std::span<const std::uint8_t> d, std::size_t from) {
  // Data that does not end with the end-of-job mark has no final frame to look for.
  if (d.size() < kEndOfJobMark.size() ||
      std::memcmp(d.data() + d.size() - kEndOfJobMark.size(), kEndOfJobMark.data(), kEndOfJobMark.size()) != 0)
    return std::nullopt;
  // The last "/a" whose frame header is whole and whose frame reaches exactly
  // to the end; a "/a" inside the data is passed over.
  for (std::size_t i = d.size(); i >= 2; --i) {
    const std::size_t at = i - 2;
    if (d[at] != '/' || d[at + 1] != 'a') continue;
    // ESC, Q, a digit, a semicolon and eight digits make 12 bytes in front of "/a". Earlier
    // positions have even less room, so the search ends.
    if (at < 12 || at - 12 < from) break;
    const std::size_t start = at - 12;
    if (d[start] != ESC || d[start + 1] != 'Q' || d[start + 3] != ';') continue;
    bool digits = true;
    for (std::size_t k = start + 4; k < at; ++k) digits = digits && d[k] >= '0' && d[k] <= '9';
    if (!digits) continue;
    const DWORD L = Number(std::string_view(reinterpret_cast<const char*>(d.data()) + start + 4, 8));
    if (std::size_t{L} + 4 == d.size() - start) return start;
  }
  return std::nullopt;
}

// Returns the length of the data without its job trailer, and nothing when the end-of-job mark is
// missing. The bytes stay in place, but the header of the last frame may be rewritten.
std::optional<std::size_t> CutJobTrailer(std::span<std::uint8_t> d) {
  if (d.size() < kEndOfJobMark.size() ||
      std::memcmp(d.data() + d.size() - kEndOfJobMark.size(), kEndOfJobMark.data(), kEndOfJobMark.size()) != 0)
    return std::nullopt;
  const auto frame = FindLastCtrlSeq(d, SeqKind::FrameA);
  const bool trailer = d.size() >= kJobTrailer.size() &&
                       std::memcmp(d.data() + d.size() - kJobTrailer.size(), kJobTrailer.data(), kJobTrailer.size()) == 0;
  // The mark alone is cut when the full trailer does not stand in front of the end.
  const std::size_t cut = trailer ? kJobTrailer.size() : kEndOfJobMark.size();
  // A header of 14 bytes has its eight length digits at offset 4; other forms are left untouched.
  if (frame && frame->Length == 14) {
    const DWORD L = Number(std::string_view(reinterpret_cast<const char*>(d.data()) + frame->Offset + 4, 8));
    // A length of 18 means 22 bytes in total, so the whole frame goes, header included.
    if (L <= 18 && frame->Offset + 22 == d.size()) return frame->Offset;  // the frame holds the trailer alone
    if (std::size_t{L} >= cut && frame->Offset + std::size_t{L} + 4 == d.size()) {
      // The frame reaches exactly to the end, so its length has to shrink by the bytes cut;
      // otherwise the printer would count what follows as part of it.
      SetFrameLength(d.data() + frame->Offset, L - cut);
      return d.size() - cut;
    }
  }
  return d.size() - cut;
}

// ---- on the port ------------------------------------------------------------------

namespace {

constexpr DWORD kEvent1003 = 0xC00603EB;

std::u16string Field(const char16_t* text, std::size_t capacity) { return std::u16string(TextOf(text, capacity)); }

// The send buffer's bytes moved to its front.
std::span<std::uint8_t> Compact(PortInfo* port) {
  // Returns the whole buffer, not just the filled part, or an empty span when there is none.
  // Callers fetch it again after a send, because the waiting bytes may then start elsewhere.
  GrPortPart& part = Part(port);
  PrtSendBlock& send = LayoutOf(port).Data->Send;
  if (!send.BlockBuffer) return {};
  // The ranges can overlap, hence memmove.
  if (part.SendPos != 0 && std::size_t{part.SendPos} + part.SendLen <= send.BlockBuffer.size()) {
    std::memmove(send.BlockBuffer.data(), send.BlockBuffer.data() + part.SendPos, part.SendLen);
    part.SendPos = 0;
  }
  return std::span(send.BlockBuffer.data(), send.BlockBuffer.size());
}

BannerResult Send(PortInfo* port, int sendMode) {
  GrPortPart& part = Part(port);
  // The flag stays set when a resend outcome returns early and is cleared on the other paths.
  part.SendFlush = 1;
  const SendResult r = SendBlocks(port, LayoutOf(port).Data->Send.BlockSize, 0, 0, sendMode == 1 ? 1 : 0);
  if (r == SendResult::ResendByCaller || r == SendResult::ResendDone) return BannerResult::Stopped;
  part.SendFlush = 0;
  // An abort that is pending on the port counts as a failure even if the blocks went out.
  if (r == SendResult::Failed || (port->State.Pending & Pending::AbortJob)) return BannerResult::Failed;
  return BannerResult::Done;
}

void ReportBannerLost(PortInfo* port, BYTE a, BYTE b, BYTE c) {
  // Reads the last error first, so callers set it directly before this call.
  const std::u16string code = Fmt("%X", static_cast<unsigned>(GetLastError()));
  std::array<std::byte, 12> data{};
  const std::uint32_t tag = 0x1102584E;
  std::memcpy(data.data(), &tag, 4);
  data[4] = std::byte{a};
  data[5] = std::byte{b};
  data[6] = std::byte{c};
  const char16_t* strings[4] = {code.c_str(), port->EventStrings[1] ? port->EventStrings[1] : kUnknown,
                                port->EventStrings[2] ? port->EventStrings[2] : kUnknown,
                                port->EventStrings[3] ? port->EventStrings[3] : kUnknown};
  DWORD result = 0;
  WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1003, 0, 4, static_cast<DWORD>(data.size()), strings, data.data(), &result);
}

void FailJob(PortInfo* port, DWORD site, DWORD error) {
  // The pending bit makes later calls of Send report a failure. FailJob(port, 0x4C1, 0x7A) reports
  // the code "4C1-7A".
  port->State.Pending |= Pending::AbortJob;
  const std::u16string code = Fmt("%X-%X", static_cast<unsigned>(site), static_cast<unsigned>(error));
  ReportPortCode(port, code);
}

}  // namespace

BannerPrinter BannerPrinterOf(PortInfo* port) {
  BannerPrinter p;
  if (const JobWorkArea* wa = WorkAreaOf(port)) {
    p.Model = std::string(wa->PrtInfo.Model());
    // The printer's capability word (from its model and type byte).
    p.PaperCommands = (wa->PrinterFamily & kCapPaperCommands) != 0;
    p.ContinuousForms = (wa->PrinterFamily & kCapContinuousForms) != 0;
  }
  return p;
}

// Takes a copy of the job information. Changes to the width, length, columns, rows and title reach
// the port again through KeepFigures.
BannerJob BannerJobOf(PortInfo* port) {
  const GrJobInfo& info = *LayoutOf(port).JobInfo;
  BannerJob j;
  j.UserName = Field(info.UserName, 44);
  j.MachineName = Field(info.MachineName, 260);
  j.DocumentName = Field(info.DocumentName, 260);
  j.PrinterName = Field(info.PrinterName, 260);
  j.Submitted = info.Submitted;
  j.Start = info.PrintStart;
  j.JobNumber = info.JobId;
  j.PrintWidth = info.PrintWidth;
  j.FormLength = info.FormLength;
  j.Columns = info.BannerColumns;
  j.Rows = info.BannerRows;
  j.FeedChar = info.FeedChar;
  // A missing or non-positive value leaves the resolution unset, and ResolutionOf then supplies
  // its default.
  if (GrPortPart& part = Part(port); part.Scan && part.Scan->Attr.DchFlag && part.Scan->Attr.DchValue > 0)
    j.Resolution = static_cast<DWORD>(part.Scan->Attr.DchValue);
  return j;
}

namespace {
void KeepFigures(PortInfo* port, const BannerJob& j) {
  GrJobInfo& info = *LayoutOf(port).JobInfo;
  info.PrintWidth = j.PrintWidth;
  info.FormLength = j.FormLength;
  info.BannerColumns = j.Columns;
  info.BannerRows = j.Rows;
  CopyText(info.DocumentName, 260, j.DocumentName);
}
}  // namespace

void BannerGeometry(PortInfo* port) {
  BannerJob j = BannerJobOf(port);
  const std::span<std::uint8_t> buf = Compact(port);
  const GrPortPart& part = Part(port);
  const GrJobInfo& info = *LayoutOf(port).JobInfo;
  std::span<const std::uint8_t> data;
  // An offset beyond the filled part gives empty data, so the geometry falls back on its defaults.
  if (!buf.empty() && info.DataOffset <= part.SendLen) data = buf.subspan(info.DataOffset, part.SendLen - info.DataOffset);
  BannerGeometry(BannerSettingsOf(port->Port()), BannerPrinterOf(port), j, data);
  KeepFigures(port, j);
}

// Fills the send buffer with the page, replacing its contents, and leaves the sending to the
// caller.
bool BuildBannerPage(PortInfo* port, BannerKind kind) {
  const std::span<std::uint8_t> buf = Compact(port);
  if (buf.empty()) return false;
  BannerJob j = BannerJobOf(port);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  // Composed aside first: a banner that does not fit leaves the send buffer
  // as it was.
  std::vector<std::uint8_t> page(2 * std::size_t{LayoutOf(port).Data->Send.BlockSize});
  const std::size_t n = ComposeBannerPage(kind, BannerSettingsOf(port->Port()), BannerPrinterOf(port), j, now, page);
  KeepFigures(port, j);
  // The page is composed in twice the block size, so it can succeed there and still be too large
  // for the send buffer.
  if (n == 0 || n > buf.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    ReportBannerLost(port, 6, 1, 1);
    return false;
  }
  std::memcpy(buf.data(), page.data(), n);
  GrPortPart& part = Part(port);
  part.SendLen = static_cast<DWORD>(n);
  part.SendPos = 0;
  return true;
}

// Sets the waiting job data aside, sends the banner through the same buffer, then puts the data
// back and sends them too.
BannerResult PrintFrontBanner(PortInfo* port, int sendMode) {
  GrPortPart& part = Part(port);
  GrJobInfo& info = *LayoutOf(port).JobInfo;
  std::span<std::uint8_t> buf = Compact(port);
  if (buf.empty()) return BannerResult::Done;
  const DWORD from = std::min(info.DataOffset, part.SendLen);
  // Bytes in front of the data offset are not saved and do not return behind the banner.
  std::vector<std::uint8_t> saved(buf.begin() + from, buf.begin() + part.SendLen);
  // The feed selection of the job's data.
  if (const auto feed = FindLastCtrlSeq(saved, SeqKind::Feed)) {
    const char c = AfterFirstSemicolon(std::span(saved).subspan(feed->Offset, feed->Length));
    // This must come before BannerJobOf, which copies the character into the job that the banner
    // is composed from.
    if (c == '0' || c == '1') info.FeedChar = c;
  }
  // The banner is composed before anything moves: one that cannot be built
  // leaves the job's data where they are.
  BannerJob j = BannerJobOf(port);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::vector<std::uint8_t> page(2 * std::size_t{LayoutOf(port).Data->Send.BlockSize});
  const std::size_t n = ComposeBannerPage(BannerKind::Front, BannerSettingsOf(port->Port()), BannerPrinterOf(port),
                                          j, now, page);
  KeepFigures(port, j);
  if (n == 0 || n > buf.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    ReportBannerLost(port, 6, 1, 1);
    // Clearing the flags also drops a chosen end banner. Done is returned so that the job itself
    // goes on.
    info.Flags = 0;
    NoteBannerPages(port);
    return BannerResult::Done;
  }
  // The job's data to put back behind the banner.
  const BannerSettings s = BannerSettingsOf(port->Port());
  std::vector<std::uint8_t> back;
  // In this case the block from Build2UpRestore goes out behind the banner in place of the saved
  // bytes.
  if (s.TwoUp == 1 && BannerPrinterOf(port).Model.rfind("TQ8310", 0) == 0) {
    back.resize(buf.size());
    DWORD dch = 0;
    // A negative value would turn into a huge unsigned one, so it is raised to 0.
    if (part.Scan && part.Scan->Attr.DchFlag) dch = static_cast<DWORD>(std::max(0, part.Scan->Attr.DchValue));
    const std::size_t k = Build2UpRestore(saved, dch, back);
    if (k == 0) {
      FailJob(port, 0x4C1, 0x7A);
      return BannerResult::Failed;
    }
    back.resize(k);
  } else {
    back = saved;
    if (const auto po = FindLastCtrlSeq(back, SeqKind::PaperOut)) {
      // Its third parameter "1" becomes "0": the printer's own paper-out
      // recovery would print the banner again.
      int semis = 0;
      for (std::size_t i = po->Offset + 2; i < po->Offset + po->Length; ++i) {
        if (back[i] == ';' && ++semis == 2) {
          if (i + 1 < po->Offset + po->Length && back[i + 1] == '1') back[i + 1] = '0';
          break;
        }
      }
    }
  }
  std::memcpy(buf.data(), page.data(), n);
  part.SendLen = static_cast<DWORD>(n);
  part.SendPos = 0;
  BannerResult r = Send(port, sendMode);
  if (r != BannerResult::Done) return r;
  buf = Compact(port);
  if (back.size() > buf.size()) {
    FailJob(port, 0x4C1, 0x7A);
    return BannerResult::Failed;
  }
  if (!back.empty()) std::memcpy(buf.data(), back.data(), back.size());
  part.SendLen = static_cast<DWORD>(back.size());
  part.SendPos = 0;
  r = Send(port, sendMode);
  // A failure passes this point: the banner itself has gone out by now, so it is still noted as
  // printed and the failure is returned.
  if (r == BannerResult::Stopped) return r;
  part.SendHasData = 0;
  info.Flags |= BannerMode::FrontPrinted;
  NoteBannerPages(port);
  TrcOut(port, "Banner page print (FRONT)        ", 33, TrcKind::Text, 0);
  return r;
}

// Takes the trailer off the job's last data, sends them, then sends the banner with the trailer
// behind it, so the printer sees the end of the job after the banner.
BannerResult PrintEndBanner(PortInfo* port, int sendMode) {
  GrPortPart& part = Part(port);
  GrJobInfo& info = *LayoutOf(port).JobInfo;
  std::span<std::uint8_t> buf = Compact(port);
  if (buf.empty()) return BannerResult::Done;
  // Composed first: when it cannot be built, the job's data and its trailer
  // stay as they are and go out as any job's end.
  BannerJob j = BannerJobOf(port);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::vector<std::uint8_t> page(2 * std::size_t{LayoutOf(port).Data->Send.BlockSize});
  const std::size_t n =
      ComposeBannerPage(BannerKind::End, BannerSettingsOf(port->Port()), BannerPrinterOf(port), j, now, page);
  KeepFigures(port, j);
  // Room for the trailer is needed too, and this is settled before CutJobTrailer changes the job's
  // data.
  if (n == 0 || n + kJobTrailer.size() > buf.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    ReportBannerLost(port, 6, 1, 1);
    info.Flags = 0;
    NoteBannerPages(port);
    return BannerResult::Done;
  }
  if (const auto cut = CutJobTrailer(buf.first(part.SendLen))) part.SendLen = static_cast<DWORD>(*cut);
  BannerResult r = Send(port, sendMode);
  // A resend from the record file that a fault started here sent the job's
  // last data with its banner and trailer: nothing is left to send.
  if (r == BannerResult::Stopped && (info.Flags & BannerMode::EndPrinted)) return BannerResult::Done;
  if (r != BannerResult::Done) return r;
  buf = Compact(port);
  std::memcpy(buf.data(), page.data(), n);
  std::memcpy(buf.data() + n, kJobTrailer.data(), kJobTrailer.size());
  part.SendLen = static_cast<DWORD>(n + kJobTrailer.size());
  part.SendPos = 0;
  r = Send(port, sendMode);
  if (r == BannerResult::Stopped && (info.Flags & BannerMode::EndPrinted)) return BannerResult::Done;
  if (r == BannerResult::Stopped) return r;
  part.SendHasData = 0;
  info.Flags |= BannerMode::EndPrinted;
  NoteBannerPages(port);
  TrcOut(port, "Banner page print (END)          ", 33, TrcKind::Text, 0);
  return r;
}

// Rebuilds the page area's flags from the job's banner flags, so it has to run after each change
// of those.
void NoteBannerPages(PortInfo* port, bool dataComplete) {
  if (!port || !port->Job) return;
  // The entry of a resent job comes first, then the last job of an active continued send if its id
  // matches, and otherwise the port's own area.
  PageAreaRecord* area = port->PageArea;
  if (ContJobEntry* resent = Part(port).EntryOfJobInfo)
    area = &resent->PageArea;  // a queued job whose pages go again
  else if (ContSendActive(port) && port->JobCont && port->JobCont->Last && port->JobCont->Last->JobId == port->JobId)
    area = &port->JobCont->Last->PageArea;
  if (!area) return;
  const DWORD choice = LayoutOf(port).JobInfo->Flags;
  DWORD pages = 0;
  // This value has all banner bits set but is treated as no banner, as in HoldFinalFrame.
  if (choice != 0xFFFFFFFFu) {
    if (choice & BannerMode::Front) pages |= PageAreaFlags::FrontBanner;
    if (choice & BannerMode::FrontPrinted) pages |= PageAreaFlags::FrontBannerSent;
    if (choice & BannerMode::EndPrinted) pages |= PageAreaFlags::EndBannerSent | PageAreaFlags::EndBanner;
    // An end banner is still to come while the job's data are, and the
    // kept conversation was not broken off for the job.
    if ((choice & BannerMode::End) && !(choice & BannerMode::BrokenOff) && !dataComplete)
      pages |= PageAreaFlags::EndBanner;
  }
  // The counted mark survives just as long as an end banner is noted; the assignment below clears
  // the other old flags.
  const DWORD counted = (pages & PageAreaFlags::EndBanner) ? (area->Flags & PageAreaFlags::EndBannerCounted) : 0;
  area->Flags = pages | counted;
}

// Sends what precedes the job's final frame and keeps that frame in the buffer, so that
// PrintEndBanner can still cut the trailer from it.
BannerResult HoldFinalFrame(PortInfo* port, int sendMode) {
  GrPortPart& part = Part(port);
  const GrJobInfo& info = *LayoutOf(port).JobInfo;
  if (info.Flags == 0xFFFFFFFFu || !(info.Flags & BannerMode::End) || part.SendLen < kEndOfJobMark.size())
    return BannerResult::Done;
  std::span<std::uint8_t> buf = Compact(port);
  if (buf.empty()) return BannerResult::Done;
  const auto start = LastFrameStart(buf.first(part.SendLen), 0);
  if (!start) return BannerResult::Done;
  // A copy is needed because sending reuses the buffer the frame lies in.
  const std::vector<std::uint8_t> frame(buf.begin() + *start, buf.begin() + part.SendLen);
  part.SendLen = static_cast<DWORD>(*start);
  // When the final frame is all there is, nothing is sent.
  if (part.SendLen != 0) {
    const BannerResult r = Send(port, sendMode);
    if (r != BannerResult::Done) return r;
    buf = Compact(port);
  }
  std::memcpy(buf.data(), frame.data(), frame.size());
  part.SendLen = static_cast<DWORD>(frame.size());
  part.SendPos = 0;
  // Marks the buffer as still holding data; PrintEndBanner clears the mark once the banner has
  // gone.
  part.SendHasData = 1;
  return BannerResult::Done;
}

}  // namespace ktr::gr
