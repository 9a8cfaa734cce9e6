#pragma once
// The session census: every harness session the machine still records where
// the system can see it (the registry, the Claude daemon's roster, the Claude
// projects stores, the Codex sessions tree, the mux workspace members), folded
// into one record per session, with what could not be read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::gc_inventory {

/// The kind of source that named a session, in reading order.
enum class Source { Registry, NativeListing, Store, Mux };

/// "registry", "native_listing", "store", "mux".
std::string_view source_text(Source source);

/// One session.
struct InventorySession {
  std::string harness;     ///< as the first source named it
  std::string session_id;  ///< as the first source gave it
  std::optional<std::string> registry_name;
  std::vector<Source> sources;
  std::vector<std::filesystem::path> transcripts;
  std::optional<std::int64_t> transcript_age_s;
};

/// How many Claude project roots could be opened.
struct RootCoverage {
  bool complete = false;
  std::uint64_t enumerated = 0;
  std::uint64_t configured = 0;
};

/// The census.
struct Inventory {
  std::vector<InventorySession> sessions;  ///< by the lower-case id
  std::vector<std::pair<std::string, std::string>> incomplete;  ///< (source label, message)
  std::optional<RootCoverage> root_coverage;
};

/// Sessions of a store: lower-case id to its transcript paths.
using StoreSessions = std::map<std::string, std::vector<std::filesystem::path>>;

/// The readers of the four sources beside the registry; each says why it could not read.
struct SourceReaders {
  std::function<Result<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string>()> claude_listing;
  std::function<Result<std::vector<std::pair<std::string, std::string>>, std::string>()> mux_members;
  std::function<Result<StoreSessions, std::string>()> claude_store;
  std::function<Result<StoreSessions, std::string>()> codex_store;
};

/// The census with the default readers.
Inventory census(const paths::AgentsHome& home);
/// The census with `readers`.
Inventory census_with(const paths::AgentsHome& home, const SourceReaders& readers);

/// The sessions being built, by ASCII lower-case id.
using SessionMap = std::map<std::string, InventorySession>;

/// Merges one sighting: a new id is added as given; a known one gains the source,
/// a registry name it lacked, the new transcripts and the smaller age.
void fold(SessionMap& sessions, const std::string& harness, const std::string& session_id, Source source,
          const std::optional<std::string>& registry_name, const std::vector<std::filesystem::path>& transcripts,
          std::optional<std::int64_t> age);

/// The Claude daemon roster's session ids, in roster order.
Result<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string> read_claude_listing();
/// The (harness, session id) of every live member of the mux workspaces in `squads.json`.
Result<std::vector<std::pair<std::string, std::string>>, std::string> read_mux_members();
/// The sessions of the Claude projects stores (the home's and each isolated account's).
Result<StoreSessions, std::string> claude_store_sessions();
/// The sessions of the Codex sessions tree, by the id their file names end with.
Result<StoreSessions, std::string> codex_store_sessions();

/// The census as its JSON value; absent and empty members left out where the form says.
json_text::Json inventory_json(const Inventory& inventory);

}  // namespace jiv::gc_inventory
