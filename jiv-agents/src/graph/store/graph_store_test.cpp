// The locked mutation, the verb frame and the single-row write against real
// graph.db files, with real processes contending for the graph lock and for
// SQLite's write lock.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/lock/lock_queue.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/schema.h"

namespace gs = jiv::graph_store;
namespace fs = std::filesystem;
using gs::Json;
using gs::Rows;
using namespace std::chrono_literals;
using jiv::Err;
using jiv::Result;

namespace {

using jiv::graph_test::graph;

Json J(const std::string& text) { return Json::parse(text); }

// Appends rows through the verb frame.
void seed(const Rows& rows) {
  gs::MutationStep step = [&](Rows& current) -> Result<gs::StepAnswer, gs::StoreError> {
    // New rows arrive complete, as node creation makes them.
    Rows fresh = rows;
    gs::apply_defaults(fresh, false);
    for (auto& r : fresh) current.push_back(std::move(r));
    return gs::StepAnswer::write;
  };
  auto out = gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, step);
  ASSERT_OK(out);
  ASSERT_TRUE(out->has_value()) << "no change written";
}

// The rows exactly as the tables hold them.
Rows stored() {
  auto conn = jiv::backlog::read_connection(graph());
  EXPECT_OK(conn);
  auto rows = jiv::backlog::export_rows(*conn);
  EXPECT_OK(rows);
  return *rows;
}

Json stored_row(const char* id) {
  for (auto& r : stored())
    if (gs::entry_id(r) == std::optional<std::string>(id)) return r;
  return nullptr;
}

std::string version() {
  auto v = jiv::backlog::version(graph());
  EXPECT_OK(v);
  return v ? *v : "";
}

// Runs `body` in a child process; returns its pid.
template <class F>
pid_t spawn(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 1;  // an escaping exception must end the child as a failure, never unwind into the test
    }
    _exit(code);
  }
  return pid;
}

