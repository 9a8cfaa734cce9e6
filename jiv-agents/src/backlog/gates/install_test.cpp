/*
 * Runs writes against a test graph with the real gates installed and checks which ones the store
 * refuses, in what words and in what order. A write is a small change to the rows, and helpers
 * push the same change through three write paths and boil the outcome down to a refusal text or
 * nothing. The fixture fills the shared gate slots before a test and empties them after it. The
 * last test wraps the slots to see which gates run and how many rows each is given.
 */
#include "backlog/gates/install.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::gates {
namespace {

namespace gs = graph_store;
using gs::Json;
using gs::Rows;
using namespace std::chrono_literals;

// The extra fields are merged over the defaults, so they can replace them as well as add to them:
// a status of idea turns the ready node into an idea.
Json node(const std::string& id, const char* extra = "{}") {
  Json r = {{"id", id}, {"title", "Node " + id}, {"status", "ready"}};
  r.update(Json::parse(extra));
  return r;
}

void set_config(const std::string& text) {
  testing::write_file(jiv::graph_test::graph().parent_path() / "config.toml", "[backlog]\n" + text);
}

// The refusal text of one change through a write path, or nothing when it was written.
using Path = std::function<std::optional<std::string>(const std::function<void(Rows&)>&)>;

// The step answers write whatever the change did, so an error here comes from the store and not
// from the callback.
std::optional<std::string> through_mutate_rows(const std::function<void(Rows&)>& change) {
  auto out = gs::mutate_rows(jiv::graph_test::graph(), 5s, std::nullopt, nullptr, [&](Rows& rows) {
    change(rows);
    return Result<gs::StepAnswer, gs::StoreError>(gs::StepAnswer::write);
  });
  if (!out) return out.error().message();
  return std::nullopt;
}

std::optional<std::string> through_whole_mutation(const std::function<void(Rows&)>& change) {
  auto out = jiv::graph_test::whole_mutation(jiv::graph_test::graph(), std::nullopt, change);
  if (!out) return out.error().message();
  return std::nullopt;
}

std::optional<std::string> through_single_row(const std::function<void(Rows&)>& change) {
  auto out = backlog::mutate_single_row_once(jiv::graph_test::graph(), [&](Rows& rows) -> Result<bool, DbError> {
    change(rows);
    return true;
  });
  if (!out) return out.error().message();
  return std::nullopt;
}

const std::pair<const char*, Path> kPaths[] = {
    {"the locked mutation", through_mutate_rows},
    {"the whole-graph locked mutation", through_whole_mutation},
    {"the single-row write", through_single_row},
};

// A missing row comes back as null, which is how the tests check that a refused row was not added.
// A failed read also gives null but fails the test on the way.
Json stored(const std::string& id) {
  auto rows = gs::read_rows(jiv::graph_test::graph());
  EXPECT_TRUE(rows) << rows.error().message();
  const Json* r = rows ? gs::find_row(*rows, id) : nullptr;
  return r ? *r : Json();
}

void close(Rows& rows, const std::string& id, const char* extra = "{}") {
  Json& r = *gs::find_row(rows, id);
  r["completed_at"] = "2026-02-02T00:00:00Z";
  r.update(Json::parse(extra));
}

class Gates : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  // Gates left in the slots would carry over into the next test. The wrappers of the fast-path
  // test also hold a reference to a vector local to that test, so no write may run through them
  // once it has returned.
  void TearDown() override { gs::write_gates() = {}; }
};

const std::string kBareClose =
    "refused: n-1 would close done with no record of why. It carries no pr_number, pr_url or additional_prs, no "
    "completion_note and no artifact_url. Nothing was written. Close it with one of: jiv backlog done n-1 "
    "--pr-number <n>, --note \"<why it is done>\", or --link <artifact url>. To stamp the note before a bare close, "
    "use the native door: jiv-agents backlog update n-1 --completion-note \"<why>\".";

TEST_F(Gates, EveryWritePathRefusesABareCloseAndWritesNothing) {
  jiv::graph_test::seed({node("n-1"), node("n-2")});
  for (const auto& [name, path] : kPaths) {
    SCOPED_TRACE(name);
    EXPECT_EQ(path([](Rows& rows) {
                // Both edits belong to one write: n-1 trips the gate, and n-2, harmless in itself,
                // shows whether a refused write still lets part of itself through.
                close(rows, "n-1");
                (*gs::find_row(rows, "n-2"))["details"] = "written only with the close";
              }),
              kBareClose);
    EXPECT_TRUE(stored("n-1")["completed_at"].is_null());
    EXPECT_FALSE(stored("n-2").contains("details") && stored("n-2")["details"].is_string());
  }
  // With its evidence the close is written.
  EXPECT_EQ(through_single_row([](Rows& rows) { close(rows, "n-1", R"({"completion_note":"shipped by hand"})"); }),
            std::nullopt);
  EXPECT_EQ(stored("n-1")["completion_note"], "shipped by hand");
  // A pr_number of 0 still counts as evidence, so a zero must not be treated as missing.
  EXPECT_EQ(through_mutate_rows([](Rows& rows) { close(rows, "n-2", R"({"pr_number":0})"); }), std::nullopt);
  EXPECT_FALSE(stored("n-2")["completed_at"].is_null());
}

