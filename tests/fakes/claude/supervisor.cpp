// The claude stand-in's supervisor side: `claude --bg` hands a job to a running
// `claude daemon run`, which keeps roster.json, one control socket and one
// messaging socket per worker, the job's state.json and the session record, and
// answers a delivered message by finishing a turn in the job's files.
//
// Knobs (environment or <JIV_FAKE_DIR>/knobs/<NAME>):
//   FAKE_CLAUDE_BG_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  the
//       shared failure knobs, for `--bg` only
//   FAKE_CLAUDE_BG_PREAMBLE   lines printed before the short-id line
//   FAKE_CLAUDE_BG_ACK_MS     how long `--bg` waits for a supervisor to take the job (5000)
//   `--bg --resume ID` continues session ID (its state.json names it, so the listing
//       shows it); FAKE_CLAUDE_BG_NEW_ID mints a new id instead, and
//       FAKE_CLAUDE_BG_UNLISTED answers as backgrounded but hands no job over, so
//       the session never appears on the roster
//   FAKE_CLAUDE_DAEMON_DELAY_MS / _CRASH / _EXIT ...  the same, for `daemon run`
//   FAKE_CLAUDE_DAEMON_CRASH_AFTER_MS  the supervisor aborts this long after it started
//   FAKE_CLAUDE_DAEMON_LIFETIME_MS     the supervisor exits by itself this long after it
//       started (600000), so one a failed test left behind does not run on
//   FAKE_CLAUDE_ATTACH        how a control socket answers an attach: ok (default),
//       refuse, garbage, close, silent
//   FAKE_CLAUDE_NO_INTENT     a new job's state.json records no prompt
//   FAKE_CLAUDE_NO_SOCKET     a new job's session record has no messaging socket
//   FAKE_CLAUDE_REPLY         the reply text of every turn (default "reply: <message>")
//   FAKE_CLAUDE_REPLY_MS      how long a turn takes (100)
//   FAKE_CLAUDE_REPLY_IN_TIMELINE  the reply goes to timeline.jsonl, not output.result
//   FAKE_CLAUDE_NO_REPLY      a turn never ends
//   FAKE_CLAUDE_STATUS_EXIT   what `daemon status` exits with, whatever runs
//   FAKE_CLAUDE_WORKER_PROCS  each worker runs as a process of its own (with one
//       child), listed by its pid in roster.json and state.json; without it the
//       roster lists the supervisor's pid for every worker
//   FAKE_CLAUDE_WORKER_IGNORES_TERM  those worker processes ignore SIGTERM
//   FAKE_CLAUDE_LAND          which Enter on an attached control socket puts the typed
//       text into the session's transcript: first (default), second or never
//
// Every worker has a transcript in the projects directory (JIV_CLAUDE_PROJECTS_DIR,
// else projects under the configuration directory); text typed through an attached
// control socket lands there as a user line when Enter submits it, and every byte
// the socket receives is appended to control.log beside the socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/claude/claude_fake.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::claude {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

std::optional<std::string> env_of(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

fs::path home_claude() { return fs::path(env_of("HOME").value_or(".")) / ".claude"; }

// The configuration directory this process serves: CLAUDE_CONFIG_DIR, else ~/.claude.
fs::path config_dir() {
  auto c = env_of("CLAUDE_CONFIG_DIR");
  return c && !c->empty() ? fs::path(*c) : home_claude();
}

fs::path projects_dir() {
  if (auto d = env_of("JIV_CLAUDE_PROJECTS_DIR")) return *d;
  return config_dir() / "projects";
}

fs::path daemon_dir() {
  if (auto d = env_of("JIV_CLAUDE_DAEMON_DIR")) return *d;
  auto c = env_of("CLAUDE_CONFIG_DIR");
  if (c && !c->empty()) return fs::path(*c) / "daemon";
  return home_claude() / "daemon";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Claude replaces its files through a rename, so readers never see half a file.
void write_atomic(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  fs::path tmp = p;
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, p, ec);
}

std::string hex(std::size_t n) {
  static std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned long>(::getpid()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += digits[rng() % 16];
  return out;
}

std::string now_stamp() {
  using namespace std::chrono;
  auto t = system_clock::now();
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms % 1000));
  return buf;
}

bool knob_on(const char* name) {
  auto v = knob(name);
  return v && !v->empty() && *v != "0";
}

