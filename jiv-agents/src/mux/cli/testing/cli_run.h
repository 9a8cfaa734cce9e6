#pragma once
// Running the built `jiv` as a script would, inside the test's own tree: its
// mux directory, agents home and a clean mux environment.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/testkit/test_env.h"

namespace jiv::mux_cli::testing {

/// The test's private mux directory (made on first use).
std::filesystem::path mux_dir();

/// The test's agents home (made on first use).
std::filesystem::path agents_home();

/// `jiv <args>` with the test's mux directory and agents home, and no mux
/// variable of the caller's session; `env` adds or removes more.
jiv::testing::ProcResult jiv_run(std::vector<std::string> args,
                                 std::map<std::string, std::optional<std::string>> env = {},
                                 jiv::testing::RunOptions options = {});

/// What a real server started by a verb is given: a plain shell, no shell
/// integration and no agent daemon.
std::map<std::string, std::optional<std::string>> server_env();

/// The server a verb started in the test's mux directory, and the pane keepers
/// it started, go with the test.
struct StartedServer {
  StartedServer() = default;
  StartedServer(const StartedServer&) = delete;
  StartedServer& operator=(const StartedServer&) = delete;
  ~StartedServer();
};

/// The rows of type `type` the journal at `path` holds, in order; a line that
/// does not read as JSON fails the test.
std::vector<nlohmann::ordered_json> journal_rows(const std::filesystem::path& path, const std::string& type);

/// The control verb inside a `Control` body, as its JSON text.
std::string verb_of(const std::string& body);

}  // namespace jiv::mux_cli::testing
