// `jiv mux command`'s pieces: the receipt record and its files, the provider
// action's choice, child and readback, the screen matchers and the view pane.

#include "mux/cli/harness_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli::harness_command {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Stands for an open reservation: status "unknown" together with kReservedDetail is what marks a
// receipt as not yet committed. The session id and the expected identity are the same, which
// receipt_matches_request needs, and both digests start empty because nothing has been seen on a
// screen yet.
CommandReceipt sample(std::string id = "req-1") {
  CommandReceipt r;
  r.request_id = std::move(id);
  r.selector = "worker-a";
  r.session_id = r.expected_identity = "ses_a";
  r.harness = "claude";
  r.transport = "pane";
  r.command = "/compact";
  r.proof = "screen";
  r.expected_screen = "compacted";
  r.empty_composer = "^> $";
  r.status = "unknown";
  r.detail = std::string(kReservedDetail);
  return r;
}

// The receipt directory of this test's mux directory.
struct Receipts {
  // Receipt functions take no directory, so the tests steer them through the environment. A test
  // has to keep this object in a named local until its last receipt call, forked children
  // included.
  t::EnvScope env{{{"JIV_MUX_DIR", (t::tree() / "mux").string()}}};
};

TEST(CommandReceipt, TheFileHoldsFifteenKeysInOrderWithNulls) {
  CommandReceipt r = sample();
  r.expected_screen.reset();
  r.empty_composer.reset();
  // The whole text is compared, so key order, the two-space indent, explicit nulls and the absence
  // of a final newline are all part of the format.
  EXPECT_EQ(receipt_text(r),
            "{\n  \"request_id\": \"req-1\",\n  \"selector\": \"worker-a\",\n  \"session_id\": \"ses_a\",\n"
            "  \"harness\": \"claude\",\n  \"transport\": \"pane\",\n  \"expected_identity\": \"ses_a\",\n"
            "  \"command\": \"/compact\",\n  \"proof\": \"screen\",\n  \"expected_screen\": null,\n"
            "  \"empty_composer\": null,\n  \"provider_receipt\": null,\n  \"status\": \"unknown\",\n"
            "  \"before_digest\": \"\",\n  \"after_digest\": \"\",\n  \"detail\": \"" +
                std::string(kReservedDetail) + "\"\n}");
  // The field holds JSON text, but it is written as a nested value and not as a quoted string. Key
  // "b" comes before "a" here to show that the order given is kept and not sorted.
  r.provider_receipt = R"({"b":[1,{"z":null}],"a":"x"})";
  const std::string line = receipt_line(r);
  EXPECT_NE(line.find(R"("provider_receipt":{"b":[1,{"z":null}],"a":"x"},"status")"), std::string::npos) << line;
  // Both forms read back to the record.
  EXPECT_EQ(parse_receipt(receipt_text(r)).value(), r);
  // Equality covers provider_receipt as text, so parsing has to give back the same compact
  // spelling whichever form the receipt was stored in.
  EXPECT_EQ(parse_receipt(line).value(), r);
}

