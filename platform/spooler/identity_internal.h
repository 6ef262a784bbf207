// Inside the spooler library: adds one entry to the identity trace.
#pragma once
#include <string>

namespace ktr::spooler {
void RecordIdentityEvent(std::string what);
}
