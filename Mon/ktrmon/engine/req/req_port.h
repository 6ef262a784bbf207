// The resource service's answers to a J port's printer: the J kind's
// pattern and resource requests and its LOAD senders on the port's
// conversation (the reply machine calls them for ReplyActions 6 and 7).
#pragma once
#include <cstdint>
#include <string_view>

#include "mon-lib/monitor.h"

namespace ktr::j {

// One LOAD of the request context's output (sub-kind 0 and 2 the
// character-pattern context, 1 the resource context), its reply evaluated
// as kind 7: 1 go on, 2 the machine returned 2, 0 stop (ErrFlags 0x1).
std::uint32_t JSendLoadChunk(ktr::mon::PortInfo* port, DWORD subKind);
// The same without evaluating the reply (the caller's reply machine does): 1, or 0.
std::uint32_t JSendLoadLast(ktr::mon::PortInfo* port, DWORD subKind);

// 0 the job cannot go on; 4 the operator's decision is in RecoveryMode;
// else the last LOAD sender's result.
std::uint32_t JServeCgRequest(ktr::mon::PortInfo* port);
std::uint32_t JServeResourceRequest(ktr::mon::PortInfo* port);

// The character-pattern preload of a port's job: the definition file read
// for the job's printer address, the pattern files brought up to date from
// the resource service, and the patterns loaded into the printer after the
// session's OPEN (LOAD "CGDT", sub-kind 2). The first byte of the job's
// CgPreloadState follows CgLoadPending.
// JCgPreloadCheck: 0 patterns are wanted (JCgFetchFonts next), 1 nothing to
// preload, negative the job is ended.
// `printerAddress`: the printer whose section is read, the job's target when
// empty (a printer switch asks for the printer it moves to).
int JCgPreloadCheck(ktr::mon::PortInfo* port, std::u16string_view printerAddress = {});
// 1 the files are current, 0 failure (the job is ended).
int JCgFetchFonts(ktr::mon::PortInfo* port);
// 1 all loaded (the request flag cleared), 0 failure (the job is ended),
// otherwise the LOAD sender's result (2 the reply machine's message step,
// 3 re-open).
std::uint32_t JCgLoadPrinter(ktr::mon::PortInfo* port);

}  // namespace ktr::j
