/*
 * Exercises the birth hook from the rules that switch offers on, through the reasons for a skip,
 * to the printed offer, the journal event and the verb's JSON line. The fixture moves into a work
 * directory, unsets the runner's session variables and points settings, git config and journal
 * into the test tree; a case then lays its own settings text or EnvScope over that. Calls whose
 * output matters run inside Captured, which swaps the process's stdout and stderr for files while
 * they run. The later tests call the name, presence and transcript lookups directly, mostly on
 * files they build up step by step.
 */
#include "backlog/birth/birth_hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::birth {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Env = std::map<std::string, std::optional<std::string>>;

// Dereferences the parse result unchecked, so the text has to be valid JSON.
Json BJ(const std::string& text) { return *json_text::parse(text); }

// What one call printed on a standard stream.
struct Captured {
  // Overwritten by each call, so one Captured can be reused and then holds the latest call's
  // output alone.
  std::string out, err;
  template <class F>
  auto operator()(F&& f) {
    // Text already buffered would otherwise be written after the redirect and end up in the
    // capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    // The names are fixed and opened with "w", so each capture truncates the one before; two
    // captures must not be nested.
    const fs::path o = testing::tree() / "cap-out.txt", e = testing::tree() / "cap-err.txt";
    // Duplicates of the real streams, needed to put descriptors 1 and 2 back once dup2 has
    // replaced them.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    std::FILE* to_out = std::fopen(o.c_str(), "w");
    std::FILE* to_err = std::fopen(e.c_str(), "w");
    ::dup2(::fileno(to_out), 1);
    ::dup2(::fileno(to_err), 2);
    // The result is held until the streams are restored, so the callable must return a value, not
    // void.
    auto r = f();
    // Must come before the descriptors are restored: output still in the stdio buffers would
    // otherwise go to the real streams and be absent from the files.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    std::fclose(to_out);
    std::fclose(to_err);
    out = testing::read_file(o);
    err = testing::read_file(e);
    return r;
  }
};

// No identity of the runner's own, settings only from the tree's file, offers on.
struct Birth : ::testing::Test {
  fs::path work = testing::tree() / "work";
  fs::path cfg = testing::tree() / "cfg" / "config.toml";
  fs::path journal = testing::tree() / "events.jsonl";
  // Nothing here creates this path, so the hook has to work from the node it is handed and fall
  // back where it would consult the store.
  fs::path graph = testing::tree() / "nowhere" / "graph.json";
  // Read while the fixture is constructed, before SetUp changes directory; TearDown returns here.
  fs::path old = fs::current_path();
  // Held by pointer because the scope is built only after SetUp has filled its map; it then lasts
  // through the test body.
  std::unique_ptr<testing::EnvScope> env;

  void SetUp() override {
    fs::create_directories(work);
    // The default journal path and the manifest lookup of classify_presence are both relative to
    // ".", so the working directory must be inside the tree.
    fs::current_path(work);
    testing::write_file(cfg, "");
    Env e;
    // An empty optional unsets the variable. Without this, a test run started inside an agent
    // session would take on that session's identity, presence or journal path.
    for (const char* v :
         {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID",
          "CLAUDE_SESSION_ID", "JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "CLAUDECODE",
          "JIV_AGENT_HARNESS", "JIV_AGENT_SESSION", "JIV_BG", "JIV_AGENT_SUBSTRATE", "TARGET_UNATTENDED",
          "JIV_THINK_SPAWN_PRESENCE", "JIV_EVENTS_PATH", "JIV_GLOBAL_SETTINGS_PATH"})
      e[v] = std::nullopt;
    e["JIV_CONFIG"] = cfg.string();
    e["JIV_THINK_SPAWN"] = "1";
    // SetUp does not write this file, so git has no global name to give until DisplayName creates
    // it; the next entry shuts out the system-wide file too.
    e["GIT_CONFIG_GLOBAL"] = (testing::tree() / "gitconfig").string();
    e["GIT_CONFIG_NOSYSTEM"] = "1";
    env = std::make_unique<testing::EnvScope>(e);
  }
  void TearDown() override { fs::current_path(old); }

