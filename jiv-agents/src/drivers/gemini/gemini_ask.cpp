/*
 * Starts the `gemini` command for a new or a resumed session, waits for it, and turns its stdout
 * into a reply or a typed error. Both entry points build a prompt and go through `turn`, which
 * settles the confinement flags first, so a refused turn neither starts a child nor opens the run
 * log. `run_gemini` then opens the log, runs the child and sorts out how it ended before it
 * accepts any answer. The log is shared under one lock: stderr lines go in while the child runs,
 * stdout in one piece afterwards.
 */
#include "drivers/gemini/gemini_ask.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "config/agents_config/agents_guard_settings.h"
#include "config/agents_config/agents_settings.h"
#include "drivers/claude/launch_text.h"
#include "drivers/run_frame/framed_run.h"
#include "drivers/run_frame/subprocess_ask.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "spawn/gate/axes.h"

extern char** environ;

namespace fs = std::filesystem;

namespace jiv::gemini_ask {

namespace {

constexpr std::size_t kPreviewChars = 200;

std::string preview_of(std::string_view text) { return std::string(claude_ask::first_chars(text, kPreviewChars)); }

GeminiAskError unparsable(std::string_view text) { return {GeminiAskError::UnparsableOutput{preview_of(text)}}; }

// Writes by length, so text with a NUL byte in it is printed whole.
void eprint(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The run log shared by the stdout copy and the stderr thread: once a write has
// failed, both stop writing, so a broken log never holds up the turn.
struct RunLog {
  std::mutex mu;
  int fd = -1;
  bool failed = false;

  // Writes under the lock; the error text when the write failed.
  std::optional<std::string> write(std::string_view bytes) {
    std::lock_guard<std::mutex> g(mu);
    // Only the write that hits the error returns its text. Later calls return nullopt, as a
    // success does, so nullopt does not prove that the bytes reached the log.
    if (failed) return std::nullopt;
    size_t off = 0;
    // A write may take only part of the bytes, so the loop goes on from `off`. The lock is held
    // for the whole loop, which keeps a line from being split by the other writer.
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno and would loop for ever, so it counts as a failure and is
      // reported as EIO.
      if (n <= 0) {
        failed = true;
        return std::string(std::strerror(n < 0 ? errno : EIO));
      }
      off += static_cast<size_t>(n);
    }
    return std::nullopt;
  }
};

// Copies stderr line by line into the run log, up to the cap; then reads and drops
// the rest so the child never blocks on a full pipe.
void drain_stderr(int fd, RunLog& log) {
  std::set<std::string> told;
  std::string pending;
  size_t total = 0;
  bool truncated = false;
  bool stop_copying = false;
  char buf[8192];
  // Takes one line with its newline. The UTF-8 check comes before the `truncated` check, so a line
  // that is not UTF-8 ends the copy even after the cap, when nothing more is being logged.
  auto copy_line = [&](std::string_view line) {
    if (stop_copying) return;
    if (!text::valid_utf8(line)) {
      stop_copying = true;
      return;
    }
    if (truncated) return;
    if (auto err = log.write(line); err && told.insert(*err).second)
      eprint(fmt::format("gemini provider: stderr tee write failed: {}\n", *err));
    // The line is already written when it is counted, so the one that crosses the cap stays whole
    // in the log and the note follows it. With 262140 bytes counted, a 10-byte line brings the
    // total to 262150, is kept, and triggers the note; a total of exactly 262144 does not.
    total += line.size();
    if (total > kStderrTeeCap) {
      truncated = true;
      if (auto err = log.write(fmt::format("\n[truncated at {} bytes]\n", kStderrTeeCap));
          err && told.insert(*err).second)
        eprint(fmt::format("gemini provider: stderr tee write failed: {}\n", *err));
    }
  };
  // Reading goes on after the cap or a failed log write; it ends at end of file, on a read error
  // other than EINTR, or on a line that is not UTF-8.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Passes on each complete line and keeps the rest for the next read. With "ab\ncd" pending,
    // "ab\n" is copied, `start` becomes 3, and "cd" stays. Waiting for the newline also keeps a
    // multi-byte character cut by the buffer's end from failing the UTF-8 check.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      copy_line(std::string_view(pending).substr(start, nl + 1 - start));
    pending.erase(0, start);
    // A line that is not UTF-8 ends the copy: the pipe is closed and the child's later writes fail.
    if (stop_copying) break;
  }
  // The last line may end without a newline; it is still copied.
  if (!pending.empty() && !stop_copying) copy_line(pending);
  ::close(fd);
}

// The path shared by new and resumed sessions. `argv_of` gets the confinement flags only once they
// are settled, and is called before this function returns, so callers may capture their arguments
// by reference.
Result<GeminiReply, GeminiAskError> turn(
    const std::filesystem::path& cwd, bool yolo_request,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& argv_of, const fs::path& run_log,
    Timeout timeout, bool expect_session, const std::string& agent_name, const std::optional<std::string>& session_id) {
  // Each setting is a walk over the configuration files: a yolo request needs
  // neither, and the warn setting only decides a turn that is not yolo.
  const bool yolo = yolo_request || agents_config::headless_yolo_enabled(cwd, "gemini");
  const bool warn = !yolo && agents_config::sandbox_on_unavailable(cwd);
  auto flags = sandbox_flag_with_policy(yolo, warn);
  if (!flags) return tl::make_unexpected(GeminiAskError{GeminiAskError::ConfinementUnavailable{flags.error()}});
  return run_gemini(argv_of(*flags), run_log, timeout, expect_session, cwd, agent_name, session_id);
}

}  // namespace

