#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/role_migrate/role_files.h"
#include "daemon/role_migrate/role_walk.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using namespace jiv::role_migration::startup;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(RoleFiles, FormatRules) {
  struct Case {
    std::string name, in, out;
  };
  const Case cases[] = {
      {"a.md", "king: Ada\nThe king: spoke\n", "lead: Ada\nThe king: spoke\n"},
      {"b.md", "", "\n"},
      {"c.md", "plain", "plain\n"},
      {"d.jsonl", "\n{\"type\": \"reign_started\"}\n{\"type\": \"same\" }\n",
       "\n{\"type\":\"term_started\"}\n{\"type\": \"same\" }\n"},
      {"notes.txt", "king: Ada\n", "king: Ada\n"},
  };
  for (const auto& c : cases) {
    fs::path p = tree() / "fmt" / c.name;
    write_file(p, c.in);
    ASSERT_OK(migrate_file(p));
    EXPECT_EQ(read_file(p), c.out) << c.name;
  }
}

TEST(RoleFiles, RegistryDocumentsAreRaisedAndLegacyRowsBackfilled) {
  struct Case {
    std::string in;
    std::optional<std::string> schema, writer;  // expected after, nothing when untouched
  };
  const Case cases[] = {
      {R"({"schema_version": 39, "min_writer_version": 12, "agents": []})", "40", "40"},
      {R"({"schema_version": 39, "min_writer_version": 52, "agents": []})", "40", "52"},
      {R"({"schema_version": 41, "agents": [{"crown_x": 1}]})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path p = tree() / "reg" / "registry.json";
    write_file(p, c.in);
    ASSERT_OK(migrate_file(p));
    if (!c.schema) {
      EXPECT_EQ(read_file(p), c.in);
      continue;
    }
    auto v = Json::parse(read_file(p));
    EXPECT_EQ(v["schema_version"].dump(), *c.schema);
    EXPECT_EQ(v["min_writer_version"].dump(), *c.writer);
  }
  // Below schema 15 a row's harness may stand only in `provider`; the raised
  // document must carry it as `harness`, or its rows no longer load.
  fs::path p = tree() / "old" / "registry.json";
  write_file(
      p,
      R"({"schema_version": 12, "agents": [{"name": "a", "provider": "codex"}, {"name": "b", "provider": "codex", "harness": "claude"}]})");
  ASSERT_OK(migrate_file(p));
  auto v = Json::parse(read_file(p));
  EXPECT_EQ(v["schema_version"], 40);
  EXPECT_EQ(v["agents"][0]["harness"], "codex");
  EXPECT_EQ(v["agents"][1]["harness"], "claude");
}

TEST(RoleFiles, TomlRewriteKeepsTheOperatorsFileAside) {
  fs::path p = tree() / "cfg" / "config.toml";
  const std::string original = "# my notes\n[king]\nname = \"a\"\nextra = 1\n[lead]\nname = \"b\"\n";
  write_file(p, original);
  ASSERT_OK(migrate_file(p));
  EXPECT_EQ(read_file(p.string() + ".superseded"), original);
  std::string now = read_file(p);
  EXPECT_EQ(now.find("king"), std::string::npos) << now;
  EXPECT_NE(now.find("name = 'b'"), std::string::npos) << "the current table wins: " << now;
  EXPECT_NE(now.find("extra = 1"), std::string::npos) << "the legacy table fills what is missing: " << now;
  // Nothing to change: no rewrite, no second copy.
  ASSERT_OK(migrate_file(p));
  EXPECT_FALSE(fs::exists(p.string() + ".superseded.1"));
  fs::path clean = tree() / "cfg2" / "config.toml";
  write_file(clean, "# kept\n[lead]\nname = \"b\"\n");
  ASSERT_OK(migrate_file(clean));
  EXPECT_EQ(read_file(clean), "# kept\n[lead]\nname = \"b\"\n");
  EXPECT_FALSE(fs::exists(clean.string() + ".superseded"));
}

TEST(RoleFiles, MalformedFilesAreRefusedWithTheirPath) {
  for (const char* name : {"registry.json", "config.toml"}) {
    fs::path p = tree() / "bad" / name;
    write_file(p, "{{{ not valid");
    auto r = migrate_file(p);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text.rfind(p.string() + ": ", 0), 0u) << r.error().text;
    EXPECT_EQ(read_file(p), "{{{ not valid");
  }
}

