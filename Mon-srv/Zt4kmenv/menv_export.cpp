// The library's one export.
#include "Mon-srv/Zt4kmenv/gui/menv_sheet.h"
#include "platform/base/barrier.h"

// Passes its arguments unchanged to RunPrvtFunc inside ktr::Guarded; C linkage keeps the name
// findable for GetProcAddress.
extern "C" __attribute__((visibility("default"))) int PrvtFunc(void* parent, DWORD request, const char* helpFolder) {
  return ktr::Guarded(-1, [&] { return zt4kmenv::RunPrvtFunc(parent, request, helpFolder); });
}
