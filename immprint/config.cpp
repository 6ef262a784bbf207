// Where and how to talk to the printer: the printer's port from the spooler,
// then the port's and the monitor's settings, read straight from the keys of
// the "KTR Network Port" monitor (never written here).
#include <algorithm>
#include <cstring>
#include <string>

#include "immprint/session.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/system.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/winspool.h"

namespace ktr::imm {
namespace {

// In bytes, so 260 UTF-16 units. A value with more data makes RegEnumValueW fail rather than cut
// it, and EachValue hands that error to its caller.
constexpr DWORD kValueData = 520;

// Closes the key when the scope ends, so the readers can return early at any step. Open it once
// per object: a second Open would overwrite the first handle unclosed.
class Key {
 public:
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  LSTATUS Open(const std::u16string& path) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h_);
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

struct Value {
  std::u16string name;
  DWORD type = 0;
  // The last two bytes stay zero, because EachValue offers the registry only kValueData of them.
  std::array<std::uint8_t, kValueData + 2> data{};
  DWORD size = 0;

  // Stored strings usually count their terminator in the size: 10 bytes holding ABCD and a NUL
  // give 4 units. The result points into data, so copy it before the Value goes.
  std::u16string_view Text() const {
    std::u16string_view t(reinterpret_cast<const char16_t*>(data.data()), size / 2);
    const std::size_t nul = t.find(u'\0');
    return nul == std::u16string_view::npos ? t : t.substr(0, nul);
  }
  // The low 16 bits of a DWORD value.
  WORD Word() const {
    // Too short a value reads as 0. The low byte comes first: 34 12 00 00 gives 0x1234.
    if (size < 2) return 0;
    return static_cast<WORD>(data[0] | (data[1] << 8));
  }
  // Decimal text: each UTF-16 unit narrowed to its low byte, its leading digits.
  DWORD Number() const {
    // Empty text or a first unit that is no digit gives 0, and "300s" gives 300. The type is not
    // looked at, and a number beyond 32 bits wraps.
    DWORD n = 0;
    for (char16_t c : Text()) {
      const char b = static_cast<char>(c & 0xFF);
      if (b < '0' || b > '9') break;
      n = n * 10 + static_cast<DWORD>(b - '0');
    }
    return n;
  }
};

// Folds the case of A to Z only. The sizes are compared first because std::equal reads as many
// units of b as a has.
bool Same(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto low = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
           return low(x) == low(y);
         });
}

// Every value of the key, in order; 0 or the enumeration's error.
template <typename Take>
LSTATUS EachValue(HKEY key, Take take) {
  for (DWORD index = 0;; ++index) {
    Value v;
    char16_t name[260] = {};
    // In and out: the room including the terminator goes in, the length without it comes back. The
    // call overwrites this and v.size, so both are set anew for each value.
    DWORD nameChars = 260;
    v.size = kValueData;
    const LSTATUS r = RegEnumValueW(key, index, name, &nameChars, nullptr, &v.type, v.data.data(), &v.size);
    if (r == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) return 0;
    // Values already handed to take keep their effect, so a failed pass may leave the settings
    // half filled.
    if (r != 0) return r;
    v.name.assign(name, nameChars);
    take(v);
  }
}

std::u16string ComponentPath() {
  Key key;
  if (key.Open(kComponentKey) != 0) return {};
  char16_t buffer[261] = {};
  // One unit less than the buffer holds, so the last stays zero and ends the string even if the
  // stored text has no terminator.
  DWORD type = 0, size = sizeof buffer - 2;
  if (RegQueryValueExW(key.get(), u"ComponentPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != 0)
    return {};
  return std::u16string(buffer);
}

}  // namespace

// KTRTRC.LOG becomes KTRTRCIM.LOG. A dot before the last backslash belongs to a folder, so
// C:\A.B\TRC becomes C:\A.B\TRCIM.
std::u16string InsertIm(std::u16string_view file) {
  const std::size_t slash = file.find_last_of(u'\\');
  const std::size_t dot = file.find_last_of(u'.');
  std::u16string out(file);
  if (dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash))
    out.insert(dot, u"IM");
  else
    out += u"IM";
  return out;
}

bool ImmLookupPortName(std::u16string_view printerName, ImmSession& s) {
  // OpenPrinterW wants a writable, terminated string, which a view cannot promise.
  std::u16string name(printerName);
  HANDLE printer = nullptr;
  if (!OpenPrinterW(name.data(), &printer, nullptr)) {
    ImmReportSetupEvent(GetLastError(), "OpenPrinter");
    return false;
  }
  DWORD needed = 0;
  // Expected to fail: with no buffer it only tells the size needed. That size covers the structure
  // and the strings its pointers lead to, which lie in the same block.
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  std::vector<BYTE> block(std::max<DWORD>(needed, sizeof(PRINTER_INFO_2W)));
  if (needed == 0 || !GetPrinterW(printer, 2, block.data(), static_cast<DWORD>(block.size()), &needed)) {
    ImmReportSetupEvent(GetLastError(), "GetPrinter");
    ClosePrinter(printer);
    return false;
  }
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(block.data());
  std::u16string port = info->pPortName != nullptr ? std::u16string(info->pPortName) : std::u16string();
  ClosePrinter(printer);
  s.Config.PortName = port.substr(0, 259);
  return true;
}

