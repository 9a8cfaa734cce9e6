/*
 * Turns the words of a logs command into output and an exit code. run_logs parses the words, finds
 * the agent's registry row and then goes one of two ways: a row whose harness is "claude" is
 * answered by running the claude binary, while other rows have their recorded log file read
 * directly. The text is cut to the requested number of lines here, except for a followed claude,
 * which writes to the inherited streams itself. Messages written here go to stderr.
 */
#include "client/verbs/logs_verb.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>

#include "base/text/text.h"
#include "client/logs_follow/logs_follow.h"
#include "client/verbs/py_text.h"
#include "client/verbs/report_params.h"
#include "os/bounded_cmd/bounded_cmd.h"

extern char** environ;

namespace jiv::client_verbs {

namespace fs = std::filesystem;

namespace {

// `claude logs` without --follow answers from what the harness already has;
// the bound only keeps a wedged child from holding the verb for ever.
constexpr uint64_t kClaudeLogsLimitSecs = 24 * 60 * 60;

// A missing key and a value of another type, such as null or a number, both read as nullopt, so
// callers can fall back with value_or. An empty string still counts as a value.
std::optional<std::string> text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A minus sign parses here so that "-3" reaches the range check in parse_logs_args and gets its
// message; "many" is refused at once.
Result<int64_t, UsageError> count_word(const std::string& value) {
  auto n = text::parse_decimal<int64_t>(value, {.plus = true, .minus = true});
  if (!n) return Err(UsageError{2, "--tail needs an integer (got: " + value + ")"});
  return *n;
}

// The last `lines` pieces of `text` cut after each "\n".
std::string last_pieces(const std::string& text, uint64_t lines) {
  if (lines == 0 || text.empty()) return {};
  std::deque<std::string_view> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // The newline stays with its piece, and bytes after the last one form a piece of their own:
    // "a\nb\nc" with 2 lines gives "b\nc".
    size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    kept.push_back(rest.substr(0, len));
    if (kept.size() > lines) kept.pop_front();
    rest.remove_prefix(len);
  }
  std::string out;
  for (auto piece : kept) out += piece;
  return out;
}

// Runs the child on the caller's own streams and waits for it. Ctrl-C is the usual end of a
// follow, so this process outlives it and an interrupted child counts as success.
int claude_follow(const std::string& short_id) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and SIGINT is ignored below before the spawn;
  // without this reset the child would start out deaf to Ctrl-C.
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string prog = "claude", verb = "logs", flag = "--follow", id = short_id;
  char* argv[] = {prog.data(), verb.data(), id.data(), flag.data(), nullptr};
  struct sigaction ignore {}, previous {};
  // Set before the spawn so that Ctrl-C cannot end this process while the child runs; the saved
  // action is put back after the wait.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &previous);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "claude", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  int status = 0;
  // There is a child to reap only when the spawn succeeded, and a wait cut short by a signal is
  // repeated so that `status` is really filled in.
  if (rc == 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  ::sigaction(SIGINT, &previous, nullptr);
  // posix_spawnp returns its error number instead of setting errno, so `rc` is what gets tested
  // and printed.
  if (rc == ENOENT) {
    std::fputs("claude logs: claude binary not found on PATH; install claude or check $PATH\n", stderr);
    return 127;
  }
  if (rc != 0) {
    std::fprintf(stderr, "claude logs %s: OSError invoking claude: %s\n", py_repr_str(short_id).c_str(),
                 std::strerror(rc));
    return 1;
  }
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGINT ? 0 : 1;
  int code = WEXITSTATUS(status);
  // 130 is 128 + 2, the shell convention for an end by SIGINT, so a child that catches the signal
  // and exits that way is a success too.
  return code == 130 ? 0 : code;
}

}  // namespace

Result<LogsArgs, UsageError> parse_logs_args(const std::vector<std::string>& raw) {
  const auto words = expand_eq(raw);
  LogsArgs args;
  std::optional<std::string> name;
  int64_t lines = 100;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-f" || w == "--follow") {
      args.follow = true;
    } else if (w == "-J" || w == "--json") {
      args.json = true;
    } else if (w == "-n" || w == "--tail") {
      // The next word is taken as the count whatever it looks like: "-n -f" fails as a non-integer
      // and does not turn on follow.
      if (i + 1 >= words.size()) return Err(UsageError{2, "--tail needs a value"});
      auto n = count_word(words[++i]);
      if (!n) return Err(n.error());
      lines = *n;
    } else if (w.size() > 2 && w.rfind("-n", 0) == 0) {
      auto n = count_word(w.substr(2));
      if (!n) return Err(n.error());
      lines = *n;
    } else if (w.size() >= 2 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9')) {
      // A lone "-" is too short for this branch and "-5" has a digit after the dash, so both go on
      // to be the NAME.
      return Err(UsageError{2, "jiv-agents: unknown logs flag: " + w});
    } else if (!name) {
      name = w;
    } else {
      return Err(UsageError{2, "jiv-agents: logs takes one NAME (got extra: " + echo_extra(w) + ")."});
    }
  }
  if (!name) return Err(UsageError{2, "logs needs a <name>"});
  // Checked after the loop, so only the last count matters: "-n -3 -n 5" passes with 5. It also
  // keeps the cast to unsigned below from wrapping.
  if (lines < 0) return Err(UsageError{2, "--tail must be >= 0 (got " + std::to_string(lines) + ")"});
  args.name = *name;
  args.lines = static_cast<uint64_t>(lines);
  return args;
}

