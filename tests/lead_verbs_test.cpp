// The lead verbs and the active-backlog receipt as the built jiv-agents runs
// them: standard output, standard error, exit statuses and what they leave in
// the manifest and the journal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
namespace paths = jiv::paths;

// Sets up manifests, registries, configs and journals in a scratch tree, runs the built jiv-agents
// over them and compares its output, mostly to the byte. Most tests go through agents(), which
// puts the program's path before the words and starts in the scratch tree unless a directory is
// given; the escalation test has its own runner because its request travels on standard input.
// Manifest and registry are joined by session id and scope, so tests that use both must write the
// same values into each. Several tests run commands in sequence, where a later one sees what an
// earlier one wrote.
t::ProcResult agents(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                     std::optional<fs::path> cwd = std::nullopt) {
  args.insert(args.begin(), t::bin("jiv-agents").string());
  t::RunOptions o;
  o.env = std::move(env);
  o.cwd = cwd ? *cwd : t::tree();
  return t::run(args, o);
}

fs::path space() { return t::tree() / "space"; }
// The scope is the file's stem: alpha gives space/leads/alpha.md. The commands reach it through
// --root space, or through --manifest with the full path.
fs::path manifest(const std::string& scope) { return space() / "leads" / (scope + ".md"); }

// One id for the manifest, the registry row and the escalation request, so that a lookup by
// session can lead to scope alpha.
const std::string kSid = "11111111-2222-3333-4444-555555555555";

TEST(LeadVerbs, LeadStateJoinsTheRegistryAndTheManifest) {
  // The manifest and the registry row carry the same session id, which is why the record expects
  // split to be false and live to be true.
  t::write_file(manifest("alpha"), "---\njiv_id: t\nshape: org\nharness_session_id: " + kSid + "\n---\n");
  t::write_file(paths::AgentsHome::from_env().registry_json(),
                R"({"schema_version":40,"agents":[{"name":"lead-a","status":"idle","cwd":"/w","log_path":null,)"
                R"("harness":"claude","created_at":"2026-01-01T00:00:00Z","role_scope":"alpha",)"
                R"("harness_session_id":")" +
                    kSid + R"("}]})");
  const fs::path cwd = t::tree() / "proj";
  t::write_file(cwd / ".jiv" / "config.toml", "[work.workspaces.main]\nprojects = [{ name = \"alpha\" }]\n");
  // The record is compared as one string, so the order of its keys is part of what the test holds
  // fixed.
  const std::string want = R"({"teamed":true,"scope":"alpha","shape":"org","manifest_session":")" + kSid +
                           R"(","registry_session":")" + kSid + R"(","live":true,"split":false,"manifest_path":")" +
                           paths::display_lossy(manifest("alpha")) +
                           R"(","team_on_manifest":false,"unknown_reason":null})" + "\n";
  // Both verb names must give the same bytes.
  for (const char* verb : {"lead-state", "term-state"}) {
    auto r = agents({verb, "--scope", "alpha", "--root", space().string(), "--json"}, {}, cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want) << verb;
    EXPECT_EQ(r.err, "");
  }
  // The session's own row finds the same team.
  auto by_session = agents({"lead-state", "--session", kSid, "--root", space().string(), "--cwd", cwd.string()});
  // This run has no --json and starts in the scratch tree, with the project named by --cwd
  // instead. The output is still the same JSON line, so the record does not depend on the flag.
  EXPECT_EQ(by_session.out, want);
  auto usage = agents({"lead-state", "--frob"});
  EXPECT_EQ(usage.exit_code, 2);
  // An unknown flag gives two lines, the fault and then the usage text, each with the verb's
  // prefix.
  EXPECT_EQ(usage.err,
            "jiv-agents lead-state: unknown flag --frob\njiv-agents lead-state: [--scope S | --session ID] [--root "
            "PATH] [--registry PATH]\n");
}