TEST(CommandReceipt, TheReaderNamesTheFaultsKey) {
  const std::string full = receipt_line(sample());
  // Parses into ordered_json so that erasing a key leaves the others in file order, and the error
  // can only come from the keys taken out.
  const auto without = [&](std::initializer_list<const char*> keys) {
    auto j = nlohmann::ordered_json::parse(full);
    for (const char* k : keys) j.erase(k);
    return j.dump();
  };
  struct Case {
    std::string text;
    std::string error;  // empty: it reads
  };
  // With two keys missing, the one earlier in the record's order is named: request_id, not detail.
  // The three optionals may be absent and an unknown key is ignored. A repeated key is an error
  // even when its first value was null. The array form needs exactly fifteen values in key order,
  // so provider_receipt is the eleventh. The 18 passed to replace is the length of
  // "status":"unknown" with its quotes and colon.
  const std::vector<Case> cases = {
      {without({"detail"}), "missing field `detail`"},
      {without({"request_id", "detail"}), "missing field `request_id`"},
      {without({"before_digest"}), "missing field `before_digest`"},
      {without({"expected_screen", "empty_composer", "provider_receipt"}), ""},
      {full.substr(0, full.size() - 1) + R"(,"note":"x"})", ""},
      {R"({"status":null,)" + full.substr(1), "duplicate field `status`"},
      {std::string(full).replace(full.find(R"("status":"unknown")"), 18, R"("status":null)"),
       "invalid type: null, expected a string for `status`"},
      {R"(["a","s","x","h","pane","x","/c","screen",null,null,null,"unknown","",""])",
       "invalid length 14, expected struct CommandReceipt with 15 elements"},
      {R"(["a","s","x","h","pane","x","/c","screen",null,null,{"k":1},"unknown","","","d"])", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_receipt(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the start of the message is compared, so the reader may add further words, such as a
      // position, after it.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
  // Missing optionals read as none and are written back as null.
  auto bare = parse_receipt(without({"expected_screen", "empty_composer", "provider_receipt"})).value();
  EXPECT_FALSE(bare.expected_screen || bare.empty_composer || bare.provider_receipt);
  EXPECT_NE(receipt_text(bare).find("\"provider_receipt\": null"), std::string::npos);
}

// Walks one request id through its life: commit refused without a reservation, reservation,
// commit, and then no further change. The steps build on the file left by the ones before, so
// their order matters.
TEST(CommandReceipt, ReserveThenCommitOnceAndARefusalIsNeverReplaced) {
  Receipts scope;
  CommandReceipt r = sample("req-commit");
  // A commit without a reservation is refused.
  auto early = write_receipt(r);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "command receipt was not reserved before submission");
  ASSERT_EQ(reserve_receipt(r).value(), Reserved::created);
  const fs::path path = receipt_path("req-commit").value();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the receipt is readable and
  // writable by its owner alone, and its directory below is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Reserving again writes nothing.
  CommandReceipt other = r;
  other.command = "/other";
  // The id alone decides whether a receipt exists, so a different command under the same id also
  // gets "exists" and the first record stays as it was. Telling a true retry from a clash is the
  // work of receipt_matches_request.
  EXPECT_EQ(reserve_receipt(other).value(), Reserved::exists);
  EXPECT_EQ(load_receipt("req-commit").value(), r);
  // A commit of another action is refused; this request's commits once.
  for (auto change : {+[](CommandReceipt& c) { c.command = "/goal"; }, +[](CommandReceipt& c) { c.transport = "portal"; }}) {
    // Each round starts from a copy of the reservation and alters one field that names the action,
    // so the refusal can only come from that field. The changed status is not the cause, since a
    // commit is expected to change it.
    CommandReceipt changed = r;
    change(changed);
    changed.status = "verified";
    auto w = write_receipt(changed);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "command receipt reservation does not match the submitted action");
  }
  CommandReceipt done = r;
  // A commit may differ from its reservation in the outcome fields, here status and detail, while
  // the fields that say what was asked and how it was sent stay equal.
  done.status = "verified";
  done.detail = "identity-pinned pane postcondition observed";
  ASSERT_TRUE(write_receipt(done));
  EXPECT_EQ(load_receipt("req-commit").value(), done);
  // The mode is read again by path because the commit may put a new file in place of the reserved
  // one, and that file must be owner-only as well.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stored receipt no longer has the reserved status and detail, so there is no open
  // reservation to match. Even an identical second commit is refused.
  auto twice = write_receipt(done);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "command receipt reservation does not match the submitted action");
  // A refusal goes only into a new file.
  CommandReceipt refused = sample("req-refused");
  refused.status = "refused";
  ASSERT_TRUE(write_refused_receipt(refused));
  // The same receipt is refused the second time although nothing in it differs, because the file
  // already exists. A refusal therefore can't overwrite a reservation or an outcome.
  auto again = write_refused_receipt(refused);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("cannot record refusal receipt: ", 0), 0u) << again.error();
  // No file is no receipt; a corrupt one is malformed.
  EXPECT_EQ(load_receipt("req-none").value(), std::nullopt);
  // Valid JSON with one key present: selector is the next key in order, so it is the one named.
  // load_receipt puts its own words before the reader's error, and a broken file stays distinct
  // from no file.
  t::write_file(receipt_dir().value() / "req-bad.json", "{\"request_id\":\"x\"}");
  EXPECT_EQ(load_receipt("req-bad").error(), "command receipt is malformed: missing field `selector`");
}

