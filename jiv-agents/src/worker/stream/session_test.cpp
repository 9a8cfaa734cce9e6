#include "worker/stream/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "protocol/wire/protocol.h"
#include "worker/stream/requests.h"

namespace jiv::stream_worker {
namespace {

using namespace std::chrono_literals;

template <class F>
bool settles(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(StreamSession, the_error_tail_keeps_the_newest_bytes_as_whole_characters) {
  std::string tail;
  for (int i = 0; i < 10; ++i) append_stderr_tail(tail, std::string(999, 'a') + char('0' + i));
  EXPECT_EQ(tail.size(), kStderrTail);
  EXPECT_EQ(tail.back(), '9');
  std::string wide;
  append_stderr_tail(wide, "x");
  for (int i = 0; i < 3000; ++i) append_stderr_tail(wide, "\xe2\x82\xac");  // three bytes each
  EXPECT_LE(wide.size(), kStderrTail);
  EXPECT_GE(wide.size(), kStderrTail - 2);
  EXPECT_TRUE(text::valid_utf8(wide));
  EXPECT_EQ(wide.substr(0, 3), "\xe2\x82\xac");
}

std::vector<std::string> log_kinds(const SessionShared& s) {
  std::vector<std::string> out;
  for (const auto& f : s.log.frames) out.emplace_back(kind_name(f->kind));
  return out;
}

TEST(StreamSession, every_output_line_takes_a_cursor_and_requests_are_answered_before_they_are_logged) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SessionShared shared;
  shared.stdin_fd = fds[1];
  Posture posture;
  posture.cwd = testing::tree();
  posture.allow = {"Write"};
  take_output_line(shared, posture, "");
  take_output_line(shared, posture, "{\"type\":\"assistant\",\"x\":\"\xff\"}");
  take_output_line(shared, posture,
                   R"({"type":"control_request","request_id":"q","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"f"}}})");
  take_output_line(shared, posture, R"({"type":"result"})");
  EXPECT_EQ(log_kinds(shared), (std::vector<std::string>{"malformed", "malformed", "control_request", "result"}));
  ::close(fds[1]);
  shared.stdin_fd = -1;
  char buf[512];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"q","response":{"behavior":"allow","updatedInput":{"file_path":"f"}}}})"
            "\n");
  auto w = write_stdin_line(shared, "late");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "stdin closed");
}

StreamWorkerConfig sh(const std::string& script) {
  StreamWorkerConfig c;
  c.short_id = "s9";
  c.home = testing::tree() / "h";
  c.cwd = testing::tree();
  c.argv = {"sh", "-c", script};
  return c;
}

TEST(StreamSession, a_child_is_started_in_its_directory_with_the_agents_identity) {
  auto s = StreamSession::spawn(sh(R"j(printf '{"type":"%s"}\n{"type":"%s"}\n' "$JIV_AGENTS_SELF_SHORT_ID" "$(pwd)")j"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(settles([&] { return (*s)->stdout_closed(); }));
  Page p = (*s)->read_page(0);
  ASSERT_EQ(p.frames.size(), 2u);
  EXPECT_EQ(p.frames[0]->json, R"({"kind":"other","type_name":"s9"})");
  EXPECT_EQ(p.frames[1]->json, R"({"kind":"other","type_name":")" + testing::tree().string() + "\"}");
  StreamWorkerConfig none = sh("");
  none.argv = {(testing::tree() / "absent").string()};
  auto failed = StreamSession::spawn(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "spawn failed: No such file or directory");
}

TEST(StreamSession, exit_status_and_idleness_follow_the_child) {
  auto three = StreamSession::spawn(sh("echo oops >&2; exit 3"));
  ASSERT_TRUE(three);
  ASSERT_TRUE(settles([&] { return !(*three)->is_child_alive(); }));
  EXPECT_EQ((*three)->exit_code(), 3);
  ASSERT_TRUE(settles([&] { return (*three)->stderr_tail() == "oops\n"; }));
  EXPECT_TRUE((*three)->is_idle(0s)) << "no frame at all";
  EXPECT_FALSE((*three)->is_idle(1h));
  auto status = handle(**three, protocol::Request{4, "stream.status", protocol::Json::object()});
  ASSERT_TRUE(status.response.result);
  EXPECT_EQ((*status.response.result)["child_pid"], (*three)->child_pid());
  EXPECT_EQ((*status.response.result)["child_alive"], false);
  EXPECT_EQ((*status.response.result)["exit_code"], 3);

  auto busy = StreamSession::spawn(sh(R"(echo '{"type":"assistant"}'; exec sleep 60)"));
  ASSERT_TRUE(busy);
  ASSERT_TRUE(settles([&] { return (*busy)->read_page(0).frames.size() == 1; }));
  EXPECT_FALSE((*busy)->is_idle(0s)) << "a turn under way is never idle";
  (*busy)->kill();
  EXPECT_FALSE((*busy)->is_child_alive());
  EXPECT_EQ((*busy)->exit_code(), std::nullopt) << "a signal ended it";
  auto w = (*busy)->write_turn("hi");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "stdin closed");
  auto req = handle(**busy, protocol::Request{5, "stream.write_turn", protocol::Json{{"text", "hi"}}});
  ASSERT_TRUE(req.response.error);
  EXPECT_EQ(req.response.error->text, "write_turn failed: stdin closed");
  EXPECT_FALSE(req.stop);
}

TEST(StreamSession, requests_refresh_activity_only_when_they_read_or_write) {
  auto s = StreamSession::spawn(sh(R"(echo '{"type":"result"}'; exec sleep 60)"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(settles([&] { return (*s)->read_page(0).frames.size() == 1; }));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*s)->is_idle(40ms));
  for (const char* m : {"stream.ping", "stream.status"}) {
    handle(**s, protocol::Request{1, m, protocol::Json::object()});
    EXPECT_TRUE((*s)->is_idle(40ms)) << m;
  }
  for (const char* m : {"stream.read_frames", "stream.write_turn"}) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE((*s)->is_idle(40ms));
    handle(**s, protocol::Request{1, m, protocol::Json{{"text", 5}}});
    EXPECT_FALSE((*s)->is_idle(1h)) << m;
  }
  auto stop = handle(**s, protocol::Request{1, "stream.shutdown", protocol::Json::object()});
  EXPECT_TRUE(stop.stop);
  EXPECT_FALSE((*s)->is_child_alive());
}

TEST(StreamSession, the_cursor_is_a_non_negative_integer_or_zero) {
  using protocol::Json;
  const std::vector<std::pair<Json, uint64_t>> cases = {
      {Json{{"cursor", 7}}, 7},   {Json{{"cursor", -7}}, 0}, {Json{{"cursor", 2.5}}, 0},
      {Json{{"cursor", "7"}}, 0}, {Json::object(), 0},      {Json(nullptr), 0},
      {Json::array({7}), 0},      {Json{{"cursor", 18446744073709551615ull}}, 18446744073709551615ull},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(requested_cursor(params), want) << params.dump();
}

}  // namespace
}  // namespace jiv::stream_worker
