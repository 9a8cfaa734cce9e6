/*
 * Passes word lists straight to `run` and compares the status and both texts, so nothing has to be
 * captured from the process output. Most inputs are real files written under `tree()`, and table
 * cases each name themselves in the failure message. The working directory and the environment
 * belong to the whole process, so the tests that change them hold `InDir` and `Unset` guards until
 * they end. Several tests build on their earlier steps, so the order of writes and questions
 * inside them matters.
 */
#include "gates/verify_evidence/verify_evidence.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::verify_evidence {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using Words = std::vector<std::string>;

// The vector owns the words of a braced list for the length of the call, since the span taken by
// `run` merely points at them.
Answer ask(const Words& words) { return run(words); }

// Runs with the working directory at `dir`, and puts it back.
struct InDir {
  // This is set before the constructor's body runs, so it holds the directory to return to and not
  // `dir`.
  fs::path before = fs::current_path();
  explicit InDir(const fs::path& dir) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~InDir() { fs::current_path(before); }
};

// Clears the variable at both ends of a test, so the test may set it in between without leaking
// it. A value from before the test is not put back. The name is kept as a pointer and has to
// outlive the guard, as a string literal does.
struct Unset {
  const char* name;
  explicit Unset(const char* n) : name(n) { ::unsetenv(n); }
  ~Unset() { ::unsetenv(name); }
};

// Exactly 40 digits, so the usage cases can cut one off for 39, add one for 41, or swap one for a
// `g`.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

TEST(VerifyEvidence, UsageNeverTouchesTheDisk) {
  const std::string receipt_usage =
      "verify-evidence receipt: requires full CANDIDATE_SHA CANONICAL_EVENTS [MIRROR_EVENTS...]\n";
  struct Case {
    Words words;
    std::string err;
  };
  // The paths under `/nonexistent` are present so that the bad commit id is the one reason left
  // for the refusal. `Receipt` shows that subcommand names are matched with their case.
  const Case cases[] = {
      {{}, "verify-evidence: missing subcommand (child-promise|has-nonclaude|receipt)\n"},
      {{"Receipt"}, "verify-evidence: unknown subcommand: Receipt\n"},
      {{"frob", "x"}, "verify-evidence: unknown subcommand: frob\n"},
      {{"receipt", kSha}, receipt_usage},
      {{"receipt", kSha.substr(1), "/nonexistent/j"}, receipt_usage},
      {{"receipt", kSha + "0", "/nonexistent/j"}, receipt_usage},
      {{"receipt", kSha.substr(1) + "g", "/nonexistent/j"}, receipt_usage},
      {{"child-promise", "s1"}, "verify-evidence child-promise: requires SESSION_ID NONCE [EVENTS_FILE]\n"},
      {{"has-nonclaude"}, "verify-evidence has-nonclaude: requires ARTIFACT_PATH [SETTINGS_FILE]\n"},
  };
  for (const auto& c : cases) {
    Answer a = ask(c.words);
    EXPECT_EQ(a.code, 2) << c.err;
    EXPECT_EQ(a.out, "") << c.err;
    EXPECT_EQ(a.err, c.err);
  }
  // Refused words must leave no trace, such as a store created while looking at a journal.
  EXPECT_TRUE(jiv::testing::files_under(tree()).empty());
}

TEST(VerifyEvidence, ReceiptPrintsTheDecision) {
  fs::path journal = tree() / "events.jsonl";
  // The receipt carries the commit id in lower case while the question asks in upper case. Its
  // scope lists seven entries, in step with the 7 steps expected and executed.
  write_file(journal,
             R"({"type":"verification_receipt","source":"target","ts":"2026-01-02T03:09:06Z","data":{)"
             R"("candidate_sha":"0123456789abcdef0123456789abcdef01234567","mode":"full","result":"passed",)"
             R"("steps_expected":7,"steps_executed":7,"generation":1,"scope":["smoke","fmt:jiv-agents","fmt:jiv",)"
             R"("test:jiv-agents-unit","test:jiv-agents-e2e","test:jiv-unit","test:jiv-e2e"],)"
             R"("command":["scripts/ci/preflight.sh"],"environment":{"host":"h","platform":"linux",)"
             R"("runner":"scripts/ci/preflight.sh"},"producer":{"kind":"preflight","id":"h:1"},)"
             R"("started_at":"2026-01-02T03:04:05Z","finished_at":"2026-01-02T03:09:05Z"}})"
             "\n");
  std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  Answer a = ask({"receipt", upper, journal.string()});
  EXPECT_EQ(a.code, 0) << a.out;
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
  // the receipt's own fields are left unpinned.
  EXPECT_EQ(a.out.rfind("{\"satisfied\":true,\"mode\":\"full\",\"result\":\"passed\",\"receipt\":{", 0), 0u) << a.out;
  EXPECT_EQ(a.out.back(), '\n');
  EXPECT_EQ(a.err, "");

  // The same good journal now stands second, as a mirror, behind a canonical path that does not
  // exist. The answer turns to no, so a mirror cannot stand in for the canonical journal.
  a = ask({"receipt", kSha, (tree() / "none.jsonl").string(), journal.string()});
  EXPECT_EQ(a.code, 1);
  // The text is compared byte for byte, which pins the order of the keys as well as their values.
  EXPECT_EQ(a.out,
            R"({"satisfied":false,"mode":null,"result":"unavailable","receipt":null,"coverage":{"complete":true,)"
            R"("malformed_lines":0,"unreadable_paths":0,"deduped_events":0,"canonical_required":true}})"
            "\n");
}

