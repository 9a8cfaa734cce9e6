// The verbs through the built `jiv`, as the operator and the agents run them.

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::event_cli {
namespace {

namespace fs = std::filesystem;
using jiv::testing::ProcResult;
using jiv::testing::RunOptions;
using jiv::testing::tree;
using jiv::testing::write_file;

// Every run gets HOME inside the test tree, which is what lets the signals test below predict the
// default store path. JIV_AGENTS_BIN names the fake program and JIV_FAKE_DIR the directory where
// its calls.jsonl is read back. The input becomes the program's standard input and is empty unless
// a test passes some.
RunOptions e2e_options(std::string input = {}) {
  RunOptions o;
  o.env = {{"HOME", (tree() / "home").string()},
           {"JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv-agents").string()},
           {"JIV_FAKE_DIR", (tree() / "fake").string()},
           {"CI", std::nullopt}};
  o.input = std::move(input);
  return o;
}

// Puts the program path and "doctor event" in front, so a test writes only the words from the verb
// on, the same words that run() takes in the process.
ProcResult jiv(std::vector<std::string> words, const RunOptions& o) {
  words.insert(words.begin(), {jiv::testing::bin("jiv").string(), "doctor", "event"});
  return jiv::testing::run(words, o);
}

TEST(DoctorEventEndToEnd, EachVerbThroughTheProgram) {
  const std::string j = (tree() / "proj" / "j.jsonl").string();
  const std::string birth =
      R"({"ts":"2024-01-01T00:00:00Z","type":"agent_spawned","source":"agents","data":{"spawned_by_session":"s-1"}})";
  write_file(tree() / "proj" / "j.jsonl",
             R"({"ts":"2024-01-01T00:00:00Z","type":"x","source":"test","data":{"n":1}})" "\n");

  // No --file is given in either emit call, so the envelope arrives on standard input. Judging
  // alone needs no --events.
  auto r = jiv({"emit-envelope", "--validate-only"}, e2e_options(birth));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = jiv({"emit-envelope", "--events", j}, e2e_options(birth));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["success"], true);
  // Committing an agent_spawned envelope must also reach the owner of births. The fake program's
  // call record shows it was asked to claim one.
  EXPECT_NE(jiv::testing::read_file(tree() / "fake" / "calls.jsonl").find(R"("argv":["claim","birth"])"),
            std::string::npos);

  r = jiv({"import", "--events", j}, e2e_options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The journal file holds only the x line, so one row is ingested here. The birth was already
  // committed by emit-envelope, which is why the later verbs see two rows.
  EXPECT_EQ(nlohmann::json::parse(r.out)["ingested"], 1);

  r = jiv({"rows", "--events", j, "--type", "agent_spawned"}, e2e_options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each element is the stored line as a JSON string, not a nested object, so the original bytes
  // of the envelope come back.
  EXPECT_EQ(r.out, nlohmann::json::array({birth}).dump() + "\n");

  // The store path is answered without reading standard input at all.
  RunOptions endless = e2e_options();
  // This input never ends, so a program that tried to read all of it would hang the test instead
  // of failing it.
  endless.stdin_file = "/dev/zero";
  r = jiv({"rows", "--events", j, "--store-path-only", "--next-answer"}, endless);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"store\":" + nlohmann::json((tree() / "proj" / "j.db").string()).dump() + "}\n");
  // A projection's query is read only up to the request cap.
  r = jiv({"rows", "--events", j, "--query-json"}, endless);
  // Going past the cap is a failed read with its own prefix. The next call sends a short text that
  // can be read but is no JSON, and gets the other refusal.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("read query: ")) << r.err;
  r = jiv({"rows", "--events", j, "--query-json"}, e2e_options("{oops"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("event read refused: ")) << r.err;

  r = jiv({"find", "agent_spawned", "--events", j}, e2e_options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The two rows are the imported x line and the birth, and only the birth has the wanted type.
  EXPECT_EQ(r.out, "match (key: type): " + birth + "\ncoverage partial: unknown\n1 matches in 2 rows across 1 files\n");
  r = jiv({"find", "never_seen", "--events", j, "--json"}, e2e_options());
  // Without a match and with partial coverage the status is 3, not 0, so a caller can tell this
  // from a search that found something. The JSON answer is still printed.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["coverage"]["status"], "partial");
  r = jiv({"find", "--events", j, "--limit", "0"}, e2e_options());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: --limit must be a positive integer\n");

  r = jiv({"export", "--events", j, "--out", (tree() / "dump").string()}, e2e_options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["exported"], 2);

  r = jiv({"prune", "--events", j, "--cutoff-ms", "+5", "--dry-run"}, e2e_options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The plus sign is accepted and the cut-off is 5 ms after the epoch. Both rows are from 2024, so
  // both are scanned and neither has expired.
  EXPECT_EQ(r.out, "{\"scanned\":2,\"malformed\":0,\"expired\":0}\n");

  r = jiv({"prune", "--events", j}, e2e_options());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: --events and an integer --cutoff-ms are required\n");
  // The dry run of a root with nothing parked: an audit with nothing missing.
  fs::create_directories(tree() / "root" / "backups" / "state-root-migration");
  r = jiv({"recover", "--root", (tree() / "root").string()}, e2e_options());
  // The audit is printed and parses although the status is 1, because the errors in it decide the
  // status even in a dry run.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto audit = nlohmann::json::parse(r.out);
  EXPECT_EQ(audit["mode"], "dry-run");
  // No live store exists, so each family is one error.
  EXPECT_EQ(audit["errors"].size(), 5u);
  // A SHA-256 digest has 256 bits, which is 64 hexadecimal digits.
  EXPECT_EQ(audit["binary_sha256"].get<std::string>().size(), 64u);
  r = jiv({"recover", "--copy-store"}, e2e_options());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "--source and --output are required\n");
  // The library in use decides: below the floor the copy recovery refuses
  // before it makes anything.
  const fs::path out = tree() / "copy-out";
  r = jiv({"recover", "--copy-store", "--source", (tree() / "proj" / "j.db").string(), "--output", out.string()},
          e2e_options());
  // SQLite numbers a version as major * 1000000 + minor * 1000 + patch, so 3.51.3 is 3051003. The
  // test asks the library it runs with and expects the matching branch.
  if (sqlite3_libversion_number() < 3051003) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "copy recovery refused: recovery requires SQLite 3.51.3 or later\n");
    EXPECT_FALSE(fs::exists(out));
  } else {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(out / "events.db"));
  }
}

