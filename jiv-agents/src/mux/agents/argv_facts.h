#pragma once
// A pane's argv is often the only record of what runs in it (a keeper-held pane
// re-adopted after a restart has nothing else), so the facts the server needs
// are read back out of it here: the program, and the identity assignments of an
// `env NAME=value ... program` prefix. The argvs the server opens to look at an
// agent (attach, follow, locate) are built here too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/rows/registry_rows.h"

namespace jiv::mux_agents::argv_facts {

using Argv = std::vector<std::string>;

/// For an argv starting `env`, the index just past env's options; none otherwise.
std::optional<std::size_t> env_assignments_start(const Argv& argv);

/// The last path component of the program (after an `env` prefix's assignments).
std::optional<std::string> cmd_from_argv(const Argv& argv);

/// The value of the first `env` assignment beginning with `prefix` (as `JIV_NODE=`);
/// none when it is empty, missing or the argv has no `env` prefix.
std::optional<std::string> env_token_from_argv(const Argv& argv, std::string_view prefix);

/// `claude attach ID`.
Argv attach_base(std::string_view id);

/// The argv that opens an interactive attach to a live session: pi's own form,
/// the harness's declared attach form, else `attach_base`; a claude (or unnamed)
/// harness with a config directory is wrapped in `env CLAUDE_CONFIG_DIR=... [JIV_ACCOUNT=...]`.
/// None for an id that may not reach an argv (one beginning with "-" would be an option).
std::optional<Argv> attach_argv_for(const std::optional<std::string>& harness, std::string_view id,
                                    const std::optional<std::string>& account,
                                    const std::optional<std::string>& config_dir);

/// `jiv agents peek NAME --follow`.
Argv peek_argv(std::string_view name);

/// A pane that prints where a row without a live viewport can be reached, then stays open.
Argv locate_argv(const agents_view::RegistryAgent& row);

}  // namespace jiv::mux_agents::argv_facts
