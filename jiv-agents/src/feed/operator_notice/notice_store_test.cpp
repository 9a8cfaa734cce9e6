/*
 * Runs the notice store against real files under the test tree, from loading and marking to a
 * signal's full path through a send callback. Tests write a starting file or build one with
 * `mark_once`, call the public functions, then check the parsed store and, where layout matters,
 * the raw bytes. Key order, member order and compactness are therefore part of what is pinned
 * here, not only the values. One test forks two writers to show that the lock keeps both sets of
 * marks, and others cover file modes, a write that fails and the choice of the store's path.
 */
#include "feed/operator_notice/notice_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::operator_notice {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

std::string read(const fs::path& p) { return t::read_file(p); }

// The texts are an array, a null, an empty file, plain text and an object cut short. None may
// block the next mark, and a size of 1 afterwards shows that nothing of the old text was carried
// over.
TEST(NoticeStore, WhatIsNoObjectLoadsEmptyAndTheNextWriteReplacesIt) {
  const fs::path p = t::tree() / "s" / "notify-signals.json";
  for (const char* text : {"[]", "null", "", "not json", "{\"a\":"}) {
    t::write_file(p, text);
    EXPECT_TRUE(load_store(p).empty()) << text;
    EXPECT_TRUE(mark_once(p, "k", "v1")) << text;
    auto store = load_store(p);
    // Asserted before the lookup, because `store["k"]` on a non-const object would itself insert a
    // missing key.
    ASSERT_EQ(store.size(), 1u) << text;
    EXPECT_EQ(store["k"]["token"], "v1");
  }
  EXPECT_TRUE(load_store(t::tree() / "absent.json").empty());
}