// The visitor has one overload for each alternative of the variant, so a new alternative without
// its own text does not compile.
std::string GeminiAskError::message() const {
  struct V {
    std::string operator()(const NotFound&) const { return "gemini binary not found on PATH"; }
    std::string operator()(const UnparsableOutput& u) const {
      return fmt::format("gemini output did not parse as JSON; first {} chars: {}", claude_ask::char_count(u.preview),
                         text::debug_quoted(u.preview));
    }
    std::string operator()(const TeeOpen& t) const { return "gemini provider: cannot open output tee: " + t.text; }
    std::string operator()(const Timeout& t) const { return fmt::format("gemini timed out after {}s", t.secs); }
    std::string operator()(const Exit& e) const { return fmt::format("gemini exited {}", e.code); }
    std::string operator()(const OsError& o) const { return "gemini provider: OSError invoking gemini: " + o.text; }
    std::string operator()(const Interrupted&) const { return "gemini interrupted by SIGINT (Ctrl-C)"; }
    std::string operator()(const ConfinementUnavailable& c) const { return c.text; }
  };
  return std::visit(V{}, v);
}

std::string confinement_refusal() {
  return "jiv-agents: gemini confinement unavailable (sandbox-exec / docker); install Docker Desktop (or Podman) and "
         "select it with GEMINI_SANDBOX, or use macOS sandbox-exec. Set [sandbox] on_unavailable = \"warn\" to "
         "continue unconfined.";
}

// Yolo is checked first, which spares the engine probe. The two other successes both pass
// `--approval-mode yolo` and differ only in `--sandbox`.
Result<std::vector<std::string>, std::string> sandbox_flag_with_policy(bool yolo, bool warn) {
  if (yolo) return std::vector<std::string>{"--yolo"};
  if (gemini_sandbox_available()) return std::vector<std::string>{"--approval-mode", "yolo", "--sandbox"};
  if (!warn) return tl::make_unexpected(confinement_refusal());
  eprint(fmt::format("warning: {}\n", confinement_refusal()));
  return std::vector<std::string>{"--approval-mode", "yolo"};
}

// Tries the PATH entries in order. An empty entry, as in "/usr/bin::/bin", leaves the bare name,
// which `stat` looks up in this process's current directory. An unset PATH finds nothing.
bool gemini_on_path(std::string_view name) {
  auto path = env::var("PATH");
  if (!path) return false;
  std::string_view rest = *path;
  for (;;) {
    size_t colon = rest.find(':');
    // On the last entry `colon` is npos, and `substr` then takes all that is left.
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The cheap checks come first: `info` is run only for an accepted engine name that is on PATH. The
// setting is trimmed and lowered in ASCII, so " Docker " counts as "docker"; any value but the two
// engine names answers no.
bool gemini_sandbox_available(std::uint64_t info_timeout_secs) {
  if (gemini_on_path("sandbox-exec")) return true;
  auto engine = env::var("GEMINI_SANDBOX");
  if (!engine || !text::valid_utf8(*engine)) return false;
  std::string name(text::trim(*engine));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name != "docker" && name != "podman") return false;
  if (!gemini_on_path(name)) return false;
  // A wedged engine daemon can keep `info` waiting for ever: past the bound the engine counts as unavailable.
  auto out = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(name, {"info"}), info_timeout_secs);
  return out && out->success();
}

