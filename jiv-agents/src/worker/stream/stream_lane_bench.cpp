// Three costs of the stream lane, each beside the work it cannot avoid:
// - a child's output read and parsed into frames, beside the same child's
//   output read line by line without parsing (both start the stand-in, write
//   one turn and read until its result line);
// - a permission request answered, from its line read to the answer written,
//   beside one `stream.ping` round trip to a running worker;
// - `stream.read_frames` of a full log (4096 frames) answered as the framed
//   reply, beside encoding the same frames alone (the lane encodes each frame
//   once, as its line is read, so a page joins texts).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "protocol/wire/protocol.h"
#include "worker/stream/requests.h"
#include "worker/stream/session.h"

extern char** environ;

namespace {

using namespace jiv;
using namespace jiv::stream_worker;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 2000;

std::vector<std::string> stand_in() {
  return {testing::fake_bin("claude").string(), "-p", "--resume", "B", "--input-format", "stream-json",
          "--output-format", "stream-json"};
}

std::string turn_line(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":")" + text + R"("}]}})";
}

// The stand-in started on pipes, one turn written, its output read to the result line, unparsed.
void read_lines_only() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  auto args = stand_in();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  const std::string line = turn_line("FLOOD " + std::to_string(kFlood)) + "\n";
  if (::write(in[1], line.data(), line.size()) != (ssize_t)line.size()) std::exit(1);
  std::string pending;
  char buf[8192];
  bool done = false;
  std::size_t lines = 0;
  while (!done) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) std::exit(1);
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      ++lines;
      if (pending.compare(from, 16, R"({"type":"result")") == 0) done = true;
    }
    pending.erase(0, from);
  }
  if (lines < kFlood) std::exit(1);
  jiv::bench::end_child(pid, SIGKILL);
  ::close(in[1]);
  ::close(out[0]);
}

StreamWorkerConfig config(const std::string& scratch) {
  StreamWorkerConfig c;
  c.short_id = "b1";
  c.home = scratch + "/home";
  c.cwd = scratch;
  c.argv = stand_in();
  return c;
}

void wait_for_result(StreamSession& s, uint64_t from) {
  for (;;) {
    Page p = s.read_page(from);
    for (const auto& f : p.frames)
      if (f->kind == FrameKind::result) return;
    if (!s.is_child_alive()) std::exit(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void read_and_parse(const std::string& scratch) {
  auto s = StreamSession::spawn(config(scratch));
  if (!s) std::exit(1);
  if (!(*s)->write_turn("FLOOD " + std::to_string(kFlood))) std::exit(1);
  wait_for_result(**s, 1);
  (*s)->kill();
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const std::string dir = scratch_dir() + "/stream_lane_bench";
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/sub'").c_str());
  ::setenv("JIV_FAKE_DIR", (dir + "/fake").c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);

  auto parse = time_calls_in_turn({[&] { read_and_parse(dir); }, [] { read_lines_only(); }}, 20);
  report("stream output parsed into frames vs the same lines read unparsed", parse[0], parse[1]);

  // A permission request answered into a pipe that is drained after each answer.
  int answers[2];
  if (::pipe2(answers, O_CLOEXEC) != 0) return 1;
  SessionShared shared;
  shared.stdin_fd = answers[1];
  Posture posture = build_posture(dir);
  posture.allow = {"Write"};
  const std::string ask =
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"sub/new.txt","content":"x"}}})";
  auto answer = time_calls(
      [&] {
        take_output_line(shared, posture, ask);
        char buf[1024];
        if (::read(answers[0], buf, sizeof buf) <= 0) std::exit(1);
      },
      2000);

  // A running worker for the ping, and a full log for the frames.
  StreamWorkerConfig lane = config(dir);
  lane.short_id = "b2";
  pid_t worker = ::fork();
  if (worker == 0) {
    ::_exit(run(lane) ? 0 : 1);
  }
  const auto sock = lane.home / "b2" / "worker.sock";
  for (int i = 0; i < 2000 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto fd = std::make_optional(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  auto ping = time_calls(
      [&] {
        const auto by = Clock::now() + std::chrono::seconds(10);
        if (!protocol::write_request(*fd, protocol::Request{1, "stream.ping", protocol::Json::object()}, by)) std::exit(1);
        if (!protocol::read_response(*fd, by)) std::exit(1);
      },
      2000);
  report("permission answer from its line to the answer written vs a stream.ping round trip", answer, ping);
  ::close(*fd);
  jiv::bench::end_child(worker, SIGTERM);

  auto full = StreamSession::spawn(config(dir));
  if (!full || !(*full)->write_turn("FLOOD 4100")) return 1;
  wait_for_result(**full, 4000);
  // The same frames as their lines' parse gave them.
  std::vector<StreamFrame> frames;
  for (const auto& f : (*full)->read_page(0).frames) frames.push_back(parse_frame(
      R"({"type":"assistant","message":{"content":)" + protocol::Json::parse(f->json)["text"].dump() + "}}"));
  if (frames.size() != FrameLog::kCapacity) return 1;
  const protocol::Request read{7, "stream.read_frames", protocol::Json{{"cursor", 0}}};
  auto reads = time_calls_in_turn(
      {[&] {
         Handled h = handle(**full, read);
         auto framed = h.framed();
         if (!framed || framed->size() < 4096) std::exit(1);
       },
       [&] {
         protocol::Json all = protocol::Json::array();
         for (const auto& f : frames) all.push_back(frame_json(f));
         if (json_text::compact_dumps(all, false).size() < 4096) std::exit(1);
       }},
      100);
  report("stream.read_frames of 4096 frames vs encoding the same frames alone", reads[0], reads[1]);
  (*full)->kill();
  return 0;
}
