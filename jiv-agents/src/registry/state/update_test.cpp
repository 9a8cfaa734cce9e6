#include "registry/state/update.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"
#include "registry/receipt/receipt.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::state::inline store {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

fs::path reg() { return testing::tree() / "home/.jiv/agents/registry.json"; }

RegistryEntry entry(const std::string& name, const std::string& sid, AgentStatus status = AgentStatus::Live) {
  RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = "codex";
  e.harness_session_id = sid;
  e.status = status;
  return e;
}

// The agents journal's events, as the event store holds them.
std::vector<Json> journal_lines(const fs::path& home) {
  std::vector<Json> out;
  auto c = store_conn::open_read(home / "events.db");
  if (!c) return out;
  auto st = c->prepare("SELECT line FROM events ORDER BY seq");
  if (!st) return out;
  while (*st->step())
    if (auto v = json_text::parse(st->col_text(0))) out.push_back(*v);
  return out;
}

TEST(UpdateRegistry, MutationValueStampsAndFills) {
  auto added = update_registry(reg(), [](Registry& r) {
    r.agents.push_back(entry("a", "11111111-aaaa-4aaa-8aaa-000000000001"));
    r.agents.push_back(entry("b", "22222222-bbbb-4bbb-8bbb-000000000002"));
    return 7;
  });
  ASSERT_OK(added);
  EXPECT_EQ(*added, 7);
  auto v = registry_store::read_versioned(reg());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->revision, 1);
  EXPECT_EQ(v->document["min_writer_version"], 40);
  EXPECT_EQ(v->document["writer_rev"], build_commit_id());
  auto reg1 = load_registry(reg());
  ASSERT_TRUE(reg1);
  ASSERT_EQ(reg1->agents.size(), 2u);
  ASSERT_TRUE(reg1->agents[0].jiv_id && reg1->agents[1].jiv_id);
  EXPECT_NE(reg1->agents[0].jiv_id->substr(0, 8), reg1->agents[1].jiv_id->substr(0, 8));
  // A mutation that changes nothing writes nothing.
  ASSERT_TRUE(update_registry(reg(), [](Registry&) {}));
  EXPECT_EQ(registry_store::read_versioned(reg())->revision, 1);
}

TEST(UpdateRegistry, ExitedAtFollowsTheStatus) {
  // A row stored as exited without a stamp (an older writer) keeps none.
  ASSERT_TRUE(registry_store::read(reg()));
  auto w = registry_store::begin(reg());
  ASSERT_TRUE(w);
  Json doc = w->document();
  doc["agents"].push_back(encode_entry(entry("old", "s-old", AgentStatus::Exited)));
  ASSERT_TRUE(std::move(*w).commit(doc));
  ASSERT_TRUE(update_registry(reg(), [](Registry& r) { r.agents.push_back(entry("run", "s-run")); }));
  auto r1 = *load_registry(reg());
  EXPECT_FALSE(r1.agents[0].exited_at);
  EXPECT_FALSE(r1.agents[1].exited_at);
  // A row that becomes exited is stamped; one that comes back live loses the stamp.
  ASSERT_TRUE(update_registry(reg(), [](Registry& r) { r.agents[1].status = AgentStatus::Exited; }));
  auto r2 = *load_registry(reg());
  EXPECT_FALSE(r2.agents[0].exited_at);
  ASSERT_TRUE(r2.agents[1].exited_at);
  EXPECT_EQ(r2.agents[1].exited_at->size(), 20u);
  ASSERT_TRUE(update_registry(reg(), [](Registry& r) { r.agents[1].status = AgentStatus::Live; }));
  EXPECT_FALSE(load_registry(reg())->agents[1].exited_at);
}

TEST(UpdateRegistry, RefusalsLeaveTheStoreAsItWas) {
  ASSERT_TRUE(update_registry(reg(), [](Registry& r) { r.agents.push_back(entry("a", "sess-a")); }));
  auto before = registry_store::read_versioned(reg());
  struct Case {
    const char* what;
    std::function<void(Registry&)> mutate;
    const char* want;
  } cases[] = {
      {"collision", [](Registry& r) { r.agents.push_back(entry("sess-a", "other")); }, "collides with row"},
      {"no handle",
       [](Registry& r) {
         RegistryEntry e;
         e.name = "bare";
         e.cwd = "/w";
         r.agents.push_back(e);
       },
       "carries no resolvable handle"},
      {"mux and short id",
       [](Registry& r) {
         r.agents[0].mux = MuxRef{"s", 1};
         r.agents[0].short_id = "bg1";
       },
       "carries a mux ref alongside a worker/bg ref"},
  };
  for (const auto& c : cases) {
    auto r = update_registry_void(reg(), c.mutate);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    auto after = registry_store::read_versioned(reg());
    EXPECT_EQ(after->revision, before->revision) << c.what;
    EXPECT_TRUE(registry_store::same_content(after->document, before->document)) << c.what;
  }
}

