#pragma once
// The registry store's revision on its own, for a reader that holds rows it
// read earlier and asks whether the store moved since.

#include <cstdint>
#include <filesystem>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::registry_store {

/// The revision as `read_versioned` reads it, on the thread's kept connection
/// when it has one, so asking costs one query and no schema read.
Result<int64_t, state::StateError> read_revision(const std::filesystem::path& registry);

}  // namespace jiv::registry_store
