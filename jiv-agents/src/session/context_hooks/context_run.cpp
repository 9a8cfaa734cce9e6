/*
 * Runs one context-hooks group for a payload read from standard input, or hands the arguments to a
 * side mode chosen by their first word. The main path parses the flags, fills a CoreInput and
 * passes it to run_core, which starts the producers on threads, measures the observer on the
 * calling thread and joins before collecting. Threads and collector share only the result slots.
 * The packet goes to stdout first and the snapshot to the journal afterwards.
 */
#include "session/context_hooks/context_run.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "base/text/text.h"
#include "claims/store/audit_events.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "session/context_hooks/native.h"
#include "session/context_hooks/producers.h"

namespace jiv::context_hooks {

namespace {

const char kUsage[] = "usage: jiv-agents context-run --group <name> --plugin-root <dir>\n";

void print(std::FILE* to, const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), to);
}

// Standard output is flushed before the error text is written, so the two keep their order when
// both lead to the same place.
int answer(const ModeAnswer& a) {
  print(stdout, a.out);
  std::fflush(stdout);
  print(stderr, a.err);
  return a.code;
}

std::filesystem::path current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

// Hook payloads are small; standard input is read up to the request cap that
// every hook verb has, and a failed or over-long read keeps what came before it.
std::string read_payload() {
  std::string payload;
  (void)safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, safe_read::kRequestCap, payload);
  return payload;
}

// The mode word is still at index 0 here, so the session is args[1]; without it the role is looked
// up for an empty session.
int role_mode(Words args) {
  const std::string session = args.size() > 1 ? args[1] : std::string();
  const owner_ladder::Role role = owner_ladder::role_now(session, paths::AgentsHome::from_env());
  return answer({0, std::string(role_word(role)) + "\n", ""});
}

// Exit codes: 2 for a refused command line, 1 for an internal failure, and 0 otherwise, including
// a configuration fault and a failed journal append.
int main_mode(Words args) {
  auto parsed = parse_main_args(args);
  // The flags are settled before standard input is read, so a wrong command line is answered
  // without waiting for a payload.
  if (auto* usage = std::get_if<ModeAnswer>(&parsed)) return answer(*usage);
  const MainArgs& main = std::get<MainArgs>(parsed);
  CoreInput input;
  input.payload = read_payload();
  input.cwd = current_dir();
  const std::string session = payload_session_id(parse_payload(input.payload));
  input.role = owner_ladder::role_now(session, paths::AgentsHome::from_env());
  input.observer_timeout = observer_timeout_from(env::var("JIV_CONTEXT_OBSERVER_TIMEOUT_SECONDS"));
  input.group = main.group;
  input.plugin_root = main.plugin_root;
  CoreResult run = run_core(input);
  if (run.internal) {
    print(stderr, "context-run: " + *run.internal + "\n");
    return 1;
  }
  if (run.config_error) {
    print(stderr, *run.config_error + "\n");
    return 0;
  }
  // The packet is out and flushed before the journal is touched, so a slow or failed append cannot
  // hold it back. An empty packet prints nothing, not even a line feed.
  if (!run.output.text.empty()) {
    print(stdout, run.output.text + "\n");
    std::fflush(stdout);
  }
  if (run.output.snapshot) {
    auto appended = claims::append_event_line(paths::events_path(input.cwd), *run.output.snapshot);
    if (!appended) print(stderr, "context-run: snapshot append failed: " + appended.error() + "\n");
  }
  return 0;
}

}  // namespace

std::variant<MainArgs, ModeAnswer> parse_main_args(Words args) {
  std::optional<std::string> group, root;
  // Words are taken in pairs, and a flag takes the next word whatever it looks like: in `--group
  // --plugin-root /p` the group becomes `--plugin-root` and `/p` is then refused as unknown. A
  // repeated flag keeps its last value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (flag != "--group" && flag != "--plugin-root")
      return ModeAnswer{2, "", "context-run: unknown argument `" + flag + "`\n" + kUsage};
    if (i + 1 >= args.size()) return ModeAnswer{2, "", kUsage};
    (flag == "--group" ? group : root) = args[i + 1];
  }
  if (!group || !root) return ModeAnswer{2, "", kUsage};
  return MainArgs{*group, *root};
}