TEST(UpdateRegistry, NewerWriterLevelRefusesBeforeTheMutation) {
  ASSERT_TRUE(registry_store::read(reg()));
  auto w = registry_store::begin(reg());
  ASSERT_TRUE(w);
  Json doc = w->document();
  doc["min_writer_version"] = 41;
  doc["schema_version"] = 41;
  ASSERT_TRUE(std::move(*w).commit(doc));
  bool ran = false;
  auto r = update_registry_void(reg(), [&](Registry&) { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StateError::Kind::WriterTooOld);
  EXPECT_FALSE(ran);
}

TEST(UpdateRegistry, RemovedRowsLeaveReceiptsAndOneLostEvent) {
  ASSERT_TRUE(update_registry(reg(), [](Registry& r) {
    r.agents.push_back(entry("a", "sess-a"));
    r.agents.push_back(entry("b", "sess-b"));
    r.agents.push_back(entry("c", "sess-c"));
  }));
  ASSERT_TRUE(update_registry(reg(), [](Registry& r) { r.agents.erase(r.agents.begin(), r.agents.begin() + 2); }));
  fs::path home = reg().parent_path();
  EXPECT_TRUE(fs::exists(home / "reap-receipts/codex-sess-a.json"));
  EXPECT_TRUE(fs::exists(home / "reap-receipts/codex-sess-b.json"));
  auto lines = journal_lines(home);
  int removed = 0, lost = 0;
  for (const auto& l : lines) {
    if (l["type"] == "registry_row_removed") {
      ++removed;
      EXPECT_EQ(l["data"]["receipt_staged"], true);
      EXPECT_EQ(l["source"], "daemon");
    }
    if (l["type"] == "registry_rows_lost") {
      ++lost;
      ASSERT_EQ(l["data"]["lost"].size(), 2u);
      EXPECT_EQ(l["data"]["lost"][0]["name"], "a");
      EXPECT_EQ(l["data"]["lost"][1]["harness_session_id"], "sess-b");
    }
  }
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(lost, 1);
  // The same session removed again later finds its receipt and leaves it alone.
  std::string first = testing::read_file(home / "reap-receipts/codex-sess-a.json");
  ASSERT_TRUE(update_registry(reg(), [](Registry& r) { r.agents.push_back(entry("a", "sess-a")); }));
  ASSERT_TRUE(update_registry(reg(), [](Registry& r) { r.agents.erase(r.agents.begin() + 1); }));
  EXPECT_EQ(testing::read_file(home / "reap-receipts/codex-sess-a.json"), first);
}

// What the journal showed each time a removed row's active surface was taken
// down: the removals stored so far.
std::vector<int> g_removals_seen_at_cascade;

receipt::CascadeOutcome count_stored_removals(const RegistryEntry&) {
  int stored = 0;
  for (const auto& l : journal_lines(reg().parent_path())) stored += l["type"] == "registry_row_removed";
  g_removals_seen_at_cascade.push_back(stored);
  return {receipt::CascadeOutcome::Kind::ConfirmedRemoved, {}};
}

TEST(UpdateRegistry, EachRemovalIsStoredBeforeTheNextRowsCascadeAndTheLastWithTheAccount) {
  // Alone, and inside a batch the caller holds open over the write.
  for (bool outer : {false, true}) {
    SCOPED_TRACE(outer ? "inside a caller's batch" : "alone");
    const std::string p = outer ? "o" : "a";
    ASSERT_TRUE(update_registry(reg(), [&](Registry& r) {
      r.agents.clear();
      for (int i = 0; i < 4; ++i) r.agents.push_back(entry(p + std::to_string(i), "sess-" + p + std::to_string(i)));
    }));
    const fs::path home = reg().parent_path();
    auto removals_stored = [&] {
      std::vector<std::string> kinds;
      for (const auto& l : journal_lines(home)) {
        if (l["type"] == "registry_row_removed" && l["data"]["name"].get<std::string>().rfind(p, 0) == 0)
          kinds.push_back("removed:" + l["data"]["name"].get<std::string>());
        if (l["type"] == "registry_rows_lost" && l["data"]["lost"].size() == 3 &&
            l["data"]["lost"][0]["name"] == p + "0")
          kinds.push_back("lost:3");
      }
      return kinds;
    };
    int before = 0;  // removals of the rounds and set-ups before this one
    for (const auto& l : journal_lines(home)) before += l["type"] == "registry_row_removed";
    g_removals_seen_at_cascade.clear();
    receipt::set_active_surface_remover(&count_stored_removals);
    std::optional<event_store::AppendBatch> caller;
    if (outer) caller.emplace();
    auto removed = update_registry(reg(), [](Registry& r) { r.agents.erase(r.agents.begin(), r.agents.begin() + 3); });
    caller.reset();
    receipt::set_active_surface_remover(nullptr);
    ASSERT_TRUE(removed);
    // A removal held past the next row's cascade (an external command, say)
    // would be lost with it should the process die there.
    EXPECT_EQ(g_removals_seen_at_cascade, (std::vector<int>{before, before + 1, before + 2}));
    EXPECT_EQ(removals_stored(), (std::vector<std::string>{"removed:" + p + "0", "removed:" + p + "1",
                                                           "removed:" + p + "2", "lost:3"}));
  }
}

// Runs `step(p, i)` for each of `each` steps in each of `procs` forked
// children; a child exits at its first failed step, and every child must end
// cleanly.
void in_children(int procs, int each, const std::function<bool(int p, int i)>& step) {
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < each; ++i)
        if (!step(p, i)) _exit(10 + i);
      _exit(0);
    }
    kids.push_back(child);
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
}

