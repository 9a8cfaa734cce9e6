// `jiv backlog maintain` runs the validity sweep against the test's store
// with the model stand-in: the receipt's validity object and the text lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::validity {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

t::ProcResult maintain(const std::vector<std::string>& words, std::map<std::string, std::optional<std::string>> knobs,
                       const std::string& program = "jiv-agents") {
  std::vector<std::string> argv = {t::bin(program).string(), "backlog", "maintain"};
  argv.insert(argv.end(), words.begin(), words.end());
  t::RunOptions opts;
  opts.cwd = t::tree();
  opts.timeout_ms = 120000;
  opts.env = std::move(knobs);
  opts.env["JIV_LLM_STUB"] = t::fake_bin("validity-model").string();
  opts.env["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
  opts.env["CI"] = std::nullopt;
  return t::run(argv, opts);
}

TEST(ValidityMaintainVerb, TheReceiptCarriesTheSweep) {
  graph_test::seed({Json{{"id", "ab-000001"}, {"title", "old one"}, {"status", "idea"}, {"type", "task"},
                         {"created_at", "2020-01-01T00:00:00Z"}, {"plan_path", "plans/one.md"}},
                    Json{{"id", "ab-000002"}, {"title", "old two"}, {"status", "idea"}, {"type", "task"},
                         {"created_at", "2020-02-01T00:00:00Z"}}});
  t::write_file(t::tree() / "fake" / "validity-model" / "results.json",
                R"([{"node_id":"ab-000001","classification":"promote","confidence":0.8,"rationale":"r",
                     "evidence_ids":["pr:plan"]},
                    {"node_id":"ab-000002","classification":"keep","confidence":0.7,"rationale":"k"}])");
  // Through the front door, as the operator runs it.
  t::ProcResult r = maintain({"--json"}, {}, "jiv");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json receipt = Json::parse(r.out);
  const Json& v = receipt["validity"];
  EXPECT_EQ(v["eligible"], 2);
  EXPECT_EQ(v["counts"].dump(), R"({"promote":1,"keep":1,"supersede":0,"needs-human":0})");
  EXPECT_EQ(v["degraded"], false);
  EXPECT_EQ(v["stale"], 0);
  EXPECT_TRUE(v["error"].is_null());
  ASSERT_TRUE(v["deck"].is_string());
  const std::string deck = t::read_file(v["deck"].get<std::string>());
  EXPECT_NE(deck.find("- suggested: `jiv backlog update ab-000001 --priority p3`\n"), std::string::npos);
  EXPECT_EQ(fs::path(v["deck"].get<std::string>()).parent_path().filename(), "validity-decks");

  // Both are reviewed now: the next pass finds nothing and writes nothing.
  r = maintain({}, {});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("validity: 0 eligible ideas\n"), std::string::npos) << r.out;

  // --recheck reviews them again; a failing model degrades the sweep without failing the pass.
  r = maintain({"--recheck", "--json"}, {{"FAKE_LLM_EXIT", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json degraded = Json::parse(r.out)["validity"];
  EXPECT_EQ(degraded["eligible"], 2);
  EXPECT_EQ(degraded["degraded"], true);
  EXPECT_EQ(degraded["counts"]["needs-human"], 2);

  // --no-validity leaves the model alone.
  const std::string calls = t::read_file(t::tree() / "fake" / "calls.jsonl");
  r = maintain({"--no-validity", "--json"}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Json::parse(r.out).contains("validity"));
  EXPECT_EQ(t::read_file(t::tree() / "fake" / "calls.jsonl"), calls);
}

}  // namespace
}  // namespace jiv::backlog::validity
