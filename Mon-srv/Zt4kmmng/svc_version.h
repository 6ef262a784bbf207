// The version texts the service writes into its trace files.
#pragma once
#include <string>

namespace zt4k {

// "Win Ver=%u.%u.%u[%s], SP=%hu.%hu, Type=%hu, Suite=0x%04hx, NX=%s %s": the
// platform's Windows numbers, the machine's architecture and the product's
// "VersionLevel" and "UpdateLevel" from the install key (at most 158 characters).
std::string OsProductText();
// "Win%u.%u SP%hu.%hu".
std::string OsVerText();

}  // namespace zt4k
