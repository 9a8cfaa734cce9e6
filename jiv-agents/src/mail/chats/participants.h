#pragma once
// Mail parties as the registry knows them: the rows a command reads once, the
// row a loose address (name, alias, session id, id prefix) names, and the stable
// participant key and record built from it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::chats {

using Json = json_text::Json;

/// The `agents` rows of the registry document; empty on any trouble.
std::vector<Json> registry_rows();

/// The registry rows with the party keys a bus line's addresses resolve to.
struct RegistryView {
  std::vector<Json> rows;
  /// Address -> key of the first keyed row whose jiv_id, harness_session_id or
  /// session_id is that address (how a sender session is named).
  std::unordered_map<std::string, std::string> sender_keys;
  /// The same over jiv_id, session_id, harness_session_id and name (a recipient).
  std::unordered_map<std::string, std::string> recipient_keys;
};
/// The registry as this thread last loaded it while the store's revision has
/// not moved since; loaded afresh when it has, when the store is another file,
/// and whenever the revision cannot be read. Empty rows on any trouble.
std::shared_ptr<const RegistryView> registry_view();
/// The first row whose jiv_id, harness_session_id, session_id, name or an alias equals `text`.
const Json* registry_lookup(const std::vector<Json>& rows, std::string_view text);
/// A non-empty jiv_id, else harness_session_id, else session_id (texts only).
std::optional<std::string> registry_key(const Json& row);
/// The participant key a mail address resolves to (the address itself unresolved).
std::string resolve_key(std::string_view text, const std::vector<Json>& rows);
/// The participant record of `key`.
Json participant_row(std::string_view key, const Json* row, const std::optional<std::string>& display);

using Participants = std::map<std::string, Json>;
void note(Participants& map, const std::string& key, const Json* row, const std::optional<std::string>& display);

struct Tally {
  uint64_t count = 0;
  std::string latest;
};
using ScopeVotes = std::map<std::string, std::map<std::string, Tally>>;
void vote(ScopeVotes& votes, const std::string& key, const std::string& scope, const std::string& ts);

}  // namespace jiv::chats
