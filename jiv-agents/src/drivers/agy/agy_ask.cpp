/*
 * Runs the agy command once for a prompt and returns its plain-text answer, or an error that knows
 * its message and exit code. dispatch_agy_once_with_effort checks the request against the
 * registry, marks the working directory as trusted and calls agy_create_with_effort, which builds
 * the arguments, runs the child and copies both its streams to a log. The entry points at the end
 * start no child: they recognise an ask aimed at an agy agent and refuse it with a hint, leaving
 * other harnesses alone.
 */
#include "drivers/agy/agy_ask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/run_frame/framed_run.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "registry/state/decode.h"
#include "spawn/gate/axes.h"

namespace fs = std::filesystem;

namespace jiv::agy_ask {

namespace {

using Json = json_text::Json;
constexpr std::size_t kPreviewChars = 200;

void eprint(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

AgyAskError err(auto kind) { return AgyAskError{std::move(kind)}; }

// Changes A to Z only, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The run log written by the stdout copy and the stderr thread, one whole write at a time.
struct RunLog {
  std::mutex mu;
  // The descriptor is borrowed: RunLog does not close it, CloseLog in agy_create_with_effort does.
  int fd = -1;
  // The error text when the write failed.
  std::optional<std::string> write(std::string_view bytes) {
    std::lock_guard<std::mutex> g(mu);
    if (int e = atomic_file::write_all(fd, bytes)) return std::string(std::strerror(e));
    return std::nullopt;
  }
};

// Tees stderr into the run log line by line and keeps the first ~256 KiB of whole
// lines for the failure phrases. A line that is not UTF-8 ends both; the pipe is
// closed then, so the child's later writes fail instead of blocking.
void drain_stderr(int fd, RunLog& log, std::string& capture) {
  // Error texts already printed. A full disk would fail on each line, and this reports it once.
  std::set<std::string> told;
  std::string pending;
  // Bytes of all lines taken so far, counted on even after the capture is full.
  std::size_t before = 0;
  bool stop = false;
  char buf[8192];
  auto take = [&](std::string_view line) {
    if (!text::valid_utf8(line)) {
      stop = true;
      return;
    }
    if (auto e = log.write(line); e && told.insert(*e).second)
      eprint(fmt::format("agy provider: stderr tee write failed: {}\n", *e));
    // The test looks at the bytes before this line, so the line that crosses the cap is kept
    // whole. With 10 bytes left, a line of 50 still goes in and the capture ends 40 over.
    if (before < kStderrCaptureCap) capture.append(line);
    before += line.size();
  };
  while (!stop) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error are treated alike: what has arrived so far is still used.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Hands over each complete line with its newline. For "ab\ncd" it takes "ab\n", start becomes
    // 3, and the erase below leaves "cd" to be joined with the next read.
    for (std::size_t nl; !stop && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take(std::string_view(pending).substr(start, nl + 1 - start));
    pending.erase(0, start);
  }
  // A last line without a newline counts as well, and a failing program's only message may be just
  // that.
  if (!stop && !pending.empty()) take(pending);
  ::close(fd);
}

fs::path run_log_path(const paths::AgentsHome& home, const std::string& name) {
  return home.path() / "agents" / "logs" / (name + ".jsonl");
}

// Whether `dir` is `base` or lies below it, compared component by component.
bool is_within(const fs::path& dir, const fs::path& base) {
  // The base must be used up entirely for a match. With base /work, /work/app is within, while
  // /workshop is not, because the components differ even though the text begins alike.
  auto [b, d] = std::mismatch(base.begin(), base.end(), dir.begin(), dir.end());
  return b == base.end();
}

// Adds `cwd` to the trusted folders in `file` unless an entry covers it already. It returns
// nothing on purpose of its callers' flow: a problem is printed to stderr and the launch goes on.
void ensure_trusted_at(const fs::path& file, const fs::path& cwd) {
  fs::path dir = cwd;
  if (dir.is_relative()) {
    std::error_code ec;
    if (auto here = fs::current_path(ec); !ec) dir = here / dir;
  }
  const std::string key = text::utf8_lossy(dir.string());
  const std::string shown = text::debug_quoted(file.string());
  std::string body;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is no error; it leaves the body empty and the document starts as an empty
  // object.
  if (fd < 0 && errno != ENOENT) {
    eprint(fmt::format("jiv-agents: agy trust: cannot read {}: {}\n", shown, std::strerror(errno)));
    return;
  }
  if (fd >= 0) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        eprint(fmt::format("jiv-agents: agy trust: cannot read {}: {}\n", shown, std::strerror(e)));
        return;
      }
      if (n == 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  Json doc = Json::object();
  if (!text::trim(body).empty()) {
    auto parsed = json_text::parse(body);
    // Content that cannot be understood is not replaced, since writing the new object would
    // destroy whatever the file held.
    if (!parsed || !parsed->is_object()) {
      eprint(fmt::format("jiv-agents: agy trust: {} is not a JSON object; leaving untouched\n", shown));
      return;
    }
    doc = std::move(*parsed);
  }
  // An entry for this folder with a different value also ends the search here, so an earlier
  // choice is never overwritten.
  if (doc.contains(key)) return;
  // Trust in a parent reaches the folders below it, so a new entry would add nothing.
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it->is_string() && it->get<std::string>() == "TRUST_PARENT" && is_within(dir, fs::path(it.key()))) return;
  doc[key] = "TRUST_FOLDER";
  // The whole document is written back, other entries included, and replaces the file in one step,
  // so a reader sees either the old or the new one. Mode 0600 keeps it to its owner.
  auto wrote = atomic_file::write_file_atomic(file, json_text::indented_dumps(doc, 2, false), 0600);
  if (!wrote) {
    // The start of the error text tells which stage failed; only a failed rename has its system
    // message printed.
    if (wrote.error().text.rfind("rename", 0) == 0)
      eprint(fmt::format("jiv-agents: agy trust: rename into {} failed: {}\n", shown, wrote.error().code.message()));
    else
      eprint(fmt::format("jiv-agents: agy trust: temp write failed near {}\n", shown));
  }
}

}  // namespace

std::string AgyAskError::message() const {
  struct V {
    std::string operator()(const NotFound&) const {
      return "agy binary not found on PATH — install the Antigravity CLI";
    }
    std::string operator()(const EmptyOutput& e) const {
      // The number is the length of the preview itself, so short output shows fewer than the
      // maximum of 200.
      return fmt::format("agy returned empty output; first {} chars: {}", claude_ask::char_count(e.preview),
                         text::debug_quoted(e.preview));
    }
    std::string operator()(const Quota&) const { return "agy quota / rate limit exhausted"; }
    std::string operator()(const Auth&) const { return "agy not authenticated — run `agy` once to sign in"; }
    std::string operator()(const Timeout& t) const { return fmt::format("agy timed out after {}s", t.secs); }
    std::string operator()(const Exit& e) const { return fmt::format("agy exited {}", e.code); }
    std::string operator()(const OsError& o) const { return "agy provider: OSError invoking agy: " + o.text; }
    std::string operator()(const Interrupted&) const { return "agy interrupted by SIGINT (Ctrl-C)"; }
  };
  return std::visit(V{}, v);
}

// These are the codes of this program, not of agy. A child that exits with 7 gives 2 here, and the
// 7 appears only in the message. 130 is the shell's convention for SIGINT, 128 plus 2.
std::int32_t AgyAskError::exit_code() const {
  struct V {
    std::int32_t operator()(const NotFound&) const { return 13; }
    std::int32_t operator()(const EmptyOutput&) const { return 3; }
    std::int32_t operator()(const Quota&) const { return 10; }
    std::int32_t operator()(const Auth&) const { return 11; }
    std::int32_t operator()(const Timeout&) const { return 12; }
    std::int32_t operator()(const Exit&) const { return 2; }
    std::int32_t operator()(const OsError&) const { return 1; }
    std::int32_t operator()(const Interrupted&) const { return 130; }
  };
  return std::visit(V{}, v);
}

std::chrono::nanoseconds turn_timeout(std::optional<std::uint64_t> secs) {
  // A turn of 0 seconds would run unwatched and could hang for ever: it takes the default.
  if (!secs || *secs == 0) return kDefaultTurnTimeout;
  return std::chrono::seconds(*secs);
}

// Puts the sender on a line of its own before the text: "hi" from "lead" becomes "[from: lead]",
// an empty line, then "hi".
std::string inject_from_name(std::string_view message, std::string_view from_name) {
  return fmt::format("[from: {}]\n\n{}", from_name, message);
}

// Builds the argument list without a shell, so the prompt needs no quoting. Optional values that
// are empty are treated like absent ones; otherwise a flag would be followed by an empty argument.
std::vector<std::string> build_argv_once_with_effort(const std::string& prompt, const fs::path& cwd,
                                                     const std::optional<std::string>& model,
                                                     const std::optional<std::string>& effort,
                                                     const std::optional<std::string>& add_dir,
                                                     const std::vector<std::string>& harness_args) {
  // agy's own print timeout is fixed here and does not follow the turn timeout, which run_framed
  // applies from outside.
  std::vector<std::string> argv{"agy", "--print-timeout", "5m", "--add-dir", text::utf8_lossy(cwd.string())};
  if (add_dir && !add_dir->empty()) argv.insert(argv.end(), {"--add-dir", *add_dir});
  for (const auto& d : claude_ask::state_dirs_from_env())
    if (!d.empty()) argv.insert(argv.end(), {"--add-dir", d});
  argv.push_back("--dangerously-skip-permissions");
  if (effort && !effort->empty()) argv.insert(argv.end(), {"--effort", *effort});
  if (model && !model->empty()) argv.insert(argv.end(), {"--model", *model});
  // The caller's extra arguments follow the built flags and precede the prompt, so "-p" stays
  // directly before its value.
  argv.insert(argv.end(), harness_args.begin(), harness_args.end());
  argv.insert(argv.end(), {"-p", prompt});
  return argv;
}

// Sorts a failed run by phrases in its stderr, tried in a fixed order. Text holding both "rate
// limit" and "sign in" is therefore Quota, not Auth. Only text without a known phrase keeps the
// exit code.
AgyAskError classify_failure(std::string_view captured_stderr, std::int32_t exit_code) {
  const std::string low = ascii_lower(captured_stderr);
  auto any = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return low.find(p) != std::string::npos; });
  };
  // The phrases are lower case because they are searched in the lowered text.
  if (any({"quota", "rate limit", "resource exhausted"})) return err(AgyAskError::Quota{});
  if (any({"unauthenticated", "unauthorized", "sign in", "please authenticate", "reauth"}))
    return err(AgyAskError::Auth{});
  if (any({"timed out", "deadline exceeded", "print-timeout"})) return err(AgyAskError::Timeout{0});
  return err(AgyAskError::Exit{exit_code});
}

