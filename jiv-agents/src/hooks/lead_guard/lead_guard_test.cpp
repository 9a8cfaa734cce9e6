/*
 * Checks the guard at three levels: the path rules called directly, the wire functions on payload,
 * patch and transcript text, and the `jiv-agents` binary run as a hook with a payload as its
 * input. The refusal tests first store a registry entry and a lead manifest that both name session
 * L1, since the verdict depends on that session. A hook's verdict is read from its output, where
 * `{}` lets the call pass, and its reason from the error stream.
 */
#include "hooks/lead_guard/lead_guard.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "hooks/core/outputs.h"
#include "hooks/core/testing/payload_spellings.h"
#include "base/shell_lex/lexer.h"
#include "hooks/lead_guard/testing/spellings.h"
#include "registry/state/registry_store.h"

namespace jiv::lead_guard {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;
using testing::write_file;

// The second line shows that a file needs only to begin with the signature.
const std::string kTag = "Signature: 8a477f597d28d172789f06886806bc55\n# a cache directory tag\n";

// The repository sits one level down, in `outer`, so a test can put a tag above its root and stay
// inside the test tree.
fs::path repo() {
  fs::path r = tree() / "outer" / "repo";
  fs::create_directories(r / ".git");
  fs::create_directories(r / "src");
  return r;
}

TEST(LeadGuardPermit, RepositorySourceIsDeniedAndItsExceptionsPass) {
  fs::path r = repo();
  fs::create_directories(r / "target" / "debug");
  write_file(r / "target" / "CACHEDIR.TAG", kTag);
  // Blank entries must be dropped: joined to the root, one would name the repository itself and
  // open all of it.
  auto roots = write_roots(std::vector<std::string>{"", "docs", "  "}, r);
  ASSERT_EQ(roots.size(), 1u);
  // `../repo-x/file` begins with the same text as the root `repo` and passes because paths are
  // compared by component. `target/debug/out.txt` passes through the tag one directory up, and
  // `new/dir/file.rs` is refused although none of its directories exist.
  struct Case {
    std::string target;
    bool ok;
  } cases[] = {
      {"src/main.rs", false},         {"new/dir/file.rs", false}, {".jiv/notes.md", true},
      {"target/debug/out.txt", true}, {"docs/plan.md", true},     {(tree() / "elsewhere.txt").string(), true},
      {"../repo-x/file", true},
  };
  for (const auto& c : cases) EXPECT_EQ(permitted(c.target, r, r, roots), c.ok) << c.target;
}

TEST(LeadGuardPermit, OnlySignedTagsInsideTheRepositoryMarkBuildOutput) {
  fs::path r = repo();
  // A tag above the repository root marks that directory, not the repository in it.
  write_file(r.parent_path() / "CACHEDIR.TAG", kTag);
  EXPECT_FALSE(permitted("src/a.rs", r, r, {}));
  // An unsigned tag, or a directory named like one, marks nothing.
  write_file(r / "out" / "CACHEDIR.TAG", "just a file\n");
  EXPECT_FALSE(permitted("out/x", r, r, {}));
  fs::create_directories(r / "weird" / "CACHEDIR.TAG");
  EXPECT_FALSE(permitted("weird/x", r, r, {}));
  // Signing the tag flips the verdict for the same directory, and for a path deeper than the tag,
  // so ancestors count and an earlier answer must not be reused.
  write_file(r / "out" / "CACHEDIR.TAG", kTag);
  EXPECT_TRUE(permitted("out/deep/x", r, r, {}));
  EXPECT_TRUE(marks_build_output(r / "out"));
  EXPECT_FALSE(marks_build_output(r / "weird"));
}

TEST(LeadGuardPermit, LinksAreJudgedByWhereTheyPoint) {
  fs::path r = repo();
  fs::path link = tree() / "link";
  // The link lies outside the repository and points into it. Judged by its spelling, `link/a.rs`
  // would pass; resolved, it is `src/a.rs` and is refused.
  fs::create_directory_symlink(r / "src", link);
  EXPECT_FALSE(permitted((link / "a.rs").string(), tree(), r, {}));
  // `~` is replaced by the home directory, not joined to the working directory `/`.
  EXPECT_EQ(real_of("~/x", "/"), fs::path(tree() / "home" / "x"));
  // Missing components are appended as written onto the nearest real ancestor.
  EXPECT_EQ(real_of("/nonexistent-root-k27/a/../b", "/"), fs::path("/nonexistent-root-k27/a/../b"));
}

TEST(LeadGuardWire, AgyFormAndPatchTargets) {
  // The comparison is on dumped text, so key order counts: the original `TargetFile` stays and
  // `file_path` is added after it.
  auto c = lead_guard_wire::agy_to_claude(Json::parse(
      R"({"toolCall":{"name":"write_blob","args":{"TargetFile":"/r/a.txt"}},"workspacePaths":["/r"],"conversationId":"c1"})"));
  EXPECT_EQ(
      c.dump(),
      R"({"tool_name":"Write","tool_input":{"TargetFile":"/r/a.txt","file_path":"/r/a.txt"},"session_id":"c1","cwd":"/r"})");
  auto b = lead_guard_wire::agy_to_claude(
      Json::parse(R"({"toolCall":{"name":"run_command","args":{"CommandLine":"make"}}})"));
  EXPECT_EQ(b["tool_name"], "Bash");
  EXPECT_EQ(b["tool_input"]["command"], "make");
  EXPECT_TRUE(lead_guard_wire::agy_to_claude(Json::parse("[1]")).is_null());
  // `FilePath` holds a number here, so the search goes on to the next key with a string.
  auto p = lead_guard_wire::agy_to_claude(Json::parse(R"({"toolCall":{"args":{"FilePath":3,"Path":"/p"}}})"));
  EXPECT_EQ(p["tool_input"]["file_path"], "/p");
  // The carriage return is cut from `src/a.rs`, the empty move target is dropped, and the line
  // with two spaces after the stars is no header.
  EXPECT_EQ(
      lead_guard_wire::patch_targets(
          "*** Begin Patch\n*** Update File: src/a.rs\r\n*** Add File: build/x\n*** Move to: \n***  Update File: y\n"),
      (std::vector<std::string>{"src/a.rs", "build/x"}));
  // The first target is permitted, so the scan has to go on to the second to find the refusal.
  auto denied = lead_guard_wire::read_denied(
      "apply_patch", Json{{"command", "*** Begin Patch\n*** Add File: build/x\n*** Update File: src/a.rs\n"}}, {},
      [](std::string_view t) { return t == "build/x"; });
  EXPECT_EQ(denied, std::optional<std::string>("src/a.rs"));
  // An empty path is no target, so nothing is denied even by a `permit` that refuses everything.
  EXPECT_FALSE(
      lead_guard_wire::read_denied("Write", Json{{"file_path", ""}}, {}, [](std::string_view) { return false; }));
  EXPECT_TRUE(lead_guard_wire::is_subagent_transcript("/t/s1/subagents/a.jsonl", "s1"));
  EXPECT_FALSE(lead_guard_wire::is_subagent_transcript("/t/s1/subagents/a.jsonl", "s2"));
  EXPECT_FALSE(lead_guard_wire::is_subagent_transcript("/t/s1/a.jsonl", "s1"));
  fs::path t = tree() / "t.jsonl";
  // No `tool_result` answers `u1`, so the call is open. The second transcript also ends in an open
  // call, but Bash starts no subagent.
  write_file(t, R"({"message":{"content":[{"type":"tool_use","id":"u1","name":"Task"}]}})"
                "\n");
  EXPECT_TRUE(lead_guard_wire::transcript_is_open_spawn(t.string()));
  write_file(t, R"({"message":{"content":[{"type":"tool_use","id":"u1","name":"Bash"}]}})"
                "\n");
  EXPECT_FALSE(lead_guard_wire::transcript_is_open_spawn(t.string()));
}

TEST(LeadGuardHook, AnOrgLeadIsHeldToDelegation) {
  auto bin = testing::bin("jiv-agents").string();
  testing::RunOptions opts;
  opts.env = {
      {"JIV_GUARD_TRACE", ""},           {"CLAUDE_PLUGIN_ROOT", std::nullopt},     {"JIV_PLATFORM", std::nullopt},
      {"CODEX_THREAD_ID", std::nullopt}, {"CLAUDE_CODE_SESSION_ID", std::nullopt}, {"CODEX_SESSION_ID", std::nullopt}};
  opts.input = "";
  auto empty = testing::run({bin, "hook", "lead-guard"}, opts);
  EXPECT_EQ(empty.out, "{}\n");
  EXPECT_EQ(empty.err,
            "lead-delegation-guard: allow at payload-null\n"
            "jiv-agents hook lead-guard: cannot read payload: it is empty; allowing\n");
  // The agy wire has its own allow answer in place of `{}`, even when there is no payload to read.
  auto agy = testing::run({bin, "hook", "lead-guard", "--wire", "agy"}, opts);
  EXPECT_EQ(agy.out, "{\"decision\":\"allow\"}\n");
  // No session is given: the tool name alone settles the call.
  opts.input = R"({"tool_name":"Read"})";
  EXPECT_EQ(testing::run({bin, "hook", "lead-guard"}, opts).err, "lead-delegation-guard: allow at tool-not-judged\n");
  // A redirect to `/dev/null` does not count as a write.
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"echo x > /dev/null"}})";
  EXPECT_EQ(testing::run({bin, "hook", "lead-guard"}, opts).err, "lead-delegation-guard: allow at bash-no-write\n");
  // A session the registry does not know passes silently.
  opts.input = R"({"tool_name":"Edit","session_id":"nobody","tool_input":{"file_path":"/x"}})";
  auto unknown = testing::run({bin, "hook", "lead-guard"}, opts);
  EXPECT_EQ(unknown.out, "{}\n");
  EXPECT_EQ(unknown.exit_code, 0);
}

