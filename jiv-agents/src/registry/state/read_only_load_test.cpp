#include "registry/state/read_only.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <ostream>
#include <set>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "registry/state/decode.h"
#include "registry/state/internal/process_state.h"
#include "registry/state/registry_read.h"
#include "registry/state/store_reset.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_read {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

std::string rows_of(const std::vector<std::string>& names) {
  Json rows = Json::array();
  for (const auto& n : names)
    rows.push_back(Json{{"name", n}, {"cwd", "/w"}, {"harness", "codex"}, {"status", "busy"}, {"substrate", "pane"}});
  return Json{{"schema_version", 40}, {"agents", rows}}.dump();
}

void sql(const fs::path& registry, const char* text) {
  auto db = registry_read::database_path(registry);
  ASSERT_TRUE(db);
  auto c = store_conn::open_write(*db);
  ASSERT_TRUE(c) << c.error().message();
  auto r = c->exec(text);
  ASSERT_TRUE(r) << r.error().message();
}

// What a reader leaves to see: the rows or the error, the reset note, and the
// files of the state root (a read-only reader may leave the WAL companions).
struct Seen {
  std::string answer;
  std::optional<std::string> reset_note;
  std::set<std::string> files;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "answer: " << s.answer << "; reset note: " << s.reset_note.value_or("none") << "; files:";
  for (const auto& f : s.files) *os << " " << f;
}

Seen read_with(const fs::path& root, const std::function<Result<state::Registry, state::StateError>(const fs::path&)>& f) {
  t::EnvScope env({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}});
  const fs::path registry = root / "agents" / "registry.json";
  (void)registry_store::take_reset_note();
  Seen s;
  if (auto reg = f(registry)) {
    for (const auto& r : reg->agents) s.answer += r.name + " ";
  } else {
    s.answer = "error: " + reg.error().message();
    // The same failure names its own home; compare what is left.
    for (auto at = s.answer.find(root.string()); at != std::string::npos; at = s.answer.find(root.string()))
      s.answer.replace(at, root.string().size(), "<root>");
  }
  s.reset_note = registry_store::take_reset_note();
  if (s.reset_note)
    for (auto at = s.reset_note->find(root.string()); at != std::string::npos; at = s.reset_note->find(root.string()))
      s.reset_note->replace(at, root.string().size(), "<root>");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (rel.ends_with("-wal") || rel.ends_with("-shm")) continue;
    // A stray file moved aside is named for the second it was moved, which two
    // homes set up one after the other need not share.
    if (auto dot = rel.rfind('.'); rel.find("/stray.") != std::string::npos && dot + 1 < rel.size() &&
                                   rel.find_first_not_of("0123456789", dot + 1) == std::string::npos)
      rel.replace(dot + 1, std::string::npos, "<seconds>");
    s.files.insert(rel + (it->is_directory() ? "/" : ""));
  }
  return s;
}

// A home under `root` whose store holds rows "a" and "b", imported on another
// thread so that this one keeps no registry connection of its own, as in a
// fresh gate; the environment names it while the value lives.
class ImportedHome {
 public:
  explicit ImportedHome(const fs::path& root)
      : env_({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}}),
        registry(root / "agents" / "registry.json") {
    t::write_file(registry, rows_of({"a", "b"}));
    std::thread([&] { EXPECT_TRUE(state::load_registry(registry)); }).join();
    db = registry_read::database_path(registry).value_or(fs::path());
  }

 private:
  t::EnvScope env_;

 public:
  const fs::path registry;
  fs::path db;
};