int listen_on(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::remove(path, ec);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof(addr.sun_path)) return -1;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to the first line feed (or the end), waiting at most `ms` for each byte.
std::optional<std::string> read_line(int fd, int ms) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

void write_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// The message body of a delivered line: the text between the cross-session
// container's tags when there is one, else the whole text.
std::string body_of(const std::string& text) {
  auto open = text.find("<cross-session-message");
  if (open == std::string::npos) return text;
  auto start = text.find(">\n", open);
  auto end = text.find("\n</cross-session-message>");
  if (start == std::string::npos || end == std::string::npos || end < start + 2) return text;
  return text.substr(start + 2, end - start - 2);
}

// The text a messaging-socket line carries: every string inside it, joined.
void strings_in(const Json& v, std::string& out) {
  if (v.is_string()) {
    out += v.get<std::string>();
  } else if (v.is_array() || v.is_object()) {
    for (const auto& x : v) strings_in(x, out);
  }
}

struct Worker {
  std::string short_id;
  std::string session_id;
  std::string name;
  std::string cwd;
  fs::path dir;  // sockets live here
  fs::path job_dir;
  int control = -1;
  int messaging = -1;
  std::optional<Clock::time_point> reply_due;
  std::string pending_message;
  std::string typed;  // the composer: bytes typed through any attached connection, until Enter
  fs::path transcript;
  pid_t proc = -1;    // the worker's own process, with FAKE_CLAUDE_WORKER_PROCS
  bool resumed = false;  // started by `--bg --resume`: its state names its session
};

