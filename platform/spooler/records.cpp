/*
 * Converts between the spooler's own views and the forms callers use: Windows info records,
 * lower-cased names and UTF-8 text. Each packing function picks a record type by level and hands
 * PackAll one function that counts a view's string bytes and another that fills its record.
 * PackAll lays the fixed records from the front of the buffer, while StringPlacer stacks their
 * strings down from its end. The placer checks no bounds, so the count and the fill must cover
 * exactly the same strings.
 */
#include "platform/spooler/records.h"

#include <cstring>

#include "platform/base/codepage.h"
#include "platform/base/error.h"

namespace ktr::spooler {
namespace {

// Places strings from the end of the buffer downwards, each with its
// terminator, on an even address.
class StringPlacer {
 public:
  // Wide text gives up the last byte when the end is odd. Place then moves by even amounts, so the
  // later addresses stay even too.
  StringPlacer(BYTE* begin, BYTE* end, bool wide) : begin_(begin), end_(end) {
    if (wide && (reinterpret_cast<std::uintptr_t>(end_) & 1u) != 0) --end_;
  }
  LPWSTR Place(const std::u16string& s) {
    size_t bytes = (s.size() + 1) * sizeof(char16_t);
    // The terminator is counted in: "ab" takes (2 + 1) * 2 = 6 bytes. Room is not tested here,
    // because PackAll compares the total with the buffer before any string is placed.
    end_ -= bytes;
    std::memcpy(end_, s.data(), s.size() * sizeof(char16_t));
    std::memset(end_ + s.size() * sizeof(char16_t), 0, sizeof(char16_t));
    (void)begin_;
    return reinterpret_cast<LPWSTR>(end_);
  }
  LPSTR PlaceAnsi(const std::string& s) {
    end_ -= s.size() + 1;
    std::memcpy(end_, s.data(), s.size());
    end_[s.size()] = 0;
    return reinterpret_cast<LPSTR>(end_);
  }
  // Null for an empty optional text where the spooler gives none.
  LPWSTR PlaceOrNull(const std::u16string& s) { return s.empty() ? nullptr : Place(s); }

