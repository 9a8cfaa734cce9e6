/*
 * Builds the inputs for daemon report tests and reads back what the code under test left on disk.
 * The helpers share no state in memory: the registry and journal helpers look up the agents home
 * from the environment on every call, so a test must keep that environment unchanged between
 * seeding and reading.
 */
#include "daemon/reports/testing/report_fixture.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "journal/event_store/query.h"
#include "registry/state/update.h"

namespace jiv::daemon::testing {

namespace fs = std::filesystem;

Ctx report_ctx() {
  auto home = paths::AgentsHome::from_env();
  DaemonOptions options;
  options.notify_on_blocked = false;
  options.notify_on_done = false;
  return Ctx{std::nullopt, home, Emitter{home.events_jsonl(), "daemon"}, options, std::nullopt, {}, nullptr};
}

state::RegistryEntry row_named(const std::string& name) {
  state::RegistryEntry e;
  e.name = name;
  e.cwd = "/w/" + name;
  e.log_path = "/logs/" + name + ".log";
  e.created_at = "2026-03-01T10:00:00Z";
  return e;
}

// The assertion leaves only this helper when it fails, so the calling test runs on with the
// registry as it was.
void seed_rows(const std::vector<state::RegistryEntry>& rows) {
  auto w = state::update_registry_void(paths::AgentsHome::from_env().registry_json(),
                                       [&](state::Registry& r) { r.agents = rows; });
  ASSERT_TRUE(w) << w.error().message();
}

std::vector<state::RegistryEntry> stored_rows() {
  auto reg = load_registry_asserted(paths::AgentsHome::from_env().registry_json());
  EXPECT_TRUE(reg) << (reg ? "" : reg.error().message());
  return reg ? reg->agents : std::vector<state::RegistryEntry>{};
}

// With duplicate names the first stored row wins. A missing row gives a default entry after the
// recorded failure, so the caller's later checks still run.
state::RegistryEntry stored_row(const std::string& name) {
  for (auto& r : stored_rows())
    if (r.name == name) return r;
  ADD_FAILURE() << "no row named " << name;
  return {};
}

std::vector<std::pair<std::string, Json>> journaled() {
  std::vector<std::pair<std::string, Json>> out;
  auto rows = event_store::query_events(paths::AgentsHome::from_env().events_jsonl(), event_store::EventQuery{});
  if (!rows) return out;
  for (const auto& row : *rows) {
    Json env = Json::parse(row.line);
    out.emplace_back(env["type"].get<std::string>(), env["data"]);
  }
  return out;
}

std::vector<std::string> journaled_types() {
  std::vector<std::string> out;
  for (auto& [t, d] : journaled()) out.push_back(t);
  return out;
}

protocol::Request request(const std::string& method, Json params) {
  protocol::Request r;
  r.id = 5;
  r.method = method;
  r.params = std::move(params);
  return r;
}

// Deletes the `db` directory with all it holds, then puts a plain file at its path, so nothing can
// be opened or created below it.
void break_registry() {
  fs::path db = jiv::testing::tree() / "home/.jiv/db";
  fs::remove_all(db);
  jiv::testing::write_file(db, "not a directory");
}

}  // namespace jiv::daemon::testing