// A one-shot handshake between a forked holder and the test: the child signals
// once it holds what it took; the parent waits for that (or for the child to
// give up, which closes the pipe and fails the wait instead of hanging).
struct Ready {
  int fd[2] = {-1, -1};
  Ready() {
    if (pipe(fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Ready() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void signal() {
    char c = 'x';
    (void)!write(fd[1], &c, 1);
  }
  bool wait() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
    char c;
    return fd[0] >= 0 && read(fd[0], &c, 1) == 1;
  }
};

int wait_for(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

gs::MutationStep set_field(std::string id, std::string key, Json value) {
  return [=](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
    Json* r = gs::find_row(rows, id);
    if (!r) return Err(gs::StoreError::refused("node " + id + " not found"));
    (*r)[key] = value;
    return gs::StepAnswer::write;
  };
}

}  // namespace

TEST(LockedMutation, WritesChecksVersionAndStampsTouched) {
  seed({J(R"({"id":"n-1","title":"First","priority":"p2"})"), J(R"({"id":"n-2","title":"Second"})")});
  Json one = stored_row("n-1");
  EXPECT_EQ(one["slug"], "first");
  EXPECT_FALSE(one.contains("touched_at"));  // a new row is not stamped

  auto rows = gs::read_rows(graph());
  ASSERT_TRUE(rows);
  gs::MutateRequest stale;
  stale.rows = *rows;
  stale.expected_version = "sqlite:not-the-version";
  std::string before = version();
  auto conflict = gs::locked_mutate_with_hook(graph(), stale, 5s);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, gs::StoreError::Kind::VersionConflict);
  EXPECT_EQ(version(), before);

  // Only a title change: no touch stamp; a priority change: stamped.
  ASSERT_TRUE(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-1", "title", "Renamed")));
  EXPECT_FALSE(stored_row("n-1").contains("touched_at"));
  ASSERT_TRUE(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-2", "priority", "p1")));
  EXPECT_TRUE(stored_row("n-2").contains("touched_at"));
  EXPECT_NE(version(), before);
}

TEST(LockedMutation, CompletionReleasesLockFields) {
  seed({J(R"({"id":"n-1","title":"Work","locked_by":"ses_a","locked_at":"2030-01-01T00:00:00+00:00"})")});
  ASSERT_TRUE(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr,
                              set_field("n-1", "completed_at", "2030-01-02T00:00:00+00:00")));
  Json r = stored_row("n-1");
  EXPECT_EQ(r["status"], "done");
  EXPECT_FALSE(r.contains("locked_by") && !r["locked_by"].is_null());
}

TEST(LockedMutation, DerivedBlockedIsNeverStored) {
  seed({J(R"({"id":"n-a","title":"Waits","blocked_by":["n-b"]})"), J(R"({"id":"n-b","title":"Blocker"})")});
  auto rows = gs::read_rows(graph());
  ASSERT_TRUE(rows);
  EXPECT_EQ(gs::find_row(*rows, "n-a")->at("status"), "blocked");  // derived on read
  // An unrelated edit of the blocked row must not write the derived status back.
  ASSERT_TRUE(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-a", "title", "Still waits")));
  EXPECT_EQ(stored_row("n-a")["status"], "ready");
  // Once the blocker is done the row reads as ready again.
  ASSERT_TRUE(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-b", "completion_note", "shipped")));
  ASSERT_TRUE(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr,
                              set_field("n-b", "completed_at", "2030-01-02T00:00:00+00:00")));
  rows = gs::read_rows(graph());
  ASSERT_TRUE(rows);
  EXPECT_EQ(gs::find_row(*rows, "n-a")->at("status"), "ready");
}

TEST(LockedMutation, CompletingTheOnlyLeafRollsUpInOneWrite) {
  seed({J(R"({"id":"n-top","title":"Top"})"), J(R"({"id":"n-mid","title":"Mid","parent":"n-top"})"),
        J(R"({"id":"n-leaf","title":"Leaf","parent":"n-mid"})")});
  std::string before = version();
  ASSERT_TRUE(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr,
                              set_field("n-leaf", "completed_at", "2030-01-02T00:00:00+00:00")));
  EXPECT_EQ(stored_row("n-leaf")["status"], "done");
  EXPECT_EQ(stored_row("n-mid")["status"], "done");
  EXPECT_EQ(stored_row("n-top")["status"], "done");
  EXPECT_NE(version(), before);
}

TEST(LockedMutation, StepWithoutChangeTakesNoLock) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  auto held = gs::BoundedLock::acquire(graph(), 1s);
  ASSERT_TRUE(held);
  int runs = 0;
  gs::MutationStep nothing = [&](Rows&) -> Result<gs::StepAnswer, gs::StoreError> {
    ++runs;
    return gs::StepAnswer::no_change;
  };
  auto out = gs::mutate_rows(graph(), 0ms, std::nullopt, nullptr, nothing);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(runs, 1);
}

// ---- the write connection kept between writes ----

// The title stored in the database file `db`, read without the graph's door.
std::string title_in(const fs::path& db, const char* id) {
  auto c = jiv::store_conn::open_read(db);
  if (!c) return "(" + c.error().message() + ")";
  auto t = c->query_text("SELECT title FROM nodes WHERE id = ?1", id);
  return t && *t ? **t : "(none)";
}

TEST(KeptConnection, ServesTheNextMutationYetSeesACommitMadeMeanwhile) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  // The seed left its write connection open: the next mutation reads and
  // writes through it and opens nothing.
  std::uint64_t opened = jiv::backlog::connections_opened();
  ASSERT_OK(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-1", "title", "Two")));
  EXPECT_EQ(jiv::backlog::connections_opened() - opened, 0u);
  EXPECT_EQ(stored_row("n-1")["title"], "Two");

  // Another process commits after the rows were read on the kept connection
  // and before the lock: the proof on that connection must see the commit, so
  // the first try is a version conflict and the retry steps on rows holding it.
  int steps = 0;
  gs::MutationStep step = [&](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
    if (++steps == 1) {
      pid_t pid = spawn([] {
        auto r = jiv::backlog::mutate_single_row(graph(), "rank", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
          (*gs::find_row(rs, "n-1"))["rank"] = 7.0;
          return true;
        });
        return r ? 0 : 1;
      });
      if (wait_for(pid) != 0) return Err(gs::StoreError::refused("the other writer failed"));
    }
    (*gs::find_row(rows, "n-1"))["title"] = "Three";
    return gs::StepAnswer::write;
  };
  opened = jiv::backlog::connections_opened();
  ASSERT_OK(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, step));
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(jiv::backlog::connections_opened() - opened, 0u) << "the conflict's retry goes on with the same connection";
  EXPECT_EQ(stored_row("n-1")["rank"], 7.0);
  EXPECT_EQ(stored_row("n-1")["title"], "Three");
}