TEST(UpdateRegistry, ConcurrentProcessesLoseNoUpdate) {
  ASSERT_TRUE(registry_store::read(reg()));
  constexpr int kProcs = 8, kEach = 5;
  ASSERT_NO_FATAL_FAILURE(in_children(kProcs, kEach, [&](int p, int i) {
    std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
    return bool(update_registry_void(reg(), [&](Registry& reg) { reg.agents.push_back(entry(name, "sid-" + name)); }));
  }));
  auto v = registry_store::read_versioned(reg());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->document["agents"].size(), static_cast<size_t>(kProcs * kEach));
  EXPECT_EQ(v->revision, kProcs * kEach);
}

TEST(UpdateRegistry, LockHeldPastItsBoundIsTheBusyErrorAndWritesNothing) {
  ASSERT_TRUE(registry_store::read(reg()));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = graph_store::BoundedLock::acquire(testing::tree() / "home/.jiv/db/graph.json", std::chrono::seconds(5));
    if (!lock) _exit(3);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    sleep(30);
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  bool ran = false;
  auto t0 = std::chrono::steady_clock::now();
  auto r = update_registry_void(reg(), [&](Registry& reg) {
    ran = true;
    reg.agents.push_back(entry("x", "sx"));
  });
  auto waited = std::chrono::steady_clock::now() - t0;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_NE(r.error().message().find("stayed busy past the"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("registry store "), std::string::npos);
  EXPECT_EQ(r.error().kind, StateError::Kind::Busy) << r.error().message();
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(registry_store::read_versioned(reg())->revision, 0);
}

// ---- writes that reuse the rows of the last write ----

// What the tables hold, row by row, with the metadata text and the revision.
struct Stored {
  std::vector<std::tuple<std::string, int64_t, std::string>> rows;
  std::string meta;
  int64_t revision = 0;
  bool operator==(const Stored&) const = default;
};

void PrintTo(const Stored& s, std::ostream* os) {
  *os << "revision " << s.revision << ", metadata " << s.meta;
  for (const auto& [identity, ordinal, payload] : s.rows) *os << "\n  " << ordinal << " " << identity << " " << payload;
}

Stored stored(const fs::path& registry) {
  Stored out;
  auto c = store_conn::open_read(*registry_read::database_path(registry));
  if (!c) return out;
  auto st = c->prepare("SELECT identity, ordinal, payload FROM registry ORDER BY ordinal");
  if (!st) return out;
  while (*st->step()) out.rows.emplace_back(st->col_text(0), st->col_int(1), st->col_text(2));
  out.meta = c->query_text("SELECT value FROM registry_meta WHERE key='document'")->value_or("");
  out.revision = c->query_int("SELECT CAST(value AS INTEGER) FROM registry_meta WHERE key='revision'")->value_or(-1);
  return out;
}

// The rows and metadata a whole rewrite stores for `doc`, in a store of its own.
Stored rewritten(const fs::path& registry, const Registry& doc) {
  auto conn = registry_store::open(registry);
  if (!conn) return {};
  if (!conn->exec("BEGIN IMMEDIATE")) return {};
  if (!registry_store::save_document(*conn, registry, encode_registry(doc))) return {};
  if (!conn->exec("COMMIT")) return {};
  Stored s = stored(registry);
  s.revision = 0;
  return s;
}

TEST(UpdateRegistry, EachWriteStoresWhatAWholeRewriteStores) {
  auto seed = [](Registry& r) {
    r.agents.push_back(entry("a", "11111111-aaaa-4aaa-8aaa-000000000001"));
    RegistryEntry b = entry("b", "22222222-bbbb-4bbb-8bbb-000000000002");
    b.extra = JsonBox(Json{{"x", 1}, {"note", "kept"}});
    r.agents.push_back(b);
    RegistryEntry c = entry("c", "33333333-cccc-4ccc-8ccc-000000000003");
    c.pending_session_row = JsonBox(Json{{"p", 1}, {"q", Json::array({1, 2})}});
    r.agents.push_back(c);
  };
  RegistryEntry d = entry("d", "44444444-dddd-4ddd-8ddd-000000000004");
  d.jiv_id = "44444444-0000-4000-8000-000000000004";
  struct Case {
    const char* what;
    std::function<void(Registry&)> change;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"one field of one row", [](Registry& r) { r.agents[1].model = "gpt-5"; }, true},
      // Equal under the library's comparison, printed differently: never the old text.
      {"an integer member becomes a float", [](Registry& r) { r.agents[1].extra.get()["x"] = 1.0; }, true},
      // Content compares without member order, so this is no write at all.
      {"carried JSON changes member order only",
       [](Registry& r) {
         r.agents[2].pending_session_row = JsonBox(Json{{"q", Json::array({1, 2})}, {"p", 1}});
       },
       false},
      {"a row added at the end", [&](Registry& r) { r.agents.push_back(d); }, true},
      {"a row added in front", [&](Registry& r) { r.agents.insert(r.agents.begin(), d); }, true},
      {"the first row removed", [](Registry& r) { r.agents.erase(r.agents.begin()); }, true},
      {"rows reversed", [](Registry& r) { std::reverse(r.agents.begin(), r.agents.end()); }, true},
      {"a row's session id changes its identity",
       [](Registry& r) { r.agents[0].harness_session_id = "55555555-eeee-4eee-8eee-000000000005"; }, true},
      {"a row renamed", [](Registry& r) { r.agents[2].name = "c2"; }, true},
      {"nothing changes", [](Registry&) {}, false},
      {"a row changed and changed back",
       [](Registry& r) {
         r.agents[1].model = "x";
         r.agents[1].model.reset();
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path registry = testing::tree() / ("case" + std::to_string(++n)) / "agents/registry.json";
    SCOPED_TRACE(c.what);
    ASSERT_OK(update_registry(registry, seed));
    // A second write leaves every row with an encoding to reuse.
    ASSERT_OK(update_registry(registry, [](Registry& r) { r.agents[0].model = "warm"; }));
    auto before = load_registry(registry);
    ASSERT_OK(before);
    Stored prior = stored(registry);

    ASSERT_OK(update_registry(registry, c.change));

    Stored got = stored(registry);
    if (!c.writes) {
      EXPECT_EQ(got, prior);
      continue;
    }
    EXPECT_EQ(got.revision, prior.revision + 1);
    Registry expected = *before;
    c.change(expected);
    Stored want = rewritten(testing::tree() / ("oracle" + std::to_string(n)) / "agents/registry.json", expected);
    ASSERT_FALSE(want.rows.empty());
    got.revision = 0;
    EXPECT_EQ(got, want);
  }
}

TEST(UpdateRegistry, AnotherProcessWriteBetweenTwoWritesIsKept) {
  ASSERT_OK(update_registry(reg(), [](Registry& r) {
    r.agents.push_back(entry("a", "11111111-aaaa-4aaa-8aaa-000000000001"));
    r.agents.push_back(entry("b", "22222222-bbbb-4bbb-8bbb-000000000002"));
  }));
  ASSERT_OK(update_registry(reg(), [](Registry& r) { r.agents[0].model = "one"; }));
  // The child starts with this process's remembered rows and changes the store under them.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = update_registry(reg(), [](Registry& r) {
      r.agents[1].model = "two";
      r.agents.push_back(entry("c", "33333333-cccc-4ccc-8ccc-000000000003"));
    });
    _exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_OK(update_registry(reg(), [](Registry& r) { r.agents[0].effort = "high"; }));
  auto after = load_registry(reg());
  ASSERT_OK(after);
  ASSERT_EQ(after->agents.size(), 3u);
  EXPECT_EQ(after->agents[0].model, "one");
  EXPECT_EQ(after->agents[0].effort, "high");
  EXPECT_EQ(after->agents[1].model, "two");
  EXPECT_EQ(after->agents[2].name, "c");
  EXPECT_EQ(registry_store::read_versioned(reg())->revision, 4);
}

