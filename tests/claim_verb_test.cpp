// The `claim` verb as the built jiv-agents runs it: the operation list, the words
// that still refuse, and a claim seen, swept and taken back through the verb alone.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::bin;
using jiv::testing::run;
using jiv::testing::RunOptions;
using jiv::testing::tree;

// emplace adds an entry only where the key is absent, so a test that sets either session variable
// in o.env keeps its own value. Otherwise both go in as nullopt, which keeps the session running
// the tests from supplying values to cases such as session-pid, where null is expected.
jiv::testing::ProcResult agents(std::vector<std::string> args, RunOptions o = {}) {
  args.insert(args.begin(), bin("jiv-agents").string());
  o.env.emplace("JIV_SESSION_PID", std::nullopt);
  o.env.emplace("JIV_SESSION_HARNESS", std::nullopt);
  return run(args, o);
}

TEST(ClaimVerbProgram, TheVerbAnswersItsOwnWords) {
  // Each case pins the status and both streams in full. A missing operation, a missing key and an
  // unknown operation give 2 on stderr alone, while a birth with an extra word gives 1, the status
  // its bad requests also get.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"claim"},
       2,
       "",
       "jiv-agents: claim requires an operation: acquire|release|status|list|sweep|queue|session-pid|root|export|"
       "flight-acquire|flight-release|long-holds|release-stopped\n"},
      {{"claim", "--help"}, 2, "", "jiv-agents: claim --help requires a key argument\n"},
      {{"claim", "nope", "node:1"},
       2,
       "",
       "jiv-agents: unknown claim operation: nope (use acquire|release|renew|status|list|sweep|reap)\n"},
      {{"claim", "status", "node:1"}, 0, "{\"key\":\"node:1\",\"state\":\"free\"}\n", ""},
      {{"claim", "session-pid", "--json", "--from-pid", "1"}, 0, "{\"session_pid\":null,\"harness\":null}\n", ""},
      {{"claim", "birth", "extra"}, 1, "", "first-check: first-check takes its request on stdin\n"},
  };
  for (const auto& c : cases) {
    auto r = agents(c.args);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // The shared words reach their commands: export and backlog answer with their own usage.
  EXPECT_NE(agents({"claim", "export"}).err.find("--out"), std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means stderr begins with
  // this usage line; the same words further in would give npos and fail.
  EXPECT_EQ(agents({"claim", "backlog", "bogus"}).err.rfind("usage: jiv agents claim backlog", 0), 0u);
}

TEST(ClaimVerbProgram, BirthReadsItsRequestOnStdinAndRecordsOnlyBesideARegistry) {
  // Dumped to text because the request carries its envelope as a JSON string inside the outer
  // JSON. An envelope given as a bare object is refused as missing, and the string "{}" is
  // accepted as an envelope but then lacks a timestamp, which the ts field supplies here.
  const std::string env = Json{{"ts", "2026-01-02T03:04:05Z"}, {"type", "agent_spawned"}, {"data", Json::object()}}.dump();
  struct Case {
    std::string input;
    int code;
    // An empty err with code 1 means the message is checked by its prefix only.
    std::string out, err;
  } cases[] = {
      {"{", 1, "", ""},
      {R"({"event_id":"e","envelope":"{}"})", 1, "", "first-check: missing journal\n"},
      {R"({"journal":"/j/events.jsonl","envelope":"{}"})", 1, "", "first-check: missing event_id\n"},
      {R"({"journal":"/j/events.jsonl","event_id":"e","envelope":{}})", 1, "", "first-check: missing envelope\n"},
      {Json{{"journal", "/j/events.jsonl"}, {"event_id", "e"}, {"envelope", "{}"}}.dump(), 1, "",
       "first-check: birth has no timestamp\n"},
      // A made-up journal place has no registry beside it: processed, and nothing written.
      {Json{{"journal", (tree() / "nowhere/events.jsonl").string()}, {"event_id", "e"}, {"envelope", env}}.dump(), 0,
       "{\"status\":\"processed\"}\n", ""},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.input = c.input;
    auto r = agents({"claim", "birth"}, o);
    EXPECT_EQ(r.exit_code, c.code) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    // Only the unparsable "{" takes this branch, so the wording after the prefix is left free. The
    // processed case also has an empty err, but its code is 0, so it goes to the else and must
    // leave stderr empty.
    if (c.err.empty() && c.code == 1)
      EXPECT_EQ(r.err.rfind("first-check: ", 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.err) << c.input;
  }
  // The request named a journal inside this directory, so even creating the parent folder would
  // count as a write.
  EXPECT_FALSE(fs::exists(tree() / "nowhere"));
}

TEST(ClaimVerbProgram, ASlotIsSeenSweptAndForceReleased) {
  const fs::path root = tree() / "home/.jiv/claims";
  auto root_answer = agents({"claim", "root", "node:1"});
  // The dir field is the root with .jiv/claims added again. As the root already ends in
  // home/.jiv/claims, the expected path ends in home/.jiv/claims/.jiv/claims.
  EXPECT_EQ(root_answer.out, "{\"key\":\"node:1\",\"root\":\"" + root.string() + "\",\"dir\":\"" +
                                 (root / ".jiv/claims").string() + "\"}\n");

  // The first lane taken out of three lands in slot 0, and every later step names lane-slot:0, so
  // a failure here has to stop the test. The one-hour ttl far outlasts the steps that follow.
  auto taken = agents({"claim", "lane-acquire", "--lane", "a", "--max-lanes", "3", "--ttl", "1h"});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;

  auto status = agents({"claim", "status", "lane-slot:0"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  auto held = Json::parse(status.out);
  EXPECT_EQ(held["key"], "lane-slot:0");
  // The lane's name appears in the holder and not in the key: lane a holds slot 0 as
  // parallel-lane:a.
  EXPECT_EQ(held["holder"], "parallel-lane:a");

  // A default sweep reports work claims only; --all and --prefix reach the slot.
  EXPECT_EQ(agents({"claim", "sweep"}).out, "{\"claims\":[]}\n");
  // The first element spells out its type because the element type of the braced list is deduced
  // from it; the second, a bare brace list, is then converted to the same type.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"claim", "sweep", "--all"}, {"claim", "sweep", "--prefix", "lane-slot:", "--json"}}) {
    auto swept = agents(words);
    EXPECT_EQ(swept.exit_code, 0) << swept.err;
    auto payload = Json::parse(swept.out);
    // Stops before the index below if the list is empty. The second pass expects the same single
    // claim, so reporting it in the first sweep must not have removed it.
    ASSERT_EQ(payload["claims"].size(), 1u) << swept.out;
    EXPECT_EQ(payload["claims"][0]["key"], "lane-slot:0");
  }
  // list answers with a bare array, unlike sweep, which wraps its array in a claims field.
  auto listed = Json::parse(agents({"claim", "list", "--include-stale"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["key"], "lane-slot:0");

  // The release names the slot and a reason but not the lane that holds it. The status read
  // afterwards shows that the claim is gone, since a free key reports just its key and state.
  auto released = agents({"claim", "force-release", "lane-slot:0", "--reason", "test"});
  EXPECT_EQ(released.exit_code, 0) << released.err;
  EXPECT_EQ(Json::parse(released.out)["force_released"], true);
  EXPECT_EQ(agents({"claim", "status", "lane-slot:0"}).out, "{\"key\":\"lane-slot:0\",\"state\":\"free\"}\n");
}

TEST(ClaimVerbProgram, ReleaseStoppedNeedsItsNameAndADirectory) {
  const std::string dir = (tree() / "claims").string();
  // This call and the next each leave out one required option and supply the other, so each
  // message can only be about the missing one.
  auto no_name = agents({"claim", "release-stopped", "--claims-dir", dir});
  EXPECT_EQ(no_name.exit_code, 2);
  EXPECT_EQ(no_name.err, "jiv-agents: claim release-stopped requires --name\n");
  auto no_dir = agents({"claim", "release-stopped", "--name", "w1"});
  EXPECT_EQ(no_dir.exit_code, 2);
  EXPECT_EQ(no_dir.err, "jiv-agents: claim release-stopped requires at least one --claims-dir\n");
  // Nothing in this test creates the directory, yet it is expected under both dirs and read_dirs
  // with nothing scanned or failed, so having no claims there counts as success.
  auto done = agents({"claim", "release-stopped", "--name", "w1", "--claims-dir", dir});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "{\"released\":[],\"kept\":[],\"scanned\":0,\"dirs\":[\"" + dir + "\"],\"read_dirs\":[\"" + dir +
                          "\"],\"failed\":[]}\n");
}

}  // namespace
