// The checks, decoding and snapshots around the update transaction.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"
#include "registry/state/snapshot.h"
#include "registry/state/update.h"
#include "registry/state/validate.h"

namespace jiv::state::inline store {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The snapshot copies in `dir`, sorted by name.
std::vector<fs::path> snapshot_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("registry.json.", 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

RegistryEntry row(const std::string& name, std::optional<std::string> sid, const std::string& short_id = "") {
  RegistryEntry e;
  e.name = name;
  e.cwd = "/w";
  e.harness = "codex";
  e.harness_session_id = std::move(sid);
  e.short_id = short_id;
  e.status = AgentStatus::Live;
  return e;
}

TEST(Checks, IdentityCollisions) {
  std::vector<RegistryEntry> before = {row("a", "abcdef12-0000-4000-8000-000000000001", "bg1"),
                                       row("b", "99999999-0000-4000-8000-000000000002")};
  auto sigs = signatures_of(before);
  struct Case {
    const char* what;
    RegistryEntry added;
    bool collides;
  } cases[] = {
      {"name is another row's short id", row("bg1", std::nullopt), true},
      {"short id is another row's session head", row("c", std::nullopt, "abcdef12"), true},
      {"same session id", row("c", "abcdef12-0000-4000-8000-000000000001"), true},
      {"shared head only", row("c", "abcdef12-ffff-4fff-8fff-ffffffffffff"), false},
      {"same name", row("a", "zzz"), true},
      {"distinct", row("c", "c-1"), false},
  };
  for (const auto& c : cases) {
    auto rows = before;
    rows.push_back(c.added);
    auto r = validate_changed_identities(sigs, rows);
    EXPECT_EQ(!r.has_value(), c.collides) << c.what << (r ? "" : ": " + r.error().text);
  }
  // A row that only changed its status keeps its signature and is not checked.
  auto rows = before;
  rows[0].status = AgentStatus::Busy;
  EXPECT_TRUE(validate_changed_identities(sigs, rows));
}

// Every way one row can address another, each found through the handle index,
// with the first colliding row and identity named as a row-by-row comparison
// would name them.
TEST(Checks, IdentityCollisionKindsAndTheRowNamed) {
  const std::vector<RegistryEntry> stored = {row("a", "abcdef12-0000-4000-8000-00000000aaaa", "bg1"),
                                             row("b", "ses_AbCdEfGh12345678"), row("c", std::nullopt), row("d", "")};
  struct Case {
    const char* what;
    RegistryEntry added;
    std::string error;  // empty: no collision
  } cases[] = {
      {"name is a row's uuid head, in another case", row(" ABCDEF12", std::nullopt),
       "registry identity \" ABCDEF12\" for new or changed row \" ABCDEF12\" collides with row \"a\""},
      {"name is a row's uuid tail", row("0000aaaa", std::nullopt), "collides with row \"a\""},
      {"name is a ses_ head in its own case", row("ses_AbCd", std::nullopt), "collides with row \"b\""},
      {"name is a ses_ head in another case", row("ses_abcd", std::nullopt), ""},
      {"same ses_ session id", row("e", "ses_AbCdEfGh12345678"),
       "registry identity \"ses_AbCdEfGh12345678\" for new or changed row \"e\" collides with row \"b\""},
      {"same uuid session id in upper case", row("e", "ABCDEF12-0000-4000-8000-00000000AAAA"),
       "collides with row \"a\""},
      {"short id is a row's name", row("e", std::nullopt, "c"), "registry identity \"c\" for new or changed row"},
      {"name is a row's empty-session name", row("d", std::nullopt, "x"), "collides with row \"d\""},
      {"session tail only", row("e", "ffffffff-0000-4000-8000-00000000aaaa"), ""},
      {"nothing shared", row("e", "ses_other"), ""},
  };
  for (const auto& c : cases) {
    auto rows = stored;
    rows.push_back(c.added);
    auto r = validate_changed_identities(signatures_of(stored), rows);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.what << ": " << r.error().text;
    }
  }
  // Two earlier rows share the new row's name and session: the first in row order is named.
  auto rows = stored;
  rows.insert(rows.begin(), row("z", "ses_AbCdEfGh12345678"));
  rows.push_back(row("a", "ses_AbCdEfGh12345678"));
  auto r = validate_changed_identities(signatures_of(stored), rows);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("for new or changed row \"z\" collides with row \"b\""), std::string::npos)
      << r.error().text;
  // A row is never its own collision, whatever handles it repeats.
  EXPECT_TRUE(validate_changed_identities({}, {row("abcdef12", "abcdef12-0000-4000-8000-00000000aaaa", "abcdef12")}));
}

