// The delivery evidence verbs through the built jiv-agents: the evidence gate's
// door on standard input and verify-evidence's exit statuses.

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

// Both tests start the program through run and compare its exit status with its output, so the
// wording of usage and error messages is pinned too. Status 2 marks a call or request that cannot
// be understood, 1 a well-formed check whose evidence is absent or does not match, and 0 success.
TEST(EvidenceVerbsCli, EvidenceGateDoor) {
  const auto agents = bin("jiv-agents").string();
  auto help = run({agents, "evidence-gate", "x", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out,
            "usage: jiv-agents evidence-gate  (one JSON request on stdin: lane, text, reads, root, timeout)\n");
  auto extra = run({agents, "evidence-gate", "note"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "jiv-agents evidence-gate: unexpected arguments; the request rides stdin\n");

  RunOptions o;
  // The tree path goes into the JSON unescaped, so it must hold no quote or backslash.
  o.input = R"({"lane":"ruling","text":"there are no callers","reads":["echo 1"],"root":")" + tree().string() + "\"}";
  auto ruled = run({agents, "evidence-gate"}, o);
  EXPECT_EQ(ruled.exit_code, 0) << ruled.err;
  // In this raw string the \n is the two-character JSON escape, not a line end; only the start of
  // the answer is pinned.
  EXPECT_TRUE(ruled.out.starts_with(R"({"ok":true,"rows":[{"cmd":"echo 1","exit":0,"out_head":"1\n",)")) << ruled.out;
  o.input = "";
  auto empty = run({agents, "evidence-gate"}, o);
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_TRUE(empty.err.starts_with("jiv-agents evidence-gate: bad request: ")) << empty.err;
  EXPECT_EQ(empty.out, "");
}

TEST(EvidenceVerbsCli, VerifyEvidence) {
  const auto agents = bin("jiv-agents").string();
  auto bare = run({agents, "verify-evidence"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.err, "verify-evidence: missing subcommand (child-promise|has-nonclaude|receipt)\n");
  // This test never creates none.jsonl, so the receipt check answers "unavailable" with status 1,
  // not the usage status 2.
  auto receipt = run({agents, "verify-evidence", "receipt", std::string(40, 'a'), (tree() / "none.jsonl").string()});
  EXPECT_EQ(receipt.exit_code, 1);
  EXPECT_TRUE(receipt.out.starts_with(R"({"satisfied":false,"mode":null,"result":"unavailable",)")) << receipt.out;
  write_file(tree() / "events.jsonl", R"({"type":"child_promise","data":{"session_id":"s","nonce":"n"}})"
                                      "\n");
  RunOptions o;
  o.env["EVENTS_FILE"] = (tree() / "events.jsonl").string();
  EXPECT_EQ(run({agents, "verify-evidence", "child-promise", "s", "n"}, o).exit_code, 0);
  // The session matches but the nonce differs: the message gives the recorded n as got and the
  // argument m as expected.
  auto other = run({agents, "verify-evidence", "child-promise", "s", "m"}, o);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "child_promise nonce mismatch for session s (got n, expected m)\n");
}

}  // namespace
}  // namespace jiv::testing
