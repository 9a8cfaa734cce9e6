// `jiv-agents context-run` end to end: the usage faults that read no stdin, the
// role mode, a group run whose packet reaches stdout and whose snapshot lands in
// the project's journal, a configuration fault that prints one line and exits
// 0, a payload without a session, the observer answered by the stand-in `jiv`,
// and the real `jiv` without its front end.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using jiv::json_text::Json;

namespace {

// Only names the path. Each test creates the directory itself before calling context_run, which
// uses it as the child's working directory, and snapshots reads the journal that belongs to the
// same path.
fs::path repo() { return t::tree() / "repo"; }

// A plugin whose group "start" has two producers: plain text and a JSON answer.
fs::path plugin() {
  const fs::path root = t::tree() / "plugin";
  // The output ends in two newlines on purpose: the group test expects the packet to hold "notes
  // for user" without them.
  t::write_file(root / "bin" / "notes", "#!/bin/sh\nprintf 'notes for %s\\n\\n' \"$JIV_SESSION_ROLE\"\n");
  // The producer's argv names this file directly, with no shell in front, so it needs the execute
  // bit.
  fs::permissions(root / "bin" / "notes", fs::perms::owner_all);
  // ${PLUGIN_ROOT} is written literally, not expanded here; the snapshot is later expected to show
  // the carrier in this unexpanded form. The second producer drains its stdin before it answers.
  t::write_file(root / "hooks" / "context-hooks.json",
                R"({"groups":{"start":{"harness":"claude","event":"SessionStart","producers":[
                    {"id":"notes","argv":["${PLUGIN_ROOT}/bin/notes"]},
                    {"id":"json","argv":["sh","-c","cat >/dev/null; printf '{\"systemMessage\":\"welcome\"}'"]}]}}})");
  return root;
}

// A directory holding only a `jiv` that is `target`.
std::string path_with_jiv(const fs::path& target) {
  // Call this once per test tree: create_symlink throws if the link already exists. The system
  // directories stay on the path because the producers need sh and cat.
  const fs::path dir = t::tree() / "jiv-bin";
  fs::create_directories(dir);
  fs::create_symlink(target, dir / "jiv");
  return dir.string() + ":/usr/bin:/bin";
}

// Runs the program from inside repo() with `input` as its stdin. The caller picks PATH, and so
// decides which `jiv`, if any, the child can find.
t::ProcResult context_run(const std::vector<std::string>& args, const std::string& input, const std::string& path) {
  std::vector<std::string> argv{t::bin("jiv-agents").string(), "context-run"};
  argv.insert(argv.end(), args.begin(), args.end());
  t::RunOptions o;
  o.input = input;
  o.cwd = repo();
  o.env["PATH"] = path;
  o.env["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
  return t::run(argv, o);
}

// Returns the journal's context_snapshot events in text order, one JSON value per line. Lines that
// do not parse are skipped, so a count taken from this covers readable events only.
std::vector<Json> snapshots() {
  std::vector<Json> out;
  const std::string text = jiv::event_store::journal_text(jiv::paths::events_path(repo()), {"context_snapshot"});
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts: it runs to the end of the text, and `at` then
    // passes the size and ends the loop.
    if (nl == std::string::npos) nl = text.size();
    if (auto v = jiv::json_text::parse(std::string_view(text).substr(at, nl - at))) out.push_back(*v);
    at = nl + 1;
  }
  return out;
}

TEST(ContextRun, UsageAndRole) {
  fs::create_directories(repo());
  const std::string usage = "usage: jiv-agents context-run --group <name> --plugin-root <dir>\n";
  auto none = context_run({}, "", "/usr/bin:/bin");
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, usage);
  // --help gets no special treatment: it is refused like any unknown argument, with the usage line
  // after the fault.
  auto help = context_run({"--help"}, "", "/usr/bin:/bin");
  EXPECT_EQ(help.exit_code, 2);
  EXPECT_EQ(help.err, "context-run: unknown argument `--help`\n" + usage);
  auto half = context_run({"--group", "start"}, "", "/usr/bin:/bin");
  EXPECT_EQ(half.err, usage);
  auto role = context_run({"--role"}, "", "/usr/bin:/bin");
  EXPECT_EQ(role.exit_code, 0);
  EXPECT_EQ(role.out, "user\n");
  // Further words after --role, even an unknown session name, neither fail nor change the answer.
  EXPECT_EQ(context_run({"--role", "nobody-s-session", "ignored"}, "", "/usr/bin:/bin").out, "user\n");
}