TEST(RoleFiles, AppendsDuringTheRewriteOfTheJournalAreKept) {
  fs::path p = tree() / "j" / "events.jsonl";
  std::string text;
  for (int i = 0; i < 5000; ++i) text += R"({"type":"reign_started","n":)" + std::to_string(i) + "}\n";
  write_file(p, text);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load() || i < 50; ++i) {
      int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
      std::string line = R"({"type":"late","n":)" + std::to_string(i) + "}\n";
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
      written.fetch_add(1);
      // A journal writer appends one event at a time, not in a tight loop.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  while (written.load() < 50) std::this_thread::yield();
  auto r = migrate_file(p);
  stop = true;
  writer.join();
  ASSERT_OK(r);
  auto lines = lines_of(read_file(p));
  int late = 0, migrated = 0;
  for (const auto& l : lines) {
    late += l.find("\"late\"") != std::string::npos ? 1 : 0;
    migrated += l.find("term_started") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(migrated, 5000);
  EXPECT_EQ(late, written.load());
}

TEST(RoleWalk, RenamesMergesAndMarksOnce) {
  fs::path root = tree() / "root";
  write_file(root / "kings" / "crown-notes" / "x.txt", "x");
  write_file(root / "crowns" / "y.txt", "y");
  write_file(root / "king-weekly.md", "king: a\n");
  write_file(root / "reign-1.json", "{\"reign\": 1}");
  write_file(root / "king-x.txt", "king: a\n");
  write_file(root / "crown_names.json", "{\"old\": true}");
  write_file(root / "team_names.json", "{\"new\": true}");
  write_file(root / "events" / "a.txt", "a");
  ASSERT_OK(run_at(root));
  EXPECT_TRUE(fs::exists(root / "leads" / "role-notes" / "x.txt"));
  EXPECT_FALSE(fs::exists(root / "kings"));
  EXPECT_TRUE(fs::exists(root / "crowns" / "y.txt"));
  EXPECT_EQ(read_file(root / "lead-weekly.md"), "lead: a\n");
  EXPECT_TRUE(fs::exists(root / "term-1.json"));
  EXPECT_TRUE(fs::exists(root / "king-x.txt"));
  EXPECT_EQ(read_file(root / "team_names.json"), "{\"new\": true}");
  EXPECT_EQ(read_file(root / "crown_names.json.superseded"), "{\"old\": true}");
  EXPECT_EQ(read_file(root / "migrations" / "role-vocabulary-v2.done"), "1\n");
  EXPECT_EQ(read_file(root / "migrations" / "role-registry-table-v1.done"), "1\n");
  // A done root is not walked again.
  write_file(root / "king-later.md", "king: b\n");
  ASSERT_OK(run_at(root));
  EXPECT_TRUE(fs::exists(root / "king-later.md"));

  // Two directories of the old and new name merge; a taken child name arrives superseded.
  fs::path two = tree() / "two";
  write_file(two / "kings" / "a.md", "old");
  write_file(two / "kings" / "b.md", "only old");
  write_file(two / "leads" / "a.md", "new");
  ASSERT_OK(run_at(two));
  EXPECT_FALSE(fs::exists(two / "kings"));
  EXPECT_EQ(read_file(two / "leads" / "a.md"), "new");
  EXPECT_EQ(read_file(two / "leads" / "a.md.superseded"), "old");
  EXPECT_EQ(read_file(two / "leads" / "b.md"), "only old");
}

TEST(RoleWalk, AMalformedFileStopsTheRootWithoutAMarker) {
  fs::path root = tree() / "broken";
  write_file(root / "registry.json", "{ nope");
  auto r = run_at(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind((root / "registry.json").string() + ": ", 0), 0u) << r.error().text;
  EXPECT_FALSE(fs::exists(root / "migrations" / "role-vocabulary-v2.done"));
  EXPECT_TRUE(run_at(tree() / "missing").has_value());
}

// A value nested far past what any reader takes used to overflow the stack of
// the migration's walk. What can be read is migrated; a registry row too deep is
// moved out of the document and kept byte for byte; anything else too deep stays
// as it is, and nothing stops the start.
TEST(RoleFiles, ValuesTooDeepToReadAreKeptAndTheRestMigrated) {
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  const std::string row = R"({"name": "deep", "extra": )" + deep + "}";
  struct Case {
    std::string name, in;
    std::optional<std::string> out;  // nothing: the file is left as it was
    std::optional<std::string> aside;
  };
  const Case cases[] = {
      {"registry.json", R"({"schema_version": 40, "agents": [{"name": "ok", "crown_x": 1},  )" + row + " ]}",
       "{\n  \"agents\": [\n    {\n      \"name\": \"ok\",\n      \"role_x\": 1\n    }\n  ],\n"
       "  \"schema_version\": 40,\n  \"min_writer_version\": 40\n}\n",
       row},
      {"registry.json", R"({"schema_version": 40, "agents": [], "crown": )" + deep + "}", std::nullopt, std::nullopt},
      {"lead-x.json", R"({"crown": )" + deep + "}", std::nullopt, std::nullopt},
      {"events.jsonl", "{\"type\": \"reign_started\"}\n{\"type\": \"reign_x\", \"x\": " + deep + "}\n",
       "{\"type\":\"term_started\"}\n{\"type\": \"reign_x\", \"x\": " + deep + "}\n", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = tree() / ("deep" + std::to_string(n++)) / c.name;
    write_file(p, c.in);
    ASSERT_OK(migrate_file(p));
    EXPECT_EQ(read_file(p), c.out.value_or(c.in)) << p;
    fs::path aside = p.string() + ".set-aside";
    EXPECT_EQ(fs::exists(aside), c.aside.has_value()) << p;
    if (c.aside) {
      EXPECT_TRUE(read_file(aside) == *c.aside) << "the row is kept byte for byte";
    }
    // The row is out of the document: a second run sets nothing more aside.
    ASSERT_OK(migrate_file(p));
    EXPECT_FALSE(fs::exists(p.string() + ".set-aside.1")) << p;
  }
}

namespace jiv::role_migration::startup {
namespace {

TEST(RoleWalkLinks, OnlyTheTopLevelSpacesLinkToADirectoryIsFollowed) {
  const fs::path root = tree() / "links";
  const fs::path elsewhere = tree() / "elsewhere";
  write_file(elsewhere / "king-a.md", "king: a\n");
  write_file(tree() / "kings-target" / "king-b.md", "king: b\n");
  write_file(tree() / "deep-target" / "king-c.md", "king: c\n");
  write_file(tree() / "plain-file", "king: d\n");
  fs::create_directories(root / "agents");
  fs::create_directory_symlink(elsewhere, root / "spaces");
  fs::create_directory_symlink(tree() / "kings-target", root / "kings");
  fs::create_directory_symlink(tree() / "deep-target", root / "agents" / "spaces");
  fs::create_symlink(tree() / "plain-file", root / "agents" / "king-link.md");
  ASSERT_OK(run_at(root));
  // The top-level "spaces" link is walked.
  EXPECT_EQ(read_file(elsewhere / "lead-a.md"), "lead: a\n");
  EXPECT_TRUE(fs::is_symlink(root / "spaces"));
  // A link named with an old word is neither entered nor renamed.
  EXPECT_TRUE(fs::is_symlink(root / "kings"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "leads")));
  EXPECT_EQ(read_file(tree() / "kings-target" / "king-b.md"), "king: b\n");
  // A "spaces" link one level down is not walked, nor a link to a file followed.
  EXPECT_EQ(read_file(tree() / "deep-target" / "king-c.md"), "king: c\n");
  EXPECT_EQ(read_file(tree() / "plain-file"), "king: d\n");
  EXPECT_TRUE(fs::is_symlink(root / "agents" / "king-link.md"));
}

TEST(RoleWalkLinks, FilesOutsideTheSelectionAreNeverOpened) {
  const fs::path root = tree() / "sel";
  write_file(root / "notes.md", "king: a\n");
  write_file(root / "graph.db", "king");
  write_file(root / "db" / "registry.json", "{ not json");
  write_file(root / "king-x.md", "king: x\n");
  // Unreadable: opening any of them would fail the walk.
  for (const char* f : {"notes.md", "graph.db", "db/registry.json"}) fs::permissions(root / f, fs::perms::none);
  const auto r = run_at(root);
  for (const char* f : {"notes.md", "graph.db", "db/registry.json"})
    fs::permissions(root / f, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_OK(r);
  EXPECT_EQ(read_file(root / "notes.md"), "king: a\n");
  EXPECT_EQ(read_file(root / "lead-x.md"), "lead: x\n");
}

TEST(RoleWalkLock, AWaiterOnTheRootLockFindsTheWorkDoneAndWritesNothing) {
  const fs::path root = tree() / "locked";
  write_file(root / "king-x.md", "king: x\n");
  fs::create_directories(root / "migrations");
  const int fd = ::open((root / "migrations" / "role-vocabulary-v2.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(run_at(root) ? 0 : 1);
  // The waiter blocks on the lock: nothing changes while it is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(root / "king-x.md"));
  // The holder finishes the work (both markers) and lets go.
  write_file(root / "migrations" / "role-vocabulary-v2.done", "1\n");
  write_file(root / "migrations" / "role-registry-table-v1.done", "1\n");
  ::flock(fd, LOCK_UN);
  ::close(fd);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The waiter found the markers under the lock and walked nothing.
  EXPECT_EQ(read_file(root / "king-x.md"), "king: x\n");
  EXPECT_FALSE(fs::exists(root / "lead-x.md"));
}

TEST(RoleWalkRoots, TheRootsComeFromTheStateVariables) {
  const fs::path state = tree() / "r-state", agents = tree() / "r-parent" / "agents",
                 spaces = tree() / "r-spaces";
  for (const auto& d : {state, agents, spaces, tree() / "r-parent" / "spaces"}) fs::create_directories(d);
  auto marked = [](const fs::path& root) { return fs::exists(root / "migrations" / "role-vocabulary-v2.done"); };
  {
    // The agents home alone: it and its parent, which holds a "spaces" directory.
    jiv::testing::EnvScope env({{"JIV_STATE_DIR", std::nullopt},
                                {"JIV_AGENTS_HOME", agents.string()},
                                {"JIV_SPACES_DIR", std::nullopt},
                                {"JIV_CONFIG", std::nullopt}});
    ASSERT_OK(run());
    EXPECT_TRUE(marked(agents));
    EXPECT_TRUE(marked(agents.parent_path()));
    EXPECT_FALSE(marked(state));
  }
  fs::remove_all(agents.parent_path() / "migrations");
  fs::remove_all(agents / "migrations");
  {
    // With the spaces directory named, the parent is not added.
    jiv::testing::EnvScope env({{"JIV_STATE_DIR", state.string()},
                                {"JIV_AGENTS_HOME", agents.string()},
                                {"JIV_SPACES_DIR", spaces.string()},
                                {"JIV_CONFIG", std::nullopt}});
    ASSERT_OK(run());
    EXPECT_TRUE(marked(state));
    EXPECT_TRUE(marked(agents));
    EXPECT_TRUE(marked(spaces));
    EXPECT_FALSE(marked(agents.parent_path()));
  }
}

}  // namespace
}  // namespace jiv::role_migration::startup

namespace jiv::role_migration::startup {
namespace {

TEST(RoleOneFile, EachKindByItsOwnRules) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      // JSON Lines: untouched bytes when nothing changes; torn and empty lines kept.
      {"a.jsonl", "{\"z\": 1,  \"a\":2}\n{ \"type\" :\"x\"}\n", "{\"z\": 1,  \"a\":2}\n{ \"type\" :\"x\"}\n"},
      {"b.jsonl", "\n{\"kings\": 1, \"a\": 0}\n{\"torn\": ", "\n{\"a\":0,\"leads\":1}\n{\"torn\": "},
      {"events.jsonl.1", "{\"kind\": \"court\"}\n", "{\"kind\":\"team\"}\n"},
      // JSON: pretty, sorted, with a final newline.
      {"c.json", "{\"z\":1,\"king_id\":\"k\"}", "{\n  \"lead_id\": \"k\",\n  \"z\": 1\n}\n"},
      // Markdown: only a key before a colon at the line's start.
      {"d.md", "king_session: crown of the realm\nking : x\n: king\n",
       "lead_session: crown of the realm\nking : x\n: king\n"},
      {"e.md", "plain text", "plain text\n"},
      // TOML: the old table folds under the new one, the new one's values winning.
      {"f.toml", "[kings]\na = 1\nb = 2\n\n[leads]\na = 9\n", "[leads]\na = 9\nb = 2\n"},
      // Other kinds are never rewritten.
      {"g.txt", "king: a\n", "king: a\n"},
      {"h.yaml", "king: a\n", "king: a\n"},
  };
  for (const auto& c : cases) {
    const fs::path p = tree() / "one" / c.name;
    write_file(p, c.in);
    ASSERT_OK(migrate_file(p));
    EXPECT_EQ(read_file(p), c.out) << c.name;
  }
  // The lock a writer of the file would take is made even for a file left alone.
  EXPECT_TRUE(fs::exists(tree() / "one" / "g.txt.lock"));
  // A conflicting key leaves the whole file as it was.
  const fs::path clash = tree() / "one" / "clash.jsonl";
  const std::string text = "{\"kings\": 1}\n{\"king\": 1, \"lead\": 2}\n";
  write_file(clash, text);
  EXPECT_FALSE(migrate_file(clash));
  EXPECT_EQ(read_file(clash), text);
}

TEST(RoleOneFile, RegistryVersionsAndTheWritesMode) {
  const fs::path p = tree() / "v" / "registry.json";
  // Version 40 with a higher writer floor and nothing old: not written.
  const std::string current = R"({"schema_version": 40, "min_writer_version": 45, "agents": []})";
  write_file(p, current);
  ASSERT_OK(migrate_file(p));
  EXPECT_EQ(read_file(p), current);
  // Version 41 or later is never touched, old words and all.
  const std::string newer = R"({"schema_version": 41, "agents": [{"king": 1}]})";
  write_file(p, newer);
  ASSERT_OK(migrate_file(p));
  EXPECT_EQ(read_file(p), newer);
  // A rewrite keeps the target's mode.
  const fs::path md = tree() / "v" / "king-notes.md";
  write_file(md, "king: a\n");
  fs::permissions(md, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_OK(atomic_write(md, "lead: a\n"));
  EXPECT_EQ(jiv::testing::mode_of(md), 0600u);
  EXPECT_EQ(read_file(md), "lead: a\n");
}

TEST(RoleFolding, ThreeExamples) {
  Json a = Json::parse(R"({"kings":{"a":1,"b":2},"leads":{"a":9}})");
  fold_legacy_tables(a);
  EXPECT_EQ(a.dump(), R"({"leads":{"a":9,"b":2}})");
  Json b = Json::parse(R"({"king_x":1,"lead_x":2})");
  fold_legacy_tables(b);
  EXPECT_EQ(b.dump(), R"({"lead_x":2})");
  Json c = Json::parse(R"({"kings":{"a":1}})");
  fold_legacy_tables(c);
  EXPECT_EQ(c.dump(), R"({"kings":{"a":1}})");
  Json target = Json::parse(R"({"a":9,"n":{"x":1}})");
  merge_under(target, Json::parse(R"({"a":1,"b":2,"n":{"x":5,"y":6}})"));
  EXPECT_EQ(target.dump(), R"({"a":9,"n":{"x":1,"y":6},"b":2})");
}

}  // namespace
}  // namespace jiv::role_migration::startup
