/*
 * Runs one headless Codex turn as a child process and turns its JSON-lines output into a reply or
 * a typed error. The create and resume entry points build the prompt and arguments and hand them
 * to a shared runner. The runner opens the output file, starts the child, copies stdout and stderr
 * into that file, and picks the session id, reply and errors out of the stdout events. Stdout is
 * read on the calling thread and stderr on a second one, with the output file and its mutex shared
 * between them. Both threads are finished with the file before it is closed.
 */
#include "drivers/codex_exec/codex_exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "config/agents_config/agents_guard_settings.h"
#include "drivers/codex/codex_readiness.h"
#include "drivers/codex/codex_route.h"
#include "drivers/codex_exec/codex_argv.h"
#include "drivers/run_frame/subprocess_ask.h"
#include "harness/provider/provider.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "spawn/gate/axes.h"

extern char** environ;

namespace jiv::codex_ask {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuf = 8192;
constexpr double kReapGraceSecs = 5.0;

std::string os_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// Keeps a failure from being reported as exit status 0: an error item from a child that exited 0
// gives 1.
std::int32_t nonzero(std::int32_t code) { return code == 0 ? 1 : code; }

// The output file both readers append whole lines to.
struct Tee {
  int fd = -1;
  std::mutex mu;
  // The mutex is held until the whole line is out, since a single write may take just part of it
  // and the other reader could otherwise land in the middle. The reported set belongs to the
  // calling reader, so an error text is printed once for each stream. A failed write drops the
  // rest of the line and the run goes on.
  void write_line(const std::string& line, const char* what, std::set<std::string>& reported) {
    std::lock_guard<std::mutex> lock(mu);
    std::string buf = line + "\n";
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string why = os_text(errno);
        // Once per distinct error text, so a full disk does not flood stderr.
        if (reported.insert(why).second)
          jiv::std_streams::err() << "codex provider: " << what << " failed: " << why << "\n";
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
};

// Reads `fd` line by line; `on_line` returns false to stop. Answers the read error, if any.
template <class F>
std::optional<std::string> read_lines(int fd, F&& on_line) {
  // Holds the bytes after the last newline between reads. If a read ends in "ab\ncd", the line
  // "ab" is handed on and "cd" waits for the next read. UTF-8 is checked on whole lines because a
  // character may be split between two reads.
  std::string pending;
  char buf[kReadBuf];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_text(errno);
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = pending.substr(start, nl - start);
      start = nl + 1;
      if (!text::valid_utf8(line)) return std::string("stream did not contain valid UTF-8");
      // A stop asked for by the callback is not an error, so it answers none just like the end of
      // the stream.
      if (!on_line(line)) return std::nullopt;
    }
    pending.erase(0, start);
  }
  // The stream may end without a newline; that last piece is still delivered as a line.
  if (!pending.empty()) {
    if (!text::valid_utf8(pending)) return std::string("stream did not contain valid UTF-8");
    on_line(pending);
  }
  return std::nullopt;
}

// Lays the changes over this process's environment: a value sets or replaces a variable, none
// removes it. With A=1 and B=2, removing A and setting C to 3 gives B=2, C=3. Entries without "="
// are left out, and a name that occurs twice appears once with its last value.
std::vector<std::string> child_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      if (!vars.count(k)) order.push_back(k);
      vars[k] = *v;
    } else {
      // The name stays in the order list; the loop below skips names that no longer have a value.
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& k : order) {
    if (auto it = vars.find(k); it != vars.end()) out.push_back(k + "=" + it->second);
  }
  return out;
}

std::string render_seconds(double s) { return fmt::format("{}", s); }

}  // namespace

std::string CodexAskError::message() const {
  struct V {
    std::string operator()(const NotFound&) const { return "codex binary not found on PATH"; }
    std::string operator()(const NoSessionId& e) const {
      return "codex did not emit session id; saw events: " + quoted_list(e.types) +
             "; expected one of: [\"thread.started\"]";
    }
    std::string operator()(const TeeOpen& e) const { return "codex provider: cannot open output tee: " + e.text; }
    std::string operator()(const TimedOut& e) const {
      return "codex timed out after " + render_seconds(e.seconds) + "s";
    }
    std::string operator()(const Exited& e) const { return fmt::format("codex exited {} ({})", e.code, e.detail); }
    std::string operator()(const KilledDuringReap& e) const {
      return fmt::format("codex was SIGKILL'd during reap (exit {}); partial reply discarded", e.code);
    }
    std::string operator()(const OsError& e) const { return "codex provider: OSError invoking codex: " + e.text; }
    std::string operator()(const Interrupted&) const { return "codex interrupted by SIGINT (Ctrl-C)"; }
    std::string operator()(const ErrorOnly& e) const {
      return fmt::format("codex reported an error and no reply (exit {}): {} (see output.jsonl)", e.code, e.text);
    }
  };
  return std::visit(V{}, v);
}