std::vector<RegistryEntry> distinct_rows(size_t n) {
  std::vector<RegistryEntry> rows;
  for (size_t i = 0; i < n; ++i)
    rows.push_back(
        row(fmt::format("agent-{}", i), fmt::format("{:08d}-aaaa-4aaa-8aaa-bbbbbbbbbbbb", i), fmt::format("bg{}", i)));
  return rows;
}

// The identity check of a whole new row list does work in proportion to its
// rows, not to their square: eight times the rows, eight times the lookups.
TEST(Checks, IdentityCheckWorkGrowsWithTheRows) {
  uint64_t small = 0, large = 0;
  ASSERT_OK(validate_changed_identities({}, distinct_rows(1000), &small));
  ASSERT_OK(validate_changed_identities({}, distinct_rows(8000), &large));
  EXPECT_GE(small, 1000u);
  EXPECT_LE(large, 8 * small);
  // A short id at the end of a large list that is the first row's name is still
  // found, from the first row, which is checked first.
  auto rows = distinct_rows(8000);
  rows.back().short_id = "agent-0";
  uint64_t probes = 0;
  auto r = validate_changed_identities({}, rows, &probes);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("row \"agent-0\" collides with row \"agent-7999\""), std::string::npos)
      << r.error().text;
  EXPECT_LE(probes, 8 * small);
}

TEST(Checks, FindKeyedMut) {
  Registry reg;
  reg.agents = {row("a", "s-1"), row("b", "s-2")};
  reg.agents[1].aliases = {"a"};
  reg.agents[1].harness = "claude";
  // Session of another harness falls back to the name, here ambiguous.
  EXPECT_EQ(find_keyed_mut(reg, WriteKey{"codex", std::string("s-2")}, "a"), nullptr);
  EXPECT_EQ(find_keyed_mut(reg, WriteKey{"claude", std::string("s-2")}, "zz"), &reg.agents[1]);
  EXPECT_EQ(find_keyed_mut(reg, WriteKey{"codex", std::nullopt}, "s-1"), &reg.agents[0]);
}

