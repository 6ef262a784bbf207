// hostipwrite: records this computer's IPv4 address as dotted text in the
// file "vc8swbip" of the system folder, for other software to pick up.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/types.h"

namespace ktr::util::hostip {

inline constexpr int kExitWritten = 0;
inline constexpr int kExitNoSockets = 1;
inline constexpr int kExitNoHostName = 2;
inline constexpr int kExitNotResolved = 3;
inline constexpr int kExitNoText = 4;
inline constexpr int kExitCannotOpen = 5;
inline constexpr int kExitShortWrite = 6;

using Address = std::array<BYTE, 4>;

// The address to record: the resolver's first address of the host name that
// is not a loopback one; when it gives only loopback addresses (a host name
// that the hosts file maps to 127.0.1.1, as Linux installs it), the first
// interface address that is not loopback. None when neither has one.
std::optional<Address> ChooseAddress(std::span<const Address> resolved, std::span<const Address> interfaces);

int HostIpWriteMain();

}  // namespace ktr::util::hostip
