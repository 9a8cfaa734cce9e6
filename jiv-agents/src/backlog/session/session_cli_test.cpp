// The session verb: its usage, backend refusal and the backfill it runs, the shared steps
// (phase, identity, slug), the model read from a transcript window, and `add`
// with its routes, guards, receipts and concurrent writers; the planning hold
// of `open` and `close`; `reap-open` with its settlement and liveness checks.

#include "backlog/session/session_cli.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::session_cli {
namespace {

namespace fs = std::filesystem;

// The two ids have 36 characters each and differ only in the last one, so a lookup or an ownership
// check that compared just a prefix would take one session for the other and fail the tests that
// use both.
constexpr const char* kA = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001";
constexpr const char* kB = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0002";

// The caller's ambient session as the claim store reads it, every other marker cleared.
struct Ambient {
  // Held by pointer because the variables are first gathered in the constructor body; the changed
  // environment lasts as long as this object, so a test must keep it as a named local and not as a
  // temporary.
  std::unique_ptr<testing::EnvScope> scope;
  // The harness counts only when a session is given. A plain `Ambient none;` therefore leaves both
  // harness variables cleared, in spite of the "codex" default, which is what the "no ambient
  // identity" cases need.
  explicit Ambient(std::optional<std::string> session = std::nullopt, std::optional<std::string> harness = "codex") {
    std::map<std::string, std::optional<std::string>> vars;
    // The tracker backend and CODEX_HOME are cleared here too, so a test that needs either sets it
    // in an EnvScope declared after its Ambient. Locals are destroyed in reverse order, which
    // takes the inner setting away before this one.
    for (const char* k : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                          "CODEX_SESSION_ID", "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID",
                          "JIV_TRACKER_BACKEND", "CODEX_HOME"})
      vars[k] = std::nullopt;
    // Runs after the loop, which has just put an empty value under both names; done earlier, the
    // session would be wiped again.
    if (session) {
      vars["JIV_HARNESS_NAME"] = harness;
      vars["JIV_HARNESS_SESSION_ID"] = session;
    }
    scope = std::make_unique<testing::EnvScope>(vars);
  }
};

// What one in-process call left behind: `code` is the value `run` returned, not a process exit
// status, and the two texts are all that was printed to each stream during the call.
struct Ran {
  int code;
  std::string out, err;
};

