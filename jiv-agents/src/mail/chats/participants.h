#pragma once
// Mail parties as the registry knows them: the rows a command reads once, the
// row a loose address (name, alias, session id, id prefix) names, and the stable
// participant key and record built from it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::chats {

using Json = json_text::Json;

/// The `agents` rows of the registry document; empty on any trouble.
std::vector<Json> registry_rows();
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
