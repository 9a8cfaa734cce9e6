#include "registry/state/registry_store.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "journal/events/events.h"
#include "registry/state/decode.h"
#include "registry/state/internal/stored_row.h"
#include "registry/state/registry_read.h"
#include "registry/state/store_reset.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_store {
namespace {

// Two live codex rows, "a" and "b", each with its own session.
void add_two_live_rows(state::Registry& r) {
  for (const char* n : {"a", "b"}) {
    state::RegistryEntry e;
    e.name = n;
    e.cwd = "/w";
    e.harness = "codex";
    e.harness_session_id = std::string("s-") + n;
    e.status = state::AgentStatus::Live;
    r.agents.push_back(e);
  }
}

namespace fs = std::filesystem;

fs::path home() { return testing::tree() / "home/.jiv/agents"; }
fs::path reg() { return home() / "registry.json"; }

Json row(const std::string& name, const std::string& sid) {
  return Json{{"name", name}, {"cwd", "/w"}, {"harness", "codex"}, {"harness_session_id", sid}, {"status", "live"}};
}

TEST(RegistryStore, FreshHomeImportsTheDefaultDocumentAndFencesThePath) {
  auto v = read_versioned(reg());
  ASSERT_OK(v);
  EXPECT_EQ(v->revision, 0);
  EXPECT_EQ(json_text::compact_dumps(v->document), R"({"schema_version":40,"agents":[]})");
  EXPECT_TRUE(fs::exists(testing::tree() / "home/.jiv/db/graph.db"));
  ASSERT_TRUE(fs::is_directory(reg()));
  auto note = json_text::parse(testing::read_file(reg() / "migration.json"));
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["storage"], "graph.db");
  EXPECT_EQ((*note)["source"], (home() / "registry-snapshots/legacy.registry.json").string());
  EXPECT_EQ(testing::read_file(home() / "registry-snapshots/legacy.registry.json"),
            R"({"schema_version":40,"agents":[]})");
}

TEST(RegistryStore, LegacyFileImportedOnceAndStrayFileMovedAside) {
  testing::write_file(reg(), R"({"schema_version":40,"entries":[)" + json_text::compact_dumps(row("a", "s1")) + "]}");
  testing::write_file(home() / "rm_tombstones.json", R"([{"session_id":""}])");
  auto doc = read(reg());
  ASSERT_OK(doc);
  ASSERT_EQ((*doc)["agents"].size(), 1u);
  EXPECT_FALSE(doc->contains("entries"));
  EXPECT_EQ((*doc)["agents"][0]["name"], "a");
  ASSERT_TRUE(fs::is_directory(reg()));
  std::string legacy = testing::read_file(home() / "registry-snapshots/legacy.registry.json");
  EXPECT_NE(legacy.find("\"entries\""), std::string::npos);

  // An old program writes the file again: moved aside, fence back, rows unchanged.
  fs::remove_all(reg());
  testing::write_file(reg(), R"({"schema_version":40,"agents":[]})");
  auto again = read_versioned(reg());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->document["agents"].size(), 1u);
  EXPECT_EQ(again->revision, 0);
  EXPECT_TRUE(fs::is_directory(reg()));
  EXPECT_TRUE(fs::exists(reg() / "migration.json"));
  int strays = 0;
  for (auto& e : fs::directory_iterator(home() / "registry-snapshots"))
    if (e.path().filename().string().rfind("stray.registry.json.", 0) == 0) ++strays;
  EXPECT_EQ(strays, 1);
}

TEST(RegistryStore, TombstonesDropLegacyRowsUnderAgentsOnly) {
  Json r = row("gone", "");
  r["codex_session_id"] = "X";
  testing::write_file(reg(),
                      json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", {r, row("kept", "s2")}}}));
  testing::write_file(home() / "rm_tombstones.json", R"([{"session_id":"X"},{"session_id":""}])");
  auto doc = read(reg());
  ASSERT_OK(doc);
  ASSERT_EQ((*doc)["agents"].size(), 1u);
  EXPECT_EQ((*doc)["agents"][0]["name"], "kept");
}

TEST(RegistryStore, InterruptedRetirementResumesFromTheFence) {
  // The fence was published under its temporary name and the legacy file removed.
  fs::create_directories(home() / ".registry.json.table-fence");
  testing::write_file(home() / "registry-snapshots/legacy.registry.json",
                      json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", {row("a", "s1")}}}));
  testing::write_file(
      home() / ".registry.json.table-fence/migration.json",
      json_text::compact_dumps(Json{{"storage", "graph.db"},
                                    {"source", (home() / "registry-snapshots/legacy.registry.json").string()},
                                    {"remedy", "upgrade jiv to read the registry table"}}));
  auto doc = read(reg());
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["agents"].size(), 1u);
  EXPECT_TRUE(fs::is_directory(reg()));
}

TEST(RegistryStore, RetirementRefusals) {
  testing::write_file(reg(), "[1]");
  auto r = read(reg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "registry invariant violation: registry store " + reg().string() + ": registry is not an object");
  testing::write_file(reg(), "{\"schema_version\":40}");
  testing::write_file(home() / "registry-snapshots/legacy.registry.json", "{}");
  r = read(reg());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("legacy snapshot already exists without a published migration fence"),
            std::string::npos);
  // Nothing was imported: the tables stay empty and the file is still there.
  EXPECT_TRUE(fs::is_regular_file(reg()));
}

