// The lead verbs and the active-backlog receipt as the built jiv-agents runs
// them: standard output, standard error, exit statuses and what they leave in
// the manifest and the journal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
namespace paths = jiv::paths;

t::ProcResult agents(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                     std::optional<fs::path> cwd = std::nullopt) {
  args.insert(args.begin(), t::bin("jiv-agents").string());
  t::RunOptions o;
  o.env = std::move(env);
  o.cwd = cwd ? *cwd : t::tree();
  return t::run(args, o);
}

fs::path space() { return t::tree() / "space"; }
fs::path manifest(const std::string& scope) { return space() / "leads" / (scope + ".md"); }

const std::string kSid = "11111111-2222-3333-4444-555555555555";

TEST(LeadVerbs, LeadStateJoinsTheRegistryAndTheManifest) {
  t::write_file(manifest("alpha"), "---\njiv_id: t\nshape: org\nharness_session_id: " + kSid + "\n---\n");
  t::write_file(paths::AgentsHome::from_env().registry_json(),
                R"({"schema_version":40,"agents":[{"name":"lead-a","status":"idle","cwd":"/w","log_path":null,)"
                R"("harness":"claude","created_at":"2026-01-01T00:00:00Z","role_scope":"alpha",)"
                R"("harness_session_id":")" +
                    kSid + R"("}]})");
  const fs::path cwd = t::tree() / "proj";
  t::write_file(cwd / ".jiv" / "config.toml", "[work.workspaces.main]\nprojects = [{ name = \"alpha\" }]\n");
  const std::string want = R"({"teamed":true,"scope":"alpha","shape":"org","manifest_session":")" + kSid +
                           R"(","registry_session":")" + kSid + R"(","live":true,"split":false,"manifest_path":")" +
                           paths::display_lossy(manifest("alpha")) +
                           R"(","team_on_manifest":false,"unknown_reason":null})" + "\n";
  for (const char* verb : {"lead-state", "term-state"}) {
    auto r = agents({verb, "--scope", "alpha", "--root", space().string(), "--json"}, {}, cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want) << verb;
    EXPECT_EQ(r.err, "");
  }
  // The session's own row finds the same team.
  auto by_session = agents({"lead-state", "--session", kSid, "--root", space().string(), "--cwd", cwd.string()});
  EXPECT_EQ(by_session.out, want);
  auto usage = agents({"lead-state", "--frob"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err,
            "jiv-agents lead-state: unknown flag --frob\njiv-agents lead-state: [--scope S | --session ID] [--root "
            "PATH] [--registry PATH]\n");
}

TEST(LeadVerbs, LeadShapeWritesTheShapeAndTheTermModeJournalsTheChange) {
  // Armed an hour ago: well within the default term.
  const std::string armed = jiv::time_text::rfc3339_seconds(jiv::time_text::now() - std::chrono::hours(1));
  t::write_file(manifest("alpha"),
                "---\njiv_id: t\nscope: alpha\nharness_session_id: s-1\ncreated_at: " + armed + "\n---\n");
  auto shape = agents({"lead-shape", "--scope", "alpha", "--shape", "team", "--root", space().string()});
  EXPECT_EQ(shape.exit_code, 0) << shape.err;
  EXPECT_EQ(shape.out, "team\n");
  auto refused = agents({"term-shape", "--scope", "alpha", "--shape", "Org", "--root", space().string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "shape must be pass or org, got \"Org\"\n");

  const fs::path events = t::tree() / "events.jsonl";
  auto term = agents({"term-shape", "--scope", "alpha", "--term", "span:6h", "--session", "s-1", "--root",
                      space().string(), "--events-path", events.string()});
  EXPECT_EQ(term.exit_code, 0) << term.err;
  EXPECT_EQ(term.out, "span:6h\n");
  EXPECT_EQ(t::read_file(manifest("alpha")),
            "---\nterm: span:6h\nshape: team\njiv_id: t\nscope: alpha\nharness_session_id: s-1\ncreated_at: " +
                armed + "\n---\n");
  std::vector<Json> rows;
  const std::string text = jiv::event_store::journal_text(events, {"lead_term"});
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    auto v = Json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (v.is_object()) rows.push_back(v);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  ASSERT_EQ(rows.size(), 1u) << text;
  EXPECT_EQ(rows[0]["type"], "lead_term");
  EXPECT_EQ(
      rows[0]["data"].dump(),
      R"({"scope":"alpha","session_id":"s-1","term":"span:6h","reason":null,"prior_term":null,"prior_state":"within"})");

  // The declared term now needs a reason, and a bad spec is refused before anything is read.
  auto again = agents({"lead-shape", "--term", "span:8h", "--scope", "alpha", "--root", space().string(),
                       "--events-path", events.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "refusing to replace a declared or reached term without --reason: the extension is the receipt. Hand off "
            "instead: jiv agents spawn --promote alpha --hand-off\n");
  auto bad = agents({"lead-shape", "--term", "span:8", "--scope", "alpha", "--root", space().string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "bad term spec \"span:8\"; legal forms: span:<N>[smhd], compactions:<N>\n");
  EXPECT_NE(t::read_file(manifest("alpha")).find("term: span:6h\n"), std::string::npos);
}

TEST(LeadVerbs, TheActiveBacklogReceiptPrintsTheResolvedTargets) {
  const fs::path cfg = t::tree() / "cfg" / "config.toml";
  const std::string projects =
      "[work.workspaces.main]\nprojects = [{ name = \"Alpha\", path = \"/a\" }, { name = \"Beta\", path = \"/b\" }]\n";
  t::write_file(cfg, projects + "[active_backlog]\nenabled = { Alpha = true }\ninterval = \"2m\"\n");
  auto r = agents({"active-backlog-receipt", "ignored"}, {{"JIV_CONFIG", cfg.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"targets":[{"project":"Alpha","cwd":"/a","interval_seconds":120,"failure_limit":3,"mission":null,)"
            R"("scope":"Alpha","rung":1,"leadless":true,"members":["Alpha"],"max_concurrent":1}],"missions":2,)"
            R"("skip_reason":null})"
            "\n");
  // An interval that does not read switches the drain off.
  t::write_file(cfg, projects + "[active_backlog]\nenabled = true\ninterval = \"5 m\"\n");
  auto off = agents({"active-backlog-receipt"}, {{"JIV_CONFIG", cfg.string()}});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, R"({"targets":[],"missions":2,"skip_reason":"drain_disabled"})"
                     "\n");
  // A registry that cannot be read fails the resolution.
  const fs::path other_home = t::tree() / "other-agents";
  t::write_file(other_home / "registry.json", "{ not a registry");
  auto failed =
      agents({"active-backlog-receipt"}, {{"JIV_CONFIG", cfg.string()}, {"JIV_AGENTS_HOME", other_home.string()}});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err.rfind("active-backlog: territory: registry unreadable (", 0), 0u) << failed.err;
  EXPECT_EQ(failed.out, "");
}

}  // namespace