// Failures found by this runner have fixed codes, while those that carry the child's status pass
// it on, with 0 turned into 1.
std::int32_t CodexAskError::exit_code() const {
  struct V {
    std::int32_t operator()(const NotFound&) const { return 14; }
    std::int32_t operator()(const NoSessionId&) const { return 11; }
    std::int32_t operator()(const TeeOpen&) const { return 12; }
    std::int32_t operator()(const TimedOut&) const { return 15; }
    std::int32_t operator()(const Exited& e) const { return nonzero(e.code); }
    std::int32_t operator()(const KilledDuringReap& e) const { return nonzero(e.code); }
    std::int32_t operator()(const OsError&) const { return 1; }
    std::int32_t operator()(const Interrupted&) const { return 130; }
    std::int32_t operator()(const ErrorOnly& e) const { return nonzero(e.code); }
  };
  return std::visit(V{}, v);
}

// Answers none for lines to be ignored: not a JSON object, or a thread.started without a text id.
// An object with no text type is still an event, but one without a name, so it is never listed
// among the types seen.
std::optional<CodexEvent> parse_jsonl_line(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto doc = json_text::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto t = doc->find("type");
  if (t == doc->end() || !t->is_string()) return CodexEvent{CodexEvent::Other{}};
  const std::string& type = t->get_ref<const std::string&>();
  if (type == "thread.started") {
    auto id = doc->find("thread_id");
    if (id == doc->end() || !id->is_string()) return std::nullopt;
    return CodexEvent{CodexEvent::ThreadStarted{id->get<std::string>()}};
  }
  if (type == "turn.completed") return CodexEvent{CodexEvent::TurnCompleted{}};
  if (type == "item.completed") {
    auto item = doc->find("item");
    if (item != doc->end() && item->is_object()) {
      auto it = item->find("type");
      // A missing or non-text member reads as empty, so an agent message without text still counts
      // as an event, with an empty reply.
      auto str = [&](const char* key) {
        auto m = item->find(key);
        return m != item->end() && m->is_string() ? m->get<std::string>() : std::string();
      };
      if (it != item->end() && it->is_string() && *it == "agent_message")
        return CodexEvent{CodexEvent::AgentMessage{str("text")}};
      if (it != item->end() && it->is_string() && *it == "error")
        return CodexEvent{CodexEvent::ItemError{str("message")}};
    }
  }
  return CodexEvent{CodexEvent::Other{type}};
}

