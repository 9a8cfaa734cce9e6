// The items view: the sources in the order they are read, the attention items
// of the journals, the pages and the lane with their order and settled marks,
// the recent answers, and a source that cannot be read costing only itself.
#include "needs/inbox/items_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "graph/store/testing/bench_graph.h"
#include "home/paths/paths.h"
#include "journal/event_store/import.h"
#include "needs/escalation/escalation.h"

namespace jiv::needs {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Expects a test environment whose agents home and HOME are already set. The questions journal and
// the priorities file go in `state`, the parent of the agents home.
struct ItemsFixture {
  fs::path home = paths::AgentsHome::from_env().path();
  fs::path state = home.parent_path();
  fs::path repo = t::tree() / "repo";

  ItemsFixture() {
    fs::create_directories(repo);
    // Uses EXPECT because a fatal ASSERT returns from its function and so cannot stand in a
    // constructor.
    EXPECT_EQ(t::run({"/usr/bin/git", "init", "-q", repo.string()}).exit_code, 0);
  }
  fs::path space_events() const { return paths::space_dir(repo) / "events.jsonl"; }
  fs::path pages() const {
    // HOME must be set, as the value is dereferenced without a check.
    auto h = env::var("HOME");
    return escalation::vault_dir_with_home(repo, fs::path(*h), "escalations");
  }
};

// Counts back from the same clock the view reads, so the age holds under a fixed clock too. `secs`
// must not exceed the current time, because the subtraction is unsigned.
std::string ago(std::int64_t secs) {
  return time_text::rfc3339_like_from_secs(time_text::now_epoch_secs() - static_cast<std::uint64_t>(secs));
}

std::vector<std::string> ids(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& i : doc["items"]) out.push_back(i["id"].get<std::string>());
  return out;
}

// The pointer leads into `doc`, so the document must outlive it. Null means that no item has the
// id.
const Json* item(const Json& doc, const std::string& id) {
  for (const auto& i : doc["items"])
    if (i["id"] == id) return &i;
  return nullptr;
}

// Joins the stores in document order, with "!" after an unreadable one and a space after each, so
// one string checks both order and state.
std::string stores(const Json& doc) {
  std::string out;
  for (const auto& s : doc["sources"]) out += s["store"].get<std::string>() + (s["readable"] ? "" : "!") + " ";
  return out;
}

constexpr const char* kPage = "---\nstatus: {}\nraised_by: w2\nraised_at: 2025-03-02T10:00:00Z\n---\n# Pick a DB\n";

// Fills the status into the first pair of braces of the page; the rest of the page is the same in
// every test.
std::string page(const std::string& status) {
  std::string p = kPage;
  return p.replace(p.find("{}"), 2, status);
}

