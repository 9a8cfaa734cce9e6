/*
 * Feeds the resolver hand-built registry rows, job listings and account bindings, then compares
 * the resulting plan or refusal with exact text, so a changed word in a refusal sentence fails
 * here too. The table test calls resolve on rows in memory. A later test goes through
 * resolve_reentry with a registry file on disk and reads that file back to see what was recorded.
 * The fixtures share the directory from t::tree(), and the files a case depends on, such as a
 * job's state.json, are written before the resolver runs. The last tests check the short id, the
 * saved job settings and the carried pins on their own.
 */
#include "loops/reentry/reentry_plan.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/claude/claude_home.h"
#include "registry/state/decode.h"

namespace jiv::reentry {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using state::RegistryEntry;

// The upper-case first group makes lower-casing visible: the transport key becomes abcdef12, while
// argv keeps the id exactly as the row records it.
const char* const kSession = "ABCDEF12-0000-4000-8000-000000000001";
// Its first group differs from the primary's, so a key of 9abcdef0 shows that the related id was
// the one chosen.
const char* const kRelated = "9abcdef0-0000-4000-8000-000000000002";

// The baseline each case edits: an exited Claude row with a session but no provider, route or
// launch account. Its cwd must exist, because the resolver refuses an unreachable one. The
// requested model is what puts "--model opus" at the end of a bg-resume.
RegistryEntry claude_row(const std::string& name) {
  RegistryEntry r;
  r.name = name;
  r.harness = "claude";
  r.harness_session_id = kSession;
  r.cwd = t::tree().string();
  r.status = state::AgentStatus::Exited;
  r.requested_model = "opus";
  return r;
}

// Places the Claude home under the test tree and fills in its job listing. An unknown listing is
// not the same as an empty one: empty says that no job is listed, while unknown makes a revive
// refuse because the job cannot be told live or dead.
claude_ask::ClaudeHome home_with(std::vector<claude_roster::ClaudeAgentRow> jobs, bool unknown = false) {
  claude_ask::ClaudeHome home;
  home.home = t::tree() / "user";
  claude_roster::ClaudeAgentsSnapshot snap;
  snap.unknown = unknown;
  if (unknown) snap.warnings.push_back("claude did not answer");
  snap.rows = std::move(jobs);
  home.listing = snap;
  return home;
}

// Covers the three answers a binding can give: a directory, success without a directory (an
// api-key lane), and an error. The last two lead to different refusals, and the error text ends up
// after "no longer resolves: " in the sentence.
Result<std::optional<fs::path>, std::string> bind(const std::string& account) {
  if (account == "work") return std::optional<fs::path>("/cfg/work");
  if (account == "apikey") return std::optional<fs::path>();
  return Err("no account named " + account);
}

// Writes a settings file that names both a model and a provider, and returns its path for a row to
// record.
fs::path route_file(const char* name) {
  const fs::path p = t::tree() / name;
  t::write_file(p, R"({"env":{"ANTHROPIC_MODEL":"glm","JIV_ROUTE_PROVIDER":"zai"}})");
  return p;
}

// Cases are initialised by position, so the order of the members matters. The rarely used listing
// flag comes last, which lets the other cases leave it at its default.
struct Case {
  const char* what;
  std::vector<RegistryEntry> rows;
  std::string name = "w";
  Transition transition = Transition::Resume;
  std::optional<std::string> session;
  std::vector<claude_roster::ClaudeAgentRow> jobs;
  std::string want;  ///< "mechanism transition key argv..." or the refusal
  bool unknown_listing = false;
};

// Flattens a plan to one line so that plans and refusals can share one expected string. Words are
// joined by single spaces, so this form does not show where one argument ends and the next begins.
std::string summary(const ReentryPlan& p) {
  std::string out = p.mechanism + " " + std::string(transition_word(p.transition)) + " " + p.short_id;
  for (const auto& a : p.argv) out += " " + a;
  return out;
}

TEST(ReentryPlan, TransitionsMechanismsAndRefusals) {
  // Returns a one-row registry made from the baseline after the case's edit.
  auto row = [](auto&& edit) {
    RegistryEntry r = claude_row("w");
    edit(r);
    return std::vector<RegistryEntry>{r};
  };
  const fs::path routes = route_file("route.json");
  // The directory name is the key derived from kSession, which is how the saved flags belong to
  // that job. They name settings other than route.json, so a row routed through route.json gets a
  // bg-resume although its job is listed, while an unrouted row still gets a respawn.
  t::write_file(t::tree() / "user/.claude/jobs/abcdef12/state.json",
                R"({"respawnFlags":["--bg","--settings","/elsewhere.json"]})");
  // The words shared by the bg-resume cases on the primary session; each case appends its own
  // model or settings.
  const std::string bg = "bg-resume resume abcdef12 claude --bg --resume " + std::string(kSession);
  std::vector<Case> cases = {
      {"blank name", row([](auto&) {}), " ", Transition::Resume, {}, {}, "no agent named"},
      {"names match exactly", row([](auto&) {}), " w", Transition::Resume, {}, {}, "no registry row named \" w\""},
      {"two rows", {claude_row("w"), claude_row("w")}, "w", Transition::Resume, {}, {},
       "agent name \"w\" is ambiguous across 2 rows; name one row exactly"},
      {"codex row", row([](auto& r) { r.harness = "codex"; }), "w", Transition::Resume, {}, {},
       "row \"w\" is a Some(\"codex\") row; the re-entry resolver is claude-only"},
      {"no session", row([](auto& r) { r.harness_session_id.reset(); }), "w", Transition::Resume, {}, {},
       "row \"w\" records no harness session id; nothing to re-enter"},
      {"recover with two ids", row([](auto& r) { r.related_session_id = kRelated; }), "w", Transition::Recover, {}, {},
       "row \"w\" holds two valid session ids (" + std::string(kSession) + ", " + kRelated +
           "); name one with --session"},
      {"resume takes the primary", row([](auto& r) { r.related_session_id = kRelated; }), "w", Transition::Resume, {},
       {}, bg + " --model opus"},
      {"the related id derives its own key", row([](auto& r) {
         // The recorded short id goes with the primary session, so naming the related one must
         // yield 9abcdef0 and not keep1234.
         r.related_session_id = kRelated;
         r.short_id = "keep1234";
       }),
       "w", Transition::Recover, std::string(kRelated), {},
       "bg-resume recover 9abcdef0 claude --bg --resume " + std::string(kRelated) + " --model opus"},
      {"a session the row does not record", row([](auto&) {}), "w", Transition::Resume, std::string("zzz"), {},
       "session \"zzz\" is not one of the ids row \"w\" records (primary " + std::string(kSession) + ", related -)"},
      {"a listed job respawns", row([](auto&) {}), "w", Transition::Resume, {},
       {claude_roster::ClaudeAgentRow::make("abcdef12", "stopped")}, "respawn resume abcdef12 claude respawn abcdef12"},
      {"a job saved under other settings is bg-resumed", row([&](auto& r) {
         // Both fields are needed, since a routed row without an account is refused, as the next
         // case shows. The expected words carry --settings and no --model, although the row still
         // requests opus.
         r.route_settings_path = routes.string();
         r.launch_account = "default";
       }),
       "w", Transition::Resume, {}, {claude_roster::ClaudeAgentRow::make("abcdef12", "stopped")},
       bg + " --settings " + routes.string()},
      {"a routed row without an account", row([&](auto& r) { r.route_settings_path = routes.string(); }), "w",
       Transition::Resume, {}, {},
       "row \"w\" is routed and records no launch account; re-entering it would guess a namespace - re-spawn the "
       "worker"},
      {"attach needs no account", row([&](auto& r) { r.route_settings_path = routes.string(); }), "w",
       Transition::Attach, {}, {}, "attach attach abcdef12 claude attach abcdef12 --settings " + routes.string()},
      {"a lost route that no settings file serves", row([](auto& r) { r.provider = "zai"; }), "w", Transition::Resume,
       {}, {},
       "session " + std::string(kSession) + " last ran opus, but no recorded route names its provider and this resume "
       "restores no route; resume it with: jiv agents spawn --resume " + kSession + " -P <provider> -m 'opus'"},
      {"off-Anthropic without an account", row([](auto& r) {
         // Without a requested model the lost-route refusal of the case above does not apply, and
         // the missing launch account is reported instead.
         r.provider = "zai";
         r.requested_model.reset();
       }),
       "w", Transition::Resume, {}, {},
       "row \"w\" is on a non-Anthropic provider and records no launch account; re-entering it would guess a "
       "namespace - re-spawn the worker"},
      {"an account that no longer resolves", row([](auto& r) { r.launch_account = "gone"; }), "w",
       Transition::Resume, {}, {},
       "launch account \"gone\" recorded on row \"w\" no longer resolves: no account named gone"},
      {"an api-key lane", row([](auto& r) { r.launch_account = "apikey"; }), "w", Transition::Resume, {}, {},
       "launch account \"apikey\" on row \"w\" rides an api-key lane with no config dir; its credential cannot ride a "
       "re-entry plan - re-enter under a config-dir lane or re-spawn the worker"},
      {"revive of a live row attaches", row([](auto& r) {
         // The test's own process id stands for a running agent, so the row counts as live and the
         // effective transition turns from revive into attach.
         r.status = state::AgentStatus::Idle;
         r.pid = static_cast<uint32_t>(::getpid());
       }),
       "w", Transition::Revive, {}, {}, "attach attach abcdef12 claude attach abcdef12"},
      {"revive of an unknown row with a stopped job wraps a respawn", row([](auto& r) {
         // With an idle status but no pid the row cannot prove itself live, so the listing
         // decides. In the expected words, sh receives abcdef12 as $0 and "claude respawn
         // abcdef12" as $@: the respawn runs first, and the attach replaces the shell only if it
         // succeeded.
         r.status = state::AgentStatus::Idle;
       }),
       "w", Transition::Revive, {}, {claude_roster::ClaudeAgentRow::make("abcdef12", "stopped")},
       "respawn revive abcdef12 sh -c \"$@\" && exec claude attach \"$0\" abcdef12 claude respawn abcdef12"},
      {"revive of an unknown row with an unreadable listing", row([](auto& r) { r.status = state::AgentStatus::Idle; }),
       "w", Transition::Revive, {}, {},
       "row \"w\": `claude agents --json --all` could not be read, so job abcdef12 cannot be told live or dead; tap "
       "again once it answers",
       true},
      {"no key derives from the session", row([](auto& r) { r.harness_session_id = "not-a-hex-id"; }), "w",
       Transition::Resume, {}, {},
       "row \"w\" derives no claude jobId from session not-a-hex-id; no transport key for respawn or bg-resume"},
      {"an unreachable cwd", row([](auto& r) { r.cwd = "/no/such/dir"; }), "w", Transition::Attach, {}, {},
       "row \"w\" cwd \"/no/such/dir\" is unreachable; re-entry would launch somewhere that does not exist"},
  };
  for (const auto& c : cases) {
    // No cwd override is passed, so the directory comes from the row itself.
    auto plan = resolve(c.rows, c.name, c.transition, c.session, std::nullopt, home_with(c.jobs, c.unknown_listing), bind);
    EXPECT_EQ(plan ? summary(*plan) : plan.error(), c.want) << c.what;
  }
}

// The comparison is on the whole text, so key order counts. Absent values such as jiv_id and node
// appear as null, while an unset mux has no key at all. The bound directory must appear twice, as
// claude_config_dir and as CLAUDE_CONFIG_DIR in env.
TEST(ReentryPlan, JsonRenderingAndTheBoundAccount) {
  RegistryEntry r = claude_row("w");
  r.launch_account = "work";
  auto plan = resolve({r}, "w", Transition::Resume, std::nullopt, std::nullopt, home_with({}), bind);
  ASSERT_TRUE(plan) << plan.error();
  const auto j = plan->to_json();
  EXPECT_EQ(json_text::compact_dumps(j),
            R"({"resolved":true,"transition":"resume","mechanism":"bg-resume","name":"w","jiv_id":null,"node":null,)"
            R"("session_id":")" + std::string(kSession) +
                R"(","short_id":"abcdef12","launch_account":"work","claude_config_dir":"/cfg/work",)"
                R"("route_settings_path":null,"cwd":")" + t::tree().string() +
                R"(","substrate":"bg","argv":["claude","--bg","--resume",")" + kSession +
                R"(","--model","opus"],"env":{"CLAUDE_CONFIG_DIR":"/cfg/work"}})");
}

