/*
 * Tests the pin calls against a fake jiv-agents and the checkout sync against real git
 * repositories. The SourcePin tests set the fake's replies through files and environment
 * variables, then look at the returned text, the calls it logged and the files left behind. The
 * Sync tests build a Checkout, move its upstream or local branch, run sync and compare messages
 * and head commits. Where a message quotes git or the JSON parser, only its fixed parts are
 * compared.
 */
#include "install/doctor_update/source_pin.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "install/doctor_update/paths.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using Json = nlohmann::ordered_json;

fs::path pin_fake() { return testing::tree() / "fake"; }

std::map<std::string, std::optional<std::string>> pin_stand_in() {
  return {{"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()}, {"JIV_FAKE_DIR", pin_fake().string()}};
}

// Reads one JSON value for each line the fake logged, in call order. If the fake was not run there
// is no file, the loop ends at once and the list is empty; the test of an answer without a path
// relies on that.
std::vector<nlohmann::json> pin_calls() {
  std::vector<nlohmann::json> calls;
  std::ifstream in(pin_fake() / "calls.jsonl");
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

TEST(SourcePin, TheResolveRequestInItsOrder) {
  EnvScope env(pin_stand_in());
  // Taken before HOME is changed; the requests below must name this same path whatever HOME is.
  const std::string cache = cache_file().string();
  {
    EnvScope home({{"HOME", "/home/op"}, {"JIV_SOURCE", std::nullopt}});
    EXPECT_EQ(resolve_request(std::nullopt),
              (std::vector<std::string>{"--cache", cache, "--candidate", "/home/op/.claude/plugins/jiv/cli",
                                        "--candidate", "/home/op/code/me/jiv/cli"}));
  }
  {
    // Set but empty still counts as given, so the flag is expected with an empty value.
    EnvScope home({{"HOME", "/home/op"}, {"JIV_SOURCE", ""}});
    EXPECT_EQ(resolve_request(std::string("/src/jiv/cli")),
              (std::vector<std::string>{"--override", "/src/jiv/cli", "--env-source", "", "--cache", cache,
                                        "--candidate", "/home/op/.claude/plugins/jiv/cli", "--candidate",
                                        "/home/op/code/me/jiv/cli"}));
  }
  EnvScope no_home({{"HOME", std::nullopt}, {"JIV_SOURCE", "/env/cli"}});
  const auto words = resolve_request(std::nullopt);
  EXPECT_EQ(words, (std::vector<std::string>{"--env-source", "/env/cli", "--cache", cache, "--candidate",
                                             "/.claude/plugins/jiv/cli", "--candidate", "/code/me/jiv/cli"}));
  // The verb is asked exactly that.
  testing::write_file(pin_fake() / "answers/source-pin-resolve", R"({"decision": "allow", "path": "/p/cli"})");
  auto answer = resolve_source_pin(std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["path"], "/p/cli");
  const auto calls = pin_calls();
  ASSERT_EQ(calls.size(), 1u);
  // source_pin_call puts these two words in front; the rest must be the request unchanged.
  std::vector<std::string> sent = {"source-pin", "resolve"};
  sent.insert(sent.end(), words.begin(), words.end());
  EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(), sent);
}

TEST(SourcePin, FailedRepliesGiveTheirTexts) {
  // Longer than the 200 characters kept. The first case puts two blanks before it, so a cut made
  // ahead of the trimming would leave only 198.
  const std::string long_err(300, 'e');
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::string want;
  } cases[] = {
      {{{"FAKE_SOURCE_PIN_RESOLVE_EXIT", "3"}, {"FAKE_SOURCE_PIN_RESOLVE_STDERR", "  " + long_err + "\n"}},
       std::string(200, 'e')},
      {{{"FAKE_SOURCE_PIN_RESOLVE_EXIT", "1"}, {"FAKE_SOURCE_PIN_RESOLVE_STDERR", " \n\t\n"}},
       "jiv-agents source-pin resolve exited 1 with no stderr"},
      {{{"FAKE_SOURCE_PIN_RESOLVE_EXIT", "0"}, {"FAKE_SOURCE_PIN_RESOLVE_STDOUT", "[]"}},
       "jiv-agents source-pin resolve reply is not an object"},
  };
  for (const auto& c : cases) {
    auto vars = pin_stand_in();
    // insert does not replace an existing entry, so a knob can only add a variable to the two base
    // ones.
    vars.insert(c.knobs.begin(), c.knobs.end());
    EnvScope env(vars);
    auto answer = resolve_source_pin(std::nullopt);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.want);
  }
  auto vars = pin_stand_in();
  vars["FAKE_SOURCE_PIN_RESOLVE_GARBAGE"] = "not json at all";
  EnvScope env(vars);
  auto garbage = resolve_source_pin(std::nullopt);
  ASSERT_FALSE(garbage.has_value());
  // Only the beginning is compared, because the parser's own error text follows it.
  EXPECT_EQ(garbage.error().rfind("jiv-agents source-pin resolve reply is not JSON: ", 0), 0u) << garbage.error();
  EnvScope missing("JIV_AGENTS_BIN", (testing::tree() / "none").string());
  auto unrun = resolve_source_pin(std::nullopt);
  ASSERT_FALSE(unrun.has_value());
  EXPECT_EQ(unrun.error(), (testing::tree() / "none").string() + ": No such file or directory");
}