// A repository whose org lead, session L1, the registry and its manifest name.
fs::path org_lead_repository() {
  fs::path r = repo();
  fs::path registry = paths::AgentsHome::from_env().registry_json();
  auto conn = registry_store::open(registry);
  if (!conn) {
    // The fatal `ASSERT_` macros work only in functions that return void, so this one records the
    // failure and returns by hand.
    ADD_FAILURE() << "the registry does not open";
    return r;
  }
  // The save runs inside a transaction opened here, and the commit below must come before the hook
  // process starts, or that process would not see the lead.
  EXPECT_TRUE(conn->exec("BEGIN IMMEDIATE"));
  // `harness_session_id` matches the payloads' `session_id`, and the scope `core` matches the
  // manifest's file name below.
  Json lead = {{"name", "lead1"},  {"cwd", r.string()}, {"harness", "claude"}, {"harness_session_id", "L1"},
               {"status", "live"}, {"role_level", 2},   {"role_scope", "core"}};
  EXPECT_TRUE(registry_store::save_document(*conn, registry, Json{{"schema_version", 40}, {"agents", {lead}}}));
  EXPECT_TRUE(conn->exec("COMMIT"));
  write_file(hook::events_space(r) / "leads" / "core.md", "jiv_id: J1\nshape: org\nharness_session_id: L1\n");
  return r;
}

