#pragma once
// What the agents journal says about the registry's rows: a session spawned with
// a harness session id and not removed since had a row. A store that comes up
// without such rows lost them, even where no snapshot holds them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::registry_store {

/// How many of the newest events of each kind one look reads.
inline constexpr std::size_t kJournalWindow = 512;

/// The rows the journal shows held, by their reset keys ("session:{id}"), in
/// the order they were spawned, and the event store they were read from.
struct JournalHeld {
  std::filesystem::path store;
  std::vector<std::string> keys;
};

/// Reads the newest `window` events of each spawn and removal kind from the
/// event store of `journal` (one bounded query per kind, never an import) and
/// folds them in time order. Only the span every kind covers in full counts, so
/// a removal never falls out of view while its spawn stays in it. Nothing when
/// the store does not exist or cannot be read.
std::optional<JournalHeld> journal_held_rows(const std::filesystem::path& journal, std::size_t window = kJournalWindow);

}  // namespace jiv::registry_store
