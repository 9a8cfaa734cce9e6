// The cost of `context-run` on a session start: a group of three producers that
// each print 1 KiB and exit, measured by a stand-in observer that answers at
// once, beside its floor in the same run (the same three producers and the
// observer started side by side and waited for, then one journal append of the
// snapshot the run writes), so the runner is seen to add little beyond its
// children and its one write.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "session/context_hooks/context_run.h"
#include "session/context_hooks/native.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPayload = R"({"session_id":"bench-session","source":"startup","cwd":"."})";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One child of the floor: its pid and the read end of its standard output.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts argv (looked up on PATH) with its standard output on a pipe and, when
// `input` is given, that text on its standard input, as the runner starts them.
Child start(const std::vector<std::string>& argv, const std::string* input) {
  Child c;
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return c;
  if (input && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  c.out = out[0];
  if (input) {
    close(in[0]);
    // The payload is far smaller than a pipe holds, so this write never waits;
    // a producer that ignores its input may have ended before it, as the runner
    // allows.
    if (c.pid > 0) jiv::bounded_cmd::write_no_sigpipe(in[1], input->data(), input->size());
    close(in[1]);
  }
  return c;
}

// One child of the floor to its end: started, its output read, waited for; true
// when it exited 0 having printed something.
bool run_to_end(const std::vector<std::string>& argv, const std::string* input) {
  const Child c = start(argv, input);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(c.out);
  int status = 0;
  return c.pid > 0 && waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         !out.empty();
}

// The floor: the producers (each given the payload) and the observer started
// side by side, one thread each as the runner has them, each read to its end
// and waited for, then the snapshot appended to `journal`.
int floor_mode(const fs::path& journal, const fs::path& snapshot_file, const std::vector<std::string>& observer,
               const std::vector<std::vector<std::string>>& producers) {
  const std::string payload = kPayload;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (const auto& p : producers)
    threads.emplace_back([&p, &payload, &failed] {
      if (!run_to_end(p, &payload)) ++failed;
    });
  if (!run_to_end(observer, nullptr)) ++failed;
  for (auto& t : threads) t.join();
  auto snapshot = jiv::json_text::parse(slurp(snapshot_file));
  if (!snapshot) return 1;
  // Stamped afresh, as each run of the verb stamps its own, so no append is a repeat.
  (*snapshot)["ts"] = jiv::time_text::rfc3339_micros(std::chrono::system_clock::now());
  if (!jiv::claims::append_event_line(journal, *snapshot)) return 1;
  return failed == 0 ? 0 : 1;
}

std::vector<std::string> producer_argv(const fs::path& kib) { return {"cat", kib.string()}; }

// The places of one run, all under its scratch tree.
struct Places {
  fs::path root, plugin, work;
  std::vector<fs::path> kibs;
  std::vector<std::string> observer;
};

Places places(const fs::path& root) {
  Places p{root, root / "plugin", root / "work", {}, {}};
  p.kibs = {p.plugin / "kib-a.txt", p.plugin / "kib-b.txt", p.plugin / "kib-c.txt"};
  // The observer's command line as the runner builds it for this group.
  jiv::context_hooks::CoreInput in;
  in.plugin_root = p.plugin;
  in.cwd = p.work;
  p.observer = jiv::context_hooks::observer_argv(in, "claude", "startup");
  return p;
}

int measure(const Places& at) {
  using namespace jiv::bench;
  namespace ch = jiv::context_hooks;
  const fs::path &root = at.root, &plugin = at.plugin, &work = at.work;
  const std::vector<fs::path>& kibs = at.kibs;
  fs::create_directories(root / "home");
  fs::create_directories(work);
  point_home_at((root / "home").string());
  for (const char* k : {"CLAUDECODE", "CLAUDE_PLUGIN_ROOT", "CODEX_THREAD_ID", "JIV_EVENTS_PATH", "GLOBAL_EVENTS_PATH",
                        "JIV_CONTEXT_OBSERVER_TIMEOUT_SECONDS", "JIV_HARNESS_SESSION_ID"})
    unsetenv(k);

  // Three producers of 1 KiB each (printable lines, so the packet carries them
  // as they are), in one group of a plugin.
  std::string producers = "[";
  for (std::size_t i = 0; i < kibs.size(); ++i) {
    std::string kib;
    for (int line = 0; line < 16; ++line) {
      kib.append(63, static_cast<char>('a' + i));
      kib.push_back('\n');
    }
    write(kibs[i], kib);
    producers += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","argv":["cat",)" +
                 jiv::json_text::quote(kibs[i].string()) + "]}";
  }
  write(plugin / "hooks" / "context-hooks.json",
        R"({"groups":{"start":{"harness":"claude","event":"SessionStart","producers":)" + producers + "]}}}");

  // The stand-in observer first on PATH, answering at once with one measured cell.
  const std::string fakes = fs::path(bin_dir() + "/../fakes/bin").lexically_normal().string();
  fs::create_directories(root / "observer-bin");
  fs::create_symlink(fakes + "/jiv", root / "observer-bin" / "jiv");
  setenv("PATH", ((root / "observer-bin").string() + ":/usr/bin:/bin").c_str(), 1);
  setenv("JIV_FAKE_DIR", (root / "fake").c_str(), 1);
  write(root / "fake" / "answers" / "context-audit",
        R"({"cells":[{"harness":"claude","entry_state":"startup","compiled":{"source_manifest":[
            {"lifecycle":"harness_native","measurement":"directive_bytes","packet_eligible":true,
             "source_id":"claude-md","status":"reachable","bytes":512,"estimated_tokens":128,
             "content_hash":"aa","carrier":"CLAUDE.md"}]}}]})");
  write(root / "payload.json", kPayload);
  // The verb takes its project from the working directory, entered below.
  const std::vector<std::string> subject = {bin_dir() + "/jiv-agents", "context-run",  "--group", "start",
                                            "--plugin-root",           plugin.string()};
  if (chdir(work.c_str()) != 0) {
    std::fprintf(stderr, "context-run bench: cannot enter %s\n", work.c_str());
    return 1;
  }

  // The snapshot the verb journals, made once here, is what the floor appends.
  ch::CoreInput in;
  in.payload = kPayload;
  in.group = "start";
  in.plugin_root = plugin;
  in.cwd = work;
  const ch::CoreResult probe = ch::run_core(in);
  if (probe.config_error || probe.internal || !probe.output.snapshot ||
      !(*probe.output.snapshot)["data"]["measurement_errors"].empty()) {
    std::fprintf(stderr, "context-run bench: the group did not run cleanly: %s\n",
                 probe.output.snapshot ? (*probe.output.snapshot)["data"].dump().c_str()
                                       : probe.config_error.value_or(probe.internal.value_or("no snapshot")).c_str());
    return 1;
  }
  const fs::path snapshot_file = root / "snapshot.json";
  write(snapshot_file, jiv::json_text::compact_dumps(*probe.output.snapshot, false));
  const fs::path floor_journal = root / "floor" / "events.jsonl";

  const std::vector<std::string> floor = {self_exe(), "--floor", root.string(), floor_journal.string(),
                                          snapshot_file.string()};
  // One run of each first, the verb given the payload, so a broken road fails
  // here rather than being timed.
  const int payload_fd = open((root / "payload.json").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t verb = spawn_child(subject, payload_fd);
  int verb_status = -1;
  if (verb > 0) waitpid(verb, &verb_status, 0);
  if (payload_fd >= 0) close(payload_fd);
  if (run_child(floor) != 0 || verb_status != 0) {
    std::fprintf(stderr, "context-run bench: the floor or the verb did not run cleanly\n");
    return 1;
  }
  // Both journals now hold a row before the timed runs, as a project's does by
  // the time a session starts.
  std::error_code ec;
  if (fs::is_empty(jiv::paths::events_path(work).parent_path(), ec) || ec) {
    std::fprintf(stderr, "context-run bench: the verb journaled no snapshot\n");
    return 1;
  }

  const auto t = time_commands({subject, floor}, 60, (root / "payload.json").string());
  report(
      "context-run, 3 producers of 1 KiB and the stand-in observer, vs the same children in parallel plus one "
      "journal append (goal <= 1.3x)",
      t[0], t[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--floor") {
    const Places floor_at = places(argv[2]);
    std::vector<std::vector<std::string>> producers;
    for (const auto& k : floor_at.kibs) producers.push_back(producer_argv(k));
    return floor_mode(argv[3], argv[4], floor_at.observer, producers);
  }
  const Places at = places(fs::path(jiv::bench::scratch_dir()) / ("jiv-context-run-bench-" + std::to_string(getpid())));
  const int code = measure(at);
  std::error_code ec;
  fs::current_path(jiv::bench::scratch_dir(), ec);
  fs::remove_all(at.root, ec);
  return code;
}