TEST(LeadVerbs, LeadShapeWritesTheShapeAndTheTermModeJournalsTheChange) {
  // Armed an hour ago: well within the default term.
  const std::string armed = jiv::time_text::rfc3339_seconds(jiv::time_text::now() - std::chrono::hours(1));
  // The manifest starts with neither a shape nor a term, so both keys found in it later were added
  // by the commands below.
  t::write_file(manifest("alpha"),
                "---\njiv_id: t\nscope: alpha\nharness_session_id: s-1\ncreated_at: " + armed + "\n---\n");
  auto shape = agents({"lead-shape", "--scope", "alpha", "--shape", "team", "--root", space().string()});
  EXPECT_EQ(shape.exit_code, 0) << shape.err;
  EXPECT_EQ(shape.out, "team\n");
  // The check minds case: Org is refused with exit 1, and the later look at the manifest shows the
  // shape still as the first command set it.
  auto refused = agents({"term-shape", "--scope", "alpha", "--shape", "Org", "--root", space().string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "shape must be pass or org, got \"Org\"\n");

  const fs::path events = t::tree() / "events.jsonl";
  auto term = agents({"term-shape", "--scope", "alpha", "--term", "span:6h", "--session", "s-1", "--root",
                      space().string(), "--events-path", events.string()});
  EXPECT_EQ(term.exit_code, 0) << term.err;
  EXPECT_EQ(term.out, "span:6h\n");
  // A new key goes in right after the opening fence. The shape command put shape at the top, then
  // the term command put term above it, and the older keys kept their order below.
  EXPECT_EQ(t::read_file(manifest("alpha")),
            "---\nterm: span:6h\nshape: team\njiv_id: t\nscope: alpha\nharness_session_id: s-1\ncreated_at: " +
                armed + "\n---\n");
  std::vector<Json> rows;
  const std::string text = jiv::event_store::journal_text(events, {"lead_term"});
  // Takes the text one line at a time, moving pos past each newline. A last line without a newline
  // is still parsed before the loop ends.
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    // With no newline left, the count passed to substr runs past the end and is cut to what
    // remains. The last argument turns exceptions off, so a line that is not JSON gives a
    // discarded value, which the object check then drops.
    auto v = Json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (v.is_object()) rows.push_back(v);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // The refused shape is not journalled here as a term change; the one row belongs to the span:6h
  // command.
  ASSERT_EQ(rows.size(), 1u) << text;
  EXPECT_EQ(rows[0]["type"], "lead_term");
  // prior_term is null because no term had been declared, and prior_state is within because the
  // lead was armed an hour earlier. The ordered JSON type keeps the keys as written, so dump() can
  // be compared with a literal.
  EXPECT_EQ(
      rows[0]["data"].dump(),
      R"({"scope":"alpha","session_id":"s-1","term":"span:6h","reason":null,"prior_term":null,"prior_state":"within"})");

  // The declared term now needs a reason, and a bad spec is refused before anything is read.
  auto again = agents({"lead-shape", "--term", "span:8h", "--scope", "alpha", "--root", space().string(),
                       "--events-path", events.string()});
  // span:6h is now in the manifest, so asking for span:8h without --reason is refused, even though
  // the same kind of command passed when no term was declared.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "refusing to replace a declared or reached term without --reason: the extension is the receipt. Hand off "
            "instead: jiv agents spawn --promote alpha --hand-off\n");
  // span:8 lacks its unit letter. The manifest must still hold span:6h after both refusals.
  auto bad = agents({"lead-shape", "--term", "span:8", "--scope", "alpha", "--root", space().string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "bad term spec \"span:8\"; legal forms: span:<N>[smhd], compactions:<N>\n");
  EXPECT_NE(t::read_file(manifest("alpha")).find("term: span:6h\n"), std::string::npos);
}

TEST(LeadVerbs, TheActiveBacklogReceiptPrintsTheResolvedTargets) {
  const fs::path cfg = t::tree() / "cfg" / "config.toml";
  const std::string projects =
      "[work.workspaces.main]\nprojects = [{ name = \"Alpha\", path = \"/a\" }, { name = \"Beta\", path = \"/b\" }]\n";
  // Only Alpha is enabled, so it is the one target, while missions counts both projects and gives
  // 2. The interval 2m comes out as 120 seconds.
  t::write_file(cfg, projects + "[active_backlog]\nenabled = { Alpha = true }\ninterval = \"2m\"\n");
  // The extra word after the verb is accepted and changes nothing in the receipt.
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
  // The config still holds the interval that does not read, yet the answer is the registry failure
  // with exit 1 and not a receipt saying drain_disabled.
  auto failed =
      agents({"active-backlog-receipt"}, {{"JIV_CONFIG", cfg.string()}, {"JIV_AGENTS_HOME", other_home.string()}});
  EXPECT_EQ(failed.exit_code, 1);
  // Only the start is compared, since what follows the bracket is detail about the unreadable
  // file.
  EXPECT_EQ(failed.err.rfind("active-backlog: territory: registry unreadable (", 0), 0u) << failed.err;
  EXPECT_EQ(failed.out, "");
}

// The verdict reads the team's manifest, its backlog and the journals named,
// and prints its record as text or JSON; faults keep standard output empty.
TEST(LeadVerbs, LeadHistoryVerdictJudgesATenureThroughTheBuiltProgram) {
  const fs::path cwd = t::tree() / "proj";
  t::write_file(cwd / ".jiv" / "config.toml", "[work.workspaces.main]\nprojects = [{ name = \"alpha\" }]\n");
  t::write_file(manifest("alpha"),
                "---\njiv_id: lead-a\nscope: alpha\nshape: pass\ncreated_at: 2026-05-01T00:00:00Z\n---\n");
  // The node dates from April and the manifest from May, so this undelivered node counts as
  // inherited: the readings line says inherited undelivered 1.
  jiv::graph_test::seed_at(jiv::org_board::scope::graph_json_path(),
                           {Json{{"id", "al-0001"}, {"type", "project"}, {"project", "alpha"}, {"status", "ready"},
                                 {"created_at", "2026-04-01T00:00:00Z"}}});
  const fs::path events = t::tree() / "j" / "events.jsonl";
  std::string lines;
  // The actionable counts are 3, 2 and 0, one second apart: the last pass gives 3 - 2 - 1. The
  // final zero is what last_actionable reports.
  for (int i = 0; i < 3; ++i)
    lines += R"({"ts":"2026-05-02T00:00:0)" + std::to_string(i) +
             R"(Z","type":"lead_loop_check","source":"loop","data":{"session_id":"lead-a","actionable":)" +
             std::to_string(3 - i - (i == 2 ? 1 : 0)) + "}}\n";
  // The broken last line costs a warning and no more: three rows are scanned, one is skipped and
  // the exit status stays 0.
  t::write_file(events, lines + "not json\n");
  // The journal path must stay the last word, because the unreadable case below swaps it through
  // back().
  const std::vector<std::string> args = {"lead-history", "--scope", "alpha", "--verdict", "--cwd", cwd.string(),
                                         "--manifest", manifest("alpha").string(), "--events-path", events.string()};
  auto text = agents(args, {}, cwd);
  EXPECT_EQ(text.exit_code, 0) << text.err;
  // The comparison stops after "complete since " and leaves the rest of that line open; the term
  // line is looked for on its own.
  EXPECT_EQ(text.out.rfind("verdict: stalled\nmanifest: " + manifest("alpha").string() +
                               "\n  iterations: 3 of 40 (unmeasured)\n  respawns: 0 of 4 (unmeasured)\n"
                               "  compactions: absent\n  block_cap: absent\nreadings: 3 fire(s), loop check-ins 0 "
                               "(expected: false, stale: false), compactions 0 (unmeasurable), inherited undelivered 1, "
                               "closed in window 0, scanned 3 rows across 1 journal(s)\nlifetime partial: complete "
                               "since ",
                           0),
            0u)
      << text.out;
  EXPECT_NE(text.out.find("\nterm: span:96h (default) "), std::string::npos) << text.out;
  EXPECT_EQ(text.err, "jiv-agents lead-history --verdict: warning: " + events.string() +
                          ": skipped 1 malformed JSON line(s)\n");
  auto args_json = args;
  args_json.push_back("--json");
  auto json = agents(args_json, {}, cwd);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json record = Json::parse(json.out);
  EXPECT_EQ(record["verdict"], "stalled");
  // The summary gathers the bounds that could not be judged, matching the text report: iterations
  // and respawns unmeasured, compactions and block_cap absent.
  EXPECT_EQ(record["summary"], "stalled (unmeasured: iterations, respawns; absent: compactions, block_cap)");
  EXPECT_EQ(record["last_actionable"], 0);
  EXPECT_EQ(record["skipped"], 1);

  // --cwd stands last with no value after it, and is then reported as an unknown flag with exit 2.
  auto usage = agents({"lead-history", "--verdict", "--events-path", events.string(), "--cwd"}, {}, cwd);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err.rfind("jiv-agents lead-history --verdict: unknown flag --cwd\n", 0), 0u) << usage.err;
  EXPECT_EQ(usage.out, "");
  auto dir = args;
  // The path now names the directory that holds the journal. A journal that cannot be read at all
  // ends the run with exit 1, where a single broken line only warned.
  dir.back() = (t::tree() / "j").string();
  auto unreadable = agents(dir, {}, cwd);
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.err, "jiv-agents lead-history --verdict: " + (t::tree() / "j").string() + ": unreadable journal\n");
  EXPECT_EQ(unreadable.out, "");
}

