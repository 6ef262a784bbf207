// What a configuration record must hold before a port is added or
// configured: a port name that can name the port's key, folder and files, and
// a printer address that a connection can be made to. Each check answers the
// message for the tool (the record's ResultText, or "AddPort"'s output text),
// naming the field and the rule, or nothing when the value is good.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace ktr::mon {

// A port name names its registry key, its folder below the working folder and
// the changed-address record (which holds a name of at most 114 characters).
inline constexpr std::size_t kMaxPortNameChars = 114;
// A host name: at most 253 characters in labels of at most 63.
inline constexpr std::size_t kMaxHostNameChars = 253;

std::optional<std::u16string> PortNameProblem(std::u16string_view name);

// `kind` is the port's "IPAddressKind": 1 takes a host name (or a numeric
// address), any other value a numeric address only (IPv4 in dotted form, or
// IPv6), as the connection asks the resolver for it.
std::optional<std::u16string> PrinterAddressProblem(std::u16string_view address, DWORD kind);

}  // namespace ktr::mon
