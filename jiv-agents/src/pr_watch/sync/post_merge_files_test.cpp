/*
 * Exercises the marker, receipt and chain functions on real files, each of those tests in its own
 * directory of the test tree so that their `.jiv` contents stay apart. Outcomes are read from
 * return values, from the files themselves and from the `lines` vector that collects failures. The
 * chain test also needs real processes: the test's own pid serves as a running one and a forked
 * child, already reaped, as one that is gone.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/probes.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

// `.jiv` is made up front because append_receipt does not create it.
fs::path root_named(const std::string& name) {
  fs::path r = tree() / name;
  fs::create_directories(r / ".jiv");
  return r;
}

TEST(PendingMarkers, only_merge_commit_ids_are_drained_and_in_byte_order) {
  fs::path root = root_named("pending");
  std::vector<std::string> lines;
  // 'A' is 0x41 and 'b' is 0x62, so `upper` must come out first although it is written second.
  const std::string lower(40, 'b'), upper = std::string(39, 'A') + "F";
  write_pending(root, lower, lines);
  write_pending(root, upper, lines);
  EXPECT_TRUE(lines.empty());
  fs::path dir = root / ".jiv" / "post-merge-sync-pending";
  // One name is a digit short; the next has the right length but ends in a letter outside hex, so
  // the length and digit checks are each tried alone.
  write_file(dir / std::string(39, 'c'), "");
  write_file(dir / (std::string(39, 'c') + "g"), "");
  EXPECT_EQ(drain_pending(root), (std::vector<std::string>{upper, lower}));
  EXPECT_TRUE(fs::exists(dir / std::string(39, 'c')));
  EXPECT_TRUE(drain_pending(tree() / "no-such-root").empty());

  write_pending(root, "../escape", lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "post-merge sync: pending marker write failed (not a merge commit id); the running sync will not re-pull");
}

TEST(FmtTs, whole_seconds_in_utc_and_no_expiry_out_of_range) {
  EXPECT_EQ(fmt_ts(0), "1970-01-01T00:00:00Z");
  // The last 999 milliseconds are dropped, not rounded up to second 06.
  EXPECT_EQ(fmt_ts(1735787045999), "2025-01-02T03:04:05Z");
  EXPECT_EQ(fmt_ts(INT64_MAX), "no expiry");
  EXPECT_EQ(fmt_ts(INT64_MIN), "no expiry");
  EXPECT_EQ(short_commit("abc"), "abc");
  EXPECT_EQ(short_commit(std::string(40, 'f')), std::string(12, 'f'));
}

// Relies on each record ending in a newline, as append_receipt writes it, because `at` moves on
// from the newline found.
std::vector<nlohmann::json> receipts(const fs::path& root) {
  std::vector<nlohmann::json> out;
  std::string text = testing::read_file(root / ".jiv" / "post-merge-sync-receipt.jsonl");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

TEST(Receipts, lines_keep_their_key_order_and_a_tail_only_when_stderr_has_text) {
  fs::path root = root_named("receipts");
  // The .750 shows in the expected text below as a plain 12:00:00Z.
  auto clock = [] { return *time_text::parse_rfc3339("2027-03-10T12:00:00.750Z"); };
  std::vector<std::string> lines;
  append_receipt(clock, root, 7, std::string(40, 'a'), 3, false, 0, std::string("boom\nboom\n"), lines);
  append_receipt(clock, root, 8, "abc", 0, false, 2, std::nullopt, lines);
  // Blank stderr must count as none, so this record gets no tail.
  append_receipt(clock, root, 9, "abc", 124, true, 0, std::string(" \n\t"), lines);
  EXPECT_TRUE(lines.empty());
  std::string text = testing::read_file(root / ".jiv" / "post-merge-sync-receipt.jsonl");
  // The raw text is compared because parsing into nlohmann::json would lose the key order.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "{\"ts\":\"2027-03-10T12:00:00Z\",\"pr\":7,\"sha\":\"aaaaaaaaaaaa\",\"exit\":3,\"timed_out\":false,"
            "\"re_pulled\":0,\"stderr_tail\":\"boom (x2)\"}");
  auto all = receipts(root);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["sha"], "abc");
  EXPECT_EQ(all[1]["re_pulled"], 2);
  EXPECT_FALSE(all[1].contains("stderr_tail"));
  EXPECT_FALSE(all[2].contains("stderr_tail"));
  EXPECT_EQ(all[2]["timed_out"], true);
}

TEST(Receipts, the_tail_is_cut_past_2000_bytes_and_a_missing_directory_is_reported) {
  std::string exact(2000, 'x');
  EXPECT_EQ(stderr_tail_of(exact), exact);
  EXPECT_EQ(stderr_tail_of("y" + exact), "..." + exact);
  // This is 2003 bytes, so the cut first lands on index 3, the second byte of the two-byte
  // character. It steps back to index 2, and the tail keeps 2001 bytes.
  std::string split = "ab\xC3\xA9" + std::string(1999, 'z');
  EXPECT_EQ(stderr_tail_of(split), "...\xC3\xA9" + std::string(1999, 'z'));

  fs::path bare = tree() / "no-jiv";
  fs::create_directories(bare);
  std::vector<std::string> lines;
  // With `.jiv` missing the open must fail, giving one line and leaving the directory uncreated.
  append_receipt([] { return time_text::Clock::time_point{}; }, bare, 1, "abc", 1, false, 0, std::nullopt, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("post-merge sync: receipt write failed (", 0), 0u);
  EXPECT_FALSE(fs::exists(bare / ".jiv"));
}

TEST(ChainFile, a_chain_is_alive_only_while_its_pid_runs_with_the_recorded_start) {
  fs::path root = root_named("chain");
  auto self = claims::probe_pid(::getpid());
  ASSERT_EQ(self.kind, claims::PidProbe::Kind::Alive);
  // The child must be waited for: until then its pid still belongs to a zombie process.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string body;
    bool alive;
    std::uint32_t pid;
  };
  // A start one millisecond off stands for a reused pid: not alive, yet the pid is returned. A pid
  // given as a string or a fraction is rejected before any probe and leaves 0.
  const Case cases[] = {
      {"{\"pid\":" + me + ",\"created_ms\":null}", true, static_cast<std::uint32_t>(::getpid())},
      {"{\"pid\":" + me + "}", true, static_cast<std::uint32_t>(::getpid())},
      {"{\"pid\":" + me + ",\"created_ms\":" + std::to_string(self.start_ms) + "}", true,
       static_cast<std::uint32_t>(::getpid())},
      {"{\"pid\":" + me + ",\"created_ms\":" + std::to_string(self.start_ms + 1) + "}", false,
       static_cast<std::uint32_t>(::getpid())},
      {"{\"pid\":" + std::to_string(gone) + ",\"created_ms\":null}", false, static_cast<std::uint32_t>(gone)},
      {"{\"pid\":\"" + me + "\"}", false, 0},
      {"{\"pid\":1.5}", false, 0},
      {"{\"pid\":0}", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    write_file(chain_file(root), c.body);
    auto got = chain_alive(root);
    EXPECT_EQ(got.alive, c.alive) << c.body;
    EXPECT_EQ(got.pid, c.pid) << c.body;
  }
  fs::remove(chain_file(root));
  EXPECT_FALSE(chain_alive(root).alive);
}

}  // namespace
}  // namespace jiv::sync_canonical
