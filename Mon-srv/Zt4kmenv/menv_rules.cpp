/*
 * Moves the settings between the pages' field contents and the edited values of a SettingsRecord.
 * The FieldsOf functions fill a page from the record, while the Check functions and TakePage113
 * write it back. Number texts pass through InRange and ParseNumber, and the first wrong one shows
 * a box and returns its control id. The record passed in is the only state, and values stored
 * before a wrong field stay stored.
 */
#include "Mon-srv/Zt4kmenv/menv_rules.h"

#include <utility>

namespace zt4kmenv {
namespace {

// value is written only on success. With limits 32 to 10240 and five digits, "10241" parses but is
// refused as too high.
bool InRange(const std::string& text, size_t digits, DWORD low, DWORD high, DWORD& value) {
  const std::optional<DWORD> n = ParseNumber(text, digits);
  if (!n || *n < low || *n > high) return false;
  value = *n;
  return true;
}

CheckResult Wrong(Boxes& boxes, int control, const char* text) {
  boxes.Error(kSheetTitle, text);
  return control;
}

DWORD Bit(bool on, DWORD bit) { return on ? bit : 0; }
// Changes bit 0 alone and keeps the others: 6 with on becomes 7, and 7 without it becomes 6.
DWORD WithBit0(DWORD value, bool on) { return (value & ~DWORD{1}) | (on ? 1u : 0u); }

// Only the edited values change. confirmedStoreSize stays, so a default that differs from it
// brings up the question at the next check of page 111.
void Restore(SettingsRecord& r, std::initializer_list<V> values) {
  for (V v : values) r[v].edited = r[v].def;
}

}  // namespace

// Signs, blanks and empty text are refused. Leading zeros count as digits: with a limit of five,
// "00032" gives 32 but "000032" gives nothing. The sum has no overflow check, so maxDigits must
// stay at 9 or below for a 32-bit DWORD.
std::optional<DWORD> ParseNumber(const std::string& text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  DWORD n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<DWORD>(c - '0');
  }
  return n;
}

CheckResult CheckPage111(SettingsRecord& r, const Page111Fields& f, Boxes& boxes) {
  DWORD size = 0, port = 0, logSize = 0;
  if (!InRange(f.storeSize, 5, kSizeMin, kSizeMax, size)) return Wrong(boxes, kStoreSize, kTextStoreSize);
  if (size != r.confirmedStoreSize) {
    if (boxes.Show(kSheetTitle, BoxIcon::Warning, BoxButtons::OkCancel, kTextStoreChanged) != BoxAnswer::Ok)
      return kStoreSize;
    // Remembering the accepted size keeps later checks from asking again about the same number. A
    // cancel returns before this, so neither the confirmed nor the edited size changes.
    r.confirmedStoreSize = size;
  }
  r[V::MsgMngFileSize].edited = size;
  if (!InRange(f.port, 5, kPortMin, kPortMax, port)) return Wrong(boxes, kPort, kTextPort);
  r[V::PortNumber].edited = port;
  // Error and information without warning give 1 | 4 = 5.
  r[V::EventLogMode].edited = Bit(f.eventError, 1) | Bit(f.eventWarning, 2) | Bit(f.eventInformation, 4);
  if (f.logMode) r[V::LogMode].edited = *f.logMode;
  // With log mode 0 the size text is not checked, and the edited size keeps its earlier value.
  if (r[V::LogMode].edited != 0) {
    if (!InRange(f.logSize, 5, kSizeMin, kSizeMax, logSize)) return Wrong(boxes, kLogSize, kTextLogSize);
    r[V::LogFileSize].edited = logSize;
  }
  return std::nullopt;
}

CheckResult CheckPage112(SettingsRecord& r, const Page112Fields& f, Boxes& boxes) {
  DWORD wait = 0;
  if (!InRange(f.wait, 3, kWaitMin, kWaitMax, wait)) return Wrong(boxes, kWait, kTextWait);
  r[V::MsgReplyWaitTime].edited = wait;
  r[V::QSMode].edited = WithBit0(r[V::QSMode].edited, f.multiUser);
  // Without the client the log fields are ignored and their edited values stay as they are.
  if (!r.clientInstalled) return std::nullopt;
  struct Log {
    bool on;
    const std::string& size;
    V mode, sizeValue;
    int control;
  } logs[] = {{f.errLog, f.errLogSize, V::ErrLogMode, V::ErrLogSize, kErrLogSize},
              {f.trcLog, f.trcLogSize, V::TrcLogMode, V::TrcLogSize, kTrcLogSize},
              {f.msgLog, f.msgLogSize, V::MsgLogMode, V::MsgLogSize, kMsgLogSize}};
  for (const Log& l : logs) {
    r[l.mode].edited = WithBit0(r[l.mode].edited, l.on);
    // The mode bit is already stored here; a log that is off may hold any size text, since it is
    // neither checked nor taken.
    if (!l.on) continue;
    DWORD size = 0;
    if (!InRange(l.size, 5, kSizeMin, kSizeMax, size)) return Wrong(boxes, l.control, kTextLogSize);
    r[l.sizeValue].edited = size;
  }
  return std::nullopt;
}