void ensure_agy_folder_trusted(const fs::path& cwd) {
  auto home = env::var("HOME");
  // Without HOME there is no trust file to find, and the run goes on without the entry.
  if (!home) return;
  ensure_trusted_at(fs::path(*home) / ".gemini" / "trustedFolders.json", cwd);
}

// Runs one turn to its end and returns the trimmed answer. The log is opened before the child
// starts, so a log that cannot be opened means that nothing is run.
Result<std::string, AgyAskError> agy_create_with_effort(const OnceRequest& req, const fs::path& run_log,
                                                        std::chrono::nanoseconds timeout) {
  const std::string prompt = inject_from_name(req.message, req.from_name);
  const auto argv_in = build_argv_once_with_effort(prompt, req.cwd, req.model, req.effort, req.add_dir,
                                                   req.harness_args);
  std::error_code ec;
  // The logs lie in the owner-only agents home: the directory is the owner's alone.
  if (fs::path parent = run_log.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (!ec) ::chmod(parent.c_str(), 0700);
  }
  // ec is still clear when the log path has no parent; otherwise it holds the result of creating
  // the directory.
  if (ec) return tl::make_unexpected(err(AgyAskError::OsError{"cannot open output tee: " + ec.message()}));
  RunLog log;
  // Appending keeps the output of earlier runs under the same name.
  log.fd = ::open(run_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log.fd < 0)
    return tl::make_unexpected(err(AgyAskError::OsError{std::string("cannot open output tee: ") + std::strerror(errno)}));
  // Closes the log on each return path from here on.
  struct CloseLog {
    int fd;
    ~CloseLog() { ::close(fd); }
  } close_log{log.fd};

  const std::vector<std::string> argv = spawn_gate::qos_wrap(req.cwd, argv_in);
  // This command is never run. It exists so that stamp_command_env can fill in an environment,
  // which is then passed to the real command.
  bounded_cmd::Command stamp(argv.front());
  claims::stamp_command_env(stamp, req.name, "agy", std::nullopt);
  std::mutex capture_mu;
  std::string capture;
  subprocess_ask::FramedCommand cmd;
  cmd.argv = argv;
  cmd.cwd = req.cwd;
  cmd.env = stamp.env;
  cmd.timeout = timeout;
  // The callback holds log and capture by reference, so both must outlive the run. It collects
  // into a string of its own and takes the lock only for the move, not while it waits for input.
  cmd.drain_stderr = [&](int fd) {
    std::string mine;
    drain_stderr(fd, log, mine);
    std::lock_guard<std::mutex> g(capture_mu);
    capture = std::move(mine);
  };
  auto run = subprocess_ask::run_framed(cmd);
  if (run.start_error != 0) {
    if (run.start_error == ENOENT) return tl::make_unexpected(err(AgyAskError::NotFound{}));
    const std::string text = std::strerror(run.start_error);
    eprint(fmt::format("agy provider: OSError invoking agy: {}\n", text));
    return tl::make_unexpected(err(AgyAskError::OsError{text}));
  }
  // A broken read of stdout is only reported; what was received before it is still logged and
  // judged below.
  if (!run.read_error.empty()) eprint(fmt::format("agy provider: stdout stream read error: {}\n", run.read_error));
  // Stdout enters the log only now, after the run, whereas drain_stderr writes its lines as it
  // reads them. The log therefore does not show how the two streams were interleaved.
  const std::string out = text::utf8_lossy(run.out);
  if (!out.empty()) {
    (void)log.write(out);
    // Ends the last line, so that the next run's output does not continue on it.
    if (out.back() != '\n') (void)log.write("\n");
  }
  std::string captured;
  {
    std::lock_guard<std::mutex> g(capture_mu);
    captured = std::move(capture);
  }
  // The reason for the stop is checked before the exit code, because a child that was interrupted
  // or killed also leaves a status, and that would be misread as a failure of its own.
  if (run.interrupted) return tl::make_unexpected(err(AgyAskError::Interrupted{}));
  // The nanoseconds are turned back into seconds for the message: 90000000000 becomes 90.
  if (run.fired || run.reaped.killed)
    return tl::make_unexpected(err(AgyAskError::Timeout{static_cast<double>(timeout.count()) / 1e9}));
  if (run.reaped.exit_code != 0) return tl::make_unexpected(classify_failure(captured, run.reaped.exit_code));
  std::string answer(text::trim(out));
  // Output of nothing but white space counts as empty although the child exited with 0. The
  // preview is cut from the untrimmed text, so it shows what did arrive.
  if (!answer.empty()) return answer;
  return tl::make_unexpected(err(AgyAskError::EmptyOutput{std::string(claude_ask::first_chars(out, kPreviewChars))}));
}

