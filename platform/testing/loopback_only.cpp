// Linked into the benchmarks and the fuzz targets: they, and every program
// they start, run in the loopback-only mode of the platform's sockets (no
// address outside this machine is reached, no name server asked), as the
// tests do through their main.
#include <cstdlib>

namespace {

const bool kLoopbackOnly = ::setenv("KTR_LOOPBACK_ONLY", "1", 1) == 0;

}  // namespace
