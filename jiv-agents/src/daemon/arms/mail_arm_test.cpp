// The remote mail arm against the stand-in shared store (real SQLite behind the
// pipeline protocol) and the `jiv` stand-in for the local deliveries.
#include "daemon/arms/mail_arm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/hrana_server.h"
#include "mail/remote/mail_remote.h"
#include "mail/remote_bus/mail_bus.h"

namespace jiv::mail_arm {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using fakes::HranaServer;
using Json = nlohmann::json;

std::string cell(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  std::string out = "<none>";
  if (st && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "<null>"
                                                    : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// The local sends the `jiv` stand-in saw, as their argument lists.
std::vector<Json> sends() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto v = Json::parse(line, nullptr, false);
    if (v.is_object() && v["argv"].size() >= 3 && v["argv"][1] == "mail") out.push_back(v["argv"]);
  }
  return out;
}

struct Rig {
  explicit Rig(const std::string& db = "shared.db") : server(t::tree() / db) { fs::create_directories(t::tree() / "fake"); }
  HranaServer server;
  store_remote::Remote remote = [this] {
    auto r = *store_remote::Remote::parse(server.url());
    // Long enough for an answering store on a loaded sanitizer run to be heard;
    // a silent one costs this much per request it swallows.
    r.io_timeout = std::chrono::milliseconds(2000);
    return r;
  }();
  fs::path home = t::tree() / "agents";
  t::JivStandIn jiv;
  t::EnvScope home_env{{{"JIV_AGENTS_HOME", home.string()}}};
  TableOnce table;
  std::ostringstream err;
  std::vector<std::string> raw_senders;

  BeatEnv env() { return BeatEnv{"here", home, raw_senders, &table, &err}; }
  Result<Counts, std::string> beat() { return beat_with(remote, env()); }

  void row(const std::string& id, const std::string& to_host, const std::string& to_name = "bob",
           const std::string& from_id = "ann@far/ann", int raw = 0, const std::string& expire = "+ 3600") {
    server.exec(std::string(mail_bus::kTableSql));
    server.exec("INSERT INTO jiv_mail_bus (msg_id, from_id, from_host, to_name, to_host, payload, raw, created_at, "
                "expire_at) VALUES ('" + id + "', '" + from_id + "', 'far', '" + to_name + "', '" + to_host +
                "', 'hello " + id + "', " + std::to_string(raw) + ", strftime('%s','now'), strftime('%s','now') " +
                expire + ")");
  }
  std::string status(const std::string& id) {
    return cell(server.db(), "SELECT status FROM jiv_mail_bus WHERE msg_id = '" + id + "'");
  }
  std::string outbox() { return fs::exists(home / "mail_outbox.jsonl") ? t::read_file(home / "mail_outbox.jsonl") : "<gone>"; }
};

std::string outbox_line(const std::string& id, const std::string& raw = "false") {
  return R"({"msg_id":")" + id + R"(","from_id":"me@here/me","from_host":"here","to_name":"bob","to_host":"far","payload":"p )" +
         id + R"(","raw":)" + raw + "}";
}

