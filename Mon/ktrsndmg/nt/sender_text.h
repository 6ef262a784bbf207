// The operator's message text: the monitor's text with labelled lines for
// printer, document, owner and host; the labels come from the button-name
// file "ktrbtnnm.ini" of the install folder, with built-in texts.
#pragma once
#include <string>
#include <string_view>

#include "Mon/ktrsndmg/nt/sender_frame.h"
#include "platform/base/types.h"

namespace ktr::snd {

// Label codes.
namespace Label {
inline constexpr DWORD Host = 0x20;
inline constexpr DWORD Printer = 0x30;
inline constexpr DWORD Document = 0x40;
inline constexpr DWORD Owner = 0x60;
inline constexpr DWORD Continue = 0x100;
inline constexpr DWORD Operate = 0x110;
inline constexpr DWORD Delete = 0x120;
inline constexpr DWORD Hold = 0x130;
inline constexpr DWORD ContinueKey = 0x101;
inline constexpr DWORD OperateKey = 0x111;
inline constexpr DWORD DeleteKey = 0x121;
inline constexpr DWORD HoldKey = 0x131;
}  // namespace Label

// The install folder (Windows path, ANSI) from the install key; empty when it
// cannot be read.
std::string InstallFolder();

// The label of `code` (ANSI), followed for the host, printer, document and
// owner codes by their value and "\n". `host` is the value of the host label.
std::string LookupButtonLabel(DWORD code, const SenderRecord& record, std::string_view host = {});

// The message text (ANSI, at most 2,048 bytes) of pass 1 (a reply message) or
// the notice passes 2 to 4, for the message `number`.
std::string BuildMessageText(const SenderRecord& record, DWORD number, int pass, std::string_view host = {});

}  // namespace ktr::snd