TEST(UpdateRegistry, RowsChangedBehindTheRevisionAreReadAsStored) {
  ASSERT_OK(update_registry(reg(), [](Registry& r) { r.agents.push_back(entry("a", "s1")); }));
  ASSERT_OK(update_registry(reg(), [](Registry& r) { r.agents[0].model = "one"; }));
  // A writer that does not go through this program's store changes a row's text.
  {
    auto c = store_conn::open_write(*registry_read::database_path(reg()));
    ASSERT_TRUE(c);
    auto payload = c->query_text("SELECT payload FROM registry");
    ASSERT_TRUE(payload && *payload);
    auto row = json_text::parse(**payload);
    ASSERT_TRUE(row);
    (*row)["model"] = "outside";
    ASSERT_TRUE(c->run("UPDATE registry SET payload=?1", json_text::compact_dumps(*row, false)));
  }
  std::optional<std::string> seen;
  ASSERT_OK(update_registry(reg(), [&](Registry& r) {
    seen = r.agents[0].model;
    r.agents[0].effort = "low";
  }));
  EXPECT_EQ(seen, "outside");
  auto after = load_registry(reg());
  ASSERT_OK(after);
  EXPECT_EQ(after->agents[0].model, "outside");
  EXPECT_EQ(after->agents[0].effort, "low");
}

