/*
 * Drives maybe_capture_process_snapshot from the process count alone, with a shell script in place
 * of the system ps so that the listing's size and exit status are chosen by the test. Each home is
 * a directory of its own under the test tree, and two files in it carry the state: the snapshot,
 * and a marker that says the current episode was already captured. The tests call the probe and
 * then look at what is on disk: which of the two files exist, their contents and modes, and
 * whether a temporary file was left. The last test reads the snapshot from several threads while
 * it is being replaced.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testkit/test_env.h"
#include "daemon/machine_watch/probe.h"

namespace probe = jiv::machine_sample::probe;
namespace t = jiv::testing;
namespace fs = std::filesystem;

namespace {

// A `ps` that prints `bytes` bytes of listing (or fails with `status`).
fs::path ps_stand_in(const std::string& name, std::size_t bytes, int status = 0) {
  // Each name gets its own directory because the script itself must be called ps; two scripts
  // under one name would overwrite each other.
  const auto dir = t::tree() / "ps-bins" / name;
  const auto script = dir / "ps";
  std::string body = "#!/bin/sh\n";
  // Any other arguments end in status 9, so a change to the columns the probe asks for makes the
  // capture fail here instead of passing unnoticed.
  body += "[ \"$1\" = -Ao ] && [ \"$2\" = pid,ppid,rss,etime,command ] || exit 9\n";
  if (status != 0) {
    body += "exit " + std::to_string(status) + "\n";
  } else {
    body += "printf 'PID PPID RSS ELAPSED COMMAND\\n'\n";
    // The filler is one long line of x with no newline after it, so a complete snapshot ends in x;
    // the reader test relies on that last byte.
    if (bytes > 0) body += "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\000' x\n";
  }
  t::write_file(script, body);
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The error_code overload turns a failed lookup into false, so a home that was never created reads
// as having no file and does not throw.
bool snapshot_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A .tmp file still in the home means a write was begun and neither renamed into place nor
// removed. A home that cannot be opened gives an empty list, because the error goes into ec.
std::vector<std::string> leftovers(const fs::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home, ec))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

// Returns from the first place head occurs up to the newline. On a last line without one, the
// length computed from npos is larger than the text and substr stops at the end.
std::string line_of(const std::string& text, const std::string& head) {
  auto at = text.find(head);
  if (at == std::string::npos) return {};
  return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

// A capture needs 2000 processes, or at least twice a non-zero baseline: with baseline 300 the
// limit is 600 and a count of exactly 600 is enough, while 700 against 400 stays under 800. A
// marker from before suppresses the write at 2500. It goes away only when the count is judged low
// against a baseline, so 100 without a baseline keeps it.
TEST(ProcessSnapshot, StateTable) {
  const auto ps = ps_stand_in("table", 64);
  struct Case {
    const char* what;
    std::uint64_t count;
    std::optional<std::uint64_t> baseline;
    bool marker_before;
    bool want_written;
    bool want_marker;
    const char* threshold_line;  // of a written snapshot
  };
  const Case cases[] = {
      {"1999 without a baseline", 1999, std::nullopt, false, false, false, nullptr},
      {"2000 without a baseline", 2000, std::nullopt, false, true, true, "threshold: 2000"},
      {"700 over twice 300", 700, 300, false, true, true, "threshold: 2000 or 2x baseline (600)"},
      {"600 at twice 300", 600, 300, false, true, true, "threshold: 2000 or 2x baseline (600)"},
      {"700 under twice 400", 700, 400, false, false, false, nullptr},
      {"700 under twice 400 ends the episode", 700, 400, true, false, false, nullptr},
      {"2500 in a captured episode", 2500, std::nullopt, true, false, true, nullptr},
      {"100 without a baseline keeps the episode", 100, std::nullopt, true, false, true, nullptr},
      {"a baseline of 0 counts as none", 100, 0, true, false, true, nullptr},
  };
  // A fresh home per case keeps one case's marker from suppressing the next one's capture.
  int n = 0;
  for (const auto& c : cases) {
    const auto home = jiv::paths::AgentsHome::at(t::tree() / ("snap-" + std::to_string(n++)));
    const auto marker = home.path() / probe::kSnapshotMarker;
    if (c.marker_before) t::write_file(marker, "2027-01-01T00:00:00+00:00\n");
    auto got = probe::maybe_capture_process_snapshot(home, c.count, c.baseline, ps.string());
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    EXPECT_EQ(*got, c.want_written) << c.what;
    EXPECT_EQ(snapshot_exists(marker), c.want_marker) << c.what;
    const auto snapshot = home.path() / probe::kSnapshotFile;
    EXPECT_EQ(snapshot_exists(snapshot), c.want_written) << c.what;
    if (c.want_written) {
      const std::string text = t::read_file(snapshot);
      EXPECT_EQ(text.rfind("captured_at: ", 0), 0u) << c.what;
      EXPECT_NE(line_of(text, "captured_at: ").find("+00:00"), std::string::npos) << c.what;
      EXPECT_EQ(line_of(text, "processes: "), "processes: " + std::to_string(c.count)) << c.what;
      EXPECT_EQ(line_of(text, "threshold: "), c.threshold_line) << c.what;
      // The blank line parts the header fields from the listing, whose own header line must follow
      // directly.
      EXPECT_NE(text.find("\n\nPID PPID RSS ELAPSED COMMAND\n"), std::string::npos) << c.what;
      EXPECT_EQ(t::mode_of(snapshot) & 0777, 0600u) << c.what;
    }
    EXPECT_TRUE(leftovers(home.path()).empty()) << c.what;
  }
}

// The script prints twice the bound plus its header line. The file must come out at exactly the
// bound, so the fields written before the listing count towards it too.
TEST(ProcessSnapshot, CutToTheByteBound) {
  const auto ps = ps_stand_in("large", 2 * probe::kSnapshotCap);
  const auto home = jiv::paths::AgentsHome::at(t::tree() / "snap-large");
  auto got = probe::maybe_capture_process_snapshot(home, 5000, std::nullopt, ps.string());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(*got);
  EXPECT_EQ(fs::file_size(home.path() / probe::kSnapshotFile), probe::kSnapshotCap);
}

TEST(ProcessSnapshot, FailingPsLeavesNothing) {
  const auto ps = ps_stand_in("failing", 0, 3);
  const auto home = jiv::paths::AgentsHome::at(t::tree() / "snap-fail");
  // 2000 is the lowest count that captures without a baseline, so the call does reach ps and the
  // failure comes from there.
  auto got = probe::maybe_capture_process_snapshot(home, 2000, std::nullopt, ps.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "ps exited unsuccessfully");
  EXPECT_FALSE(snapshot_exists(home.path() / probe::kSnapshotFile));
  // No marker may remain: it would count the episode as captured, and later calls would write
  // nothing although no snapshot was ever taken.
  EXPECT_FALSE(snapshot_exists(home.path() / probe::kSnapshotMarker));
  EXPECT_TRUE(leftovers(home.path()).empty());

  // A ps that cannot be started must fail in the same way. The home is reused, which works only
  // because the failure above left no marker.
  auto missing = probe::maybe_capture_process_snapshot(home, 2000, std::nullopt, (t::tree() / "no-such-ps").string());
  EXPECT_FALSE(missing);
  EXPECT_FALSE(snapshot_exists(home.path() / probe::kSnapshotMarker));
}

TEST(ProcessSnapshot, MissingHomeIsCreatedPrivate) {
  const auto ps = ps_stand_in("home", 10);
  // With a umask of 0 nothing is masked off, so the 0700 below must come from the probe and not
  // from the environment of the test run.
  t::UmaskScope open_umask(0);
  const auto home = jiv::paths::AgentsHome::at(t::tree() / "snap-new" / "deeper" / "agents");
  // A count of 10 is far under the limit: the home is created and narrowed even when nothing is
  // captured.
  auto got = probe::maybe_capture_process_snapshot(home, 10, std::nullopt, ps.string());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(*got);
  EXPECT_EQ(t::mode_of(home.path()) & 0777, 0700u);
  // An existing home that is open is narrowed too.
  const auto open_home = jiv::paths::AgentsHome::at(t::tree() / "snap-open");
  fs::create_directories(open_home.path());
  ::chmod(open_home.path().c_str(), 0755);
  ASSERT_TRUE(probe::maybe_capture_process_snapshot(open_home, 10, std::nullopt, ps.string()));
  EXPECT_EQ(t::mode_of(open_home.path()) & 0777, 0700u);
}

TEST(ProcessSnapshot, ReadersSeeWholeFiles) {
  const auto ps_a = ps_stand_in("whole-a", 300000);
  const auto home = jiv::paths::AgentsHome::at(t::tree() / "snap-readers");
  const auto snapshot = home.path() / probe::kSnapshotFile;
  const auto marker = home.path() / probe::kSnapshotMarker;
  // The first capture comes before the readers start, so the file exists from their first read and
  // an empty read can be counted as torn.
  ASSERT_TRUE(probe::maybe_capture_process_snapshot(home, 3000, std::nullopt, ps_a.string()));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        std::ifstream in(snapshot, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        // Every whole file begins with its header and ends with its listing.
        if (text.empty() || text.rfind("captured_at: ", 0) != 0 || text.back() != 'x') ++torn;
        ++seen;
      }
    });
  // Each round removes the marker first; with it in place a count over 2000 would write nothing
  // and the readers would never race a replacement.
  for (int round = 0; round < 20; ++round) {
    std::error_code ec;
    fs::remove(marker, ec);
    auto got = probe::maybe_capture_process_snapshot(home, 3000 + static_cast<std::uint64_t>(round), std::nullopt,
                                                     ps_a.string());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(*got);
  }
  (void)t::eventually([&] { return seen.load() >= 8; });
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(leftovers(home.path()).empty());
}