TEST(VerifyEvidence, ChildPromise) {
  struct Case {
    const char* name;
    std::string journal;
    int code;
    std::string err;
  };
  const std::string ok = R"({"type":"child_promise","data":{"session_id":"s1","nonce":"n-1"}})";
  // In the second case the right nonce comes later in the journal and still loses to the older
  // promise. In the fifth, a row for another session and a line cut off midway are both stepped
  // over before the match.
  const Case cases[] = {
      {"the promise", ok, 0, ""},
      {"the first promise of the session decides",
       R"({"type":"child_promise","data":{"session_id":"s1","nonce":"old"}})"
       "\n" +
           ok,
       1, "child_promise nonce mismatch for session s1 (got old, expected n-1)\n"},
      {"a promise without a nonce", R"({"type":"child_promise","data":{"session_id":"s1"}})", 1,
       "child_promise nonce mismatch for session s1 (got , expected n-1)\n"},
      {"blanks around the colon are not seen", R"({"type": "child_promise","data":{"session_id":"s1","nonce":"n-1"}})",
       1, "child_promise missing for session s1\n"},
      {"another session and a torn line pass by",
       R"({"type":"child_promise","data":{"session_id":"s2","nonce":"x"}})"
       "\n{\"type\":\"child_promise\",\n" +
           ok,
       0, ""},
      {"no promise", R"({"type":"session_start","data":{"session_id":"s1"}})", 1,
       "child_promise missing for session s1\n"},
  };
  Unset events("EVENTS_FILE");
  for (const auto& c : cases) {
    // The case name becomes the file name, so each case reads a journal of its own.
    fs::path journal = tree() / "promise" / (std::string(c.name) + ".jsonl");
    write_file(journal, c.journal + "\n");
    // The extra last word shows that words after the journal path are ignored.
    Answer a = ask({"child-promise", "s1", "n-1", journal.string(), "ignored"});
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.err, c.err) << c.name;
    EXPECT_EQ(a.out, "") << c.name;
  }
  // A missing journal answers 2, which keeps it apart from the 1 of a journal that was read and
  // holds no promise.
  Answer a = ask({"child-promise", "s1", "n-1", (tree() / "promise" / "gone.jsonl").string()});
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.err,
            "verify_child_promise: events file unreadable: " + (tree() / "promise" / "gone.jsonl").string() + "\n");
}

// Adds one source at a time, from the weakest to the strongest, and leaves the earlier ones in
// place. The statuses run 2, 0, 1, 0, so each step shows that the new source overrides what was
// there.
TEST(VerifyEvidence, ChildPromiseDefaultJournal) {
  const std::string ok = R"({"type":"child_promise","data":{"session_id":"s1","nonce":"n-1"}})"
                         "\n";
  // The guard also removes the EVENTS_FILE value that the last step sets.
  Unset events("EVENTS_FILE");
  fs::path checkout = tree() / "checkout";
  InDir here(checkout);
  // Neither the checkout's journal nor the project journal: unreadable.
  Answer a = ask({"child-promise", "s1", "n-1"});
  EXPECT_EQ(a.code, 2);
  // The project journal was tried too, but the message names the relative default path.
  EXPECT_EQ(a.err, "verify_child_promise: events file unreadable: .jiv/events.jsonl\n");
  // The project journal, where the journal rule keeps it.
  fs::path project = paths::events_path(fs::current_path());
  // Were both paths the same, writing one would overwrite the other and the order of precedence
  // would go untested.
  ASSERT_NE(project, fs::current_path() / ".jiv" / "events.jsonl");
  write_file(project, ok);
  EXPECT_EQ(ask({"child-promise", "s1", "n-1"}).code, 0);
  // The checkout's own file, while it is there, comes first.
  write_file(checkout / ".jiv" / "events.jsonl",
             R"({"type":"child_promise","data":{"session_id":"s1","nonce":"other"}})"
             "\n");
  // The project journal still holds the right nonce, so a mismatch can come just from the
  // checkout's file.
  EXPECT_EQ(ask({"child-promise", "s1", "n-1"}).code, 1);
  // EVENTS_FILE comes before either.
  fs::path named = tree() / "named.jsonl";
  write_file(named, ok);
  ::setenv("EVENTS_FILE", named.c_str(), 1);
  // The checkout's file still holds the wrong nonce, so 0 shows that the named file was read in
  // its place.
  EXPECT_EQ(ask({"child-promise", "s1", "n-1"}).code, 0);
}