// A transaction that replaces thousands of rows: each row that comes back
// without its jiv_id gets the one its session held, a collision at the far end
// is refused, and the refused transaction leaves the store as it was.
TEST(UpdateRegistry, ThousandsOfNewRowsKeepTheirIdsAndAreChecked) {
  const int n = 3000;
  auto sid = [](int i) { return std::to_string(i) + "-aaaa-4aaa-8aaa"; };
  ASSERT_OK(update_registry(reg(), [&](Registry& r) {
    for (int i = 0; i < n; ++i) r.agents.push_back(entry("agent-" + std::to_string(i), sid(i)));
  }));
  auto stored = registry_store::read_versioned(reg());
  ASSERT_TRUE(stored);
  const Json first = stored->document["agents"];
  ASSERT_EQ(first.size(), static_cast<size_t>(n));

  ASSERT_OK(update_registry(reg(), [&](Registry& r) {
    r.agents.clear();
    for (int i = n - 1; i >= 0; --i) r.agents.push_back(entry("renamed-" + std::to_string(i), sid(i)));
  }));
  auto renamed = registry_store::read_versioned(reg());
  ASSERT_TRUE(renamed);
  for (int k : {0, n / 2, n - 1}) {
    const Json& row = renamed->document["agents"][k];
    EXPECT_EQ(row["name"], "renamed-" + std::to_string(n - 1 - k));
    EXPECT_EQ(row["jiv_id"], first[n - 1 - k]["jiv_id"]);
  }

  auto refused = update_registry(reg(), [&](Registry& r) {
    for (auto& row : r.agents) row.name += "-x";
    r.agents.back().short_id = r.agents.front().name;
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("collides with row"), std::string::npos) << refused.error().text;
  auto after = registry_store::read_versioned(reg());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->revision, renamed->revision);
  EXPECT_EQ(after->document, renamed->document);
}

// ---- row updates ----

// A row update stores what the whole-document write stores when its mutation
// finds the same row and does the same to it: two stores seeded alike, one
// written each way, hold the same rows, metadata and revision.
// One row text read from a store of a legacy schema level and from one of a
// later level is finished for each as that document's own read finishes it,
// whichever this process met first: a write, and a read, decode the rows the
// whole-document decode gives.
TEST(UpdateRegistry, ARowTextSharedByStoresOfTwoSchemaLevelsIsFinishedForEach) {
  const std::string row =
      R"({"name":"a","cwd":"/w","provider":"codex","harness_session_id":"s-a","status":"live",)"
      R"("jiv_id":"11111111-2222-4333-8444-000000000001"})";
  struct Case {
    const char* what;
    const char* root;
    int schema;
  };
  const Case cases[] = {
      {"a later level first", "later", 40},
      {"then a legacy level", "legacy", 14},
      {"a later level again", "later2", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = testing::tree() / "levels" / c.root / ".jiv";
    testing::EnvScope env({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}});
    const fs::path registry = root / "agents/registry.json";
    {
      auto w = registry_store::begin(registry);
      ASSERT_OK(w);
      auto doc = json_text::parse("{\"schema_version\":" + std::to_string(c.schema) + ",\"agents\":[" + row + "]}");
      ASSERT_TRUE(doc);
      ASSERT_OK(std::move(*w).commit(*doc));
    }
    auto stored = registry_store::read(registry);
    ASSERT_OK(stored);
    auto whole = decode_registry_value(registry, *stored);
    ASSERT_OK(whole);
    ASSERT_EQ(whole->registry.agents.size(), 1u);
    const RegistryEntry& want = whole->registry.agents[0];
    // A read decodes them from what the process remembers as well.
    auto read = read_decoded(registry);
    ASSERT_OK(read);
    EXPECT_TRUE(read->registry == whole->registry);
    EXPECT_EQ(read->raw_rows, whole->raw_rows);
    // Both ways an open write decodes its rows from what the process remembers.
    auto w = registry_store::begin(registry);
    ASSERT_OK(w);
    auto decoded = decode_stored(registry, *w);
    ASSERT_OK(decoded);
    ASSERT_EQ(decoded->registry.agents.size(), 1u);
    const RegistryEntry& got = decoded->registry.agents[0];
    EXPECT_EQ(got.provider, want.provider);
    EXPECT_EQ(got.legacy_provider, want.legacy_provider);
    EXPECT_TRUE(got == want);
    auto settled = decode_settled(registry, *w);
    ASSERT_OK(settled);
    if (*settled) {
      ASSERT_EQ((*settled)->rows.size(), 1u);
      EXPECT_TRUE(*(*settled)->rows[0] == want);
    }
  }
}