// Checks first and acts later: a refused name, an unreadable registry or a name already taken
// returns before the trust file is touched or a child started. This function adds no registry row
// itself.
AskOutcome dispatch_agy_once_with_effort(const paths::AgentsHome& home, const OnceRequest& req_in) {
  if (auto refused = claude_ask::validate_spawn_inputs(req_in.name, req_in.from_name))
    return AskOutcome::err(*refused, 2);
  // An unreadable registry stops the request, because without it a name already in use could not
  // be noticed.
  auto reg = state::load_registry(home.registry_json());
  if (!reg) {
    claude_ask::emit_event(home.events_jsonl(), "agent_ask_failed",
                           {{"stage", "registry-read"},
                            {"name", req_in.name},
                            {"provider", "agy"},
                            {"error", reg.error().message()}});
    return AskOutcome::err(fmt::format("registry read failed: {}", reg.error().message()), 12);
  }
  if (reg->find(req_in.name))
    return AskOutcome::err(fmt::format("agent {} already exists; use 'jiv agents rm {}' first or pick another name",
                                       claude_ask::py_repr(req_in.name), req_in.name),
                           2);
  // Works on a copy, so the default message set below does not reach the caller's request.
  OnceRequest req = req_in;
  if (req.message.empty()) req.message = "hello";
  // Has to come before the launch, since the child meets the trust file when it starts.
  ensure_agy_folder_trusted(req.cwd);
  auto answer = agy_create_with_effort(req, run_log_path(home, req.name), turn_timeout(req.timeout_secs));
  if (answer) {
    AskOutcome out;
    out.stdout_text = std::move(*answer);
    return out;
  }
  const std::string text = answer.error().message();
  // The failure goes into the event log as well as to the caller, with the same text in both.
  claude_ask::emit_event(home.events_jsonl(), "agent_ask_failed",
                         {{"stage", "agy-once"}, {"name", req.name}, {"provider", "agy"}, {"error", text}});
  return AskOutcome::err(text, answer.error().exit_code());
}

