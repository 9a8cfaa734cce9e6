/*
 * Checks the health reading end to end against a real loopback socket, a registry file and a
 * SQLite store, all made for the test. The OtelHealth fixture starts with a listening receiver
 * whose port is on record but with no registry and no store, so each test adds the parts it needs.
 * Times are given as ages before a fixed reading time, which makes the limits exact. The last
 * tests take the store opener and the summary line on their own.
 */
#include "telemetry/otel_read/otel_read.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::otel_read {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using time_text::Clock;

// A fixed time handed to health_at in place of the clock, so a boundary such as 120 or 3600
// seconds is hit to the second.
const Clock::time_point kNow = *time_text::parse_rfc3339("2026-03-01T12:00:00Z");

// A loopback TCP socket on a port the kernel picks; listening or only bound (so
// nothing answers on its port).
struct Loopback {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Loopback(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address leaves the port at 0, which asks the kernel for a free one; getsockname then
    // tells which it was.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd, 16), 0);
    }
  }
  // Takes the connections the probes left in the queue, so a full queue never
  // passes for a dead receiver.
  void drain() const {
    // The socket is non-blocking, so accept4 fails once the queue is empty and the loop ends
    // instead of waiting.
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) ::close(c);
  }
  ~Loopback() { ::close(fd); }
};

struct OtelHealth : ::testing::Test {
  fs::path home = testing::tree() / "agents";
  // Listens for the whole test, and SetUp records its port; a test that wants an offline receiver
  // has to replace or remove that record.
  Loopback receiver{true};

  void SetUp() override {
    fs::create_directories(home / "otel");
    port_record(std::to_string(receiver.port));
  }
  void port_record(const std::string& text) const { testing::write_file(home / "otel" / "port", text); }
  // `key` selects which of the two accepted names holds the rows.
  void registry(const Json& rows, const char* key = "agents") const {
    Json doc = Json::object();
    doc["schema_version"] = 40;
    doc[key] = rows;
    testing::write_file(home / "registry.json", doc.dump());
  }
  // A Claude row whose liveness was measured `age` seconds before the reading.
  static Json claude(const std::string& session, int age, const std::string& liveness = "alive") {
    Json r = Json::object();
    r["name"] = "w-" + session;
    r["harness"] = "claude";
    r["status"] = "busy";
    r["liveness"] = liveness;
    // A negative age puts the measurement after the reading, which is how the future cases are
    // made.
    r["liveness_measured_at"] = time_text::rfc3339_seconds(kNow - std::chrono::seconds(age));
    r["harness_session_id"] = session;
    return r;
  }
  // The store, with request rows of (session, seconds before the reading).
  void store(const std::vector<std::pair<std::string, int>>& requests, bool events_table = true,
             bool requests_table = true) const {
    auto c = store_conn::open_write(home / "otel" / "otel.db");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    if (requests_table) {
      ASSERT_TRUE(c->exec("CREATE TABLE api_requests(session_id TEXT NOT NULL, ts TEXT)"));
    }
    if (events_table) {
      ASSERT_TRUE(c->exec("CREATE TABLE otel_events(ts TEXT)"));
    }
    // Each request also leaves one event at the same time, so with both tables present the two
    // hourly figures agree.
    for (const auto& [session, age] : requests) {
      const auto ts = time_text::rfc3339_shortest(kNow - std::chrono::seconds(age));
      ASSERT_TRUE(c->run("INSERT INTO api_requests(session_id, ts) VALUES(?1, ?2)", session, ts));
      if (events_table) {
        ASSERT_TRUE(c->run("INSERT INTO otel_events(ts) VALUES(?1)", ts));
      }
    }
  }
  Json health() const {
    // Each successful probe leaves a connection waiting in the receiver's queue, so it is emptied
    // before the next one.
    receiver.drain();
    auto h = health_at(home, true, kNow);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? *h : Json();
  }
};