TEST(LeadGuardHook, OrgLeadWritesIntoTheRepositoryAreRefused) {
  fs::path r = org_lead_repository();
  fs::create_directories(r / "target");
  write_file(r / "target" / "CACHEDIR.TAG", kTag);
  auto bin = testing::bin("jiv-agents").string();
  testing::RunOptions opts;
  opts.env = {
      {"JIV_GUARD_TRACE", std::nullopt}, {"CLAUDE_PLUGIN_ROOT", std::nullopt}, {"JIV_EVENTS_PATH", std::nullopt}};
  // The payload is joined as plain text without escaping, so `file` must hold no quotes or
  // backslashes. `extra` lands after `tool_input`, at the top level of the payload, and so begins
  // with a comma.
  auto edit = [&](const std::string& file, const std::string& extra = "") {
    opts.input = R"({"tool_name":"Edit","session_id":"L1","cwd":")" + r.string() + R"(","tool_input":{"file_path":")" +
                 file + "\"}" + extra + "}";
    return testing::run({bin, "hook", "lead-guard"}, opts);
  };
  auto src = edit("src/main.rs");
  // A refusal exits with 0 too; the denial is carried by the JSON answer.
  EXPECT_EQ(src.exit_code, 0);
  EXPECT_NE(src.out.find("\"permissionDecision\":\"deny\""), std::string::npos) << src.out << src.err;
  EXPECT_EQ(src.err.rfind("lead-delegation-guard: write target 'src/main.rs' is inside the repo (", 0), 0u) << src.err;
  EXPECT_EQ(edit(".jiv/notes.md").out, "{}\n");
  EXPECT_EQ(edit("target/debug/out.txt").out, "{}\n");
  // The same write that was refused above passes once an `agent_id` marks it as a subagent's.
  auto limb = edit("src/main.rs", R"(,"agent_id":"sub7")");
  EXPECT_EQ(limb.out, "{}\n");
  EXPECT_EQ(limb.err, "lead-delegation-guard: limb (agent_id sub7) of teamed session L1; allowing\n");
  // A tag above the repository no longer opens the repository to the lead.
  write_file(r.parent_path() / "CACHEDIR.TAG", kTag);
  EXPECT_NE(edit("src/main.rs").out, "{}\n");
  // With `warn` the call passes but the refusal text still reaches the error stream. Each run is a
  // new process, so the setting takes effect at once.
  write_file(r / ".jiv" / "config.toml", "[lead]\nimplementation_guard = \"warn\"\n");
  auto warn = edit("src/main.rs");
  EXPECT_EQ(warn.out, "{}\n");
  EXPECT_NE(warn.err.find("is inside the repo"), std::string::npos);
}

