#pragma once
// What a context-hooks run is given and how it chooses its work: the plugin's
// `hooks/context-hooks.json` with its groups of producers, the hook payload,
// the entry state and the producers selected for it and the session's role.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "teams/owner_ladder/owner_ladder.h"

namespace jiv::context_hooks {

/// One program of a group that prints context for the session.
struct Producer {
  std::string id;
  std::vector<std::string> argv;  ///< as written in the file, before the plugin-root expansion
  std::optional<std::vector<std::string>> sources;   ///< entry states it runs for; absent: all
  std::optional<std::vector<std::string>> audience;  ///< roles it runs for; absent: all
  bool deliver = true;   ///< its text goes into the packet
  bool warning = false;  ///< carried with the producer; nothing here reads it
};

/// One group of the configuration.
struct Group {
  std::string harness;
  std::string event;  ///< the hook event the answer names
  std::vector<Producer> producers;
  std::optional<std::string> entry;  ///< an entry state that overrides the payload's `source`
};

/// What the main mode hands to a run.
struct CoreInput {
  std::string payload;  ///< all of standard input, unchanged
  /// The observer's command line; absent uses the default one (the verb never sets it).
  std::optional<std::vector<std::string>> native_argv;
  std::chrono::duration<double> producer_timeout{45.0};
  std::chrono::duration<double> observer_timeout{3.0};
  std::string group;
  std::filesystem::path plugin_root;  ///< as passed on the command line
  std::filesystem::path cwd;
  owner_ladder::Role role = owner_ladder::Role::Other;
};

/// "worker", "lead" or "user".
std::string_view role_word(owner_ladder::Role role);

/// `{plugin root}/hooks/context-hooks.json`, as the messages show it.
std::filesystem::path config_path(const std::filesystem::path& plugin_root);

/// The named group of the plugin's configuration; the error is the whole line
/// to print ("context-run: {path}: …", without the line feed).
Result<Group, std::string> load_group(const std::filesystem::path& plugin_root, const std::string& name);

/// The payload as JSON; null when it is not one JSON value.
json_text::Json parse_payload(std::string_view payload);

/// The session id of a payload: its `session_id` string trimmed, else empty.
std::string payload_session_id(const json_text::Json& payload);

/// "startup", "resume", "clear" or "post_compact": the group's `entry`, else
/// the payload's `source`, else "startup", normalised.
std::string entry_state(const Group& group, const json_text::Json& payload);

/// The producers that run for the entry state and role, in file order.
std::vector<Producer> select_producers(const Group& group, std::string_view entry, owner_ladder::Role role);

}  // namespace jiv::context_hooks
