// A writer of a shared wide trace file in a process of its own: it appends
// COUNT text records, each a line of one repeated letter, so that a test can
// see whether any record was split by another writer's.
//
//   ktrwtrace_writer FILE LETTER COUNT
#include <cstdlib>
#include <string>

#include "Mon-srv/Zt4kpntc/wtrace.h"
#include "platform/base/codepage.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::u16string file = ktr::Utf8ToWide(argv[1]);
  const char16_t letter = static_cast<char16_t>(argv[2][0]);
  const long count = std::strtol(argv[3], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    // Every record: a line of 300 letters, written as several pieces.
    std::u16string text(300, letter);
    text += u"\r\n";
    ktr::wtrace::WriteTrcTextW(2, file, 4000, text, ktr::wtrace::kText, static_cast<DWORD>(letter));
  }
  return 0;
}
