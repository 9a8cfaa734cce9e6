#pragma once
// The `claude` stand-in's modes. main() logs the call, applies the shared
// failure knobs (prefix FAKE_CLAUDE) and hands the argument list to one mode.

#include <optional>
#include <string>
#include <vector>

namespace jiv::fakes::claude {

/// `claude -p …`: one print-mode turn.
int print_main(const std::vector<std::string>& args);

/// `claude -p --input-format stream-json …`: a headless session on piped streams.
int stream_main(const std::vector<std::string>& args);

/// `claude agents …`, `claude stop …`, `claude rm …`: the session listing and
/// the supervisor's stop and removal answers.
int listing_main(const std::vector<std::string>& args);

/// `claude --session-id U …`: the terminal session of a pane; each submitted
/// line is a user turn in the transcript.
int interactive_main(const std::vector<std::string>& args);

/// `claude --bg …`, `claude daemon …`: the background supervisor, its roster
/// and its control sockets.
int supervisor_main(const std::vector<std::string>& args);

/// `plugin marketplace add P`: records the marketplace NAME at P in
/// $HOME/.claude/plugins/known_marketplaces.json.
int record_marketplace_add(const std::string& name, const std::string& where);

/// `plugin install|update|uninstall ID` against $HOME/.claude/plugins: the exit
/// status, or nothing when an install was recorded and its line is still to print.
std::optional<int> record_plugin_command(const std::string& verb, const std::string& id);

}  // namespace jiv::fakes::claude
