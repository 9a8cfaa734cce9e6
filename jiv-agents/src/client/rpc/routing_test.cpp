#include "client/rpc/routing.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "os/env/env.h"
#include "registry/state/update.h"

namespace jiv::routing {
namespace {

namespace fs = std::filesystem;

// Counts how often each store file is opened while a count is alive, through a
// VFS stacked on the default one. The VFS itself stays for the whole process:
// a connection opened through it (one the registry keeps across calls, say)
// goes on using it after the count has ended.
class StoreOpens {
 public:
  StoreOpens() {
    static sqlite3_vfs vfs = [] {
      base() = sqlite3_vfs_find(nullptr);
      sqlite3_vfs v = *base();
      v.zName = "counting-opens";
      v.xOpen = &StoreOpens::open;
      return v;
    }();
    sqlite3_vfs_register(&vfs, 1);
    counts().clear();
    counting() = true;
  }
  ~StoreOpens() { counting() = false; }
  StoreOpens(const StoreOpens&) = delete;
  StoreOpens& operator=(const StoreOpens&) = delete;

  int of(const std::string& file) const {
    auto it = counts().find(file);
    return it == counts().end() ? 0 : it->second;
  }

 private:
  static sqlite3_vfs*& base() {
    static sqlite3_vfs* b = nullptr;
    return b;
  }
  static std::map<std::string, int>& counts() {
    static std::map<std::string, int> c;
    return c;
  }
  static bool& counting() {
    static bool on = false;
    return on;
  }
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    if (counting() && name && (flags & SQLITE_OPEN_MAIN_DB)) ++counts()[fs::path(name).filename().string()];
    return base()->xOpen(base(), name, f, flags, out);
  }
};

int run(const std::vector<std::string>& words) {
  std::vector<std::string> rest(words.begin() + 1, words.end());
  return run_client_verb(words.front(), rest);
}

// A one-shot turn journals at several steps (the admission, the reply, the
// row's teardown) and an ask at its start and end; the journal is opened once
// for all of them, so its WAL is created, synced and checkpointed once per turn
// rather than at every event.
TEST(Routing, AOneShotTurnOpensTheJournalOnce) {
  const fs::path work = testing::tree() / "work";
  fs::create_directories(work);
  testing::write_file(work / ".jiv" / "config.toml", "[agents.gemini]\nheadless_yolo = true\n");
  testing::EnvScope env({{"PATH", testing::fake_bin("gemini").parent_path().string() + ":/usr/bin:/bin"},
                         {"JIV_FAKE_DIR", (testing::tree() / "fake").string()},
                         {"JIV_SPAWN_GATE", "0"},
                         {"GEMINI_SANDBOX", std::nullopt},
                         {"JIV_HARNESS_NAME", std::nullopt},
                         {"JIV_HARNESS_SESSION_ID", std::nullopt},
                         {"JIV_AGENT_SELF", std::nullopt},
                         {"JIV_BIN", std::nullopt},
                         {"JIV_PY", std::nullopt}});
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const auto journal = paths::AgentsHome::from_env().events_jsonl();
  auto lines = [&] {
    std::string text = event_store::journal_text(journal, {});
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  // A Gemini session the stand-in knows, registered as a row that outlived its spawn.
  const std::string sid = "gem-seeded";
  testing::write_file(testing::tree() / "fake" / "gemini-sessions" / (sid + ".cwd"), work.string() + "\n");
  auto seeded = state::update_registry_void(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    state::RegistryEntry e = state::RegistryEntry::make(sid, state::Lineage::unproven("test"));
    e.name = "g";
    e.cwd = work.string();
    e.harness = "gemini";
    e.created_at = "2026-01-01T00:00:00Z";
    e.log_path = (testing::tree() / "g.log").string();
    r.agents.push_back(e);
  });
  ASSERT_TRUE(seeded) << seeded.error().message();
  struct Case {
    const char* what;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"one-shot gemini spawn", {"spawn", "w", "-H", "gemini", "--substrate", "headless", "--here", "hi"}},
      {"ask of a registered gemini agent", {"ask", "g", "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int journaled = lines();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = 0;
    int opens = 0;
    {
      StoreOpens counted;
      code = run(c.words);
      opens = counted.of("events.db");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, 0) << err;
    EXPECT_GE(lines() - journaled, 2) << "the turn journals at more than one step";
    EXPECT_EQ(opens, 1);
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace jiv::routing