TEST(KeptConnection, AReplacedStoreIsWrittenThroughAFreshConnectionAndLosesNothing) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  ASSERT_OK(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-1", "title", "Two")));
  // The store is moved aside with its -wal and -shm and a copy takes its name,
  // as a migration does, while this process keeps its connection open.
  fs::path db = jiv::backlog::database_path(graph());
  fs::path copy = db.string() + ".copy", parked = db.string() + ".parked";
  {
    auto c = jiv::store_conn::open_read(db);
    ASSERT_OK(c);
    ASSERT_OK(c->run("VACUUM INTO ?1", copy.string()));
  }
  for (const char* tail : {"", "-wal", "-shm"})
    if (fs::exists(db.string() + tail)) fs::rename(db.string() + tail, parked.string() + tail);
  fs::rename(copy, db);
  // Another process commits to the copy and keeps its connection open, so the
  // commit lives in the copy's -wal until that closes.
  Ready ready, done;
  pid_t pid = spawn([&] {
    auto r = jiv::backlog::mutate_single_row(graph(), "rank", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
      (*gs::find_row(rs, "n-1"))["rank"] = 7.0;
      return true;
    });
    ready.signal();
    done.wait();
    return r ? 0 : 1;
  });
  ASSERT_TRUE(ready.wait());
  std::uint64_t opened = jiv::backlog::connections_opened();
  ASSERT_OK(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-1", "title", "Three")));
  EXPECT_GE(jiv::backlog::connections_opened() - opened, 1u) << "the old connection was used on the new file";
  done.signal();
  EXPECT_EQ(wait_for(pid), 0);
  // The write went to the file the path names, on top of the other process's
  // commit still in that file's -wal...
  EXPECT_EQ(stored_row("n-1")["rank"], 7.0);
  EXPECT_EQ(stored_row("n-1")["title"], "Three");
  // ...and the moved store still holds what it held.
  EXPECT_EQ(title_in(parked, "n-1"), "Two");
}

TEST(KeptConnection, AMigrationFenceRaisedMeanwhileIsWaitedFor) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  fs::path db = jiv::backlog::database_path(graph());
  fs::path fence = jiv::backlog::state_root_of(graph()) / "db" / ".migrating";
  // The holder raises the fence, lets the mutation start, and only then looks
  // whether anything was written while it held the fence.
  Ready ready;
  pid_t pid = spawn([&] {
    fs::create_directories(fence.parent_path());
    std::ofstream(fence) << getpid() << "\n";
    ready.signal();
    std::this_thread::sleep_for(500ms);
    bool untouched = title_in(db, "n-1") == "One";
    fs::remove(fence);
    return untouched ? 0 : 1;
  });
  ASSERT_TRUE(ready.wait());
  ASSERT_OK(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-1", "title", "Two")));
  EXPECT_EQ(wait_for(pid), 0) << "written while the fence was up";
  EXPECT_EQ(stored_row("n-1")["title"], "Two");
}

