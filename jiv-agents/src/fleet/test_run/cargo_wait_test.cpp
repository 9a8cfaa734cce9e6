/*
 * Checks a cargo's wait at an admission door, from the text and process-table helpers up to whole
 * polls. The helper tests feed fixed rows and compare the exact text or verdict, while the poll
 * tests build a CargoWait, call poll_held in a set order and then read the captured stderr, the
 * readout and marker files and the claims store. Throttling, the hint and the take-over depend on
 * elapsed time, so those tests move a FakeClock instead of sleeping. A wait keeps state between
 * polls, so the order of polls and clock steps is part of each expectation. Real child processes
 * stand in where ancestry or a running compiler has to be found by a census.
 */
#include "fleet/test_run/cargo_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/testing/claim_fixtures.h"
#include "fleet/test_run/cargo_admit.h"
#include "fleet/test_run/build_wait.h"

namespace jiv::test_run {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Clock = std::chrono::steady_clock;

// Expected tail of a status line once the push hint is due. It is compared word for word, so a
// change to the printed text has to be made here too.
constexpr const char* kHint =
    "; push now: CI is the gate (law d-50986bf8). Commit, push with `jiv do pr push`, and CI builds and tests it";

// What this process writes on stderr while it lives.
class StderrCapture {
 public:
  // The counter gives each capture its own file, so two captures in one test do not truncate each
  // other's text.
  StderrCapture() : path_(t::tree() / ("stderr-" + std::to_string(++n_))) {
    // The duplicate keeps the original stderr reachable after descriptor 2 is pointed at the file;
    // restore() puts it back from here.
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so anything written to stderr after the first take() goes to
  // the original stream and is not in the result.
  std::string take() {
    restore();
    return t::read_file(path_);
  }

 private:
  void restore() {
    // A negative descriptor means stderr is already back. This lets take() and the destructor both
    // call restore() without closing the saved descriptor twice.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  static inline int n_ = 0;
  fs::path path_;
  int saved_ = -1;
};

// A clock the test moves.
struct FakeClock {
  Clock::time_point at = Clock::now();
  // The returned function captures this object's address, so the clock must outlive the CargoWait
  // that uses it and must not be moved. The tests declare the clock first for that reason: locals
  // are destroyed in reverse order.
  CargoWait::Now now() {
    return [this] { return at; };
  }
  void advance(int secs) { at += std::chrono::seconds(secs); }
};

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives "a" and "b",
// and empty text gives no lines. Counts of printed lines in the tests rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    // With no newline left, nl is npos and the length becomes huge; substr cuts it at the end of
    // the text, so an unterminated last line is still kept.
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// A process of the fake cargo with `env`, started in `cwd`; its pid.
pid_t start_cargo(t::ChildProcesses& kids, const fs::path& cwd, std::map<std::string, std::string> env) {
  const pid_t p = ::fork();
  // The child branch never returns to the test: it either becomes the fake cargo or leaves through
  // _exit, which skips the exit handlers and stream flushes inherited from the test process.
  if (p == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::setenv("JIV_FAKE_DIR", (t::tree() / "fake").c_str(), 1);
    // Applied after JIV_FAKE_DIR and with overwrite on, so an entry in env wins over the inherited
    // value and over that default.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string bin = t::fake_bin("cargo-bin/cargo").string();
    ::execl(bin.c_str(), "cargo", "build", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  kids.adopt(p);
  return p;
}

// Points TMPDIR into the test tree so that the readout shared by the doors of a cargo lands there,
// where a test can read it, and not in the machine's temporary directory.
class CargoWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(t::tree() / "tmp"); }
  // Set while the fixture is constructed, before SetUp creates the directory; both are done by the
  // time a test body polls.
  t::EnvScope tmp_{"TMPDIR", (t::tree() / "tmp").string()};
};

TEST(CargoWaitLine, ThePartsOfTheStatusLine) {
  const std::vector<SlotHolder> one = {{"cargo:/w:5", 5, "h"}};
  const std::vector<SlotHolder> two = {{"cargo:/w:5", 5, "h"}, {"worktree:/x", std::nullopt, "h"}};
  struct Case {
    int lane;
    std::optional<int> yield;
    Capacity cap;
    std::vector<SlotHolder> holders;
    std::optional<QueuePlace> place;
    std::string body;
  };
  // The number before "of" is the count of holders and the one after it is the capacity.
  // QueuePlace{1, 3} reads "queue depth 3, position 2", so the first field counts from zero and is
  // printed from one. A zero capacity with a label gives the load sentence, while one without a
  // label leaves just the holder list. Lanes 0, 1 and 2 are named in the line and lane 3 is not.
  // The double space in the fifth body belongs to the expected text.
  const Case cases[] = {
      {3, std::nullopt, {2, "cargo run slots"}, one, QueuePlace{1, 3},
       "holding; 1 of 2 cargo run slots held by cargo:/w:5 (pid 5); queue depth 3, position 2"},
      {1, std::nullopt, {0, std::nullopt}, {}, std::nullopt,
       "holding (repair lane); no holder; the load caps the compile slots; queue depth unavailable"},
      {2, 1, {3, "compile slots at this load"}, two, QueuePlace{0, 1},
       "holding (prepush lane), yielding to the repair lane; 2 of 3 compile slots at this load held by cargo:/w:5 "
       "(pid 5), worktree:/x (pid ?); queue depth 1, position 1"},
      {0, std::nullopt, {0, std::nullopt}, one, std::nullopt,
       "holding (priority lane); cargo:/w:5 (pid 5); queue depth unavailable"},
      {3, 0, {0, std::nullopt}, one, std::nullopt,
       "yielding to priority worktree  for 0s more; cargo:/w:5 (pid 5); queue depth unavailable"},
      {3, std::nullopt, {0, "compile slots at this load"}, {}, std::nullopt,
       "holding; load is over 150, so only the user's cargo compiles; holders: no holder; the load caps the compile "
       "slots; queue depth unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_body(c.lane, c.yield, c.cap, c.holders, c.place), c.body);
}

TEST(CargoWaitLine, WhatCountsAsACompileStep) {
  // The two rules differ in reach. "rustc" counts as the file name of any word, so the sccache
  // line compiles, while the "build-script-" prefix counts just for the program itself, so the
  // same script run through sh does not. The build-admit and run-admit lines are a door's own and
  // stay false even with a rustc word, but a plain "test-run -- rustc" is not a door and counts.
  const std::pair<const char*, bool> cases[] = {
      {"rustc --crate-name foo --edition 2021", true},
      {"/root/.rustup/toolchains/stable/bin/rustc -vV", true},
      {"sccache /usr/bin/rustc --crate-name x", true},
      {"/w/target/debug/build/foo-1a2b/build-script-build", true},
      {"sh /w/build-script-build", false},
      {"cargo build --release", false},
      {"jiv-agents test-run build-admit --cargo-pid 5 --worktree /w/rustc", false},
      {"jiv-agents test-run run-admit rustc", false},
      {"jiv-agents test-run -- rustc", true},
      {"", false},
  };
  for (const auto& [line, compiles] : cases) EXPECT_EQ(is_compile(line), compiles) << line;
}

// Fills the three fields these tests need for ancestry and compile checks; the rest of the row
// keeps its defaults.
census::ProcessRow holder_proc(std::uint32_t pid, std::uint32_t ppid, std::string command) {
  census::ProcessRow r;
  r.pid = pid;
  r.ppid = ppid;
  r.command = std::move(command);
  return r;
}

TEST(HolderRows, LabelsAndTheHolderList) {
  EXPECT_EQ(holder_label({"worktree:alpha", 512, "h"}), "worktree:alpha (pid 512)");
  EXPECT_EQ(holder_label({"cargo:/w:9", std::nullopt, "h"}), "cargo:/w:9 (pid ?)");
  EXPECT_EQ(holder_list({}), "no holder; the load caps the compile slots");
  EXPECT_EQ(holder_list({{"a", 1, ""}, {"b", std::nullopt, ""}}), "a (pid 1), b (pid ?)");
}

TEST(HolderRows, OnlyLiveAndSuspectClaimsHoldInKeyOrder) {
  const fs::path root = t::tree() / "scratch-claims";
  const auto dir = claims_root::claims_dir("build:cargo", root);
  ASSERT_TRUE(dir) << dir.error();
  const auto me = static_cast<std::int32_t>(::getpid());
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Seeded with "build:cargo:1" ahead of "build:cargo", so the expected order below can come from
  // the keys asked for and not from the order of writing. The third claim belongs to a dead
  // process.
  ASSERT_TRUE(claims::testing::seed(*dir, {claims::testing::pid_claim("build:cargo:1", "worktree:b", me, now),
                                           claims::testing::pid_claim("build:cargo", "worktree:a", me, now),
                                           claims::testing::pid_claim("build:cargo:2", "worktree:gone",
                                                                      claims::testing::dead_pid())}));
  // Makes sure the dead process's claim really reads as stale; otherwise its absence from the rows
  // would prove nothing about stale claims.
  ASSERT_EQ(claims::status("build:cargo:2", root).first, claims::ClaimState::Stale);
  const auto rows = holder_rows({"build:cargo", "build:cargo:1", "build:cargo:2", "build:cargo:3"}, root);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(holder_list(rows), "worktree:a (pid " + std::to_string(me) + "), worktree:b (pid " + std::to_string(me) + ")");
  EXPECT_TRUE(holder_rows({"build:cargo:2"}, root).empty()) << "a stale claim holds nothing";
  EXPECT_EQ(holder_list(holder_rows({"build:cargo:2", "build:cargo:3"}, root)),
            "no holder; the load caps the compile slots");
  EXPECT_TRUE(holder_rows({"build:cargo"}).empty()) << "another claims root holds none of them";
}

TEST(HolderRows, AHolderCompilesWhileACompilerDescendsFromIt) {
  const SlotHolder h{"cargo:/w:10", 10, "h"};
  // A chain of 13 under 12 under 11 under the holder 10, with the compiler at the far end, so
  // finding it takes three parent steps.
  std::vector<census::ProcessRow> table = {holder_proc(10, 1, "cargo build"), holder_proc(11, 10, "sh -c x"),
                                           holder_proc(12, 11, "sh -c y"), holder_proc(13, 12, "/bin/rustc --crate-name a")};
  const auto parents_of = [](const std::vector<census::ProcessRow>& rows) {
    std::map<std::uint32_t, std::uint32_t> m;
    for (const auto& r : rows) m[r.pid] = r.ppid;
    return m;
  };
  auto v = holder_compiling(h, table, parents_of(table));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->compiling) << "a great-grandchild compiler counts";
  EXPECT_EQ(v->pid, 10u);
  EXPECT_EQ(v->holder.holder, "cargo:/w:10");
  EXPECT_FALSE(holder_compiling(h, table, {})->compiling) << "with no parent map only direct children count";
  // Process 14 is a direct child of the holder, so its own ppid is enough and the empty parent map
  // no longer hides a compiler.
  table.push_back(holder_proc(14, 10, "rustc -vV"));
  EXPECT_TRUE(holder_compiling(h, table, {})->compiling);

  // The command line contains the word rustc, but it is the door's own step, which must not make a
  // waiting holder look busy.
  const std::vector<census::ProcessRow> admit = {
      holder_proc(10, 1, "cargo build"), holder_proc(11, 10, "jiv-agents test-run build-admit --cargo-pid 10 rustc")};
  EXPECT_FALSE(holder_compiling(h, admit, parents_of(admit))->compiling) << "the admission step is no compile";

  // Pins the 64-step limit from both sides. Generation g has pid 1000 + g and its parent is 999 +
  // g, except the first, whose parent is the holder 10. With 64 generations the compiler is pid
  // 1064 and the 64th step reaches 10; with 65 it is pid 1065 and the walk stops one step short.
  for (const auto& [generations, compiles] : {std::pair{64u, true}, std::pair{65u, false}}) {
    std::vector<census::ProcessRow> chain = {holder_proc(10, 1, "cargo build")};
    for (std::uint32_t g = 1; g <= generations; ++g)
      chain.push_back(holder_proc(1000 + g, g == 1 ? 10 : 999 + g, g == generations ? "rustc x" : "sh"));
    EXPECT_EQ(holder_compiling(h, chain, parents_of(chain))->compiling, compiles) << generations << " generations";
  }

  // These cases give no verdict at all, which differs from a verdict of "not compiling": without a
  // known, present process the holder cannot be judged idle.
  EXPECT_FALSE(holder_compiling({"x", std::nullopt, ""}, table, parents_of(table))) << "no pid";
  EXPECT_FALSE(holder_compiling({"x", 0, ""}, table, parents_of(table)));
  EXPECT_FALSE(holder_compiling({"x", 77, ""}, table, parents_of(table))) << "its process is gone";
  EXPECT_FALSE(holder_compiling(h, {}, {})) << "an empty table";
}

TEST_F(CargoWaitTest, ACargoNestedInAHolderIsAdmittedAtItsFirstPoll) {
  t::ChildProcesses kids;
  const pid_t child = kids.sleeper();
  const auto me = static_cast<std::int32_t>(::getpid());
  // The holder is this process and the cargo is its child. If a holder waits for its nested cargo,
  // making that cargo queue for the holder's slot could block both, so the poll admits it at once.
  CargoWait nested(static_cast<std::uint32_t>(child), t::tree());
  EXPECT_EQ(nested.poll_held({{"cargo:/w:1", me, "h"}}, {2, "cargo run slots"}, std::nullopt, nullptr, 3, std::nullopt).kind,
            PollAnswer::Kind::Admit);
  CargoWait itself(static_cast<std::uint32_t>(me), t::tree());
  EXPECT_EQ(itself.poll_held({{"cargo:/w:1", me, "h"}}, {2, "cargo run slots"}, std::nullopt, nullptr, 3, std::nullopt).kind,
            PollAnswer::Kind::Admit);
  StderrCapture err;
  // The relation is reversed here: the holder is a child of the waiting cargo. Ancestry counts in
  // one direction, so this poll has to wait and print its line.
  CargoWait apart(static_cast<std::uint32_t>(me), t::tree());
  EXPECT_EQ(apart.poll_held({{"cargo:/w:1", child, "h"}}, {2, "cargo run slots"}, std::nullopt, nullptr, 3, std::nullopt).kind,
            PollAnswer::Kind::Wait)
      << "a holder below the cargo does not admit it";
  EXPECT_NE(err.take().find("1 of 2 cargo run slots held by cargo:/w:1 (pid " + std::to_string(child) + ")"),
            std::string::npos);
}

TEST_F(CargoWaitTest, LinesAreThrottledPerLaneAndPrintedOnceBetweenTheDoorsOfACargo) {
  t::ChildProcesses kids;
  const auto cargo = static_cast<std::uint32_t>(kids.sleeper());
  FakeClock clock;
  const fs::path checkout = t::tree() / "w";
  StderrCapture err;
  // Five polls give three lines. At 0 s the first prints the status and the grant hint; at 1 s the
  // same lane is throttled, then the change to lane 1 prints at once. The second door, also at 1
  // s, and the first door at 31 s stay silent because the readout already holds that line.
  CargoWait first_door(cargo, checkout, clock.now());
  const Capacity zero{0, "compile slots at this load"};
  EXPECT_EQ(first_door.poll_held({}, zero, std::nullopt, nullptr, 3, std::nullopt).kind, PollAnswer::Kind::Wait);
  clock.advance(1);
  first_door.poll_held({}, zero, std::nullopt, nullptr, 3, std::nullopt);
  first_door.poll_held({}, zero, std::nullopt, nullptr, 1, std::nullopt);
  CargoWait second_door(cargo, checkout, clock.now());
  second_door.poll_held({}, zero, std::nullopt, nullptr, 1, std::nullopt);
  clock.advance(30);
  first_door.poll_held({}, zero, std::nullopt, nullptr, 1, std::nullopt);
  const auto got = lines(err.take());
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0],
            std::string("cargo admission: holding; load is over 150, so only the user's cargo compiles; holders: no "
                        "holder; the load caps the compile slots; waited 0s; queue depth unavailable") +
                kHint);
  EXPECT_EQ(got[1], "cargo admission: to give " + checkout.string() +
                        " the next slot (user or lead): jiv agents claim acquire test:priority --holder worktree:" +
                        checkout.string() +
                        " --ttl 30m --pid-unavailable -R \"<why>\". Every cargo job and its place in line: jiv doctor "
                        "builds")
      << "the grant hint comes with the cargo's first line only";
  EXPECT_EQ(got[2].rfind("cargo admission: holding (repair lane); load is over 150", 0), 0u)
      << "a lane change prints at once; the second door and the 30 s repeat find the same line in the readout";
  // The file is named by the cargo's pid, which is how separate doors of one cargo find it. Its
  // text leaves out the waited seconds and the hint, so a line that differs just in elapsed time
  // still compares equal.
  EXPECT_EQ(t::read_file(t::tree() / "tmp" / "jiv-cargo-readout" / std::to_string(cargo)),
            "holding (repair lane); load is over 150, so only the user's cargo compiles; holders: no holder; the load "
            "caps the compile slots; queue depth unavailable");
}

TEST_F(CargoWaitTest, ThePushNowHintWaitsForTheOperatorsBound) {
  t::EnvScope quiet("JIV_TEST_NEVER_WAIT_AFTER_SECS", "+600");
  FakeClock clock;
  StderrCapture err;
  CargoWait wait(static_cast<std::uint32_t>(::getpid()), t::tree(), clock.now());
  // The steps add up to 0, 599 and 600 s, one second either side of the bound. Each poll also
  // changes lane, because with an unchanged lane the 30 s throttle would swallow the line at 600
  // s.
  const std::pair<int, int> polls[] = {{0, 3}, {599, 1}, {1, 2}};  // seconds on, lane
  for (const auto& [secs, lane] : polls) {
    clock.advance(secs);
    wait.poll_held({}, {1, "cargo run slots"}, std::nullopt, nullptr, lane, std::nullopt);
  }
  std::vector<std::string> status;
  // Keeps the status lines and drops the grant hint that follows the first one, as that hint has
  // no "waited" part.
  for (const auto& l : lines(err.take()))
    if (l.find("waited") != std::string::npos) status.push_back(l);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].find("push now"), std::string::npos);
  EXPECT_EQ(status[1].find("push now"), std::string::npos) << status[1];
  EXPECT_NE(status[1].find("waited 599s"), std::string::npos);
  EXPECT_NE(status[2].find(std::string("waited 600s; queue depth unavailable") + kHint), std::string::npos) << status[2];
}

