#include "registry/state/update.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::state {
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

TEST(UpdateRegistry, ConcurrentProcessesLoseNoUpdate) {
  ASSERT_TRUE(registry_store::read(reg()));
  constexpr int kProcs = 8, kEach = 5;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        auto r = update_registry_void(reg(), [&](Registry& reg) { reg.agents.push_back(entry(name, "sid-" + name)); });
        if (!r) _exit(10 + i);
      }
      _exit(0);
    }
    kids.push_back(child);
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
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
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(registry_store::read_versioned(reg())->revision, 0);
}

}  // namespace
}  // namespace jiv::state