TEST_F(Gates, EachWritePathMeetsTheTitleGateAndTheCaps) {
  // Each cap is 1 and the seed already holds one open child and one idea, so a single addition
  // makes two and is refused.
  set_config("epic_max_open_children = 1\nmax_open_ideas = 1\n");
  jiv::graph_test::seed({node("E", R"({"type":"epic","status":"in_progress"})"), node("c-1", R"({"parent":"E"})"),
                         node("i-1", R"({"status":"idea","project":"p"})")});
  // The same ids are added on each pass, which works because a refused write leaves the seed as it
  // was.
  for (const auto& [name, path] : kPaths) {
    SCOPED_TRACE(name);
    auto leak = path([](Rows& rows) { (*gs::find_row(rows, "c-1"))["title"] = "see ~/notes"; });
    ASSERT_TRUE(leak);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check
    // that leaves the rest of the message free.
    EXPECT_EQ(leak->rfind("public title gate refused c-1: title carries a home-path (\"~/notes\")", 0), 0u) << *leak;
    auto full = path([](Rows& rows) { rows.push_back(node("c-2", R"({"parent":"E"})")); });
    ASSERT_TRUE(full);
    EXPECT_EQ(full->rfind("epic cap: refusing to add c-2 under epic 'E' ('Node E'): it would hold 2 open children", 0),
              0u)
        << *full;
    auto ideas = path([](Rows& rows) { rows.push_back(node("i-2", R"({"status":"idea","project":"p"})")); });
    ASSERT_TRUE(ideas);
    EXPECT_EQ(ideas->rfind("idea cap: refusing to file 'i-2' ('Node i-2') in project:p: it would hold 2", 0), 0u)
        << *ideas;
  }
  EXPECT_EQ(stored("c-1")["title"], "Node c-1");
  EXPECT_TRUE(stored("c-2").is_null());
  EXPECT_TRUE(stored("i-2").is_null());
}

// The gates answer in the order title, epic cap, idea cap, done evidence. Each case breaks two of
// their rules in one write and must be refused by the one that comes first.
TEST_F(Gates, TheEarlierGateInOrderRefuses) {
  set_config("epic_max_open_children = 1\nmax_open_ideas = 1\n");
  jiv::graph_test::seed({node("E", R"({"type":"epic","status":"in_progress"})"), node("c-1", R"({"parent":"E"})"),
                         node("i-1", R"({"status":"idea","project":"p"})"), node("n-1")});
  struct Case {
    const char* name;
    std::function<void(Rows&)> change;
    const char* refused_by;
  } cases[] = {
      {"a leaking title and a bare close",
       [](Rows& rows) {
         // The close is made before the leaking row is added, yet the title gate answers: the
         // order of edits inside a change does not matter.
         close(rows, "n-1");
         rows.push_back(node("x-1", R"({"title":"ses-abc"})"));
       },
       "public title gate"},
      {"a full epic and a full scope",
       [](Rows& rows) {
         rows.push_back(node("i-2", R"({"status":"idea","project":"p"})"));
         rows.push_back(node("c-2", R"({"parent":"E"})"));
       },
       "epic cap"},
      {"a full scope and a bare close",
       [](Rows& rows) {
         close(rows, "n-1");
         rows.push_back(node("i-2", R"({"status":"idea","project":"p"})"));
       },
       "idea cap"},
      {"a long title and a full epic",
       [](Rows& rows) { rows.push_back(node("c-2", (R"({"parent":"E","title":")" + std::string(201, 'x') + "\"}").c_str())); },
       "public title gate"},
  };
  for (const auto& c : cases)
    for (const auto& [name, path] : kPaths) {
      auto why = path(c.change);
      ASSERT_TRUE(why) << c.name << " through " << name;
      EXPECT_EQ(why->rfind(c.refused_by, 0), 0u) << c.name << " through " << name << ": " << *why;
    }
}

