/*
 * Tests the streak both through its library calls and through the real hook process. One group
 * passes hand-made shapes, digests and times straight to `record_at` and reads the result back
 * with `load`, so expiry and the entry cap are checked without a clock. The other runs
 * `posttooluse-bash` as a child process and then asks `judge_pre` in the test process. Those two
 * meet only in the ledger file, so both must see the same JIV_EVENTS_PATH setting and the same
 * working directory.
 */
#include "hooks/guards/refusal_streak.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "hooks/core/outputs.h"

namespace jiv::refusal_streak {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A null `sid` leaves `session_id` out of the payload altogether, which is how the missing-session
// case is made.
Json bash(const std::string& cwd, const std::string& cmd, Json sid = "s-1") {
  Json p = {{"tool_name", "Bash"}, {"cwd", cwd}, {"tool_input", {{"command", cmd}}}};
  if (!sid.is_null()) p["session_id"] = sid;
  return p;
}

TEST(RefusalStreak, PartsAndSessionKeys) {
  std::string cwd = testing::tree().string();
  EXPECT_FALSE(parts(Json{{"tool_name", "Edit"}, {"cwd", cwd}, {"tool_input", {{"command", "x"}}}}));
  EXPECT_FALSE(parts(bash("", "x")));
  EXPECT_FALSE(parts(bash(cwd, "  \t")));
  EXPECT_EQ(parts(bash(cwd, "x"))->session_key, "s-1");
  // An id with a dot, no id at all and a path-like id all fall back to the digest form: the 8
  // characters of "session-" plus 16 of digest.
  auto dotted = parts(bash(cwd, "x", "a.b"))->session_key;
  auto missing = parts(bash(cwd, "x", Json()))->session_key;
  auto traversal = parts(bash(cwd, "x", "../../etc"))->session_key;
  for (const auto& k : {dotted, missing, traversal}) {
    EXPECT_EQ(k.size(), std::string("session-").size() + 16) << k;
    EXPECT_EQ(k.rfind("session-", 0), 0u) << k;
  }
  EXPECT_NE(dotted, missing);
  // The path-like id must not move the ledger out of its directory, because the session key
  // becomes a file name.
  EXPECT_EQ(ledger_path(cwd, traversal).parent_path(), hook::events_space(cwd) / "refusal-streak");
}

TEST(RefusalStreak, ShapeIgnoresSpacingButNotTheDirectory) {
  EXPECT_EQ(shape_key("/a", "make  test "), shape_key("/a", " make test"));
  // A no-break space collapses like an ordinary one, while "maketest" below stays a different
  // shape because white space is reduced, not removed.
  EXPECT_EQ(shape_key("/a", "make\u00a0test"), shape_key("/a", "make test"));
  EXPECT_NE(shape_key("/a", "make test"), shape_key("/b", "make test"));
  EXPECT_NE(shape_key("/a", "make test"), shape_key("/a", "maketest"));
  // 600 characters exceed the 512 that are digested, so the added "tail" changes nothing.
  std::string big(600, 'x');
  EXPECT_EQ(output_digest(Json{{"stderr", big}}), output_digest(Json{{"stderr", big + "tail"}}));
  // The fields must stay apart in the digest: stderr "a" with stdout "b" may not equal stderr
  // "ab".
  EXPECT_NE(output_digest(Json{{"stderr", "a"}, {"stdout", "b"}}), output_digest(Json{{"stderr", "ab"}}));
}

TEST(RefusalStreak, TwoIdenticalFailuresParkTheThird) {
  fs::path ledger = testing::tree() / "l" / "s.json";
  const std::string shape = "k";
  record_at(ledger, shape, true, "d1", "make", 1000);
  EXPECT_EQ(load(ledger)[shape]["count"], 1);
  record_at(ledger, shape, true, "d2", "make", 1001);  // other output: counted afresh
  EXPECT_EQ(load(ledger)[shape]["count"], 1);
  record_at(ledger, shape, true, "d2", "make", 1002);
  auto e = load(ledger)[shape];
  // The second failure at 1002 renews the expiry to 1002 + 600 = 1602, which is why the call at
  // 1700 below counts from 1 again. The dump also fixes the order of the keys.
  EXPECT_EQ(e.dump(), R"({"digest":"d2","count":2,"preview":"make","expires_at":1602})");
  record_at(ledger, shape, true, "d2", "make", 1700);  // expired: starts again
  EXPECT_EQ(load(ledger)[shape]["count"], 1);
  record_at(ledger, shape, false, "", "make", 1701);
  EXPECT_TRUE(load(ledger).empty());
  // A success removes the entry but leaves the ledger file in place with an empty `entries`
  // object.
  EXPECT_EQ(testing::read_file(ledger), R"({"version":1,"entries":{}})");
}

TEST(RefusalStreak, CapDropsTheEntryThatExpiresFirst) {
  fs::path ledger = testing::tree() / "l" / "s.json";
  // The 64 entries expire at 1600 to 1663. The one added at 1100 finds none expired yet, so the
  // cap has to push one out, and k100 with the earliest expiry goes.
  for (int i = 0; i < 64; ++i) record_at(ledger, "k" + std::to_string(100 + i), true, "d", "p", 1000 + i);
  EXPECT_EQ(load(ledger).size(), 64u);
  record_at(ledger, "new", true, "d", "p", 1100);
  auto entries = load(ledger);
  EXPECT_EQ(entries.size(), 64u);
  EXPECT_FALSE(entries.count("k100"));
  EXPECT_TRUE(entries.count("new"));
}

TEST(RefusalStreak, PostHookRecordsAndPreHookRefuses) {
  fs::path work = testing::tree() / "w";
  fs::create_directories(work);
  std::string cmd = "cargo build --release";
  auto post = [&](Json response) {
    Json p = bash(work.string(), cmd);
    p["tool_response"] = response;
    testing::RunOptions opts;
    opts.input = p.dump();
    // The child gets the same setting as the `EnvScope` below gives this process; otherwise hook
    // and `judge_pre` could look at different ledgers.
    opts.env["JIV_EVENTS_PATH"] = std::nullopt;
    auto r = testing::run({testing::bin("jiv-agents").string(), "hook", "posttooluse-bash"}, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
  };
  testing::EnvScope env("JIV_EVENTS_PATH", std::nullopt);
  post(Json{{"exit_code", 101}, {"stderr", "error[E0433]"}});
  EXPECT_FALSE(judge_pre(bash(work.string(), cmd)));
  // The exit code is accepted under either spelling, and this failure still matches the first
  // because only the output goes into the digest.
  post(Json{{"exitCode", 101}, {"stderr", "error[E0433]"}});
  // The spacing differs from the recorded command, yet the shape key is the same, and the refusal
  // quotes the command in its plain spacing.
  auto refusal = judge_pre(bash(work.string(), "cargo  build --release "));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rfind("[jiv refusal-streak] `cargo build --release` already failed with the identical result 2 "
                           "times in this session;",
                           0),
            0u);
  // The directory is part of the shape, so failures in `work` do not count against the same
  // command elsewhere.
  EXPECT_FALSE(judge_pre(bash((testing::tree() / "elsewhere").string(), cmd)));
  post(Json{{"exit_code", 1.0}});  // a fraction is no exit code: success clears the shape
  EXPECT_FALSE(judge_pre(bash(work.string(), cmd)));
  post(Json{{"exit_code", -1}, {"stderr", "x"}});
  post(Json{{"exit_code", -1}, {"stderr", "x"}});
  EXPECT_TRUE(judge_pre(bash(work.string(), cmd)));
  post(Json::object());  // no exit code at all is a success
  EXPECT_FALSE(judge_pre(bash(work.string(), cmd)));
}

// Tool output cut inside a character (a lone surrogate escape, a stray byte) is
// still a failure of the call, recorded as the plain form would be.
TEST(RefusalStreakSpellings, OutputCutInsideACharacterIsStillRecorded) {
  fs::path work = testing::tree() / "w";
  fs::create_directories(work);
  testing::EnvScope env("JIV_EVENTS_PATH", std::nullopt);
  const std::string cmd = "cargo test --lib";
  const std::string call = bash(work.string(), cmd).dump();
  for (std::string output : {std::string(R"(panicked \ud83d)"), std::string("panicked \xf0\x9f")}) {
    SCOPED_TRACE(output);
    testing::RunOptions opts;
    opts.env["JIV_EVENTS_PATH"] = std::nullopt;
    // The response is spliced in as raw text, since building it through the JSON library would not
    // carry the broken bytes. `substr` drops the payload's closing brace, and the final "}}"
    // closes the response and then the payload.
    opts.input = call.substr(0, call.size() - 1) + R"(,"tool_response":{"exit_code":101,"stderr":")" + output + "\"}}";
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Checked before each post, so neither zero nor one recorded failure may refuse.
      EXPECT_FALSE(judge_pre(bash(work.string(), cmd)));
      auto r = testing::run({testing::bin("jiv-agents").string(), "hook", "posttooluse-bash"}, opts);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out + r.err, "");
    }
    EXPECT_TRUE(judge_pre(bash(work.string(), cmd)));
    // A success clears the shape, so the second spelling of the output starts from an empty
    // streak.
    opts.input = call.substr(0, call.size() - 1) + R"(,"tool_response":{"exit_code":0}})";
    EXPECT_EQ(testing::run({testing::bin("jiv-agents").string(), "hook", "posttooluse-bash"}, opts).exit_code, 0);
    EXPECT_FALSE(judge_pre(bash(work.string(), cmd)));
  }
}

TEST(RefusalStreak, PreviewIsTheFirst160Characters) {
  fs::path work = testing::tree() / "w";
  std::string cmd = "echo " + std::string(300, 'y');
  Json p = bash(work.string(), cmd);
  auto pp = parts(p);
  ASSERT_TRUE(pp);
  fs::path ledger = ledger_path(work, pp->session_key);
  // The preview is cut to 160 characters before the call, so the size check below shows that
  // `record_at` stores it without shortening it further.
  record_at(ledger, shape_key(work.string(), cmd), true, "d", cmd.substr(0, 160), 4000000000ULL);
  record_at(ledger, shape_key(work.string(), cmd), true, "d", cmd.substr(0, 160), 4000000001ULL);
  auto entries = load(ledger);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second["preview"].get<std::string>().size(), 160u);
}

}  // namespace
}  // namespace jiv::refusal_streak