// A worker's own process and one child of it, both ending with their parent.
// Returns once both exist: the roster lists the worker only then, as a session's
// processes are all there by the time its job is listed, so a capture of them
// never races the worker's own fork.
pid_t spawn_worker_process() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char b = 0;
    while (pid > 0 && ::read(ready[0], &b, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (knob_on("FAKE_CLAUDE_WORKER_IGNORES_TERM")) ::signal(SIGTERM, SIG_IGN);
  if (::fork() == 0) {
    ::close(ready[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  (void)!::write(ready[1], "r", 1);
  ::close(ready[1]);
  for (;;) ::pause();
}

// A control connection past its attach handshake.
struct Attached {
  int fd = -1;
  Worker* worker = nullptr;  // workers_ never drops one while the supervisor runs
  int enters = 0;
  Clock::time_point idle_until;
};

constexpr auto kIdleLimit = std::chrono::seconds(30);

class Supervisor {
 public:
  explicit Supervisor(fs::path dir) : dir_(std::move(dir)) {}

  int run(const std::optional<fs::path>& json_path) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (!fs::exists(dir_ / "control.key")) write_atomic(dir_ / "control.key", hex(32) + "\n");
    key_ = read_file(dir_ / "control.key");
    while (!key_.empty() && (key_.back() == '\n' || key_.back() == ' ')) key_.pop_back();
    if (json_path) write_atomic(*json_path, Json{{"pid", ::getpid()}}.dump());
    write_roster();
    const auto started = Clock::now();
    const long crash_after = knob_ms("FAKE_CLAUDE_DAEMON_CRASH_AFTER_MS", -1);
    const auto lifetime = std::chrono::milliseconds(knob_ms("FAKE_CLAUDE_DAEMON_LIFETIME_MS", 600000));
    while (true) {
      // The supervisor goes when its directory goes or it is told to stop, so a
      // test that forgets it leaves nothing running for long.
      if (!fs::is_directory(dir_, ec) || fs::exists(dir_ / "stop", ec)) break;
      if (Clock::now() - started >= lifetime) break;
      if (crash_after >= 0 && Clock::now() - started >= std::chrono::milliseconds(crash_after)) std::abort();
      take_requests();
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
      serve(20);
      finish_turns();
    }
    for (const auto& a : attached_) ::close(a.fd);
    for (auto& [k, w] : workers_) {
      if (w.control >= 0) ::close(w.control);
      if (w.messaging >= 0) ::close(w.messaging);
    }
    fs::remove(dir_ / "roster.json", ec);
    return 0;
  }

 private:
  void write_roster() {
    Json workers = Json::object();
    for (const auto& [k, w] : workers_) {
      Json rec = Json::object();
      rec["sessionId"] = w.session_id;
      rec["pid"] = w.proc > 0 ? w.proc : ::getpid();
      rec["ptySock"] = (w.dir / "pty.sock").string();
      rec["cliVersion"] = "0.0.0-stand-in";
      rec["cwd"] = w.cwd;
      workers[k] = rec;
    }
    Json roster = Json::object();
    roster["proto"] = 1;
    roster["supervisorPid"] = ::getpid();
    roster["updatedAt"] = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    roster["workers"] = workers;
    write_atomic(dir_ / "roster.json", roster.dump());
  }

  void write_state(const Worker& w, const std::string& state, const std::optional<std::string>& result) {
    Json doc = Json::object();
    doc["state"] = state;
    doc["updatedAt"] = next_stamp();
    if (result) doc["output"] = Json{{"result", *result}};
    if (!knob_on("FAKE_CLAUDE_NO_INTENT")) doc["intent"] = intents_[w.short_id];
    if (w.proc > 0) doc["pid"] = w.proc;
    if (w.resumed) doc["sessionId"] = w.session_id;
    write_atomic(w.job_dir / "state.json", doc.dump());
  }

  // Stamps only grow, even within one millisecond, so a reader comparing them
  // always sees the newer turn as newer.
  std::string next_stamp() {
    std::string s = now_stamp();
    if (s <= last_stamp_) s = last_stamp_ + "1";
    last_stamp_ = s;
    return s;
  }

  void take_requests() {
    std::error_code ec;
    fs::path requests = dir_ / "requests";
    if (!fs::is_directory(requests, ec)) return;
    std::vector<fs::path> taken;
    for (const auto& entry : fs::directory_iterator(requests, ec)) {
      if (entry.path().extension() != ".json") continue;
      Json req = Json::parse(read_file(entry.path()), nullptr, false);
      taken.push_back(entry.path());
      if (!req.is_object()) continue;
      Worker w;
      w.short_id = req.value("short", "");
      w.session_id = req.value("sessionId", "");
      w.name = req.value("name", "");
      w.cwd = req.value("cwd", "");
      w.resumed = req.value("resumed", false);
      w.dir = dir_ / "w" / w.short_id;
      w.job_dir = fs::path(req.value("configDir", config_dir().string())) / "jobs" / w.short_id;
      w.control = listen_on(w.dir / "control.sock");
      w.transcript = projects_dir() / "-stand-in" / (w.session_id + ".jsonl");
      if (!fs::exists(w.transcript)) write_atomic(w.transcript, "");
      w.messaging = listen_on(w.dir / "msg.sock");
      intents_[w.short_id] = req.value("prompt", "");
      if (knob_on("FAKE_CLAUDE_WORKER_PROCS")) w.proc = spawn_worker_process();
      write_state(w, "running", std::nullopt);
      Json rec = Json::object();
      rec["jobId"] = w.short_id;
      rec["kind"] = "bg";
      rec["sessionId"] = w.session_id;
      rec["cwd"] = w.cwd;
      if (!knob_on("FAKE_CLAUDE_NO_SOCKET")) rec["messagingSocketPath"] = (w.dir / "msg.sock").string();
      fs::path sessions = fs::path(req.value("configDir", config_dir().string())) / "sessions";
      write_atomic(sessions / (std::to_string(::getpid()) + std::to_string(++records_) + ".json"), rec.dump());
      workers_[w.short_id] = std::move(w);
    }
    if (taken.empty()) return;
    // `--bg` returns once its request is gone: by then the worker is on the roster
    // and its sockets answer.
    write_roster();
    for (const auto& p : taken) fs::remove(p, ec);
  }

  // Listeners and attached control connections are polled together, so two
  // clients attached to one worker type into its composer at the same time, as
  // they would into a real session's.
  void serve(int ms) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Worker*, bool>> owners;  // worker, is control
    for (auto& [k, w] : workers_) {
      if (w.control >= 0) {
        fds.push_back({w.control, POLLIN, 0});
        owners.emplace_back(&w, true);
      }
      if (w.messaging >= 0) {
        fds.push_back({w.messaging, POLLIN, 0});
        owners.emplace_back(&w, false);
      }
    }
    const std::size_t listeners = fds.size();
    for (const auto& a : attached_) fds.push_back({a.fd, POLLIN, 0});
    if (fds.empty()) {
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      return;
    }
    if (::poll(fds.data(), fds.size(), ms) < 0) return;
    // Connections first: the ones accepted below were not polled.
    std::vector<Attached> kept;
    for (std::size_t i = listeners; i < fds.size(); ++i) {
      auto& a = attached_[i - listeners];
      if (keystrokes(a, fds[i].revents)) {
        kept.push_back(std::move(a));
      } else {
        ::close(a.fd);
      }
    }
    attached_ = std::move(kept);
    for (std::size_t i = 0; i < listeners; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int c = ::accept(fds[i].fd, nullptr, nullptr);
      if (c < 0) continue;
      if (owners[i].second) {
        if (attach(*owners[i].first, c)) {
          attached_.push_back({c, owners[i].first, 0, Clock::now() + kIdleLimit});
          continue;
        }
      } else {
        on_message(*owners[i].first, c);
      }
      ::close(c);
    }
  }

  void start_turn(Worker& w, const std::string& message) {
    w.pending_message = message;
    write_state(w, "running", std::nullopt);
    if (knob_on("FAKE_CLAUDE_NO_REPLY")) return;
    w.reply_due = Clock::now() + std::chrono::milliseconds(knob_ms("FAKE_CLAUDE_REPLY_MS", 100));
  }

  void on_message(Worker& w, int c) {
    auto line = read_line(c, 2000);
    if (!line) return;
    Json v = Json::parse(*line, nullptr, false);
    std::string text;
    strings_in(v, text);
    start_turn(w, body_of(text.empty() ? *line : text));
  }

  // The attach handshake; true when the connection now carries keystrokes.
  bool attach(Worker& w, int c) {
    auto line = read_line(c, 2000);
    if (!line) return false;
    const std::string mode = knob("FAKE_CLAUDE_ATTACH").value_or("ok");
    if (mode == "close") return false;
    if (mode == "silent") {
      ::usleep(3'000'000);
      return false;
    }
    if (mode == "garbage") {
      write_all(c, "<<not json>>\n");
      return false;
    }
    Json req = Json::parse(*line, nullptr, false);
    bool ok = req.is_object() && req.value("op", "") == "attach" && req.value("short", "") == w.short_id &&
              (key_.empty() || req.value("auth", "") == key_);
    if (mode == "refuse" || !ok) {
      write_all(c, Json{{"ok", false}, {"error", "attach refused"}, {"code", "EAUTH"}}.dump() + "\n");
      return false;
    }
    write_all(c, Json{{"ok", true}, {"decModes", Json::array()}, {"via", "stand-in"}, {"state", "idle"}}.dump() + "\n");
    return true;
  }

  // What an attached connection sent since the last poll: Enter submits the
  // worker's composer, DEL takes back its last character. False when the
  // client has ended the connection or left it idle too long.
  bool keystrokes(Attached& a, short revents) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return Clock::now() < a.idle_until;
    char buf[4096];
    ssize_t n = ::read(a.fd, buf, sizeof buf);
    if (n <= 0) return false;
    a.idle_until = Clock::now() + kIdleLimit;
    Worker& w = *a.worker;
    {
      std::ofstream log(w.dir / "control.log", std::ios::binary | std::ios::app);
      log.write(buf, n);
    }
    const std::string land = knob("FAKE_CLAUDE_LAND").value_or("first");
    for (ssize_t i = 0; i < n; ++i) {
      const char ch = buf[i];
      if (ch == '\x7f') {
        while (!w.typed.empty() && (static_cast<unsigned char>(w.typed.back()) & 0xC0) == 0x80) w.typed.pop_back();
        if (!w.typed.empty()) w.typed.pop_back();
      } else if (ch == '\r') {
        ++a.enters;
        if (w.typed.empty() || land == "never" || (land == "second" && a.enters < 2)) continue;
        append_user_line(w, w.typed);
        start_turn(w, body_of(w.typed));
        w.typed.clear();
      } else {
        w.typed += ch;
      }
    }
    return true;
  }

  void append_user_line(const Worker& w, const std::string& text) {
    Json line{{"type", "user"}, {"timestamp", now_stamp()}, {"message", {{"content", text}}}};
    std::ofstream out(w.transcript, std::ios::binary | std::ios::app);
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }

  void finish_turns() {
    for (auto& [k, w] : workers_) {
      if (!w.reply_due || Clock::now() < *w.reply_due) continue;
      w.reply_due.reset();
      std::string reply = knob("FAKE_CLAUDE_REPLY").value_or("reply: " + w.pending_message);
      if (knob_on("FAKE_CLAUDE_REPLY_IN_TIMELINE")) {
        Json line{{"state", "done"}, {"text", reply}};
        std::ofstream out(w.job_dir / "timeline.jsonl", std::ios::app);
        out << line.dump() << "\n";
        out.close();
        write_state(w, "done", std::string());
      } else {
        write_state(w, "done", reply);
      }
    }
  }

  fs::path dir_;
  std::string key_;
  std::map<std::string, Worker> workers_;
  std::vector<Attached> attached_;
  std::map<std::string, std::string> intents_;
  std::string last_stamp_;
  int records_ = 0;
};

int bg_main(const std::vector<std::string>& args) {
  if (auto code = apply_failure_knobs("FAKE_CLAUDE_BG")) return *code;
  std::string name, prompt;
  std::optional<std::string> resume;
  bool have_prompt = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--name" && i + 1 < args.size()) name = args[++i];
    if (args[i] == "--resume" && i + 1 < args.size()) resume = args[++i];
    if (args[i] == "--") {
      for (std::size_t j = i + 1; j < args.size(); ++j) prompt += (j > i + 1 ? " " : "") + args[j];
      have_prompt = true;
      break;
    }
  }
  if (!have_prompt && !resume) prompt = read_stdin();
  if (auto pre = knob("FAKE_CLAUDE_BG_PREAMBLE")) std::cout << *pre << "\n" << std::flush;
  const std::string short_id = hex(8);
  Json req = Json::object();
  req["short"] = short_id;
  req["sessionId"] = short_id + "-" + hex(4) + "-4" + hex(3) + "-8" + hex(3) + "-" + hex(12);
  if (resume) {
    // A resume continues its session unless the stand-in is told to mint a new one.
    if (!knob_on("FAKE_CLAUDE_BG_NEW_ID")) req["sessionId"] = *resume;
    req["resumed"] = true;
    if (knob_on("FAKE_CLAUDE_BG_UNLISTED")) {
      std::cout << "backgrounded \xc2\xb7 " << short_id << " \xc2\xb7 " << name << "\n" << std::flush;
      return 0;
    }
  }
  req["name"] = name;
  req["prompt"] = prompt;
  std::error_code ec;
  req["cwd"] = fs::current_path(ec).string();
  req["configDir"] = config_dir().string();
  fs::path request = daemon_dir() / "requests" / (short_id + ".json");
  write_atomic(request, req.dump());
  // The job is the supervisor's once it has taken the request.
  const auto deadline = Clock::now() + std::chrono::milliseconds(knob_ms("FAKE_CLAUDE_BG_ACK_MS", 5000));
  while (fs::exists(request, ec)) {
    if (Clock::now() >= deadline) {
      fs::remove(request, ec);
      std::cerr << "claude --bg: no claude daemon is serving " << daemon_dir().string() << "\n";
      return 1;
    }
    sleep_ms(10);
  }
  std::cout << "backgrounded \xc2\xb7 " << short_id << " \xc2\xb7 " << name << "\n" << std::flush;
  return 0;
}