TEST_F(OtelHealth, SwitchedOffReadsNothingAndSaysOff) {
  testing::write_file(home / "registry.json", "not json");  // would fail a reading that looked
  auto h = health_at(home, false, kNow);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->dump(), R"({"status":"off","observed_at":"2026-03-01T12:00:00+00:00","window_seconds":3600})");
  EXPECT_EQ(health_line(*h), "telemetry: off");
}

TEST_F(OtelHealth, HealthyWhenEveryLiveWorkerSentRowsInTheHour) {
  // The two s1 rows count as one live session, and s2 sits exactly on the 120-second limit.
  registry(Json::array({claude("s1", 5), claude("s1", 30), claude("s2", 120)}));
  // The row 3600 seconds old is still inside the window, while those at 3601 and one second ahead
  // are outside: two in the hour, four in total. The future row still sets the latest request
  // time, 12:00:01.
  store({{"s1", 10}, {"s2", 3600}, {"s9", 3601}, {"s9", -1}});
  Json h = health();
  const std::string want = R"({"status":"healthy","observed_at":"2026-03-01T12:00:00+00:00","window_seconds":3600,)"
                           R"("database":"present","rows_last_hour":2,"api_requests_total":4,"events_last_hour":2,)"
                           R"("latest_request_at":"2026-03-01T12:00:01+00:00","live_claude_workers":2,)"
                           R"("unknown_claude_workers":0,"uncovered_sessions":[],"receiver_port":)" +
                           std::to_string(receiver.port) + R"(,"receiver_listening":true})";
  EXPECT_EQ(h.dump(), want);
  EXPECT_EQ(health_line(h), "telemetry: 2 API rows in the last hour, 2 live Claude workers, 0 uncovered, 0 unknown "
                            "(healthy)");
}