TEST(RegistryStore, CommitStoresBumpsAndSkipsUnchangedContent) {
  auto w = begin(reg());
  ASSERT_OK(w);
  Json next = w->document();
  next["agents"].push_back(Json{{"name", "nosession"}, {"cwd", "/w"}});
  auto c = std::move(*w).commit(next);
  ASSERT_OK(c);
  EXPECT_TRUE(*c);
  auto v = read_versioned(reg());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->revision, 1);
  ASSERT_TRUE(v->document["agents"][0].contains("jiv_id"));  // minted at save
  // Only writer_rev differs: nothing stored, revision unchanged.
  auto w2 = begin(reg());
  ASSERT_TRUE(w2);
  Json same = w2->document();
  same["writer_rev"] = "someone-else";
  auto c2 = std::move(*w2).commit(same);
  ASSERT_TRUE(c2);
  EXPECT_FALSE(*c2);
  EXPECT_EQ(read_versioned(reg())->revision, 1);
}

TEST(RegistryStore, SaveRulesForIdentities) {
  auto conn = open(reg());
  ASSERT_OK(conn);
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE"));
  Json codex =
      Json{{"name", "c"}, {"cwd", "/w"}, {"harness", "codex"}, {"harness_session_id", ""}, {"codex_session_id", "cx"}};
  Json gem = Json{{"name", "g"}, {"cwd", "/w"}, {"provider", "gemini"}, {"gemini_session_id", "gx"}};
  Json nullh =
      Json{{"name", "n"}, {"cwd", "/w"}, {"harness", nullptr}, {"provider", "gemini"}, {"gemini_session_id", "gy"}};
  auto s = save_document(*conn, reg(), Json{{"schema_version", 40}, {"agents", {codex, gem, nullh}}});
  ASSERT_OK(s);
  auto ids = conn->prepare("SELECT identity FROM registry ORDER BY ordinal");
  ASSERT_TRUE(ids);
  std::vector<std::string> got;
  while (*ids->step()) got.push_back(ids->col_text(0));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "session:codex:cx");
  EXPECT_EQ(got[1], "session:gemini:gx");
  EXPECT_EQ(got[2].rfind("jiv:", 0), 0u);
  auto doc = load_document(*conn, reg());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["agents"][0]["harness_session_id"], "cx");
  // Duplicate identity and bad versions fail without touching the stored rows.
  auto dup = save_document(*conn, reg(), Json{{"schema_version", 40}, {"agents", {row("a", "s"), row("b", "s")}}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate registry identity session:codex:s"), std::string::npos);
  auto zero = save_document(*conn, reg(), Json{{"schema_version", 0}, {"agents", Json::array()}});
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().message().find("registry has no positive schema_version"), std::string::npos);
  auto missing = save_document(*conn, reg(), Json{{"agents", Json::array()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StateError::Kind::Json);
  EXPECT_NE(missing.error().message().find("schema_version"), std::string::npos);
}

TEST(RegistryStore, RowsComeInOrdinalOrderWhateverOrderTheTableHoldsThem) {
  // Each case puts rows a, b, c into the table in the order given, with the
  // ordinals given, as another writer or a hand repair may have left them.
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, int64_t>> table;  // name and ordinal, in table order
  };
  const std::vector<Case> cases = {
      {"in order", {{"a", 0}, {"b", 1}, {"c", 2}}},           {"reversed", {{"c", 2}, {"b", 1}, {"a", 0}}},
      {"last moved first", {{"c", 2}, {"a", 0}, {"b", 1}}},   {"middle last", {{"a", 0}, {"c", 2}, {"b", 1}}},
      {"ordinals with gaps", {{"b", 7}, {"c", 9}, {"a", 3}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path r = testing::tree() / ("h" + std::to_string(n++)) / ".jiv/agents/registry.json";
    ASSERT_OK(read(r));
    {
      auto conn = open(r);
      ASSERT_OK(conn);
      ASSERT_TRUE(conn->exec("DELETE FROM registry"));
      auto ins = conn->prepare("INSERT INTO registry(identity,ordinal,payload) VALUES (?1,?2,?3)");
      ASSERT_TRUE(ins);
      for (const auto& [name, ordinal] : c.table) {
        Json one = row(name, std::string("s") + name);
        one["jiv_id"] = std::string("11111111-2222-4333-8444-00000000000") + name;
        one["cwd"] = "/w/" + std::to_string(n);  // texts no earlier case left remembered
        ins->reset();
        ins->bind(1, std::string("session:codex:s") + name).bind(2, ordinal).bind(3, json_text::compact_dumps(one));
        ASSERT_TRUE(ins->run());
      }
    }
    auto names_of = [](const Json& doc) {
      std::vector<std::string> out;
      for (const auto& a : doc["agents"]) out.push_back(a["name"].get<std::string>());
      return out;
    };
    const std::vector<std::string> abc = {"a", "b", "c"};
    // Read twice: the second read finds every text remembered.
    for (int pass = 0; pass < 2; ++pass) {
      auto doc = read(r);
      ASSERT_OK(doc);
      EXPECT_EQ(names_of(*doc), abc) << "pass " << pass;
    }
    // A row write keeps every row in its place, and so does one that moves a
    // row to another identity (its row goes last in the table).
    ASSERT_OK(state::update_registry_row(r, state::row_found_by("b"), [](state::RowEdit& e) {
      if (e.row) e.row->model = "changed";
    }));
    ASSERT_OK(state::update_registry_row(r, state::row_found_by("a"), [](state::RowEdit& e) {
      if (e.row) e.row->harness_session_id = "s-moved";
    }));
    for (int pass = 0; pass < 2; ++pass) {
      auto after = read(r);
      ASSERT_OK(after);
      EXPECT_EQ(names_of(*after), abc) << "pass " << pass;
      EXPECT_EQ((*after)["agents"][0]["harness_session_id"], "s-moved");
      EXPECT_EQ((*after)["agents"][1]["model"], "changed");
    }
  }
}

TEST(RegistryStore, SameContentRules) {
  EXPECT_TRUE(same_content(Json{{"a", 1}, {"b", 2}, {"writer_rev", "x"}}, Json{{"b", 2}, {"a", 1}}));
  EXPECT_FALSE(same_content(Json{{"a", 1}}, Json{{"a", 1.0}}));
  EXPECT_FALSE(same_content(Json{{"a", Json::array({1, 2})}}, Json{{"a", Json::array({2, 1})}}));
  Json o = Json{{"a", 1}, {"agents", 2}, {"c", 3}, {"d", 4}};
  ASSERT_TRUE(swap_remove(o, "agents"));
  EXPECT_EQ(json_text::compact_dumps(o), R"({"a":1,"d":4,"c":3})");
}

// Rows written under the retired role words are read under today's names by
// both the document loader and the text reader; a value already under the new
// name wins over the old one.
TEST(RegistryStore, RetiredRoleKeysAreReadUnderTodaysNames) {
  Json old = row("a", "s1");
  old["crown_id"] = "c1";
  Json both = row("b", "s2");
  both["crown_lane"] = "old";
  both["role_lane"] = "new";
  testing::write_file(reg(), R"({"schema_version":40,"agents":[)" + json_text::compact_dumps(old) + "," +
                                 json_text::compact_dumps(both) + "]}");
  auto doc = read(reg());
  ASSERT_OK(doc);
  const Json& agents = (*doc)["agents"];
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_FALSE(agents[0].contains("crown_id"));
  EXPECT_EQ(agents[0].value("role_id", ""), "c1");
  EXPECT_FALSE(agents[1].contains("crown_lane"));
  EXPECT_EQ(agents[1].value("role_lane", ""), "new");
  auto text = registry_read::registry_text(reg());
  ASSERT_OK(text);
  EXPECT_EQ(text->find("crown_"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("role_id":"c1")"), std::string::npos) << *text;
}

TEST(RegistryStore, ReadOnlyTextNeverCreatesAnything) {
  // Legacy file, no database: the file is read as it is.
  testing::write_file(reg(), "{\"schema_version\":40,\"agents\":[]} ");
  EXPECT_FALSE(registry_read::table_owns(reg()));
  auto t = registry_read::registry_text(reg());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "{\"schema_version\":40,\"agents\":[]} ");
  EXPECT_FALSE(fs::exists(testing::tree() / "home/.jiv/db/graph.db"));
  ASSERT_TRUE(read(reg()));
  EXPECT_TRUE(registry_read::table_owns(reg()));
  auto t2 = registry_read::registry_text(reg());
  ASSERT_OK(t2);
  EXPECT_EQ(*t2, R"({"schema_version":40,"agents":[]})");
  // A directory named otherwise is read from the tables; a missing database fails.
  fs::path other = testing::tree() / "elsewhere/agents/notreg.json";
  fs::create_directories(other);
  EXPECT_TRUE(registry_read::table_owns(other));
  EXPECT_FALSE(registry_read::registry_text(other));
}

// A registry path that holds a FIFO or a link to a device is refused with the
// file's own error instead of blocking or reading without end; nothing is
// imported, snapshotted or moved.
TEST(RegistryStore, ARegistryThatIsNotARegularFileIsRefusedUntouched) {
  struct Case {
    const char* what;
    std::function<void()> make;
    fs::file_type left;
  };
  const Case cases[] = {
      {"fifo", [] { ASSERT_EQ(::mkfifo(reg().c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link to /dev/zero", [] { fs::create_symlink("/dev/zero", reg()); }, fs::file_type::character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(testing::tree() / "home/.jiv");
    fs::create_directories(home());
    c.make();
    auto r = read(reg());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(reg().string() + ": is not a regular file"), std::string::npos)
        << r.error().message();
    auto text = registry_read::registry_text(reg());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), reg().string() + ": is not a regular file");
    EXPECT_EQ(fs::status(reg()).type(), c.left);
    EXPECT_FALSE(fs::exists(home() / "registry-snapshots"));
  }
}

TEST(RegistryStore, KilledWriterLeavesThePreviousDocument) {
  ASSERT_TRUE(read(reg()));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A writer as begin() makes one: the graph lock, then an IMMEDIATE
    // transaction in which the rows are already replaced, killed before COMMIT.
    auto lock =
        graph_store::BoundedLock::acquire(testing::tree() / "home/.jiv/db/graph.json", std::chrono::seconds(10));
    if (!lock) _exit(3);
    auto conn = open(reg());
    if (!conn || !conn->exec("BEGIN IMMEDIATE")) _exit(4);
    auto doc = load_document(*conn, reg());
    if (!doc) _exit(5);
    (*doc)["agents"].push_back(row("half", "h1"));
    if (!save_document(*conn, reg(), *doc)) _exit(6);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(7);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  int st;
  waitpid(child, &st, 0);
  auto v = read_versioned(reg());
  ASSERT_OK(v);
  EXPECT_EQ(v->revision, 0);
  EXPECT_TRUE(v->document["agents"].empty());
  // The dead holder's lock is gone: one attempt with no wait takes it, and the
  // next writer gets in.
  {
    auto free_now =
        graph_store::BoundedLock::acquire(testing::tree() / "home/.jiv/db/graph.json", std::chrono::seconds(0));
    ASSERT_OK(free_now);
  }
  auto w = begin(reg());
  ASSERT_OK(w);
}

// Rows a and b written, then a write that keeps a snapshot of both, then the
// store's files lost: the store comes back without the rows the snapshot holds.
void lose_store_after_snapshot(const fs::path& db) {
  auto w = begin(reg());
  ASSERT_OK(w);
  ASSERT_OK(std::move(*w).commit(Json{{"schema_version", 40}, {"agents", {row("a", "s-a"), row("b", "s-b")}}}));
  auto w2 = begin(reg());
  ASSERT_OK(w2);
  ASSERT_OK(std::move(*w2).commit(Json{{"schema_version", 40}, {"agents", {row("a", "s-a")}}}));
  for (const char* tail : {"", "-wal", "-shm"}) fs::remove(db.string() + tail);
}

// The reset mark of a store that came back without its rows: a write through
// the update transaction that brings back only some of them keeps it, one that
// brings back all of them ends it; the revision moves as for any write.
TEST(RegistryStore, AResetMarkLastsUntilAnUpdateBringsEveryRowBack) {
  fs::path db = testing::tree() / "home/.jiv/db/graph.db";
  ASSERT_NO_FATAL_FAILURE(lose_store_after_snapshot(db));

  auto mark = [&] {
    auto c = store_conn::open_read(db);
    return c ? reset_mark(*c) : std::nullopt;
  };
  ASSERT_OK(read(reg()));
  auto first = mark();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["missing"], Json::array({"session:s-a", "session:s-b"}));
  EXPECT_EQ((*first)["snapshot_rows"], 2);
  EXPECT_EQ((*first)["rows"], 0);

  auto put_back = [&](std::vector<std::string> names) {
    return state::update_registry(reg(), [&](state::Registry& r) {
      for (const auto& n : names) {
        state::RegistryEntry e;
        e.name = n;
        e.cwd = "/w";
        e.harness = "codex";
        e.harness_session_id = "s-" + n;
        e.status = state::AgentStatus::Live;
        r.agents.push_back(e);
      }
    });
  };
  ASSERT_OK(put_back({"a"}));
  EXPECT_TRUE(mark());
  ASSERT_OK(put_back({"b"}));
  EXPECT_FALSE(mark());
  auto v = read_versioned(reg());
  ASSERT_OK(v);
  EXPECT_EQ(v->revision, 2);
  EXPECT_EQ(v->document["agents"].size(), 2u);
}

// A store that came up without its rows says so on every read and write, those
// on the thread's kept connection as much as the first one, and stops once the
// rows are back.
TEST(RegistryStore, EveryLeaseOfAResetStoreLeavesItsNoteUntilTheRowsAreBack) {
  fs::path db = testing::tree() / "home/.jiv/db/graph.db";
  ASSERT_NO_FATAL_FAILURE(lose_store_after_snapshot(db));
  (void)take_reset_note();

  std::optional<std::string> first;
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(read(reg()));
    auto note = take_reset_note();
    ASSERT_TRUE(note) << i;
    EXPECT_NE(note->find("came up without 2 of the 2 rows"), std::string::npos) << *note;
    if (i == 0) first = note;
    EXPECT_EQ(note, first) << i;
  }
  auto v = read_versioned(reg());
  ASSERT_OK(v);
  EXPECT_EQ(v->reset_warning, first);
  (void)take_reset_note();

  ASSERT_OK(state::update_registry(reg(), add_two_live_rows));
  EXPECT_EQ(take_reset_note(), first);  // the write's own lease still saw the mark
  ASSERT_OK(read(reg()));
  EXPECT_EQ(take_reset_note(), std::nullopt);
}

// The agents journal shows which sessions had rows: a store that comes up
// without them, whether its tables were lost or it is new in a home whose
// journal holds them, keeps the journal's reset mark and journals the reset once.
TEST(RegistryStore, AStoreThatComesUpWithoutRowsTheJournalShowsHeldIsAReset) {
  struct Case {
    const char* what;
    bool tables_lost;                  // the store held the registry, then graph.db went
    bool removed_b;                    // the journal shows b's row removed
    bool legacy_has_a;                 // a legacy registry file holds a's row
    std::vector<std::string> missing;  // empty: no reset
  } cases[] = {
      {"new store in a home whose journal holds rows", false, false, false, {"session:s-a", "session:s-b"}},
      {"new store, one of them removed", false, true, false, {"session:s-a"}},
      {"new store from a legacy file that holds the rest", false, true, true, {}},
      {"lost store whose snapshot holds no rows", true, false, false, {"session:s-a", "session:s-b"}},
  };
  fs::path db = testing::tree() / "home/.jiv/db/graph.db";
  for (const auto& c : cases) {
    fs::remove_all(testing::tree() / "home/.jiv");
    if (c.tables_lost) {
      // The first write's snapshot is of the empty store it started from.
      auto w = begin(reg());
      ASSERT_OK(w);
      ASSERT_OK(std::move(*w).commit(Json{{"schema_version", 40}, {"agents", {row("a", "s-a"), row("b", "s-b")}}}));
      for (const char* tail : {"", "-wal", "-shm"}) fs::remove(db.string() + tail);
    }
    if (c.legacy_has_a)
      testing::write_file(reg(), json_text::compact_dumps(Json{{"schema_version", 40}, {"agents", {row("a", "s-a")}}}));
    events::EventEmitter emitter(home() / "events.jsonl", "daemon");
    for (const char* sid : {"s-a", "s-b"})
      ASSERT_TRUE(emitter.emit("agent_spawned", Json{{"name", sid}, {"harness_session_id", sid}})) << c.what;
    if (c.removed_b) {
      ASSERT_TRUE(emitter.emit("registry_row_removed", Json{{"harness_session_id", "s-b"}}));
    }

    auto v = read_versioned(reg());
    ASSERT_OK(v);
    auto conn = store_conn::open_read(db);
    ASSERT_OK(conn);
    auto mark = reset_mark(*conn);
    auto resets = [&]() -> int64_t {
      auto journal = store_conn::open_read(home() / "events.db");
      if (!journal) return -1;
      auto n = journal->query_int("SELECT count(*) FROM events WHERE type = 'integrity_warning'");
      return n && *n ? **n : -1;
    };
    if (c.missing.empty()) {
      EXPECT_FALSE(mark) << c.what;
      EXPECT_FALSE(v->reset_warning) << c.what;
      EXPECT_EQ(resets(), 0) << c.what;
      continue;
    }
    ASSERT_TRUE(mark) << c.what;
    EXPECT_EQ((*mark)["missing"], Json(c.missing)) << c.what;
    EXPECT_EQ((*mark)["journal"], (home() / "events.db").string()) << c.what;
    EXPECT_EQ((*mark)["rows"], 0) << c.what;
    EXPECT_FALSE(mark->contains("snapshot")) << c.what;
    ASSERT_TRUE(v->reset_warning) << c.what;
    EXPECT_EQ(v->reset_warning->rfind("jiv agents: registry store " + db.string() + " came up without " +
                                          std::to_string(c.missing.size()) + " of the ",
                                      0),
              0u)
        << *v->reset_warning;
    EXPECT_EQ(resets(), 1) << c.what;
    ASSERT_OK(read(reg()));  // a second reader journals nothing more
    EXPECT_EQ(resets(), 1) << c.what;
  }
}

// A written form is reused for a row only when encoding the row again would
// print the same: a signed and an unsigned integer of one value print alike, a
// float, another value or another member order does not.
// A thread keeps its store connection from one write to the next, and asks it
// whether the store is still ready inside the next write's own transaction. A
// store changed in place in between, by another connection, is written as a
// connection opened afresh writes it: the same answer, rows, revision, reset
// mark and reset note.
TEST(RegistryStore, AWriteOnTheKeptConnectionStoresWhatAFreshConnectionStores) {
  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      {"nothing changed", "SELECT 1"},
      {"another writer changed a row",
       "UPDATE registry SET payload=replace(payload,'\"cwd\":\"/w\"','\"cwd\":\"/x\"') "
       "WHERE identity='session:codex:s-b'"},
      {"the import mark is gone", "DELETE FROM registry_meta WHERE key='imported'"},
      {"the rows table is gone", "DROP TABLE registry"},
      {"the metadata table is gone", "DROP TABLE registry_meta"},
      {"a reset mark was put in",
       "INSERT INTO registry_meta(key,value) VALUES ('reset','{\"detected_at\":\"then\",\"snapshot\":\"s.json\","
       "\"snapshot_rows\":3,\"missing\":[\"session:codex:s-c\"]}')"},
  };
  struct Seen {
    std::string answer, rows;
    int64_t revision = -1;
    std::optional<std::string> mark, note;
    bool operator==(const Seen&) const = default;
  };
  // Rows a and b written by this thread, the store changed by another
  // connection, then a's row written by this thread (on the connection it
  // kept) or by a new one (which has none).
  auto run = [](const fs::path& root, const char* sql, bool on_kept) {
    testing::EnvScope env({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}});
    const fs::path registry = root / "agents/registry.json";
    const fs::path db = root / "db/graph.db";
    Seen s;
    auto seed = state::update_registry(registry, add_two_live_rows);
    if (!seed) {
      s.answer = "seed failed: " + seed.error().message();
      return s;
    }
    {
      auto c = store_conn::open_write(db);
      if (!c || !c->exec(sql)) {
        s.answer = "change failed";
        return s;
      }
    }
    auto write = [&] {
      (void)take_reset_note();
      auto r = state::update_registry_row(registry, state::row_found_by("a"), [](state::RowEdit& e) {
        if (e.row) e.row->model = "m2";
      });
      s.answer = r ? "stored" : "error: " + r.error().message();
      s.note = take_reset_note();
    };
    if (on_kept)
      write();
    else
      std::thread(write).join();
    if (auto v = read_versioned(registry)) {
      for (auto& r : v->document["agents"]) {
        r.erase("jiv_id");
        r.erase("created_at");
        s.rows += json_text::compact_dumps(r) + "\n";
      }
      s.revision = v->revision;
    }
    if (auto c = store_conn::open_read(db))
      if (auto m = reset_mark(*c)) s.mark = json_text::compact_dumps(*m);
    // Each home names itself in its texts.
    for (std::string* t : {&s.answer, s.note ? &*s.note : nullptr, s.mark ? &*s.mark : nullptr})
      for (auto at = t ? t->find(root.string()) : std::string::npos; at != std::string::npos;
           at = t->find(root.string()))
        t->replace(at, root.string().size(), "<root>");
    return s;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path base = testing::tree() / ("k" + std::to_string(n++));
    Seen kept = run(base / "kept/.jiv", c.sql, true);
    Seen fresh = run(base / "fresh/.jiv", c.sql, false);
    EXPECT_EQ(kept.answer, fresh.answer);
    EXPECT_EQ(kept.rows, fresh.rows);
    EXPECT_EQ(kept.revision, fresh.revision);
    EXPECT_EQ(kept.mark, fresh.mark);
    EXPECT_EQ(kept.note, fresh.note);
    EXPECT_NE(kept.answer.rfind("seed failed", 0), 0u) << kept.answer;
    EXPECT_NE(kept.answer, "change failed");
  }
}

TEST(RegistryStore, AWriteAfterTheStoreMovedBetweenWritesLocksAndStoresWhereItIsNow) {
  // The same thread writes, the store is moved to the root's other place (as a
  // layout move by another process would), and the thread writes again: that
  // write locks and stores at the new place, and brings nothing back at the old.
  const fs::path root = testing::tree() / "moved/.jiv";
  testing::EnvScope env({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}});
  const fs::path registry = root / "agents/registry.json";
  auto write = [&](const std::string& model) {
    return state::update_registry_row(registry, state::row_found_by("a"), [&](state::RowEdit& e) {
      if (e.row) e.row->model = model;
    });
  };
  auto model_in = [](const fs::path& db) -> std::string {
    auto c = store_conn::open_read(db);
    if (!c) return "unreadable: " + c.error().message();
    auto t = c->query_text("SELECT json_extract(payload,'$.model') FROM registry WHERE identity='session:codex:s-a'");
    return t && *t ? **t : "no row";
  };
  struct Move {
    const char* what;
    fs::path from, to;
  };
  const Move moves[] = {
      {"to the legacy place", root / "db/graph.db", root / "graph.db"},
      {"back to the new place", root / "graph.db", root / "db/graph.db"},
  };
  ASSERT_OK(state::update_registry(registry, [](state::Registry& r) {
    state::RegistryEntry e;
    e.name = "a";
    e.cwd = "/w";
    e.harness = "codex";
    e.harness_session_id = "s-a";
    e.status = state::AgentStatus::Live;
    r.agents.push_back(e);
  }));
  ASSERT_OK(write("m0"));
  ASSERT_EQ(model_in(root / "db/graph.db"), "m0");
  int n = 0;
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    {
      auto c = store_conn::open_read(m.from);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->exec("VACUUM INTO '" + m.to.string() + "'"));
    }
    for (const char* tail : {"", "-wal", "-shm"}) fs::remove(m.from.string() + tail);
    const std::string model = "m" + std::to_string(++n);
    ASSERT_OK(write(model));
    EXPECT_EQ(model_in(m.to), model);
    EXPECT_FALSE(fs::exists(m.from));
    EXPECT_TRUE(fs::exists(fs::path(m.to).replace_extension("json.lock")));
    auto v = read_versioned(registry);
    ASSERT_OK(v);
    ASSERT_EQ(v->document["agents"].size(), 1u);
    EXPECT_EQ(v->document["agents"][0]["model"], model);
  }
}

