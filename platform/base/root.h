// The system root: one folder that holds all the system's state.
#pragma once
#include <filesystem>

namespace ktr {

// KTR_ROOT, or a per-user default ($XDG_STATE_HOME/ktr, else ~/.local/state/ktr).
// Created on first use.
std::filesystem::path SystemRoot();

// Folders inside the root.
std::filesystem::path RegistryDatabasePath();  // <root>/registry.db
std::filesystem::path RuntimeDir();            // <root>/run   (mailslots, control sockets, locks)
std::filesystem::path DrivesDir();             // <root>/drives (drive-rooted Windows paths: C:\x -> drives/c/x)

}  // namespace ktr