TEST(SourcePin, ARecordHandsTheWholeAnswerBackAndWritesBothFiles) {
  EnvScope env(pin_stand_in());
  const Json answer = Json::parse(R"({"decision": "allow", "path": "/src/jiv/cli", "warning": null, "behind": 0})");
  ASSERT_TRUE(record_source_pin(answer).has_value());
  const auto calls = pin_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"source-pin", "record", "--cache", cache_file().string(), "--companion",
                                      companion_file().string()}));
  // ordered_json compares members in sequence, so this also shows that their order survived the
  // trip. The null warning has to arrive as well.
  EXPECT_EQ(Json::parse(calls[0]["stdin"].get<std::string>()), answer);
  // The fake writes these two files; record_source_pin only names them in its arguments.
  EXPECT_EQ(read_marker(cache_file()), "/src/jiv/cli");
  EXPECT_EQ(Json::parse(testing::read_file(companion_file()))["schema"], 1);
}

TEST(SourcePin, AnAnswerWithoutAStringPathRecordsNothing) {
  EnvScope env(pin_stand_in());
  // A path that is a number is treated like a missing one: success, and no call made.
  for (const char* text : {R"({"decision": "allow"})", R"({"decision": "allow", "path": 7})"})
    EXPECT_TRUE(record_source_pin(Json::parse(text)).has_value()) << text;
  EXPECT_TRUE(pin_calls().empty());
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST(SourcePin, AFailedRecordLeavesThePreviousPin) {
  auto vars = pin_stand_in();
  vars["FAKE_SOURCE_PIN_RECORD_EXIT"] = "1";
  vars["FAKE_SOURCE_PIN_RECORD_STDERR"] = "legacy source-path write failed: disk full\n";
  EnvScope env(vars);
  // An old pin is put in place first, so the last check can show that the failed record left it
  // alone.
  ASSERT_TRUE(write_marker(cache_file(), "/old/cli").has_value());
  auto recorded = record_source_pin(Json::parse(R"({"decision": "allow", "path": "/new/cli"})"));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error(),
            "source-pin record failed; the previous pin stands (legacy source-path write failed: disk full)");
  EXPECT_EQ(read_marker(cache_file()), "/old/cli");
}

// A checkout cloned from a local bare repository, and a second clone that
// moves the upstream on.
class Checkout {
 public:
  // The order matters: work is cloned after the first push, so it starts on main with a commit and
  // with origin/main as its upstream. A clone of the still empty repository would have no HEAD
  // commit to count from.
  Checkout() {
    fs::create_directories(root_);
    git(root_, {"init", "-q", "--bare", "-b", "main", bare().string()});
    git(root_, {"clone", "-q", bare().string(), pusher().string()});
    commit(pusher(), "first");
    git(pusher(), {"push", "-q", "origin", "main"});
    git(root_, {"clone", "-q", bare().string(), work().string()});
  }
  fs::path bare() const { return root_ / "upstream.git"; }
  fs::path pusher() const { return root_ / "pusher"; }
  fs::path work() const { return root_ / "work"; }
  // git prints the top directory with symbolic links resolved, so the expected messages need the
  // resolved path too.
  fs::path top() const { return fs::canonical(work()); }