Result<std::string, std::string> tail_lines_keepends(const fs::path& path, uint64_t n) {
  if (n == 0) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  std::deque<std::string> ring;
  std::string line;
  while (std::getline(in, line)) {
    // Checked before the ring drops old lines, so invalid bytes far above the tail fail the call
    // as well.
    if (!text::valid_utf8(line)) return Err(std::string("stream did not contain valid UTF-8"));
    // getline drops the "\n"; a last line without one gets it, as every other line has.
    line.push_back('\n');
    ring.push_back(std::move(line));
    if (ring.size() > n) ring.pop_front();
    line.clear();
  }
  // Reaching the end of the file also stops the loop; only bad() tells a read error from it.
  if (in.bad()) return Err(std::string(std::strerror(errno)));
  std::string out;
  for (const auto& l : ring) out += l;
  return out;
}

int run_logs_claude(const Json& row, const LogsArgs& args) {
  if (args.json)
    std::fputs("WARN: JSON output for Claude logs not implemented in US3; falling back to raw passthrough\n", stderr);
  auto short_id = text_of(row, "short_id").value_or("");
  if (short_id.empty()) {
    std::fprintf(stderr,
                 "claude agent %s (created %s) has no short id on file; cannot read logs. This entry may predate "
                 "US1's short-id capture; try re-dispatching with `jiv agents ask`.\n",
                 args.name.c_str(), text_of(row, "created_at").value_or("").c_str());
    return 1;
  }
  if (args.follow) return claude_follow(short_id);
  auto ran = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("claude", {"logs", short_id}),
                                                     kClaudeLogsLimitSecs);
  if (!ran) {
    if (ran.error().os_error == ENOENT) {
      std::fputs("claude logs: claude binary not found on PATH; install claude or check $PATH\n", stderr);
      return 127;
    }
    std::fprintf(stderr, "claude logs %s: OSError invoking claude: %s\n", py_repr_str(short_id).c_str(),
                 ran.error().message().c_str());
    return 1;
  }
  // The child is given no line count, so its whole output is captured and cut here.
  std::string out = last_pieces(text::utf8_lossy(ran->out), args.lines);
  std::string err = text::utf8_lossy(ran->err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushed before stderr is written, so the log text comes first when both go to the same
  // terminal.
  std::fflush(stdout);
  if (!err.empty()) std::fwrite(err.data(), 1, err.size(), stderr);
  int code = ran->exit_code() ? *ran->exit_code() : 1;
  if (code != 0 && err.empty())
    std::fprintf(stderr, "claude logs %s exited %d with no stderr output\n", py_repr_str(short_id).c_str(), code);
  return code;
}

int run_logs(const std::vector<std::string>& words, const paths::AgentsHome& home, const Healer& heal) {
  auto args = parse_logs_args(words);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().message.c_str());
    return args.error().code;
  }
  const fs::path registry = home.registry_json();
  auto rows = read_registry_entries(registry);
  if (!rows) {
    std::fprintf(stderr, "WARN: %s\n", rows.error().message().c_str());
    return 1;
  }
  auto row = resolve_entry_with_heal(*rows, args->name, registry, heal);
  if (!row) {
    std::fprintf(stderr, "%s\n", row.error().message().c_str());
    return 13;
  }
  // `provider` is consulted only when `harness` is missing or not a string.
  std::string harness = text_of(*row, "harness").value_or(text_of(*row, "provider").value_or(""));
  if (harness == "claude") return run_logs_claude(*row, *args);
  auto log_path = text_of(*row, "log_path").value_or("");
  struct stat st {};
  // Tested ahead of the read so that a missing file ends with 13 and its path, not with the 1 of a
  // failed read.
  if (log_path.empty() || ::stat(log_path.c_str(), &st) != 0) {
    std::fprintf(stderr, "no logs for %s agent %s: no log file at %s\n", harness.c_str(), args->name.c_str(),
                 log_path.empty() ? "(no log_path recorded)" : log_path.c_str());
    return 13;
  }
  std::optional<logs_client::Follower> follower;
  // Built before the tail is read, but started only after the tail has been printed and flushed,
  // so followed output comes after it.
  if (args->follow) follower.emplace();
  auto tail = tail_lines_keepends(log_path, args->lines);
  if (!tail) {
    std::fprintf(stderr, "failed to read %s: %s\n", log_path.c_str(), tail.error().c_str());
    return 1;
  }
  std::fwrite(tail->data(), 1, tail->size(), stdout);
  std::fflush(stdout);
  if (!follower) return 0;
  auto name = text_of(*row, "name").value_or(args->name);
  return follower->follow(home, name);
}

}  // namespace jiv::client_verbs