TEST(UpdateRegistry, RowUpdateStoresWhatTheWholeDocumentWriteStores) {
  auto seeded = [](const std::string& sid_a) {
    Registry r;
    r.agents.push_back(entry("a", sid_a));
    r.agents.push_back(entry("b", "22222222-bbbb-4bbb-8bbb-000000000002"));
    r.agents.push_back(entry("c", "33333333-cccc-4ccc-8ccc-000000000003", AgentStatus::Idle));
    r.agents[1].extra = JsonBox(Json{{"x", 1}, {"note", "kept"}});
    for (size_t i = 0; i < r.agents.size(); ++i)
      r.agents[i].jiv_id = "0000000" + std::to_string(i) + "-1111-4111-8111-000000000000";
    return r;
  };
  const std::string sid_a = "11111111-aaaa-4aaa-8aaa-000000000001";
  struct Case {
    const char* what;
    std::string key;  // the row both ways change, found as Registry::find finds it
    std::function<void(RegistryEntry&)> change;
    bool erase = false;
    // Seeds the store with rows as another writer left them, not as this build writes them.
    bool raw_seed = false;
    // Writes made one after another, each loading the row the one before it wrote.
    int times = 1;
    // The stored metadata as another writer left it, made from what the seed stored.
    std::function<Json(const Json&)> meta = nullptr;
    // Run on the store after the seed: what another writer did to it.
    const char* sql = nullptr;
  };
  auto reversed = [](const Json& m) {
    Json out = Json::object();
    for (auto it = m.crbegin(); it != m.crend(); ++it) out[it.key()] = it.value();
    return out;
  };
  const std::vector<Case> cases = {
      {"one changed row", "b", [](RegistryEntry& r) { r.model = "gpt-5"; }},
      {"a row found by its full session id", sid_a, [](RegistryEntry& r) { r.status = AgentStatus::Busy; }},
      {"a row not found", "zz", [](RegistryEntry& r) { r.model = "never"; }},
      {"a row left as it was", "c", [](RegistryEntry&) {}},
      {"a row deleted", "a", [](RegistryEntry&) {}, true},
      {"a row renamed", "c", [](RegistryEntry& r) { r.name = "c2"; }},
      {"a row moved to another session", "b",
       [](RegistryEntry& r) { r.harness_session_id = "55555555-eeee-4eee-8eee-000000000005"; }},
      {"a row that stops", "c",
       [](RegistryEntry& r) {
         r.status = AgentStatus::Exited;
         r.exited_at = "2024-01-01T00:00:00.000Z";
       }},
      // Live with an exit stamp: every write clears it, also a write to another row.
      {"another row the write normalises", "b", [](RegistryEntry& r) { r.model = "gpt-5"; }, false, true},
      {"a row changed again after its own write", "b",
       [](RegistryEntry& r) {
         Json extra = r.extra.get();
         extra["x"] = extra.value("x", 0) + 1;
         r.extra = JsonBox(std::move(extra));
         r.model = r.model ? *r.model + "+" : "m";
       },
       false, false, 3},
      {"metadata another writer left in its own member order", "b", [](RegistryEntry& r) { r.model = "gpt-5"; }, false,
       false, 1, reversed},
      {"metadata with a member this build does not know", "b", [](RegistryEntry& r) { r.model = "gpt-5"; }, false,
       false, 1,
       [](const Json& m) {
         Json out = m;
         out["other"] = Json{{"k", 1}, {"f", 1.5}};
         return out;
       }},
      {"metadata another build stamped", "b", [](RegistryEntry& r) { r.model = "gpt-5"; }, false, false, 1,
       [](const Json& m) {
         Json out = m;
         out["writer_rev"] = "another-build";
         return out;
       }},
      {"a row another writer stored under another identity", "b", [](RegistryEntry& r) { r.model = "gpt-5"; }, false,
       false, 1, nullptr,
       "UPDATE registry SET identity='jiv:00000002-1111-4111-8111-000000000000' "
       "WHERE identity='session:codex:33333333-cccc-4ccc-8ccc-000000000003'"},
      {"a row another writer changed and stored under another identity", "b",
       [](RegistryEntry& r) { r.model = "gpt-5"; }, false, false, 1, nullptr,
       "UPDATE registry SET identity='jiv:00000002-1111-4111-8111-000000000000', "
       "payload=replace(payload,'\"cwd\":\"/w\"','\"cwd\":\"/y\"') "
       "WHERE identity='session:codex:33333333-cccc-4ccc-8ccc-000000000003'"},
      // The row's own members put back in another order: the same content, no write.
      {"a row's members reordered", "b",
       [](RegistryEntry& r) {
         Json extra = r.extra.get();
         r.extra = JsonBox(Json{{"note", extra["note"]}, {"x", extra["x"]}});
       }},
      // A float that is not finite prints as null: reordered, it reads back as
      // the null stored, so again no write.
      {"a row's null reordered and made a float that prints as null", "b",
       [](RegistryEntry& r) {
         Json extra = r.extra.get();
         r.extra = JsonBox(Json{{"note", extra["note"]}, {"x", std::numeric_limits<double>::quiet_NaN()}});
       },
       false, false, 1, nullptr,
       "UPDATE registry SET payload=replace(payload,'\"x\":1','\"x\":null') "
       "WHERE payload LIKE '%\"note\":\"kept\"%'"},
      // Bytes that are not UTF-8 print repaired, as the replacement character stored.
      {"a row's text reordered and made bytes that print repaired", "b",
       [](RegistryEntry& r) {
         Json extra = r.extra.get();
         r.extra = JsonBox(Json{{"note", std::string("\xff")}, {"x", extra["x"]}});
       },
       false, false, 1, nullptr,
       "UPDATE registry SET payload=replace(payload,'\"note\":\"kept\"','\"note\":\"\xef\xbf\xbd\"') "
       "WHERE payload LIKE '%\"note\":\"kept\"%'"},
      {"metadata another writer left, then a row changed twice", "b",
       [](RegistryEntry& r) { r.model = r.model ? *r.model + "+" : "m"; }, false, false, 2, reversed},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    fs::path by_row = testing::tree() / ("row" + std::to_string(n)) / "agents/registry.json";
    fs::path by_doc = testing::tree() / ("doc" + std::to_string(n)) / "agents/registry.json";
    for (const auto& registry : {by_row, by_doc}) {
      Registry seed = seeded(sid_a);
      if (c.raw_seed) {
        seed.agents[2].status = AgentStatus::Live;
        seed.agents[2].exited_at = "2024-01-01T00:00:00.000Z";
        ASSERT_FALSE(rewritten(registry, seed).rows.empty());
      } else {
        ASSERT_OK(update_registry(registry, [&](Registry& r) { r = seed; }));
        // A second write leaves every row remembered with its encoding.
        ASSERT_OK(update_registry(registry, [](Registry& r) { r.agents[0].model = "warm"; }));
      }
      if (c.meta) {
        auto conn = store_conn::open_write(*registry_read::database_path(registry));
        ASSERT_OK(conn);
        auto text = conn->query_text("SELECT value FROM registry_meta WHERE key='document'");
        ASSERT_TRUE(text && *text);
        auto parsed = json_text::parse(**text);
        ASSERT_TRUE(parsed);
        auto up = conn->prepare("UPDATE registry_meta SET value=?1 WHERE key='document'");
        ASSERT_OK(up);
        up->bind(1, json_text::compact_dumps(c.meta(*parsed), false));
        ASSERT_OK(up->run());
      }
      if (c.sql) {
        auto conn = store_conn::open_write(*registry_read::database_path(registry));
        ASSERT_OK(conn);
        ASSERT_OK(conn->exec(c.sql));
        ASSERT_EQ(conn->changes(), 1);
      }
    }
    Stored prior = stored(by_row);
    ASSERT_EQ(prior, stored(by_doc));

    bool row_saw = false, doc_saw = false;
    for (int k = 0; k < c.times; ++k)
      ASSERT_OK(update_registry_row(by_row, row_found_by(c.key), [&](RowEdit& e) {
        row_saw = e.row != nullptr;
        if (!e.row) return;
        c.change(*e.row);
        e.erase = c.erase;
      }));
    for (int k = 0; k < c.times; ++k)
      ASSERT_OK(update_registry(by_doc, [&](Registry& r) {
        RegistryEntry* row = r.find_mut(c.key);
        doc_saw = row != nullptr;
        if (!row) return;
        c.change(*row);
        if (c.erase) r.agents.erase(r.agents.begin() + (row - r.agents.data()));
      }));
    EXPECT_EQ(row_saw, doc_saw);
    Stored got = stored(by_row), want = stored(by_doc);
    EXPECT_EQ(got, want);
    EXPECT_LE(got.revision, prior.revision + c.times);
  }
}