TEST_F(OtelHealth, TheStatusFollowsTheFirstRuleThatHolds) {
  const std::string hint =
      "; check the receiver and restart an uninstrumented supervisor after its hosted sessions finish";
  // Each case states the registry rows, the stored requests with their ages, and what the reading
  // should say. Most of the unknown-worker cases also store a fresh s1 row, which shows that
  // stored traffic does not make up for a doubtful liveness.
  struct Case {
    const char* name;
    Json rows;
    std::vector<std::pair<std::string, int>> requests;
    std::string status;
    Json uncovered;
    std::int64_t unknown;
  } cases[] = {
      {"stale liveness", Json::array({claude("s1", 121)}), {{"s1", 1}}, "unknown_workers", Json::array(), 1},
      {"future liveness", Json::array({claude("s1", -1)}), {{"s1", 1}}, "unknown_workers", Json::array(), 1},
      {"alive without a session", Json::array({claude("", 1)}), {{"s1", 1}}, "unknown_workers", Json::array(), 1},
      {"unknown liveness word", Json::array({claude("s1", 1, "maybe")}), {{"s1", 1}}, "unknown_workers",
       Json::array(), 1},
      {"fresh dead row", Json::array({claude("s1", 1, "dead")}), {}, "idle", Json::array(), 0},
      {"stale dead row", Json::array({claude("s1", 500, "dead")}), {}, "unknown_workers", Json::array(), 1},
      {"no rows in the hour", Json::array({claude("s1", 1)}), {{"s1", 3601}}, "zero_rows", Json::array({"s1"}), 0},
      {"one session uncovered", Json::array({claude("s2", 1), claude("s1", 1)}), {{"s1", 1}, {"s2", 4000}},
       "uncovered_workers", Json::array({"s2"}), 0},
      {"no workers", Json::array(), {}, "idle", Json::array(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is built anew for each case; creating its tables a second time in the same file
    // would fail.
    fs::remove(home / "otel" / "otel.db");
    registry(c.rows);
    store(c.requests);
    Json h = health();
    EXPECT_EQ(h["status"], c.status);
    EXPECT_EQ(h["uncovered_sessions"], c.uncovered);
    EXPECT_EQ(h["unknown_claude_workers"], c.unknown);
    const std::string line = health_line(h);
    const bool hinted = c.status == "zero_rows" || c.status == "uncovered_workers";
    // Compares the end of the line with the advice, so a case without it must also lack it.
    EXPECT_EQ(line.size() >= hint.size() && line.compare(line.size() - hint.size(), hint.size(), hint) == 0, hinted)
        << line;
  }
}

TEST_F(OtelHealth, OnlyClaudeRowsOfRunningWorkersCount) {
  // The first three rows are 900 seconds old, so any that slipped past the harness and status
  // filters would show up as unknown.
  Json codex = claude("c1", 900);
  codex["harness"] = "codex";
  Json exited = claude("e1", 900);
  exited["status"] = "exited";
  Json dead = claude("d1", 900);
  dead["status"] = "permanent-dead";
  Json plain = claude("p1", 0);
  // Without a status the row still counts as running. The bare string in the array below is
  // skipped and does not fail the reading.
  plain.erase("status");
  registry(Json::array({codex, exited, dead, plain, "not a row"}), "entries");
  store({{"p1", 0}});
  Json h = health();
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["live_claude_workers"], 1);
  EXPECT_EQ(h["unknown_claude_workers"], 0);
}

TEST_F(OtelHealth, NoDatabaseIsMissingEvenWithAListeningReceiver) {
  // The worker is live and the receiver listens, so the absent store is the one thing that can
  // decide the status.
  registry(Json::array({claude("s1", 0)}));
  Json h = health();
  EXPECT_EQ(h["status"], "missing");
  EXPECT_EQ(h["database"], "missing");
  EXPECT_EQ(h["rows_last_hour"], 0);
  EXPECT_EQ(h["api_requests_total"], 0);
  EXPECT_TRUE(h["events_last_hour"].is_null());
  EXPECT_TRUE(h["latest_request_at"].is_null());
  EXPECT_EQ(h["uncovered_sessions"], Json::array({"s1"}));
  EXPECT_EQ(h["receiver_listening"], true);
  EXPECT_EQ(health_line(h), "telemetry: 0 API rows in the last hour, 1 live Claude workers, 1 uncovered, 0 unknown "
                            "(missing); check the receiver and restart an uninstrumented supervisor after its hosted "
                            "sessions finish");
  // Looking must not create the store, or the next reading would find an empty one and give
  // another status.
  EXPECT_FALSE(fs::exists(home / "otel" / "otel.db"));
}

TEST_F(OtelHealth, AnUnusablePortRecordOrADeadReceiverIsOffline) {
  // An empty store gets the reading past "missing". With no registry there are no workers, so the
  // status would be "idle" if the receiver were up.
  store({});
  std::uint16_t dead_port;
  {
    // The inner scope closes the socket, which leaves a port number that was free a moment ago and
    // has nothing listening on it.
    Loopback bound(false);
    dead_port = bound.port;
  }
  struct Case {
    std::optional<std::string> record;
    Json port;
  } cases[] = {{"0", nullptr},      {"-5", nullptr},  {"70000", nullptr},
               {"x", nullptr},      {std::nullopt, nullptr}, {" +" + std::to_string(dead_port) + "\n", dead_port}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.value_or("(none)"));
    if (c.record)
      port_record(*c.record);
    else
      fs::remove(home / "otel" / "port");
    Json h = health();
    EXPECT_EQ(h["receiver_port"], c.port);
    EXPECT_EQ(h["receiver_listening"], false);
    EXPECT_EQ(h["status"], "offline");
  }
}