TEST(Checks, DecodeSalvagesProvenanceAndSkipsNewerRows) {
  fs::path p = "/r/registry.json";
  Json good = encode_entry(row("a", "s-a"));
  Json prov = good;
  prov["name"] = "p";
  prov["harness_session_id"] = "s-p";
  prov["spawn_provenance"] = 5;
  auto d = decode_registry_value(p, Json{{"schema_version", 40}, {"agents", {good, prov}}});
  ASSERT_OK(d);
  EXPECT_EQ(d->raw_rows, 2u);
  EXPECT_EQ(d->registry.agents.size(), 2u);
  EXPECT_FALSE(d->registry.agents[1].spawn_provenance);
  Json odd = Json{{"name", 5}};
  auto bad = decode_registry_value(p, Json{{"schema_version", 40}, {"agents", {good, odd}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("; typed error: "), std::string::npos);
  auto newer =
      decode_registry_value(p, Json{{"schema_version", 41}, {"min_writer_version", 40}, {"agents", {good, good, odd}}});
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->raw_rows, 3u);
  EXPECT_EQ(newer->registry.agents.size(), 2u);
  EXPECT_EQ(newer->registry.schema_version, 41u);
  auto zero = decode_registry_value(p, Json{{"schema_version", 0}, {"agents", Json::array()}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, StateError::Kind::UnsupportedSchema);
  Json old = good;
  old.erase("harness");
  old["provider"] = "codex";
  auto v14 = decode_registry_value(p, Json{{"schema_version", 14}, {"agents", {old}}});
  ASSERT_TRUE(v14);
  EXPECT_FALSE(v14->registry.agents[0].provider);
  EXPECT_EQ(v14->registry.agents[0].harness, "codex");
}

TEST(Checks, SnapshotsAreThrottledAndSkipEmptyRegistries) {
  fs::path reg = testing::tree() / "agents/registry.json";
  fs::path dir = reg.parent_path() / "registry-snapshots";
  snapshot_registry(reg, Json{{"schema_version", 40}, {"agents", Json::array()}});
  EXPECT_FALSE(fs::exists(dir));
  Json doc = Json{{"schema_version", 40}, {"agents", {encode_entry(row("a", "s"))}}};
  snapshot_registry(reg, doc);
  snapshot_registry(reg, doc);
  auto count = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("registry.json.", 0) == 0) ++n;
    return n;
  };
  EXPECT_EQ(count(), 1);
  // An old newest snapshot lets the next one through.
  for (auto& e : fs::directory_iterator(dir))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::seconds(601));
  snapshot_registry(reg, doc);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(lock_path("/x/registry.json"), fs::path("/x/registry.json.lock"));
}