TEST(RegistryReadOnly, LoadGivesWhatTheWritersLoadGivesInEveryStoreState) {
  using Setup = std::function<void(const fs::path& registry)>;
  auto import = [](const fs::path& registry) { ASSERT_TRUE(state::load_registry(registry)); };
  struct Case {
    const char* name;
    Setup setup;
  };
  const Case cases[] = {
      {"nothing on disk", [](const fs::path&) {}},
      {"a legacy file not yet imported", [](const fs::path& reg) { t::write_file(reg, rows_of({"a", "b"})); }},
      {"a ready store",
       [&](const fs::path& reg) {
         t::write_file(reg, rows_of({"a", "b"}));
         import(reg);
       }},
      {"a ready store a writer changed since",
       [&](const fs::path& reg) {
         t::write_file(reg, rows_of({"a", "b"}));
         import(reg);
         sql(reg, "DELETE FROM registry WHERE payload LIKE '%\"a\"%'");
       }},
      {"a legacy file written again beside a ready store",
       [&](const fs::path& reg) {
         t::write_file(reg, rows_of({"a", "b"}));
         import(reg);
         fs::remove_all(reg);
         t::write_file(reg, rows_of({"c"}));
       }},
      {"a ready store with a reset mark",
       [&](const fs::path& reg) {
         t::write_file(reg, rows_of({"a"}));
         import(reg);
         sql(reg,
             "INSERT INTO registry_meta(key,value) VALUES ('reset','{\"detected_at\":\"then\",\"snapshot\":\"s.json\","
             "\"snapshot_rows\":3,\"missing\":[\"x\",\"y\"]}')");
       }},
      {"a store whose import mark is gone",
       [&](const fs::path& reg) {
         t::write_file(reg, rows_of({"a"}));
         import(reg);
         sql(reg, "DELETE FROM registry_meta WHERE key='imported'");
       }},
      {"a store whose tables are gone",
       [&](const fs::path& reg) {
         t::write_file(reg, rows_of({"a"}));
         import(reg);
         sql(reg, "DROP TABLE registry");
       }},
      {"a store with a row that is not JSON",
       [&](const fs::path& reg) {
         t::write_file(reg, rows_of({"a"}));
         import(reg);
         sql(reg, "UPDATE registry SET payload='{not json'");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path viewed = t::tree() / ("v" + std::to_string(n)) / ".jiv";
    const fs::path loaded = t::tree() / ("l" + std::to_string(n++)) / ".jiv";
    for (const auto& root : {viewed, loaded}) {
      t::EnvScope env({{"JIV_STATE_DIR", root.string()}, {"JIV_AGENTS_HOME", (root / "agents").string()}});
      fs::create_directories(root / "agents");
      c.setup(root / "agents" / "registry.json");
    }
    Seen view = read_with(viewed, load);
    Seen full = read_with(loaded, state::load_registry);
    EXPECT_EQ(view.answer, full.answer);
    EXPECT_EQ(view.reset_note, full.reset_note);
    EXPECT_EQ(view.files, full.files);
    // A second read finds the store as the first left it.
    EXPECT_EQ(read_with(viewed, load), read_with(loaded, state::load_registry));
  }
}

// The claim store shares graph.db with the registry by default. A read inside
// a keep-open scope (the spawn gate's) reads through the write connection the
// scope keeps and leaves it there for the claim writes that follow.
TEST(RegistryReadOnly, LoadLeavesTheKeptWriteConnectionKept) {
  ImportedHome home(t::tree() / ".jiv");
  const fs::path& registry = home.registry;
  ASSERT_FALSE(home.db.empty());
  const fs::path& db = home.db;
  store_conn::KeepOpen scope;
  ASSERT_TRUE(store_conn::open_write(db));
  ASSERT_EQ(store_conn::KeepOpen::kept(), 1u);
  for (int i = 0; i < 2; ++i) {
    auto reg = load(registry);
    ASSERT_TRUE(reg) << reg.error().message();
    ASSERT_EQ(reg->agents.size(), 2u);
    EXPECT_EQ(reg->agents[1].name, "b");
    EXPECT_EQ(store_conn::KeepOpen::kept(), 1u);
    EXPECT_TRUE(store_conn::KeepOpen::take_idle(db)) << "the kept connection is lent out or in a transaction";
  }
}

// The store's readiness, its reset mark and its rows come from one snapshot: a
// writer that resets the store (a reset mark, a row gone) while a load is under
// way gives either the store before the reset, with no reset note, or the store
// after it with its note, wherever in the load the writer commits.
TEST(RegistryReadOnly, ResetMarkAndRowsAreReadInOneSnapshot) {
  // Commits the reset from a connection of its own as the load's `at`-th
  // statement after its BEGIN starts, before that statement reads anything.
  struct Writer {
    std::string db;
    int at = 0;
    int seen = -1;  // statements since the BEGIN; -1 before it
    bool done = false;
  };
  auto on_statement = [](unsigned, void* ctx, void*, void* sql) -> int {
    auto& w = *static_cast<Writer*>(ctx);
    const std::string_view text = static_cast<const char*>(sql);
    if (w.done) return 0;
    if (text.starts_with("BEGIN")) {
      w.seen = 0;
      return 0;
    }
    if (w.seen < 0 || ++w.seen != w.at) return 0;
    w.done = true;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(w.db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      (void)sqlite3_exec(h,
                         "BEGIN IMMEDIATE;"
                         "INSERT INTO registry_meta(key,value) VALUES ('reset','{\"detected_at\":\"then\","
                         "\"snapshot\":\"s.json\",\"snapshot_rows\":3,\"missing\":[\"x\"]}');"
                         "DELETE FROM registry WHERE payload LIKE '%\"a\"%';"
                         "COMMIT;",
                         nullptr, nullptr, nullptr);
    sqlite3_close(h);
    return 0;
  };
  bool reset_seen_somewhere = false;
  for (int at = 1; at <= 4; ++at) {
    SCOPED_TRACE("the writer commits at statement " + std::to_string(at));
    ImportedHome home(t::tree() / ("snap" + std::to_string(at)) / ".jiv");
    ASSERT_FALSE(home.db.empty());
    // The load reads through the write connection the scope keeps, where the
    // statements it runs can be watched.
    store_conn::KeepOpen scope;
    Writer writer{home.db.string(), at};
    {
      auto kept = store_conn::open_write(home.db);
      ASSERT_TRUE(kept);
      sqlite3_trace_v2(kept->raw(), SQLITE_TRACE_STMT, on_statement, &writer);
    }
    (void)registry_store::take_reset_note();
    auto reg = load(home.registry);
    ASSERT_TRUE(reg) << reg.error().message();
    std::string names;
    for (const auto& r : reg->agents) names += r.name + " ";
    const bool noted = registry_store::take_reset_note().has_value();
    if (writer.done && names == "b ") {
      EXPECT_TRUE(noted) << "the rows after the reset without its note";
      reset_seen_somewhere = true;
    } else {
      EXPECT_EQ(names, "a b ");
      EXPECT_FALSE(noted) << "the note of a reset the rows do not show";
    }
  }
  // The writer committed before the load's first read at least once, so the
  // cases above are not all the store before the reset.
  EXPECT_TRUE(reset_seen_somewhere);
}

// A spawn reads the registry's text and then writes its own row: the text read
// opens the store's write connection and leaves it kept, and the write and the
// next read go through it instead of opening the store again.
TEST(RegistryReadOnly, TextReadLeavesItsWriteConnectionForTheWriteThatFollows) {
  ImportedHome home(t::tree() / ".jiv");
  const fs::path& registry = home.registry;
  ASSERT_FALSE(home.db.empty());
  const fs::path& db = home.db;
  std::thread([&] {
    auto names = [](const std::string& text) {
      std::vector<std::string> out;
      auto doc = json_text::parse(text);
      if (doc)
        for (const auto& r : (*doc)["agents"]) out.push_back(r["name"].get<std::string>());
      return out;
    };
    auto text = registry_text(registry);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(names(*text), (std::vector<std::string>{"a", "b"}));
    {
      auto kept = state::internal::kept_conn().take(db);
      ASSERT_TRUE(kept) << "the text read kept no connection";
      EXPECT_TRUE(kept->conn.autocommit()) << "kept inside its read";
      EXPECT_TRUE(kept->conn.exec("BEGIN IMMEDIATE; ROLLBACK;")) << "the kept connection cannot write";
      EXPECT_TRUE(kept->conn.exec("CREATE TEMP TABLE this_connection(x)"));
      state::internal::kept_conn().give_back(std::move(kept->conn), kept->file);
    }
    auto dropped = state::update_registry_void(
        registry, [](state::Registry& r) { std::erase_if(r.agents, [](const auto& e) { return e.name == "a"; }); });
    ASSERT_TRUE(dropped) << dropped.error().message();
    auto again = registry_text(registry);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(names(*again), (std::vector<std::string>{"b"}));
    auto kept = state::internal::kept_conn().take(db);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->conn.query_int("SELECT COUNT(*) FROM temp.this_connection"))
        << "the write or the second read opened the store again";
  }).join();
}

}  // namespace
}  // namespace jiv::registry_read