TEST_F(OtelHealth, ReadingFailuresAreTexts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_prefix;
  } cases[] = {
      {"registry not JSON", [&] { testing::write_file(home / "registry.json", "{"); }, "worker registry invalid: "},
      {"registry without rows", [&] { testing::write_file(home / "registry.json", R"({"agents":{}})"); },
       "worker registry has no entries array"},
      {"registry not a file", [&] { fs::create_directories(home / "registry.json"); }, "worker registry unreadable: "},
      {"no request table", [&] { store({}, true, false); },
       "request cost schema unreadable: no such table: api_requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case puts a directory in the registry's place, so the clean-up has to be able to remove
    // a tree as well as a file.
    fs::remove_all(home / "registry.json");
    fs::remove(home / "otel" / "otel.db");
    c.arrange();
    auto h = health_at(home, true, kNow);
    ASSERT_FALSE(h.has_value());
    // A match at position 0 checks the start of the text and leaves the parser's or the system's
    // own wording open.
    EXPECT_EQ(h.error().message().rfind(c.error_prefix, 0), 0u) << h.error().message();
  }
}

TEST_F(OtelHealth, AStoreWithoutEventsHasNoEventsFigure) {
  registry(Json::array({claude("s1", 0)}));
  // The missing events table gives null for that figure and has no say in the status.
  store({{"s1", 60}}, false);
  Json h = health();
  EXPECT_TRUE(h["events_last_hour"].is_null());
  EXPECT_EQ(h["status"], "healthy");
}

TEST(OtelOpen, MissingIsNothingAndAForeignFileIsRefusedUntouched) {
  const fs::path db = testing::tree() / "otel.db";
  auto none = open(db);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(db));

  const std::string junk(4096, 'x');
  testing::write_file(db, junk);
  ::chmod(db.c_str(), 0644);
  auto bad = open(db);
  ASSERT_FALSE(bad.has_value());
  // The path that the opener puts in front is gone from the text.
  EXPECT_EQ(bad.error().message(), "telemetry database unreadable: file is not a database");
  EXPECT_EQ(testing::read_file(db), junk);
  EXPECT_EQ(testing::mode_of(db), 0644u);
  // The refused file is still the only one in the tree, so the attempt left no journal or other
  // side file next to it.
  EXPECT_EQ(testing::files_under(testing::tree()), std::vector<fs::path>{db});

  const fs::path blocked = testing::tree() / "blocked";
  fs::create_directories(blocked);
  ::chmod(blocked.c_str(), 0);
  // The superuser passes permission bits, so the check runs only where the directory really is
  // closed to this process.
  if (::access((blocked / "x").c_str(), F_OK) != 0 && errno == EACCES) {
    auto denied = open(blocked / "otel.db");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "telemetry database unavailable: Permission denied");
  }
  ::chmod(blocked.c_str(), 0700);
}

TEST(OtelLine, OddValuesFallBackToTheirDefaults) {
  // The first document has a count too large for 64 signed bits, a negative count, a number as
  // text and a string in place of the array, and each becomes 0. In the second, -4 stays because
  // the row figure is read as a signed number, while a status that is not text becomes "unknown".
  // An array in place of the document gives the defaults throughout, and 1.5 is not taken as an
  // integer.
  struct Case {
    const char* doc;
    std::string line;
  } cases[] = {
      {R"({"rows_last_hour":18446744073709551615,"live_claude_workers":-2,"unknown_claude_workers":"3",)"
       R"("uncovered_sessions":"s1"})",
       "telemetry: 0 API rows in the last hour, 0 live Claude workers, 0 uncovered, 0 unknown (unknown)"},
      {R"({"status":7,"rows_last_hour":-4,"live_claude_workers":3,"unknown_claude_workers":1,)"
       R"("uncovered_sessions":["a","b"]})",
       "telemetry: -4 API rows in the last hour, 3 live Claude workers, 2 uncovered, 1 unknown (unknown)"},
      {R"([])", "telemetry: 0 API rows in the last hour, 0 live Claude workers, 0 uncovered, 0 unknown (unknown)"},
      {R"({"status":"offline","rows_last_hour":1.5})",
       "telemetry: 0 API rows in the last hour, 0 live Claude workers, 0 uncovered, 0 unknown (offline)"},
  };
  for (const auto& c : cases) EXPECT_EQ(health_line(Json::parse(c.doc)), c.line) << c.doc;
}

}  // namespace
}  // namespace jiv::otel_read
