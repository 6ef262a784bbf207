// The printer status notice library YP9DPSTD as the message-manager sender
// asks it whether a message still needs a notice to the job's client
// (PrNeedSendNoticeMessageD). The library is outside the system and may be
// missing: it is loaded once, by its full path from the component folder
// in the registry.
//
// (ABI: outside/pstd/pstd.h.)
#pragma once
#include <string>

#include "platform/base/types.h"

namespace ktr::snd {

// Results of the wrapper besides the library's own.
inline constexpr int kPstdNotAvailable = -2;  // no component folder, library or entry
inline constexpr int kPstdFailed = -1;        // another load failure, or a missing argument (error 87)

// Asks the library. `dataBlock` is the caller's 12-byte block; the buffer
// (of `length` bytes) is cleared first and may receive a host text.
// 1: the printer's client saw the message; 0: undecided; else a failure.
int PstdNeedSendNoticeMessage(void* dataBlock, const char* prtClt, const char* printer, DWORD jobId,
                              char* buffer, DWORD length);

}  // namespace ktr::snd