TEST(DoctorEventEndToEnd, SignalsOverAnImportedStore) {
  RunOptions o = e2e_options();
  // Without this variable and without --events, the store is looked for below HOME, as the path in
  // the error shows.
  o.env["JIV_AGENTS_HOME"] = std::nullopt;
  auto r = jiv({"signals"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: store " + (tree() / "home" / ".jiv" / "agents" / "events.db").string() + " does not exist\n");
  EXPECT_EQ(r.out, "");

  const fs::path j = tree() / "proj" / "events.jsonl";
  write_file(j, R"({"ts":"2024-01-01T00:00:00Z","type":"x","source":"test","data":{"n":1}})" "\n");
  r = jiv({"import", "--events", j.string()}, o);
  // Stops the test here on failure, since signals reads the store that this import makes and would
  // otherwise fail for an unrelated reason.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = jiv({"signals", "--events", j.string(), "--check", "--window-hours", "2"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole line is compared, so the order of the keys is pinned too. The window echoes the
  // option, while the 30 pruned days appear without any option given.
  EXPECT_EQ(r.out, R"({"store":)" + nlohmann::json((tree() / "proj" / "events.db").string()).dump() +
                       R"(,"window_hours":2,"clean":true,"signals":[],"pruned_days":30,"pruned":[]})" "\n");
}

}  // namespace
}  // namespace jiv::event_cli