TEST_F(CargoWaitTest, TheMarkerIsWrittenOncePerWait) {
  const fs::path checkout = t::tree() / "w";
  fs::create_directories(checkout);
  StderrCapture err;
  CargoWait wait(77, checkout);
  ASSERT_TRUE(wait.marker_path());
  // The name is built from the checkout path alone, so waits for the same checkout share one
  // marker file.
  EXPECT_EQ(*wait.marker_path(), *claims::build_waiters_dir() / (claims::encode_key(checkout.string()) + ".json"));
  wait.poll_held({{"cargo:/other:9", 9, "h"}}, {1, "compile slots at this load"}, std::nullopt, nullptr, 2, std::nullopt);
  ASSERT_TRUE(wait.marker_written());
  // An ordered parse keeps the keys as they stand in the file, so the comparison below checks
  // their order as well as their names.
  const auto marker = nlohmann::ordered_json::parse(t::read_file(*wait.marker_path()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : marker.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "cargo_pid", "worktree", "holder", "lane", "since_ms"}));
  EXPECT_EQ(marker["pid"], ::getpid());
  EXPECT_EQ(marker["cargo_pid"], 77);
  EXPECT_EQ(marker["holder"], "cargo:/other:9");
  EXPECT_EQ(marker["lane"], "prepush");
  // Asked for a directory below the checkout, so the lookup must also match paths inside it.
  const auto live = build_wait_in(*claims::build_waiters_dir(), checkout / "sub");
  ASSERT_TRUE(live) << "the marker reads back as this checkout's live waiter";
  EXPECT_EQ(live->holder, "cargo:/other:9");
  EXPECT_EQ(t::files_under(wait.marker_path()->parent_path()).size(), 1u) << "no temporary file is left beside it";
  // With the file removed, a rewrite would be visible. The next poll changes both holders and
  // lane, and still must not bring the marker back.
  fs::remove(*wait.marker_path());
  wait.poll_held({}, {1, "compile slots at this load"}, std::nullopt, nullptr, 1, std::nullopt);
  EXPECT_FALSE(fs::exists(*wait.marker_path())) << "attempted once per wait";
}

