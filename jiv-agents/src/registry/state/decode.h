#pragma once
// Decoding of the stored registry document into the typed `Registry`, built to
// survive documents older or newer than this program: `entries` for `agents`, a
// row whose only fault is its spawn provenance kept without it, rows of a newer
// schema that this build cannot represent left out (and counted), and a newer
// schema version announced once per process.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::registry_store {
class Write;
}

namespace jiv::state::inline store {

/// A decoded document with the number of rows its raw rows array held.
struct Decoded {
  Registry registry;
  size_t raw_rows = 0;
};

/// Decodes a stored document. `registry` is used only in messages. Notices go to
/// stderr; they are never errors. Fewer decoded than raw rows makes the document
/// read-only for this build (the update transaction refuses to write it).
Result<Decoded, StateError> decode_registry_value(const std::filesystem::path& registry, json_text::Json document);

/// Decodes the document an open registry write loaded, as
/// `decode_registry_value(registry, write.document())` would, reusing the rows
/// this process decoded before when their stored text is unchanged. When asked,
/// gives the decoded rows as loaded, shared with what the process remembers.
Result<Decoded, StateError> decode_stored(const std::filesystem::path& registry, const registry_store::Write& write,
                                          std::vector<std::shared_ptr<const RegistryEntry>>* loaded_rows = nullptr);

/// Reads the registry through the store and decodes it as
/// `decode_registry_value(registry, registry_store::read(registry))` would,
/// reusing the rows this process decoded before when their stored text is unchanged.
Result<Decoded, StateError> read_decoded(const std::filesystem::path& registry);

/// The loaded rows of an open registry write when every one of them is settled
/// (a write that leaves it alone changes nothing about it), as the process
/// remembers them, and the document's metadata as a row-less `Registry`. The
/// rows belong to the write's loaded rows and live as long as the write.
struct SettledRows {
  Registry head;
  std::vector<const RegistryEntry*> rows;
};

/// The settled rows of an open write, with what `decode_stored` announces about
/// the document; nothing when some row is not settled or the document needs
/// the whole-document way (then nothing was printed).
Result<std::optional<SettledRows>, StateError> decode_settled(const std::filesystem::path& registry,
                                                              const registry_store::Write& write);

/// Reads the registry through the store and decodes it.
Result<Registry, StateError> load_registry(const std::filesystem::path& registry);

/// As `load_registry`, for callers that treat a failed read as no registry.
Result<std::optional<Registry>, StateError> try_load_registry(const std::filesystem::path& registry);

}  // namespace jiv::state::inline store
