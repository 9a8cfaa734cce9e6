// `jiv doctor event recover` through the built program: a dry run, then an
// approved apply whose law the program reads through its own decisions verb
// and the worker's law lane (a stand-in here).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "doctor/state_recovery/testing/state_root.h"

namespace jiv::event_cli::recovery {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Runs the recover verb as a separate process. HOME, the worker and the directory of its prepared
// answers all point at test files, so the law the program sees is the one the test wrote.
jiv::testing::ProcResult jiv_recover(std::vector<std::string> words) {
  words.insert(words.begin(), {jiv::testing::bin("jiv").string(), "doctor", "event", "recover"});
  jiv::testing::RunOptions o;
  o.env = {{"HOME", (tree() / "home").string()},
           {"JIV_AGENTS_HOME", std::nullopt},
           {"JIV_AGENTS_WORKER", jiv::testing::fake_bin("jiv-agents-worker").string()},
           {"JIV_FAKE_DIR", (tree() / "fake").string()},
           {"CI", std::nullopt}};
  return jiv::testing::run(words, o);
}

// Goes through the protocol in order: the dry run yields the packet digest, the packet and the
// approval statement are built on it, a wrong approval is refused, and the right one is applied.
TEST(RecoverEndToEnd, ADryRunThenAnApprovedApply) {
  const fs::path root = testing::state_root(tree() / "state");
  // The event exists only in the parked copy and not in the live store, which makes it the single
  // missing event counted below.
  testing::event_db(testing::stamp_dir(root, "20260101") / "events.db",
                    {{"evt:lost", R"({"ts":"2026-01-01T00:00:00Z","type":"t","source":"test","data":{}})"}});
  auto r = jiv_recover({"--root", root.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto dry = nlohmann::json::parse(r.out);
  EXPECT_EQ(dry["missing_by_family"]["events"], 1);
  // This digest has to appear unchanged in three places: the packet's audit_digest, the
  // --packet-digest argument and the approval statement.
  const std::string d = dry["packet_digest"];

  // The packet and the statement name the resolved root, while the command line passes the path as
  // the test made it.
  const std::string canon = fs::canonical(root).string();
  write_file(tree() / "proof.db", "proof");
  const std::string packet =
      R"({"root":)" + nlohmann::json(canon).dump() + R"(,"audit_digest":")" + d +
      R"(","historical_effects":0,"controls_once":true,"consumer_inventory":["subscribe","status_fanout",)"
      R"("lead_answer_wake","attention_reply","question_lifecycle","question_sweep","other_action_readers"],)"
      R"("artifacts":[{"path":")" + (tree() / "proof.db").string() + R"(","sha256":")" +
      digest::hex(digest::sha256("proof")) + R"("}],"sidecars":[]})";
  // The statement below contains the digest of this exact text, so the file must hold the same
  // bytes; even different spacing would change the digest.
  write_file(tree() / "packet.json", packet);
  const std::string statement =
      "approve state recovery " + canon + " " + d + " " + digest::hex(digest::sha256(packet));
  // Both apply runs use these same words, so only the law's answer decides between refusal and
  // success.
  const std::vector<std::string> approved = {"--apply", "--packet-digest", d, "--packet",
                                             (tree() / "packet.json").string(), "--approval", "d-42", "--root",
                                             root.string()};

  // A law naming another statement is refused, quoting the one to approve.
  write_file(tree() / "fake" / "answers" / "law-decisions",
             R"({"damaged":0,"truncated":false,"decisions":[{"decision_id":"d-42","lifecycle":"live","lane":"law",)"
             R"("authority_source":"operator","decision":"approve something else"}]})");
  r = jiv_recover(approved);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "recovery refused: operator approval must state exactly: " + statement + "\n");
  const std::string calls = jiv::testing::read_file(tree() / "fake" / "calls.jsonl");
  // The quotes are escaped because the log holds the request as a JSON string inside a JSON line.
  EXPECT_NE(calls.find(R"({\"mode\":\"decisions\",\"argv\":[\"d-42\",\"--json\"]})"), std::string::npos) << calls;

  write_file(tree() / "fake" / "answers" / "law-decisions",
             R"({"damaged":0,"truncated":false,"decisions":[{"decision_id":"d-42","lifecycle":"live","lane":"law",)"
             R"("authority_source":"operator","decision":)" + nlohmann::json(statement).dump() + "}]}");
  // The count of 1 below also shows that the refused run had not inserted the event already.
  r = jiv_recover(approved);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto applied = nlohmann::json::parse(r.out);
  EXPECT_EQ(applied["inserted"]["events"], 1);
  EXPECT_EQ(applied["remaining"]["zero_missing"], true);
  // The batch directory carries the packet digest as its name.
  EXPECT_TRUE(fs::exists(fs::canonical(root) / "backups" / "state-recovery" / d / "snapshots.json"));
}

}  // namespace
}  // namespace jiv::event_cli::recovery