TEST(VerifyEvidence, AgentsDispatchedLine) {
  struct Case {
    const char* artifact;
    std::optional<std::vector<std::string>> names;
  };
  using Names = std::vector<std::string>;
  // The second case packs in a tab after the key, no brackets, a carriage return and a second list
  // that must be ignored. Leading blanks or a capital letter make the line a different one, and a
  // tab inside a name survives.
  const Case cases[] = {
      {"x\nagents_dispatched: [\"alpha\",  ' beta ' ,gamma]\n", Names{"alpha", "beta", "gamma"}},
      {"agents_dispatched:\talpha,beta\r\nagents_dispatched: [delta]\n", Names{"alpha", "beta"}},
      {"agents_dispatched: []\n", std::nullopt},
      {"agents_dispatched: [ , '' ]\n", std::nullopt},
      {"  agents_dispatched: [alpha]\n", std::nullopt},
      {"Agents_dispatched: [alpha]\n", std::nullopt},
      {"agents_dispatched: [a\tb]", Names{"a\tb"}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_agents_dispatched(c.artifact), c.names) << c.artifact;
  EXPECT_EQ(clean_name(" \"a b'c\t\" "), "abc\t");
}

TEST(VerifyEvidence, HasNonclaude) {
  // The records are built so that a wrong rule flips the answer. `c` is claude by harness but
  // codex by cli, `x` has a cli alone, and `bad` appears twice, first with a harness that is no
  // string and then with a usable cli.
  const std::string records = R"(
[[accounts.records]]
id = "c"
harness = "claude"
cli = "codex"
[[accounts.records]]
id = "x"
cli = "codex"
[[accounts.records]]
id = "bad"
harness = 5
cli = "codex"
[[accounts.records]]
id = "bad"
cli = "pi"
)";
  struct Case {
    const char* name;
    std::string settings;
    std::string agents;
    int code;
    std::string err;
  };
  // The pieces are joined in an order TOML needs: `active` follows the `[accounts]` header
  // directly, because after `[[accounts.records]]` it would belong to that record.
  const Case cases[] = {
      {"the default provider is codex", "[accounts]\nactive = \"x\"\n" + records, "a", 0, ""},
      {"harness wins over cli", "[accounts]\nactive = \"c\"\n" + records, "a", 1, ""},
      {"a record whose harness is no string is passed over", "[accounts]\nactive = \"bad\"\n" + records, "a", 0, ""},
      {"a pin to codex", "[accounts]\nactive = \"c\"\n" + records + "[agents.b]\nprovider = \"x\"\n", "a, b", 0, ""},
      {"an unknown pin warns and does not fall back",
       "[accounts]\nactive = \"x\"\n" + records + "[agents.a]\nprovider = \"nope\"\n", "a", 1,
       "target: WARNING: config.agents.a.provider='nope' references unknown provider id; ignoring this agent's "
       "pinning\n"},
      {"every agent is weighed, so every warning shows",
       "[accounts]\nactive = \"x\"\n" + records + "[agents.a]\nprovider = \"p1\"\n[agents.b]\nprovider = \"p2\"\n",
       "a,b,c", 0,
       "target: WARNING: config.agents.a.provider='p1' references unknown provider id; ignoring this agent's "
       "pinning\ntarget: WARNING: config.agents.b.provider='p2' references unknown provider id; ignoring this "
       "agent's pinning\n"},
      {"an empty pin takes the default", "[accounts]\nactive = \"x\"\n" + records + "[agents.a]\nprovider = \"\"\n",
       "a", 0, ""},
      {"providers when accounts is not written",
       "[providers]\nactive = \"x\"\n[[providers.records]]\nid = \"x\"\nharness = \"codex\"\n", "a", 0, ""},
      {"a string accounts leaves no provider table",
       "accounts = \"x\"\n[providers]\nactive = \"x\"\n[[providers.records]]\nid = \"x\"\nharness = \"codex\"\n", "a",
       1, ""},
      {"empty records", "[accounts]\nactive = \"x\"\nrecords = []\n", "a", 1, ""},
  };
  for (const auto& c : cases) {
    fs::path dir = tree() / "nonclaude" / c.name;
    write_file(dir / "config.toml", c.settings);
    write_file(dir / "artifact.md", "# done\nagents_dispatched: [" + c.agents + "]\n");
    // The settings path is given, so neither git nor the home directory has a part in these cases.
    Answer a = ask({"has-nonclaude", (dir / "artifact.md").string(), (dir / "config.toml").string()});
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.err, c.err) << c.name;
    EXPECT_EQ(a.out, "") << c.name;
  }
}