TEST(ReentryPlan, ARecoveredRouteIsUsedAndRecordedOnTheRow) {
  const fs::path registry = t::tree() / "home/.jiv/agents/registry.json";
  // The environment variable points the route lookup at this directory. It is unset straight after
  // the call, before the first ASSERT, because a failed ASSERT returns from the test and would
  // leave it set for later ones.
  const fs::path routes = t::tree() / "routes";
  ::setenv("JIV_ROUTE_SETTINGS_DIR", routes.c_str(), 1);
  t::write_file(routes / "zai.json", R"({"env":{"ANTHROPIC_MODEL":"glm","JIV_ROUTE_PROVIDER":"zai"}})");
  RegistryEntry r = claude_row("w");
  // Model and provider match the two values in zai.json, and the row records neither a settings
  // path nor an account, so both must come from the recovery.
  r.requested_model = "glm";
  r.provider = "zai";
  t::write_file(registry, json_text::compact_dumps(json_text::Json{
                              {"schema_version", 40}, {"agents", json_text::Json::array({state::encode_entry(r)})}}));
  auto plan = resolve_reentry(registry, "w", Transition::Resume, std::nullopt, std::nullopt);
  ::unsetenv("JIV_ROUTE_SETTINGS_DIR");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->mechanism, "bg-resume");
  EXPECT_EQ(plan->launch_account, "default");
  EXPECT_EQ(plan->route_settings_path, (routes / "zai.json").string());
  // Loads the file again to show that the route and the "default" account reached the disk and not
  // just the returned plan.
  auto reg = state::load_registry(registry);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->agents.at(0).route_settings_path, (routes / "zai.json").string());
  EXPECT_EQ(reg->agents.at(0).launch_account, "default");

  auto missing = resolve_reentry(registry, "nobody", Transition::Resume, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no registry row named \"nobody\"");
}