// Checks that creating the file is exclusive between processes, which a check for the file
// followed by a separate write would not give.
TEST(CommandReceipt, TwoProcessesWithOneIdReserveExactlyOnce) {
  Receipts scope;
  int created = 0;
  for (int round = 0; round < 5; ++round) {
    // Each round has a fresh id, so a receipt left by an earlier round can't decide the race.
    const std::string id = "race-" + std::to_string(round);
    // The pipe is a starting gate. No byte is ever written to it; each child blocks in read until
    // every write end is closed and then sees end of file. That is why a child closes its
    // inherited write end first: holding it open would keep its own read waiting.
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        char go;
        ::close(pipes[1]);
        (void)::read(pipes[0], &go, 1);
        // The exit code carries the result to the parent: 10 created, 11 already there, 12 an
        // error. The child leaves by _exit so that it doesn't run the test program's exit handlers
        // or flush its inherited output buffers.
        auto r = reserve_receipt(sample(id));
        ::_exit(r && *r == Reserved::created ? 10 : r ? 11 : 12);
      }
      kids.push_back(pid);
    }
    ::close(pipes[0]);
    ::close(pipes[1]);  // both children start together
    int here = 0, exists = 0;
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      here += WEXITSTATUS(status) == 10;
      exists += WEXITSTATUS(status) == 11;
    }
    // One child must create and the other must find the receipt. A child that fails with 12 counts
    // as neither, so an error can't pass for a lost race.
    EXPECT_EQ(here, 1) << id;
    EXPECT_EQ(exists, 1) << id;
    created += here;
  }
  EXPECT_EQ(created, 5);
}

TEST(CommandReceipt, MatchRulesStatusCodesDigestAndIds) {
  const CommandReceipt s = sample();
  const Request same{"worker-a", "ses_a", "claude", "/compact", "screen", "compacted", "^> $"};
  EXPECT_TRUE(receipt_matches_request(s, same));
  // One copy for each field of Request, each changed in just that field, so every comparison is
  // tested alone. The match is exact: "/compact " with a trailing space is another command, and an
  // absent expectation differs from a given one.
  std::vector<Request> others(7, same);
  others[0].selector = "worker";
  others[1].session_id = "ses_b";
  others[2].harness = "codex";
  others[3].command = "/compact ";
  others[4].proof = "compact";
  others[5].expect.reset();
  others[6].empty_composer = "^>$";
  for (const auto& o : others) EXPECT_FALSE(receipt_matches_request(s, o));
  CommandReceipt pinned_elsewhere = s;
  // Request has no identity field. The stored expected identity is held against the requested
  // session id, so a receipt pinned to another agent doesn't match even when its session_id does.
  pinned_elsewhere.expected_identity = "ses_x";
  EXPECT_FALSE(receipt_matches_request(pinned_elsewhere, same));
  // Transport, status, digests and detail are not compared.
  CommandReceipt moved = s;
  // These fields tell how the request went and not what it asked. If they counted, a finished
  // receipt would stop matching the retry it is meant to answer.
  moved.transport = "portal";
  moved.status = "verified";
  moved.after_digest = "x";
  EXPECT_TRUE(receipt_matches_request(moved, same));

  EXPECT_EQ(command_status_exit_code("verified"), 0);
  EXPECT_EQ(command_status_exit_code("unknown"), 20);
  EXPECT_EQ(command_status_exit_code("refused"), 1);
  // Status words are matched with their case, and a word that isn't known falls to 1, so it can't
  // be read as success.
  EXPECT_EQ(command_status_exit_code("Verified"), 1);
  EXPECT_EQ(digest(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(digest("").size(), 64u);

  for (const char* good : {"a", "mux-1767139200000000000", "A.b_c-9"}) EXPECT_TRUE(valid_request_id(good)) << good;
  // The id becomes a file name, so a slash or "../" would lead out of the receipt directory. The
  // other cases are the empty id, one byte over the limit of 128, a space, and a letter outside
  // ASCII.
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("../x"),
                                std::string("a b"), std::string("é")})
    EXPECT_FALSE(valid_request_id(bad)) << bad;
  EXPECT_TRUE(valid_request_id(std::string(128, 'a')));
}