// Swaps one input at a time for a bad one. Missing settings answer 2, while broken settings and an
// unusable artifact answer 1.
TEST(VerifyEvidence, HasNonclaudeCannotSettle) {
  fs::path dir = tree() / "unsettled";
  write_file(dir / "good.toml", "[accounts]\nactive = \"x\"\n[[accounts.records]]\nid = \"x\"\ncli = \"codex\"\n");
  write_file(dir / "broken.toml", "[accounts\n");
  write_file(dir / "artifact.md", "agents_dispatched: [a]\n");
  write_file(dir / "nolist.md", "nothing here\n");
  // The list itself is readable, but the stray byte makes the whole text invalid UTF-8, and that
  // alone rules the artifact out.
  write_file(dir / "binary.md", "agents_dispatched: [a]\n\xff\n");
  fs::create_directories(dir / "adir.toml");
  const std::string art = (dir / "artifact.md").string();
  // The good pair answers 0 first, so each later failure comes from the file that was swapped.
  EXPECT_EQ(ask({"has-nonclaude", art, (dir / "good.toml").string()}).code, 0);
  Answer a = ask({"has-nonclaude", art, (dir / "broken.toml").string()});
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.err,
            "target: WARNING: config.toml unparseable; verify-event-evidence falling through to existing "
            "transcript-parser path (file: " +
                (dir / "broken.toml").string() + ")\n");
  // The settings are judged before the artifact is read.
  a = ask({"has-nonclaude", (dir / "missing.md").string(), (dir / "broken.toml").string()});
  EXPECT_EQ(a.code, 1);
  // Status 1 would fit a missing artifact as well; the warning is what proves that the settings
  // were looked at first.
  EXPECT_NE(a.err, "");
  for (const char* settings : {"missing.toml", "adir.toml"}) {
    a = ask({"has-nonclaude", art, (dir / settings).string()});
    EXPECT_EQ(a.code, 2) << settings;
    EXPECT_EQ(a.err, "") << settings;
  }
  for (const char* artifact : {"missing.md", "nolist.md", "binary.md"}) {
    a = ask({"has-nonclaude", (dir / artifact).string(), (dir / "good.toml").string()});
    EXPECT_EQ(a.code, 1) << artifact;
    EXPECT_EQ(a.err, "") << artifact;
  }
}

TEST(VerifyEvidence, HasNonclaudeDefaultSettings) {
  fs::path dir = tree() / "defaults";
  const std::string codex = "[accounts]\nactive = \"x\"\n[[accounts.records]]\nid = \"x\"\ncli = \"codex\"\n";
  const std::string claude = "[accounts]\nactive = \"x\"\n[[accounts.records]]\nid = \"x\"\ncli = \"claude\"\n";
  write_file(dir / "artifact.md", "agents_dispatched: [a]\n");
  const std::string art = (dir / "artifact.md").string();
  // A git that names the repository root.
  fs::path repo = dir / "repo";
  // The blanks around the path check that git's output is trimmed before it is used as a
  // directory.
  write_file(dir / "git", "#!/bin/sh\necho '  " + repo.string() + "  '\n");
  fs::permissions(dir / "git", fs::perms::owner_all);
  Unset git("JIV_VERIFY_GIT_BIN");
  ::setenv("JIV_VERIFY_GIT_BIN", (dir / "git").c_str(), 1);
  // Standing outside the repository keeps the root named by git distinct from the working
  // directory.
  InDir here(dir / "elsewhere");

  // No settings file anywhere.
  EXPECT_EQ(ask({"has-nonclaude", art}).code, 2);
  // The home's settings.
  write_file(fs::path(::getenv("HOME")) / ".jiv" / "config.toml", codex);
  EXPECT_EQ(ask({"has-nonclaude", art}).code, 0);
  // The repository's own settings come first.
  write_file(repo / ".jiv" / "config.toml", claude);
  // The home's codex settings are still there and would answer 0, so 1 shows that the repository's
  // file was chosen.
  EXPECT_EQ(ask({"has-nonclaude", art}).code, 1);
  // A git that fails leaves the working directory as the root.
  write_file(dir / "git", "#!/bin/sh\nexit 128\n");
  write_file(dir / "elsewhere" / ".jiv" / "config.toml", codex);
  // The repository's claude settings still exist and would answer 1, so this shows that the root
  // from the earlier git is no longer used.
  EXPECT_EQ(ask({"has-nonclaude", art}).code, 0);
}

}  // namespace
}  // namespace jiv::verify_evidence