  // Replaces the whole file, so nothing from an earlier case stays in force.
  void settings(const std::string& toml) { testing::write_file(cfg, toml); }

  // A query that fails gives an empty list, the same as a journal without events.
  static std::vector<Json> events_of(const fs::path& j) {
    std::vector<Json> out;
    auto rows = event_store::query_events(j, event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows) out.push_back(BJ(r.line));
    return out;
  }
  std::vector<Json> events() const { return events_of(journal); }

  // Fires the hook on the fixture's graph and journal. Output goes to `cap` when one is given,
  // else to a local that is dropped, which keeps the hook's messages out of the test log.
  std::optional<ThinkSpawnResult> born(const std::string& node, Captured* cap = nullptr) {
    Captured local;
    Captured& c = cap ? *cap : local;
    return c([&] { return on_node_born(graph, BJ(node), journal); });
  }
};

// The rows pin the order of the rules: autonomy switched off beats a variable of "1"; next, a
// variable that is set decides either way; then the config; then off by default. With the config
// enabled, "2" and even "" still give off from "env". The config values must be real booleans: the
// string "false" does not switch autonomy off, and "yes" does not switch offers on.
TEST_F(Birth, Enablement) {
  struct Case {
    std::string toml;
    // None unsets the variable, which is a different case from setting it to an empty string.
    std::optional<std::string> env;
    bool on;
    std::string source;
  };
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt, false, "default"},
           {"[autonomy]\nenabled = false\n", std::string("1"), false, "autonomy"},
           {"[autonomy]\nenabled = true\n", std::string(" Yes "), true, "env"},
           {"[autonomy]\nenabled = \"false\"\n", std::string("on"), true, "env"},
           {"[think_spawn]\nenabled = true\n", std::string("2"), false, "env"},
           {"[think_spawn]\nenabled = true\n", std::string(""), false, "env"},
           {"[think_spawn]\nenabled = true\n", std::nullopt, true, "config"},
           {"[think_spawn]\nenabled = \"yes\"\n", std::nullopt, false, "default"},
       }) {
    settings(c.toml);
    testing::EnvScope e("JIV_THINK_SPAWN", c.env);
    EXPECT_EQ(think_spawn_resolve(), std::make_pair(c.on, c.source)) << c.toml << " " << c.env.value_or("(unset)");
  }
  for (const char* yes : {"1", " yes", "TRUE ", "On"}) EXPECT_TRUE(truthy(yes)) << yes;
  for (const char* no : {"", "2", "y", "enabled", "0"}) EXPECT_FALSE(truthy(no)) << no;
  // Off: nothing read, printed or journaled.
  settings("");
  testing::EnvScope off("JIV_THINK_SPAWN", std::nullopt);
  Captured cap;
  EXPECT_EQ(born(R"({"id":"ab-1","source_session_id":"s"})", &cap), std::nullopt);
  EXPECT_EQ(cap.err, "");
  EXPECT_TRUE(events().empty());
}