TEST(CommandReceipt, ThePruneRemovesWhatIsMoreThanSevenDaysOld) {
  const fs::path dir = t::tree() / "prune";
  // A fixed clock makes the limit exact: 2,000,000,000 less 604,800 is 1,999,395,200. A file
  // modified at that second is kept and one modified a second earlier goes.
  const int64_t now = 2'000'000'000;
  // Only the age counts, not the name, so a leftover temporary file is removed like a receipt. A
  // time in the future gives a negative age and is kept.
  const std::vector<std::pair<std::string, int64_t>> entries = {
      {"kept.json", now - kReceiptMaxAge},          {"old.json", now - kReceiptMaxAge - 1},
      {"reserved.json", now - kReceiptMaxAge - 60}, {".old.json.tmp.12.0", now - kReceiptMaxAge - 1},
      {"future.json", now + 100},                   {"fresh.json", now - 5}};
  for (const auto& [name, mtime] : entries) {
    t::write_file(dir / name, "{}");
    // The two entries are access time and modification time, in that order. Both have zero
    // nanoseconds, so no fraction of a second can tip the file that lies on the limit.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
  prune_receipts(dir, std::nullopt);  // a clock before the epoch removes nothing
  EXPECT_TRUE(fs::exists(dir / "old.json"));
  prune_receipts(dir, now);
  // A directory is listed in no set order, so the names go into a set before they are compared.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"fresh.json", "future.json", "kept.json"}));
}

// ---- Provider actions ------------------------------------------------------------

TEST(ProviderActions, TheActionComesFromTheTextAndTheProof) {
  struct Case {
    std::string text, proof;
    std::optional<std::string> action;
  };
  // The text is matched as it stands, without trimming. "/goal" and "/goal status" ask for the
  // goal, while anything else that starts with "/goal " sets one. Two spaces before "status"
  // therefore make a set, and so does "/goal " with nothing after it. "/goals" lacks the space and
  // is no goal command. The proof has to suit the command too, or there is no action.
  const std::vector<Case> cases = {
      {"/compact", "compact", "compact"},       {" /compact", "compact", std::nullopt},
      {"/compact", "screen", std::nullopt},     {"/compact", "goal-active", std::nullopt},
      {"/goal", "goal-active", "goal_get"},     {"/goal status", "goal-active", "goal_get"},
      {"/goal  status", "goal-active", "goal_set"}, {"/goal ship it", "goal-active", "goal_set"},
      {"/goal ", "goal-active", "goal_set"},    {"/goals", "goal-active", std::nullopt},
      {"/goal", "compact", std::nullopt},       {"/goal x", "screen", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(action_name(c.text, c.proof), c.action) << c.text << " " << c.proof;
  EXPECT_EQ(provider_recipe("codex", "compact"),
            (ProviderRecipe{"app-server", "thread/compact/start", "context-compaction"}));
  EXPECT_EQ(provider_recipe("codex", "goal_set"), (ProviderRecipe{"app-server", "thread/goal/set", "goal-active"}));
  // No recipe is an ordinary answer and not an error: a harness without the action, an undeclared
  // action and an unknown harness all give none, which leaves the pane as the way to send the
  // command.
  EXPECT_EQ(provider_recipe("claude", "compact"), std::nullopt);
  EXPECT_EQ(provider_recipe("codex", "rc"), std::nullopt);
  EXPECT_EQ(provider_recipe("nope", "compact"), std::nullopt);
  // The same harness has a recipe for compact, but a screen proof yields no action name, so the
  // lookup ends before the recipe matters.
  EXPECT_EQ(action_for("codex", "/compact", "screen"), std::nullopt);
  EXPECT_EQ(action_for("codex", "/goal", "goal-active")->method, "thread/goal/get");
}

TEST(ProviderActions, TheChildsWordsAndItsResponseDeadline) {
  ProviderRun run{"jiv-agents", "thr-1", "/w", std::nullopt, "/compact",
                  ProviderRecipe{"app-server", "thread/compact/start", "context-compaction"}, 300};
  EXPECT_EQ(provider_args(run), (std::vector<std::string>{"loop", "command", "--session", "thr-1", "--cwd", "/w",
                                                          "--method", "thread/compact/start", "--text", "/compact"}));
  run.scope = "alpha";
  EXPECT_EQ(provider_args(run).back(), "alpha");
  // Without a scope there are ten words, at 0 to 9. The scope adds its flag at 10 and its value at
  // 11, so the earlier words keep their places.
  EXPECT_EQ(provider_args(run)[10], "--scope");
  {
    // The variable is removed first because a value from the surrounding environment would turn
    // each of these answers into none.
    t::EnvScope unset({{"JIV_AGENTS_RESPONSE_DEADLINE_MS", std::nullopt}});
    // The child gets five seconds less than the run's own timeout: (300 - 5) * 1000 is 295000.
    // This lets the child give up and report before the parent stops waiting. At 121 seconds the
    // result is 116000, and at 120 or less no deadline is passed.
    EXPECT_EQ(provider_deadline_ms(run), "295000");
    run.timeout_seconds = 121;
    EXPECT_EQ(provider_deadline_ms(run), "116000");
    run.timeout_seconds = 120;
    EXPECT_EQ(provider_deadline_ms(run), std::nullopt);
    run.timeout_seconds = 300;
    // The timeout is long enough again, so none here is due to the method: of the two methods
    // tried, only compaction gets a longer deadline.
    run.recipe.method = "thread/goal/set";
    EXPECT_EQ(provider_deadline_ms(run), std::nullopt);
    run.recipe.method = "thread/compact/start";
  }
  t::EnvScope set({{"JIV_AGENTS_RESPONSE_DEADLINE_MS", std::optional<std::string>("1000")}});
  // The method and timeout would earn a deadline again, so none here shows that a value already in
  // the environment is left to stand.
  EXPECT_EQ(provider_deadline_ms(run), std::nullopt);
}

// A stand-in agent program: a shell script that answers as the case says.
std::string script(const std::string& name, const std::string& body) {
  const fs::path p = t::tree() / "bin" / name;
  t::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(ProviderActions, EveryRefusalOfTheRunSaysWhy) {
  const ProviderRecipe compact{"app-server", "thread/compact/start", "context-compaction"};
  // The smallest readback that proves a compaction. It is already compact JSON, so the run must
  // hand it back unchanged as both readback and output.
  const std::string good = R"({"verified":true,"thread_id":"thr-1","action":"compact","status":"completed"})";
  struct Case {
    const char* name;
    std::string bin;
    ProviderRun tweak;
    std::string error;  // empty: verified
  };
  ProviderRun base{"", "thr-1", "/w", std::nullopt, "/compact", compact, 5};
  // Works on a copy of base, so a change made for one case can't reach the next.
  auto with = [&](std::string bin, auto change) {
    ProviderRun r = base;
    r.agents_bin = std::move(bin);
    change(r);
    return r;
  };
  const auto none = [](ProviderRun&) {};
  // The scripts of the three precondition cases would print a good readback if started, so their
  // error shows that the check comes before the child. A blank session id counts as missing. When
  // the child fails, its standard error becomes the message, and if it said nothing the exit
  // status is reported. Thread ids are compared with their case, so THR-1 is not thr-1. The slow
  // child sleeps far past its one-second limit.
  const std::vector<std::pair<ProviderRun, std::string>> cases = {
      {with(script("ok", "echo '" + good + "'\n"), none), ""},
      {with(script("ok2", "echo '" + good + "'\n"), [](ProviderRun& r) { r.recipe.transport = "stdio"; }),
       "provider action needs an app-server transport, exact session and cwd"},
      {with(script("ok3", "echo '" + good + "'\n"), [](ProviderRun& r) { r.cwd.clear(); }),
       "provider action needs an app-server transport, exact session and cwd"},
      {with(script("ok4", "echo '" + good + "'\n"), [](ProviderRun& r) { r.session_id = " "; }),
       "provider action needs an app-server transport, exact session and cwd"},
      {with((t::tree() / "bin" / "missing").string(), none), "provider lane could not start jiv-agents: "},
      {with(script("refused", "echo refused >&2\nexit 1\n"), none), "refused"},
      {with(script("silent", "exit 3\n"), none), "provider action exited exit status: 3 without a receipt"},
      {with(script("junk", "echo '{nope'\n"), none), "provider action returned unreadable JSON: "},
      {with(script("case", "echo '" + std::string(R"({"verified":true,"thread_id":"THR-1","action":"compact","status":"completed"})") + "'\n"), none),
       "provider action readback did not prove the requested postcondition"},
      {with(script("slow", "sleep 30\n"), [](ProviderRun& r) { r.timeout_seconds = 1; }),
       "provider action timed out after 1s"},
  };
  for (const auto& [run, error] : cases) {
    auto r = run_provider_action(run);
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->readback, good);
      // The script's echo ends with a newline, so this also shows that the output is trimmed.
      EXPECT_EQ(r->output, good);
    } else {
      ASSERT_FALSE(r) << run.agents_bin;
      EXPECT_EQ(r.error().rfind(error, 0), 0u) << r.error();
    }
  }
}

TEST(ProviderActions, ReadbacksProveOnlyTheRequestedPostcondition) {
  const std::string usage = R"("usage":{"token_budget":null,"tokens_used":4,"time_used_seconds":2})";
  // Builds a goal readback as JSON text without escaping, so the arguments must not hold quotes or
  // backslashes. The extra part goes after the usage object and has to bring its own leading
  // comma.
  auto goal = [&](std::string action, std::string objective, std::string owner, std::string extra = "") {
    return R"({"verified":true,"thread_id":"thr-1","status":"active","action":")" + action + R"(","objective":")" +
           objective + R"(","continuation_owner":")" + owner + R"(",)" + usage + extra + "}";
  };
  struct Case {
    const char* name;
    std::string method, proof;
    std::optional<std::string> scope;
    std::string text, readback;
    bool ok;
  };
  const std::string get = "thread/goal/get", set = "thread/goal/set", cmp = "thread/compact/start";
  // Most refused cases differ from an accepted one in a single point. "verified" must be the
  // boolean true, not the string. A get needs a goal_get action and an objective that isn't blank,
  // and with a scope the owner must be that lead. For a set, the objective must equal the text
  // after "/goal ". "/goal resume" is the exception: it needs a scope and a previous status of
  // "paused", and its objective is the lead command, not the word "resume".
  const std::vector<Case> cases = {
      {"compaction", cmp, "context-compaction", {}, "/compact",
       R"({"verified":true,"thread_id":"thr-1","action":"compact","status":"completed"})", true},
      {"compaction still running", cmp, "context-compaction", {}, "/compact",
       R"({"verified":true,"thread_id":"thr-1","action":"compact","status":"inProgress"})", false},
      {"not verified", cmp, "context-compaction", {}, "/compact",
       R"({"verified":"true","thread_id":"thr-1","action":"compact","status":"completed"})", false},
      {"another thread", cmp, "context-compaction", {}, "/compact",
       R"({"verified":true,"thread_id":"thr-2","action":"compact","status":"completed"})", false},
      {"a proof the method does not give", cmp, "goal-active", {}, "/compact",
       R"({"verified":true,"thread_id":"thr-1","action":"compact","status":"completed"})", false},
      {"goal get", get, "goal-active", {}, "/goal", goal("goal_get", "x", "target:thr-1"), true},
      {"goal get of a lead", get, "goal-active", "alpha", "/goal", goal("goal_get", "x", "lead:alpha"), true},
      {"goal get, another lead", get, "goal-active", "alpha", "/goal", goal("goal_get", "x", "lead:beta"), false},
      {"goal get named as a set", get, "goal-active", {}, "/goal", goal("goal_set", "x", "target:thr-1"), false},
      {"blank objective", get, "goal-active", {}, "/goal", goal("goal_get", " ", "target:thr-1"), false},
      {"float usage", get, "goal-active", {}, "/goal",
       std::string(goal("goal_get", "x", "o")).replace(goal("goal_get", "x", "o").find("\"tokens_used\":4"), 15,
                                                        "\"tokens_used\":12.0"),
       false},
      {"goal set, target owner", set, "goal-active", {}, "/goal ship it", goal("goal_set", "ship it", "target:thr-1"),
       true},
      {"goal set, lead word owner", set, "goal-active", {}, "/goal $jiv:lead alpha",
       goal("goal_set", "$jiv:lead alpha", "lead:alpha"), true},
      {"goal set, wrong objective", set, "goal-active", {}, "/goal ship it", goal("goal_set", "ship", "target:thr-1"),
       false},
      {"resume without a scope", set, "goal-active", {}, "/goal resume",
       goal("goal_set", "$jiv:lead alpha", "lead:alpha", R"(,"previous_status":"paused")"), false},
      {"resume of a lead", set, "goal-active", "alpha", "/goal resume",
       goal("goal_set", "$jiv:lead alpha", "lead:alpha", R"(,"previous_status":"paused")"), true},
      {"resume not from paused", set, "goal-active", "alpha", "/goal resume",
       goal("goal_set", "$jiv:lead alpha", "lead:alpha", R"(,"previous_status":"active")"), false},
      {"set with nothing to set", set, "goal-active", {}, "/goal ", goal("goal_set", "x", "target:thr-1"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provider_receipt_matches(c.method, c.proof, "thr-1", c.scope, c.text, c.readback), c.ok) << c.name;
}

// ---- Screen proof matchers -------------------------------------------------------

TEST(ScreenMatchers, PatternChecks) {
  EXPECT_TRUE(empty_composer_pattern("^> $"));
  struct Case {
    std::string pattern, error;
  };
  // The cases follow the checks. Both anchors are needed, "^(> $" has them but doesn't compile,
  // and "^.*$" compiles but would take any line for an empty composer. The last pattern is 4096
  // letters and two anchors, 4098 bytes, so it is over the limit.
  const std::vector<Case> cases = {
      {"> $", "--empty-composer must be an anchored line regex"},
      {"^> ", "--empty-composer must be an anchored line regex"},
      {"^(> $", "--empty-composer regex is invalid: "},
      {"^.*$", "--empty-composer regex also matches ordinary screen text"},
      {"^" + std::string(kMaxPattern, 'a') + "$", "--empty-composer regex is invalid: pattern is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto r = empty_composer_pattern(c.pattern);
    ASSERT_FALSE(r) << c.pattern.substr(0, 20);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  EXPECT_FALSE(caller_pattern("("));
  // The limit is inclusive: 4096 bytes compile and 4097 are refused.
  EXPECT_TRUE(caller_pattern(std::string(kMaxPattern, 'a')));
  EXPECT_FALSE(caller_pattern(std::string(kMaxPattern + 1, 'a')));
  // A pattern that would backtrack for ever over a long screen gives up instead of hanging.
  auto nested = caller_pattern("^(a+)+$").value();
  // The final "b" rules out a match, so false is the right answer in itself. The point is that the
  // call returns, and that giving up counts as not proven.
  EXPECT_FALSE(screen_postcondition_matches("", std::string(5000, 'a') + "b", nested));
}

TEST(ScreenMatchers, TheComposerMustBeProvenEmptyByOneLine) {
  const auto marker = empty_composer_pattern("^> $").value();
  // The screen ends its lines with a carriage return and newline, and "$" must still match right
  // after the space, so the carriage return can't count as part of the line.
  EXPECT_TRUE(empty_composer_marker_matches("status: idle\r\n> \r\n", marker));
  EXPECT_TRUE(empty_composer_marker_matches("> ", marker));
  EXPECT_FALSE(empty_composer_marker_matches("status\n> typed\n", marker));
  EXPECT_FALSE(empty_composer_marker_matches("> \nhistory\n> \n", marker));  // two markers prove nothing
  EXPECT_FALSE(empty_composer_marker_matches("", marker));
  // A pattern that still matches with text typed after the marker proves nothing.
  const auto loose = empty_composer_pattern("^>.*$").value();
  // "^>.*$" gets through empty_composer_pattern because ordinary text doesn't start with ">". It
  // is refused only here, since it would match "> typed" as readily as "> " and so can't tell an
  // empty composer from a full one.
  EXPECT_FALSE(empty_composer_marker_matches("> \n", loose));
}

TEST(ScreenMatchers, ThePostconditionMustAppearAfterAndNotBefore) {
  const auto expect = caller_pattern("compacted").value();
  EXPECT_TRUE(screen_postcondition_matches("> \n", "> /compact\ncompacted: 12%\n", expect));
  // The word was on the screen before the command, so a further occurrence afterwards is not taken
  // as its effect.
  EXPECT_FALSE(screen_postcondition_matches("compacted\n> \n", "compacted\n> \n compacted again", expect));
  // The typed command is echoed on the screen. "/compact" doesn't contain "compacted", so the echo
  // alone proves nothing.
  EXPECT_FALSE(screen_postcondition_matches("> \n", "> /compact\n", expect));
  const auto blank = caller_pattern("^\\s*$").value();
  // The pattern does match the later screen and not the earlier one, but the match holds only
  // white space, which is no evidence that the command did anything.
  EXPECT_FALSE(screen_postcondition_matches("x", "   \n  ", blank));
  const auto anything = caller_pattern("z").value();
  EXPECT_FALSE(screen_postcondition_matches("z", "z", anything));
}

// ---- View panes -----------------------------------------------------------------

// Doors answering from a script, logging what was asked.
struct FakeServer {
  std::vector<std::vector<PaneIdentity>> lists;  // one per pane listing, in order
  Result<std::string, std::string> open_reply = std::string("view pane -> 7");
  std::optional<std::string> kill_reply;
  std::vector<std::string> asked;
  // The doors hold a pointer to this object, so it must outlive any view made from them and must
  // not be moved in the meantime.
  ViewDoors doors() {
    ViewDoors d;
    d.pane_infos = [this]() -> Result<std::vector<PaneIdentity>, std::string> {
      asked.push_back("ls");
      // An empty script stands for a server that can't be reached. This differs from a script with
      // one empty list, which is a server without panes.
      if (lists.empty()) return Err(std::string("portal pane list unreadable: gone"));
      auto l = lists.front();
      // The last list is never dropped, so it answers every later listing. A case that gives one
      // list describes a server whose panes don't change.
      if (lists.size() > 1) lists.erase(lists.begin());
      return l;
    };
    d.open_view = [this](const std::string& name) {
      asked.push_back("open " + name);
      return open_reply;
    };
    d.kill = [this](uint64_t pane) {
      asked.push_back("kill " + std::to_string(pane));
      return kill_reply;
    };
    return d;
  }
};

TEST(CommandView, OpeningFindsExactlyOneNewPaneOfTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::vector<PaneIdentity>> lists;
    Result<std::string, std::string> reply;
    std::string error;  // empty: opened on pane 7
  };
  // Opening compares the panes listed before with those listed after. An agent already shown is
  // refused, and so is a reply that doesn't report a landing. After a landing exactly one new pane
  // must show the session: none or two are errors, even though the reply names pane 7.
  const std::vector<Case> cases = {
      {"landed", {{{1, "ses_x"}}, {{1, "ses_x"}, {7, "ses_a"}}}, std::string("view pane -> 7"), ""},
      {"already viewed", {{{1, "ses_a"}}}, std::string("view pane -> 7"),
       "paneless row already has a pane view; refusing to repoint it"},
      {"refused", {{}}, Err(std::string("view open refused: view open: no live row answers w")),
       "view open refused: view open: no live row answers w"},
      {"no landing", {{}}, std::string("thread queued"), "view open did not confirm a landing: thread queued"},
      {"odd reply", {{}}, Err(std::string("unexpected view open reply: {\"Ok\":null}")),
       "unexpected view open reply: {\"Ok\":null}"},
      {"no new pane", {{{1, "ses_x"}}, {{1, "ses_x"}}}, std::string("view pane -> 7"),
       "view pane landed without exactly one new pane joined to session ses_a"},
      {"two new panes", {{}, {{7, "ses_a"}, {8, "ses_a"}}}, std::string("view pane -> 7"),
       "view pane landed without exactly one new pane joined to session ses_a"},
      {"no server", {}, std::string("view pane -> 7"), "portal pane list unreadable: gone"},
  };
  for (const auto& c : cases) {
    FakeServer f;
    f.lists = c.lists;
    f.open_reply = c.reply;
    // Declared after the fake server, so a view that opened is closed at the end of the round
    // while its doors still have a server to speak to.
    auto v = open_view_with(f.doors(), "/s.sock", "main", "worker", "ses_a");
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.name << ": " << v.error();
      EXPECT_EQ(v->pane(), 7u);
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error(), c.error) << c.name;
      // No pane may be killed when opening fails, because none has been proven to be the caller's
      // own. With two new panes, both are left open.
      EXPECT_EQ(std::count(f.asked.begin(), f.asked.end(), std::string("kill 7")), 0) << c.name;
    }
  }
}