// Both values are built from zero, so bits without a box come out clear. startPanel and listButton
// alone give 1 | 8 = 9.
void TakePage113(SettingsRecord& r, const Page113Fields& f) {
  r[V::Mode].edited = Bit(f.multipleClients, 1) | Bit(f.waitForClient, 2);
  r[V::ClientEnv].edited = Bit(f.startPanel, 1) | Bit(f.buzzer, 2) | Bit(f.listButton, 8) | Bit(f.oldestFirst, 0x10) |
                           Bit(f.printerName, 0x20);
}

void RestorePage111(SettingsRecord& r) {
  Restore(r, {V::MsgMngFileSize, V::PortNumber, V::EventLogMode, V::LogMode, V::LogFileSize});
}
void RestorePage112(SettingsRecord& r) {
  Restore(r, {V::MsgReplyWaitTime, V::QSMode, V::ErrLogMode, V::ErrLogSize, V::TrcLogMode, V::TrcLogSize,
              V::MsgLogMode, V::MsgLogSize});
}
void RestorePage113(SettingsRecord& r) { Restore(r, {V::Mode, V::ClientEnv}); }

Page111Fields FieldsOf111(const SettingsRecord& r) {
  Page111Fields f;
  f.storeSize = std::to_string(r[V::MsgMngFileSize].edited);
  f.port = std::to_string(r[V::PortNumber].edited);
  f.logSize = std::to_string(r[V::LogFileSize].edited);
  const DWORD events = r[V::EventLogMode].edited;
  f.eventError = events & 1;
  f.eventWarning = events & 2;
  f.eventInformation = events & 4;
  // A stored mode outside kLogModes leaves logMode empty, and CheckPage111 then keeps that value
  // instead of replacing it.
  for (DWORD m : kLogModes)
    if (m == r[V::LogMode].edited) f.logMode = m;
  return f;
}

Page112Fields FieldsOf112(const SettingsRecord& r) {
  Page112Fields f;
  f.wait = std::to_string(r[V::MsgReplyWaitTime].edited);
  f.multiUser = r[V::QSMode].edited & 1;
  f.errLog = r[V::ErrLogMode].edited & 1;
  f.trcLog = r[V::TrcLogMode].edited & 1;
  f.msgLog = r[V::MsgLogMode].edited & 1;
  f.errLogSize = std::to_string(r[V::ErrLogSize].edited);
  f.trcLogSize = std::to_string(r[V::TrcLogSize].edited);
  f.msgLogSize = std::to_string(r[V::MsgLogSize].edited);
  return f;
}

Page113Fields FieldsOf113(const SettingsRecord& r) {
  Page113Fields f;
  const DWORD mode = r[V::Mode].edited, env = r[V::ClientEnv].edited;
  f.multipleClients = mode & 1;
  f.waitForClient = mode & 2;
  f.startPanel = env & 1;
  f.buzzer = env & 2;
  f.listButton = env & 8;
  f.oldestFirst = env & 0x10;
  f.printerName = env & 0x20;
  return f;
}

// Ranges include both ends and do not overlap, so their order is free. Control 212 falls in 211 to
// 214 and gives topic 502; 307 is in no range and gives 0.
DWORD HelpTopicOf(int c) {
  struct Range {
    int from, to;
    DWORD topic;
  } static constexpr kTopics[] = {
      {200, 203, 10}, {204, 205, 11}, {208, 208, 13}, {303, 303, 14}, {304, 304, 15}, {305, 305, 16},
      {302, 302, 500}, {209, 210, 501}, {211, 214, 502}, {206, 206, 17}, {207, 207, 18}, {9, 9, 19},
      {308, 311, 21}, {312, 312, 22}, {306, 306, 29}, {313, 313, 503}, {314, 315, 504}, {316, 319, 505},
      {320, 321, 506}, {322, 325, 507}, {326, 327, 508}, {328, 331, 509}, {300, 300, 37}, {301, 301, 36},
      {500, 500, 30}, {501, 501, 31}, {505, 505, 32}, {503, 503, 33}, {506, 508, 34}, {509, 511, 35},
      {504, 504, 39},
  };
  for (const Range& r : kTopics)
    if (c >= r.from && c <= r.to) return r.topic;
  return 0;
}

}  // namespace zt4kmenv