// A copy whose size is given as a bound takes the exact size only when the
// bound leaves open whether a young newest copy throttles it, and is taken
// exactly when the exact size would let it through.
TEST(Checks, ASnapshotSizeBoundDecidesTheThrottleAsTheExactSizeWould) {
  fs::path reg = testing::tree() / "bound/agents/registry.json";
  fs::path dir = reg.parent_path() / "registry-snapshots";
  struct Case {
    const char* what;
    bool newest;  // a copy of 1000 bytes was just taken
    size_t at_least, exact;
    bool takes_copy, asks_size;
  };
  const Case cases[] = {
      {"the bound alone is over a tenth", true, 200, 200, false, false},
      {"the bound is under a tenth, the size over it", true, 50, 200, false, true},
      {"the size is under a tenth too", true, 50, 99, true, true},
      {"no copy yet", false, 1, 1000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    if (c.newest) snapshot_registry_text(reg, std::string(1000, 'r'));
    auto copies = [&] { return snapshot_copies(dir); };
    auto had = copies();
    int asked = 0;
    snapshot_registry_text(
        reg, c.at_least,
        [&] {
          ++asked;
          return c.exact;
        },
        [&] { return std::string(c.exact, 's'); });
    // A shrunk copy sends the one before it out of rotation, so count the names that are new.
    std::vector<fs::path> fresh;
    for (const auto& p : copies())
      if (std::find(had.begin(), had.end(), p) == had.end()) fresh.push_back(p);
    ASSERT_EQ(fresh.size(), c.takes_copy ? 1u : 0u);
    EXPECT_EQ(asked != 0, c.asks_size);
    if (c.takes_copy) {
      EXPECT_EQ(testing::read_file(fresh.front()), std::string(c.exact, 's'));
    }
  }
}

// A throttled write skips listing the snapshots directory while neither the
// directory nor its newest copy changed, and still takes a copy exactly when a
// listing would have let one through.
TEST(Checks, RememberedNewestSnapshotThrottlesAsAListingWould) {
  fs::path reg = testing::tree() / "agents/registry.json";
  fs::path dir = reg.parent_path() / "registry-snapshots";
  using Clock = fs::file_time_type::clock;
  auto copies = [&] { return snapshot_copies(dir); };
  enum class Before { Nothing, Settle, DirAhead, AgeNewest, OtherWriterBigger, RemoveDir };
  struct Step {
    const char* what;
    Before before;
    size_t size;
    bool takes_copy;
    bool lists;
  };
  const Step steps[] = {
      {"first write", Before::Nothing, 1000, true, true},
      // A directory whose time is not behind the clock is listed again: a change
      // within the same tick of its clock would not move its time.
      {"directory time ahead of the clock", Before::DirAhead, 1000, false, true},
      {"still ahead", Before::Nothing, 1000, false, true},
      {"settled directory", Before::Settle, 1000, false, true},
      {"throttled, remembered", Before::Nothing, 1000, false, false},
      {"still throttled", Before::Nothing, 1000, false, false},
      {"newest aged in place", Before::AgeNewest, 1000, true, true},
      {"settled again", Before::Settle, 1000, false, true},
      {"remembered again", Before::Nothing, 1000, false, false},
      {"shrunk under a tenth of what is remembered", Before::Nothing, 99, true, false},
      {"settled after the shrink", Before::Settle, 1000, false, true},
      {"another writer's bigger copy", Before::OtherWriterBigger, 1000, true, true},
      {"directory removed", Before::RemoveDir, 1000, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.before) {
      case Before::Nothing:
        break;
      case Before::Settle:
        fs::last_write_time(dir, Clock::now() - std::chrono::seconds(10));
        break;
      case Before::DirAhead:
        fs::last_write_time(dir, Clock::now() + std::chrono::hours(1));
        break;
      case Before::AgeNewest:
        fs::last_write_time(copies().back(), Clock::now() - std::chrono::seconds(601));
        break;
      case Before::OtherWriterBigger: {
        for (const auto& p : copies()) fs::last_write_time(p, Clock::now() - std::chrono::seconds(100));
        fs::path other = dir / "registry.json.29991231T235959.000000000Z";
        testing::write_file(other, std::string(20000, 'x'));
        fs::last_write_time(other, Clock::now() - std::chrono::seconds(1));
        fs::last_write_time(dir, Clock::now() - std::chrono::seconds(10));
        // The directory's time moved back, but to a time no listing saw.
        break;
      }
      case Before::RemoveDir:
        fs::remove_all(dir);
        break;
    }
    size_t listed = snapshot_directory_listings();
    auto had = copies();
    snapshot_registry_text(reg, std::string(step.size, 'r'));
    auto now = copies();
    // A shrunk copy sends the one before it out of rotation, so count the names that are new.
    size_t fresh = 0;
    for (const auto& p : now) fresh += std::find(had.begin(), had.end(), p) == had.end();
    EXPECT_EQ(fresh, step.takes_copy ? 1u : 0u);
    EXPECT_EQ(snapshot_directory_listings() - listed, step.lists ? 1u : 0u);
  }
}

TEST(Checks, JsonStateFilesAreWrittenPrettyAndPrivate) {
  fs::path target = testing::tree() / "x/team_names.json";
  ASSERT_TRUE(write_json_atomic(target, Json{{"a", Json::array({1, 2})}}));
  EXPECT_EQ(testing::read_file(target), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Checks, LivenessCacheFollowsTheRevisionAndAnswersLiveOnDoubt) {
  fs::path reg = testing::tree() / "home/.jiv/agents/registry.json";
  // No registry rows yet: an unknown session is not in the registry.
  EXPECT_FALSE(registry_read::session_is_live("sess-a"));
  ASSERT_TRUE(update_registry(reg, [](Registry& r) { r.agents.push_back(row("a", "sess-a")); }));
  // A row without pid or inside-leg report: its verdict is unknown, so live.
  EXPECT_TRUE(registry_read::session_is_live("sess"));
  ASSERT_TRUE(update_registry(reg, [](Registry& r) { r.agents[0].status = AgentStatus::Exited; }));
  EXPECT_FALSE(registry_read::session_is_live(" sess-a "));
}

}  // namespace
}  // namespace jiv::state::inline store