// An empty model counts as none, so `--model` is never followed by an empty argument.
std::vector<std::string> build_argv_create_with_sandbox(const std::string& prompt,
                                                        const std::optional<std::string>& model,
                                                        const std::vector<std::string>& flags) {
  std::vector<std::string> argv{"gemini", "--skip-trust", "-p", prompt, "--output-format", "json"};
  if (model && !model->empty()) {
    argv.push_back("--model");
    argv.push_back(*model);
  }
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

// Takes no model: a resumed turn passes no `--model`.
std::vector<std::string> build_argv_resume_with_sandbox(const std::string& session_id, const std::string& prompt,
                                                        const std::vector<std::string>& flags) {
  std::vector<std::string> argv{"gemini",          "--skip-trust", "-p",       prompt,
                                "--output-format", "json",         "--resume", session_id};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

// A missing or null `session_id` gives no id, and a null `response` gives an empty string; either
// one with another non-string type is an error. {"session_id":"s1","response":null,"stats":{}}
// therefore yields "s1" and "".
Result<std::pair<std::optional<std::string>, std::string>, GeminiAskError> parse_response(std::string_view text) {
  if (text::trim(text).empty()) return tl::make_unexpected(unparsable(text));
  auto v = json_text::parse(text);
  if (!v || !v->is_object()) return tl::make_unexpected(unparsable(text));
  std::optional<std::string> sid;
  if (auto s = v->find("session_id"); s != v->end() && !s->is_null()) {
    if (!s->is_string()) return tl::make_unexpected(unparsable(text));
    sid = s->get<std::string>();
  }
  auto r = v->find("response");
  // Both keys must be present, but `stats` is checked for presence alone; its value is not read.
  if (r == v->end() || v->find("stats") == v->end()) return tl::make_unexpected(unparsable(text));
  std::string response;
  if (!r->is_null()) {
    if (!r->is_string()) return tl::make_unexpected(unparsable(text));
    response = r->get<std::string>();
  }
  return std::make_pair(std::move(sid), std::move(response));
}

// Every failure after the child has run is decided only once its stdout is in the log, so the
// output of a failed turn can be read there too.
Result<GeminiReply, GeminiAskError> run_gemini(const std::vector<std::string>& argv_in, const fs::path& run_log,
                                               Timeout timeout, bool expect_session, const fs::path& cwd,
                                               const std::string& agent_name,
                                               const std::optional<std::string>& session_id) {
  std::error_code ec;
  // For a bare file name the parent is empty, nothing is created, and `ec` stays clear.
  if (fs::path parent = run_log.parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  if (ec) return tl::make_unexpected(GeminiAskError{GeminiAskError::TeeOpen{ec.message()}});
  RunLog log;
  // O_APPEND keeps what earlier turns wrote, and O_CLOEXEC keeps the descriptor from being
  // inherited by the program started below.
  log.fd = ::open(run_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log.fd < 0) return tl::make_unexpected(GeminiAskError{GeminiAskError::TeeOpen{std::strerror(errno)}});
  // Closes the log on every return from here on.
  struct CloseLog {
    int fd;
    ~CloseLog() { ::close(fd); }
  } close_log{log.fd};

  const std::vector<std::string> argv = spawn_gate::qos_wrap(cwd, argv_in);
  // `stamp` is not run; it only collects the environment that is handed to the framed command.
  bounded_cmd::Command stamp(argv.front());
  claims::stamp_command_env(stamp, agent_name, "gemini", session_id);
  subprocess_ask::FramedCommand cmd;
  cmd.argv = argv;
  cmd.cwd = cwd;
  cmd.env = stamp.env;
  cmd.timeout = timeout;
  // The callback holds `log` by reference and closes the descriptor it is given when the copy
  // ends.
  cmd.drain_stderr = [&](int fd) { drain_stderr(fd, log); };
  auto run = subprocess_ask::run_framed(cmd);
  if (run.start_error != 0) {
    if (run.start_error == ENOENT) return tl::make_unexpected(GeminiAskError{GeminiAskError::NotFound{}});
    const std::string text = std::strerror(run.start_error);
    eprint(fmt::format("gemini provider: OSError invoking gemini: {}\n", text));
    return tl::make_unexpected(GeminiAskError{GeminiAskError::OsError{text}});
  }
  // A read error is only printed. The turn goes on with the bytes that did arrive, and an answer
  // cut short then fails in `parse_response`.
  if (!run.read_error.empty()) eprint(fmt::format("gemini provider: stdout stream read error: {}\n", run.read_error));
  // The log, the parser and the error preview all use this one converted text.
  const std::string out = text::utf8_lossy(run.out);
  const auto& reaped = run.reaped;
  // Written once the stderr copy has ended: the reader may still be behind the child,
  // and the answer belongs after every diagnostic line of the turn.
  if (!out.empty()) {
    // The added newline makes the next turn's first line start on its own.
    if (auto err = log.write(out))
      eprint(fmt::format("gemini provider: tee write of stdout failed: {}\n", *err));
    else if (out.back() != '\n')
      (void)log.write("\n");
  }
  const auto elapsed = run.elapsed_ms;

  // The order of these checks decides which cause is reported: an interrupt wins over the
  // watchdog, and both win over the exit status that ending the child leaves behind.
  if (run.interrupted) return tl::make_unexpected(GeminiAskError{GeminiAskError::Interrupted{}});
  if (run.fired)
    return tl::make_unexpected(GeminiAskError{GeminiAskError::Timeout{static_cast<double>(timeout->count()) / 1e9}});
  // A killed child is reported by its exit code even if its stdout holds a complete answer.
  if (reaped.killed) return tl::make_unexpected(GeminiAskError{GeminiAskError::Exit{reaped.exit_code}});
  auto parsed = parse_response(out);
  if (!parsed) {
    // A non-zero status takes precedence over a parse error, because it is the failure behind
    // output that is missing or is not JSON. The same status also rejects output that did parse,
    // so a reply needs status 0.
    if (reaped.exit_code != 0) return tl::make_unexpected(GeminiAskError{GeminiAskError::Exit{reaped.exit_code}});
    return tl::make_unexpected(parsed.error());
  }
  if (reaped.exit_code != 0) return tl::make_unexpected(GeminiAskError{GeminiAskError::Exit{reaped.exit_code}});
  // Without an id a new session could not be resumed, so a missing or empty one fails the turn
  // even though the answer itself was readable.
  if (expect_session && (!parsed->first || parsed->first->empty())) return tl::make_unexpected(unparsable(out));
  return GeminiReply{std::move(parsed->second), std::move(parsed->first), elapsed};
}

// Demands a session id in the answer and stamps none into the child's environment, since none
// exists yet.
Result<GeminiReply, GeminiAskError> gemini_create(const fs::path& cwd, const std::string& message,
                                                  const std::string& from_name, bool yolo, const fs::path& run_log,
                                                  Timeout timeout, const std::string& agent_name,
                                                  const std::optional<std::string>& model) {
  // A message "hi" from "ops" becomes "[from: ops]", an empty line, then "hi".
  const std::string prompt = fmt::format("[from: {}]\n\n{}", from_name, message);
  return turn(
      cwd, yolo,
      [&](const std::vector<std::string>& flags) { return build_argv_create_with_sandbox(prompt, model, flags); },
      run_log, timeout, true, agent_name, std::nullopt);
}

// The id is already known, so it goes into the command line and the child's environment, and the
// answer may leave it out; the reply's `session_id` is then empty and the caller must keep its
// own.
Result<GeminiReply, GeminiAskError> gemini_resume(const std::string& session_id, const fs::path& cwd,
                                                  const std::string& message, const std::string& from_name, bool yolo,
                                                  const fs::path& run_log, Timeout timeout,
                                                  const std::string& agent_name) {
  const std::string prompt = fmt::format("[from: {}]\n\n{}", from_name, message);
  return turn(
      cwd, yolo,
      [&](const std::vector<std::string>& flags) { return build_argv_resume_with_sandbox(session_id, prompt, flags); },
      run_log, timeout, false, agent_name, session_id);
}

}  // namespace jiv::gemini_ask
