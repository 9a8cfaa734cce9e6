#pragma once
// The one renderer of control replies: every scriptable verb hands its reply
// here, so the text lines, the one-line JSON shapes and the exit codes of each
// reply are fixed in one place.

#include <cstdint>
#include <optional>
#include <string>

#include "mux/wire/messages.h"

namespace jiv::mux_cli {

/// How a reply is shown.
struct RenderOptions {
  bool json = false;
  /// The request was a pane wait for command completion: a JSON wait that
  /// settled otherwise says it was degraded.
  bool command_done_requested = false;
  /// A pane listing keeps only the panes whose `jiv_id` or `harness_session_id` equals this.
  std::optional<std::string> pane_filter;
};

/// What a rendering writes to each stream, and the exit code.
struct Rendered {
  int code = 0;
  std::string out, err;
};

/// Renders one reply.
Rendered render_reply(const proto::ServerMsg& reply, const RenderOptions& options);

/// Renders one reply onto standard output and error; returns the exit code.
int print_reply(const proto::ServerMsg& reply, const RenderOptions& options);

/// A tab's label: its non-empty name, else "·" and its ordinal, else "-".
std::string tab_label(const std::optional<std::string>& name, std::optional<uint64_t> ordinal);

/// The exit code of a server refusal by its wire code.
int err_exit_code(uint64_t code);

}  // namespace jiv::mux_cli
