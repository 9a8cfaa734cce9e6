/*
 * Checks the sender envelope and the full life of an effort setting: writing it, reporting what it
 * replaced, refusing bad input and restoring it. The tests compare the state file's exact text, so
 * a lost key or a changed layout shows up as well as a wrong value. Several child processes
 * writing at once test the lock.
 */
#include "drivers/opencode/opencode_ask.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::opencode_ask {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The verb must be the first word and is matched by case, so "please /review" and "/Review caps"
// are wrapped. An empty prompt still gets its envelope.
TEST(OpencodeEnvelope, VerbTokensGoFirstEverythingElseIsWrapped) {
  struct Case {
    std::string prompt, want;
  };
  const Case cases[] = {
      {"/review the diff", "/review the diff"},
      {"  $jiv:land now", "  $jiv:land now"},
      {"please /review", "[from: boss]\n\nplease /review"},
      {"/Review caps", "[from: boss]\n\n/Review caps"},
      {"", "[from: boss]\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode_envelope(c.prompt, "boss"), c.want) << c.prompt;
}

fs::path state_path() { return t::tree() / "oc/model.json"; }

TEST(OpencodeVariant, AddsAtTheEndAndKeepsEveryOtherKey) {
  t::write_file(state_path(), R"({"recent":[{"m":1}],"variant":{"a/b":"low"},"z":2})");
  auto r = apply_opencode_variant_at(state_path(), "zai/glm", "high");
  ASSERT_TRUE(r) << r.error();
  // The model had no entry before, so there is no prior text to report.
  EXPECT_FALSE(r->json);
  EXPECT_EQ(t::read_file(state_path()), R"({"recent":[{"m":1}],"variant":{"a/b":"low","zai/glm":"high"},"z":2})");
  // An existing entry keeps its place and reports what it held.
  r = apply_opencode_variant_at(state_path(), "a/b", "max");
  ASSERT_TRUE(r) << r.error();
  // The prior value is JSON text, hence the quotes inside the string.
  EXPECT_EQ(r->json, std::optional<std::string>("\"low\""));
  EXPECT_EQ(t::read_file(state_path()), R"({"recent":[{"m":1}],"variant":{"a/b":"max","zai/glm":"high"},"z":2})");
}

TEST(OpencodeVariant, MissingFileIsCreatedWithTheOneEntry) {
  auto r = apply_opencode_variant_at(state_path(), "m/x", "low");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(t::read_file(state_path()), R"({"variant":{"m/x":"low"}})");
  EXPECT_TRUE(fs::exists(state_path().parent_path() / "locks/model.json.lock"));
}

// The first two cases fail after the state has been parsed under the lock, the last two before the
// file is even looked at. In each the content must survive byte for byte.
TEST(OpencodeVariant, RefusalsLeaveTheFileAlone) {
  struct Case {
    std::string content, model, variant, error;
  };
  const Case cases[] = {
      {R"({"variant":"low"})", "m", "high", "OpenCode model state variant is not an object"},
      {R"([1])", "m", "high", "OpenCode model state is not an object"},
      {R"({"variant":{}})", "m", "", "--effort must be non-empty"},
      {R"({"variant":{}})", "", "high", "OpenCode model is empty; cannot set effort"},
  };
  for (const auto& c : cases) {
    t::write_file(state_path(), c.content);
    auto r = apply_opencode_variant_at(state_path(), c.model, c.variant);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(t::read_file(state_path()), c.content);
  }
  // The parser's own message follows the prefix, so only the start of the error is compared.
  t::write_file(state_path(), "{not json");
  auto r = apply_opencode_variant_at(state_path(), "m", "high");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("OpenCode model state is invalid JSON: ", 0), 0u) << r.error();
}

TEST(OpencodeVariant, EmptyEffortTouchesNothing) {
  auto r = apply_opencode_variant_at(state_path(), "m", "");
  ASSERT_FALSE(r);
  // The missing directory shows that the effort is checked before any directory or lock is made.
  EXPECT_FALSE(fs::exists(state_path().parent_path()));
}

TEST(OpencodeVariant, StaleTemporaryOfThisPidIsRemoved) {
  // The name carries this process's pid because the writer removes only the temporary it would
  // itself use.
  const fs::path stale = state_path().parent_path() / (".model.json." + std::to_string(::getpid()) + ".tmp");
  t::write_file(stale, "left by a writer that died");
  auto r = apply_opencode_variant_at(state_path(), "m", "low");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(t::read_file(state_path()), R"({"variant":{"m":"low"}})");
}

// Entry "a" held "low" and gets it back, while "b" had no entry and disappears again. Each restore
// touches its own model only, so their order does not matter.
TEST(OpencodeVariant, RestorePutsBackThePriorEntryUnlessSomeoneChangedIt) {
  t::write_file(state_path(), R"({"variant":{"a":"low"}})");
  auto prior_a = apply_opencode_variant_at(state_path(), "a", "high");
  auto prior_b = apply_opencode_variant_at(state_path(), "b", "high");
  ASSERT_TRUE(prior_a && prior_b);
  ASSERT_TRUE(restore_opencode_variant_at(state_path(), "a", "high", *prior_a));
  ASSERT_TRUE(restore_opencode_variant_at(state_path(), "b", "high", *prior_b));
  EXPECT_EQ(t::read_file(state_path()), R"({"variant":{"a":"low"}})");
  // A later writer's effort stands.
  auto prior = apply_opencode_variant_at(state_path(), "a", "high");
  ASSERT_TRUE(prior);
  ASSERT_TRUE(apply_opencode_variant_at(state_path(), "a", "max"));
  // The entry now holds "max", not the "high" this restore expects, so it succeeds without
  // writing.
  ASSERT_TRUE(restore_opencode_variant_at(state_path(), "a", "high", *prior));
  EXPECT_EQ(t::read_file(state_path()), R"({"variant":{"a":"max"}})");
}

// Each child adds a different model to the same file. Without the lock, two could read the same
// old state and the later replacement would drop the earlier one's entry.
TEST(OpencodeVariant, ConcurrentWritersBothLand) {
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i) {
    pid_t p = ::fork();
    // The child leaves through _exit, so it neither returns into the test runner nor runs the
    // parent's exit handlers; its exit status carries the result.
    if (p == 0) {
      auto r = apply_opencode_variant_at(state_path(), "m" + std::to_string(i), "v");
      ::_exit(r ? 0 : 1);
    }
    kids.push_back(p);
  }
  // All children must have finished before the file is read, or a late entry could be missing.
  for (pid_t p : kids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  const std::string text = t::read_file(state_path());
  for (int i = 0; i < 6; ++i) EXPECT_NE(text.find("\"m" + std::to_string(i) + "\":\"v\""), std::string::npos) << text;
}

}  // namespace
}  // namespace jiv::opencode_ask