bool ImmReadPortConfig(ImmPortConfig& c, std::u16string_view portName) {
  // What the port's key supplied is remembered here, so the common key fills only the gaps and the
  // defaults only what both left out.
  bool portNumberGiven = false, resetTimeGiven = false;
  std::u16string address;
  DWORD addressBytes = 0;
  bool traceFileGiven = false;
  {
    Key port;
    if (LSTATUS r = port.Open(std::u16string(kPortKeyPrefix) + std::u16string(portName)); r != 0) {
      ImmReportSetupEvent(static_cast<DWORD>(r), "Can't open Port-Key");
      return false;
    }
    const LSTATUS r = EachValue(port.get(), [&](const Value& v) {
      if (Same(v.name, u"IP Address")) {
        address = v.Text();
        // The limit depends on IPAddressKind, which may be enumerated after the address, so the
        // size is kept and judged after the pass.
        addressBytes = v.size;
      } else if (Same(v.name, u"IPAddressKind")) {
        c.AddressKind = v.Word();
      } else if (Same(v.name, u"TrcOn")) {
        c.TraceLevel = v.Word();
      } else if (Same(v.name, u"TrcSize")) {
        c.TraceSize = v.Number();
      } else if (Same(v.name, u"TrcFile")) {
        // Too long a name is reported but does not fail the call: traceFileGiven stays false and
        // the default path is built below.
        if (v.size < 519) {
          c.TraceFile = v.Text();
          traceFileGiven = true;
        } else {
          ImmReportSetupEvent(0, "TrcFile");
        }
      } else if (Same(v.name, u"Port Number")) {
        // A port's own value stands before the monitor's common one.
        c.PortNumber = v.Number();
        portNumberGiven = true;
      } else if (Same(v.name, u"ResetTime")) {
        c.RecvTimeout = v.Number();
        resetTimeGiven = true;
      }
    });
    if (r != 0) {
      ImmReportSetupEvent(static_cast<DWORD>(r), "Port-Key was not success");
      return false;
    }
  }
  // A numeric address fits 15 characters; a host name (IPAddressKind 1)
  // may be as long as the monitors take it.
  const DWORD addressLimit = c.AddressKind == 1 ? 514 : 32;
  if (addressBytes > addressLimit) {
    ImmReportSetupEvent(0, "IP Address");
    return false;
  }
  c.PrinterAddress = address;

  {
    Key common;
    if (LSTATUS r = common.Open(kCommonKey); r != 0) {
      ImmReportSetupEvent(static_cast<DWORD>(r), "Can't open Common-Key");
      return false;
    }
    const LSTATUS r = EachValue(common.get(), [&](const Value& v) {
      if (Same(v.name, u"Port Number")) {
        if (!portNumberGiven) c.PortNumber = v.Number();
        portNumberGiven = true;
      } else if (Same(v.name, u"ResetTime")) {
        if (!resetTimeGiven) c.RecvTimeout = v.Number();
        resetTimeGiven = true;
      } else if (Same(v.name, u"LogOn")) {
        c.LogOn = v.Word();
      } else if (Same(v.name, u"LogDir")) {
        // An oversized directory is reported and LogDir keeps what it had.
        if (v.size < 495)
          c.LogDir = v.Text();
        else
          ImmReportSetupEvent(0, "LogDir");
      } else if (Same(v.name, u"LogSize")) {
        c.LogSize = v.Number();
      } else if (kN2 && Same(v.name, u"KTRimlib Use KTRreq")) {
        c.UseKtrReq = v.Word();
      } else if (kN2 && Same(v.name, u"QNTFontWeight")) {
        c.FontWeight = v.Number();
      }
    });
    if (r != 0) {
      ImmReportSetupEvent(static_cast<DWORD>(r), "Common-Key was not success");
      return false;
    }
  }
  // A value the installation left out gets the monitors' default, never a
  // port 0 or a time-out of no seconds.
  if (!portNumberGiven) c.PortNumber = kDefaultPortNumber;
  if (!resetTimeGiven) c.RecvTimeout = kDefaultResetTime;
  // Too short a time is replaced, not raised to the minimum: 59 becomes 300 while 60 stands. Text
  // without leading digits reads as 0 and so ends up here too.
  if (c.RecvTimeout < 60) c.RecvTimeout = 300;
  if (kN2 && (c.FontWeight == 0 || c.FontWeight > 1000)) c.FontWeight = 400;

  if (!traceFileGiven) {
    // Empty when the component key or its value cannot be read; the path then starts at \KTRMON\.
    std::u16string base = ComponentPath();
    base += u"\\KTRMON\\";
    base += portName;
    base += u"\\KTRTRC.LOG";
    c.TraceFile = base;
  }
  // Applies to a configured name and the default alike. The cut to 259 units follows, so the two
  // added letters cannot push the name past it.
  c.TraceFile = InsertIm(c.TraceFile);
  if (c.TraceFile.size() > 259) c.TraceFile.resize(259);
  return true;
}

}  // namespace ktr::imm