TEST_F(Gates, TheIdeaCapIsOnByDefaultAndZeroTurnsItOff) {
  Rows seed;
  // No settings are written yet, so the default cap holds, and 25 ideas fill it exactly: the next
  // would be the 26th.
  for (int i = 0; i < 25; ++i) seed.push_back(node("i-" + std::to_string(i), R"({"status":"idea","project":"p"})"));
  jiv::graph_test::seed(seed);
  auto why = through_mutate_rows([](Rows& rows) { rows.push_back(node("i-new", R"({"status":"idea","project":"p"})")); });
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("it would hold 26 unplanned ideas and the cap is 25 (backlog.max_open_ideas)"), std::string::npos)
      << *why;
  // An operator ask is never capped.
  EXPECT_EQ(through_mutate_rows([](Rows& rows) {
              rows.push_back(node("i-ask", R"({"status":"idea","project":"p","source_kind":"operator_request"})"));
            }),
            std::nullopt);
  set_config("max_open_ideas = 0\n");
  // The write refused above now goes through without a new install, because the installed gate
  // looks up the cap at the time of the write.
  EXPECT_EQ(through_mutate_rows([](Rows& rows) { rows.push_back(node("i-new", R"({"status":"idea","project":"p"})")); }),
            std::nullopt);
}

// A write whose moved rows cannot trip a cap never counts the whole rows: the
// caps' whole-row passes are watched, and the two judged alone see the moved
// rows only.
TEST_F(Gates, AWriteThatMovesNoCandidateKeepsTheFastPath) {
  set_config("epic_max_open_children = 40\n");
  Rows seed = {node("E", R"({"type":"epic","status":"in_progress"})")};
  for (int i = 0; i < 30; ++i) seed.push_back(node("c-" + std::to_string(i), R"({"parent":"E"})"));
  jiv::graph_test::seed(seed);
  auto& g = gs::write_gates();
  std::vector<std::pair<std::string, std::size_t>> seen;  // (slot, rows after it was given)
  // The lambda copies the slot's gate into inner before the slot is overwritten, so the wrapper
  // notes the call and then runs the real gate. The rules that decide how much a gate sees are
  // left unwrapped, so a gate that is passed over leaves no entry.
  auto watch_cap = [&](const char* slot, auto& fn) {
    fn = [&seen, slot, inner = fn](const std::filesystem::path& p, const Rows& stored, const Rows& rows) {
      seen.emplace_back(slot, rows.size());
      return inner(p, stored, rows);
    };
  };
  watch_cap("epic cap", g.epic_cap);
  watch_cap("idea cap", g.idea_cap);
  g.title_gate = [&seen, inner = g.title_gate](const Rows& stored, const Rows& rows) {
    seen.emplace_back("title gate", rows.size());
    return inner(stored, rows);
  };
  g.done_evidence = [&seen, inner = g.done_evidence](const Rows& stored, const Rows& rows) {
    seen.emplace_back("done evidence", rows.size());
    return inner(stored, rows);
  };
  using Seen = std::vector<std::pair<std::string, std::size_t>>;
  const Seen moved_alone = {{"title gate", 1}, {"done evidence", 1}};
  EXPECT_EQ(through_single_row([](Rows& rows) { (*gs::find_row(rows, "c-3"))["title"] = "Renamed once"; }),
            std::nullopt);
  EXPECT_EQ(seen, moved_alone);
  // The locked mutation narrows from its second write on, once this process keeps the rows.
  for (const char* title : {"Renamed twice", "Renamed thrice"}) {
    // Clearing before each write keeps only the last rename's entries for the check after the
    // loop.
    seen.clear();
    EXPECT_EQ(through_mutate_rows([&](Rows& rows) { (*gs::find_row(rows, "c-3"))["title"] = title; }), std::nullopt);
  }
  ASSERT_TRUE(gs::last_mutation_narrowed());
  EXPECT_EQ(seen, moved_alone);
  // A new child is a candidate: the epic cap counts the whole rows; the idea cap still passes unjudged.
  seen.clear();
  // The store holds the epic and 30 children, 31 rows, so the count with the new child is 32.
  EXPECT_EQ(through_single_row([](Rows& rows) { rows.push_back(node("c-new", R"({"parent":"E"})")); }), std::nullopt);
  EXPECT_EQ(seen, (Seen{{"title gate", 1}, {"epic cap", 32}, {"done evidence", 1}}));
  // A new idea is one for the idea cap.
  seen.clear();
  // The 32 stored rows and this one make 33. It has no parent, so the epic cap is passed over.
  EXPECT_EQ(through_single_row([](Rows& rows) { rows.push_back(node("i-new", R"({"status":"idea"})")); }),
            std::nullopt);
  EXPECT_EQ(seen, (Seen{{"title gate", 1}, {"idea cap", 33}, {"done evidence", 1}}));
}

}  // namespace
}  // namespace jiv::backlog::gates
