#pragma once
// A shell line typed in the composer ("!" on an empty prompt) runs in a new
// pane of the session, in the project chosen on the composer: the operator's
// shell runs it as a login shell and the pane stays open at a prompt of that
// shell afterwards. Every outcome leaves one row in the agents journal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "mux/launcher/launcher.h"
#include "mux/session/control_trip.h"
#include "mux/wire/messages.h"

namespace jiv::client::agent_launcher::bang {

using Json = json_text::Json;

/// How long the server may take to answer the pane request.
inline constexpr std::chrono::seconds kReplyLimit{5};

/// The operator's shell: SHELL when set and not blank, else /bin/sh.
std::string user_shell();

/// /bin/sh -c SCRIPT SHELL LINE: SHELL runs LINE as a login shell, the exit
/// status is printed, then SHELL takes the pane as an interactive login shell.
std::vector<std::string> shell_argv(const std::string& shell, const std::string& line);

/// The journal rows; `line` is cut to its first 512 characters.
Json refused_row(std::string_view session, std::string_view cwd, std::string_view line, std::string_view reason,
                 std::string_view outcome);
Json ran_row(std::string_view session, std::string_view cwd, std::string_view shell, std::string_view line,
             uint64_t pane);

/// What a run reaches outside the composer.
struct ShellIo {
  std::string session;
  /// The session's socket; empty: built from the session name.
  std::filesystem::path socket;
  /// The journal; empty: the agents journal.
  std::filesystem::path journal;
  /// The one round trip; empty: over a connection of its own with a 5 s deadline.
  std::function<Result<proto::ServerMsg, mux_session::ControlError>(const std::filesystem::path&, std::string_view,
                                                                     const proto::ControlVerb&)>
      roundtrip;
  /// Asks the attached connection to redraw (and so show) the new pane.
  std::function<Result<void, std::string>(uint64_t)> redraw;
};

/// Runs the open composer's prompt as a shell line; the error ends the read's
/// key handling (no socket path, or the redraw could not be sent).
Result<void, std::string> run(LauncherApp& app, const ShellIo& io);

}  // namespace jiv::client::agent_launcher::bang