// The first row has neither an origin nor a warranting type, yet expects "bulk-intake", so that
// reason is decided first. Blank or non-string fields count as missing: a roadmap_id of two spaces
// is no bulk intake, and a session id of 7 is no origin.
TEST_F(Birth, SkipReasonsInTheirOrder) {
  struct Case {
    std::string toml, node, reason;
    // The type is reported trimmed and in lower case, the size trimmed and in upper case: " Bug "
    // with "s" gives "type=bug size=S", and a missing size shows as "?".
    std::optional<std::string> detail;
  };
  const std::string origin = R"("source_session_id":"sess-1")";
  const std::vector<Case> cases = {
      {"", R"({"id":"ab-1","roadmap_id":"r1"})", "bulk-intake", std::nullopt},
      {"", R"({"id":"ab-1","vision_path":"v.md",)" + origin + "}", "bulk-intake", std::nullopt},
      {"", R"({"id":"ab-1","roadmap_id":"  ","source_session_id":" "})", "no-origin", std::nullopt},
      {"", R"({"id":"ab-1","source_session_id":7})", "no-origin", std::nullopt},
      {"", R"({"id":"ab-1","type":" Bug ","size":"s",)" + origin + "}", "not-design-warranting",
       "type=bug size=S"},
      {"", R"({"id":"ab-1","type":"bug",)" + origin + "}", "not-design-warranting", "type=bug size=?"},
      {"", R"({"id":"ab-1","type":"feature","size":" s ",)" + origin + "}", "not-design-warranting",
       "type=feature size=S"},
      {"[think_spawn]\nmax_per_run = 0\n", R"({"id":"ab-1","type":"feature",)" + origin + "}", "cap-exceeded",
       "max_per_run=0"},
  };
  // The journal is not cleared between cases, so the running count proves that each birth appended
  // exactly one event.
  std::size_t n = 0;
  for (const auto& c : cases) {
    settings(c.toml);
    auto r = born(c.node);
    ASSERT_TRUE(r) << c.node;
    // The detail is checked in the journal only, as the result has no field for it.
    EXPECT_EQ(*r, (ThinkSpawnResult{"skipped", "think_skipped", c.reason, "ab-1", std::nullopt, std::nullopt,
                                    std::nullopt}))
        << c.node;
    auto all = events();
    ASSERT_EQ(all.size(), ++n);
    const Json& ev = all.back();
    EXPECT_EQ(ev["type"], "think_skipped");
    EXPECT_EQ(ev["source"], "backlog");
    // Whole dumps are compared, so an unexpected key, such as a detail where none is due, fails
    // too. The rank is "env" because the fixture turns offers on through JIV_THINK_SPAWN.
    Json want = Json::object();
    want["reason"] = c.reason;
    want["trigger"] = "birth";
    want["rank"] = "env";
    want["node_id"] = "ab-1";
    if (c.detail) want["detail"] = *c.detail;
    EXPECT_EQ(ev["data"].dump(), want.dump()) << c.node;
  }
  // A cap of 3, or the float 0.0, stops nothing.
  for (const char* toml : {"[think_spawn]\nmax_per_run = 3\n", "[think_spawn]\nmax_per_run = 0.0\n"}) {
    settings(toml);
    auto r = born(R"({"id":"ab-1","type":"feature",)" + origin + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, "offered") << toml;
  }
}

TEST_F(Birth, TheOfferWithAndWithoutItsTranscript) {
  settings("[user]\nname = \" Ada \"\n");
  // Pins the presence, so the expected result does not depend on any session identity.
  testing::EnvScope away("JIV_THINK_SPAWN_PRESENCE", "away");
  Captured cap;
  auto plain = born(R"({"id":"ab-1","type":"feature","source_session_id":"sess-1","source_harness":"Claude",
                        "source_cwd":"/w"})",
                    &cap);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ThinkSpawnResult{"offered", "think_offered", std::nullopt, "ab-1", "away", false, "/think ab-1"}));
  // The two spaces on each side of the name are one from the message and one from the setting "
  // Ada ", which is printed untrimmed.
  EXPECT_EQ(cap.err,
            "spawn_think: OFFER PENDING (nothing spawned). Ask  Ada  whether to run `/think ab-1` now, or skip.\n");
  Json data = events().back()["data"];
  // The literal is parsed and dumped again, so its line break and indentation do not count.
  EXPECT_EQ(data.dump(), BJ(R"({"node_id":"ab-1","trigger":"birth","presence":"away","resolved":false,
                                "offer_line":"/think ab-1","rank":"env"})")
                             .dump());

  // A Codex session's rollout is found under the Codex home.
  const fs::path codex = testing::tree() / "codex-home";
  // The file name ends in the session id. The node below gives that id with a blank on each side
  // and must still lead here.
  const fs::path rollout =
      codex / "sessions/2026/01/02/rollout-2026-01-02T00-00-00-0199aaaa-0000-7000-8000-000000000001.jsonl";
  testing::write_file(rollout, "{}\n");
  testing::EnvScope home("CODEX_HOME", codex.string());
  // No source_cwd is given: unlike a Claude session, a Codex one is looked up without it.
  auto found = born(R"({"id":"ab-2","type":"feature","source_session_id":" 0199aaaa-0000-7000-8000-000000000001 ",
                        "source_harness":"codex"})",
                    &cap);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->resolved, true);
  EXPECT_EQ(found->offer_line, "/think ab-2  # origin transcript: " + rollout.string());
  EXPECT_NE(cap.err.find("Ask  Ada  whether to run `/think ab-2  # origin transcript: "), std::string::npos) << cap.err;
}

