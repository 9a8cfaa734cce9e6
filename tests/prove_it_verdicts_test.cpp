// `jiv-agents prove-it-verdicts` end to end: a real graph store and plan
// artifacts, the built program printing the verdict document, routing an open
// FAIL through the `jiv` stand-in, and the next run finding the FAIL routed
// once the node's thread holds the note (written by the built note verb).

#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using jiv::json_text::Json;

t::ProcResult agents(std::vector<std::string> words, t::RunOptions opts = {}) {
  words.insert(words.begin(), t::bin("jiv-agents").string());
  return t::run(words, opts);
}

TEST(ProveItVerdicts, PrintsRoutesAndFindsTheNoteOnTheNextRun) {
  const fs::path plan = t::tree() / "repo" / "plans" / "cache.md";
  const fs::path report = fs::path(plan.string() + ".artifacts") / "runs" / "fail.md";
  t::write_file(report, "# Cache\n\njiv-prove-it: {\"verdict\":\"FAIL\",\"claim\":\"warm reads hit\"}\n");
  struct timespec times[2] = {{1740830400, 0}, {1740830400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, report.c_str(), times, 0), 0);
  Json row = Json::parse(R"({"id":"ab-1","title":"Cache","plan_path":"plans/cache.md#w"})");
  row["cwd"] = (t::tree() / "repo").string();
  jiv::graph_test::seed({row});

  auto r = agents({"prove-it-verdicts", "-J"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = Json::parse(r.out);
  ASSERT_EQ(doc["rows"].size(), 1u) << r.out;
  EXPECT_EQ(jiv::json_text::compact_dumps(doc["rows"][0]),
            R"({"node":"ab-1","status":"ready","report":")" + report.string() +
                R"(","verdict":"FAIL","claim":"warm reads hit","mtime":"2025-03-01T12:00:00Z","open":true,"routed":false,"ruled_by":null})");

  const fs::path fake = t::tree() / "fake";
  t::RunOptions o;
  o.env["JIV_BIN"] = t::fake_bin("jiv").string();
  o.env["JIV_FAKE_DIR"] = fake.string();
  r = agents({"prove-it-verdicts", "--route"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string log = t::read_file(fake / "calls.jsonl");
  auto call = Json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(call["argv"], Json::parse(R"(["backlog","note","ab-1","--body-file","-"])"));
  const std::string body = call["stdin"];
  EXPECT_NE(body.find("Report: " + report.string() + "."), std::string::npos) << body;

  // The note lands on the node's thread; the next run sees the FAIL routed and
  // asks for no second note.
  t::write_file(t::tree() / "body.txt", body);
  auto note = agents({"backlog", "note", "--graph", jiv::graph_test::graph().string(), "ab-1", "--body-file",
                      (t::tree() / "body.txt").string()});
  ASSERT_EQ(note.exit_code, 0) << note.err;
  fs::remove(fake / "calls.jsonl");
  r = agents({"prove-it-verdicts", "--route"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["rows"][0]["routed"], true) << r.out;
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));

  // Usage errors read nothing and exit 2.
  r = agents({"prove-it-verdicts", "--graph", "fixture", "--route"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
