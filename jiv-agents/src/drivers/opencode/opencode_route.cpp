/*
 * Decides whether an ask belongs to OpenCode and carries it out if so. Both entry points end in
 * run_opencode_ask, one after loading the registry itself, the other with a registry its caller
 * holds. The target's registry row, or failing that the provider parameter, settles the harness. A
 * row on the thread substrate is asked through its serve session, while other OpenCode targets get
 * the pane refusal. An ask for another harness is handed back with nothing printed.
 */
#include "drivers/opencode/opencode_route.h"

#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/opencode/serve_sessions.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"

namespace jiv::opencode_ask {

namespace {

using json_text::Json;

// A value of the wrong type reads as missing, so a caller's default covers both; an empty string
// counts as present.
std::optional<std::string> text_param(const Json& p, const char* key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string harness_of(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

constexpr const char* kPaneRefusal =
    "jiv-agents: opencode has no stateful 'ask' resume (pane-hosted, no client-side dispatch); drive the pane "
    "directly with 'jiv mux pane send <pane> --raw --session <session> --text <prompt>'. --raw is required: without "
    "it the payload is wrapped in an <jiv_mail> envelope, which makes a trailing submit key interior body text and "
    "refuses an empty one. --text only fills the composer, it does not submit: append the TUI's submit key (a "
    "trailing \\r, or a SECOND send of 'jiv mux pane send <pane> --raw --text $'\\t'' once the payload is large "
    "enough to render as a pasted block) or the prompt sits there unsent.\n";

std::pair<bool, int> run_opencode_ask(const paths::AgentsHome& home, const state::Registry& reg, const Json& params,
                                      const std::string& target) {
  auto provider = text_param(params, "provider");
  const state::RegistryEntry* row = reg.find_name_or_full_session_id(target);
  std::string harness;
  // A row outranks the provider parameter: a target registered under another harness is declined
  // even if provider says opencode.
  if (row)
    harness = harness_of(*row);
  else if (provider)
    harness = *provider;
  else
    return {false, 0};
  if (harness != "opencode") return {false, 0};
  // A target known just from the provider parameter has no row to ask through, and a row without a
  // substrate compares unequal to thread, so both are refused with code 2.
  if (!row || row->substrate != std::optional<std::string>("thread")) {
    std::fputs(kPaneRefusal, stderr);
    return {true, 2};
  }
  // Negative, fractional or non-numeric timeouts keep the 600 second default, while 0 is passed on
  // as 0.
  std::uint64_t secs = 600;
  if (auto it = params.find("timeout"); it != params.end() && it->is_number_integer()) {
    if (it->is_number_unsigned())
      secs = it->get<std::uint64_t>();
    else if (it->get<std::int64_t>() >= 0)
      secs = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  auto out = opencode_serve::ask_registered_session(home.path(), target, text_param(params, "message").value_or(""),
                                                    text_param(params, "from_name").value_or("jiv"),
                                                    text_param(params, "model"), std::chrono::seconds(secs));
  if (!out.stderr_text.empty()) std::fputs(out.stderr_text.c_str(), stderr);
  if (!out.stdout_text.empty()) std::fputs(out.stdout_text.c_str(), stdout);
  std::fflush(stdout);
  return {true, out.exit_code};
}

}  // namespace

std::pair<bool, int> maybe_run_opencode_ask(const std::filesystem::path& home, const Json& params,
                                            const std::string& target) {
  const auto at = paths::AgentsHome::at(home);
  const auto registry = at.registry_json();
  auto reg = state::load_registry(registry);
  // The harness cannot be settled without the registry, so a failed load claims the ask with code
  // 12 instead of declining it.
  if (!reg) {
    std::fprintf(stderr, "jiv-agents: cannot read agents registry at %s: %s\n",
                 text::debug_quoted(registry.string()).c_str(), reg.error().message().c_str());
    return {true, 12};
  }
  return run_opencode_ask(at, *reg, params, target);
}

std::optional<int> opencode_ask_runner(const paths::AgentsHome& home, const state::Registry& registry,
                                       const Json& params, const std::string& name) {
  auto [handled, code] = run_opencode_ask(home, registry, params, name);
  if (!handled) return std::nullopt;
  return code;
}

}  // namespace jiv::opencode_ask
