/*
 * Checks which asks daemon_answers gives to the daemon, using a small in-memory registry for each
 * case. The first three cases reach a Codex thread by name, by session id or through a legacy row,
 * and expect true. The remaining cases each bring in something that leaves the routing to the
 * client, and expect false.
 */
#include "client/rpc/ask_route.h"

#include <gtest/gtest.h>

namespace jiv::ask_route {
namespace {

using Json = json_text::Json;

state::RegistryEntry agent(std::string name, std::string harness, std::optional<std::string> host_mode = {}) {
  state::RegistryEntry e;
  e.name = std::move(name);
  e.harness = std::move(harness);
  e.host_mode = std::move(host_mode);
  // Derived from the name, so "cx" gets "thr-cx", the id that two cases ask by.
  e.harness_session_id = "thr-" + e.name;
  return e;
}

TEST(AskRoute, only_a_codex_thread_no_runner_could_take_is_answered_by_the_daemon_first) {
  const Json plain = Json::object({{"name", "cx"}, {"message", "hi"}});
  // Works on a copy, so `plain` stays without a provider for the other cases.
  auto with = [&](const char* key, Json v) {
    Json p = plain;
    p[key] = std::move(v);
    return p;
  };
  auto thread = agent("cx", "codex", "interactive");
  auto aliased = agent("gm", "gemini");
  aliased.aliases = {"thr-cx"};
  // With the harness empty, the lookup falls back to legacy_provider.
  auto legacy = agent("cx", "", "interactive");
  legacy.legacy_provider = "codex";
  auto native = agent("jv", "jivane");
  // The native row's own name differs; only this field matches the target "cx".
  native.related_session_id = "cx";
  struct Case {
    const char* name;
    std::vector<state::RegistryEntry> rows;
    std::string target;
    Json params;
    bool daemon;
  };
  const std::vector<Case> cases = {
      {"a codex thread", {thread}, "cx", plain, true},
      {"a codex thread by its session id", {thread}, "thr-cx", plain, true},
      {"a legacy codex thread row", {legacy}, "cx", plain, true},
      {"a named provider is the runners' to weigh", {thread}, "cx", with("provider", "codex"), false},
      {"a refused provider", {thread}, "cx", with("provider", "claude"), false},
      {"an unknown name", {thread}, "nobody", plain, false},
      {"a headless codex row", {agent("cx", "codex")}, "cx", plain, false},
      {"a claude row", {agent("cx", "claude", "interactive")}, "cx", plain, false},
      {"a gemini row answering to the session id by an alias", {thread, aliased}, "thr-cx", plain, false},
      {"a native row holding the name as a session id", {native, thread}, "cx", plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::Registry reg;
    reg.agents = c.rows;
    EXPECT_EQ(daemon_answers(reg, c.params, c.target), c.daemon);
  }
}

}  // namespace
}  // namespace jiv::ask_route
