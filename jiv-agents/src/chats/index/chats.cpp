/*
 * Places the chat directory in the state root and finds a message's sender by scanning the lines
 * of the bus log, with no state held here between calls.
 */
#include "chats/index/chats.h"

#include <nlohmann/json.hpp>

#include "home/paths/paths.h"
#include "mail/control_drain/mail_control_drain.h"

namespace jiv::chats {

namespace {

// With the home at `/srv/state/agents` the root is `/srv/state`; a bare relative `agents` has an
// empty parent path, so the home itself serves.
std::filesystem::path state_root() {
  const auto home = paths::AgentsHome::from_env().path();
  auto root = home.parent_path();
  return root.empty() ? home : root;
}

}  // namespace

std::filesystem::path chats_dir() { return state_root() / "chats"; }

Result<std::optional<std::string>, std::string> record(const std::filesystem::path&, const json_text::Json&) {
  return std::optional<std::string>();
}

std::optional<std::string> message_sender(std::string_view msg_id) {
  if (msg_id.empty()) return std::nullopt;
  auto lines = mail_control_drain::read_bus(mail_control_drain::bus_log_path(state_root()));
  if (!lines) return std::nullopt;
  for (const auto& line : *lines) {
    if (!line.is_object()) continue;
    auto id = line.find("id");
    // The string check must come before `get_ref`, which throws on any other type.
    if (id == line.end() || !id->is_string() || id->get_ref<const std::string&>() != msg_id) continue;
    auto from = line.find("from");
    // The first line with the id settles the answer, so a later duplicate is not consulted.
    if (from == line.end() || !from->is_string()) return std::nullopt;
    return from->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace jiv::chats
