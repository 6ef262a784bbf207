// Zt4kport: ports of the suite's monitors created, copied, changed and
// deleted from the command line, through the spooler's XcvData interface.
// One result line on standard output; exit code 1 success, 0 failure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace ktr::util::port {

inline constexpr int kExitSuccess = 1;
inline constexpr int kExitFailure = 0;

enum class Operation { None = -1, CreateFromReference = 0, Create = 1, Change = 2, Delete = 3 };

struct PortOptions {
  Operation operation = Operation::None;
  int kind = 0;  // 0 F, 1 J, 2 L
  std::optional<std::u16string> server;
  std::optional<std::u16string> port;
  std::optional<std::u16string> refPort;
  std::optional<std::u16string> address;
  std::optional<std::u16string> host;
  std::optional<DWORD> logicalPrinter;  // given: 1 to 8 (anything else counts as 1)
  int family = 0;                       // of the address: 2 or 23
};

// The monitor names by port kind.
std::u16string_view MonitorName(int kind);

// 0 valid, 1 not 6 to 32 characters, 2 a character outside 0-9 A-Z a-z . -, 3 periods only.
int CheckPortName(std::optional<std::u16string_view> name);
// Digit groups of one to three digits joined by exactly three single periods, at most 15 characters.
int IsDottedIPv4(std::u16string_view text);

// What the command writes: the lines in UTF-8.
struct Output {
  std::string text;
  void Line(std::string_view utf8) { text += utf8; }
};

// 1 valid, 0 invalid (the message is in `out`). `loopback`: bit 0 "127.0.0.1"
// is a numeric IPv4 address here, bit 1 "::1" a numeric IPv6 address.
int ParsePortOptions(const std::vector<std::u16string>& args, PortOptions& options, unsigned loopback, Output& out);

// The whole command: the exit code, the output in `out`.
int PortCommand(const std::vector<std::u16string>& args, Output& out);
int PortCommandMain(int argc, char** argv);

extern const char kUsageText[];

}  // namespace ktr::util::port
