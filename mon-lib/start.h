// The monitor start: event source, working folders, Common and Port keys, the
// port entries with their settings, the unique id, the one-time PCODE
// conversion, Windows Sockets, the document manager, the print-status service
// (CallPsprSvc, periphery/pspr.h: bound here, released by Shutdown) and the
// version texts.
#pragma once
#include "mon-lib/handles.h"
#include "mon-lib/monitor.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/settings.h"
#include "outside/dmgr/dmgr.h"
#include "platform/base/module.h"

namespace ktr::mon {

bool SetEventSourceReg();
bool MonitorStart(PortInfo* tmpl, PortList& portList);
bool CreateMonUniqueId(PortInfo* tmpl, const RegOpsTable* reg, char16_t* oldId);
void SetPcodeFileVer(PortInfo* tmpl, PortList& ports, const RegOpsTable* reg);
bool CleanOldPortFiles(const char16_t* baseFolder, const char16_t* portName, DWORD* status, PortInfo* port);

// The document-manager binding (process-wide), made by the monitor start and
// released by Shutdown.
struct DmgrBinding {
  LoadedLibrary Rapi;  // "WN6HRAPI.DLL"
  LoadedLibrary Trc;   // "WN6HTRC.DLL"
  LoadedLibrary Ppoa;  // "WN6HPPOA.DLL"
  ktr::dmgr::PFN_DmgrOpenDB DmgrOpenDB = nullptr;
  ktr::dmgr::PFN_DmgrCloseDB DmgrCloseDB = nullptr;
  ktr::dmgr::PFN_DmgrSelect DmgrSelect = nullptr;
  ktr::dmgr::PFN_DmgrUpdate DmgrUpdate = nullptr;
  ktr::dmgr::PFN_DmgrEnableQuillstream DmgrEnableQuillstream = nullptr;  // the enable entry
  DWORD DmgrBound = 0;  // 1: the three libraries loaded and the four Dmgr entries found
};
// The start's document-manager binding: loads the libraries from the system folder, reports a
// partial installation (event 600) and asks the enable entry for the kind of
// the template; every port of the list gets DmgrState 2 when records are to
// be written.
void BindDocumentManager(PortInfo* tmpl, PortList& portList);
const DmgrBinding& DocumentManager();
// DmgrBound is 1 and the enable entry is kept: a port set up later gets DmgrState 2.
bool DocumentManagerInUse();
DWORD DmgrBound();
// Frees the libraries that loaded and clears the binding.
void UnbindDocumentManager();

}  // namespace ktr::mon
