// A second process for the library's tests:
//   rb2wivnt_peer <printer> once   opens (mode 0x8000), prints the result, closes
//   rb2wivnt_peer <printer> hold   opens, prints the result, and stays until killed
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rb2wivnt/impp.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  DOCINFOA doc{};
  doc.cbSize = sizeof doc;
  doc.lpszDocName = "peer";
  HDC dc = nullptr;
  const WORD rc = Impp_Open(nullptr, &dc, argv[1], &doc, rb2wivnt::kModeNoHandshake);
  std::printf("%u\n", rc);
  std::fflush(stdout);
  if (std::strcmp(argv[2], "hold") == 0) {
    for (;;) ::pause();
  }
  if (rc == 0) Impp_Close(dc);
  return 0;
}
