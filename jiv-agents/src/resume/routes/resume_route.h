#pragma once
// The route by which a registry row is brought back, chosen from the harness's
// conversion stanza, and the one shell line that `--print-command` prints.

#include <optional>
#include <string>
#include <variant>

#include "base/json_text/json_text.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::harness_capabilities {
struct HarnessContract;
}

namespace jiv::resume_route {

using json_text::Json;

struct ClientResume {};
struct ServerResume {};
struct Terminal {};
struct KeeperRebind {};
struct Refused {
  std::string text;
};
/// The route chosen for one row.
using ResumeRoute = std::variant<ClientResume, ServerResume, Terminal, KeeperRebind, Refused>;

/// The route for the harness, the row's substrate, its recorded mux pane and
/// whether the caller has a terminal.
ResumeRoute resume_route(const std::string& harness, const std::optional<std::string>& substrate, bool has_mux_pane,
                         bool has_terminal, const std::string& name, const std::string& session_id,
                         const harness_capabilities::HarnessContract& contract);

/// True when the packaged contract declares a usable interactive resume form.
bool interactive_resume_supported(const std::string& harness);

/// Prints the command that resumes the agent by hand in its directory; the exit code.
int print_resume_command(const std::string& name, const Json& row, const std::string& harness,
                         const std::string& session_id, const std::optional<std::string>& cwd,
                         const paths::AgentsHome& home, const harness_capabilities::HarnessContract& contract,
                         const ResumeRoute& route);

}  // namespace jiv::resume_route
