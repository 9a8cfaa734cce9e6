#pragma once
// The generic client path: a verb and its words become one daemon request (a
// method and a params object), which is completed, routed, sent and printed.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "client/rpc/cli_args.h"

namespace jiv::request {

using Json = json_text::Json;

/// A built request: the method and its params object (keys in insertion order).
struct ClientRequest {
  std::string method;
  Json params = Json::object();
};

/// The output switches read from the words before the first "--argv".
struct OutputSwitches {
  bool json = false;            ///< --json or -J
  bool show_discovered = true;  ///< no --no-discovered
  bool stdout_is_tty = false;   ///< standard output is a terminal
};

/// Reads the output switches of a word list.
OutputSwitches output_switches(std::span<const std::string> words);

/// Splits "--flag=value" words of the known value flags, up to the first "--"/"--argv".
std::vector<std::string> split_joined_flags(std::span<const std::string> words);

/// Why the words of a verb make no request; printed as "jiv-agents: {message}".
using Refusal = cli_args::Refusal;

/// True when `verb` is one of the verbs `build_request` turns into a daemon method.
bool is_client_verb(std::string_view verb);

/// Turns a verb and its words into a method and params, or a refusal.
Result<ClientRequest, Refusal> build_request(const std::string& verb, std::span<const std::string> words);

/// Sets params.cwd to `cwd` for agent.ask and agent.spawn when it is absent.
void ensure_request_cwd(const std::string& method, Json& params, const std::filesystem::path& cwd);

/// The spawn gate's two switches read from params: force and no_wait (true only for JSON true).
struct GateFlags {
  bool force = false;
  bool no_wait = false;
};
GateFlags gate_flags_from_params(const Json& params);

/// Prints why an ask for a known agent cannot be routed; returns 2.
int unresolvable_ask_exit(const Json& params, const std::string& name);

}  // namespace jiv::request