TEST(MailArmGate, NoStoreIsSilentABrokenSettingPrintsOnceAndTheIntervalPacesBeats) {
  std::atomic<bool> warned{false};
  std::ostringstream err;
  Pace pace;
  int beats = 0;
  int interval_reads = 0;
  auto fifteen = [&]() -> std::int64_t {
    ++interval_reads;
    return 15;
  };
  auto count = [&](const store_remote::Remote&) -> Result<Counts, std::string> {
    ++beats;
    return Counts{};
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  run_with(std::optional<store_remote::Remote>{}, warned, err, pace, t0, fifteen, count);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(beats, 0);
  EXPECT_FALSE(pace.last) << "no store: nothing paced";
  EXPECT_EQ(interval_reads, 0) << "no store: the setting is not read";
  for (int i = 0; i < 3; ++i)
    run_with(Err(store_remote::RemoteError{"bad url"}), warned, err, pace, t0, fifteen, count);
  EXPECT_EQ(err.str(), "mail-arm: bad url\n");
  EXPECT_EQ(beats, 0);

  auto remote = *store_remote::Remote::parse("http://127.0.0.1:9");
  std::ostringstream quiet;
  using std::chrono::milliseconds;
  for (int ms : {0, 5'000, 10'000, 14'999, 15'000, 20'000, 29'999, 30'000})
    run_with(remote, warned, quiet, pace, t0 + milliseconds(ms), fifteen, count);
  EXPECT_EQ(beats, 3) << "at 0, 15 and 30 s";
  EXPECT_EQ(quiet.str(), "") << "a beat that did nothing prints nothing";

  auto failing = [](const store_remote::Remote&) -> Result<Counts, std::string> { return Err(std::string("no table")); };
  auto busy = [](const store_remote::Remote&) -> Result<Counts, std::string> { return Counts{2, 1, 0}; };
  run_with(remote, warned, quiet, pace, t0 + milliseconds(45'000), fifteen, failing);
  run_with(remote, warned, quiet, pace, t0 + milliseconds(60'000), fifteen, busy);
  EXPECT_EQ(quiet.str(), "mail-arm: no table\nmail-arm: delivered 2 flushed 1 expired 0\n");
}

TEST(MailArmGate, TheIntervalIsAPositiveIntegerOfTheGlobalFileElseFifteen) {
  struct Case {
    std::string toml;
    std::int64_t want;
  } cases[] = {
      {"", 15},
      {"[agents.remote]\npull_interval_secs = 40\n", 40},
      {"[agents.remote]\npull_interval_secs = 0\n", 15},
      {"[agents.remote]\npull_interval_secs = -5\n", 15},
      {"[agents.remote]\npull_interval_secs = 2.5\n", 15},
      {"[agents.remote]\npull_interval_secs = \"30\"\n", 15},
  };
  const fs::path global = t::tree() / "state" / "config.toml";
  t::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", global.string()}});
  for (const auto& c : cases) {
    t::write_file(global, c.toml);
    EXPECT_EQ(pull_interval_secs(), c.want) << c.toml;
  }
  t::write_file(global, "[agents.remote]\nraw_senders = [\"ops\", 3, \"ci\"]\n");
  EXPECT_EQ(raw_senders(), (std::vector<std::string>{"ops", "ci"}));
}

TEST(MailArmBeat, TheTableStatementRunsOncePerProcessAndItsFailureIsKept) {
  Rig r;
  r.server.answer_status(500, "broken");
  auto first = r.beat();
  ASSERT_FALSE(first);
  r.server.serve();
  const auto asked = r.server.requests().size();
  auto second = r.beat();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(r.server.requests().size(), asked) << "a remembered failure asks the store nothing";

  Rig ok;
  ASSERT_TRUE(ok.beat());
  ASSERT_TRUE(ok.beat());
  std::size_t creates = 0;
  for (const auto& q : ok.server.requests()) creates += q.body.find("CREATE TABLE") != std::string::npos;
  EXPECT_EQ(creates, 1u);
}

TEST(MailArmBeat, RowsForThisHostAreDeliveredSeenOnesMarkedAndTheRawGateRefuses) {
  Rig r;
  r.raw_senders = {"ops"};
  r.row("m-plain", "here");
  r.row("m-seen", "here");
  r.row("m-raw-ok", "here", "bob", "ops/bot", 1);
  r.row("m-raw-no", "here", "bob", "eve@x/eve", 1);
  r.row("m-hostile", "here", "--help");
  r.row("m-hostile-from", "here", "bob", "-x");
  r.row("m-other", "elsewhere");
  fs::create_directories(r.home);
  t::write_file(r.home / "mail_seen.jsonl", "older\n  m-seen \r\n");
  // The seen file must hold an id before its row is marked delivered.
  std::string seen_at_mark;
  r.server.on_request([&](const fakes::HranaRequest& q) {
    if (q.body.find("delivered_at") != std::string::npos && q.body.find("m-plain") != std::string::npos)
      seen_at_mark = t::read_file(r.home / "mail_seen.jsonl");
  });
  auto c = r.beat();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->delivered, 5u) << "two sends and three refusals; the seen row is not counted";
  EXPECT_EQ(r.status("m-plain"), "delivered");
  EXPECT_EQ(r.status("m-seen"), "delivered");
  EXPECT_EQ(r.status("m-raw-ok"), "delivered");
  EXPECT_EQ(r.status("m-raw-no"), "refused");
  EXPECT_EQ(r.status("m-hostile"), "refused");
  EXPECT_EQ(r.status("m-hostile-from"), "refused");
  EXPECT_EQ(r.status("m-other"), "pending");
  EXPECT_NE(cell(r.server.db(), "SELECT delivered_at FROM jiv_mail_bus WHERE msg_id = 'm-plain'"), "<null>");
  EXPECT_NE(seen_at_mark.find("m-plain\n"), std::string::npos);
  auto s = sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], Json({"agents", "mail", "send", "bob", "--from-name", "ann@far/ann", "hello m-plain"}));
  EXPECT_EQ(s[1], Json({"agents", "mail", "send", "bob", "--raw", "--from-name", "ops/bot", "hello m-raw-ok"}));
  EXPECT_EQ(t::read_file(r.home / "mail_seen.jsonl"), "older\n  m-seen \r\nm-plain\nm-raw-ok\n");
  EXPECT_EQ(t::mode_of(r.home) & 0777, 0700u);
}

TEST(MailArmBeat, AFailedDeliveryStaysPendingAndIsTriedAgain) {
  Rig r;
  r.row("m1", "here");
  t::write_file(t::tree() / "fake" / "knobs" / "FAKE_JIV_EXIT", "1");
  auto c = r.beat();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->delivered, 0u);
  EXPECT_EQ(r.status("m1"), "pending");
  EXPECT_EQ(r.err.str(), "") << "an exit other than 0 prints nothing";
  EXPECT_FALSE(fs::exists(r.home / "mail_seen.jsonl"));
  fs::remove(t::tree() / "fake" / "knobs" / "FAKE_JIV_EXIT");
  c = r.beat();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->delivered, 1u);
  EXPECT_EQ(r.status("m1"), "delivered");
  EXPECT_EQ(sends().size(), 2u);
}

TEST(MailArmBeat, ARowOfEveryHostPastItsExpiryExpires) {
  Rig r;
  r.row("old-here", "here", "bob", "ann@far/ann", 0, "- 10");
  r.row("old-far", "far", "bob", "ann@far/ann", 0, "- 10");
  r.row("fresh", "far");
  t::write_file(t::tree() / "fake" / "knobs" / "FAKE_JIV_EXIT", "1");
  auto c = r.beat();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->expired, 2u);
  EXPECT_EQ(r.status("old-here"), "expired");
  EXPECT_EQ(r.status("old-far"), "expired");
  EXPECT_EQ(r.status("fresh"), "pending");
}

TEST(MailArmOutbox, PushedLinesLeaveUnreachableOnesStayAndBadOnesAreParked) {
  Rig r;
  fs::create_directories(r.home);
  t::write_file(r.home / "mail_outbox.jsonl",
                outbox_line("o-1", "true") + "\n" + outbox_line("o-2") + "\r\n{not json\n\n" + outbox_line("o-3", "1") + "\n");
  // The store stops answering once the first line is in: the later lines find it unreachable.
  std::atomic<bool> silent{false};
  r.server.on_request([&](const fakes::HranaRequest& q) {
    if (!silent && q.body.find("SELECT seq") != std::string::npos && q.body.find("o-1") != std::string::npos) {
      silent = true;
      r.server.go_silent();
    }
  });
  auto c = r.beat();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flushed, 1u);
  EXPECT_EQ(r.outbox(), outbox_line("o-2") + "\n" + outbox_line("o-3", "1") + "\n");
  EXPECT_NE(r.err.str().find("mail-arm: outbox line parked (not JSON): {not json\n"), std::string::npos) << r.err.str();
  r.server.serve();
  EXPECT_EQ(cell(r.server.db(), "SELECT raw FROM jiv_mail_bus WHERE msg_id = 'o-1'"), "1");

  // The held-back lines go in on the next beat, which removes the file.
  r.server.on_request(nullptr);
  c = r.beat();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flushed, 2u);
  EXPECT_EQ(r.outbox(), "<gone>");
  EXPECT_EQ(cell(r.server.db(), "SELECT raw FROM jiv_mail_bus WHERE msg_id = 'o-3'"), "1");
  EXPECT_EQ(cell(r.server.db(), "SELECT raw FROM jiv_mail_bus WHERE msg_id = 'o-2'"), "0");
}

