#pragma once
// What a scripted pane run decides before its spawn: the worker name it may
// carry, the environment a worker's program starts with, and the theme option
// a Claude program gets on a light ground. The spawn, the placement and the
// answer are the Core's (pane_run.cpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::mux_server::pane_run {

/// 1 to 64 bytes, each an ASCII letter, digit, '.', '_' or '-'.
bool registry_name_ok(std::string_view name);

/// The background a pane will be seen on: an RGB triple, or none for a palette
/// entry or the terminal's default.
struct Ground {
  std::optional<std::array<uint8_t, 3>> rgb;
};
/// Light when every channel of an RGB ground is 128 or more; every other ground is dark.
bool is_light(const Ground& ground);
/// The ground of the theme a pane in `cwd` is seen in. Every directory has the
/// default theme until themes are chosen per directory, and its ground is the terminal's.
Ground ground_for(const std::string& cwd);

/// Where the assignments of an argv that starts with `env` begin (after env's
/// options); 0 when the argv does not start with env.
std::size_t env_assignments_start(const std::vector<std::string>& argv);
/// The value of the leading assignment `prefix` (e.g. "JIV_AGENT_SELF=") of an env argv; none without one.
std::optional<std::string> env_token(const std::vector<std::string>& argv, std::string_view prefix);

/// The argv a run starts: a worker's gets `env COLORFGBG=... JIV_AGENT_SELF=worker`
/// in front unless it sets that variable itself, and a Claude program on a light
/// ground gets the paper theme's settings unless it names settings already.
std::vector<std::string> run_argv(std::vector<std::string> argv, const std::optional<std::string>& worker, bool light);

}  // namespace jiv::mux_server::pane_run
