#include "registry/ledger/ledger_axes.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/testkit/test_env.h"
#include "registry/ledger/internal/process_state.h"

#include <gtest/gtest.h>

namespace jiv::ledger_axes {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::read_file;
using testing::tree;
using testing::write_file;

class Harvest : public ::testing::Test {
 protected:
  void SetUp() override { internal::set_lock_path(lock().string()); }
  void TearDown() override { internal::set_lock_path(std::nullopt); }
  static fs::path lock() { return tree() / "ledger.lock"; }
};

std::map<std::string, Json> graph() {
  return {
      {"n1", Json{{"id", "n1"},
                  {"sessions", Json::array({Json{{"session_id", "s1"}}, Json{{"session_id", " s1 "}},
                                            Json{{"session_id", 5}}, Json{{"phase", "ship"}},
                                            Json{{"session_id", "s2"}}})}}},
      {"n2", Json{{"id", "n2"}, {"sessions", Json::array({Json{{"session_id", "  "}}})}}},
      {"n3", Json{{"id", "n3"}, {"sessions", nullptr}}},
  };
}

std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SessionsOrUnresolved, TrimmedDistinctInOrderOrTheMarker) {
  const struct {
    std::vector<std::string> names;
    Json want;
  } cases[] = {
      {{}, Json::array({"unresolved:no-harness-session"})},
      {{"", " \t", "\xe2\x80\x83"}, Json::array({"unresolved:no-harness-session"})},  // an em space is white space
      {{" b ", "a", "b", "a "}, Json::array({"b", "a"})},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions_or_unresolved(c.names), c.want) << c.want.dump();
}

TEST_F(Harvest, EachEntryWithoutSessionsGetsItsNodesOrTheMarker) {
  const fs::path p = tree() / "ledger.json";
  write_file(p, R"({"v": 1, "entries": [
    {"type": "execution", "graph_node_id": "n1", "cost_usd": 1.0},
    {"type": "execution", "graph_node_id": "n1", "sessions": null},
    {"type": "execution", "graph_node_id": "n2"},
    {"type": "execution"},
    {"type": "execution", "graph_node_id": "gone"},
    {"type": "execution", "graph_node_id": "n3"},
    {"type": "cost", "graph_node_id": "n1"},
    {"type": "execution", "graph_node_id": "n1", "sessions": ["kept"]}
  ]})");
  const std::string before = read_file(p);
  auto dry = harvest_sessions(p, graph(), true);
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(*dry, (std::pair<std::int64_t, std::int64_t>{2, 3}));
  EXPECT_EQ(read_file(p), before) << "a dry run leaves the bytes";

  auto got = harvest_sessions(p, graph(), false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, *dry);
  auto doc = json_text::parse(read_file(p));
  ASSERT_TRUE(doc);
  const Json& e = (*doc)["entries"];
  const Json marker = Json::array({"unresolved:no-harness-session"});
  EXPECT_EQ(e[0]["sessions"], Json::array({"s1", "s2"}));
  EXPECT_EQ(e[0].items().begin().key(), "type");
  EXPECT_EQ((--e[0].end()).key(), "sessions") << "appended after the entry's members";
  EXPECT_TRUE(e[1]["sessions"].is_null()) << "a present null is the entry's own";
  EXPECT_EQ(e[2]["sessions"], marker) << "blank ids: harvested, but nothing to name";
  EXPECT_EQ(e[3]["sessions"], marker);
  EXPECT_EQ(e[4]["sessions"], marker);
  EXPECT_EQ(e[5]["sessions"], marker);
  EXPECT_FALSE(e[6].contains("sessions"));
  EXPECT_EQ(e[7]["sessions"], Json::array({"kept"}));
  EXPECT_EQ((*doc)["v"], 1);

  const auto inode = inode_of(p);
  const std::string after = read_file(p);
  auto again = harvest_sessions(p, graph(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(inode_of(p), inode) << "nothing to harvest is not rewritten";
  EXPECT_EQ(read_file(p), after);
}

TEST_F(Harvest, AMissingLedgerTakesNoLockAndABrokenOneStaysAsItIs) {
  auto none = harvest_sessions(tree() / "missing.json", graph(), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_FALSE(fs::exists(lock())) << "no lock file made";
  EXPECT_FALSE(fs::exists(tree() / "missing.json"));

  for (const char* text : {"{\"entries\": [{\"type\": \"execution\", \"graph_node_id\": \"n1\"", "[]"}) {
    const fs::path p = tree() / "odd.json";
    write_file(p, text);
    auto got = harvest_sessions(p, graph(), false);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::pair<std::int64_t, std::int64_t>{0, 0})) << text;
    EXPECT_EQ(read_file(p), text) << "left for the front end's recovery";
  }
}

TEST_F(Harvest, ALockThatCannotBeOpenedWritesNothing) {
  fs::create_symlink(tree() / "elsewhere", lock());
  const fs::path p = tree() / "ledger.json";
  write_file(p, R"({"entries": [{"type": "execution", "graph_node_id": "n1"}]})");
  auto got = harvest_sessions(p, graph(), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("cannot open " + lock().string() + ": ", 0), 0u) << got.error();
  EXPECT_EQ(read_file(p), R"({"entries": [{"type": "execution", "graph_node_id": "n1"}]})");
}

}  // namespace
}  // namespace jiv::ledger_axes