bool supervisor_alive() {
  Json roster = Json::parse(read_file(daemon_dir() / "roster.json"), nullptr, false);
  if (!roster.is_object() || !roster.contains("supervisorPid") || !roster["supervisorPid"].is_number_unsigned())
    return false;
  return ::kill(static_cast<pid_t>(roster["supervisorPid"].get<std::uint64_t>()), 0) == 0;
}

}  // namespace

int supervisor_main(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "daemon") {
    const std::string sub = args.size() > 1 ? args[1] : "";
    if (sub == "status") {
      if (auto forced = knob("FAKE_CLAUDE_STATUS_EXIT"); forced && !forced->empty()) return std::atoi(forced->c_str());
      return supervisor_alive() ? 0 : 1;
    }
    if (sub == "run") {
      if (auto code = apply_failure_knobs("FAKE_CLAUDE_DAEMON")) return *code;
      std::optional<fs::path> json_path;
      for (std::size_t i = 2; i + 1 < args.size(); ++i)
        if (args[i] == "--json-path") json_path = args[i + 1];
      return Supervisor(daemon_dir()).run(json_path);
    }
    std::cerr << "claude daemon (stand-in): unknown subcommand\n";
    return 2;
  }
  return bg_main(args);
}

}  // namespace jiv::fakes::claude