// Marks keep file order: a new key goes last, a rewritten one stays put; the
// file is compact JSON with token before ts.
TEST(NoticeStore, MarksKeepTheirPlaceAndForgettingMovesTheLastKeyUp) {
  const fs::path p = t::tree() / "state" / "notify-signals.json";
  EXPECT_TRUE(mark_once(p, "a", "1"));
  EXPECT_TRUE(mark_once(p, "b", "1"));
  EXPECT_TRUE(mark_once(p, "c", "1"));
  EXPECT_FALSE(mark_once(p, "a", "1")) << "the same token is no new mark";
  EXPECT_TRUE(mark_once(p, "a", "2"));
  // An empty prefix matches each key, so this lists the whole store in file order; "a" is still
  // first after its rewrite.
  EXPECT_EQ(keys_with_prefix(p, ""), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stored_token(p, "a"), "2");
  EXPECT_EQ(stored_token(p, "zz"), std::nullopt);
  const std::string text = read(p);
  // The stored values hold no spaces, so a space could only come from the JSON layout.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  // `rfind` with position 0 can match only at the start, which makes this a prefix test; the
  // stamp's digits come from the clock and are left open.
  EXPECT_EQ(text.rfind("{\"a\":{\"token\":\"2\",\"ts\":\"", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');

  // A rewrite within the clock's granularity could leave the same modification time, so the inode
  // is compared as well. The temporary exists beside the old file until the rename, so a rewrite
  // would give the path another inode.
  const auto stamp_before = fs::last_write_time(p);
  const auto inode = [](const fs::path& f) {
    struct stat st {};
    return ::stat(f.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto inode_before = inode(p);
  forget_at(p, "absent");
  EXPECT_EQ(read(p), text) << "an absent key writes nothing";
  EXPECT_EQ(fs::last_write_time(p), stamp_before);
  EXPECT_EQ(inode(p), inode_before) << "not even replaced by the same bytes";
  // The last entry fills the gap: [a, b, c] without "a" becomes [c, b]. Forgetting "b" next, now
  // the last, just shortens the list.
  forget_at(p, "a");
  EXPECT_EQ(keys_with_prefix(p, ""), (std::vector<std::string>{"c", "b"}));
  forget_at(p, "b");
  EXPECT_EQ(keys_with_prefix(p, ""), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(mark_once(p, "team_empty:x", "empty"));
  EXPECT_TRUE(mark_once(p, "team_empty:y", "empty"));
  EXPECT_EQ(keys_with_prefix(p, "team_empty:"), (std::vector<std::string>{"team_empty:x", "team_empty:y"}));
  // The temporary carries this process's pid, and a completed rename leaves none behind.
  EXPECT_FALSE(fs::exists(p.string() + "." + std::to_string(::getpid()) + ".tmp"));
}

TEST(NoticeStore, TheFirstSeenAge) {
  const fs::path p = t::tree() / "notify-signals.json";
  t::write_file(p, R"({"old":{"token":"e","ts":"2025-01-01T00:00:00.000Z"},"bad":{"token":"e","ts":"yesterday"},)"
                   R"("numeric":{"token":"e","ts":5},"future":{"token":"e","ts":"2030-01-01T00:00:00Z"}})");
  // The stored stamp has a millisecond fraction and this text has none; both mean the same second,
  // so the age below is exactly 1800.
  const std::uint64_t at = *time_text::parse_rfc3339_unix("2025-01-01T00:00:00Z");
  EXPECT_EQ(first_seen_age_s(p, "old", at + 1800), 1800u);
  // A string that does not parse counts as infinitely old, while a `ts` that is no string, as in
  // "numeric", counts as no stamp at all.
  EXPECT_EQ(first_seen_age_s(p, "bad", at), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(first_seen_age_s(p, "numeric", at), std::nullopt);
  EXPECT_EQ(first_seen_age_s(p, "none", at), std::nullopt);
  // The stamp lies years after `at`; an unsigned subtraction without the floor would wrap to a
  // huge age.
  EXPECT_EQ(first_seen_age_s(p, "future", at), 0u);
}

TEST(NoticeStore, ASignalIsSentOncePerTokenAndNoMoreOftenThanItsGap) {
  const fs::path p = t::tree() / "notify-signals.json";
  const std::uint64_t now = time_text::now_epoch_secs();
  std::vector<std::pair<std::string, std::string>> sent;
  // Captured by reference, so flipping it changes what later sends answer.
  bool ok = true;
  auto send = [&](const std::string& kind, const std::string& body) {
    sent.emplace_back(kind, body);
    return ok;
  };
  EXPECT_EQ(notify_signal_via(p, now, 1800, "arm_failing", "t1", "control plane", "body 1", send), SignalOutcome::Sent);
  EXPECT_EQ(stored_token(p, "arm_failing"), "t1");
  EXPECT_EQ(notify_signal_via(p, now, 1800, "arm_failing", "t1", "control plane", "body 1", send),
            SignalOutcome::Deduped);
  // An age of 1799 is one second short of the gap and holds the signal; the call at 1800 below has
  // reached it and gets as far as `send`.
  EXPECT_EQ(notify_signal_via(p, now + 1799, 1800, "arm_failing", "t2", "control plane", "body 2", send),
            SignalOutcome::RateHeld);
  ok = false;
  EXPECT_EQ(notify_signal_via(p, now + 1800, 1800, "arm_failing", "t2", "control plane", "body 2", send),
            SignalOutcome::Failed);
  EXPECT_EQ(stored_token(p, "arm_failing"), "t1") << "a failed send leaves the mark";
  ok = true;
  // The failed attempt left "t1" and its old stamp in place, so the same token at the same moment
  // is neither deduped nor held.
  EXPECT_EQ(notify_signal_via(p, now + 1800, 1800, "arm_failing", "t2", "control plane", "body 2", send),
            SignalOutcome::Sent);
  EXPECT_EQ(stored_token(p, "arm_failing"), "t2");
  // Five calls reached `send` three times: the deduped and the held one never got there, and "body
  // 2" appears twice because the failed attempt counts.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"control plane", "body 1"}, {"control plane", "body 2"}, {"control plane", "body 2"}}));
}

// The token test comes before the gap test; a stamp that does not parse or lies
// ahead of the clock holds nothing back by itself; an entry of another shape
// reads as no mark and is replaced whole.
TEST(NoticeStore, SignalsAgainstStoredEntriesOfEveryShape) {
  const fs::path p = t::tree() / "notify-signals.json";
  // A fixed clock makes the ages exact: 11:59:50 is 10 s old. A stamp ahead of it has age 0, which
  // is below a gap of 60 and held, but not below a gap of 0, so it is sent.
  const std::uint64_t now = *time_text::parse_rfc3339_unix("2026-12-31T12:00:00Z");
  struct Case {
    const char* name;
    // Raw JSON spliced in as the value of "k", so an entry need not be an object.
    std::string entry;
    std::uint64_t gap;
    SignalOutcome want;
  } cases[] = {
      {"the same token, days old", R"({"token":"t","ts":"2026-12-01T00:00:00.000Z"})", 60, SignalOutcome::Deduped},
      {"another token 10 s ago, gap 60", R"({"token":"o","ts":"2026-12-31T11:59:50.000Z"})", 60,
       SignalOutcome::RateHeld},
      {"another token 10 s ago, gap 0", R"({"token":"o","ts":"2026-12-31T11:59:50.000Z"})", 0, SignalOutcome::Sent},
      {"a stamp ahead of the clock, gap 0", R"({"token":"o","ts":"2027-01-01T00:00:00Z"})", 0, SignalOutcome::Sent},
      {"a stamp ahead of the clock, gap 60", R"({"token":"o","ts":"2027-01-01T00:00:00Z"})", 60,
       SignalOutcome::RateHeld},
      {"a stamp that does not parse", R"({"token":"o","ts":"soon"})", 60, SignalOutcome::Sent},
      {"a bare string", R"("t")", 60, SignalOutcome::Sent},
      {"members of other types", R"({"token":7,"ts":7,"extra":1})", 60, SignalOutcome::Sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neighbours on both sides show that "k" keeps its place and that entries which are no marks
    // themselves survive the write.
    t::write_file(p, R"({"first":1,"k":)" + c.entry + R"(,"last":2})");
    int sends = 0;
    const auto got = notify_signal_via(p, now, c.gap, "k", "t", "s", "b", [&](const std::string&, const std::string&) {
      ++sends;
      return true;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sends, c.want == SignalOutcome::Sent ? 1 : 0);
    auto store = load_store(p);
    EXPECT_EQ(keys_with_prefix(p, ""), (std::vector<std::string>{"first", "k", "last"})) << "the key keeps its place";
    if (c.want == SignalOutcome::Sent) {
      std::vector<std::string> members;
      // Iteration follows file order, so this checks that "token" precedes "ts" and that a member
      // such as "extra" is gone.
      for (auto it = store["k"].begin(); it != store["k"].end(); ++it) members.push_back(it.key());
      EXPECT_EQ(members, (std::vector<std::string>{"token", "ts"})) << "replaced whole";
      EXPECT_EQ(store["k"]["token"], "t");
    }
  }
  EXPECT_EQ(static_cast<int>(SignalOutcome::Sent), 0);
  EXPECT_EQ(static_cast<int>(SignalOutcome::Failed), 3);
  t::write_file(p, R"({"k":"t"})");
  EXPECT_EQ(stored_token(p, "k"), std::nullopt);
  EXPECT_EQ(first_seen_age_s(p, "k", now), std::nullopt);
  // The bare string equals the token, yet only an object's `token` member counts as a mark.
  EXPECT_TRUE(mark_once(p, "k", "t")) << "a bare string is no mark";
  EXPECT_FALSE(mark_once(p, "k", "t"));
}

// Two writers each adding their own keys at once: the lock around every
// load-change-write keeps each one's marks, where the later rename of an
// unlocked writer would drop the other's. Each writer pauses between its marks,
// as the store's real writers (one notice at a time) do: a writer that retook
// the lock the moment it let go would keep a polling peer out past the store's
// 5 s wait on a loaded machine, and that peer then writes unlocked by design.
TEST(NoticeStore, TwoProcessesMarkingAtOnceKeepEveryKey) {
  const fs::path p = t::tree() / "state" / "notify-signals.json";
  constexpr int kEach = 200;
  std::vector<pid_t> kids;
  for (const char* prefix : {"a", "b"}) {
    // Real processes have their own pids and so their own temporaries; the store and its lock are
    // what they share.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through `_exit`: returning would run the rest of the test, and its
    // cleanup, a second time. Its exit status is its only report.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        // `mark_once` stands left of `&&`, so a failed mark is remembered but does not stop the
        // later ones.
        ok = mark_once(p, prefix + std::to_string(i), "t") && ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every mark reported written";
  }
  const auto keys = keys_with_prefix(p, "");
  const std::set<std::string> got(keys.begin(), keys.end());
  // 2 x 200 = 400 distinct keys; a single mark lost to the other writer's rename would make it
  // fewer.
  EXPECT_EQ(got.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(got.count("a" + std::to_string(i))) << i;
    EXPECT_TRUE(got.count("b" + std::to_string(i))) << i;
  }
}

// The store names what the operator was told: owner-only whatever the umask.
TEST(NoticeStore, TheStoreItsDirectoryAndItsLockAreOwnerOnly) {
  // With no umask, the modes below come from the store alone. The old mask is restored before the
  // modes are checked.
  const mode_t old = ::umask(0);
  // Two directory levels are missing, and both must come out as 0700.
  const fs::path p = t::tree() / "fresh" / "state" / "notify-signals.json";
  EXPECT_FALSE(write_store(p, nlohmann::ordered_json{{"k", {{"token", "t"}, {"ts", "x"}}}}).has_value());
  EXPECT_TRUE(mark_once(p, "j", "t"));
  ::umask(old);
  // A file that cannot be read by `stat` gives -1, which matches no expected mode.
  auto mode = [](const fs::path& f) {
    struct stat st {};
    return ::stat(f.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  EXPECT_EQ(mode(p), 0600);
  EXPECT_EQ(mode(store_lock_path(p)), 0600);
  EXPECT_EQ(mode(p.parent_path()), 0700);
  EXPECT_EQ(mode(p.parent_path().parent_path()), 0700);
  EXPECT_EQ(t::read_file(p).rfind(R"({"k":{"token":"t","ts":"x"},"j":{"token":"t","ts":")", 0), 0u);
}

// A store that cannot be written keeps the older file and says so once.
TEST(NoticeStore, AFailedWriteLeavesTheOldFileAndIsReported) {
  const fs::path p = t::tree() / "s" / "notify-signals.json";
  t::write_file(p, R"({"a":{"token":"1","ts":"x"},"b":{"token":"1","ts":"x"}})");
  // A directory where the temporary must go fails the write, for root too.
  fs::create_directories(p.string() + "." + std::to_string(::getpid()) + ".tmp");
  EXPECT_TRUE(write_store(p, nlohmann::ordered_json::object()).has_value());
  ::testing::internal::CaptureStderr();
  // "a" is in the store, so a write is really tried; `forget_at` returns nothing, which leaves
  // stderr as the only sign of failure.
  forget_at(p, "a");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("jiv-agents: notify signal state write failed: ", 0), 0u) << err;
  EXPECT_EQ(t::read_file(p), R"({"a":{"token":"1","ts":"x"},"b":{"token":"1","ts":"x"}})");
}

TEST(NoticeStore, ThePathIsTheVariableElseTheHomePlacement) {
  t::EnvScope set({{"JIV_NOTIFY_SIGNALS", (t::tree() / "x.json").string()}});
  EXPECT_EQ(notify_signals_path(), t::tree() / "x.json");
  // An empty variable counts as unset. HOME points into the test tree, so the real home directory
  // plays no part.
  t::EnvScope empty({{"JIV_NOTIFY_SIGNALS", ""}, {"HOME", (t::tree() / "h").string()}});
  EXPECT_EQ(notify_signals_path(), t::tree() / "h" / ".jiv" / "state" / "notify-signals.json");
  // With neither file present the path was the one under "state"; once only this one exists, it is
  // chosen instead.
  t::write_file(t::tree() / "h" / ".jiv" / "notify-signals.json", "{}");
  EXPECT_EQ(notify_signals_path(), t::tree() / "h" / ".jiv" / "notify-signals.json") << "the legacy file alone";
}

}  // namespace
}  // namespace jiv::operator_notice