// The dash is optional, but the part before it must be exactly eight hex digits: seven, nine or a
// "g" among them give an empty key.
TEST(ReentryPlan, DerivedShortId) {
  const std::pair<const char*, const char*> cases[] = {
      {"ABCDEF12-0000", "abcdef12"}, {"abcdef12", "abcdef12"}, {"abcdef1-x", ""},
      {"abcdef123-x", ""},           {"abcdefg2-x", ""},       {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(derived_short_id(id), want) << id;
}

// The first --settings wins when it is repeated. A flag without a value, flags that are not an
// array, text that is not JSON and a missing file all give none.
TEST(ReentryPlan, SavedJobSettingsTakeTheValueAfterTheFlag) {
  const fs::path f = t::tree() / "state.json";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"respawnFlags":["--settings","/a.json","--settings","/b.json"]})", "/a.json"},
      {R"({"respawnFlags":["--bg","--settings"]})", std::nullopt},
      {R"({"respawnFlags":"--settings"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    t::write_file(f, text);
    EXPECT_EQ(saved_job_settings(f), want) << text;
  }
  EXPECT_EQ(saved_job_settings(t::tree() / "missing.json"), std::nullopt);
}

// Within the plan the last value of a flag wins, but a flag already in the target is left alone.
// Each flag is judged separately, so a target with "--model haiku" keeps it and still gains
// "--effort low".
TEST(ReentryPlan, APlanCarriesItsModelAndEffortOntoTheWordsOfAResume) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* name;
    Words plan, target, want;
  } cases[] = {
      {"both", {"claude", "--bg", "--resume", "S", "--model", "opus", "--effort", "high"}, {"claude", "--resume", "S"},
       {"claude", "--resume", "S", "--model", "opus", "--effort", "high"}},
      {"the last of each", {"c", "--model", "a", "--model", "b"}, {"c"}, {"c", "--model", "b"}},
      {"a flag without its value", {"c", "--effort"}, {"c"}, {"c"}},
      {"none", {"c", "--resume", "S"}, {"c"}, {"c"}},
      {"a flag the words already carry", {"c", "--model", "opus", "--effort", "low"}, {"c", "--model", "haiku"},
       {"c", "--model", "haiku", "--effort", "low"}},
  };
  // The loop takes a non-const reference because carry_pins appends to c.target in place.
  for (auto& c : cases) {
    ReentryPlan plan;
    plan.argv = c.plan;
    const Words before = plan.argv;
    plan.carry_pins(c.target);
    EXPECT_EQ(c.target, c.want) << c.name;
    EXPECT_EQ(plan.argv, before) << c.name;
  }
}

}  // namespace
}  // namespace jiv::reentry
