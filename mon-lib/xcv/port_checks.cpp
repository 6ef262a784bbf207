/*
 * Judges the port name and printer address of a configuration record and words the refusal shown
 * to the user. An empty optional means the value is accepted; otherwise it holds a message naming
 * the field and the rule. An address is tried as dotted IPv4 and then as IPv6, and with kind 1
 * also as a host name. These checks only look at the text: no name is resolved and no connection
 * made.
 */
#include "platform/net/net.h"
#include "mon-lib/xcv/port_checks.h"

#include <string>

#include "mon-lib/folders.h"
#include "platform/base/codepage.h"

namespace ktr::mon {

namespace {

namespace ws = ktr::winsock;

std::u16string Quoted(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

std::u16string Number(std::size_t n) { return ktr::Utf8ToWide(std::to_string(n)); }

bool IsAsciiAlnum(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

// Dotted IPv4 text: four decimal numbers of 0 to 255.
bool IsDottedIpv4(std::u16string_view text) {
  // The loop also runs with i at the end of the text, so a trailing dot is caught: "1.2.3." finds
  // no digits there and fails.
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t digits = 0;
    unsigned value = 0;
    // "010" would be read as an octal number by the resolver.
    if (i + 1 < text.size() && text[i] == u'0' && text[i + 1] >= u'0' && text[i + 1] <= u'9') return false;
    // Reading stops after four digits, which keeps value small. "99999" is then refused because it
    // has more than three.
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - u'0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != u'.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// IPv6 text, with the zone of a link-local address when it has one
// ("fe80::1%eth0").
bool IsIpv6(std::u16string_view text) {
  if (const auto zone = text.find(u'%'); zone != std::u16string_view::npos) {
    // The zone is checked here and cut off, so inet_pton sees only the address. A "%" with nothing
    // behind it is refused.
    const std::u16string_view name = text.substr(zone + 1);
    if (name.empty() || name.size() > 15) return false;
    for (char16_t c : name)
      if (!IsAsciiAlnum(c) && c != u'.' && c != u'_' && c != u'-') return false;
    text = text.substr(0, zone);
  }
  if (text.empty() || text.size() > 45) return false;
  for (char16_t c : text)
    if (c > 0x7E) return false;
  // Narrowing each unit to a char loses nothing, as units above 0x7E were refused just before.
  const std::string ansi(text.begin(), text.end());
  ws::IN6_ADDR a{};
  return ws::inet_pton(ws::AF_INET6, ansi.c_str(), &a) == 1;
}

bool IsNumericAddress(std::u16string_view text) { return IsDottedIpv4(text) || IsIpv6(text); }

// Labels of letters, digits, "-" and "_" between dots, none empty, longer
// than 63 or beginning or ending with "-"; a name of digits and dots only
// would be taken for an IPv4 address and must be one.
bool IsHostName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxHostNameChars) return false;
  bool allDigits = true;
  std::size_t labelStart = 0;
  // Runs one step past the end so that the last label is checked like the others. "a..b" fails on
  // its empty label, while "a." passes.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == u'.') {
      const std::u16string_view label = name.substr(labelStart, i - labelStart);
      // One trailing dot (a fully qualified name) is allowed.
      if (label.empty() && !(i == name.size() && labelStart > 0)) return false;
      if (label.size() > 63 || (!label.empty() && (label.front() == u'-' || label.back() == u'-'))) return false;
      labelStart = i + 1;
      continue;
    }
    const char16_t c = name[i];
    if (!IsAsciiAlnum(c) && c != u'-' && c != u'_') return false;
    if (c < u'0' || c > u'9') allDigits = false;
  }
  return !allDigits;
}

constexpr char16_t kAddressField[] = u"プリンターのアドレス（\"IP Address\"）";

}  // namespace

std::optional<std::u16string> PortNameProblem(std::u16string_view name) {
  if (name.empty()) return std::u16string(u"ポート名（\"PortName\"）が指定されていません。");
  if (name.size() > kMaxPortNameChars)
    return u"ポート名（\"PortName\"）が長すぎます（" + Number(name.size()) + u" 文字）。\nポート名は " +
           Number(kMaxPortNameChars) + u" 文字以内で指定してください。";
  // Length is tested before this, so a long name with bad characters is told about its length
  // first.
  if (!IsSafeFileName(name))
    return u"ポート名（\"PortName\"）" + Quoted(name) +
           u" は使用できません。\nポート名には \"..\"、区切り文字 \"\\\"、\"/\"、\":\" および制御文字を含めることはできません。";
  return std::nullopt;
}

std::optional<std::u16string> PrinterAddressProblem(std::u16string_view address, DWORD kind) {
  if (address.empty()) return std::u16string(kAddressField) + u"が指定されていません。";
  // Kind 1 still takes numeric addresses.
  if (kind == 1) {
    if (IsNumericAddress(address) || IsHostName(address)) return std::nullopt;
    return std::u16string(kAddressField) + Quoted(address) +
           u" はホスト名として正しくありません。\nホスト名には英数字、\"-\"、\"_\" と \".\" だけを使い、" +
           Number(kMaxHostNameChars) + u" 文字以内で指定してください。";
  }
  if (IsNumericAddress(address)) return std::nullopt;
  return std::u16string(kAddressField) + Quoted(address) +
         u" は IP アドレスではありません。\nIPv4 アドレス（0〜255 の数 4 つを \".\" で区切る、例 127.0.0.1）か "
         u"IPv6 アドレスを指定してください。ホスト名を使うときは \"IPAddressKind\" を 1 にしてください。";
}

}  // namespace ktr::mon