TEST(KeptConnection, ASetUpFoundDueMeanwhileIsRunByAFreshOpen) {
  struct Case {
    const char* key;
    const char* stale;
  };
  seed({J(R"({"id":"n-1","title":"One"})")});
  for (auto c : {Case{"open_setup_version", "1"}, Case{"open_fastpath_v1", "1"}}) {
    SCOPED_TRACE(c.key);
    // Another connection marks a set-up step as not done, as an older build's
    // database reads; the next mutation must not go on without it.
    {
      auto raw = jiv::store_conn::open_write(jiv::backlog::database_path(graph()));
      ASSERT_OK(raw);
      ASSERT_OK(raw->run("UPDATE graph_meta SET value = ?1 WHERE key = ?2", c.stale, c.key));
    }
    std::uint64_t opened = jiv::backlog::connections_opened();
    ASSERT_OK(gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-1", "title", c.key)));
    EXPECT_GE(jiv::backlog::connections_opened() - opened, 1u);
    auto raw = jiv::store_conn::open_read(jiv::backlog::database_path(graph()));
    ASSERT_OK(raw);
    auto v = raw->query_text("SELECT value FROM graph_meta WHERE key = ?1", c.key);
    ASSERT_OK(v);
    EXPECT_EQ(v->value_or(""), "2");
    EXPECT_EQ(stored_row("n-1")["title"], c.key);
  }
}

TEST(LockedMutation, GatesAndHookRefuseWithNothingWritten) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  std::string before = version();
  auto big = gs::mutate_rows(graph(), 5s, std::nullopt, nullptr, set_field("n-1", "details", std::string(5001, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, gs::StoreError::Kind::Refused);
  gs::Hook refuse = [](const Rows&) -> Result<void, gs::StoreError> {
    return Err(gs::StoreError::refused("hook says no"));
  };
  auto hooked = gs::mutate_rows(graph(), 5s, std::nullopt, &refuse, set_field("n-1", "title", "Two"));
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().message(), "hook says no");
  EXPECT_EQ(version(), before);
}

TEST(GraphLock, OnePathWhateverTheSpelling) {
  fs::path a = graph();
  fs::path b = jiv::backlog::anchor_path(graph());
  fs::path c = a.parent_path() / "." / "graph.json";
  EXPECT_EQ(gs::graph_lock_path(a), gs::graph_lock_path(b));
  EXPECT_EQ(gs::graph_lock_path(a), gs::graph_lock_path(c));
  EXPECT_EQ(gs::graph_lock_path(a).filename(), "graph.json.lock");
}

TEST(GraphLock, SaysWhichAnchorItLockedAndSeesTheDatabaseMoveBetweenLocks) {
  // Each spelling of a root's backlog, with the database where the root keeps
  // it, then moved to the other place: the lock names the anchor of the
  // database as it stands at each acquire, and locks beside that anchor.
  const fs::path root = jiv::testing::tree() / "moving-root";
  struct Case {
    const char* what;
    fs::path given;
  };
  const Case cases[] = {
      {"the new place's anchor", root / "db/graph.json"},
      {"the new place's database", root / "db/graph.db"},
      {"the legacy anchor", root / "graph.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root / "db");
    std::ofstream(root / "graph.db") << "";
    fs::path was;
    for (const fs::path& db : {root / "graph.db", root / "db/graph.db", root / "graph.db"}) {
      if (!was.empty()) fs::rename(was, db);
      was = db;
      fs::path expected = fs::path(db).replace_extension("json");
      auto held = gs::BoundedLock::acquire(c.given, 1s);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_EQ(held->anchor(), expected);
      EXPECT_EQ(held->anchor(), jiv::backlog::anchor_path(c.given));
      EXPECT_EQ(held->lock_path(), fs::weakly_canonical(expected).native() + ".lock");
    }
  }
  // A store that is no backlog anchor has none.
  auto other = gs::BoundedLock::acquire(root / "other.json", 1s);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->anchor().empty());
}

TEST(GraphLock, LiveHolderEndsInStayedBusyWithNothingWritten) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  Ready ready;
  pid_t holder = spawn([&] {
    auto l = gs::BoundedLock::acquire(graph(), 5s);
    if (!l) return 3;
    ready.signal();
    std::this_thread::sleep_for(3s);
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  std::string before = version();
  auto rows = gs::read_rows(graph());
  ASSERT_TRUE(rows);
  (*gs::find_row(*rows, "n-1"))["title"] = "Changed";
  gs::MutateRequest req;
  req.rows = *rows;
  req.expected_version = before;
  auto out = gs::locked_mutate_with_hook(graph(), req, 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, gs::StoreError::Kind::LockBusy);
  std::string msg = out.error().message();
  EXPECT_NE(msg.find("stayed busy past the 300ms deadline; recorded holder pid " + std::to_string(holder) + ", held "),
            std::string::npos)
      << msg;
  EXPECT_EQ(version(), before);
  EXPECT_EQ(stored_row("n-1")["title"], "One");
  kill(holder, SIGKILL);
  wait_for(holder);
}

TEST(GraphLock, DeadHolderIsTakenOver) {
  // A writer killed while it held the lock: its flock dies with it and its
  // holder record and ticket stay behind.
  Ready ready;
  pid_t writer = spawn([&] {
    auto l = gs::BoundedLock::acquire(graph(), 5s);
    if (!l) return 3;
    ready.signal();
    pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  kill(writer, SIGKILL);
  wait_for(writer);
  fs::path lock = gs::graph_lock_path(graph());
  EXPECT_NE(jiv::testing::read_file(lock).find("\"pid\":" + std::to_string(writer)), std::string::npos);
  // Taken at the first attempt: a zero deadline allows no wait.
  auto l = gs::BoundedLock::acquire(graph(), 0s);
  ASSERT_OK(l);
  EXPECT_NE(jiv::testing::read_file(lock).find("\"pid\":" + std::to_string(getpid())), std::string::npos);
  // The dead writer's ticket was swept by the queue check.
  for (const auto& e : fs::directory_iterator(jiv::lock_queue::queue_dir(lock)))
    EXPECT_EQ(jiv::lock_queue::ticket_pid(e.path().filename().string()), std::optional<std::uint64_t>(getpid()));
}

TEST(GraphLock, DeadRecordIsReportedWhenTheLockIsHeld) {
  fs::path lock = gs::graph_lock_path(graph());
  Ready ready;
  pid_t holder = spawn([&] {
    auto l = gs::BoundedLock::acquire(graph(), 5s);
    if (!l) return 3;
    // Overwrite the record with one naming pid 0, as a crashed writer leaves it.
    std::ofstream(lock, std::ios::trunc) << "{\"pid\":0,\"acquired_at\":\"2025-01-31T09:15:02.123456+00:00\"}\n";
    ready.signal();
    std::this_thread::sleep_for(3s);
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  auto l = gs::BoundedLock::acquire(graph(), 100ms);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("holder record pid 0 is dead (a crashed writer), held "), std::string::npos)
      << l.error().message();
  kill(holder, SIGKILL);
  wait_for(holder);
}

TEST(Concurrency, ManyProcessesLoseNoChange) {
  constexpr int kProcs = 6, kEach = 4;
  Rows rows;
  for (int p = 0; p < kProcs; ++p)
    rows.push_back(
        Json{{"id", "n-" + std::to_string(100 + p)}, {"title", "Node " + std::to_string(p)}, {"tags", Json::array()}});
  seed(rows);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    kids.push_back(spawn([p] {
      std::string id = "n-" + std::to_string(100 + p);
      for (int i = 0; i < kEach; ++i) {
        // A locked mutation adds a tag...
        gs::MutationStep tag = [&](Rows& rs) -> Result<gs::StepAnswer, gs::StoreError> {
          (*gs::find_row(rs, id))["tags"].push_back("t" + std::to_string(i));
          return gs::StepAnswer::write;
        };
        if (auto ok = gs::mutate_rows(graph(), 30s, std::nullopt, nullptr, tag); !ok) {
          std::fprintf(stderr, "frame: %s\n", ok.error().message().c_str());
          return 10 + i;
        }
        // ...and a single-row write counts.
        auto one =
            jiv::backlog::mutate_single_row(graph(), "rank", [&](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
              Json* r = gs::find_row(rs, id);
              (*r)["rank"] = static_cast<double>(i + 1);
              return true;
            });
        if (!one) {
          std::fprintf(stderr, "single-row: %s\n", one.error().message().c_str());
          return 20 + i;
        }
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(wait_for(k), 0);
  for (int p = 0; p < kProcs; ++p) {
    Json r = stored_row(("n-" + std::to_string(100 + p)).c_str());
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["tags"].size(), static_cast<size_t>(kEach)) << r.dump();
    EXPECT_EQ(r["rank"], static_cast<double>(kEach));
  }
}

TEST(SingleRowWrite, AppliesTheSameGates) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  std::string before = version();
  auto r = jiv::backlog::mutate_single_row(graph(), "rank", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
    (*gs::find_row(rs, "n-1"))["details"] = std::string(5001, 'y');
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("prose budget exceeded on n-1", 0), 0u) << r.error().message();
  auto blank = jiv::backlog::mutate_single_row(graph(), "rank", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
    (*gs::find_row(rs, "n-1"))["title"] = " ";
    return true;
  });
  ASSERT_FALSE(blank);
  EXPECT_EQ(version(), before);
}

TEST(SingleRowWrite, StampsVersionAfterRecompute) {
  seed({J(R"({"id":"n-p","title":"Parent"})"), J(R"({"id":"n-c","title":"Child","parent":"n-p"})")});
  // The version the write must stamp: its rows with the recomputed status folded in.
  Rows expected = stored();
  (*gs::find_row(expected, "n-c"))["completed_at"] = "2030-01-01T00:00:00+00:00";
  Rows unrecomputed = expected;
  (*gs::find_row(expected, "n-c"))["status"] = "done";
  (*gs::find_row(expected, "n-p"))["status"] = "done";
  auto r =
      jiv::backlog::mutate_single_row(graph(), "backlog_done", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
        (*gs::find_row(rs, "n-c"))["completed_at"] = "2030-01-01T00:00:00+00:00";
        return true;
      });
  ASSERT_OK(r);
  EXPECT_EQ(stored_row("n-p")["status"], "done");
  EXPECT_EQ(version(), jiv::backlog::content_version(expected));
  EXPECT_NE(version(), jiv::backlog::content_version(unrecomputed));
  // A whole-document writer that read before a single-row commit is refused, not overwriting.
  auto rows = gs::read_rows(graph());
  ASSERT_TRUE(rows);
  gs::MutateRequest req;
  req.rows = *rows;
  req.expected_version = version();
  (*gs::find_row(req.rows, "n-p"))["title"] = "Stale copy";
  ASSERT_TRUE(jiv::backlog::mutate_single_row(graph(), "rank", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
    (*gs::find_row(rs, "n-c"))["rank"] = 2.0;
    return true;
  }));
  auto out = gs::locked_mutate_with_hook(graph(), req, 5s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, gs::StoreError::Kind::VersionConflict);
  EXPECT_EQ(stored_row("n-c")["rank"], 2.0);
}

TEST(SingleRowWrite, BusyStoreEndsInRefusalWithoutGateEvent) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  fs::path journal = *jiv::paths::space_dir_opt(fs::current_path()) / "events.jsonl";
  auto gate_events = [&]() -> std::int64_t {
    auto store = jiv::event_store::try_store_path(journal);
    if (!store || !fs::exists(*store)) return 0;
    auto conn = jiv::store_conn::open_read(*store);
    if (!conn) return -1;
    auto n = conn->query_int("SELECT COUNT(*) FROM events WHERE type = 'graph_write_gate'");
    return n && *n ? **n : -1;
  };
  ASSERT_TRUE(jiv::backlog::mutate_single_row(graph(), "rank", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
    (*gs::find_row(rs, "n-1"))["rank"] = 1.0;
    return true;
  }));
  std::int64_t events = gate_events();
  ASSERT_EQ(events, 1);
  Ready ready;
  pid_t holder = spawn([&] {
    auto conn = jiv::backlog::open(graph());
    if (!conn || !conn->exec("BEGIN IMMEDIATE")) return 3;
    ready.signal();
    std::this_thread::sleep_for(20s);
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  std::string before = version();
  auto r = jiv::backlog::mutate_single_row(graph(), "rank", [](Rows& rs) -> Result<bool, jiv::backlog::DbError> {
    (*gs::find_row(rs, "n-1"))["rank"] = 5.0;
    return true;
  });
  kill(holder, SIGKILL);
  wait_for(holder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("graph write refused: the store was busy after 3 attempts over ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(gate_events(), events);  // no new gate event
  EXPECT_EQ(version(), before);
}