// A thread's kept connection closes at thread exit as the store's last
// connection does (checkpointing, and removing the WAL) whether or not the
// thread's last write ran a checkpoint of its own: a write that did moves the
// file, and the connection must not take its own file for a replaced one.
TEST(RegistryStore, AThreadsKeptConnectionClosesAsTheLastOneWhetherOrNotItsWriteCheckpointed) {
  struct Case {
    const char* what;
    const char* other_write;  // by another connection that never checkpoints, before the write
    bool checkpoints;
  };
  const Case cases[] = {
      {"the write leaves the WAL under the limit", "CREATE TABLE other (x)", false},
      // More frames than the limit of 1000 pages: the write's own commit checkpoints.
      {"the write's commit checkpoints", "CREATE TABLE other (x); INSERT INTO other VALUES (zeroblob(5000000))",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = testing::tree() / ("exit" + std::to_string(n++)) / ".jiv";
    testing::EnvScope env({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}});
    const fs::path registry = root / "agents/registry.json";
    const fs::path db = root / "db/graph.db";
    std::string answer;
    int64_t size_before = -1, size_after = -1;
    auto size_of = [&] {
      struct stat st {};
      return ::stat(db.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : int64_t{-1};
    };
    std::thread([&] {
      auto seed = state::update_registry(registry, add_two_live_rows);
      if (!seed) {
        answer = "seed failed: " + seed.error().message();
        return;
      }
      sqlite3* other = nullptr;
      bool wrote = sqlite3_open(db.c_str(), &other) == SQLITE_OK &&
                   sqlite3_exec(other, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr) == SQLITE_OK &&
                   sqlite3_exec(other, c.other_write, nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(other);
      if (!wrote) {
        answer = "other write failed";
        return;
      }
      size_before = size_of();
      auto r = state::update_registry_row(registry, state::row_found_by("a"), [](state::RowEdit& e) {
        if (e.row) e.row->model = "m2";
      });
      answer = r ? "stored" : "error: " + r.error().message();
      size_after = size_of();
    }).join();
    ASSERT_EQ(answer, "stored");
    EXPECT_EQ(size_after > size_before, c.checkpoints) << size_before << " -> " << size_after;
    EXPECT_FALSE(fs::exists(fs::path(db.native() + "-wal")));
    auto check = store_conn::open_read(db);
    ASSERT_OK(check);
    auto model = check->query_text("SELECT json_extract(payload,'$.model') FROM registry WHERE identity='session:codex:s-a'");
    ASSERT_OK(model);
    EXPECT_EQ(*model, std::optional<std::string>("m2"));
  }
}

// The snapshot copy a write keeps is the compact text of the document as it
// loaded it, whatever metadata the store held last time: stores whose metadata
// differs take turns, each copy beside its own registry.
TEST(RegistryStore, ASnapshotCopyIsTheLoadedDocumentWhicheverMetadataTheLastWriteLoaded) {
  struct Case {
    const char* what;
    const char* root;
    const char* meta_sql;  // run on the store after it is seeded
  };
  const Case cases[] = {
      {"metadata as written", "plain", "SELECT 1"},
      {"metadata with a member of another writer", "noted",
       "UPDATE registry_meta SET value=json_set(value,'$.note','kept') WHERE key='document'"},
      {"the first store again", "plain", "SELECT 1"},
      {"metadata with the rows array inside it", "inside",
       "UPDATE registry_meta SET value=json_set(value,'$.agents',json('[]')) WHERE key='document'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = testing::tree() / "snap" / c.root / ".jiv";
    testing::EnvScope env({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}});
    const fs::path registry = root / "agents/registry.json";
    if (!fs::exists(root / "db/graph.db")) {
      ASSERT_OK(state::update_registry(registry, add_two_live_rows));
      auto conn = store_conn::open_write(root / "db/graph.db");
      ASSERT_OK(conn);
      ASSERT_OK(conn->exec(c.meta_sql));
    }
    const fs::path dir = root / "agents/registry-snapshots";
    fs::remove_all(dir);
    auto loaded = read(registry);
    ASSERT_OK(loaded);
    ASSERT_OK(state::update_registry_row(registry, state::row_found_by("a"), [&](state::RowEdit& e) {
      if (e.row) e.row->model = "m" + std::to_string(++n);
    }));
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("registry.json.", 0) == 0) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testing::read_file(copies[0]), json_text::compact_dumps(*loaded, false));
  }
}

TEST(RegistryStoreRows, RowsAreTheSameWhenTheyWouldPrintTheSame) {
  struct Case {
    const char* what;
    json_text::Json a, b;
    bool same;
  };
  using json_text::Json;
  const Case cases[] = {
      {"signed and unsigned of one value", Json{{"n", int64_t{7}}}, Json{{"n", uint64_t{7}}}, true},
      {"signed and unsigned of other values", Json{{"n", int64_t{7}}}, Json{{"n", uint64_t{8}}}, false},
      {"minus one and the largest unsigned", Json{{"n", int64_t{-1}}}, Json{{"n", UINT64_MAX}}, false},
      {"an integer and a float", Json{{"n", int64_t{1}}}, Json{{"n", 1.0}}, false},
      {"members in another order", Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state::RegistryEntry a, b;
    a.name = b.name = "r";
    a.extra = state::JsonBox(c.a);
    b.extra = state::JsonBox(c.b);
    EXPECT_EQ(same_row(a, b), c.same);
  }
}

}  // namespace
}  // namespace jiv::registry_store
