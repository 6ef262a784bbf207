// The end of the printer session of a job: CLOS of the open document and
// RELS of the assigned printer.
#include "engine/gr_kind.h"
#include "mon-lib/events.h"

namespace ktr::gr {
namespace {

using namespace ktr::mon;

// Event 301 (no reply in time) or 302 (with the socket error as data) with
// the printer name, document name and job identifier.
void SockFailureEvent(PortInfo* port) {
  const DWORD error = port->Conn.SockError;
  DWORD result = 0;
  if (error == kSockTimeout)
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent301, 0, 3, 0, port->EventStrings + 1, nullptr, &result);
  else
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, port->EventStrings + 1, &error, &result);
}

// One step of the release: clears the session flag, exchanges the request and
// evaluates its reply. False when the connection broke (the release stops).
bool EndStep(PortInfo* port, std::uint32_t flag, DWORD requestType) {
  JobState& js = port->State;
  js.SessionFlags &= ~flag;
  if (!PrtSendRecv(port, requestType, 0)) {
    if (port->Conn.SockError == 0) return true;  // the request could not be composed: nothing was sent
    js.Pending |= Pending::ConnectionBroken | Pending::AbortJob;
    SockFailureEvent(port);
    return false;
  }
  if (PrtRunCommand(port, requestType) == RunResult::Stop) js.Pending |= Pending::AbortJob;
  return true;
}

}  // namespace

void ReleasePrinter(PortInfo* port) {
  if (!port || !port->JobWorkArea) return;
  JobState& js = port->State;
  if ((js.SessionFlags & SessionFlags::FileOpen) && !(js.Pending & Pending::ConnectionBroken)) {
    if (!EndStep(port, SessionFlags::FileOpen, protocol::PRT_REQ_CLOS)) return;
  }
  if ((js.SessionFlags & SessionFlags::Assigned) && !(js.Pending & Pending::ConnectionBroken))
    EndStep(port, SessionFlags::Assigned, protocol::PRT_REQ_RELS);
}

}  // namespace ktr::gr
