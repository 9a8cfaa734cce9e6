// `backlog get` end to end through the built program: the reference tiers over
// a real graph store, live before archived, the claim projection, the
// dependency closure behind the readiness, one field, and the hand-offs.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Words = std::vector<std::string>;

// Writes to the path the settings give, the same one the tests use to build the expected error
// text. Rows must be seeded before the program runs.
void seed(const std::vector<Json>& rows) { graph_test::seed_at(backlog::settings::graph_path(), rows); }

// Extras are assigned by key after the defaults, so a test can replace one: {"status", "done"}
// overrides "ready". The title comes from the id, which is why ab-0001 later gives the branch
// feature/ab-0001-node-ab-0001.
Json node(const std::string& id, Json extra = Json::object()) {
  Json row = {{"id", id}, {"title", "Node " + id}, {"status", "ready"}, {"type", "task"}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

struct BacklogGet : ::testing::Test {
  fs::path fake = tree() / "fake";

  RunOptions opts() const {
    RunOptions o;
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    // This entry carries no backend name; the hand-off test overwrites it with "linear" to take
    // the other road.
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.cwd = tree();
    return o;
  }
  // Takes the words by value, so putting the program in front leaves the caller's list intact for
  // its failure messages.
  ProcResult get(Words words, const RunOptions& o) const {
    words.insert(words.begin(), {bin("jiv-agents").string(), "backlog", "get"});
    return run(words, o);
  }
  ProcResult get(const Words& words) const { return get(words, opts()); }
  // A failed run gives a null value instead of parsing its output, so the test reports the exit
  // code and stderr rather than a parse exception.
  Json got(const Words& words) const {
    auto r = get(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
  // Expects one JSON object per line, in call order. With no log file the loop ends at once and
  // the list is empty.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

TEST_F(BacklogGet, EveryReferenceTier) {
  seed({node("ab-12ab34cd", {{"slug", "fix-the-login"}, {"cwd", "/somewhere"}, {"tags", Json::array({"ops", "ui"})}}),
        node("ab-99990000")});
  // In order: the exact id, the slug, the slug in another case, and the hex part without its "ab-"
  // prefix.
  for (const std::string ref : {"ab-12ab34cd", "fix-the-login", "FIX-THE-LOGIN", "12ab34cd"}) {
    Json row = got({ref});
    EXPECT_EQ(row["id"], "ab-12ab34cd") << ref;
  }
  Json row = got({"ab-12ab34cd"});
  EXPECT_EQ(row["_resolved_cwd"], "/somewhere");
  EXPECT_FALSE(row.contains("_archived"));
  // A node with nothing on record has no reading sentence.
  EXPECT_FALSE(row.contains("_reading"));
  // Presence is checked first because indexing a non-const object inserts null for an absent key,
  // so the null check alone would also pass on a row lacking the field.
  EXPECT_TRUE(row.contains("locked_by"));
  EXPECT_TRUE(row["locked_by"].is_null());
  auto plain = get({"ab-12ab34cd"});
  // Compared as raw text, since parsing would lose the two-space indentation.
  EXPECT_EQ(plain.out.substr(0, 4), "{\n  ");
  EXPECT_EQ(get({"ab-12ab34cd", "--strict"}).out, plain.out);  // --strict changes nothing

  auto missing = get({"zz-none"});
  EXPECT_EQ(missing.exit_code, 1);
  const fs::path store = backlog::settings::graph_path().parent_path() / "graph.db";
  EXPECT_EQ(missing.err, "No node matching 'zz-none' (id/slug/bare-hex) in " + store.string() + "\n");
}

TEST_F(BacklogGet, LiveBeforeArchived) {
  // One reference matches two rows here: the archived node by id and the live one by slug. The
  // third node has no live rival, so it is still found and is marked as archived.
  seed({node("ab-aaaa1111", {{"archived_at", "2026-01-01T00:00:00Z"}}),
        node("ab-bbbb2222", {{"slug", "ab-aaaa1111"}}), node("ab-cccc3333", {{"archived_at", "2026-01-01T00:00:00Z"}})});
  // The live node's slug wins over the archived node's exact id.
  Json live = got({"ab-aaaa1111"});
  EXPECT_EQ(live["id"], "ab-bbbb2222");
  EXPECT_FALSE(live.contains("_archived"));
  Json archived = got({"ab-cccc3333"});
  EXPECT_EQ(archived["id"], "ab-cccc3333");
  EXPECT_EQ(archived["_archived"], true);
}

TEST_F(BacklogGet, OneField) {
  seed({node("ab-0001", {{"tags", Json::array({"ops", "ui"})}, {"rank", 2}})});
  struct Case {
    Words words;
    std::string out;
  };
  // Strings print bare and arrays as JSON with a space after each comma. An unknown field is null
  // with exit code 0, and of two --field options the last wins.
  for (const auto& c : std::vector<Case>{
           {{"ab-0001", "--field", "title"}, "Node ab-0001\n"},
           {{"ab-0001", "--field", "tags"}, "[\"ops\", \"ui\"]\n"},
           {{"ab-0001", "--field", "rank"}, "2.0\n"},  // the store keeps a rank as a real number
           {{"ab-0001", "--field", "nothing-here"}, "null\n"},
           {{"ab-0001", "--field", "_branch"}, "feature/ab-0001-node-ab-0001\n"},
           {{"ab-0001", "--grouped", "--field", "title"}, "Node ab-0001\n"},
           {{"--field", "x", "--field", "title", "ab-0001"}, "Node ab-0001\n"},
       }) {
    auto r = get(c.words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.words.back();
  }
  EXPECT_EQ(get({"ab-0001", "--field", "_status"}).out, get({"ab-0001", "--field", "status"}).out);
}

TEST_F(BacklogGet, TheClaimAndTheDependencyClosure) {
  // ab-0001 and ab-0002 block each other, so a walk of the blockers that did not remember visited
  // nodes would never end.
  seed({node("ab-0001", {{"blocked_by", Json::array({"ab-0002", "ab-gone"})}}),
        node("ab-0002", {{"blocked_by", Json::array({"ab-0001"})}, {"status", "in_progress"}}),
        node("ab-0003", {{"blocked_by", Json::array({"ab-0004"})}}),
        node("ab-0004", {{"status", "done"}, {"completed_at", "2026-01-01T00:00:00Z"}})});
  claims::AcquireOpts ttl;
  // 900000 ms is 15 minutes, long enough for the claim to be live when the program reads it.
  ttl.ttl_ms = 900000;
  ASSERT_TRUE(claims::acquire("node:ab-0003", "sess-x", ttl).acquired());
  // Blocked by an open node (and one no table holds), in a loop that ends.
  Json blocked = got({"ab-0001"});
  EXPECT_EQ(blocked["status"], "blocked") << blocked.dump();
  // A finished blocker leaves the node free; its live claim shows on the row.
  Json free = got({"ab-0003"});
  EXPECT_NE(free["status"], "blocked") << free.dump();
  EXPECT_EQ(free["locked_by"], "sess-x");
}

TEST_F(BacklogGet, HandsOnWhatItDoesNotServe) {
  seed({node("ab-0001")});
  // An unknown flag, two references, --field without its value, and --grouped without --field. The
  // last is served once a field is named, as the one-field test shows.
  const std::vector<Words> handed = {
      {"ab-0001", "--bogus"}, {"ab-0001", "ab-0002", "--field", "title"}, {"ab-0001", "--field"},
      {"ab-0001", "--grouped"},
  };
  for (const auto& words : handed) {
    auto r = get(words);
    EXPECT_EQ(r.out, "jiv-py (stand-in): backlog get\n") << words.back();
  }
  auto o = opts();
  // The backend alone causes this hand-off: the words are a plain reference that is otherwise
  // served.
  o.env["JIV_TRACKER_BACKEND"] = "linear";
  EXPECT_EQ(get({"ab-0001"}, o).out, "jiv-py (stand-in): backlog get\n");
  auto log = calls();
  // Four handed word lists plus the backend run make five calls. The size is asserted before
  // indexing, and entry 1 is the second list, passed on word for word.
  ASSERT_EQ(log.size(), handed.size() + 1);
  EXPECT_EQ(log[1]["argv"], Json::array({"backlog", "get", "ab-0001", "ab-0002", "--field", "title"}));
}

}  // namespace
}  // namespace jiv::testing