// Runs the child to its end and answers a run or the one error that explains the outcome best. A
// given work_dir becomes the child's current directory. With expect_session set, a run that never
// names its session is an error. The call blocks until the child is reaped and its stderr has been
// read to the end or to a read error.
std::variant<CodexRun, CodexAskError> run_codex(const std::vector<std::string>& argv, const fs::path& output_path,
                                                std::optional<std::chrono::nanoseconds> timeout, bool expect_session,
                                                const std::optional<fs::path>& work_dir,
                                                const std::optional<std::string>& self_name,
                                                const std::optional<std::string>& session,
                                                const std::vector<std::pair<std::string, std::string>>& extra_env) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  auto fail = [](auto e) { return std::variant<CodexRun, CodexAskError>(CodexAskError{std::move(e)}); };

  // The output file first: without it nothing is started.
  Tee tee;
  {
    std::error_code ec;
    if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path(), ec);
    if (ec) return fail(CodexAskError::TeeOpen{os_text(ec.value())});
    // Append mode keeps what earlier runs wrote to the same file, and close-on-exec keeps the
    // descriptor out of the child.
    tee.fd = ::open(output_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (tee.fd < 0) return fail(CodexAskError::TeeOpen{os_text(errno)});
  }
  // Closes the file on each return from here on. It holds a reference to the descriptor, and the
  // stderr thread is joined before the normal return, so nobody writes after the close.
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } tee_closer{tee.fd};

  std::vector<std::string> wanted = argv;
  // The plain name is replaced by the configured program before wrapping, because after it the
  // first argument may no longer be "codex".
  if (!wanted.empty() && wanted.front() == "codex") wanted.front() = codex_daemon_readiness::codex_program();
  auto full = spawn_gate::qos_wrap(work_dir.value_or(fs::path(".")), std::move(wanted));

  // This command is never run; it just collects environment changes. The caller's variables go in
  // first and the identity stamp is applied on top.
  bounded_cmd::Command identity;
  for (const auto& [k, v] : extra_env) identity.env[k] = v;
  claims::stamp_command_env(identity, self_name, "codex", session);
  std::vector<std::string> envs = child_env(identity.env);

  // The third pipe reports whether the program started. Its write end closes on a successful exec,
  // so the parent reads zero bytes; when starting fails, the child writes its errno there first.
  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(CodexAskError::OsError{os_text(errno)});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(CodexAskError::OsError{os_text(e)});
  }
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return fail(CodexAskError::OsError{os_text(e)});
  }
  // The pointer arrays are built before the fork, so the child need not allocate memory, which
  // could deadlock if another thread held the allocator's lock. They point into full and envs,
  // which must not change until the exec.
  std::vector<char*> cargv;
  for (auto& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const char* cwd = work_dir ? work_dir->c_str() : nullptr;

  pid_t pid = ::fork();
  if (pid == 0) {
    subprocess_ask::process_group_hook();
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 survive the
    // exec while the original pipe ends close by themselves.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (cwd && ::chdir(cwd) != 0) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    // After a successful exec this is never reached. _exit is used so that the forked copy does
    // not run the parent's exit handlers or flush its buffers a second time.
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved before the closes, which may overwrite errno. The parent must give up its write ends, or
  // the reads below would never see the end of the streams.
  int fork_errno = errno;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(exec_pipe[0]);
    return fail(CodexAskError::OsError{os_text(fork_errno)});
  }
  int child_errno = 0;
  ssize_t got;
  // Blocks until the child has either started the program or failed, so everything after this
  // deals with a running program.
  do {
    got = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  // A full integer means the program did not start. The child is still waited for, so that it does
  // not stay behind as a zombie.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (child_errno == ENOENT) return fail(CodexAskError::NotFound{});
    return fail(CodexAskError::OsError{os_text(child_errno)});
  }

  auto forwarder = subprocess_ask::SigintForwarder::install(pid);
  int err_fd = err_pipe[0];
  // Stderr needs its own thread: if it were left unread while stdout is being read, a child that
  // filled the stderr pipe would block and the turn would never finish. The thread owns this
  // descriptor and closes it.
  std::thread drain([&tee, err_fd] {
    std::set<std::string> reported;
    read_lines(err_fd, [&](const std::string& line) {
      tee.write_line(line, "stderr tee write", reported);
      return true;
    });
    ::close(err_fd);
  });
  auto watchdog = subprocess_ask::AskWatchdog::spawn(static_cast<std::uint32_t>(pid), timeout);

  std::vector<std::string> seen;
  std::optional<std::string> session_id;
  std::string reply, last_error;
  bool completed = false;
  std::set<std::string> reported;
  // Known types are added on each occurrence and others just once; duplicates are removed before
  // the list is shown in an error.
  auto note = [&](const std::string& type, bool always) {
    if (always || std::find(seen.begin(), seen.end(), type) == seen.end()) seen.push_back(type);
  };
  // Each line goes to the output file before it is parsed, so lines that are no event are kept
  // there as well.
  auto read_error = read_lines(out_pipe[0], [&](const std::string& line) {
    tee.write_line(line, "tee write", reported);
    auto ev = parse_jsonl_line(line);
    if (!ev) return true;
    if (auto* t = std::get_if<CodexEvent::ThreadStarted>(&ev->v)) {
      note("thread.started", true);
      // The first non-empty id stands; a later thread.started does not replace it.
      if (!session_id && !t->thread_id.empty()) session_id = t->thread_id;
    } else if (auto* m = std::get_if<CodexEvent::AgentMessage>(&ev->v)) {
      note("item.completed", true);
      // The last agent message is the reply. Earlier ones are overwritten and remain in the output
      // file alone.
      reply = m->text;
    } else if (auto* e = std::get_if<CodexEvent::ItemError>(&ev->v)) {
      note("item.completed", true);
      last_error = e->message;
    } else if (std::holds_alternative<CodexEvent::TurnCompleted>(ev->v)) {
      note("turn.completed", true);
      completed = true;
      // Reading stops here without waiting for the stream to end, so a child that lingers with
      // stdout open cannot hold up the reply.
      return false;
    } else if (auto* o = std::get_if<CodexEvent::Other>(&ev->v); o && o->type) {
      note(*o->type, false);
    }
    return true;
  });
  if (read_error) jiv::std_streams::err() << "codex provider: stdout stream read error: " << *read_error << "\n";
  ::close(out_pipe[0]);
  // The order matters: the timeout covers the reading, and once that is over the child gets its
  // own grace of kReapGraceSecs to exit. The stderr thread is joined last, as its stream may not
  // end before the child does.
  watchdog.disarm();
  auto reaped = subprocess_ask::wait_with_grace(pid, kReapGraceSecs);
  watchdog.join();
  drain.join();
  auto elapsed = clock::now() - started;
  const auto duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // The checks run from the outside cause to the symptom. An interrupted or timed-out run often
  // has no session id and a bad exit status as well, so testing those first would hide the real
  // reason: a timeout before thread.started must be reported as TimedOut, not as NoSessionId.
  if (subprocess_ask::ASK_INTERRUPTED.load()) return fail(CodexAskError::Interrupted{});
  if (watchdog.fired()) return fail(CodexAskError::TimedOut{std::chrono::duration<double>(*timeout).count()});
  if (expect_session && !session_id) {
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    return fail(CodexAskError::NoSessionId{seen});
  }
  // A child killed while being reaped loses its reply, even one that had arrived in full.
  if (reaped.killed) return fail(CodexAskError::KilledDuringReap{reaped.exit_code});
  if (read_error)
    return fail(CodexAskError::Exited{
        reaped.exit_code, "stream read error before turn.completed: " + *read_error + " (see output.jsonl)"});
  // A nonzero exit is an error here just when there is no reply. With one, the run succeeds and
  // carries the exit code for the caller to judge.
  if (reaped.exit_code != 0 && reply.empty())
    return fail(CodexAskError::Exited{reaped.exit_code, "see output.jsonl for details"});
  // An error item without any agent message is the turn failing, whatever the exit status says.
  if (reply.empty() && !last_error.empty()) return fail(CodexAskError::ErrorOnly{reaped.exit_code, last_error});
  (void)completed;
  return CodexRun{reply, session_id, duration_ms, reaped.exit_code};
}