 private:
  BYTE* begin_;
  BYTE* end_;
};

DWORD Bytes(const std::u16string& s) { return static_cast<DWORD>((s.size() + 1) * sizeof(char16_t)); }
// The counterpart of PlaceOrNull: an empty text counts 0 because no string is placed, where Bytes
// would count 2 for the terminator.
DWORD BytesOrNull(const std::u16string& s) { return s.empty() ? 0 : Bytes(s); }

// Packs one Record per view, or reports the size that takes. `size` returns the string bytes of a
// view and `fill` places those strings; a string added to one must be added to the other, or the
// strings run down into the records.
template <typename Record, typename View, typename SizeFn, typename FillFn>
DWORD PackAll(std::span<const View> views, BYTE* buffer, DWORD cbBuf, DWORD& needed, SizeFn size,
              FillFn fill, bool wide = true) {
  // Summed in 64 bits, so that a total beyond what a DWORD holds is noticed instead of wrapping to
  // a small size.
  unsigned long long total = 0;
  for (const View& v : views) total += sizeof(Record) + size(v);
  if (total > 0xFFFFFFFFull) {
    needed = 0xFFFFFFFFu;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The strings are placed on even addresses: an odd end costs one byte.
  needed = static_cast<DWORD>(total);
  // With no views a null buffer is fine: `needed` is 0 and the call succeeds. Otherwise `needed`
  // is already set when the next test fails, so the caller can allocate and ask again.
  if (views.empty()) return ERROR_SUCCESS;
  if (!buffer || cbBuf < needed) return ERROR_INSUFFICIENT_BUFFER;
  BYTE* end = buffer + cbBuf;
  // With an odd end only cbBuf - 1 bytes are usable. For a total of 100, a 100-byte buffer ending
  // on an odd address is refused, while one of 101 bytes passes.
  if (wide && (reinterpret_cast<std::uintptr_t>(end) & 1u) != 0 &&
      static_cast<unsigned long long>(cbBuf) - 1 < total)
    return ERROR_INSUFFICIENT_BUFFER;
  StringPlacer placer(buffer, end, wide);
  auto* records = reinterpret_cast<Record*>(buffer);
  for (size_t i = 0; i < views.size(); ++i) {
    // Starting from zero, a field that `fill` does not set is null or 0. The record is built
    // locally and copied in, so no field is written through a buffer address that may be
    // unaligned.
    Record r{};
    fill(r, views[i], placer);
    std::memcpy(&records[i], &r, sizeof(Record));
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::u16string FromWide(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// Lowers only A-Z and the full-width capitals, independent of the locale; other letters, such as
// accented ones, stay as they are. U+FF21 becomes U+FF41.
std::u16string LowerName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    else if (c >= 0xFF21 && c <= 0xFF3A) c = static_cast<char16_t>(c + 0x20);  // full-width
  }
  return out;
}

// Lowering maps each code unit to one code unit, so names of different length cannot match and are
// turned down before any copy is made.
bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && LowerName(a) == LowerName(b);
}

namespace {
// JOB_INFO_1W and JOB_INFO_2W carry the changeable fields under the same names.
template <class JobInfo>
JobChange JobChangeOf(const BYTE* record) {
  JobInfo j;
  // The copy lets `record` lie at any address. The texts are copied as well, so the result does
  // not refer to the caller's memory.
  std::memcpy(&j, record, sizeof j);
  JobChange c;
  // A null document leaves the field at its default, whereas a null status text becomes an empty
  // one.
  if (j.pDocument) c.document = FromWide(j.pDocument);
  c.statusText = FromWide(j.pStatus);
  c.status = j.Status;
  c.priority = j.Priority;
  c.position = j.Position;
  c.totalPages = j.TotalPages;
  c.pagesPrinted = j.PagesPrinted;
  return c;
}
}  // namespace

// Only levels 1 and 2 carry these fields; another level or a null record gives no change at all.
std::optional<JobChange> JobChangeFromRecord(DWORD level, const BYTE* record) {
  if (!record) return std::nullopt;
  if (level == 1) return JobChangeOf<JOB_INFO_1W>(record);
  if (level == 2) return JobChangeOf<JOB_INFO_2W>(record);
  return std::nullopt;
}

DWORD PackPrinters(DWORD level, std::span<const PrinterView> printers, BYTE* buffer, DWORD cbBuf,
                   DWORD& needed) {
  // Cleared first, so that an unsupported level returns with a needed size of 0.
  needed = 0;
  switch (level) {
    case 1:
      return PackAll<PRINTER_INFO_1W>(
          printers, buffer, cbBuf, needed,
          [](const PrinterView& p) {
            // The same texts are built here as in the fill below. Server "S", printer "P", driver
            // "D" and location "L" give the name "S\P" and the description "S\P,D,L": 8 and 16
            // bytes with their terminators.
            std::u16string full = p.serverName.empty() ? p.name : p.serverName + u"\\" + p.name;
            std::u16string desc = full + u"," + p.driver + u"," + p.location;
            return Bytes(desc) + Bytes(full) + Bytes(p.comment);
          },
          [](PRINTER_INFO_1W& r, const PrinterView& p, StringPlacer& s) {
            std::u16string full = p.serverName.empty() ? p.name : p.serverName + u"\\" + p.name;
            r.Flags = PRINTER_ENUM_ICON8;
            r.pDescription = s.Place(full + u"," + p.driver + u"," + p.location);
            r.pName = s.Place(full);
            r.pComment = s.Place(p.comment);
          });
    case 2:
      return PackAll<PRINTER_INFO_2W>(
          printers, buffer, cbBuf, needed,
          [](const PrinterView& p) {
            std::u16string full = p.serverName.empty() ? p.name : p.serverName + u"\\" + p.name;
            // The server name is counted only when there is one, matching PlaceOrNull below.
            // "winprint" is a fixed text but is stored once per record, at 18 bytes.
            return BytesOrNull(p.serverName) + Bytes(full) + Bytes(p.port) + Bytes(p.driver) +
                   Bytes(p.comment) + Bytes(p.location) + Bytes(std::u16string(u"winprint")) +
                   Bytes(p.datatype);
          },
          [](PRINTER_INFO_2W& r, const PrinterView& p, StringPlacer& s) {
            std::u16string full = p.serverName.empty() ? p.name : p.serverName + u"\\" + p.name;
            r.pServerName = s.PlaceOrNull(p.serverName);
            r.pPrinterName = s.Place(full);
            r.pShareName = nullptr;
            r.pPortName = s.Place(p.port);
            r.pDriverName = s.Place(p.driver);
            r.pComment = s.Place(p.comment);
            r.pLocation = s.Place(p.location);
            r.pDevMode = nullptr;
            r.pSepFile = nullptr;
            r.pPrintProcessor = s.Place(u"winprint");
            r.pDatatype = s.Place(p.datatype);
            r.pParameters = nullptr;
            r.pSecurityDescriptor = nullptr;
            r.Attributes = p.attributes;
            r.Priority = p.priority;
            r.DefaultPriority = DEF_PRIORITY;
            r.StartTime = 0;
            r.UntilTime = 0;
            r.Status = p.status;
            r.cJobs = p.jobs;
            r.AveragePPM = 0;
          });
    default:
      return ERROR_INVALID_LEVEL;
  }
}

// The ANSI twin of PackPrinters. Texts are measured after conversion, since a character may take
// more than one byte in the code page. PackAll is told that the text is not wide, so an odd buffer
// end costs nothing.
DWORD PackPrintersAnsi(DWORD level, std::span<const PrinterView> printers, BYTE* buffer, DWORD cbBuf,
                       DWORD& needed) {
  needed = 0;
  auto full = [](const PrinterView& p) {
    return ktr::WideToAnsi(p.serverName.empty() ? p.name : p.serverName + u"\\" + p.name);
  };
  auto A = [](const std::u16string& s) { return ktr::WideToAnsi(s); };
  auto bytes = [](const std::string& s) { return static_cast<DWORD>(s.size() + 1); };
  switch (level) {
    case 1:
      return PackAll<PRINTER_INFO_1A>(
          printers, buffer, cbBuf, needed,
          [&](const PrinterView& p) {
            std::string f = full(p);
            return bytes(f + "," + A(p.driver) + "," + A(p.location)) + bytes(f) + bytes(A(p.comment));
          },
          [&](PRINTER_INFO_1A& r, const PrinterView& p, StringPlacer& s) {
            std::string f = full(p);
            r.Flags = PRINTER_ENUM_ICON8;
            r.pDescription = s.PlaceAnsi(f + "," + A(p.driver) + "," + A(p.location));
            r.pName = s.PlaceAnsi(f);
            r.pComment = s.PlaceAnsi(A(p.comment));
          },
          false);
    case 2:
      return PackAll<PRINTER_INFO_2A>(
          printers, buffer, cbBuf, needed,
          [&](const PrinterView& p) {
            // An empty server name counts 0 and is left null below; the other texts take at least
            // their terminator.
            return (p.serverName.empty() ? 0 : bytes(A(p.serverName))) + bytes(full(p)) + bytes(A(p.port)) +
                   bytes(A(p.driver)) + bytes(A(p.comment)) + bytes(A(p.location)) + bytes("winprint") +
                   bytes(A(p.datatype));
          },
          [&](PRINTER_INFO_2A& r, const PrinterView& p, StringPlacer& s) {
            r.pServerName = p.serverName.empty() ? nullptr : s.PlaceAnsi(A(p.serverName));
            r.pPrinterName = s.PlaceAnsi(full(p));
            r.pPortName = s.PlaceAnsi(A(p.port));
            r.pDriverName = s.PlaceAnsi(A(p.driver));
            r.pComment = s.PlaceAnsi(A(p.comment));
            r.pLocation = s.PlaceAnsi(A(p.location));
            r.pPrintProcessor = s.PlaceAnsi("winprint");
            r.pDatatype = s.PlaceAnsi(A(p.datatype));
            // Share name, device mode, separator file, parameters, security descriptor, times and
            // pages per minute are not set here; they keep the zeros PackAll starts from.
            r.Attributes = p.attributes;
            r.Priority = p.priority;
            r.DefaultPriority = DEF_PRIORITY;
            r.Status = p.status;
            r.cJobs = p.jobs;
          },
          false);
    default:
      return ERROR_INVALID_LEVEL;
  }
}

DWORD PackPorts(DWORD level, std::span<const PortView> ports, BYTE* buffer, DWORD cbBuf,
                DWORD& needed) {
  needed = 0;
  switch (level) {
    case 1:
      // A port named "LPT1:" adds (5 + 1) * 2 = 12 bytes to the size of its record.
      return PackAll<PORT_INFO_1W>(
          ports, buffer, cbBuf, needed, [](const PortView& p) { return Bytes(p.name); },
          [](PORT_INFO_1W& r, const PortView& p, StringPlacer& s) { r.pName = s.Place(p.name); });
    case 2:
      return PackAll<PORT_INFO_2W>(
          ports, buffer, cbBuf, needed,
          [](const PortView& p) { return Bytes(p.name) + Bytes(p.monitor) + Bytes(p.description); },
          [](PORT_INFO_2W& r, const PortView& p, StringPlacer& s) {
            // The first string placed lies highest in the buffer, so here the name sits above the
            // monitor and the description lowest.
            r.pPortName = s.Place(p.name);
            r.pMonitorName = s.Place(p.monitor);
            r.pDescription = s.Place(p.description);
            r.fPortType = p.type;
            r.Reserved = 0;
          });
    default:
      return ERROR_INVALID_LEVEL;
  }
}

DWORD PackJobs(DWORD level, std::span<const JobView> jobs, BYTE* buffer, DWORD cbBuf,
               DWORD& needed) {
  needed = 0;
  switch (level) {
    case 1:
      return PackAll<JOB_INFO_1W>(
          jobs, buffer, cbBuf, needed,
          [](const JobView& j) {
            return Bytes(j.printer) + Bytes(j.machine) + Bytes(j.user) + Bytes(j.document) +
                   Bytes(j.datatype) + BytesOrNull(j.statusText);
          },
          [](JOB_INFO_1W& r, const JobView& j, StringPlacer& s) {
            r.JobId = j.id;
            r.pPrinterName = s.Place(j.printer);
            r.pMachineName = s.Place(j.machine);
            r.pUserName = s.Place(j.user);
            r.pDocument = s.Place(j.document);
            r.pDatatype = s.Place(j.datatype);
            // An empty status text gives a null pointer and takes no room, as BytesOrNull counted
            // it.
            r.pStatus = s.PlaceOrNull(j.statusText);
            r.Status = j.status;
            r.Priority = j.priority;
            r.Position = j.position;
            r.TotalPages = j.totalPages;
            r.PagesPrinted = j.pagesPrinted;
            r.Submitted = j.submitted;
          });
    case 2:
      return PackAll<JOB_INFO_2W>(
          jobs, buffer, cbBuf, needed,
          [](const JobView& j) {
            // The user is counted twice, because the notify name below gets its own copy of that
            // text.
            return Bytes(j.printer) + Bytes(j.machine) + Bytes(j.user) + Bytes(j.document) +
                   Bytes(j.user) + Bytes(j.datatype) + Bytes(std::u16string(u"winprint")) +
                   Bytes(j.driver) + BytesOrNull(j.statusText);
          },
          [](JOB_INFO_2W& r, const JobView& j, StringPlacer& s) {
            r.JobId = j.id;
            r.pPrinterName = s.Place(j.printer);
            r.pMachineName = s.Place(j.machine);
            r.pUserName = s.Place(j.user);
            r.pDocument = s.Place(j.document);
            r.pNotifyName = s.Place(j.user);
            r.pDatatype = s.Place(j.datatype);
            r.pPrintProcessor = s.Place(u"winprint");
            r.pParameters = nullptr;
            r.pDriverName = s.Place(j.driver);
            r.pDevMode = nullptr;
            r.pStatus = s.PlaceOrNull(j.statusText);
            r.pSecurityDescriptor = nullptr;
            r.Status = j.status;
            r.Priority = j.priority;
            r.Position = j.position;
            r.StartTime = 0;
            r.UntilTime = 0;
            r.TotalPages = j.totalPages;
            r.Size = j.size;
            r.Submitted = j.submitted;
            r.Time = j.time;
            r.PagesPrinted = j.pagesPrinted;
          });
    default:
      return ERROR_INVALID_LEVEL;
  }
}

}  // namespace ktr::spooler

namespace ktr::spooler {

// Works code point by code point. A surrogate without its partner becomes U+FFFD, so the result is
// well-formed UTF-8 whatever the input.
std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The low
      // half is then skipped, or it would be taken for a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes hold 5 + 6 bits: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Four bytes hold 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The replacement character stands unless a sequence decodes below. A stray continuation byte,
    // or a lead byte of no known form, keeps it and uses up one byte.
    char32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > text.size()) {
        // A sequence cut off by the end of the text loses only its lead byte here; the bytes left
        // are then judged one at a time.
        len = 1;
      } else {
        // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
        // C3 A9 starts with 3, and the loop makes (3 << 6) | 0x29 = U+00E9.
        char32_t v = b & (0x7F >> len);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
          unsigned char t = static_cast<unsigned char>(text[i + k]);
          if ((t & 0xC0) != 0x80) ok = false;
          v = (v << 6) | (t & 0x3F);
        }
        // Surrogates and values past U+10FFFF are refused. After a refusal only the lead byte is
        // consumed, so C3 41 gives U+FFFD and then "A" instead of losing the letter.
        if (ok && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) c = v;
        else len = 1;
      }
    }
    if (c >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give D83D and whose
      // low ten bits give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    // `len` is at least 1 on every path, so the loop ends on malformed text too.
    i += len;
  }
  return out;
}

}  // namespace ktr::spooler