TEST_F(Birth, TheJournalAndItsFailure) {
  testing::EnvScope away("JIV_THINK_SPAWN_PRESENCE", "away");
  // Set but empty counts as unset, so the default path applies here and again in the hook call
  // below that passes no journal.
  testing::EnvScope empty("JIV_EVENTS_PATH", "");
  EXPECT_EQ(events_path(), fs::path(".") / ".jiv" / "events.jsonl");
  {
    // Confined to its block, because the hook call after it relies on the default path being back
    // in force.
    testing::EnvScope set("JIV_EVENTS_PATH", "/x/e.jsonl");
    EXPECT_EQ(events_path(), fs::path("/x/e.jsonl"));
  }
  Captured cap;
  auto r = cap([&] { return on_node_born(graph, BJ(R"({"id":"ab-1"})")); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "no-origin");
  // The default path is relative, so the event lands under the work directory the fixture moved
  // into.
  auto here = events_of(work / ".jiv" / "events.jsonl");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0]["type"], "think_skipped");

  // A journal that cannot be written: the offer and the result stand, with one warning.
  testing::write_file(testing::tree() / "file", "x");
  // A regular file stands where a directory is needed, so the write fails even for root, which
  // permission bits would not ensure.
  const fs::path bad = testing::tree() / "file" / "events.jsonl";
  auto offered =
      cap([&] { return on_node_born(graph, BJ(R"({"id":"ab-1","type":"feature","source_session_id":"s"})"), bad); });
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->kind, "offered");
  // The offer must open the output and the warning must start a later line, which shows that the
  // offer is printed before the journal is tried.
  EXPECT_EQ(cap.err.rfind("spawn_think: OFFER PENDING (nothing spawned).", 0), 0u) << cap.err;
  EXPECT_NE(cap.err.find("\nspawn_think: WARNING: event emit failed (think_offered): "), std::string::npos) << cap.err;
}

// An unknown argument is reported ahead of a missing value: "-x" is named although "--graph" has
// nothing after it. A flag at the end without its value counts as not given, and with both missing
// the graph is named first.
TEST_F(Birth, TheVerb) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "usage: birth-hook --graph <path> --node-id <id> [--events-path <journal>]\n";
  for (const Case& c : std::vector<Case>{
           {{"--graph", "g", "--bogus"}, "birth-hook: unknown argument --bogus\n" + usage},
           {{"--node-id", "ab-1", "-x", "--graph"}, "birth-hook: unknown argument -x\n" + usage},
           {{"--node-id", "ab-1", "--graph"}, "birth-hook: --graph <path> is required\n" + usage},
           {{"--graph", "g", "--node-id"}, "birth-hook: --node-id <id> is required\n" + usage},
           {{}, "birth-hook: --graph <path> is required\n" + usage},
       }) {
    Captured cap;
    EXPECT_EQ(cap([&] { return run_birth_hook(c.args); }), 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cap.err, c.err);
    EXPECT_EQ(cap.out, "");
  }
  // A node the store does not hold: the bare row has no origin.
  Captured cap;
  EXPECT_EQ(cap([&] {
              return run_birth_hook({"--graph", graph.string(), "--node-id", "ab-9", "--events-path", journal.string()});
            }),
            0);
  // Fields without a value are printed as null, not left out.
  EXPECT_EQ(cap.out,
            "{\"kind\":\"skipped\",\"event\":\"think_skipped\",\"reason\":\"no-origin\",\"node_id\":\"ab-9\","
            "\"presence\":null,\"resolved\":null,\"offer_line\":null}\n");
  testing::EnvScope off("JIV_THINK_SPAWN", "0");
  // A silent birth is no error: the verb prints null and returns 0.
  EXPECT_EQ(cap([&] { return run_birth_hook({"--graph", graph.string(), "--node-id", "ab-9"}); }), 0);
  EXPECT_EQ(cap.out, "null\n");
}