std::chrono::duration<double> observer_timeout_from(const std::optional<std::string>& value) {
  const std::chrono::duration<double> fallback(3.0);
  if (!value || !text::valid_utf8(*value)) return fallback;
  std::string_view t = text::trim(*value, text::Blanks::Unicode);
  // from_chars accepts neither blanks nor a plus sign in front, so both are removed first; only
  // one plus goes, and `++2` still falls back.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds, std::chars_format::general);
  // The whole text must be consumed: `2s` reads as 2 but stops at the `s`, so it yields the 3
  // second fallback.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fallback;
  // from_chars also reads `inf` and `nan`, which get past the check above.
  if (!std::isfinite(seconds) || seconds <= 0) return fallback;
  // A figure too large for a deadline is held at a day when the wait is set
  // (bounded_timeout); the text of a time-out error still shows it as given.
  return std::chrono::duration<double>(seconds);
}

CoreResult run_core(const CoreInput& input) {
  CoreResult result;
  auto group = load_group(input.plugin_root, input.group);
  if (!group) {
    result.config_error = group.error();
    return result;
  }
  const json_text::Json payload = parse_payload(input.payload);
  const std::string session = payload_session_id(payload);
  const std::string entry = entry_state(*group, payload);
  std::vector<Producer> selected = select_producers(*group, entry, input.role);

  // One slot and one thread per producer, all running while the observer runs
  // here; each thread owns copies of what it needs.
  std::vector<std::unique_ptr<ResultSlot>> slots;
  std::vector<std::thread> threads;
  const std::string role(role_word(input.role));
  // Destroying a thread that is still joinable ends the process, so both the failed start and the
  // normal path call this before they return.
  auto join_all = [&threads] {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  };
  try {
    for (const auto& p : selected) {
      // Each slot has its own heap allocation, so the pointer a thread holds stays valid while the
      // vector grows.
      slots.push_back(std::make_unique<ResultSlot>());
      ResultSlot* slot = slots.back().get();
      threads.emplace_back([slot, p, payload = input.payload, timeout = input.producer_timeout,
                            root = input.plugin_root, role] {
        // An exception that left the thread's function would end the whole process.
        try {
          ProducerOut out = run_producer(p, payload, timeout, root, role);
          std::lock_guard<std::mutex> hold(slot->mutex);
          slot->value = std::move(out);
        } catch (...) {
          // The thread ends abnormally: its slot stays empty and the
          // producer is reported as lost.
        }
      });
    }
  } catch (const std::system_error& e) {
    join_all();
    result.internal = std::string("could not start a producer thread: ") + e.what();
    return result;
  }
  // This runs between the starts and the join, so the waits overlap: producers of 1 and 2 seconds
  // beside an observer of 3 take about 3 seconds, not 6.
  const NativeResult native = measure_native(input, group->harness, entry);
  join_all();

  std::vector<ProducerResult> results;
  results.reserve(selected.size());
  // Index i names the same producer in both vectors, so results keep the selection order whichever
  // thread finished first.
  for (std::size_t i = 0; i < selected.size(); ++i) {
    std::lock_guard<std::mutex> hold(slots[i]->mutex);
    results.push_back({std::move(selected[i]), std::move(slots[i]->value)});
  }
  result.output = collect(*group, entry, session, native, std::move(results), std::chrono::system_clock::now());
  return result;
}

int run_context_run(Words args) {
  if (args.empty()) return answer({2, "", kUsage});
  const std::string& mode = args[0];
  if (mode == "--role") return role_mode(args);
  if (mode == "--probe") {
    // Codex names its session in CODEX_THREAD_ID, set even when empty; the other
    // harnesses in JIV_HARNESS_SESSION_ID.
    const std::string session =
        env::var("CODEX_THREAD_ID").value_or(env::var("JIV_HARNESS_SESSION_ID").value_or(std::string()));
    return answer(run_probe(args.subspan(1), session, current_dir()));
  }
  if (mode == "--model-price") return answer(run_model_price(args.subspan(1)));
  if (mode == "--effective-window") return answer(run_effective_window(args.subspan(1)));
  // The first word is itself a flag here, so all the arguments are passed on.
  return main_mode(args);
}

}  // namespace jiv::context_hooks