TEST(MailArmOutbox, NothingPushedOrParkedLeavesTheFileAsItWas) {
  struct Case {
    std::string text;
    bool unreachable;
  } cases[] = {
      {outbox_line("u-1") + "\n" + outbox_line("u-2") + "\n", true},
      {"\n   \n\r\n", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Rig r("case" + std::to_string(++n) + ".db");
    ASSERT_TRUE(r.beat());  // the table, while the store answers
    fs::create_directories(r.home);
    t::write_file(r.home / "mail_outbox.jsonl", c.text);
    if (c.unreachable) r.server.go_silent();
    auto got = r.beat();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->flushed, 0u);
    EXPECT_EQ(r.outbox(), c.text);
    if (c.unreachable) {
      EXPECT_NE(r.err.str().find("mail-arm: pull: "), std::string::npos);
    }
    r.server.serve();
  }
}

TEST(MailArmOutbox, AStoreRefusalParksTheLine) {
  Rig r;
  ASSERT_TRUE(r.beat());
  fs::create_directories(r.home);
  t::write_file(r.home / "mail_outbox.jsonl", outbox_line("p-1") + "\n");
  r.server.answer_status(400, "no");
  auto c = r.beat();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flushed, 0u);
  EXPECT_EQ(r.outbox(), "<gone>");
  EXPECT_NE(r.err.str().find("mail-arm: outbox line parked: remote store "), std::string::npos) << r.err.str();
}

TEST(MailArmOutbox, ALineQueuedWhileTheBeatPushesIsKeptForTheNext) {
  Rig r;
  fs::create_directories(r.home);
  t::write_file(r.home / "mail_outbox.jsonl", outbox_line("q-1") + "\n");
  std::thread late;
  r.server.on_request([&](const fakes::HranaRequest& q) {
    if (!late.joinable() && q.body.find("INSERT") != std::string::npos)
      late = std::thread([&] { ASSERT_TRUE(mail_remote::append_outbox_in(r.home, outbox_line("q-late") + "\n")); });
  });
  auto c = r.beat();
  ASSERT_TRUE(late.joinable()) << r.err.str() << (c ? "" : c.error());
  late.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flushed, 1u);
  EXPECT_EQ(r.outbox(), outbox_line("q-late") + "\n");
}

}  // namespace
}  // namespace jiv::mail_arm
