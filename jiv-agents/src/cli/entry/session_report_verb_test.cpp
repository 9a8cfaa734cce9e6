// The hook spool as the session report keeps it: appends that never lose what
// the spool held, the cap and its journaled count, and refusals said aloud.
#include "cli/entry/session_report_verb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "cli/entry/internal/spool_file.h"
#include "os/file_lock/file_lock.h"
#include "store/store_conn/store_conn.h"

namespace jiv::report_verb {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using spool_file::kMaxLines;

paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

constexpr int64_t kStamp = 1767225600;

// The spooled line of the report of session `sid`, as spool_request writes it.
std::string line_of(const std::string& sid, const std::string& pad = "") {
  Json params = Json::object();
  params["harness"] = "gemini";
  params["session_id"] = sid;
  if (!pad.empty()) params["pad"] = pad;
  return json_text::compact_dumps(
      Json{{"method", "agent.session_report"}, {"params", params}, {"spooled_at", kStamp}}, false);
}

void spool(const std::string& sid) {
  auto v = json_text::parse(line_of(sid));
  spool_request(home(), "agent.session_report", (*v)["params"], kStamp);
}

std::vector<std::string> lines() {
  auto l = spool_file::read_lines(home().agent_hooks_spool());
  EXPECT_TRUE(l) << l.error().message();
  return l ? *l : std::vector<std::string>{};
}

// The counts journaled for reports the cap pushed out, in order.
std::vector<long> dropped_counts() {
  std::vector<long> out;
  auto c = store_conn::open_read(home().path() / "events.db");
  if (!c) return out;
  auto st = c->prepare("SELECT line FROM events ORDER BY seq");
  while (st) {
    auto more = st->step();
    if (!more || !*more) break;
    auto e = json_text::parse(st->col_text(0));
    if (e && (*e)["type"] == "session_report_dropped" && (*e)["data"]["reason"] == "spool_full")
      out.push_back((*e)["data"]["count"].get<long>());
  }
  return out;
}

std::vector<std::string> sessions(int from, int to, const std::string& pad = "") {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(line_of("s-" + std::to_string(i), pad));
  return out;
}

TEST(SessionReportSpool, PastItsCapTheOldestReportsGoAndTheirCountIsJournaled) {
  const int n = static_cast<int>(kMaxLines) + 3;
  for (int i = 0; i < n; ++i) spool("s-" + std::to_string(i));
  EXPECT_EQ(lines(), sessions(3, n));
  EXPECT_EQ(dropped_counts(), (std::vector<long>{1, 1, 1}));
}

// An older release let the spool grow without bound; the first report after it
// keeps the newest requests instead of taking an unreadable spool for an empty one.
TEST(SessionReportSpool, ALongSpoolLeftByAnOlderReleaseKeepsItsNewestReports) {
  const std::string pad(60 * 1024, 'x');
  std::string legacy;
  for (const auto& l : sessions(0, 1116, pad)) legacy += l + "\n";
  t::write_file(home().agent_hooks_spool(), legacy);
  spool("s-1116");
  auto want = sessions(1116 - static_cast<int>(kMaxLines) + 1, 1116, pad);
  want.push_back(line_of("s-1116"));
  auto got = lines();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the newest reports, oldest first";
  EXPECT_EQ(dropped_counts(), (std::vector<long>{1116 - static_cast<long>(kMaxLines) + 1}));
}

TEST(SessionReportSpool, AppendsKeepEveryLineWhole) {
  const fs::path path = home().agent_hooks_spool();
  struct Case {
    std::string before;
    std::vector<std::string> after;
  } cases[] = {
      {"", {line_of("new")}},
      {line_of("a") + "\n\n" + line_of("b") + "\r\n", {line_of("a"), line_of("b"), line_of("new")}},
      // A write cut short by an older writer: its half line stays a line of its own.
      {line_of("a") + "\n{\"method\":\"agent.sess", {line_of("a"), "{\"method\":\"agent.sess", line_of("new")}},
  };
  for (const auto& c : cases) {
    t::write_file(path, c.before);
    spool("new");
    EXPECT_EQ(lines(), c.after) << c.before;
  }
}

// A report the spool cannot take is said on standard error, and what the spool
// held is left as it was.
TEST(SessionReportSpool, AReportTheSpoolCannotTakeIsSaid) {
  const fs::path path = home().agent_hooks_spool();
  t::write_file(path, line_of("kept") + "\n");
  {
    auto held = file_lock::lock_exclusive(path.parent_path() / "spool.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    ::testing::internal::CaptureStderr();
    spool("late");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("jiv-agents: session report not spooled: lock " + (path.parent_path() / "spool.lock").string() +
                            " still held after ",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{line_of("kept")}));

  fs::remove(path);
  fs::create_directories(path);
  ::testing::internal::CaptureStderr();
  spool("late");
  EXPECT_FALSE(pop_spool(home()));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("jiv-agents: session report not spooled: " + path.string() + ": ", 0), 0u) << err;
  EXPECT_TRUE(fs::is_directory(path));
}

// A report is never lost to a missing hook directory: it is made, private.
TEST(SessionReportSpool, AMissingHookDirectoryIsCreatedPrivate) {
  fs::remove_all(home().agent_hooks_spool().parent_path());
  spool("first");
  EXPECT_EQ(lines(), (std::vector<std::string>{line_of("first")}));
  EXPECT_EQ(t::mode_of(home().agent_hooks_spool().parent_path()) & 0777, 0700u);
}

// A line put back while others filled the spool is then its oldest, and goes.
TEST(SessionReportSpool, ALinePutBackIntoAFullSpoolIsTheOneDropped) {
  for (int i = 0; i < static_cast<int>(kMaxLines); ++i) spool("s-" + std::to_string(i));
  auto first = pop_spool(home());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, line_of("s-0"));
  spool("s-late");
  unpop_spool(home(), *first);
  auto want = sessions(1, static_cast<int>(kMaxLines));
  want.push_back(line_of("s-late"));
  EXPECT_EQ(lines(), want);
  EXPECT_EQ(dropped_counts(), (std::vector<long>{1}));
}

}  // namespace
}  // namespace jiv::report_verb
