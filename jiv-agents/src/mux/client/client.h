#pragma once
// The terminal client of a mux session: `run` attaches this terminal to a
// session's server and returns the process's exit code. The helpers here are
// the client's process-wide services: the exit notice printed once the terminal
// is restored, and the raw writer every direct terminal write goes through.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::client {
class TerminalOut;
}

namespace jiv::mux_client {

/// Where the `jiv-agents` program is (the digest runs it).
using AgentsBin = std::function<std::string()>;

/// Attaches to session `session`; the exit code (1 after a "jiv: " line on a failure).
int run(std::string_view session, const AgentsBin& agents_bin);

/// The calling pane's server: JIV_SERVER, else the older JIV_SESSION; empty values ignored.
std::optional<std::string> env_server();

/// Ends a one-shot mux verb: a pending configuration warning's text on standard
/// error first, then the process ends with `code`.
[[noreturn]] void exit_mux(int code);

/// Stores the notice printed after the terminal is restored, replacing any earlier one.
void exit_with_notice(std::string text);

/// Takes the stored exit notice out of its slot.
std::optional<std::string> take_notice();

/// The terminal's output (standard output) that frames and raw writes share.
client::TerminalOut& terminal_out();

/// Writes all bytes to the terminal under its lock; 0 or the errno.
int raw_out(std::string_view bytes);

}  // namespace jiv::mux_client