// Climbs the fallbacks from the bottom, leaving the lower source in place so that the higher one
// is seen to win. A setting of blanks alone counts as no name, so git's still stands.
TEST_F(Birth, DisplayName) {
  EXPECT_EQ(display_name(work), "you");
  testing::write_file(testing::tree() / "gitconfig", "[user]\n\tname =  Grace Hopper  \n");
  EXPECT_EQ(display_name(work), "Grace Hopper");
  settings("[user]\nname = \"  \"\n");
  EXPECT_EQ(display_name(work), "Grace Hopper");
  settings("[user]\nname = \"Ada\"\n");
  EXPECT_EQ(display_name(work), "Ada");
}

// Each row sets just enough for one rule of classify_presence to decide. A forced " Attended "
// beats TARGET_UNATTENDED, while "maybe" is ignored and lets that variable answer. A "pane"
// substrate does not itself mean attended; it only lets the later identity checks run.
TEST_F(Birth, Presence) {
  const std::string manifest_path = (work / ".jiv" / "target-state.md").string();
  struct Case {
    Env env;
    std::string manifest;  // empty: none
    std::string presence;
  };
  const std::vector<Case> cases = {
      {{{"JIV_THINK_SPAWN_PRESENCE", " Attended "}, {"TARGET_UNATTENDED", "1"}}, "", "attended"},
      {{{"JIV_THINK_SPAWN_PRESENCE", "maybe"}, {"TARGET_UNATTENDED", " 1 "}}, "", "away"},
      // An agent without a substrate is away before any identity is looked up.
      {{{"JIV_AGENT_SELF", "x"}, {"CLAUDE_CODE_SESSION_ID", "sess-a"}}, "", "away"},
      {{{"JIV_BG", "yes"}, {"JIV_AGENT_SUBSTRATE", "headless"}, {"CLAUDE_CODE_SESSION_ID", "sess-a"}}, "", "away"},
      {{{"JIV_BG", "yes"}, {"JIV_AGENT_SUBSTRATE", " pane "}, {"CLAUDE_CODE_SESSION_ID", "sess-a"}}, "", "attended"},
      {{}, "", "away"},
      {{{"CLAUDE_CODE_SESSION_ID", "sess-a"}}, "claude_session_id: sess-a\nattended: \"yes\"\n", "attended"},
      {{{"CLAUDE_CODE_SESSION_ID", "sess-a"}}, "claude_session_id: sess-a\nattended: no\n", "away"},
      {{{"CLAUDE_CODE_SESSION_ID", "sess-a"}}, "claude_transcript_id: sess-a\nattended:\n  on\n", "attended"},
      // A manifest of another session says nothing: the harness decides.
      {{{"CLAUDE_CODE_SESSION_ID", "sess-a"}}, "claude_session_id: sess-b\nattended: no\n", "attended"},
      {{{"GEMINI_SESSION_ID", "sess-g"}}, "claude_session_id: sess-b\nattended: yes\n", "away"},
  };
  for (const auto& c : cases) {
    // Rows without a manifest depend on there being none, so the previous row's must go first.
    fs::remove_all(work / ".jiv");
    if (!c.manifest.empty()) testing::write_file(manifest_path, c.manifest);
    testing::EnvScope e(c.env);
    EXPECT_EQ(classify_presence(), c.presence) << ::testing::PrintToString(c.env) << c.manifest;
  }
  // None means unknown, not "no": session "s" owns this manifest but it has no attended field, and
  // "t" does not own it.
  testing::write_file(manifest_path, "  owner: 'lead'\nclaude_session_id: s\n");
  EXPECT_EQ(owned_manifest_attended(work, "s"), std::nullopt);
  EXPECT_EQ(owned_manifest_attended(work, "t"), std::nullopt);
}

