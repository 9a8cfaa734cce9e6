#pragma once
// The small rules around a spawn's substrate and pane placement: the default
// substrate, the defaults seam, the placement flags against the substrate, the
// interactive defaults of a pane spawn and the portal a new thread opens in.

#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::spawn_placement {

using json_text::Json;

/// "thread" for codex, opencode and claude (and for no provider), "pane" otherwise.
std::string default_substrate(const Json& params);

/// True when the front end's defaults seam has not run (no `defaults_applied`), unless JIV_SPAWN_GATE is "0".
bool spawn_needs_python_seam(const Json& params);

/// The first refusal of the placement flags for the substrate ("bg" for thread), or none.
std::optional<std::string> validate_spawn_placement(const Json& params, const std::string& substrate);

/// A new jiv id, or the minting error's text.
using MintId = std::function<Result<std::string, std::string>()>;

/// Sets host_mode "interactive" and, for Claude, mode "interactive" and a minted session id.
std::optional<std::string> apply_interactive_defaults(Json& params, const MintId& mint = {});

/// Places a new thread into its portal with `jiv mux thread`; the error text when that failed.
std::optional<std::string> place_thread_portal_after_spawn(const Json& params, const std::string& name);

}  // namespace jiv::spawn_placement
