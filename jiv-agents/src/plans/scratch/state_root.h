#pragma once
// The state root the cutover and the scratch verbs work in.

#include <filesystem>

namespace jiv::scratch {

/// The parent of a non-empty JIV_AGENTS_HOME (the value itself when it has no
/// parent), else `.jiv` in a non-empty HOME, else the relative `.jiv`.
std::filesystem::path jiv_state_root();

}  // namespace jiv::scratch