std::variant<CodexRun, CodexAskError> codex_create(const fs::path& work_dir, const std::string& message,
                                                   const std::string& from_name, bool yolo, const fs::path& output_path,
                                                   std::optional<std::chrono::nanoseconds> timeout,
                                                   const std::optional<std::string>& self_name,
                                                   const std::optional<std::string>& model,
                                                   const std::optional<std::string>& effort,
                                                   const std::optional<std::string>& add_dir,
                                                   const std::vector<std::string>& harness_args) {
  std::string prompt = "[from: " + from_name + "]\n\n" + provider::render_verb_seed(message, "codex");
  // Either source is enough: the caller's flag or the setting for this directory.
  bool eff_yolo = yolo || agents_config::headless_yolo_enabled(work_dir, "codex");
  auto argv = build_argv_create(work_dir, prompt, eff_yolo, model, effort, add_dir, harness_args);
  // No working directory is passed, because the argument list already names it with -C; the child
  // itself starts in the current directory. A first turn must announce its session id, hence the
  // true.
  return run_codex(argv, output_path, timeout, true, std::nullopt, self_name, std::nullopt, {});
}

// Continues a known session, so a missing thread.started is no error. The resume arguments have no
// -C, and the child is therefore started inside work_dir. A null route leaves both the arguments
// and the environment as they are.
std::variant<CodexRun, CodexAskError> codex_resume(const std::string& session_id, const fs::path& work_dir,
                                                   const std::string& message, const std::string& from_name, bool yolo,
                                                   const fs::path& output_path,
                                                   std::optional<std::chrono::nanoseconds> timeout,
                                                   const std::optional<std::string>& effort,
                                                   const std::optional<std::string>& self_name,
                                                   const codex_route::CodexRoute* route) {
  std::string prompt = "[from: " + from_name + "]\n\n" + provider::render_verb_seed(message, "codex");
  bool eff_yolo = yolo || agents_config::headless_yolo_enabled(work_dir, "codex");
  auto argv = build_argv_resume(work_dir, session_id, prompt, eff_yolo, effort);
  std::vector<std::pair<std::string, std::string>> env;
  if (route) {
    // The route edits the finished argument list in place, and its variables travel separately to
    // the child's environment.
    codex_route::splice_route(argv, *route);
    env = route->env;
  }
  return run_codex(argv, output_path, timeout, false, work_dir, self_name, session_id, env);
}

}  // namespace jiv::codex_ask