TEST(ItemsView, PinPagesLaneAndTheSourcesInOrder) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  // Set before any stamp is made, so that `ago(60)` and the `as_of` of the view count from the
  // same second.
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  ItemsFixture f;
  // The answer has no option and no words, only `done`, and is one minute old, so the pin appears
  // twice: as an answered item and in the `answered` list.
  t::write_file(f.state / "questions.jsonl",
                R"({"ts":"2025-03-01T10:00:00Z","type":"operator_question","data":{"question_id":"q-pin","question":"Renew the cert","ask":"renew it","asker":"w1","node":"n-1"}})"
                "\n"
                R"({"ts":")" + ago(60) + R"(","type":"attention_answer","data":{"item_id":"q-pin","option":null,"words":"","done":true}})"
                "\n");
  // A high question in the space journal, and one whose node the backlog has finished.
  t::write_file(f.space_events(),
                R"({"ts":"2025-03-03T10:00:00Z","type":"operator_question","data":{"question_id":"q-high","question":"Which region?","asker":"w3","blocks":["n-5"]}})"
                "\n"
                R"({"ts":"2025-02-01T10:00:00Z","type":"operator_question","data":{"question_id":"q-done","question":"Still needed?","asker":"w4","node":"n-2"}})"
                "\n");
  // Only the unchecked line becomes a lane item; the heading and the checked line give none.
  t::write_file(f.state / "my-priorities.md", "# mine\n- [ ] call the bank\n- [x] paid\n");
  // Of these four pages only `a.md` is expected back. `A.MD` and `b.txt` fail on the extension and
  // `c.md` on its status, so both the extension and `open` are matched with their case.
  t::write_file(f.pages() / "a.md", page("open"));
  t::write_file(f.pages() / "A.MD", page("open"));
  t::write_file(f.pages() / "b.txt", page("open"));
  t::write_file(f.pages() / "c.md", page("Open"));
  graph_store::Rows nodes;
  // `n-2` is done, which settles the question asked for it, while `n-1` stays open.
  for (const auto& [id, status] : {std::pair{"n-1", "open"}, std::pair{"n-2", "done"}}) {
    Json n = Json::object();
    n["id"] = id;
    n["type"] = "task";
    n["status"] = status;
    nodes.push_back(std::move(n));
  }
  graph_store::apply_defaults(nodes, false);
  // The write reports a failure through its result, so a false value means the graph was stored.
  ASSERT_FALSE(graph_bench::write(org_board::scope::graph_json_path(), nodes));

  const ItemsView view = items_view(f.home, f.repo);
  const Json doc = Json::parse(view.text);
  EXPECT_EQ(view.status, 0);
  // Two sources share the name `events.jsonl`, so a reader has to go by position: the questions
  // journal is at index 2.
  EXPECT_EQ(stores(doc), "events.jsonl events.jsonl questions.jsonl escalations lane ");
  for (const auto& s : doc["sources"]) EXPECT_FALSE(s.contains("error")) << s.dump();

  const Json* pin = item(doc, "q-pin");
  ASSERT_NE(pin, nullptr) << doc.dump();
  EXPECT_EQ((*pin)["kind"], "pin");
  EXPECT_EQ((*pin)["state"], "answered");
  EXPECT_EQ((*pin)["missing"], Json::parse(R"(["missing blocked_because","missing unknowns"])"));
  // `mark_settled` passes over items that are not open, so an answered pin carries no mark.
  EXPECT_FALSE(pin->contains("settled"));

  const Json* note = item(doc, "note-a");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ((*note)["title"], "Pick a DB");
  EXPECT_EQ((*note)["priority"], "high");
  EXPECT_EQ((*note)["asker"]["handle"], "w2");
  EXPECT_NE(std::find((*note)["missing"].begin(), (*note)["missing"].end(), "missing options_rationale"),
            (*note)["missing"].end());
  EXPECT_EQ(item(doc, "note-A"), nullptr);
  EXPECT_EQ(item(doc, "note-b"), nullptr);
  EXPECT_EQ(item(doc, "note-c"), nullptr);

  // High items newest first, then the stamped normal ones, then the lane.
  EXPECT_EQ(ids(doc), (std::vector<std::string>{"q-high", "note-a", "q-pin", "q-done", "mine-ee45610a73c3832c"}));
  // The other tests expect this same id for the same words in a file without the heading, so it
  // does not depend on the line's place in the file.
  const Json* mine = item(doc, "mine-ee45610a73c3832c");
  EXPECT_EQ((*mine)["project"], "user");
  EXPECT_EQ((*mine)["title"], "call the bank");

  // A settled item says so with true; an item that is not settled has no such key at all instead
  // of a false one.
  EXPECT_EQ((*item(doc, "q-done"))["settled"], true);
  EXPECT_FALSE(item(doc, "q-high")->contains("settled"));

  ASSERT_EQ(doc["answered"].size(), 1u);
  EXPECT_EQ(doc["answered"][0]["id"], "q-pin");
  EXPECT_EQ(doc["answered"][0]["answer"], "done");
  EXPECT_EQ(doc["answered"][0]["asker"], "w1");

  // Collects the keys as they stand in the text, since their order is checked as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"as_of", "sources", "items", "answered"}));
  EXPECT_EQ(doc["as_of"].get<std::uint64_t>(), kNow);
}

TEST(ItemsView, AnUnreadableSourceCostsOnlyItself) {
  ItemsFixture f;
  // A directory in the place of the journal exists but cannot be read as a file, which makes the
  // source fail rather than count as missing.
  fs::create_directories(f.state / "questions.jsonl");
  // The broken line between two good rows is skipped alone: `q-1` and `q-2` both arrive and the
  // journal still counts as readable.
  t::write_file(f.space_events(),
                R"({"ts":"2025-03-03T10:00:00Z","type":"operator_question","data":{"question_id":"q-1","question":"Ship it?"}})"
                "\n"
                "{not json operator_question\n"
                R"({"ts":"2025-03-04T10:00:00Z","type":"operator_question","data":{"question_id":"q-2","question":"Hold it?"}})"
                "\n");
  t::write_file(f.state / "my-priorities.md", "- [ ] call the bank\n");
  // A directory named like a page fails as a source of its own, `escalations/x`, while the page
  // beside it is still read and the `escalations` source stays readable.
  fs::create_directories(f.pages() / "x.md");
  t::write_file(f.pages() / "y.md", page("open"));

  const ItemsView view = items_view(f.home, f.repo);
  const Json doc = Json::parse(view.text);
  EXPECT_EQ(view.status, 1);
  EXPECT_EQ(stores(doc), "events.jsonl events.jsonl questions.jsonl! escalations/x! escalations lane ");
  const Json& questions = doc["sources"][2];
  ASSERT_TRUE(questions.contains("error"));
  EXPECT_FALSE(questions["error"].get<std::string>().empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : questions.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"store", "readable", "error"}));
  // The page leads as a high item, the two questions follow newest first, and the lane item comes
  // last.
  EXPECT_EQ(ids(doc), (std::vector<std::string>{"note-y", "q-2", "q-1", "mine-ee45610a73c3832c"}));
}