TEST(ContextRun, GroupRunWithTheStandInObserver) {
  fs::create_directories(repo());
  const fs::path root = plugin();
  // The canned cell matches this run: harness "claude" as in the plugin's group, entry state
  // "resume" as in the payload's source.
  t::write_file(t::tree() / "fake" / "answers" / "context-audit",
                R"({"cells":[{"harness":"claude","entry_state":"resume","compiled":{"source_manifest":[
                    {"lifecycle":"harness_native","measurement":"directive_bytes","packet_eligible":true,
                     "source_id":"claude-md","status":"reachable","bytes":12,"estimated_tokens":3,
                     "content_hash":"aa","carrier":"CLAUDE.md"}]}}]})");
  auto r = context_run({"--plugin-root", root.string(), "--group", "start"},
                       R"({"session_id":"sess-1","source":"resume"})", path_with_jiv(t::fake_bin("jiv")));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Plain text becomes additionalContext, while the JSON producer's systemMessage keeps its own
  // top-level key.
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"notes for user"},"systemMessage":"welcome"})"
            "\n");
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u) << r.err;
  const Json& d = snaps[0]["data"];
  EXPECT_EQ(d["session_id"], "sess-1");
  EXPECT_EQ(d["entry_state"], "resume");
  EXPECT_EQ(d["measurement_complete"], true) << d.dump();
  EXPECT_EQ(d["source_manifest"][0]["source_id"], "claude-md");
  EXPECT_EQ(d["source_manifest"][1]["carrier"], "${PLUGIN_ROOT}/bin/notes");
  // 12 bytes reported for claude-md, 14 for "notes for user" and 7 for "welcome", 33 in all; the
  // trimmed newlines are not counted.
  EXPECT_EQ(d["context_bytes"], 12 + 14 + 7);
  // The search text includes the quotes and comma, so it matches only if the repo path is the
  // argument right after --context-host.
  const std::string calls = t::read_file(t::tree() / "fake" / "calls.jsonl");
  EXPECT_NE(calls.find(R"("--context-host",")" + repo().string() + "\""), std::string::npos) << calls;
}

TEST(ContextRun, FaultsKeepExitZero) {
  fs::create_directories(repo());
  auto missing = context_run({"--group", "start", "--plugin-root", (t::tree() / "none").string()},
                             R"({"session_id":"s"})", "/usr/bin:/bin");
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.out, "");
  // rfind from position 0 is a prefix test; the reason after the path is left open.
  EXPECT_EQ(missing.err.rfind("context-run: " + (t::tree() / "none/hooks/context-hooks.json").string() + ": ", 0), 0u)
      << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);

  // Not JSON: the packet still comes, no snapshot is written.
  const fs::path root = plugin();
  auto no_session = context_run({"--group", "start", "--plugin-root", root.string()}, "not json", "/usr/bin:/bin");
  EXPECT_EQ(no_session.exit_code, 0);
  EXPECT_NE(no_session.out.find("notes for user"), std::string::npos);
  EXPECT_TRUE(snapshots().empty());
}

TEST(ContextRun, RealJivWithoutItsFrontEnd) {
  fs::create_directories(repo());
  auto r = context_run({"--group", "start", "--plugin-root", plugin().string()}, R"({"session_id":"s2"})",
                       path_with_jiv(t::bin("jiv")));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u) << r.err;
  // The failed observer costs neither the exit code nor the snapshot: the event is still written,
  // marked incomplete, with the failure as its first measurement error.
  const std::string first = snaps[0]["data"]["measurement_errors"][0].get<std::string>();
  EXPECT_EQ(first.rfind("native-manifest: exited ", 0), 0u) << first;
  EXPECT_NE(first.find("could not install uv"), std::string::npos) << first;
  EXPECT_EQ(snaps[0]["data"]["measurement_complete"], false);
}

}  // namespace