  // The identity is given on the command line, so commits do not depend on the user's git
  // configuration.
  std::string git(const fs::path& dir, std::vector<std::string> words) const {
    words.insert(words.begin(), {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
    auto r = testing::run(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The name serves as file, content and message. It must be new in that clone, or there is
  // nothing to commit and git fails.
  void commit(const fs::path& dir, const std::string& name) const {
    testing::write_file(dir / name, name);
    git(dir, {"add", name});
    git(dir, {"commit", "-q", "-m", name});
  }
  void push_upstream(int n) const {
    // The counter runs on between calls, so file names do not repeat: a call with 2 makes up0 and
    // up1, and the next one starts at up2.
    for (int i = 0; i < n; ++i) commit(pusher(), "up" + std::to_string(counter_++));
    git(pusher(), {"push", "-q", "origin", "main"});
  }
  std::string head() const { return git(work(), {"rev-parse", "HEAD"}); }
  std::string upstream_head() const { return git(pusher(), {"rev-parse", "HEAD"}); }

 private:
  fs::path root_ = testing::tree() / "git";
  mutable int counter_ = 0;
};

// refusal is empty on success. out and err stay apart because fetch warnings go to err and the
// other messages to out.
struct Synced {
  bool ok;
  std::string refusal, out, err;
};

Synced sync(const fs::path& path, bool dry, uint64_t limit = 120) {
  std::ostringstream out, err;
  auto r = sync_source_checkout(path, dry, Streams{out, err}, limit);
  return {r.has_value(), r ? std::string() : r.error(), out.str(), err.str()};
}

TEST(Sync, OutsideACheckoutOrWithoutUpstreamTheTreeStandsAsItIs) {
  // This counts as outside a checkout only as long as the test tree itself does not lie in a git
  // work tree.
  fs::create_directories(testing::tree() / "plain/cli");
  auto plain = sync(testing::tree() / "plain/cli", false);
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.out + plain.err, "");
  Checkout c;
  // By git's default a branch started from a local one gets no upstream.
  c.git(c.work(), {"checkout", "-q", "-b", "local-only"});
  auto local = sync(c.work(), false);
  EXPECT_TRUE(local.ok);
  EXPECT_EQ(local.out, "jiv doctor update: " + c.top().string() +
                           " has no upstream branch; building its local HEAD as it stands\n");
}

TEST(Sync, ADryRunSaysWhatItWouldRunAndFetchesNothing) {
  Checkout c;
  c.push_upstream(1);
  auto dry = sync(c.work(), true);
  EXPECT_TRUE(dry.ok);
  EXPECT_EQ(dry.out, "Would run: git -C " + c.top().string() + " fetch, then merge --ff-only origin/main\n");
  // origin/main still stands at the first commit here; a fetch would make the count 1.
  EXPECT_EQ(c.git(c.work(), {"rev-list", "--count", "HEAD..@{u}"}), "0\n");  // nothing fetched
}

TEST(Sync, UpToDateIsSilentAndBehindFastForwards) {
  Checkout c;
  auto same = sync(c.work(), false);
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.out + same.err, "");
  // Only the pusher and the bare repository move, so the count of 3 shows that sync fetched before
  // counting.
  c.push_upstream(3);
  auto moved = sync(c.work(), false);
  EXPECT_TRUE(moved.ok) << moved.refusal;
  EXPECT_EQ(moved.out, "jiv doctor update: fast-forwarded " + c.top().string() + " by 3 commit(s) to origin/main\n");
  EXPECT_EQ(c.head(), c.upstream_head());
}

TEST(Sync, AFailedFetchWarnsAndGoesOnAgainstTheLastFetchedUpstream) {
  Checkout c;
  c.push_upstream(2);
  // Brings both commits into work before the upstream is deleted, so the sync's failing fetch
  // still leaves 2 to move forward by.
  c.git(c.work(), {"fetch", "-q"});
  fs::remove_all(c.bare());
  auto r = sync(c.work(), false);
  EXPECT_TRUE(r.ok) << r.refusal;
  EXPECT_EQ(r.err.rfind("jiv doctor update: git fetch exited 128 (fatal: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("); checking against the last fetched origin/main\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "jiv doctor update: fast-forwarded " + c.top().string() + " by 2 commit(s) to origin/main\n");
  EXPECT_EQ(c.head(), c.upstream_head());
}

TEST(Sync, ADivergedBranchIsRefusedWithItsRemedy) {
  Checkout c;
  // The two sides add different files, local and up0, so no content conflict is involved: a local
  // commit of its own is enough for the refusal. The count of 1 is the upstream's commit alone.
  c.commit(c.work(), "local");
  c.push_upstream(1);
  const std::string before = c.head();
  auto r = sync(c.work(), false);
  ASSERT_FALSE(r.ok);
  const std::string top = c.top().string();
  EXPECT_EQ(r.refusal.rfind("jiv doctor update: refused: " + top +
                                " is 1 commit(s) behind origin/main and cannot fast-forward (",
                            0),
            0u)
      << r.refusal;
  EXPECT_NE(r.refusal.find("). Run `git -C " + top + " pull --ff-only`, then re-run."), std::string::npos);
  EXPECT_EQ(c.head(), before);
}

TEST(Sync, AMergePastItsBoundIsRefused) {
  Checkout c;
  c.push_upstream(1);
  // Fetched already, so the short bound can cut the sync's own fetch without
  // hiding the commit; the merge does not return while its hook runs.
  c.git(c.work(), {"fetch", "-q"});
  // The 4 second sleep outlasts the bound of 1. Git runs this hook after the merge has moved the
  // branch, so the test checks the refusal and not the head.
  testing::write_file(c.work() / ".git/hooks/post-merge", "#!/bin/sh\nsleep 4\n");
  fs::permissions(c.work() / ".git/hooks/post-merge", fs::perms(0755));
  auto r = sync(c.work(), false, 1);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.refusal, "jiv doctor update: refused: " + c.top().string() +
                           " is 1 commit(s) behind origin/main and the fast-forward did not finish (git: timed out).");
}

}  // namespace
}  // namespace jiv::doctor_update