// Two threads of one process take turns writing rows, each remembering the
// rows of its own last load: a thread's remembered rows go stale with every
// write of the other, and a text comes back that either thread saw before.
// Every write stores what the same writes made one after another through the
// whole document store in a store of its own.
TEST(UpdateRegistry, ThreadsTakingTurnsStoreWhatTheWholeDocumentWritesStore) {
  const fs::path by_rows = testing::tree() / "turns-rows/agents/registry.json";
  const fs::path by_doc = testing::tree() / "turns-doc/agents/registry.json";
  for (const auto& registry : {by_rows, by_doc})
    ASSERT_OK(update_registry(registry, [](Registry& r) {
      r.agents.push_back(entry("a", "11111111-aaaa-4aaa-8aaa-000000000001"));
      r.agents.push_back(entry("b", "22222222-bbbb-4bbb-8bbb-000000000002"));
      r.agents.push_back(entry("c", "33333333-cccc-4ccc-8ccc-000000000003"));
      for (size_t i = 0; i < r.agents.size(); ++i)
        r.agents[i].jiv_id = "0000000" + std::to_string(i) + "-1111-4111-8111-000000000000";
    }));
  struct Step {
    const char* row;
    const char* model;
  };
  const std::vector<Step> steps = {{"b", "x"}, {"b", "y"}, {"a", "x"}, {"b", "x"}, {"c", "z"},
                                   {"b", "y"}, {"a", "y"}, {"b", "x"}, {"a", "x"}, {"c", "x"}};
  std::mutex m;
  std::condition_variable cv;
  size_t turn = 0;
  std::vector<std::string> failures;
  auto worker = [&](size_t me) {
    for (;;) {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return turn >= steps.size() || turn % 2 == me; });
      if (turn >= steps.size()) return;
      const Step& step = steps[turn];
      // The thread reads first, so that it remembers the rows as they stand before the other writes.
      auto before = load_registry(by_rows);
      if (!before) failures.push_back("load failed");
      auto r = update_registry_row(by_rows, row_found_by(step.row), [&](RowEdit& e) {
        if (e.row) e.row->model = step.model;
      });
      if (!r) failures.push_back(r.error().message());
      ++turn;
      cv.notify_all();
    }
  };
  std::thread first(worker, 0), second(worker, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  for (const auto& step : steps)
    ASSERT_OK(update_registry(by_doc, [&](Registry& r) { r.find_mut(step.row)->model = step.model; }));
  EXPECT_EQ(stored(by_rows), stored(by_doc));
  auto got = load_registry(by_rows);
  ASSERT_OK(got);
  ASSERT_EQ(got->agents.size(), 3u);
  EXPECT_EQ(got->agents[0].model, "x");
  EXPECT_EQ(got->agents[1].model, "x");
  EXPECT_EQ(got->agents[2].model, "x");
}

