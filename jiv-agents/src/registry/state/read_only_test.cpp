#include "registry/state/read_only.h"

#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::registry_read {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

fs::path home() { return testing::tree() / "home/.jiv/agents"; }
fs::path reg() { return home() / "registry.json"; }
fs::path db_dir() { return testing::tree() / "home/.jiv/db"; }

Json row(const std::string& name, const std::string& sid) {
  return Json{{"name", name}, {"cwd", "/w"}, {"harness", "codex"}, {"harness_session_id", sid}, {"status", "live"}};
}

void store(const Json& doc) {
  auto conn = registry_store::open(reg());
  ASSERT_OK(conn);
  ASSERT_OK(registry_store::save_document(*conn, reg(), doc));
}

// What a load answered, in a form two loads can be compared by.
std::string answer(const Result<state::Registry, state::StateError>& r) {
  return r ? "rows " + state::encode_registry_text(*r) : "error " + r.error().message();
}

// Every file of the database directory with its size and modification time,
// bar the WAL index, where every reader takes its read mark.
std::map<std::string, std::pair<off_t, int64_t>> db_files() {
  std::map<std::string, std::pair<off_t, int64_t>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(db_dir(), ec)) {
    if (e.path().extension() == ".db-shm") continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0)
      out[e.path().filename().string()] = {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// The read-only load answers as the full load; it reads without the write open
// only where that open has nothing to do, and then leaves the store's files as
// they were.
TEST(RegistryReadOnly, AnswersAsTheFullLoadAndWritesNothingWhenReadOnly) {
  struct Case {
    const char* what;
    std::function<void()> make;
    bool read_only;
    const char* expect;  // a piece of the answer
  };
  const Case cases[] = {
      {"no store yet", [] {}, false, "rows {\"schema_version\":40,\"agents\":[]}"},
      {"ready store with rows",
       [] { store(Json{{"schema_version", 40}, {"agents", {row("a", "s1"), row("b", "s2")}}}); }, true,
       "\"name\":\"b\""},
      {"a legacy file written again beside the store",
       [] {
         store(Json{{"schema_version", 40}, {"agents", {row("a", "s1")}}});
         fs::remove_all(reg());
         testing::write_file(reg(), R"({"schema_version":40,"agents":[]})");
       },
       false, "\"name\":\"a\""},
      {"a row that does not decode",
       [] {
         Json bad = row("c", "s3");
         bad["status"] = 7;
         store(Json{{"schema_version", 40}, {"agents", {row("a", "s1"), bad}}});
       },
       true, "error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(testing::tree() / "home/.jiv");
    fs::create_directories(home());
    c.make();
    EXPECT_EQ(open_ready(reg()).has_value(), c.read_only);
    auto before = db_files();
    auto fast = answer(load(reg()));
    if (c.read_only) {
      EXPECT_EQ(db_files(), before);
    }
    EXPECT_NE(fast.find(c.expect), std::string::npos) << fast;
    EXPECT_EQ(fast, answer(state::load_registry(reg())));
  }
}

// The descriptors this process holds open on the store's database file.
int db_descriptors() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec))
    if (fs::read_symlink(e.path(), ec) == db_dir() / "graph.db") ++n;
  return n;
}

// Inside a scope the loads share one connection, kept open until the scope
// ends. (The store's writer may stay open in the process, so only the
// descriptors the loads add are counted.)
TEST(RegistryReadOnly, ReadsKeptInAScopeShareOneConnection) {
  fs::create_directories(home());
  store(Json{{"schema_version", 40}, {"agents", {row("a", "s1")}}});
  const int before = db_descriptors();
  (void)load(reg());
  EXPECT_EQ(db_descriptors(), before);  // outside a scope nothing is kept
  {
    KeepReading keep;
    for (int i = 0; i < 3; ++i) {
      KeepReading nested;
      EXPECT_NE(answer(load(reg())).find("\"name\":\"a\""), std::string::npos);
      EXPECT_EQ(db_descriptors(), before + 1) << i;
    }
  }
  EXPECT_EQ(db_descriptors(), before);
}

// A kept connection never answers for a store that changed: each load sees
// what is committed when it runs, a store replaced under it, and a legacy
// file beside it, as a load outside a scope does.
TEST(RegistryReadOnly, ReadsKeptInAScopeSeeEveryChange) {
  fs::create_directories(home());
  store(Json{{"schema_version", 40}, {"agents", {row("a", "s1")}}});
  KeepReading keep;
  EXPECT_NE(answer(load(reg())).find("\"name\":\"a\""), std::string::npos);
  store(Json{{"schema_version", 40}, {"agents", {row("a", "s1"), row("b", "s2")}}});
  auto both = answer(load(reg()));
  EXPECT_NE(both.find("\"name\":\"b\""), std::string::npos) << both;
  // Another store in the same place: the connection to the old file is not used.
  fs::remove_all(db_dir());
  store(Json{{"schema_version", 40}, {"agents", {row("c", "s3")}}});
  auto fresh = answer(load(reg()));
  EXPECT_EQ(fresh.find("\"name\":\"a\""), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("\"name\":\"c\""), std::string::npos) << fresh;
  // A legacy file beside the store takes the full open, as outside a scope.
  fs::remove_all(reg());
  testing::write_file(reg(), R"({"schema_version":40,"agents":[]})");
  auto legacy = answer(load(reg()));
  EXPECT_NE(legacy.find("\"name\":\"c\""), std::string::npos) << legacy;
  EXPECT_EQ(legacy, answer(state::load_registry(reg())));
}

}  // namespace
}  // namespace jiv::registry_read