// Runs the verb in the test's own process between the start and the fetch of both captures.
// GoogleTest allows one capturer for each stream at a time, so calls must not be nested, and both
// streams are fetched even when a test looks at one, which ends their capture.
Ran session(std::vector<std::string> words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Takes the words by value so that it can put the verb in front; the case tables below list only
// what follows `add`.
Ran add(std::vector<std::string> words) {
  words.insert(words.begin(), "add");
  return session(std::move(words));
}

fs::path graph() { return settings::graph_path(); }

// Appends the rows of a JSON array to the graph in a single store mutation, after filling in their
// defaults. It adds to what is there and replaces nothing. It returns void because the ASSERT
// macros need that, and a failed ASSERT leaves only this helper, so the calling test runs on with
// an unseeded graph.
void seed(const std::string& rows_json) {
  graph_store::Rows fresh;
  auto parsed = json_text::parse(rows_json);
  ASSERT_TRUE(parsed);
  for (auto& r : *parsed) fresh.push_back(r);
  graph_store::apply_defaults(fresh, false);
  // The return type is spelled out because the lambda returns a bare StepAnswer that has to be
  // converted to the Result the store expects. `fresh` is captured by reference and outlives the
  // mutate_rows call below.
  graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  ASSERT_OK(graph_store::mutate_rows(graph(), std::chrono::seconds(10), std::nullopt, nullptr, step));
}

// A node without the "sessions" key reads as an empty array, so a size of 0 means no rows in
// either form. A node that cannot be read also gives an empty array, but with a failed
// expectation, so check the size before indexing where a row may be missing.
Json sessions_of(const std::string& id) {
  auto r = graph_store::read_one(graph(), id);
  EXPECT_TRUE(r && *r);
  if (!r || !*r) return Json::array();
  return (**r).contains("sessions") ? (**r)["sessions"] : Json::array();
}

// Puts the identity flags at the end. A case that tests a flag with its value missing cannot use
// this helper: after a final "--launch", the word "--harness" would stand where the value belongs.
// Such cases write their words out by hand.
std::vector<std::string> as_codex(std::vector<std::string> words, const char* sid = kA) {
  words.insert(words.end(), {"--harness", "codex", "--session-id", sid});
  return words;
}

// ---- the router -------------------------------------------------------------------

const std::string kUsage =
    "Usage: jiv backlog session [OPTIONS] COMMAND [ARGS]...\n\n  Append-only lifecycle session provenance ().\n\n"
    "Commands:\n"
    "  add        Stamp a node with a lifecycle phase record (idempotent, append-only).\n"
    "  open       Hold node:<id> under blueprint-session:<id> for this session's planner.\n"
    "  close      Close the blueprint phase with one identity-guarded completion receipt.\n"
    "  backfill   Fill missing session starts and ends from transcripts and merge commits.\n"
    "  reap-open  Reap one exact open session row after the observer proves session death.\n";

TEST(SessionRouter, UsageComesBeforeTheBackendAndOnlyExactlyGraphRuns) {
  Ambient none;
  {
    // This backend refuses the graph verbs, so an exit code of 0 with the usage text shows that
    // the help words and the empty command are answered before the backend is looked at.
    testing::EnvScope linear("JIV_TRACKER_BACKEND", std::string("linear"));
    for (auto words : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h", "add"}}) {
      Ran r = session(words);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, kUsage);
    }
  }
  // The unknown verb "nope" gets code 1 under linear and code 2 under graph, so the backend check
  // comes before the verb lookup. The backend is compared untrimmed, as " graph" and "graph " are
  // refused, yet a value of blanks alone passes like an unset one. Verbs are case-sensitive: "Add"
  // is unknown.
  struct Case {
    std::optional<std::string> backend;
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {std::string("linear"), {"add", "ab-1", "--phase", "think"}, 1,
       "jiv backlog session add: this verb owns graph state; under the linear tracker backend it is refused. Track "
       "the item in the tracker by its id.\n"},
      {std::string("linear"), {"nope"}, 1,
       "jiv backlog session nope: this verb owns graph state; under the linear tracker backend it is refused. Track "
       "the item in the tracker by its id.\n"},
      {std::string(" graph"), {"add"}, 1,
       "jiv backlog session add: this verb owns graph state; under the  graph tracker backend it is refused. Track "
       "the item in the tracker by its id.\n"},
      {std::string("graph "), {"nope"}, 1,
       "jiv backlog session nope: this verb owns graph state; under the graph  tracker backend it is refused. Track "
       "the item in the tracker by its id.\n"},
      {std::string("   "), {"nope"}, 2, "jiv backlog session: unknown subcommand 'nope'\n"},
      {std::nullopt, {""}, 2, "jiv backlog session: unknown subcommand ''\n"},
      {std::string("graph"), {"Add"}, 2, "jiv backlog session: unknown subcommand 'Add'\n"},
  };
  for (const auto& c : cases) {
    // Reads the first word of the case, so a case in this table needs at least one word, if only
    // an empty one.
    SCOPED_TRACE(c.backend.value_or("unset") + " " + c.words[0]);
    testing::EnvScope backend("JIV_TRACKER_BACKEND", c.backend);
    Ran r = session(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// `backfill` is the session backfill run over this graph, never the front end:
// its own argument errors come back as they are, and its fills land here.
TEST(SessionRouter, BackfillRunsOverThisGraphWithTheWordsAfterIt) {
  Ambient none;
  fs::path log = testing::tree() / "front.log";
  fs::path py = testing::tree() / "jiv-py";
  testing::write_file(py, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + log.string() + "\"\nexit 7\n");
  // Without the execute permission a mistaken call could fail before it wrote the log, and the
  // check at the end would pass for the wrong reason.
  fs::permissions(py, fs::perms::owner_all);
  testing::EnvScope front("JIV_PY", py.string());
  fs::path projects = testing::tree() / "projects";
  testing::EnvScope claude_dir("JIV_CLAUDE_PROJECTS_DIR", projects.string());
  constexpr const char* kSid = "11111111-2222-3333-4444-555555555555";
  // The row has neither a start nor an end, so one run can fill both; the expected counts of 1/1
  // on each side come from this single row.
  seed(fmt::format(R"([{{"id":"ab-0001","title":"T","sessions":[{{"phase":"review","harness":"claude","session_id":"{}"}}]}}])",
                   kSid));
  const fs::path transcript = projects / "-w-app" / (std::string(kSid) + ".jsonl");
  // The file is named after the session id of the seeded row. Its review command at 10:00 gives
  // the start; the ship command at 10:40 opens the next phase, so the end is 10:39, the time of
  // the line before it.
  testing::write_file(transcript,
                      "{\"type\":\"user\",\"timestamp\":\"2025-03-01T10:00:00Z\",\"message\":{\"content\":"
                      "\"<command-name>/jiv:review</command-name><command-args>ab-0001</command-args>\"}}\n"
                      "{\"type\":\"assistant\",\"timestamp\":\"2025-03-01T10:39:00Z\"}\n"
                      "{\"type\":\"user\",\"timestamp\":\"2025-03-01T10:40:00Z\",\"message\":{\"content\":"
                      "\"<command-name>/jiv:ship</command-name><command-args>ab-0001</command-args>\"}}\n");
  // The next phase's command ends the review at the line before it.

  Ran bad = session({"backfill", "--since", "2d"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "session-backfill: unknown argument \"--since\"\n");
  Ran dry = session({"backfill"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "session backfill (dry run; --apply writes)\n"
            "  review    start 1/1 filled   end 1/1 filled   no transcript 0   unmatched 0\n");
  // The dry run counts a start and an end as filled, but the stored row must still lack them; only
  // the run with --apply below may write.
  EXPECT_FALSE(sessions_of("ab-0001")[0].contains("started_at"));
  Ran applied = session({"backfill", "--apply"});
  EXPECT_EQ(applied.code, 0) << applied.err;
  Json row = sessions_of("ab-0001")[0];
  EXPECT_EQ(row["started_at"], "2025-03-01T10:00:00Z");
  EXPECT_EQ(row["ended_at"], "2025-03-01T10:39:00Z");
  // No log file means that none of the three calls above, the failed one included, went through
  // the front end.
  EXPECT_FALSE(fs::exists(log));
}

// ---- shared steps -----------------------------------------------------------------

TEST(SessionSteps, PhaseAndEffectiveIdentity) {
  // Only the exact two letters are translated. Other case or a leading space comes back unchanged,
  // so it is left to the caller's phase check to refuse it.
  EXPECT_EQ(normalize_phase("do"), "execute");
  EXPECT_EQ(normalize_phase("Do"), "Do");
  EXPECT_EQ(normalize_phase(" do"), " do");
  EXPECT_EQ(normalize_phase("review"), "review");
  {
    Ambient none;
    EXPECT_EQ(eff_identity(std::string(" codex "), std::string("\tabc ")),
              std::make_optional(std::make_pair(std::string("codex"), std::string("abc"))));
    // With no ambient session to fall back on, one missing half gives no identity at all, never a
    // pair with an empty part.
    EXPECT_EQ(eff_identity(std::string("codex"), std::nullopt), std::nullopt);
    EXPECT_EQ(eff_identity(std::string("  "), std::string("abc")), std::nullopt);
  }
  Ambient mine(std::string(kA), std::string("claude"));
  // A blank flag falls back to the ambient value.
  EXPECT_EQ(eff_identity(std::string("  "), std::string(" ")),
            std::make_optional(std::make_pair(std::string("claude"), std::string(kA))));
  // Each half is settled on its own, so a pair can mix sources: here the harness comes from the
  // environment and the session id from the flag.
  EXPECT_EQ(eff_identity(std::nullopt, std::string("other")),
            std::make_optional(std::make_pair(std::string("claude"), std::string("other"))));
  std::string stamp = now_utc_stamp();
  // Four digits of year, two for each of the other five fields, five separators and the Z make 20
  // characters; fractions of a second or a "+00:00" offset would change the length.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');
}

TEST(SessionSteps, TheSlugIsTheLastTwoPiecesAfterTheLastColon) {
  struct Case {
    const char* url;
    std::optional<std::string> slug;
  } cases[] = {
      {"git@github.com:acme/tool.git", "acme/tool"},
      {"https://github.com/acme/tool", "acme/tool"},
      {"https://github.com/acme/tool.git\n", "acme/tool"},
      {"https://gitlab.example.org/group/acme/tool.git", "acme/tool"},  // any host
      {"ssh://git@host:2222/acme/tool.git", "acme/tool"},
      {"/srv/git/acme/tool", "acme/tool"},
      {"../acme/tool.GIT", "acme/tool.GIT"},  // ".git" is removed only as written
      {"git@host:tool.git", std::nullopt},
      {"tool", std::nullopt},
      {".git", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_of_remote(c.url), c.slug) << c.url;
}

TEST(SessionSteps, TheSlugOfARealCheckout) {
  // The resolver takes no path and asks git about the current directory, so the test has to move
  // the whole process into each checkout and back. Relative paths mean something else in between.
  fs::path was = fs::current_path();
  struct Case {
    const char* name;
    std::optional<std::string> remote;
    std::optional<std::string> slug;
  } cases[] = {
      {"ssh", std::string("git@github.com:acme/ssh-tool.git"), std::string("acme/ssh-tool")},
      {"https", std::string("https://github.com/acme/web-tool"), std::string("acme/web-tool")},
      {"local", (testing::tree() / "remotes/acme/local-tool.git").string(), std::string("acme/local-tool")},
      {"no origin", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path repo = testing::tree() / "repos" / c.name;
    fs::create_directories(repo);
    // The setup calls git by its absolute path and with -C, so it depends neither on PATH nor on
    // the current directory; only the resolver under test does.
    ASSERT_EQ(testing::run({"/usr/bin/git", "-C", repo.string(), "init", "-q"}).exit_code, 0);
    // The "no origin" case stays a repository without a remote, which is a different failure of
    // git from not being in a repository. The "local" remote's directory is not created; git
    // stores a remote's URL without checking it.
    if (c.remote) {
      ASSERT_EQ(testing::run({"/usr/bin/git", "-C", repo.string(), "remote", "add", "origin", *c.remote}).exit_code, 0);
    }
    fs::current_path(repo);
    EXPECT_EQ(resolve_current_repo_slug(), c.slug);
    // Only an EXPECT stands between the two moves, and it does not leave the function, so the
    // process gets back to its directory even when a slug is wrong.
    fs::current_path(was);
  }
}

TEST(SessionSteps, AGitThatIsMissingOrHangsGivesNoSlug) {
  fs::path bin = testing::tree() / "bin";
  fs::create_directories(bin);
  {
    // PATH holds nothing but an empty directory, so no git can be found; the script is written
    // only after this block.
    testing::EnvScope path("PATH", bin.string());
    EXPECT_EQ(resolve_current_repo_slug(), std::nullopt);
  }
  // One that never answers is ended at its bound.
  testing::write_file(bin / "git", "#!/bin/sh\necho git@github.com:acme/late.git\nexec sleep 600\n");
  // The script prints a usable remote before it hangs, so an empty answer shows that output of a
  // git that ran out of time is thrown away. Its `exec` turns the shell into the sleep, leaving
  // one process to end. This test waits out the whole bound.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The script's directory comes first so that it hides the real git; the system directories are
  // still needed for the script to find `sleep`.
  testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(resolve_current_repo_slug(), std::nullopt);
}

// ---- model observation ----------------------------------------------------------

std::string codex_line(const std::string& model) {
  // Builds a complete line, newline included, because a last line without one is read as torn. The
  // model text is inserted without escaping, so it must contain no quotes or backslashes.
  return R"({"type":"turn_context","payload":{"model":")" + model + "\"}}\n";
}

// Lines of another type padding the text to exactly `size` bytes.
std::string padded_to(std::string head, const std::string& tail, std::size_t size) {
  // The sizes are unsigned, so `size` must be at least the length of head and tail together. What
  // is left over must be 0 or at least 26 bytes, the length of a padding line with an empty pad
  // (23 for `open`, 3 for `close`).
  std::size_t room = size - head.size() - tail.size();
  const std::string open = R"({"type":"event","pad":")", close = "\"}\n";
  while (room > 0) {
    std::size_t line = std::min<std::size_t>(room, 4096);
    // Keeps the last gap from being too small for a line of its own. With 4100 bytes left, a line
    // of 4096 would leave 4, so this one is cut to 4074 and the next takes exactly 26.
    if (room - line != 0 && room - line < open.size() + close.size()) line = room - (open.size() + close.size());
    head += open + std::string(line - open.size() - close.size(), 'x') + close;
    room -= line;
  }
  return head + tail;
}

Json kind_of(const char* kind) { return Json{{"kind", kind}}; }

// The full answer for a model that was seen. Tests compare the whole object, so an extra or
// missing key fails them as well as a wrong value.
Json observed(const std::string& model, std::uint64_t samples) {
  return Json{{"kind", "observed"}, {"model", model}, {"samples", samples}};
}

TEST(SessionModel, TheWindowAndTheLinesThatNameAModel) {
  fs::path f = testing::tree() / "t.jsonl";
  // Rewrites the same file for each text, so nothing of an earlier case is left over, and reads it
  // directly by path without the lookup by session id.
  auto read = [&](const std::string& text, const char* harness = "codex") {
    testing::write_file(f, text);
    return read_transcript_model(harness, f);
  };
  const Json none{{"kind", "no-model-yet"}};
  // Exactly 262144 bytes, the size of the window: the file is read from its first byte, so both
  // model lines count and the later one names the model.
  std::string whole = padded_to(codex_line("m1"), codex_line("m2"), 262144);
  ASSERT_EQ(whole.size(), 262144u);
  EXPECT_EQ(read(whole), observed("m2", 2));
  // One byte more: the window starts inside the first line, which is dropped.
  std::string longer = padded_to(codex_line("m1"), codex_line("m2"), 262145);
  ASSERT_EQ(longer.size(), 262145u);
  EXPECT_EQ(read(longer), observed("m2", 1));
  // The reader takes the last model named but counts all model lines: "a", "b", "b" give "b" with
  // 3 samples, and the blank and non-JSON lines between them are passed over. A torn last line
  // makes the whole file unreadable although "m1" is complete. Each harness has its own line type,
  // and "<synthetic>" neither counts nor replaces "opus".
  struct Case {
    const char* name;
    std::string text;
    const char* harness;
    Json want;
  } cases[] = {
      {"empty", "", "codex", none},
      {"torn", codex_line("m1") + R"({"type":"turn_context","payload":{"model":"m2"}})", "codex",
       Json{{"kind", "unreadable"}, {"reason", "torn final line (mid-write)"}}},
      {"a change", codex_line("a") + "not json\n\n" + codex_line("b") + codex_line("b"), "codex", observed("b", 3)},
      {"no counting model",
       R"({"type":"turn_context","payload":{"model":""}})"
       "\n"
       R"({"type":"turn_context","payload":{"model":5}})"
       "\n"
       R"({"type":"turn_context","payload":{}})"
       "\n"
       R"({"type":"assistant","message":{"model":"m"}})"
       "\n"
       R"({"type":"other","model":"m","payload":{"model":"m"}})"
       "\n",
       "codex", none},
      {"claude", R"({"type":"assistant","message":{"model":"opus"}})"
                 "\n"
                 R"({"type":"assistant","message":{"model":"<synthetic>"}})"
                 "\n",
       "claude", observed("opus", 1)},
      {"only synthetic", R"({"type":"assistant","message":{"model":"<synthetic>"}})"
                         "\n",
       "claude", none},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text, c.harness), c.want) << c.name;
}

TEST(SessionModel, TheLookupIsRefusedOrFoundByHarnessAndId) {
  Ambient none;
  fs::path codex_home = testing::tree() / "codex";
  testing::EnvScope home("CODEX_HOME", codex_home.string());
  // These are also the first 32 characters of kA, whose transcript is written just below. The
  // lookup accepts the length but must answer "no-transcript", so a file that merely begins with
  // the given id is not taken.
  const std::string id32 = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff";  // 32 characters
  ASSERT_EQ(id32.size(), 32u);
  testing::write_file(codex_home / "sessions/2026/01/01" / ("rollout-2026-01-01T00-00-00-" + std::string(kA) + ".jsonl"),
                      codex_line("gpt-x"));
  fs::path projects = testing::tree() / "claude-projects";
  testing::EnvScope claude("JIV_CLAUDE_PROJECTS_DIR", projects.string());
  testing::write_file(projects / "proj" / (std::string(kA) + ".jsonl"),
                      R"({"type":"assistant","message":{"model":"sonnet-y"}})"
                      "\n");
  EXPECT_EQ(observe_model("codex", kA), observed("gpt-x", 1));
  // 32 characters are enough to be looked up.
  EXPECT_EQ(observe_model("codex", id32), kind_of("no-transcript"));
  EXPECT_EQ(observe_model("claude", kA), observed("sonnet-y", 1));
  // The harness name is matched exactly, so "Codex" is treated like a harness without transcripts.
  // The id is long enough to pass the length check, which leaves the harness as the only reason
  // for the answer.
  EXPECT_EQ(observe_model("Codex", id32), kind_of("not-file-backed"));
  EXPECT_EQ(observe_model("gemini", id32), kind_of("not-file-backed"));
  // One character under the minimum is refused with a reason and not looked up, even though it is
  // a true prefix of a stored session's id.
  EXPECT_EQ(observe_model("codex", id32.substr(0, 31)),
            (Json{{"kind", "unreadable"},
                  {"reason", "session id \"0199aaaa-bbbb-7ccc-8ddd-eeeefff\" is prefix-shaped; a glob match cannot be "
                             "proven to be this session"}}));
  // Characters are code points: 31 of them is too short however many bytes they take.
  EXPECT_EQ(observe_model("claude", std::string(29, 'a') + "\t\xc3\xa9")["reason"],
            "session id \"" + std::string(29, 'a') + "\\t\xc3\xa9\" is prefix-shaped; a glob match cannot be proven to "
            "be this session");
  // An id that could leave the store is never looked up.
  for (const std::string& bad : std::vector<std::string>{"../../../../../../../../../../../x", std::string(31, 'a') + "/", std::string(31, 'a') + "\\",
                          std::string(31, 'a') + std::string(1, '\0')})
    EXPECT_EQ(observe_model("claude", bad), kind_of("no-transcript")) << bad;
  // A full-length id with no file of its own; kA's transcript, whose name differs in a single
  // digit, must not be given in its place.
  EXPECT_EQ(observe_model("codex", std::string(kB)), kind_of("no-transcript"));
}

// ---- add ------------------------------------------------------------------------

const char* kNodes = R"([
  {"id":"ab-0001","title":"One","slug":"one"},
  {"id":"ab-0002","title":"Two","pr_number":17,"pr_url":"https://github.com/acme/tool/pull/17"},
  {"id":"ab-0003","title":"Three","pr_number":17,"pr_url":"https://github.com/other/thing/pull/17"},
  {"id":"ab-0004","title":"Four","pr_number":21}
])";

TEST(SessionAdd, UsageFaultsAndRefusalsExitWithTheirCodesAndWriteNothing) {
  Ambient none;
  seed(kNodes);
  testing::write_file(testing::tree() / "plan.md", "---\nclaims: [ab-0009]\n---\n");
  // Bad --pr-number values end with code 2 and no text. The last of them, 9223372036854775808, is
  // one more than a signed 64-bit integer can hold, while "+17" in a later case is accepted and
  // shown as 17. That case also shows that "do" has already become "execute" when the message is
  // made, whereas "Think" is refused as it was typed.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{"ab-0001", "--phase"}, 2, "Usage: jiv backlog session add [OPTIONS] [NODE]\n\nError: Missing option '--phase'.\n"},
      {{"ab-0001"}, 2, "Usage: jiv backlog session add [OPTIONS] [NODE]\n\nError: Missing option '--phase'.\n"},
      {{"--phase", "think", "--bogus"}, 2, "jiv backlog session add: unknown flag --bogus\n"},
      {{"--phase", "think", "--pr-number"}, 2, ""},
      {{"--phase", "think", "--pr-number", "x7"}, 2, ""},
      {{"--phase", "think", "--pr-number", "+"}, 2, ""},
      {{"--phase", "think", "--pr-number", ""}, 2, ""},
      {{"--phase", "think", "--pr-number", "9223372036854775808"}, 2, ""},
      {{"--phase", "think"}, 2, "session add: pass exactly one of NODE or --pr-number.\n"},
      {{"ab-0001", "--phase", "think", "--pr-number", "17"}, 2, "session add: pass exactly one of NODE or --pr-number.\n"},
      {{"--pr-number", "17", "--phase", "think", "--guard-plan", "p.md"}, 2,
       "session add: --guard-plan requires NODE, not --pr-number.\n"},
      {{"ab-0001", "--phase", "think"}, 2,
       "session add: no ambient identity for ab-0001 phase=think; pass --harness/--session-id or run inside a "
       "session. Skipped.\n"},
      {{"--pr-number", "+17", "--phase", "do", "--harness", "codex"}, 2,
       "session add: no ambient identity for pr#17 phase=execute; pass --harness/--session-id or run inside a "
       "session. Skipped.\n"},
      {as_codex({"ab-0001", "--phase", "think", "--require-session", kA}), 2,
       "session add: --require-session cannot be combined with --session-id/--harness (it would verify one identity "
       "and record another).\n"},
      {as_codex({"zz-9999", "--phase", "think"}), 2, "session add: no node matches 'zz-9999' (phase=think).\n"},
      {as_codex({"-", "--phase", "think"}), 2, "jiv backlog session add: unknown flag -\n"},
      {as_codex({"ab-0001", "--phase", "Think"}), 2,
       "session add: invalid phase \"Think\"; expected one of [\"think\", \"blueprint\", \"execute\", \"review\", "
       "\"ship\"] (target=ab-0001 phase=Think)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran r = add(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(add({"--help"}).out, "Usage: jiv backlog session add [OPTIONS] [NODE]\n");
  // Looks at all four seeded nodes, not just the one named in a case, so that a refusal that had
  // still stamped some node would show up.
  for (const char* id : {"ab-0001", "ab-0002", "ab-0003", "ab-0004"}) EXPECT_EQ(sessions_of(id).size(), 0u) << id;
}

TEST(SessionAdd, AGraphThatCannotBeReadIsExitThree) {
  Ambient none;
  // A directory takes the place of the database file, so the store cannot open it. The test must
  // not call `seed`, which needs a working graph.
  fs::create_directories(graph().parent_path() / "graph.db");
  Ran r = add(as_codex({"ab-0001", "--phase", "think"}));
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.err.starts_with("session add: could not read the graph cleanly: ")) << r.err;
}

TEST(SessionAdd, RecordedOnceThenCompletedAndReportedAsEnded) {
  Ambient mine{std::string(kA)};
  seed(kNodes);
  // The node is named by its slug and the phase by its short form; the receipt has to show the
  // resolved id and "execute". Giving only a start leaves the row open, which the ending call
  // further down relies on.
  Ran r = add(as_codex({"one", "--phase", "do", "--started-at", "2026-01-02T03:04:05Z", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(R"({"node_id":"ab-0001","status":"added","phase":"execute","harness":"codex","session_id":")") +
                       kA + R"(","added":true})" + "\n");
  // The same phase, harness and session with no time given changes nothing: the call succeeds with
  // code 0 but says "already recorded", so it can be repeated freely.
  r = add(as_codex({"ab-0001", "--phase", "execute"}));
  EXPECT_EQ(r.out, std::string("already recorded execute codex:") + kA + " on ab-0001\n");
  r = add(as_codex({"ab-0001", "--phase", "execute", "--json"}));
  EXPECT_EQ(r.out, std::string(R"({"node_id":"ab-0001","status":"duplicate","phase":"execute","harness":"codex","session_id":")") +
                       kA + R"(","added":false})" + "\n");
  ASSERT_EQ(sessions_of("ab-0001").size(), 1u);
  // The session ends its own open row: the ended line, one row with both stamps.
  r = add(as_codex({"ab-0001", "--phase", "execute", "--at", "2026-01-02T05:00:00Z"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("ended execute codex:") + kA + " on ab-0001\n");
  Json rows = sessions_of("ab-0001");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["started_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(rows[0]["ended_at"], "2026-01-02T05:00:00Z");
  // Ending the row also stores what the transcript showed. This test writes no transcript for kA,
  // and the missing file is recorded as such and does not stop the close.
  EXPECT_EQ(rows[0]["observed_model"], kind_of("no-transcript"));
  // Another phase is another row.
  r = add(as_codex({"ab-0001", "--phase", "review", "--effort", "high"}));
  EXPECT_EQ(r.out, std::string("recorded review codex:") + kA + " on ab-0001\n");
  // The phase is part of what makes a row the same, so the same session now has two rows on one
  // node.
  EXPECT_EQ(sessions_of("ab-0001").size(), 2u);
}

TEST(SessionAdd, OneSessionCannotEndAnothersOpenRow) {
  seed(kNodes);
  {
    // The other session opens its row under its own ambient identity. The block ends before `mine`
    // is set, so the next call really comes from a different session.
    Ambient theirs{std::string(kB)};
    ASSERT_EQ(add(as_codex({"ab-0001", "--phase", "execute", "--started-at", "2026-01-02T03:04:05Z"}, kB)).code, 0);
  }
  Ambient mine{std::string(kA)};
  // The flags name kB while the environment says kA. Naming the owner on the command line is not
  // enough to end its open row: the guard compares it with the ambient session.
  Ran r = add(as_codex({"ab-0001", "--phase", "execute", "--ended-at", "2026-01-02T05:00:00Z"}, kB));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, std::string("session add: codex:") + kB +
                       " owns an open execute row on ab-0001; only that session ends it here. A dead session's row "
                       "closes with: jiv backlog session reap-open ab-0001 --phase execute --harness codex --session-id " +
                       kB + " (after proving death).\n");
  EXPECT_FALSE(sessions_of("ab-0001")[0].contains("ended_at"));
  // With no open row of that session, the same call appends a closed row.
  r = add(as_codex({"ab-0002", "--phase", "execute", "--ended-at", "2026-01-02T05:00:00Z"}, kB));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("recorded execute codex:") + kB + " on ab-0002\n");
  EXPECT_EQ(sessions_of("ab-0002")[0]["ended_at"], "2026-01-02T05:00:00Z");
}

TEST(SessionAdd, ThePullRequestRoute) {
  Ambient none;
  seed(kNodes);
  // Number 17 is on two nodes, and the repository in pr_url picks ab-0002. A pull request without
  // a matching node is a skip, not a failure: code 0, the reason on standard error, and a receipt
  // on standard output only with --json.
  struct Case {
    std::vector<std::string> words;
    std::string out, err;
  } cases[] = {
      {as_codex({"--pr-number", "17", "--phase", "ship", "--repo", "acme/tool"}),
       std::string("recorded ship codex:") + kA + " on ab-0002\n", ""},
      {as_codex({"--pr-number", "99", "--phase", "review", "--json", "--repo", "acme/tool"}),
       std::string(R"({"node_id":null,"status":"no-node","phase":"review","harness":"codex","session_id":")") + kA +
           R"(","added":false,"candidates":[]})" + "\n",
       "session add: PR 99 maps to no-node (phase=review); resolution is exact and never fans out. A node whose PR "
       "was never stamped is invisible here. Link it with `jiv backlog update <node-id> --pr-number 99`, or pass the "
       "node id directly: `jiv backlog session add <node-id> --phase review`. Skipped.\n"},
      // Against a slug only a URL of that repository counts, never the bare number.
      {as_codex({"--pr-number", "21", "--phase", "ship", "--repo", "acme/tool"}), "",
       "session add: PR 21 maps to no-node (phase=ship); resolution is exact and never fans out. A node whose PR was "
       "never stamped is invisible here. Link it with `jiv backlog update <node-id> --pr-number 21`, or pass the node "
       "id directly: `jiv backlog session add <node-id> --phase ship`. Skipped.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran r = add(c.words);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(sessions_of("ab-0002").size(), 1u);
  // ab-0004 has the number 21 but no pr_url, so with a slug given it could not be proven to belong
  // to that repository and stayed unstamped.
  EXPECT_EQ(sessions_of("ab-0004").size(), 0u);
  // Without --repo the checkout's slug is used; without one the bare number is matched, with a warning.
  fs::path was = fs::current_path();
  fs::path repo = testing::tree() / "checkout";
  fs::create_directories(repo);
  // A fresh repository has no origin and therefore no slug, which sends the next two calls down
  // the path that matches the number alone.
  ASSERT_EQ(testing::run({"/usr/bin/git", "-C", repo.string(), "init", "-q"}).exit_code, 0);
  fs::current_path(repo);
  const std::string warning =
      "session add: could not resolve this checkout's repo slug for pr#17; matching on the bare PR number (skips on "
      "cross-repo ambiguity).\n";
  // By number alone both ab-0002 and ab-0003 match 17, so nothing is stamped and both are named as
  // candidates. The result is kept and checked only after the directory has been restored.
  Ran bare = add(as_codex({"--pr-number", "17", "--phase", "review", "-J"}));
  // The number that found no node against a slug succeeds here, because exactly one node carries
  // 21.
  Ran bare21 = add(as_codex({"--pr-number", "21", "--phase", "review"}));
  // From here on the checkout has the slug "other/thing", so the same number 17 now leads to
  // ab-0003 and without the warning.
  ASSERT_EQ(testing::run({"/usr/bin/git", "-C", repo.string(), "remote", "add", "origin", "git@github.com:other/thing.git"})
                .exit_code,
            0);
  Ran slugged = add(as_codex({"--pr-number", "17", "--phase", "review"}));
  fs::current_path(was);
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.err, warning +
                          "session add: PR 17 maps to ambiguous (candidates: ab-0002, ab-0003) (phase=review); "
                          "resolution is exact and never fans out. Skipped.\n");
  EXPECT_EQ(bare.out, std::string(R"({"node_id":null,"status":"ambiguous","phase":"review","harness":"codex","session_id":")") +
                          kA + R"(","added":false,"candidates":["ab-0002","ab-0003"]})" + "\n");
  EXPECT_EQ(bare21.out, std::string("recorded review codex:") + kA + " on ab-0004\n");
  EXPECT_EQ(slugged.err, "");
  EXPECT_EQ(slugged.out, std::string("recorded review codex:") + kA + " on ab-0003\n");
}

TEST(SessionAdd, TheGuardsSkipWithAReceipt) {
  seed(kNodes);
  Ambient mine{std::string(kA)};
  // The identity has to come from the environment, since --require-session may not be combined
  // with the identity flags. A mismatch is a skip with code 0, so a caller that must know whether
  // a row was written has to read the receipt.
  Ran r = session({"add", "ab-0001", "--phase", "think", "--require-session", "other", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, std::string("session add: ambient session \"") + kA +
                       "\" != required \"other\" (target=ab-0001 phase=think). Skipped.\n");
  EXPECT_EQ(r.out, std::string(R"({"node_id":null,"status":"skipped","reason":"ambient session \")") + kA +
                       R"(\" != required \"other\"","phase":"think","harness":"codex","session_id":")" + kA +
                       R"(","added":false})" + "\n");
  // The required session trimmed matches the ambient one: the stamp goes ahead.
  r = session({"add", "ab-0001", "--phase", "think", "--require-session", std::string(" ") + kA});
  EXPECT_EQ(r.out, std::string("recorded think codex:") + kA + " on ab-0001\n");

  fs::path plan = testing::tree() / "plan.md";
  // Only the front matter between the two marker lines counts. The text before it, the carriage
  // return, the doubled brackets, the empty entries and the empty `claims:` are tolerated, and
  // `node:` adds to the claims. That gives ab-0001, ab-0002 and ab-0003; ab-0004 stands after the
  // closing marker and is not claimed.
  testing::write_file(plan, "intro\n---\r\nclaims: [[ab-0001, ab-0002 ,, ]]\nclaims:\nnode: ab-0003\n---\nclaims: ab-0004\n");
  for (const char* id : {"ab-0001", "ab-0002", "ab-0003"})
    EXPECT_EQ(add(as_codex({id, "--phase", "blueprint", "--guard-plan", plan.string()})).code, 0) << id;
  r = add(as_codex({"ab-0004", "--phase", "blueprint", "--guard-plan", plan.string(), "-J"}));
  EXPECT_EQ(r.code, 0);
  // The claims are kept in a std::set, so the message lists them in sorted order whatever their
  // order in the plan.
  std::string reason = "plan " + plan.string() + R"( claims ["ab-0001", "ab-0002", "ab-0003"] != node ab-0004)";
  EXPECT_EQ(r.err, "session add: " + reason + " (target=ab-0004 phase=blueprint). Skipped.\n");
  Json receipt = Json::parse(r.out);
  // This guard's receipt names the node, unlike the one for --require-session above, where node_id
  // is null.
  EXPECT_EQ(receipt["node_id"], "ab-0004");
  EXPECT_EQ(receipt["reason"], reason);
  EXPECT_EQ(sessions_of("ab-0004").size(), 0u);
  EXPECT_EQ(sessions_of("ab-0003").size(), 1u);
  // A plan that cannot be read, or declares nothing, leaves the agreement unevaluated.
  for (std::string text : {std::string("---\nclaims:\n  - ab-0004\n---\n"), std::string(1024 * 1024 + 1, 'x')}) {
    // The first text lists its claims as dashed lines, which yields no ids; the second is 1048577
    // bytes without front matter. Either way the guard only warns and the stamp goes ahead, so it
    // stops a proven mismatch and not a missing answer.
    testing::write_file(plan, text);
    r = add(as_codex({"ab-0004", "--phase", "think", "--guard-plan", plan.string()}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "session add: plan " + plan.string() +
                         " is unreadable or declares no claims; agreement not evaluated for ab-0004.\n");
  }
  // A directory as the plan's path gives no claims instead of an error.
  EXPECT_EQ(plan_claims(testing::tree()), std::nullopt);
  // Two calls got past the guard, but they name the same phase and session, so the second was a
  // duplicate and one row remains.
  EXPECT_EQ(sessions_of("ab-0004").size(), 1u);
}

// Eight processes at once; each one's standard output is kept in its own file.
std::vector<std::string> eight(const std::function<std::vector<std::string>(int)>& words) {
  // Uses real processes, not threads, so that the store's locking between processes is what gets
  // tested. The answers come back in the order of the index passed to `words`, not in the order of
  // finishing.
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t k = fork();
    if (k == 0) {
      // Truncating matters because the helper is called twice in one test with the same file
      // names; a shorter answer would otherwise keep the tail of the earlier one.
      int fd = ::open((testing::tree() / ("out-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDOUT_FILENO);
      int code = run(words(i));
      // _exit does not flush stdio buffers, so without this line the output could be lost. A plain
      // exit would flush, but would also run the exit handlers inherited from the test process.
      std::fflush(stdout);
      _exit(code);
    }
    kids.push_back(k);
  }
  std::vector<std::string> outs;
  for (int i = 0; i < 8; ++i) {
    int status = 0;
    // The file is read only after its process has ended, so its text is complete. The check covers
    // an end by signal as well as a code other than 0.
    waitpid(kids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    outs.push_back(testing::read_file(testing::tree() / ("out-" + std::to_string(i))));
  }
  return outs;
}

// Two properties of concurrent writers: eight different sessions must all leave a row, so no write
// overwrites another, and eight equal calls must leave one, so the duplicate check and the append
// happen as a unit.
TEST(SessionAdd, EightWritersAtOnce) {
  Ambient none;
  seed(kNodes);
  auto distinct = eight([](int i) {
    return std::vector<std::string>{"add", "ab-0001", "--phase", "execute", "--harness", "codex", "--session-id",
                                    "0199aaaa-bbbb-7ccc-8ddd-00000000000" + std::to_string(i)};
  });
  EXPECT_EQ(sessions_of("ab-0001").size(), 8u);
  auto same = eight([](int) { return as_codex({"add", "ab-0002", "--phase", "execute"}); });
  EXPECT_EQ(sessions_of("ab-0002").size(), 1u);
  int recorded = 0, already = 0;
  for (const auto& o : same) {
    // Each comparison adds 0 or 1. "already recorded" does not begin with "recorded ", so no
    // answer is counted twice, and 1 and 7 account for all eight.
    recorded += o.starts_with("recorded ");
    already += o.starts_with("already recorded ");
  }
  EXPECT_EQ(recorded, 1);
  EXPECT_EQ(already, 7);
}


// ---- open and close ---------------------------------------------------------------

Ran sub(const char* word, std::vector<std::string> words) {
  words.insert(words.begin(), word);
  return session(std::move(words));
}

// Reads the claim from the global claims root, the same root `hold_for` writes to, so tests see
// what the verbs and the helper have done. The record is optional and must be checked before use.
std::pair<claims::ClaimState, std::optional<claims::ClaimRecord>> node_claim(const std::string& id) {
  return claims::status("node:" + id, claims_root::global_claims_root());
}

// Takes a claim directly in the store, without the verb under test. It lasts ten minutes and
// carries the pid of the running test process, so its holder is alive for as long as the test
// needs it.
void hold_for(const std::string& key, const std::string& holder, const char* sid) {
  claims::AcquireOpts opts;
  opts.ttl_ms = 600000;
  opts.identity = claims::Identity{std::string(sid), std::string("codex")};
  opts.root = claims_root::global_claims_root();
  opts.pid = static_cast<std::int32_t>(getpid());
  ASSERT_TRUE(claims::acquire(key, holder, opts).acquired());
}

// Returns the whole row where `sessions_of` gives only its sessions. For an unreadable node the
// result is a null value together with a failed expectation.
Json node_row(const std::string& id) {
  auto r = graph_store::read_one(graph(), id);
  EXPECT_TRUE(r && *r);
  return r && *r ? **r : Json();
}

TEST(SessionOpen, OpenedThenAlreadyOpenThenHeldByAnother) {
  Ambient none;
  seed(kNodes);
  Ran r = sub("open", as_codex({"one", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  Json receipt = Json::parse(r.out);
  auto [state, record] = node_claim("ab-0001");
  ASSERT_TRUE(record);
  EXPECT_EQ(receipt, Json::parse(fmt::format(
                         R"({{"node_id":"ab-0001","status":"opened","claim_key":"node:ab-0001","holder":"blueprint-session:{0}","harness":"codex","session_id":"{0}","acquired_at":{1}}})",
                         kA, record->acquired_at)));
  // Checked on the raw text in addition to the parsed receipt, because it pins the order in which
  // the first keys are printed.
  EXPECT_TRUE(r.out.starts_with(R"({"node_id":"ab-0001","status":"opened","claim_key")")) << r.out;
  EXPECT_EQ(record->reason, std::optional<std::string>("blueprint session for ab-0001"));
  // The hold lasts 7200000 ms, two hours from the moment it was acquired. Without an expiry the
  // difference would be negative and the check would fail.
  EXPECT_EQ(record->expires_at.value_or(0) - record->acquired_at, 7200000);
  r = sub("open", as_codex({"ab-0001"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("session open: node:ab-0001 is already open for this session (blueprint-session:") +
                       kA + ").\n");
  // Opening again from the same session is refused with code 1 and leaves the acquire time as it
  // was, so a repeated open cannot be used to extend the hold.
  EXPECT_EQ(node_claim("ab-0001").second->acquired_at, record->acquired_at);
  r = sub("open", as_codex({"ab-0001"}, kB));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with(std::string("session open: node:ab-0001 held by blueprint-session:") + kA + " (pid="))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("); no planner started.\n")) << r.err;
  r = sub("open", as_codex({"ab-0002"}, kB));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("opened ab-0002 holder=blueprint-session:") + kB + "\n");
}

TEST(SessionOpen, AHolderRecordedWithoutAPidShowsNone) {
  Ambient none;
  seed(kNodes);
  claims::AcquireOpts opts;
  opts.ttl_ms = 600000;
  opts.identity = claims::Identity{std::string(kB), std::string("codex")};
  opts.root = claims_root::global_claims_root();
  // Records the claim without a process id; `open` must then print "None" in the message and still
  // treat the node as held.
  opts.pid_unavailable = true;
  ASSERT_TRUE(claims::acquire("node:ab-0001", std::string("blueprint-session:") + kB, opts).acquired());
  Ran r = sub("open", as_codex({"ab-0001"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("session open: node:ab-0001 held by blueprint-session:") + kB +
                       " (pid=None); no planner started.\n");
  EXPECT_EQ(node_claim("ab-0001").second->holder, std::string("blueprint-session:") + kB);
}

TEST(SessionOpen, AClaimStoreThatCannotBeWrittenIsExitThree) {
  Ambient none;
  seed(kNodes);
  // A file where the claims root's directory belongs.
  fs::path root = testing::tree() / "claims-file";
  // A plain file where a directory is needed makes writing a claim impossible. That is code 3,
  // kept apart from code 1 for a node that somebody else holds.
  testing::write_file(root, "not a directory");
  testing::EnvScope claims_root("JIV_CLAIMS_ROOT", root.string());
  Ran r = sub("open", as_codex({"ab-0001"}));
  EXPECT_EQ(r.code, 3) << r.err;
  // The status read says why on its own line; the open still tries the acquire.
  EXPECT_TRUE(r.err.starts_with("claim status node:ab-0001: ")) << r.err;
  // The newline in front of the searched text proves that the failed acquire is reported on a line
  // of its own after the status error.
  EXPECT_NE(r.err.find("\nsession open: node:ab-0001 could not be claimed: ClaimError: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(".\n")) << r.err;
}

TEST(SessionOpen, UsageIdentityAndNodeRefusals) {
  Ambient none;
  seed(kNodes);
  // With no words, as_codex leaves only the identity flags, so the first case has an identity but
  // no node. In the second a blank harness falls back to an ambient value that is not there.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {as_codex({}), 2, "Usage: jiv backlog session open [OPTIONS] NODE\n\nError: a node argument is required.\n"},
      {{"ab-0001", "--harness", " "}, 2, "session open: no ambient identity for ab-0001; run inside a session.\n"},
      {as_codex({"zz-9"}), 2, "session open: no exact node matches 'zz-9'.\n"},
  };
  for (const auto& c : cases) {
    Ran r = sub("open", c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(sub("open", {"--help"}).out, "Usage: jiv backlog session open [OPTIONS] NODE\n");
  // Also covers the case that named an existing node: the identity is settled before anything is
  // claimed, so a refusal leaves the node free.
  EXPECT_EQ(node_claim("ab-0001").first, claims::ClaimState::Free);
}

TEST(SessionOpen, JoinsTheSpawnHandoverHoldWithoutAcquiring) {
  Ambient none;
  seed(kNodes);
  // The spaces around the holder must be trimmed off, since it is compared with the exact name
  // under which the claim is taken on the next line.
  testing::EnvScope handover("JIV_NODE_CLAIM_HOLDER", std::string("  spawn-handover:scout-2 "));
  hold_for("node:ab-0001", "spawn-handover:scout-2", kA);
  auto before = node_claim("ab-0001").second;
  Ran r = sub("open", as_codex({"ab-0001", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"node_id":"ab-0001","status":"joined","claim_key":"node:ab-0001","holder":"spawn-handover:scout-2"})"
            "\n");
  // Joining leaves the whole record as it was, so the claim keeps its handover holder and its
  // expiry. The receipt, too, names that holder and not a blueprint-session one.
  EXPECT_EQ(node_claim("ab-0001").second, before);
}

TEST(SessionOpen, TheHandoverHolderFromTheRegistry) {
  Ambient none;
  // The environment has priority over the registry, so it must be cleared explicitly; Ambient does
  // not touch this variable.
  testing::EnvScope handover("JIV_NODE_CLAIM_HOLDER", std::nullopt);
  constexpr const char* kC = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0003";
  Json agents = Json::array();
  // Two agents of one session id under two harnesses make the holder ambiguous.
  for (auto [name, sid, harness] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"scout", kA, "codex"}, {"other", kB, "codex"}, {"twin", kC, "codex"}, {"twin-2", kC, "claude"}})
    agents.push_back({{"name", name},       {"cwd", std::string("/w/") + name}, {"harness", harness},
                      {"harness_session_id", sid}, {"status", "live"},  {"substrate", "pane"}});
  testing::write_file(paths::AgentsHome::from_env().path() / "registry.json",
                      Json{{"schema_version", 40}, {"agents", agents}}.dump());
  EXPECT_EQ(own_handover_holder(kA), std::optional<std::string>("spawn-handover:scout"));
  EXPECT_EQ(own_handover_holder(kC), std::nullopt);  // two agents: ambiguous
  EXPECT_EQ(own_handover_holder("0199aaaa-bbbb-7ccc-8ddd-eeeeffff0009"), std::nullopt);
  // The registry would give "spawn-handover:other" for kB, so the answer shows that a holder named
  // in the environment wins, after trimming.
  testing::EnvScope env("JIV_NODE_CLAIM_HOLDER", std::string(" spawn-handover:x "));
  EXPECT_EQ(own_handover_holder(kB), std::optional<std::string>("spawn-handover:x"));
  // Without a colon and a name the value is no handover holder, and the lookup goes on to the
  // registry as if the variable were unset.
  testing::EnvScope bare("JIV_NODE_CLAIM_HOLDER", std::string("spawn-handover"));
  EXPECT_EQ(own_handover_holder(kB), std::optional<std::string>("spawn-handover:other"));
}

TEST(SessionClose, TheReceiptTheRowTheVerbAndTheRelease) {
  Ambient none;
  seed(kNodes);
  ASSERT_EQ(sub("open", as_codex({"ab-0001"})).code, 0);
  // Kept before the close, which releases the claim: the acquire time is needed further down to
  // check the start of the row.
  auto held = node_claim("ab-0001").second;
  ASSERT_TRUE(held);
  Ran r = sub("close", as_codex({"ab-0001", "--summary", " planned ", "--launch", "/jiv:build now", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  Json receipt = Json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : receipt.items()) keys.push_back(k);
  // The keys are compared as an ordered list, so the order of the receipt is fixed by this test
  // along with its contents.
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "status", "phase", "harness", "session_id", "summary", "launch",
                                            "ended_at", "claim_released", "claim_holder"}));
  EXPECT_EQ(receipt["summary"], "planned");
  EXPECT_EQ(receipt["claim_released"], true);
  EXPECT_EQ(receipt["claim_holder"], std::string("blueprint-session:") + kA);
  EXPECT_EQ(node_claim("ab-0001").first, claims::ClaimState::Free);
  Json row = node_row("ab-0001");
  // Only the first word of the launch text, "/jiv:build now", is stored as the verb; the rest
  // stays in the receipt alone.
  EXPECT_EQ(row["dispatch_verb"], "/jiv:build");
  ASSERT_EQ(row["sessions"].size(), 1u);
  EXPECT_EQ(row["sessions"][0]["phase"], "blueprint");
  // `close` takes the start of the row from the hold it is about to release, so the plan phase
  // begins when the node was opened. The claim's milliseconds are cut to whole seconds in the row.
  EXPECT_EQ(row["sessions"][0]["started_at"],
            time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::milliseconds(held->acquired_at))));
  EXPECT_EQ(row["sessions"][0]["ended_at"], receipt["ended_at"]);

  // A session that never opened the node: no start, nothing released; an
  // unqualified verb is reported and the close goes on.
  r = sub("close", as_codex({"ab-0002", "--summary", "s", "--launch", "/build x"}, kB));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "session close: dispatch_verb not written: launch token '/build' is not a plugin-qualified verb.\n");
  EXPECT_EQ(r.out, std::string("blueprint closed ab-0002 (codex:") + kB + ")\nsummary: s\nlaunch: /build x\n");
  row = node_row("ab-0002");
  // Accepts both a missing key and a null, since a default may put one there; what counts is that
  // no text was stored.
  EXPECT_FALSE(row.contains("dispatch_verb") && row["dispatch_verb"].is_string());
  ASSERT_EQ(row["sessions"].size(), 1u);
  EXPECT_FALSE(row["sessions"][0].contains("started_at") && row["sessions"][0]["started_at"].is_string());
  r = sub("close", as_codex({"ab-0003", "--summary", "s", "--launch", "$jiv:ship", "--json"}, kB));
  ASSERT_EQ(r.code, 0) << r.err;
  Json other = Json::parse(r.out);
  // Nothing was held, which is no error: the flag is false and the key for the holder is left out,
  // not set to null.
  EXPECT_EQ(other["claim_released"], false);
  EXPECT_FALSE(other.contains("claim_holder"));
  // The launch text began with "$", but the stored verb begins with "/", so both spellings end up
  // as the same value.
  EXPECT_EQ(node_row("ab-0003")["dispatch_verb"], "/jiv:ship");
}

TEST(SessionClose, UsageAndIdentityRefusalsWriteNothing) {
  seed(kNodes);
  const std::string usage = "Usage: jiv backlog session close [OPTIONS] NODE\n\nError: ";
  struct Case {
    // The refusals come with code 2, save for the last one: naming another session from inside one
    // is code 1. That guard applies only when there is an ambient session; without one, the flags
    // alone are enough, as the close tests above show.
    std::optional<std::string> ambient;
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {std::nullopt, as_codex({"--summary", "s", "--launch", "l"}), 2, usage + "a node argument is required.\n"},
      {std::nullopt, as_codex({"ab-0001", "--launch", "l"}), 2, usage + "Missing option '--summary'.\n"},
      {std::nullopt, {"ab-0001", "--summary", "s", "--harness", "codex", "--session-id", kA, "--launch"}, 2,
       usage + "Missing option '--launch'.\n"},
      {std::nullopt, as_codex({"ab-0001", "--summary", "   ", "--launch", "l"}), 2,
       "session close: summary and launch must be non-empty.\n"},
      {std::nullopt, {"ab-0001", "--summary", "s", "--launch", "l"}, 2,
       "session close: no ambient identity for ab-0001; pass --harness/--session-id or run inside a session.\n"},
      {std::nullopt, as_codex({"zz-9", "--summary", "s", "--launch", "l"}), 2,
       "session close: no exact node matches 'zz-9'.\n"},
      // From inside one session, naming another is refused.
      {std::string(kA), as_codex({"ab-0001", "--summary", "s", "--launch", "l"}, kB), 1,
       std::string("session close: codex:") + kB + " is not this session (" + kA +
           "); only that session closes its plan hold here.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Built anew for each case, because the last one needs a session in the environment and the
    // others need none.
    Ambient ambient(c.ambient);
    Ran r = sub("close", c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(sessions_of("ab-0001").size(), 0u);
  // The ambient session closing its own hold passes the guard.
  Ambient mine{std::string(kA)};
  EXPECT_EQ(sub("close", as_codex({"ab-0001", "--summary", "s", "--launch", "/jiv:a"})).code, 0);
}

TEST(SessionOpen, TwoSessionsRacingForOneNodeGiveOneHold) {
  Ambient none;
  seed(kNodes);
  pid_t kids[2];
  const char* sids[2] = {kA, kB};
  // Both children start before either is waited for, so the two opens can overlap.
  for (int i = 0; i < 2; ++i) {
    kids[i] = fork();
    if (kids[i] == 0) {
      int fd = ::open((testing::tree() / ("open-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Both streams go to the same file, so the loser's message is found there whichever stream
      // it was printed to.
      dup2(fd, STDERR_FILENO);
      dup2(fd, STDOUT_FILENO);
      _exit(run({"open", "ab-0001", "--harness", "codex", "--session-id", sids[i]}));
    }
  }
  int codes[2];
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    waitpid(kids[i], &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    codes[i] = WEXITSTATUS(status);
  }
  // Exit codes are not negative, so a sum of 1 means one 0 and one 1: a single winner and one
  // ordinary refusal. Two winners would give 0, and a store error with code 3 would exceed it.
  EXPECT_EQ(codes[0] + codes[1], 1) << codes[0] << " " << codes[1];
  int winner = codes[0] == 0 ? 0 : 1;
  std::string lost = testing::read_file(testing::tree() / ("open-" + std::to_string(1 - winner)));
  EXPECT_TRUE(lost.starts_with(std::string("session open: node:ab-0001 held by blueprint-session:") + sids[winner]))
      << lost;
  // The stored claim must belong to the process that reported success, which rules out a late
  // write by the loser.
  EXPECT_EQ(node_claim("ab-0001").second->holder, std::string("blueprint-session:") + sids[winner]);
}

// ---- reap-open --------------------------------------------------------------------

Ran reap(std::vector<std::string> words) { return sub("reap-open", std::move(words)); }

// Seeds one node with two open rows of the same session, execute and review, so a test can see
// whether a reap closes one phase or both. With `locked`, the node is also held by "worker" under
// kB, a different session from the kA the tests reap.
void seed_open_work(const char* sid, bool locked) {
  Json row = {{"id", "ab-0001"}, {"title", "One"}};
  row["sessions"] = Json::array({Json{{"phase", "execute"}, {"harness", "codex"}, {"session_id", sid},
                                      {"started_at", "2026-01-02T03:04:05Z"}},
                                 Json{{"phase", "review"}, {"harness", "codex"}, {"session_id", sid},
                                      {"started_at", "2026-01-02T03:04:06Z"}}});
  seed(json_text::compact_dumps(Json::array({row}), false));
  if (locked) hold_for("node:ab-0001", "worker", kB);
}

TEST(SessionReap, UsageChecksInOrder) {
  Ambient none;
  const std::string usage = "Usage: jiv backlog session reap-open [NODE]\n\nError: ";
  // The harness is checked before the session id, as the first case lacks both and only the
  // harness is reported. The node is optional: without one the rows of all nodes are searched, and
  // finding none is code 1, while a node that does not exist is code 2.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err_start;
  } cases[] = {
      {{"ab-0001"}, 2, usage + "Missing option '--harness'.\n"},
      {{"--harness", "codex"}, 2, usage + "Missing option '--session-id'.\n"},
      {{"--harness", "codex", "--session-id", kA, "--phase"}, 2, "session reap-open: "},
      {{"--harness", "codex", "--session-id", kA, "--phase", "nap"}, 2, "session reap-open: "},
      {{"--harness", "codex", "--session-id", kA}, 1,
       "session reap-open: no open row carries that identity on any node.\n"},
      {{"zz-9", "--harness", "codex", "--session-id", kA}, 2, "session reap-open: no exact node matches 'zz-9'.\n"},
  };
  seed(kNodes);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Ran r = reap(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
}

TEST(SessionReap, ADeadSessionsRowsCloseAndTheReadBackIsChecked) {
  Ambient none;
  seed_open_work(kA, false);
  // The store keeps the status an unheld node had, so an in-progress node that
  // nothing holds any more is reported unsettled; the reap itself stays.
  Ran r = reap({"ab-0001", "--harness", " codex ", "--session-id", kA, "--phase", "do"});
  // A code of 1 does not mean that nothing was done here: the row has been closed, as the next
  // checks show, and only the reading back of the node failed to confirm a settled state.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "session reap-open: read-back did not settle ab-0001 (matching_open=false, status=\"in_progress\", "
            "remaining_open_do=0).\n");
  Json row = node_row("ab-0001");
  EXPECT_TRUE(row["sessions"][0]["ended_at"].is_string());
  // The phase "do" stands for execute only, so the same session's review row must still be open.
  // The second call needs it.
  EXPECT_FALSE(row["sessions"][1].contains("ended_at") && row["sessions"][1]["ended_at"].is_string());
  // "all" takes the other phases too; with no node the touched nodes are named.
  r = reap({"--harness", "codex", "--session-id", kA, "--phase", "all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("settled ab-0001: row_removed=")) << r.out;
  EXPECT_TRUE(node_row("ab-0001")["sessions"][1]["ended_at"].is_string());
  r = reap({"--harness", "codex", "--session-id", kA, "--phase", "all"});
  // With both rows closed, a repeated reap has nothing left to match and says so with code 1, so
  // reaping twice changes no end times.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "session reap-open: no open row carries that identity on any node.\n");
}

TEST(SessionReap, ALockedNodeStaysInProgressAndSettles) {
  Ambient none;
  // The hold by "worker" is what differs from the test before: the same open rows are reaped, but
  // the node is still held by somebody, so "in_progress" is a settled state.
  seed_open_work(kA, true);
  Ran r = reap({"ab-0001", "--harness", "codex", "--session-id", kA, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json out = Json::parse(r.out);
  EXPECT_EQ(out["node_id"], "ab-0001");
  EXPECT_EQ(out["settled"], true);
  EXPECT_EQ(out["status_after"], "in_progress");
  EXPECT_EQ(out["remaining_open_do"], 0);
}

TEST(SessionReap, ALiveSessionIsNotReaped) {
  Ambient none;
  // The test's own pid is used because it is certain to be running. The start time recorded beside
  // it tells this process from a later one that was given the same number.
  auto me = static_cast<std::uint32_t>(getpid());
  // This process is the session's live harness process in the registry.
  Json agent{{"name", "alpha"}, {"cwd", "/w"}, {"harness", "claude"}, {"harness_session_id", kA}, {"status", "live"},
             {"substrate", "pane"}, {"pid", me}, {"pid_start_time", *process_proof::process_start_time(me)}};
  testing::write_file(paths::AgentsHome::from_env().path() / "registry.json",
                      Json{{"schema_version", 40}, {"agents", {agent}}}.dump());
  seed_open_work(kA, true);
  Ran r = reap({"ab-0001", "--harness", "codex", "--session-id", kA});
  // The registry lists the session under "claude" while the command says "codex", and the reap is
  // refused all the same, so a different harness name does not get past the liveness check.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("session reap-open: codex:") + kA + " is live; nothing was closed.\n");
  EXPECT_FALSE(node_row("ab-0001")["sessions"][0].contains("ended_at"));
  // A session the registry does not know cannot be settled: it is reaped.
  r = reap({"ab-0001", "--harness", "codex", "--session-id", kB});
  // kB has no row on this node, only the claim. With the node named outright the call still ends
  // as settled, unlike a search without a node, which gives code 1 when no row matches.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("settled ab-0001: ")) << r.out;
}

}  // namespace
}  // namespace jiv::backlog::session_cli