// Writers in several processes, half changing one row through the row update
// and half through the whole document, each adding one to a count on that row:
// no update is lost, and each write raises the revision once.
TEST(UpdateRegistry, RowAndDocumentWritersInManyProcessesLoseNoUpdate) {
  ASSERT_OK(update_registry(reg(), [](Registry& r) {
    r.agents.push_back(entry("a", "11111111-aaaa-4aaa-8aaa-000000000001"));
    r.agents.push_back(entry("b", "22222222-bbbb-4bbb-8bbb-000000000002"));
    r.agents[1].extra = JsonBox(Json{{"n", 0}});
  }));
  const int64_t start = registry_store::read_versioned(reg())->revision;
  auto bump = [](RegistryEntry& row) {
    Json extra = row.extra.get();
    extra["n"] = extra.value("n", 0) + 1;
    row.extra = JsonBox(std::move(extra));
  };
  constexpr int kProcs = 6, kEach = 6;
  ASSERT_NO_FATAL_FAILURE(in_children(kProcs, kEach, [&](int p, int i) {
    return (p + i) % 2 == 0 ? bool(update_registry_row(reg(), row_found_by("b"),
                                                       [&](RowEdit& e) {
                                                         if (e.row) bump(*e.row);
                                                       }))
                            : bool(update_registry(reg(), [&](Registry& r) { bump(*r.find_mut("b")); }));
  }));
  auto after = load_registry(reg());
  ASSERT_OK(after);
  ASSERT_EQ(after->agents.size(), 2u);
  EXPECT_EQ(after->agents[1].extra.get().value("n", -1), kProcs * kEach);
  EXPECT_EQ(registry_store::read_versioned(reg())->revision, start + kProcs * kEach);
}

}  // namespace
}  // namespace jiv::state::inline store
