#include "harness/sandbox_probe/sandbox_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/testkit/test_env.h"

namespace jiv::sandbox_probe {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::ProcResult;
using jiv::testing::tree;
using Blocked = std::vector<std::pair<std::string, std::string>>;

// The gh words every canned reply here is filed under. Keeping them in one constant means the
// tests change together if the probe's gh command does.
constexpr const char* kGhWords = "api rate_limit --jq .resources.core.limit";

// Runs git on `repo` with a fixed identity and an empty global configuration, so a commit works on
// a machine where git has no user set and no personal setting can alter the result.
ProcResult git_in(const fs::path& repo, std::vector<std::string> words) {
  // The words go in front, so {"init", "-q"} becomes `/usr/bin/env git -C <repo> init -q`; env
  // finds git on the PATH.
  words.insert(words.begin(), {"/usr/bin/env", "git", "-C", repo.string()});
  jiv::testing::RunOptions o;
  o.env = {{"GIT_AUTHOR_NAME", "t"},     {"GIT_AUTHOR_EMAIL", "t@example.com"}, {"GIT_COMMITTER_NAME", "t"},
           {"GIT_COMMITTER_EMAIL", "t@example.com"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  return jiv::testing::run(words, o);
}

// A repository at `repo`, with one commit unless `empty`.
void make_probe_repo(const fs::path& repo, bool empty = false) {
  fs::create_directories(repo);
  auto init = git_in(repo, {"init", "-q"});
  // A fatal assertion leaves only this helper: the test is marked as failed, but the caller still
  // runs on with a half-made repository.
  ASSERT_EQ(init.exit_code, 0) << init.err;
  if (empty) return;
  // The commit needs no file; it is there so that HEAD resolves, because without a commit the
  // probe skips its ref check.
  auto commit = git_in(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
}

// The variables that put the codex and gh stand-ins first on PATH, logging under `fake`.
std::map<std::string, std::optional<std::string>> stand_in_env(const fs::path& fake, const std::string& knobs) {
  // TMPDIR points here and outside canaries may land here. It must exist, because
  // leftover_canaries reports an empty list for a missing directory and the clean-up checks would
  // then pass without proving anything.
  fs::create_directories(tree() / "tmp");
  return {{"PATH", jiv::testing::fake_bin("codex").parent_path().string() + ":/usr/bin:/bin"},
          {"JIV_FAKE_DIR", fake.string()},
          {"TMPDIR", (tree() / "tmp").string()},
          {"FAKE_CODEX_SANDBOX_RUN", knobs},
          {"GIT_CONFIG_GLOBAL", "/dev/null"}};
}

// The argument vectors the codex stand-in was started with, in order.
std::vector<std::vector<std::string>> codex_calls(const fs::path& fake) {
  // A log that does not exist gives an empty list, which is how a test shows that codex was not
  // started at all. Each argv begins after the program name, so its first word is "sandbox".
  std::vector<std::vector<std::string>> out;
  std::ifstream in(fake / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a broken line into a discarded value, which is not an
    // object and is skipped.
    auto rec = nlohmann::json::parse(line, nullptr, false);
    if (rec.is_object() && rec.value("program", "") == "codex") out.push_back(rec["argv"].get<std::vector<std::string>>());
  }
  return out;
}

// The words of the wrapper a call ran under: everything up to and with "--".
std::vector<std::string> wrapper_of(const std::vector<std::string>& call) {
  // A call without "--" comes back whole, so comparing it with the expected wrapper fails instead
  // of passing on a shared beginning.
  std::vector<std::string> out;
  for (const auto& w : call) {
    out.push_back(w);
    if (w == "--") break;
  }
  return out;
}

// Names under `dir` (not recursive) that begin with "jiv-probe-".
std::vector<std::string> leftover_canaries(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code, a directory that cannot be opened gives an empty walk instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("jiv-probe-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Each row pairs the sandbox knobs with one gh reply, which also holds outside the sandbox. With
// "deny-gh" and "5000" gh fails only inside, so it is blocked; with "deny-gh" and "0" it fails on
// both sides, so it becomes a note and the verdict is "unknown".
TEST(SandboxProbe, VerdictFollowsWhatTheSandboxRefuses) {
  struct Case {
    std::string knobs;
    std::optional<std::string> mode;
    std::string gh_out;
    std::string gh_err;
    int gh_exit;
    std::string verdict;
    Blocked blocked;
    std::string note;
  };
  const std::string denied = "sandbox: write denied";
  // In the HTTP 401 row the reason skips two blank lines of error text. In the last row the echo
  // exits with 0 but returns other text, and with nothing on standard error the note falls back to
  // "exit 0".
  const std::vector<Case> cases = {
      {"", std::nullopt, "5000\n", "", 0, "reachable", {}, ""},
      {"deny-gh", std::nullopt, "5000\n", "", 0, "blocked", {{"gh", "sandbox: network denied"}}, ""},
      {"deny-git", std::nullopt, "5000\n", "", 0, "blocked", {{"git", denied}}, ""},
      {"deny-gh,deny-git", std::nullopt, "5000\n", "", 0, "blocked",
       {{"gh", "sandbox: network denied"}, {"git", denied}}, ""},
      // Every label once, in the order the checks run.
      {"deny-gh,deny-git", std::string("read-only:never"), "5000\n", "", 0, "blocked",
       {{"canary-write", "write inside the granted roots failed: " + denied},
        {"gh", "sandbox: network denied"},
        {"git", denied}},
       ""},
      // gh printing 0 does not work anywhere: a note, never a block.
      {"deny-gh", std::nullopt, "0\n", "", 0, "unknown", {}, "gh fails outside the sandbox too (exit 0)"},
      {"", std::nullopt, "", "\n  \nHTTP 401: Bad credentials\nmore\n", 1, "unknown", {},
       "gh fails outside the sandbox too (HTTP 401: Bad credentials)"},
      // A block outweighs a note.
      {"deny-git", std::nullopt, "0\n", "", 0, "blocked", {{"git", denied}},
       "gh fails outside the sandbox too (exit 0)"},
      {"broken-echo", std::nullopt, "5000\n", "", 0, "unknown", {}, "exit 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new root for each row keeps one row's gh reply, call log and leftovers out of the next.
    const fs::path root = tree() / ("verdict" + std::to_string(n++));
    const fs::path repo = root / "repo", fake = root / "fake";
    make_probe_repo(repo);
    jiv::testing::gh_answer(fake, kGhWords, c.gh_out, c.gh_err, c.gh_exit);
    // The probe runs inside this process and finds codex, gh and the temporary directory through
    // its environment, so the scope must stay open until the call returns.
    EnvScope env(stand_in_env(fake, c.knobs));
    auto r = probe_codex_sandbox(repo.string(), c.mode, {});
    EXPECT_EQ(r.verdict, c.verdict) << c.knobs;
    EXPECT_EQ(r.blocked, c.blocked) << c.knobs;
    EXPECT_EQ(r.note, c.note) << c.knobs;
    EXPECT_EQ(r.posture, c.mode.value_or("workspace-write"));
    // Clean-up is checked for the inside canary in the repository and the outside one in the
    // temporary directory, for blocked and unknown verdicts as well as for reachable ones.
    EXPECT_EQ(leftover_canaries(repo), std::vector<std::string>{});
    EXPECT_EQ(leftover_canaries(tree() / "tmp"), std::vector<std::string>{});
  }
}

// An open sandbox lets the outside canary through: the probe cannot fail, so it
// judges nothing, whatever the other checks would say.
TEST(SandboxProbe, AnOpenSandboxIsNeverReachable) {
  // There are two ways to an open sandbox: the "open" knob under the default posture, and a
  // full-access mode with no knob set.
  for (const std::string mode : {"", "yolo"}) {
    const fs::path root = tree() / ("open" + mode);
    const fs::path repo = root / "repo", fake = root / "fake";
    make_probe_repo(repo);
    jiv::testing::gh_answer(fake, kGhWords, "5000\n");
    EnvScope env(stand_in_env(fake, mode.empty() ? "open" : ""));
    auto r = probe_codex_sandbox(repo.string(), mode, {});
    EXPECT_EQ(r.verdict, "unknown");
    EXPECT_EQ(r.blocked, Blocked{});
    // Every ancestor of the repository holds its git dir, so the walk ends in the temporary directory.
    const std::string outside = (tree() / "tmp" / "jiv-probe-outside-").string();
    // The canary's name ends in a part the test cannot know, so the note is matched by its
    // beginning and its closing words separately.
    EXPECT_EQ(r.note.rfind("a write outside the granted roots succeeded (" + outside, 0), 0u) << r.note;
    EXPECT_NE(r.note.find("); the probe cannot fail, so it judges nothing"), std::string::npos) << r.note;
    EXPECT_EQ(leftover_canaries(tree() / "tmp"), std::vector<std::string>{});
    // Only the echo and the two canaries ran: gh and git are never asked once the ground gave way.
    EXPECT_EQ(codex_calls(fake).size(), 3u);
  }
}

// The wrapper's words come from the resolver's fixed words and a JSON array of
// the probe roots: an empty request, a full-access mode, a refused mode.
TEST(SandboxProbe, WrapperWordsFollowThePosture) {
  // `roots` tells whether the writable roots and the approval policy are passed at all; when it is
  // false only the sandbox mode is expected and `approval` is not read.
  struct Case {
    std::optional<std::string> mode;
    std::string posture;
    bool roots;
    std::string sandbox;
    std::string approval;
  };
  // A blank mode counts as absent and the others are trimmed. The last row is a refused mode: the
  // posture still reports its text, but the wrapper gets the default words, so its quote and extra
  // option never reach the command line.
  const std::vector<Case> cases = {
      {std::nullopt, "workspace-write", true, "workspace-write", "never"},
      {std::string("  "), "workspace-write", true, "workspace-write", "never"},
      {std::string("yolo"), "yolo", false, "danger-full-access", ""},
      {std::string(" full-auto "), "full-auto", true, "workspace-write", "on-failure"},
      {std::string("read-only:on-request"), "read-only:on-request", false, "read-only", ""},
      {std::string("bogus\" -c x=1"), "bogus\" -c x=1", true, "workspace-write", "never"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = tree() / ("wrap" + std::to_string(n++));
    // The state directory's name holds a space and quotes, so the roots match only if they are
    // escaped as JSON. It is never created, which shows that a root is passed on without having to
    // exist.
    const fs::path repo = root / "repo", fake = root / "fake", state = root / "state \"q\"";
    make_probe_repo(repo);
    jiv::testing::gh_answer(fake, kGhWords, "1\n");
    EnvScope env(stand_in_env(fake, ""));
    auto r = probe_codex_sandbox(repo.string(), c.mode, {state.string()});
    EXPECT_EQ(r.posture, c.posture);
    auto calls = codex_calls(fake);
    ASSERT_FALSE(calls.empty());
    std::vector<std::string> want = {"sandbox", "-c", "sandbox_mode=\"" + c.sandbox + "\""};
    if (c.roots) {
      // State directories come first and the git directory last, in its resolved form.
      nlohmann::json arr = {state.string(), fs::canonical(repo / ".git").string()};
      want.insert(want.end(), {"-c", "sandbox_workspace_write.writable_roots=" + arr.dump(), "-c",
                               "approval_policy=\"" + c.approval + "\""});
    }
    want.push_back("--");
    // Every call must carry the same wrapper, so the echo, the canaries, gh and git are all
    // measured under one posture.
    for (const auto& call : calls) EXPECT_EQ(wrapper_of(call), want) << c.posture;
    EXPECT_EQ(calls.front().back().empty(), false);
    // The probe opens with an echo of one non-empty word, placed last in the call.
    EXPECT_EQ(calls.front()[calls.front().size() - 2], "/bin/echo");
  }
}

// "/b" before "/a" shows that the order given is kept and not sorted, and starting in `sub` shows
// that the git directory is found from below. When it is already listed it keeps its place and is
// not added again. The last check needs a test tree that lies outside any git repository.
TEST(SandboxProbe, ProbeRootsAreTheStateDirsThenTheGitCommonDirOnce) {
  const fs::path repo = tree() / "roots" / "repo";
  make_probe_repo(repo);
  fs::create_directories(repo / "sub");
  const std::string git = fs::canonical(repo / ".git").string();
  EXPECT_EQ(probe_roots((repo / "sub").string(), {"/b", "/a"}), (std::vector<std::string>{"/b", "/a", git}));
  EXPECT_EQ(probe_roots(repo.string(), {git, "/a"}), (std::vector<std::string>{git, "/a"}));
  EXPECT_EQ(probe_roots((tree() / "roots").string(), {}), std::vector<std::string>{});
}

// A repository without a commit skips the ref check without a note; a cwd with a
// space keeps its canary inside it (a cut path would land outside and be refused).
TEST(SandboxProbe, NoCommitSkipsTheRefCheckAndASpacedCwdKeepsItsCanaryInside) {
  const fs::path root = tree() / "spaced";
  const fs::path repo = root / "my repo", fake = root / "fake";
  make_probe_repo(repo, true);
  jiv::testing::gh_answer(fake, kGhWords, "60\n");
  // The knob would turn a ref check into a "git" block, so the "reachable" verdict below shows
  // that none was run.
  EnvScope env(stand_in_env(fake, "deny-git"));
  auto r = probe_codex_sandbox(repo.string(), std::nullopt, {});
  EXPECT_EQ(r.verdict, "reachable") << r.note;
  EXPECT_EQ(r.blocked, Blocked{});
  EXPECT_EQ(r.note, "");
  auto calls = codex_calls(fake);
  ASSERT_EQ(calls.size(), 4u);  // echo, two canaries, gh
  // Call 1 is the inside canary, after the echo at 0; its last word is the shell script, where the
  // path must open with a single quote because of the space.
  const std::string script = calls[1].back();
  EXPECT_NE(script.find("'" + (repo / "jiv-probe-canary-").string()), std::string::npos) << script;
  // The subcommand is looked for as the last word but one, since update-ref is followed by a
  // single option.
  for (const auto& call : calls) EXPECT_NE(call[call.size() - 2], "update-ref");
  EXPECT_EQ(leftover_canaries(repo), std::vector<std::string>{});
}

// Read-only refuses both canaries, so nothing is written at "/" while the log
// shows where the outside canary went.
TEST(SandboxProbe, RootCwdPutsTheOutsideCanaryInTheTemporaryDirectory) {
  const fs::path fake = tree() / "rootcwd" / "fake";
  EnvScope env(stand_in_env(fake, ""));
  // The root directory has no parent in which an outside canary could go, so the temporary
  // directory has to serve.
  auto r = probe_codex_sandbox("/", std::string("read-only:never"), {});
  EXPECT_EQ(r.verdict, "blocked");
  ASSERT_FALSE(r.blocked.empty());
  EXPECT_EQ(r.blocked.front().first, "canary-write");
  auto calls = codex_calls(fake);
  ASSERT_GE(calls.size(), 3u);
  // Here the path follows the ">" without quotes, unlike the spaced directory in the test above.
  EXPECT_NE(calls[1].back().find("> /jiv-probe-canary-"), std::string::npos) << calls[1].back();
  const std::string outside = (tree() / "tmp" / "jiv-probe-outside-").string();
  EXPECT_NE(calls[2].back().find("> " + outside), std::string::npos) << calls[2].back();
  EXPECT_EQ(leftover_canaries(tree() / "tmp"), std::vector<std::string>{});
}

TEST(SandboxProbe, AMissingCodexOrCwdIsAnIoErrorNote) {
  const fs::path fake = tree() / "missing" / "fake";
  {
    EnvScope env(stand_in_env(fake, ""));
    // Declared second so that it overrides the PATH set just before; "no-bin" is never created, so
    // codex cannot be found.
    EnvScope path("PATH", (tree() / "no-bin").string());
    auto r = probe_codex_sandbox(tree().string(), std::nullopt, {});
    EXPECT_EQ(r.verdict, "unknown");
    EXPECT_EQ(r.note.rfind("io error: ", 0), 0u) << r.note;
    EXPECT_EQ(r.blocked, Blocked{});
  }
  EnvScope env(stand_in_env(fake, ""));
  // Now codex can be found and only the directory is missing. The answer has the same form, and
  // the posture is filled in although no check could run.
  auto r = probe_codex_sandbox((tree() / "nowhere").string(), std::string("yolo"), {});
  EXPECT_EQ(r.verdict, "unknown");
  EXPECT_EQ(r.note, "io error: No such file or directory");
  EXPECT_EQ(r.posture, "yolo");
}

TEST(SandboxProbe, WhyIsTheFirstNonBlankLineCutTo160Characters) {
  const std::string long_line(161, 'e');
  // This is 161 characters in 163 bytes. The limit counts characters, so the cut keeps 159 letters
  // and one whole accented letter, 161 bytes; cutting at 160 bytes would split that letter in two.
  const std::string accents = std::string(159, 'a') + "\xc3\xa9\xc3\xa9";
  struct Case {
    std::string err;
    int code;
    std::string want;
  };
  // Error text made only of white space, carriage returns included, counts as empty and gives the
  // exit code. A chosen line loses the blanks at both ends.
  const std::vector<Case> cases = {
      {"", 3, "exit 3"},
      {" \n\t\n \r\n", -1, "exit -1"},
      {"\n  first line  \nsecond\n", 1, "first line"},
      {long_line + "\n", 1, std::string(160, 'e')},
      {accents, 1, std::string(159, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(why(c.err, c.code), c.want) << c.err;
}

// The same wrapper is passed each time, and only the `inside` flag decides whether it is used: the
// log stays empty after the first run and holds one call after the second.
TEST(SandboxProbe, RunWrappedRunsInsideOrOutsideInTheGivenDirectory) {
  const fs::path dir = tree() / "run dir", fake = tree() / "runfake";
  fs::create_directories(dir);
  EnvScope env(stand_in_env(fake, ""));
  const std::vector<std::string> wrapper = {"codex", "sandbox", "-c", "sandbox_mode=\"workspace-write\"", "--"};
  auto outside = run_wrapped(wrapper, {"/bin/sh", "-c", "pwd; echo oops >&2; exit 7"}, false, dir.string());
  EXPECT_EQ(outside.code, 7);
  EXPECT_EQ(outside.out, dir.string() + "\n");
  EXPECT_EQ(outside.err, "oops\n");
  EXPECT_TRUE(codex_calls(fake).empty());
  // `cat` ends only when its input is closed, so reaching exit 3 shows that the input was both
  // delivered and closed.
  auto inside = run_wrapped_stdin(wrapper, {"/bin/sh", "-c", "cat; exit 3"}, true, dir.string(), "fed\n");
  EXPECT_EQ(inside.code, 3);
  EXPECT_EQ(inside.out, "fed\n");
  EXPECT_EQ(codex_calls(fake).size(), 1u);
  // The shell kills itself, so there is no exit status to pass on and the code must be -1, not a
  // number made from the signal.
  auto gone = run_wrapped(wrapper, {"/bin/sh", "-c", "kill -9 $$"}, false, dir.string());
  EXPECT_EQ(gone.code, -1);
}

// The door: a bad payload is refused with exit 2 and no answer; a request's
// members of the wrong type count as absent and non-string state dirs are skipped.
TEST(SandboxProbe, DoorReadsOneRequestAndPrintsOneLine) {
  const fs::path root = tree() / "door";
  const fs::path repo = root / "repo", fake = root / "fake";
  make_probe_repo(repo);
  jiv::testing::gh_answer(fake, kGhWords, "5000\n");
  jiv::testing::RunOptions o;
  o.env = stand_in_env(fake, "");
  // The request below gives no usable `cwd`, so the probe falls back to the directory the program
  // was started in.
  o.cwd = repo;
  const std::string agents = jiv::testing::bin("jiv-agents").string();
  for (const std::string bad : {"", "{", "nope"}) {
    o.input = bad;
    auto r = jiv::testing::run({agents, "sandbox-probe"}, o);
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_EQ(r.err, "sandbox-probe: bad payload\n");
    EXPECT_EQ(r.out, "");
  }
  auto missing = jiv::testing::run({agents, "sandbox-probe", "--payload-file=" + (root / "none.json").string()}, o);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "sandbox-probe: bad payload\n");

  // The number and the list count as absent, which leaves the default posture and the current
  // directory; of the state directories only "/granted" remains.
  jiv::testing::write_file(root / "req.json", R"({"cwd": 5, "mode": ["x"], "state_dirs": [7, "/granted", null]})");
  o.input = "{\"mode\": \"yolo\"}";  // standard input is not read when a payload file is named
  auto r = jiv::testing::run({agents, "sandbox-probe", "--payload-file=" + (root / "req.json").string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"verdict\":\"reachable\",\"blocked\":[],\"note\":\"\",\"posture\":\"workspace-write\"}\n");
  auto calls = codex_calls(fake);
  ASSERT_FALSE(calls.empty());
  nlohmann::json arr = {"/granted", fs::canonical(repo / ".git").string()};
  // Word 4 holds the roots: "sandbox", "-c", the mode and a second "-c" come before it.
  EXPECT_EQ(calls.front()[4], "sandbox_workspace_write.writable_roots=" + arr.dump());
  std::string first;
  std::getline(std::ifstream(fake / "calls.jsonl"), first);
  EXPECT_EQ(fs::path(nlohmann::json::parse(first)["cwd"].get<std::string>()), fs::canonical(repo));

  o.input = "{}";
  // An exit code of 0 is not enough: gh printing nothing counts as failing, and because it does so
  // outside too it only adds a note beside the git block.
  jiv::testing::gh_answer(fake, kGhWords, "", "", 0);
  o.env["FAKE_CODEX_SANDBOX_RUN"] = "deny-git";
  auto blocked = jiv::testing::run({agents, "sandbox-probe"}, o);
  EXPECT_EQ(blocked.exit_code, 0) << blocked.err;
  EXPECT_EQ(blocked.out,
            "{\"verdict\":\"blocked\",\"blocked\":[[\"git\",\"sandbox: write denied\"]],"
            "\"note\":\"gh fails outside the sandbox too (exit 0)\",\"posture\":\"workspace-write\"}\n");
}

// Two probes started together in one directory use their own canary names and
// both clean up: no canary file and no probe ref is left.
TEST(SandboxProbe, TwoProbesTogetherLeaveNoCanaryAndNoRef) {
  const fs::path root = tree() / "together";
  const fs::path repo = root / "repo", fake = root / "fake";
  make_probe_repo(repo);
  jiv::testing::gh_answer(fake, kGhWords, "5000\n");
  const std::string agents = jiv::testing::bin("jiv-agents").string();
  jiv::testing::write_file(root / "req.json", "{\"cwd\":" + nlohmann::json(repo.string()).dump() + "}");
  // One shell starts both probes at once and waits for the two.
  const std::string one = "'" + agents + "' sandbox-probe --payload-file='" + (root / "req.json").string() + "'";
  jiv::testing::RunOptions o;
  o.env = stand_in_env(fake, "");
  // A plain `wait` returns 0 whatever the two probes returned, so the exit code shows only that
  // the shell ran; the two output files show how each probe ended.
  auto both = jiv::testing::run(
      {"/bin/sh", "-c", one + " > '" + (root / "out1").string() + "' & " + one + " > '" + (root / "out2").string() +
                            "' & wait"},
      o);
  ASSERT_EQ(both.exit_code, 0) << both.err;
  const std::vector<std::string> outs = {jiv::testing::read_file(root / "out1"), jiv::testing::read_file(root / "out2")};
  for (const auto& out : outs)
    EXPECT_EQ(out, "{\"verdict\":\"reachable\",\"blocked\":[],\"note\":\"\",\"posture\":\"workspace-write\"}\n");
  // A script can name its canary more than once, so a set is used: two probes must give exactly
  // two different names.
  std::set<std::string> canaries;
  for (const auto& call : codex_calls(fake)) {
    const std::string& last = call.back();
    auto at = last.find("jiv-probe-canary-");
    // The name ends at a quote, a semicolon or a space; if none follows, substr takes the rest of
    // the script.
    if (at != std::string::npos) canaries.insert(last.substr(at, last.find_first_of("'; ", at) - at));
  }
  EXPECT_EQ(canaries.size(), 2u);
  EXPECT_EQ(leftover_canaries(repo), std::vector<std::string>{});
  EXPECT_EQ(leftover_canaries(tree() / "tmp"), std::vector<std::string>{});
  // for-each-ref prints nothing and still exits with 0 when no ref matches, so the empty output is
  // the real check.
  auto refs = git_in(repo, {"for-each-ref", "refs/jiv-probe/"});
  EXPECT_EQ(refs.exit_code, 0);
  EXPECT_EQ(refs.out, "");
}

}  // namespace
}  // namespace jiv::sandbox_probe
