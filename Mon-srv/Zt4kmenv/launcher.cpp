// Zt4kmenvrun [help folder]: opens the message service's settings sheet
// through the library's PrvtFunc, as the product's administration program
// does (request code 4).
#include <string>

#include "platform/base/module.h"
#include "platform/base/usage.h"

// Resolves PrvtFunc from the library at run time and calls it with request 4 and no parent window.
// A folder given on the command line replaces the default help folder, and a failure before the
// call ends through kUsage.Bad.
constexpr ktr::Usage kUsage("Zt4kmenvrun",
                            "usage: Zt4kmenvrun [<help folder>]\n"
                            "Opens the settings sheet of the message service (Zt4kmenv's PrvtFunc, request 4);\n"
                            "the service is stopped while the sheet is open. Exit: 0, or 1 after an error box.\n");

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc > 2) return kUsage.Bad("takes one help folder, not also", argv[2]);
  HMODULE library = LoadLibraryA("Zt4kmenv.dll");
  if (!library) return kUsage.Bad("the library Zt4kmenv cannot be loaded");
  using PrvtFuncFn = int (*)(void*, DWORD, const char*);
  // PrvtFuncFn must match the exported signature by hand, because the cast hides a mismatch from
  // the compiler.
  auto prvtFunc = reinterpret_cast<PrvtFuncFn>(GetProcAddress(library, "PrvtFunc"));
  if (!prvtFunc) return kUsage.Bad("the library Zt4kmenv has no PrvtFunc");
  const int rc = prvtFunc(nullptr, 4, argc > 1 ? argv[1] : "C:\\KTR");
  return rc == 0 ? 0 : 1;
}
