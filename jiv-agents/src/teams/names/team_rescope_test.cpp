// The rescope answer: its level reading and a store lock held by another writer.
#include "teams/names/team_rescope.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "teams/names/store_lock.h"

namespace jiv::team_rescope {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

fs::path rescope_store() { return t::tree() / "home/.jiv/agents/team_names.json"; }

// Counts this process's descriptors on `file` through the links in /proc/self/fd, so it needs
// Linux and a path spelled just as the kernel reports it. The error_code overload lets a
// descriptor that vanishes during the walk count as no match instead of throwing.
int lock_opens(const fs::path& file) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == file) ++n;
  }
  return n;
}

// Each case has its own scope, candidate and holder, because a name already held over another
// scope is refused. The last level, 4294967297, is 2^32 + 1, so the cast to 32 bits leaves 1 and
// the title begins with "Head".
TEST(TeamRescope, TheLevelIsANonNegativeIntegerElseTwo) {
  struct Case {
    Json level;
    std::string title;
  } cases[] = {{Json(), "Lead of s0"},     {Json(-1), "Lead of s1"},    {Json(1.0), "Lead of s2"},
               {Json("1"), "Lead of s3"}, {Json(0), "Chief of s4"},    {Json(1), "Head of s5"},
               {Json(4294967297ull), "Head of s6"}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string scope = "s" + std::to_string(i);
    // The suffix is a letter because is_person_name refuses digits.
    Json req{{"new_scope", scope}, {"candidate", std::string("Name") + static_cast<char>('a' + i)},
             {"holder_session", "h" + std::to_string(i)}};
    if (!c.level.is_null()) req["level"] = c.level;
    auto r = resolve_at(req, rescope_store());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["reason"].is_null()) << (*r)["reason"];
    EXPECT_EQ(team_names::read(rescope_store())->teams.at(scope).title, std::optional<std::string>(c.title)) << i;
    ++i;
  }
}

TEST(TeamRescope, AHeldStoreLockIsWaitedForAndPastTheBoundAnsweredWithoutWriting) {
  fs::path lock_file = rescope_store();
  lock_file += ".lock";
  const Json req{{"new_scope", "p1"}, {"candidate", "ada"}, {"holder_session", "s-1"}};
  {
    auto held = team_names::lock_beside(rescope_store(), team_names::kStoreLockWait);
    ASSERT_TRUE(held);
    auto r = resolve_at(req, rescope_store(), std::chrono::milliseconds(20));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["carried"], false);
    EXPECT_EQ((*r)["reason"].get<std::string>().rfind("state io error: ", 0), 0u) << (*r)["reason"];
    EXPECT_FALSE(fs::exists(rescope_store()));

    Result<Json, std::string> waited = Err(std::string("not run"));
    // One descriptor is held by this thread and the second belongs to the new one, so a count of
    // two shows that the call has reached the lock. Moving the handle into a scoped local then
    // releases it, and the join must come before `waited` is read.
    std::thread door([&] { waited = resolve_at(req, rescope_store()); });
    while (lock_opens(lock_file) < 2) std::this_thread::yield();
    { auto release = std::move(*held); }
    door.join();
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(json_text::compact_dumps(*waited), R"({"carried":false,"name":"Ada","reason":null})");
  }
}

}  // namespace
}  // namespace jiv::team_rescope