namespace {

// Returns whether the ask was handled here and, if so, its exit code. When the first value is
// false the code means nothing.
std::pair<bool, std::int32_t> run_agy_ask(const state::Registry& registry, const Json& params,
                                          const std::string& target) {
  std::optional<std::string> hint;
  if (params.is_object())
    if (auto p = params.find("provider"); p != params.end() && p->is_string()) hint = p->get<std::string>();
  std::string harness;
  // The registry row outranks the request: an agent registered under another harness is left alone
  // even if the params say "agy". The hint counts only for a target without a row, and
  // legacy_provider only for a row whose harness is absent or empty.
  if (const auto* row = registry.find(target))
    harness = row->harness && !row->harness->empty() ? *row->harness : row->legacy_provider;
  else if (hint)
    harness = *hint;
  else
    return {false, 0};
  if (harness != "agy") return {false, 0};
  eprint(
      "jiv-agents: agy does not support stateful 'ask' resume (plain-text output, no session id); use 'jiv agents "
      "spawn --harness agy --once <name> --message <prompt>' for a one-shot.\n");
  // True although the ask failed: the refusal is the final answer, and no other handler should try
  // the target.
  return {true, 2};
}

}  // namespace

// Loads the registry itself, for callers that do not hold one.
std::pair<bool, std::int32_t> maybe_run_agy_ask(const paths::AgentsHome& home, const Json& params,
                                                const std::string& target) {
  auto reg = state::load_registry(home.registry_json());
  if (!reg) {
    eprint(fmt::format("jiv-agents: cannot read agents registry at {}: {}\n",
                       text::debug_quoted(home.registry_json().string()), reg.error().message()));
    // Counts as handled, since without the registry it cannot be decided whose agent this is.
    return {true, 12};
  }
  return run_agy_ask(*reg, params, target);
}

// The same decision for a caller that has loaded the registry already; nullopt means that the ask
// is not for agy.
std::optional<int> agy_ask_slot(const paths::AgentsHome& /*home*/, const state::Registry& registry, const Json& params,
                                const std::string& name) {
  auto [handled, code] = run_agy_ask(registry, params, name);
  return handled ? std::optional<int>(code) : std::nullopt;
}

}  // namespace jiv::agy_ask
