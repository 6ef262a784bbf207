// Freeing a large file off the calling thread. Removing the last name of a
// file that nobody holds open frees its data in the remove itself: for a
// spool or record file of a gigabyte that is a good part of a second, paid
// by whoever removes it (a job's sending thread, under the spooler's lock).
// Here the name goes at once, while a descriptor still holds the file, and
// the descriptor is closed by a thread of the process's own, where the data
// are then freed. A new file made under the same name right afterwards is
// never touched.
#pragma once
#include <filesystem>

#include "platform/base/unique_fd.h"

namespace ktr {

// Removes the file's name now (as std::filesystem::remove does: a symbolic
// link is removed itself) and frees its data behind the caller. True when
// the name was removed; false when there was none or it could not be
// removed (nothing is left to do then).
bool RemoveFileBehind(const std::filesystem::path& path);

// Closes the descriptor behind the caller: for the last descriptor of a
// file whose name is gone, the close frees the data.
void CloseBehind(UniqueFd fd);

// Waits until every descriptor handed over so far is closed.
void WaitForClosesBehind();

}  // namespace ktr
