// A system root for the targets that reach files, the registry or mailslots:
// one fresh folder for the life of the fuzzing process (KTR_ROOT points at
// it), removed when the process ends normally.
#pragma once
#include <filesystem>

namespace ktr::fuzz {

const std::filesystem::path& Root();

}  // namespace ktr::fuzz
