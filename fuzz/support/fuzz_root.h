// A system root for the targets that reach files, the registry or mailslots:
// one fresh folder for the life of the fuzzing process (KTR_ROOT points at
// it), removed when the process ends normally.
#pragma once
#include <filesystem>

namespace ktr::fuzz {

const std::filesystem::path& Root();

// What a target sets up at its first input and keeps until the process
// ends; it is never taken down, as threads of it may still run then.
template <class World>
World& Lasting() {
  static World* const world = new World();
  return *world;
}

}  // namespace ktr::fuzz