TEST(CommandView, ClosingKillsOnlyAPaneThatStillShowsTheAgent) {
  {
    FakeServer f;
    f.lists = {{{7, "ses_a"}}};
    { OwnedView v(f.doors(), "/s.sock", "main", "ses_a", 7); }
    // The destructor lists the panes first and kills only after it has found the same identity in
    // pane 7. Pane 7 might have been given to another agent since the view was opened.
    EXPECT_EQ(f.asked, (std::vector<std::string>{"ls", "kill 7"}));
  }
  {
    FakeServer f;
    f.lists = {{{7, "ses_other"}}};
    ::testing::internal::CaptureStderr();
    { OwnedView v(f.doors(), "/s.sock", "main", "ses_a", 7); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "jiv mux command: leaving view pane 7 open because its identity changed\n");
    // The listing showed ses_other, so closing stopped there and no kill was sent.
    EXPECT_EQ(f.asked, std::vector<std::string>{"ls"});
  }
  {
    FakeServer f;
    f.lists = {{{7, "ses_a"}}};
    // A refused kill can't be returned from a destructor, so the door's words are printed to
    // standard error after the verb's name.
    f.kill_reply = "owned view pane 7 cleanup refused: busy";
    ::testing::internal::CaptureStderr();
    {
      OwnedView v(f.doors(), "/s.sock", "main", "ses_a", 7);
      // Moving disarms the source. At the closing brace the newer handle goes first and closes the
      // pane, and then the old one does nothing; if both were armed, the log below would show a
      // second listing and kill.
      OwnedView moved(std::move(v));  // one close, by the handle that holds it
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "jiv mux command: owned view pane 7 cleanup refused: busy\n");
    EXPECT_EQ(f.asked, (std::vector<std::string>{"ls", "kill 7"}));
  }
}

}  // namespace
}  // namespace jiv::mux_cli::harness_command
