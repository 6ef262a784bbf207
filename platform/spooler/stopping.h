// Whether the spooler of this process is stopping: its job workers are being
// ended and its ports closed. A port monitor that waits for something that
// may take long (an operator's answer) watches it, as it watches its job
// being deleted, so that the stop is not held by the wait. False in a
// process without a spooler.
#pragma once

namespace ktr::spooler {

bool SpoolerStopping();

}  // namespace ktr::spooler
