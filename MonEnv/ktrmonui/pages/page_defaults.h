// Each page's defaults, put into the working record: what the page's
// "標準に戻す(&X)" loads and what the first page's "全体を標準に戻す(&R)" puts
// back for every page at once. The two that ask the monitor fail with its
// message shown.
#pragma once
#include "MonEnv/ktrmonui/boxes.h"
#include "MonEnv/ktrmonui/ui_record.h"

namespace ktrmonui::pages {

// The monitor's default error-recovery folder ("SetConfigInitDlg" mode 4),
// the printer port 9313, the watch time 300 and no fallback printers (not
// for the local kind), the fallback not kept, and for an existing port that
// prints to a changed address the request to return to its own.
bool SetOperationDefaults(PortUiRecord& rec, Boxes& boxes);
// The monitor's default message destination ("GetDlgItemServer" mode 2) and
// the fixed reply and notice values.
bool SetMessageDefaults(PortUiRecord& rec, Boxes& boxes);
void SetPaperDefaults(PortUiRecord& rec);
void SetRetryDefaults(PortUiRecord& rec);
void SetMaintenanceDefaults(PortUiRecord& rec);
void SetSpecificDefaults(PortUiRecord& rec);

}  // namespace ktrmonui::pages