// The escalation door: one request on stdin, one answer line on stdout; a
// refusal is an answer (exit 0), a request that does not read is exit 2.
TEST(LeadVerbs, LeadEscalationTextAnswersOneRequestOnStandardInput) {
  // The verb goes in at the second place, so any words passed in follow it on the command line.
  const auto door = [](std::vector<std::string> words, std::string input) {
    words.insert(words.begin(), t::bin("jiv-agents").string());
    words.insert(words.begin() + 1, "lead-escalation-text");
    t::RunOptions o;
    o.input = std::move(input);
    o.cwd = t::tree();
    return t::run(words, o);
  };
  // The request names no scope. Its session_id matches this row, whose role_scope puts alpha into
  // the question's tag and the marker.
  t::write_file(paths::AgentsHome::from_env().registry_json(),
                R"({"schema_version":40,"agents":[{"name":"lead-a","status":"idle","cwd":"/w","log_path":null,)"
                R"("harness":"claude","created_at":"2026-01-01T00:00:00Z","role_scope":"alpha",)"
                R"("harness_session_id":")" +
                    kSid + R"("}]})");
  // The reading id carries its scopes joined by a plus sign: a+b is printed as "a, b" in the
  // sentences and as "a,b" in the command to run.
  auto ok = door({}, R"({"stalled":["reading:undelivered:a+b"],"key":"k","reason":"all \"quiet\"",)"
                     R"("verdict":"stalled","session_id":")" + kSid + R"("})");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            R"({"ok":true,"question":"[lead-escalation:alpha:k] The lead stopped on a quiet board: no row is )"
            R"(actionable, but scope a, b still has undelivered nodes. Reason given: all \"quiet\". It has exited, )"
            R"(so nothing restarts it on its own - decide whether to act on this reading or team a new lead. Verdict )"
            R"(stalled. To hand this team to a fresh-context successor, run jiv agents spawn --promote a,b )"
            R"(--hand-off.","mail":"A team under yours stopped on a quiet board: no row is actionable, but scope a, b )"
            R"(still has undelivered nodes. Reason given: all \"quiet\". It presides over territory yours contains - )"
            R"(check on it before this reaches the operator.","marker":"lead-escalation:alpha"})"
            "\n");
  EXPECT_EQ(ok.err, "");
  // The request may also be an array, read by position as stalled, key and reason. It reads well
  // here, so the unknown reading id is refused in the answer and the exit stays 0.
  auto refused = door({}, R"([["reading:term-reached"],"k","r"])");
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(refused.out,
            R"({"ok":false,"message":"lead escalation refused: unknown reading id [reading:term-reached]"})"
            "\n");
  auto bad = door({}, R"({"stalled":[],"reason":"r"})");
  EXPECT_EQ(bad.exit_code, 2);
  // Column 27 is the closing brace, the point where the object ends without its key.
  EXPECT_EQ(bad.err, "jiv-agents lead-escalation-text: bad request: missing field `key` at line 1 column 27\n");
  EXPECT_EQ(bad.out, "");
  // The byte 0xff never occurs in UTF-8, so the input fails as text before it is looked at as
  // JSON, and the message differs from that of a bad request.
  auto not_utf8 = door({}, "{\"stalled\":[\"\xff\"],\"key\":\"k\",\"reason\":\"r\"}");
  EXPECT_EQ(not_utf8.exit_code, 2);
  EXPECT_EQ(not_utf8.err, "jiv-agents lead-escalation-text: could not read stdin\n");
  // An empty object would be a bad request too, so this message shows that extra words are refused
  // first.
  auto extra = door({"--json"}, "{}");
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "jiv-agents lead-escalation-text: unexpected arguments; the request rides stdin\n");
  // Help after other words is still help, and standard input is never read.
  std::vector<std::string> help = {t::bin("jiv-agents").string(), "lead-escalation-text", "x", "--help"};
  t::RunOptions o;
  // /dev/zero has no end, so a program that tried to read its whole input would never get as far
  // as printing the usage line.
  o.stdin_file = "/dev/zero";
  auto usage = t::run(help, o);
  EXPECT_EQ(usage.exit_code, 0);
  EXPECT_EQ(usage.out, "usage: jiv-agents lead-escalation-text (one JSON request on stdin)\n");
  EXPECT_EQ(usage.err, "");
}

}  // namespace