TEST_F(CargoWaitTest, AnIdleHolderLosesItsBuildSlotsOnceAndACompilingOneNever) {
  t::ChildProcesses kids;
  const fs::path a = t::tree() / "a", b = t::tree() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const pid_t compiling = start_cargo(kids, a, {{"FAKE_CARGO_COMPILE", "rustc"}});
  const pid_t idle = start_cargo(kids, b, {});
  // The first census must already see the rustc child; polling before it has started could make
  // the compiling holder look idle.
  ASSERT_TRUE(t::eventually([&] {
    for (const auto& r : census::process_table())
      if (r.ppid == static_cast<std::uint32_t>(compiling) && r.command.rfind("rustc", 0) == 0) return true;
    return false;
  })) << "the compiling holder's rustc runs";
  const std::string ha = "cargo:" + a.string() + ":" + std::to_string(compiling);
  const std::string hb = "cargo:" + b.string() + ":" + std::to_string(idle);
  // Ties the claim to the given process instead of the test's own, so each slot belongs to the
  // fake cargo named in its holder.
  const auto hold = [](const std::string& key, const std::string& holder, pid_t pid) {
    claims::AcquireOpts o;
    o.pid = pid;
    return claims::acquire(key, holder, o).acquired();
  };
  ASSERT_TRUE(hold("build:cargo", ha, compiling));
  ASSERT_TRUE(hold("build:cargo:1", hb, idle));
  const std::vector<SlotHolder> holders = {{ha, compiling, "h"}, {hb, idle, "h"}};
  FakeClock clock;
  TakeOverState state;
  BuildContext ctx{{"build:cargo", "build:cargo:1", "build:cargo:2"}, t::tree(), &state};
  StderrCapture err;
  CargoWait wait(static_cast<std::uint32_t>(::getpid()), t::tree(), clock.now());
  const Capacity cap{2, "compile slots at this load"};
  // The polls fall at 0, 29, 35 and 75 s. The first starts the idle watch, and 29 s is still under
  // the 30 s limit. A step to 30 s would be too soon after the census at 29 s, so the next poll is
  // at 35 s and the message says 35s. The fixed holder list still names the idle cargo at 75 s,
  // which checks that it is not taken over a second time.
  wait.poll_held(holders, cap, std::nullopt, &ctx, 3, std::nullopt);
  clock.advance(29);
  wait.poll_held(holders, cap, std::nullopt, &ctx, 3, std::nullopt);
  EXPECT_EQ(claims::status("build:cargo:1", std::nullopt).second->holder, hb) << "29 s idle is not yet 30";
  clock.advance(6);  // the census that finds it idle comes at most every 5 s
  wait.poll_held(holders, cap, std::nullopt, &ctx, 3, std::nullopt);
  clock.advance(40);
  wait.poll_held(holders, cap, std::nullopt, &ctx, 3, std::nullopt);
  const std::string text = err.take();
  const std::string taken = "cargo admission: taking over; " + hb + " (pid " + std::to_string(idle) + ") ran no compile for 35s\n";
  EXPECT_NE(text.find(taken), std::string::npos) << text;
  // Equal first and last positions mean a single match; the check above rules out the case where
  // both are npos.
  EXPECT_EQ(text.find("taking over"), text.rfind("taking over")) << "once while the same holder stays watched";
  EXPECT_EQ(state.reason, "cargo build; took over from " + hb + ", no compile for 35s");
  // The take-over frees the slot and does not claim it for the waiting cargo; the reason kept in
  // the state is for the acquisition that follows.
  EXPECT_EQ(claims::status("build:cargo:1", std::nullopt).first, claims::ClaimState::Free);
  EXPECT_EQ(claims::status("build:cargo", std::nullopt).second->holder, ha) << "the compiling holder keeps its slot";

  // A fresh state and a new wait, so nothing from the idle holder's watch carries over.
  TakeOverState alone;
  BuildContext only{{"build:cargo", "build:cargo:1", "build:cargo:2"}, t::tree(), &alone};
  StderrCapture err2;
  CargoWait watch(static_cast<std::uint32_t>(::getpid()), t::tree(), clock.now());
  // Polls at 0, 60, 120 and 180 s, each step well past both the census interval and the 30 s idle
  // limit, so a take-over would have had several chances to happen.
  for (int i = 0; i < 4; ++i) {
    watch.poll_held({{ha, compiling, "h"}}, cap, std::nullopt, &only, 3, std::nullopt);
    clock.advance(60);
  }
  EXPECT_EQ(err2.take().find("taking over"), std::string::npos) << "a holder running rustc is never taken over";
  EXPECT_EQ(claims::status("build:cargo", std::nullopt).second->holder, ha);
}

}  // namespace
}  // namespace jiv::test_run
