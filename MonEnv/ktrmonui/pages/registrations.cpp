// The pages of this folder in the sheet's page table.
#include "MonEnv/ktrmonui/page.h"
#include "MonEnv/ktrmonui/pages/gui/page_forms.h"
#include "MonEnv/ktrmonui/pages/maintenance_pages.h"
#include "MonEnv/ktrmonui/pages/message_pages.h"
#include "MonEnv/ktrmonui/pages/operation_page.h"
#include "MonEnv/ktrmonui/pages/retry_page.h"

namespace ktrmonui::pages {
namespace {

// Forwards to the linkage check through a plain function whose address the registration below can
// hold; the record and boxes go by reference, so the check works on the caller's own.
int LinkageCheckOf(PortUiRecord& rec, DWORD bits, Boxes& boxes) { return CheckLinkageAvailable(rec, bits, boxes); }

// Nothing outside this unnamed namespace can name these objects, so they act only through their
// constructors at program start.
const PageRegistration kOperation{{kOperationPage, &MakeOperationPage, &BuildOperationPage}};
const PageRegistration kMessage{{kMessagePage, &MakeMessagePage, &BuildMessagePage}};
const PageRegistration kPaper{{kPaperPage, &MakePaperPage, &BuildPaperPage}};
const PageRegistration kRetry{{kRetryPage, &MakeRetryPage, &BuildRetryPage}};
const PageRegistration kMaintenance{{kMaintenancePage, &MakeMaintenancePage, &BuildMaintenancePage}};
const PageRegistration kSpecific{{kSpecificPage, &MakeSpecificPage, &BuildSpecificPage}};
const LinkageCheckRegistration kLinkage{&LinkageCheckOf};

}  // namespace
}  // namespace ktrmonui::pages