// Every spelling of the lead's call that still says it gets the plain form's
// answer; one that cannot be read is allowed, as the guard allows what it cannot
// read, and says why.
TEST(LeadGuardSpellings, OddPayloadEncodingsGetThePlainFormsVerdict) {
  fs::path r = org_lead_repository();
  testing::RunOptions opts;
  opts.env = {
      {"JIV_GUARD_TRACE", std::nullopt}, {"CLAUDE_PLUGIN_ROOT", std::nullopt}, {"JIV_EVENTS_PATH", std::nullopt}};
  auto call = [&](const char* tool, const char* key, const std::string& value) {
    return Json{{"tool_name", tool}, {"session_id", "L1"}, {"cwd", r.string()}, {"tool_input", {{key, value}}}};
  };
  // The second value says whether the call is refused. The `.jiv` row keeps a guard that refuses
  // everything from passing this test.
  const std::pair<Json, bool> calls[] = {
      {call("Edit", "file_path", "src/main.rs"), true},
      {call("Write", "file_path", (r / "src" / "lib.rs").string()), true},
      {call("Bash", "command", "echo x > src/main.rs"), true},
      {call("Edit", "file_path", ".jiv/notes.md"), false},
  };
  for (const auto& [plain, refused] : calls) {
    auto want = testing::expect_hook_answers_spellings("lead-guard", plain, opts);
    EXPECT_EQ(want.out.find("\"permissionDecision\":\"deny\"") != std::string::npos, refused) << want.out << want.err;
  }
}

// Every spelling of a write the shell reads as the plain form is refused as the
// plain form is; a command that cannot be read passes with a line saying so.
TEST(LeadGuardHook, EverySpellingOfAWriteGetsThePlainFormsVerdict) {
  fs::path r = org_lead_repository();
  auto bin = testing::bin("jiv-agents").string();
  testing::RunOptions opts;
  opts.env = {
      {"JIV_GUARD_TRACE", std::nullopt}, {"CLAUDE_PLUGIN_ROOT", std::nullopt}, {"JIV_EVENTS_PATH", std::nullopt}};
  // These commands hold quotes, backslashes and newlines, so the payload is built as JSON and
  // dumped, which escapes them. Any answer other than `{}` counts as denied.
  auto denied = [&](const std::string& command) {
    opts.input =
        Json{{"tool_name", "Bash"}, {"session_id", "L1"}, {"cwd", r.string()}, {"tool_input", {{"command", command}}}}
            .dump();
    auto res = testing::run({bin, "hook", "lead-guard"}, opts);
    EXPECT_EQ(res.exit_code, 0) << command;
    return res.out != "{}\n";
  };
  // A here-document body is data unless the shell runs it: `$(...)` is expanded under a plain
  // `EOF` but not under a quoted `'EOF'`, and a body fed to `bash` is a script. Text after `#` is
  // a comment, so the redirect there writes nothing.
  struct Case {
    std::string plain;
    bool refused;
    std::vector<std::string> more;
  } cases[] = {
      {"echo x > src/main.rs",
       true,
       {"echo x > $'src/main.rs'", "echo x > src/ma\\\nin.rs", "echo x > $'src\\x2fmain.rs' # it's new",
        "cat <<EOF > /tmp/notes\nhi\nEOF\necho x > src/main.rs", "cat <<EOF\n$(echo x > src/main.rs)\nEOF"}},
      {"tee src/a.rs src/b.rs", true, {"cat <<A; bash <<B\nx\nA\ntee src/a.rs\nB"}},
      {"echo x > /tmp/out.txt", false, {"echo x > /tmp/out.txt # > src/main.rs", "cat <<'EOF'\n$(tee src/a.rs)\nEOF"}},
  };
  for (const auto& c : cases)
    for (const auto& s : testing::shell_spellings(c.plain, c.more)) EXPECT_EQ(denied(s), c.refused) << s;
  // The quote before `oops` never closes, so the whole command is unreadable and even the plain
  // write before it passes.
  opts.input = R"({"tool_name":"Bash","session_id":"L1","tool_input":{"command":"echo x > src/main.rs; echo 'oops"}})";
  auto open = testing::run({bin, "hook", "lead-guard"}, opts);
  EXPECT_EQ(open.out, "{}\n");
  EXPECT_EQ(open.err, "lead-delegation-guard: " + std::string(kUnreadable) + "\n");
}

}  // namespace
}  // namespace jiv::lead_guard