TEST(ItemsView, MissingSourcesAreReadableAndAnUnreadableLaneIsNot) {
  ItemsFixture f;
  ItemsView view = items_view(f.home, f.repo);
  EXPECT_EQ(view.status, 0);
  // The clock runs freely here, so `as_of` is taken from the output itself; everything else is
  // compared byte by byte, which fixes the compact form and the key order.
  EXPECT_EQ(view.text,
            R"({"as_of":)" + std::to_string(Json::parse(view.text)["as_of"].get<std::uint64_t>()) +
                R"(,"sources":[{"store":"events.jsonl","readable":true},{"store":"events.jsonl","readable":true},)"
                R"({"store":"questions.jsonl","readable":true},{"store":"escalations","readable":true},)"
                R"({"store":"lane","readable":true}],"items":[],"answered":[]})");

  fs::create_directories(f.state / "my-priorities.md");
  // With a file where the directory belongs no page can be listed, so the failure falls on
  // `escalations` as a whole.
  t::write_file(f.pages(), "a file where the directory should be\n");
  view = items_view(f.home, f.repo);
  EXPECT_EQ(view.status, 1);
  EXPECT_EQ(stores(Json::parse(view.text)), "events.jsonl events.jsonl questions.jsonl escalations! lane! ");
}

TEST(ItemsView, OnlyRecentDeliveriesAreRead) {
  ItemsFixture f;
  // Both items have an answer less than a minute old. The deliveries differ: 20 seconds lies
  // inside the window of 1800 seconds, 3600 seconds lies outside it.
  t::write_file(f.state / "questions.jsonl",
                R"({"ts":")" + ago(30) + R"(","type":"attention_answer","data":{"item_id":"note-z","option":1}})" "\n"
                R"({"ts":")" + ago(20) + R"(","type":"attention_delivery","data":{"item_id":"note-z","rung":"wake","outcome":"delivered"}})" "\n"
                R"({"ts":")" + ago(3600) + R"(","type":"attention_delivery","data":{"item_id":"note-old","rung":"mail","outcome":"delivered"}})" "\n"
                R"({"ts":")" + ago(40) + R"(","type":"attention_answer","data":{"item_id":"note-old","option":1}})" "\n");
  // Once the journal is in its store, the store answers the time bound.
  ASSERT_TRUE(event_store::import_all(f.state / "questions.jsonl").has_value());
  const Json doc = Json::parse(items_view(f.home, f.repo).text);
  ASSERT_EQ(doc["answered"].size(), 2u) << doc.dump();
  // The newer answer comes first: `note-z` was answered 30 seconds ago and `note-old` 40 seconds
  // ago.
  EXPECT_EQ(doc["answered"][0]["id"], "note-z");
  EXPECT_EQ(doc["answered"][0]["rung"], "wake");
  // The hour-old delivery is outside the delivery read, so the answer shows none.
  EXPECT_EQ(doc["answered"][1]["id"], "note-old");
  EXPECT_FALSE(doc["answered"][1].contains("rung")) << doc.dump();
}

}  // namespace
}  // namespace jiv::needs

namespace jiv::needs {
namespace {

// The verb prints the document as one line with its line feed, whatever the
// status: 0 with every source read, 1 once the questions journal is a directory.
TEST(ItemsVerb, PrintsTheDocumentWithTheStatusOfItsSources) {
  ItemsFixture f;
  t::write_file(f.state / "questions.jsonl",
                R"({"ts":"2025-03-01T10:00:00Z","type":"operator_question","data":{"question_id":"q-pin","question":"Renew","ask":"renew it","asker":"w1","node":"n-1"}})"
                "\n");
  t::write_file(f.state / "my-priorities.md", "- [ ] call the bank\n");
  t::RunOptions o;
  // The verb is given no path, so its working directory has to be the fixture's repository.
  o.cwd = f.repo;
  // The loop value is both the pass and the expected exit code. The pass for 0 has to run first,
  // because the pass for 1 replaces the journal.
  for (int status : {0, 1}) {
    if (status == 1) {
      // The file has to go first, as a directory cannot be created over it.
      fs::remove(f.state / "questions.jsonl");
      fs::create_directories(f.state / "questions.jsonl");
    }
    const t::ProcResult r = t::run({t::bin("jiv-agents").string(), "needs", "--items"}, o);
    EXPECT_EQ(r.exit_code, status) << r.err;
    // The first line feed must also be the last character, so there is exactly one. The check for
    // empty output is needed because `size() - 1` would wrap round to `npos`, which is what `find`
    // returns there, and the comparison would hold.
    ASSERT_TRUE(!r.out.empty() && r.out.find('\n') == r.out.size() - 1) << r.out;
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["sources"][2]["readable"], status == 0);
    // Without the journal the pin is gone, but the lane item is still printed along with the
    // failing status.
    const std::vector<std::string> want =
        status == 0 ? std::vector<std::string>{"q-pin", "mine-ee45610a73c3832c"}
                    : std::vector<std::string>{"mine-ee45610a73c3832c"};
    EXPECT_EQ(ids(doc), want);
  }
}

}  // namespace
}  // namespace jiv::needs
