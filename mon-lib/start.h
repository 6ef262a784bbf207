// The monitor start: event source, working folders, Common and Port keys, the
// port entries with their settings, the unique id, the one-time PCODE
// conversion, Windows Sockets, the document manager and the version texts.
#pragma once
#include "mon-lib/monitor.h"
#include "mon-lib/settings.h"

namespace ktr::mon {

int SetEventSourceReg();
int MonitorStart(PortInfo* tmpl, PortInfo** portList);
int CreateMonUniqueId(PortInfo* tmpl, const RegOpsTable* reg, char16_t* oldId);
void SetPcodeFileVer(PortInfo* tmpl, PortInfo* firstPort, const RegOpsTable* reg);
int CleanOldPortFiles(const char16_t* baseFolder, const char16_t* portName, DWORD* status, PortInfo* port);

// The document-manager binding (process-wide).
bool DocumentManagerInUse();
DWORD DmgrBound();
void UnbindDocumentManager();

}  // namespace ktr::mon
