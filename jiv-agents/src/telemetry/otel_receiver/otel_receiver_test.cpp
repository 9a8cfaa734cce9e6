/*
 * Drives the receiver through real loopback sockets and compares whole answers byte for byte, then
 * opens the SQLite store to see what was kept. Most tests give a fresh home to a `Served` receiver
 * and send requests with `round_trip`; the start-up tests run `run`, `run_on_port` or
 * `spawn_for_daemon` on a `Runtime` to watch the port record, standard error and the stop flag.
 * Since the receiver works on its own time, states that arrive later are polled with `eventually`.
 * The last tests add real client processes and a second process holding the write lock.
 */
#include "telemetry/otel_receiver/otel_receiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "store/store_conn/store_conn.h"
#include "telemetry/otel_ingest/otel_ingest.h"
#include "telemetry/otel_ingest/testing/busy_timeout.h"
#include "telemetry/otel_receiver/testing/bounds.h"
#include "telemetry/otel_receiver/testing/receiver_fixture.h"

namespace jiv::otel_ingest::receiver {
namespace {

namespace fs = std::filesystem;
using namespace receiver::testing;

// Deletes whatever an earlier run left, so row counts and the port record start from nothing. Each
// test needs a name of its own, as a second call with the same name removes the first one's store.
fs::path home_for(const std::string& name) {
  auto home = jiv::testing::tree() / "receiver" / name;
  fs::remove_all(home);
  fs::create_directories(home);
  return home;
}

// Gives -1 when the store cannot be opened, so a test can tell "no store was ever made" (-1) from
// "table there but empty" (0). The table name is pasted into the SQL, so pass literals only.
std::int64_t stored_rows(const fs::path& db, const std::string& table) {
  auto c = store_conn::open_read(db);
  if (!c) return -1;
  return c->query_int("SELECT COUNT(*) FROM " + table).value().value_or(-1);
}

// Spelled out here rather than taken from the receiver, so a change to any header or its order
// fails the tests. The length 2 counts the `{}` body.
std::string answer_for(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: 2\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{}";
}
const std::string kOk = answer_for(200, "OK");
const std::string kBad = answer_for(400, "Bad Request");
const std::string kNotFound = answer_for(404, "Not Found");
const std::string kUnavailable = answer_for(503, "Service Unavailable");
const std::string kTooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Holds one api_request record, so storing it shows as exactly one more row in `api_requests`,
// while a `{}` body is answered 200 and adds none.
const std::string kExport =
    R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":"event.name","value":{"stringValue":"api_request"}},{"key":"session.id","value":{"stringValue":"s1"}},{"key":"request_id","value":{"stringValue":"r1"}}]}]}]}]})";

TEST(OtelReceiver, RoutingAndAnswers) {
  Served r(home_for("routing"));
  ASSERT_NE(r.port(), 0);
  struct Case {
    const char* what;
    std::string request;
    // Whether the client ends its sending side after the request. A body without a usable length
    // is read until the stream ends, so those cases need true, as does the body that stops short
    // of its 50 bytes; otherwise the answer would wait for the connection bound.
    bool end_sending;
    std::string answer;
  } cases[] = {
      {"an export", post_request(kExport), false, kOk},
      {"a body that is not JSON", post_request("nope"), false, kBad},
      {"a protobuf body", post_request(std::string("\x0a\x03\x12\x01\x00", 5)), false, kBad},
      {"GET", "GET /v1/logs HTTP/1.1\r\nHost: x\r\n\r\n", true, kNotFound},
      {"a query string", post_request("{}", "/v1/logs?x=1"), false, kNotFound},
      {"lower-case post", "post /v1/logs HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false, kNotFound},
      {"another path", post_request("{}", "/v1/traces"), false, kNotFound},
      {"content length over the limit, no body sent", "POST /v1/logs HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
       false, kTooLarge},
      {"the header name in mixed case, extra bytes dropped",
       "POST /v1/logs HTTP/1.1\r\ncontent-LENGTH: 10\r\n\r\n{}        GET / HTTP/1.1\r\n\r\n", false, kOk},
      {"a space before the colon: the body runs to the end of sending",
       "POST /v1/logs HTTP/1.1\r\nContent-Length : 2\r\n\r\n{} ", true, kOk},
      {"letters as content length: the body runs to the end of sending",
       "POST /v1/logs HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}", true, kOk},
      {"the first content length decides", "POST /v1/logs HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}",
       false, kOk},
      {"a chunked body, as Node's exporters send it, answered on a kept-alive connection",
       "POST /v1/logs HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1;ext=1\r\n{\r\n1\r\n}\r\n0\r\nX-Trailer: 1\r\n\r\n",
       false, kOk},
      {"chunk framing that is not hexadecimal",
       "POST /v1/logs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false, kBad},
      {"a chunk past the body limit",
       "POST /v1/logs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n", false, kTooLarge},
      {"a short body then the end of sending", "POST /v1/logs HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"resourceLogs\"",
       true, kBad},
  };
  // All cases share one receiver, so each refusal must leave it able to serve the next. Both size
  // cases are one byte past 4194304: the decimal 4194305, and the chunk size 400001 in
  // hexadecimal, refused at its size line before any data. With length 10 the body is `{}` and
  // eight spaces, and the request text behind it is cut off.
  for (const auto& c : cases) EXPECT_EQ(round_trip(r.port(), c.request, c.end_sending), c.answer) << c.what;
  // Only the first case carries a record; the other bodies answered 200 are empty objects.
  EXPECT_EQ(stored_rows(r.store(), "api_requests"), 1);
}

TEST(OtelReceiver, BodiesAtAndPastTheLimit) {
  Served r(home_for("limits"));
  // Exactly 4194304 bytes: the limit is tested with "greater than", so a full-size body still
  // passes.
  std::string full = "{}" + std::string(kBodyLimit - 2, ' ');
  EXPECT_EQ(round_trip(r.port(), post_request(full)), kOk);
  // One byte more and no length header, so the refusal comes from the loop that reads to the end
  // of the stream, not from the header check.
  std::string unframed = "POST /v1/logs HTTP/1.1\r\n\r\n" + full + " ";
  EXPECT_EQ(round_trip(r.port(), unframed, true), kTooLarge);
  // 32 bytes of status line, 19 for each of the two headers and 2 for the empty line.
  EXPECT_EQ(kTooLarge.size(), 72u);
}

TEST(OtelReceiver, ConnectionsClosedWithoutAnAnswer) {
  // The bound is loaded as each connection's timer is armed, so it must be short before the first
  // request. The first case below ends only by that timer and would otherwise take thirty seconds.
  ShortConnectionBound short_bound(std::chrono::milliseconds(300));
  Served r(home_for("unanswered"));
  EXPECT_EQ(round_trip(r.port(), "POST /v1/logs HTTP/1.1\r\nContent-Length: 2\r\n"), "") << "head never ended";
  EXPECT_EQ(round_trip(r.port(), "POST /v1/logs HTTP/1.1\r\n", true), "") << "stream ended in the head";
  // No empty line ever comes, so reading stops once more than `kHeadLimit` bytes are held. An
  // oversized head is dropped in silence, unlike an oversized body, which gets a 413.
  std::string long_head = "POST /v1/logs HTTP/1.1\r\nX: " + std::string(kHeadLimit + 10, 'a');
  EXPECT_EQ(round_trip(r.port(), long_head), "") << "head over the limit";
  // -1 rather than 0: without an ingest not even the store file was made.
  EXPECT_EQ(stored_rows(r.store(), "otel_events"), -1) << "nothing reached the store";
}

// Beyond the bound a connection is closed unanswered while the others are held;
// once one of them ends, a new one is served again.
TEST(OtelReceiver, ConnectionsServedAtOnceAreBounded) {
  Served r(home_for("bound"));
  std::vector<int> held;
  // A connection that sends nothing still takes a place: it is counted when accepted and then
  // waits in `read_chunk` for its head. The places last only until the thirty-second bound, so the
  // rest of the test must finish within it.
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    int fd = connect_to(r.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // A request on each held connection proves every one was taken in before the next.
  EXPECT_EQ(round_trip(r.port(), post_request("{}")), "") << "a connection beyond the bound";
  ::close(held.back());
  // Dropped from the list so the final loop does not close the same descriptor number twice, when
  // it may already belong to another socket.
  held.pop_back();
  // Retried because the place is given back only after the receiver has read the end of the closed
  // connection and its task has finished; until then a new connection is still closed unanswered.
  EXPECT_TRUE(jiv::testing::eventually([&] { return round_trip(r.port(), post_request("{}")) == kOk; }));
  send_all(held.front(), post_request("{}"));
  EXPECT_EQ(read_to_end(held.front()), kOk) << "a held connection is still served";
  for (int fd : held) ::close(fd);
}

TEST(OtelReceiver, AStoreLockedPastTheBusyWaitAnswers503ThenRecovers) {
  Served r(home_for("locked"));
  // Creates the store and its tables first, so the later count can be 0 instead of -1.
  ASSERT_EQ(round_trip(r.port(), post_request("{}")), kOk);
  otel_ingest::testing::ShortBusyWait short_wait(std::chrono::milliseconds(50));
  std::string err;
  {
    store_conn::OpenOptions opts;
    opts.sqlite_defaults = true;
    auto holder = store_conn::open_write(r.store(), opts);
    ASSERT_OK(holder);
    // Takes SQLite's write lock at once without writing anything, so the ingest of the next
    // request cannot begin its own write.
    ASSERT_OK(holder->exec("BEGIN IMMEDIATE"));
    ::testing::internal::CaptureStderr();
    std::string answer = round_trip(r.port(), post_request(kExport));
    // The failure line is written before the answer is sent, so once `round_trip` has returned the
    // line is already captured.
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, kUnavailable);
    ASSERT_OK(holder->exec("ROLLBACK"));
  }
  EXPECT_NE(err.find("jiv OTEL ingest: storage failed: "), std::string::npos) << err;
  EXPECT_EQ(stored_rows(r.store(), "api_requests"), 0);
  EXPECT_EQ(round_trip(r.port(), post_request(kExport)), kOk);
  EXPECT_EQ(stored_rows(r.store(), "api_requests"), 1);
}

TEST(OtelReceiver, PortRecordAndStartUp) {
  auto home = home_for("ports");
  // A free port chosen by the system is published and used again next time.
  std::uint16_t first = 0;
  {
    Served r(home);
    first = r.port();
    ASSERT_NE(first, 0);
    EXPECT_EQ(jiv::testing::read_file(home / "otel" / "port"), std::to_string(first));
    EXPECT_FALSE(fs::exists(home / "otel" / "port.tmp"));
  }
  // Stopped: the port closes, the record stays.
  EXPECT_TRUE(jiv::testing::eventually([&] { return connect_to(first) < 0; }));
  // Stopping closes the listener and leaves the file alone, which is what lets the next start take
  // the same port.
  EXPECT_EQ(jiv::testing::read_file(home / "otel" / "port"), std::to_string(first));

  {
    Runtime rt;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The record now holds a real port, so `run` must bind that very one. The listener's
    // reuse_address option keeps connections of the previous run that are still winding down from
    // blocking it.
    rt.start(run(home, stop, rt.executors()));
    EXPECT_TRUE(jiv::testing::eventually([&] { return round_trip(first, post_request("{}")) == kOk; }));
    // The flag is looked at once a second, so the end may come up to about a second later.
    stop->store(true);
    EXPECT_TRUE(jiv::testing::eventually([&] { return rt.ended(); }));
  }

  // 70000 is a number but above 65535, the highest port; the other is no number at all.
  struct Case {
    const char* record;
    std::string message;
  } bad[] = {
      {"70000", "jiv OTEL receiver: invalid OTEL port record: " + (home / "otel" / "port").string() + "\n"},
      {"text", "jiv OTEL receiver: invalid OTEL port record: " + (home / "otel" / "port").string() + "\n"},
  };
  for (const auto& c : bad) {
    jiv::testing::write_file(home / "otel" / "port", c.record);
    Runtime rt;
    ::testing::internal::CaptureStderr();
    // This stop flag is never set, so the call comes back only because `run` gives up on the
    // record instead of serving on some other port.
    rt.run_to_end(run(home, std::make_shared<std::atomic<bool>>(false), rt.executors()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(jiv::testing::read_file(home / "otel" / "port"), c.record);
  }
}

TEST(OtelReceiver, ATakenPortIsReportedAndNothingRuns) {
  auto home = home_for("taken");
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one, which is read back
  // after the bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t taken = ntohs(a.sin_port);
  Runtime rt;
  ::testing::internal::CaptureStderr();
  rt.run_to_end(run_on_port(home, std::make_shared<std::atomic<bool>>(false), taken, rt.executors()));
  std::string err = ::testing::internal::GetCapturedStderr();
  ::close(blocker);
  // Only the beginning is compared, since the rest is the system's own error text.
  EXPECT_EQ(err.rfind("jiv OTEL receiver: cannot bind port " + std::to_string(taken) + ": ", 0), 0u) << err;
  // The record is written after bind and listen have succeeded, so a failed start publishes
  // nothing.
  EXPECT_FALSE(fs::exists(home / "otel" / "port"));
}

// Without a record the receiver asks for 4318: it either serves there and says
// so in the record, or reports that very port taken (another program may hold it).
TEST(OtelReceiver, WithoutARecordThePortIs4318) {
  auto home = home_for("default");
  Runtime rt;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ::testing::internal::CaptureStderr();
  rt.start(run(home, stop, rt.executors()));
  // Waits for either outcome, the record or an early end; the result is not checked here because
  // the branches at the end decide which one happened.
  jiv::testing::eventually([&] { return fs::exists(home / "otel" / "port") || rt.ended(); });
  stop->store(true);
  EXPECT_TRUE(jiv::testing::eventually([&] { return rt.ended(); }));
  std::string err = ::testing::internal::GetCapturedStderr();
  if (fs::exists(home / "otel" / "port"))
    EXPECT_EQ(jiv::testing::read_file(home / "otel" / "port"), "4318");
  else
    EXPECT_EQ(err.rfind("jiv OTEL receiver: cannot bind port 4318: ", 0), 0u) << err;
}

TEST(OtelReceiver, SandboxOrSettingOffStartsNothing) {
  auto home = home_for("off");
  Runtime rt;
  // The sandbox flag is tested before the settings are read, so no configuration is needed yet.
  EXPECT_EQ(spawn_for_daemon(home, true, rt.executors()), nullptr);
  auto config = home / "config.toml";
  jiv::testing::write_file(config, "[telemetry]\nclaude_otel = false\n");
  {
    jiv::testing::EnvScope env("JIV_CONFIG", config.string());
    EXPECT_EQ(spawn_for_daemon(home, false, rt.executors()), nullptr);
  }
  jiv::testing::write_file(config, "[telemetry]\nclaude_otel = true\n");
  // Asks for a free port, so the test does not depend on 4318 being unused.
  jiv::testing::write_file(home / "otel" / "port", "0");
  {
    jiv::testing::EnvScope env("JIV_CONFIG", config.string());
    EXPECT_EQ(spawn_for_daemon(home, true, rt.executors()), nullptr) << "a sandbox whatever the setting";
    EXPECT_EQ(jiv::testing::read_file(home / "otel" / "port"), "0");
    auto stop = spawn_for_daemon(home, false, rt.executors());
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(jiv::testing::eventually([&] { return published_port(home).has_value(); }));
    auto port = *published_port(home);
    EXPECT_EQ(round_trip(port, post_request("{}")), kOk);
    stop->store(true);
    // The receiver runs detached and the caller holds only the flag, so a refused connection is
    // the sign that it has stopped.
    EXPECT_TRUE(jiv::testing::eventually([&] { return connect_to(port) < 0; }));
  }
  fs::remove(home / "otel" / "port");
  fs::remove_all(home / "otel");
  {
    jiv::testing::write_file(config, "[telemetry]\nclaude_otel = false\n");
    jiv::testing::EnvScope env("JIV_CONFIG", config.string());
    EXPECT_EQ(spawn_for_daemon(home, false, rt.executors()), nullptr);
    // Can be checked at once: a null flag means no task was spawned that could write the record
    // later.
    EXPECT_FALSE(fs::exists(home / "otel" / "port"));
  }
}

// The real OpenTelemetry logs SDK exporting through its OTLP/HTTP JSON
// exporter, run from the pinned client under tests/otlp-client.
jiv::testing::ProcResult otlp_client(std::uint16_t port, const std::string& tag) {
  auto dir = jiv::testing::source_path("tests/otlp-client");
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. The run goes on and the caller sees the exit code.
  EXPECT_TRUE(fs::exists(dir / "node_modules" / "@opentelemetry" / "sdk-logs"))
      << "the OTLP client is not installed: run make deps";
  jiv::testing::RunOptions opts;
  opts.cwd = dir;
  opts.timeout_ms = 120000;
  // Proxy, exporter and Node settings of the calling shell are cleared, since they could redirect,
  // alter or switch off the export.
  for (const char* v : {"NODE_OPTIONS", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "OTEL_EXPORTER_OTLP_HEADERS",
                        "OTEL_EXPORTER_OTLP_LOGS_HEADERS", "OTEL_RESOURCE_ATTRIBUTES", "OTEL_SDK_DISABLED", "CI"})
    opts.env[v] = std::nullopt;
  return jiv::testing::run({"/usr/bin/env", "node", "emit.js", std::to_string(port), tag}, opts);
}

// A missing store and a missing value give different texts, so a failed comparison shows which it
// was.
std::string stored_text(const fs::path& db, const std::string& sql) {
  auto c = store_conn::open_read(db);
  if (!c) return "<no store>";
  auto v = c->query_text(sql);
  return v && *v ? **v : "<none>";
}

TEST(OtelReceiver, TheRealClientsExportIsStoredRedacted) {
  Served r(home_for("client"));
  auto sent = otlp_client(r.port(), "one");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(stored_rows(r.store(), "otel_events"), 2);
  // In SQL, joining with NULL gives NULL, so one column left unset spoils the whole text and fails
  // the comparison.
  EXPECT_EQ(stored_text(r.store(), "SELECT session_id||'|'||ts||'|'||model||'|'||cost_usd_micros||'|'||input_tokens||'|'||"
                                   "output_tokens||'|'||cache_read_tokens||'|'||cache_creation_tokens||'|'||skill_name "
                                   "FROM api_requests WHERE dedupe_key='rid:req-one'"),
            "session-one|2026-01-01T00:00:00.000Z|claude-test|12345|120|45|7|3|review");
  std::string prompt_row =
      stored_text(r.store(), "SELECT prompt_id||'|'||attributes||'|'||resource FROM otel_events WHERE event_name='user_prompt'");
  EXPECT_EQ(prompt_row.rfind("prompt-one|", 0), 0u) << prompt_row;
  EXPECT_NE(prompt_row.find(R"({"key":"prompt","value":{"stringValue":"<REDACTED>"}})"), std::string::npos) << prompt_row;
  // The quotes are escaped because this JSON sits inside a string value of the attributes. The
  // command is hidden while its neighbours, the timeout and the branch, are kept.
  EXPECT_NE(prompt_row.find(R"(\"command\":\"<REDACTED>\",\"timeout\":30,\"git_branch\":\"main\")"),
            std::string::npos)
      << prompt_row;
  EXPECT_NE(prompt_row.find(R"({"key":"process.command_line","value":{"stringValue":"<REDACTED>"}})"), std::string::npos)
      << prompt_row;
  // Searches the prompt id, attributes and resource together, so a copy left in any of them is
  // caught.
  for (const char* secret : {"secret", "rm -rf"}) EXPECT_EQ(prompt_row.find(secret), std::string::npos) << secret;
}

TEST(OtelReceiver, FourClientsAtOnceAreEachStoredOnce) {
  Served r(home_for("four"));
  std::vector<std::future<jiv::testing::ProcResult>> senders;
  // Each sender gets its own thread, so the exports overlap, and copies `i`, which the loop goes
  // on changing.
  for (int i = 0; i < 4; ++i)
    senders.push_back(std::async(std::launch::async, [&, i] { return otlp_client(r.port(), "p" + std::to_string(i)); }));
  for (auto& s : senders) {
    auto done = s.get();
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
  // Two events from each of four clients, one of them an api_request: 4 × 2 = 8 and 4 × 1 = 4.
  EXPECT_EQ(stored_rows(r.store(), "otel_events"), 8);
  EXPECT_EQ(stored_rows(r.store(), "api_requests"), 4);
  EXPECT_EQ(stored_text(r.store(), "SELECT COUNT(DISTINCT dedupe_key) FROM api_requests"), "4");
  EXPECT_EQ(stored_text(r.store(), "SELECT COUNT(DISTINCT session_id) FROM otel_events"), "4");
}

// Another process (the sqlite3 shell) holding the store's write lock past the
// busy wait: the request it blocks is answered 503 with the storage line, and
// the receiver stores again once the lock is gone.
TEST(OtelReceiver, AnotherProcessHoldingTheWriteLock) {
  Served r(home_for("shell-lock"));
  ASSERT_EQ(round_trip(r.port(), post_request("{}")), kOk);
  otel_ingest::testing::ShortBusyWait short_wait(std::chrono::milliseconds(50));
  std::FILE* shell = ::popen(("sqlite3 '" + r.store().string() + "' >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(shell, nullptr);
  // This row is never committed; the rollback below drops it, so it must not appear in the final
  // count.
  std::fputs("BEGIN IMMEDIATE;\nINSERT INTO otel_events VALUES ('held','x',NULL,NULL,NULL,'[]','{}');\n", shell);
  // The pipe is buffered, so without the flush the shell would not see the statements yet and
  // `locked` would wait in vain.
  std::fflush(shell);
  // Held once a writer of this process cannot take the lock.
  auto locked = [&] {
    store_conn::OpenOptions opts;
    opts.sqlite_defaults = true;
    // No waiting, so each probe tells at once whether the lock is held.
    opts.busy_timeout = std::chrono::milliseconds(0);
    auto c = store_conn::open_write(r.store(), opts);
    if (!c) return false;
    // Getting the lock means the shell does not have it yet; it is released again so the probe
    // does not stand in the shell's way.
    if (c->exec("BEGIN IMMEDIATE").has_value()) {
      (void)c->exec("ROLLBACK");
      return false;
    }
    return true;
  };
  ASSERT_TRUE(jiv::testing::eventually(locked, std::chrono::seconds(30)));
  ::testing::internal::CaptureStderr();
  std::string blocked = round_trip(r.port(), post_request(kExport));
  std::string err = ::testing::internal::GetCapturedStderr();
  // Closing the pipe then waits for the shell to exit, so the lock is surely gone before the next
  // request.
  std::fputs("ROLLBACK;\n.quit\n", shell);
  ::pclose(shell);
  EXPECT_EQ(blocked, kUnavailable);
  EXPECT_EQ(err.rfind("jiv OTEL ingest: storage failed: ", 0), 0u) << err;
  EXPECT_EQ(round_trip(r.port(), post_request(kExport)), kOk);
  EXPECT_EQ(stored_rows(r.store(), "api_requests"), 1);
  // Only the last request left a row: the first body was empty, the blocked one failed and the
  // shell's insert was rolled back.
  EXPECT_EQ(stored_rows(r.store(), "otel_events"), 1);
}

}  // namespace
}  // namespace jiv::otel_ingest::receiver