// The steps share one projects directory, and files from earlier steps remain candidates in later
// ones.
TEST_F(Birth, ClaudeTranscripts) {
  const fs::path home = testing::tree() / "home";
  testing::EnvScope h("HOME", home.string());
  const fs::path projects = home / ".claude" / "projects";
  EXPECT_EQ(resolve_claude_transcript("sess-1"), std::nullopt);
  // One copy: returned without being read.
  testing::write_file(projects / "p1" / "sess-1.jsonl", "not json\n");
  // Begins with the id, but the dot in its stem "sess-1.bak" rules it out.
  testing::write_file(projects / "p1" / "sess-1.bak.jsonl", "{}\n");
  testing::write_file(projects / "p1" / "other.jsonl", "{}\n");
  EXPECT_EQ(resolve_claude_transcript("sess-1"), projects / "p1" / "sess-1.jsonl");
  // Nor is a FIFO named like a copy a candidate.
  fs::create_directories(projects / "p3");
  // Taken as a second candidate, it would reach the scan for a conversation, where a plain open
  // waits for a writer.
  ASSERT_EQ(::mkfifo((projects / "p3" / "sess-1.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(resolve_claude_transcript("sess-1"), projects / "p1" / "sess-1.jsonl");
  // Two copies: the one holding a conversation, though older.
  testing::write_file(projects / "p2" / "sess-1.jsonl", "{\"type\":\"summary\"}\n");
  // Ages are set explicitly, as files written moments apart could carry equal or misleading times.
  auto set_age = [](const fs::path& p, int secs_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secs_ago));
  };
  // The junk line must be passed over and the blanks around the record trimmed for the
  // conversation to be found.
  testing::write_file(projects / "p1" / "sess-1.jsonl", "junk\n  {\"type\":\"assistant\"}  \n");
  set_age(projects / "p1" / "sess-1.jsonl", 100);
  set_age(projects / "p2" / "sess-1.jsonl", 10);
  EXPECT_EQ(resolve_claude_transcript("sess-1"), projects / "p1" / "sess-1.jsonl");
  // Both holding one: the newer.
  testing::write_file(projects / "p2" / "sess-1.jsonl", "{\"type\":\"user\"}\n");
  // Rewriting the file renewed its time, so the age is set again: 10 seconds against 100 for p1.
  set_age(projects / "p2" / "sess-1.jsonl", 10);
  EXPECT_EQ(resolve_claude_transcript("sess-1"), projects / "p2" / "sess-1.jsonl");
  // The id the prefix of several names: the first in path order.
  testing::write_file(projects / "p0" / "sess-1x.jsonl", "{}\n");
  // The stems "sess-1" and "sess-1x" both begin with the id. With two different names, neither age
  // nor content counts, and p0 sorts first.
  EXPECT_EQ(resolve_claude_transcript("sess-1"), projects / "p0" / "sess-1x.jsonl");
  // The harness matched exactly, and a Claude node needs its working directory.
  EXPECT_EQ(resolve_transcript("claude", "sess-1", true).second, true);
  // Each of these fails for one reason: no working directory, a capital letter in the harness, an
  // empty id.
  EXPECT_EQ(resolve_transcript("claude", "sess-1", false), std::make_pair(std::optional<fs::path>(), false));
  EXPECT_EQ(resolve_transcript("Claude", "sess-1", true), std::make_pair(std::optional<fs::path>(), false));
  EXPECT_EQ(resolve_transcript("claude", "", true), std::make_pair(std::optional<fs::path>(), false));
}

}  // namespace
}  // namespace jiv::backlog::birth
