/*
 * Sends a follow-up message to a background Claude session and waits for the answer.
 * claude_ask_slot decides whether the ask is Claude's; dispatch_claude_ask then checks the input,
 * takes the agent's lock, finds the registry row and turns the result into text, events and an
 * exit code. Between them ask_followup picks the route: the session's messaging socket if it
 * answers a probe, else the control socket if the roster shows the session live. Both routes note
 * the state of the job's files before sending, and wait_for_reply polls those files for something
 * newer.
 */
#include "drivers/claude_bg/bg_ask.h"

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_daemon.h"
#include "drivers/claude/claude_sessions.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/claude/messaging.h"
#include "drivers/claude/supervisor_roster.h"
#include "drivers/claude_bg/internal/shared.h"
#include "graph/lock/agent_lock.h"
#include "harness/capabilities/harness_capabilities.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"
#include "registry/state/validate.h"

namespace jiv::claude_ask {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

using internal::kAgentLockWait;
using internal::read_registry;
constexpr auto kSocketProbe = std::chrono::milliseconds(250);
constexpr std::uint64_t kRecentInsideLegSecs = 3600;
// Handed to the control socket delivery as its attempts and interval: 40 times 250 ms, about 10 s
// in all.
constexpr int kControlPolls = 40;
constexpr auto kControlPollInterval = std::chrono::milliseconds(250);

// In these states wait_for_reply stops polling and read_timeline_tail takes an entry's text as
// part of the reply. Without needs-input here, an ask that leaves the job in that state would poll
// until the deadline.
bool terminal_state(std::string_view s) {
  return s == "done" || s == "failed" || s == "completed" || s == "needs-input";
}

// Rows with a missing or empty harness fall back to legacy_provider, so comparisons must use this
// result and not the raw field.
std::string row_harness(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

std::optional<std::string> string_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only an unsigned JSON number counts; a string, a fraction or -5 gives no value, and
// dispatch_claude_ask then waits 600 seconds.
std::optional<std::uint64_t> timeout_param(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("timeout");
  if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing file counts as 0 bytes, so a timeline that is created only after sending is read from
// its start.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// What was in the job's files before sending, so an old reply is not taken for the new one.
std::pair<std::optional<std::string>, std::uint64_t> baseline_of(const fs::path& dir) {
  std::optional<std::string> baseline;
  // Without a readable state or an updated_at the baseline stays empty, and wait_for_reply then
  // accepts the first terminal state it sees.
  if (auto s = read_state_json(dir); s && s->updated_at) baseline = s->updated_at;
  return {baseline, file_size_or_zero(dir / "timeline.jsonl")};
}

AskError unreachable(UnreachableReason r, const std::string& short_id) {
  return AskError{AskError::Unreachable{r, short_id}};
}

// A contract that cannot be loaded, or one without a claude row, means no delay rather than a
// failed ask.
std::int64_t claude_enter_delay_ms() {
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return 0;
  auto row = contract->capabilities("claude");
  return row ? row->get().send_keys_enter_delay_ms : 0;
}

}  // namespace

namespace {
// Null means that nothing is installed. The pointers are atomic because the setters may run while
// another thread is asking.
std::atomic<TruthStateFn> g_truth_state{nullptr};
std::atomic<ControlSockDeliveryFn> g_control_sock{nullptr};
}  // namespace

void set_truth_state(TruthStateFn probe) { g_truth_state.store(probe); }

void set_control_sock_delivery(ControlSockDeliveryFn deliver) { g_control_sock.store(deliver); }

AskServices AskServices::standard() {
  AskServices s;
  s.truth_state = [](const std::string& id) {
    // Loading at call time lets a probe installed after standard() still take effect, and loading
    // once makes the null test and the call use the same pointer.
    auto probe = g_truth_state.load();
    return probe ? probe(id) : std::optional<std::string>{};
  };
  s.deliver_via_control_sock = [](const std::string& short_id, const std::string& text, int attempts,
                                  std::chrono::milliseconds interval, std::chrono::milliseconds enter_delay) {
    auto deliver = g_control_sock.load();
    // Delivery returns nothing on success and a text on failure, so a missing function has to
    // yield a text; an empty result would pass for a delivered message.
    return deliver ? deliver(short_id, text, attempts, interval, enter_delay) : std::optional<std::string>("not-injectable");
  };
  return s;
}

// Returns the first session record of kind bg that carries this jobId and names a messaging
// socket. Records that cannot be read or parsed are skipped, as are those without a socket, so
// nullopt covers both an unknown job and one without a socket; ask_followup has
// classify_orphan_reason tell them apart.
std::optional<SessionLocator> locate_session(const ClaudeHome& claude, const std::string& short_id) {
  for (const auto& file : claude.session_records()) {
    auto text = safe_read::read_regular(file, safe_read::kConfigCap);
    if (!text) continue;
    auto rec = json_text::parse(*text);
    if (!rec || !rec->is_object()) continue;
    auto str = [&](const char* key) -> std::optional<std::string> {
      auto it = rec->find(key);
      if (it == rec->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (str("jobId") != short_id || str("kind") != std::optional<std::string>("bg")) continue;
    auto socket = str("messagingSocketPath");
    if (!socket || socket->empty()) continue;
    // The pid comes from the file's name, not its content: a stem of 4711 gives 4711, and a stem
    // that is not a decimal number rules the record out.
    auto pid = text::parse_decimal<std::int64_t>(file.stem().string(), text::DecimalForm{.plus = true, .minus = true});
    if (!pid) continue;
    return SessionLocator{short_id, *socket, claude.jobs_dir_for(short_id), str("sessionId"), str("cwd"), *pid};
  }
  return std::nullopt;
}

// Joins the texts of the terminal entries that were appended after offset, with nothing between
// them. A missing file or a failed seek gives an empty reply, not an error.
std::string read_timeline_tail(const fs::path& job_dir, std::uint64_t offset) {
  std::ifstream in(job_dir / "timeline.jsonl", std::ios::binary);
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The tail is judged as a whole: one invalid byte anywhere in it makes the reply empty.
  if (!text::valid_utf8(text)) return "";
  std::string reply;
  std::size_t start = 0;
  // For the three bytes a, newline, b, start runs 0, 2, 4: the last line counts even without a
  // newline, and size + 1 is what ends the loop.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    line = text::trim(line, text::Blanks::Unicode);
    if (line.empty()) continue;
    auto v = json_text::parse(line);
    // A line that is not a JSON object, such as one only partly written, is passed over so that
    // the other entries still count.
    if (!v || !v->is_object()) continue;
    auto st = v->find("state");
    if (st == v->end() || !st->is_string() || !terminal_state(st->get_ref<const std::string&>())) continue;
    auto t = v->find("text");
    if (t != v->end() && t->is_string()) reply += t->get<std::string>();
  }
  return reply;
}

// Returns once the state is terminal and, given a baseline, its updated_at is greater. That
// comparison goes by the text, so it follows time only while the timestamps share one format. A
// non-empty result in the state wins; otherwise the timeline after offset supplies the reply.
Result<std::string, AskError> wait_for_reply(const fs::path& job_dir, const std::optional<std::string>& baseline,
                                             std::uint64_t offset, const AskTimings& timings,
                                             const std::string& short_id) {
  using Clock = std::chrono::steady_clock;
  // A deadline past what the clock can hold waits "forever" instead of wrapping.
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  const auto deadline = timings.reply_timeout >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)
                            ? Clock::time_point::max()
                            : now + timings.reply_timeout;
  for (;;) {
    auto reading = read_state_json(job_dir);
    // An I/O error ends the wait, while other read errors count as not ready yet and are retried
    // until the deadline.
    if (!reading) {
      if (const auto* io = std::get_if<StateReadError::Io>(&reading.error().v))
        return Err(AskError{AskError::StateRead{io->text}});
    } else if (terminal_state(reading->state) &&
               (!baseline || (reading->updated_at && *reading->updated_at > *baseline))) {
      if (reading->result && !reading->result->empty()) return *reading->result;
      return read_timeline_tail(job_dir, offset);
    }
    // Testing the deadline after the read means that even a zero timeout looks at the files once.
    // The error carries the configured timeout, not the measured time: 600 s is 600e9 ns and
    // becomes 600.0.
    if (Clock::now() >= deadline)
      return Err(AskError{AskError::PollTimeout{static_cast<double>(timings.reply_timeout.count()) / 1e9, short_id}});
    std::this_thread::sleep_for(timings.poll_interval);
  }
}

Result<std::string, AskError> ask_via_control_sock(const std::string& short_id, const std::string& message,
                                                   const std::string& from_name, const AskTimings& timings,
                                                   const fs::path& job_dir, const AskServices& services) {
  // This has to come before delivery. Taken afterwards, a quick reply would already be part of the
  // baseline and would not count as new.
  auto [baseline, offset] = baseline_of(job_dir);
  auto container = build_cross_session_container(message, from_name);
  if (!container) return Err(AskError{AskError::Refused{container.error()}});
  if (services.deliver_via_control_sock(short_id, *container, kControlPolls, kControlPollInterval,
                                        std::chrono::milliseconds(claude_enter_delay_ms())))
    return Err(unreachable(UnreachableReason::RosterLiveInjectFailed, short_id));
  std::error_code ec;
  // Without a job directory there is nothing to poll, so the ask ends at once as a timeout of 0 s,
  // which the dispatcher reports as sent but unanswered.
  if (!fs::exists(job_dir, ec)) return Err(AskError{AskError::PollTimeout{0.0, short_id}});
  return wait_for_reply(job_dir, baseline, offset, timings, short_id);
}

Result<std::string, AskError> ask_followup(const ClaudeHome& claude, const std::string& short_id,
                                           const std::string& message, const std::string& from_name,
                                           const AskTimings& timings, const std::optional<fs::path>& job_dir_override,
                                           const AskServices& services) {
  auto located = locate_session(claude, short_id);
  // Only the words stalled and done keep the given reason. Any other word, or none, turns it into
  // TruthLiveInjectFailed, which the dispatcher reports as live but not routable instead of not
  // running.
  auto probe_keeps = [&](UnreachableReason keep) {
    auto word = services.truth_state(short_id);
    return word && (*word == "stalled" || *word == "done") ? keep : UnreachableReason::TruthLiveInjectFailed;
  };
  if (!located) {
    auto reason = claude_sessions::classify_orphan_reason(claude, short_id);
    // The control socket is tried only for a session that has no messaging socket but is live in
    // the roster; the other reasons go straight to the error.
    if (reason == UnreachableReason::SocketNull && roster_live(claude, short_id))
      return ask_via_control_sock(short_id, message, from_name, timings,
                                  job_dir_override.value_or(claude.jobs_dir_for(short_id)), services);
    return Err(unreachable(probe_keeps(reason), short_id));
  }
  // A session record can outlive its listener, so a connection is tried for at most 250 ms. It
  // carries no message and is closed before send_to_session is given the path.
  auto probe = connect_unix_timeout(located->messaging_socket_path.string(), kSocketProbe);
  if (!probe) {
    if (roster_live(claude, short_id))
      return ask_via_control_sock(short_id, message, from_name, timings, job_dir_override.value_or(located->job_dir),
                                  services);
    return Err(unreachable(probe_keeps(UnreachableReason::LivenessFailed), short_id));
  }
  { auto close_now = std::move(*probe); }
  const fs::path dir = job_dir_override.value_or(located->job_dir);
  auto [baseline, offset] = baseline_of(dir);
  auto sent = send_to_session(located->messaging_socket_path.string(), message, from_name);
  // A send that fails after a good probe is not repeated over the control socket, so one ask does
  // not use both routes for the same message.
  if (!sent) return Err(sent.error());
  return wait_for_reply(dir, baseline, offset, timings, short_id);
}

// Maps each end of an ask to an exit code: 2 for bad input, 11 for a lock timeout, 12 for registry
// trouble or a row without a usable short id, 16 for an unknown agent, 13 for unreachable, 15 for
// no reply in time and 1 for the rest. The lock is held through the wait, so two asks to one agent
// cannot take each other's reply for their own.
AskOutcome dispatch_claude_ask(const paths::AgentsHome& home, const ClaudeHome& claude, const std::string& name,
                               const std::string& message, const std::string& from_name,
                               std::optional<std::uint64_t> timeout_secs, const AskServices& services) {
  if (auto refusal = validate_spawn_inputs(name, from_name)) return AskOutcome::err(*refusal, 2);
  if (text::trim(message, text::Blanks::Unicode).empty()) return AskOutcome::err("message must be non-empty", 2);
  const fs::path events = home.events_jsonl();
  const fs::path registry = home.registry_json();

  // The registry's own spelling names the lock, so asks by name and by session id exclude each other.
  std::string lock_name = name;
  // This first read only finds the lock's name. If it fails, the name as given is used, and the
  // read under the lock reports the fault.
  if (auto reg = read_registry(registry))
    if (const auto* row = reg->find_name_or_full_session_id(name)) lock_name = row->name;
  auto lock = agent_lock::AgentLock::acquire(home, lock_name, kAgentLockWait);
  if (!lock) {
    emit_event(events, "agent_ask_failed", {{"stage", "lock-timeout"}, {"name", name}});
    return AskOutcome::err(fmt::format("lock timeout for agent {} after {:.1f}s{}", py_repr(name), 30.0,
                                       agent_lock::holder_note(home, lock_name)),
                           11);
  }
  // Read again because the row may have been changed or removed while this call waited for the
  // lock.
  auto reg = read_registry(registry);
  if (!reg) {
    emit_event(events, "agent_ask_failed", {{"stage", "registry-read"}, {"name", name}, {"error", reg.error()}});
    return AskOutcome::err("registry read failed: " + reg.error(), 12);
  }
  const state::RegistryEntry* found = reg->find_name_or_full_session_id(name);
  if (!found) {
    emit_event(events, "agent_ask_failed", {{"stage", "unknown-name"}, {"name", name}, {"provider", "claude"}});
    return AskOutcome::err(
        fmt::format("unknown agent {}; spawn it first: jiv agents spawn {} --harness <harness>", py_repr(name), name),
        16);
  }
  // The references w and short_id point into this copy, so it has to live until the function
  // returns.
  const state::RegistryEntry row = *found;
  const std::string& w = row.name;
  if (row.host_mode == std::optional<std::string>("interactive") || row.short_id.empty())
    return AskOutcome::err(
        fmt::format("registry entry {0} has no short id on file; cannot follow up. Recover the short id from the "
                    "harness if it can still name the session; 'jiv agents rm {1}' drops the row and its route "
                    "bindings, so run it to recreate, not to clear this refusal.",
                    py_repr(w), w),
        12);
  const std::string harness = row_harness(row);
  const std::string& short_id = row.short_id;
  emit_event(events, "agent_followup_started", {{"name", w}, {"provider", harness}, {"short_id", short_id}});
  // The key is taken before the wait, which can last minutes, so that the same row can be found in
  // a registry that others have rewritten meanwhile.
  const state::WriteKey key = state::registry_write_key(row);

  AskTimings timings;
  timings.reply_timeout = std::chrono::seconds(timeout_secs.value_or(600));
  auto reply = ask_followup(claude, short_id, message, from_name, timings, std::nullopt, services);
  if (reply) {
    auto updated = state::update_registry(registry, [&](state::Registry& r) {
      // A row that was removed during the wait is not put back; the callback then changes nothing.
      if (auto* target = state::find_keyed_mut(r, key, w)) {
        target->status = state::AgentStatus::Live;
        target->last_message_at = now_iso();
      }
    });
    if (!updated) {
      emit_event(
          events, "agent_followup_failed",
          {{"stage", "registry-write"}, {"name", w}, {"short_id", short_id}, {"error", updated.error().message()}});
      return AskOutcome::err("registry write failed: " + updated.error().message() +
                                 ". NOTE: message was already delivered; do not retry.",
                             12);
    }
    // Counts decoded characters, not bytes, so a two-byte é adds 1. The step is at least 1, or a
    // reported length of 0 would loop forever.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < reply->size(); i += std::max<std::size_t>(1, text::decode_lenient(*reply, i).len))
      ++chars;
    emit_event(events, "agent_followup_done",
               {{"stage", "followup"},
                {"name", w},
                {"provider", harness},
                {"short_id", short_id},
                {"reply_chars", static_cast<std::uint64_t>(chars)},
                {"backend", "socket"}});
    AskOutcome out;
    out.stdout_text = *reply;
    return out;
  }
  const AskError& e = reply.error();
  if (const auto* s = std::get_if<AskError::Socket>(&e.v)) {
    emit_event(events, "agent_followup_failed",
               {{"stage", "send"}, {"name", w}, {"short_id", short_id}, {"reason", "socket-error"}});
    return AskOutcome::err(s->text, 1);
  }
  if (const auto* p = std::get_if<AskError::PollTimeout>(&e.v)) {
    // Casting a double outside the u64 range is undefined in C++, so negative and non-finite
    // values become 0 and values from 2^64 up become the maximum; 12.9 becomes 12.
    std::uint64_t k = 0;
    if (std::isfinite(p->elapsed_secs) && p->elapsed_secs > 0)
      k = p->elapsed_secs >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(p->elapsed_secs);
    emit_event(events, "agent_followup_failed",
               {{"stage", "poll-timeout"}, {"name", w}, {"short_id", short_id}, {"elapsed_sec", k}});
    return AskOutcome::err(
        fmt::format("message sent but no reply within {}s. Try 'jiv agents logs {}' to read the transcript.", k, w),
        15);
  }
  if (const auto* u = std::get_if<AskError::Unreachable>(&e.v)) {
    const std::uint64_t now = time_text::now_epoch_secs();
    std::optional<state::RegistryEntry> again;
    // Loaded afresh because inside_leg may have been written since the row was copied. With a
    // session id in the key, harness and session id must match, so a renamed row is still found;
    // the name serves only when there is none.
    if (auto fresh = state::load_registry(registry)) {
      for (const auto& r : fresh->agents) {
        bool match =
            key.session_id ? (row_harness(r) == key.harness && r.harness_session_id == key.session_id) : r.name == w;
        if (match) {
          again = r;
          break;
        }
      }
    }
    bool gap =
        u->reason == UnreachableReason::RosterLiveInjectFailed || u->reason == UnreachableReason::TruthLiveInjectFailed;
    if (!gap && again && again->inside_leg) {
      // A leg received within the last hour also marks the agent as live: 3000 s ago counts, 3601
      // s does not. The test t <= now comes first because the unsigned subtraction would wrap for
      // a time in the future.
      auto t = time_text::rfc3339_like_to_secs(again->inside_leg->received_at);
      gap = t && *t <= now && now - *t <= kRecentInsideLegSecs;
    }
    const std::string word(reason_word(u->reason));
    if (gap) {
      emit_event(events, "agent_followup_failed",
                 {{"stage", "routing-gap"}, {"name", w}, {"short_id", short_id}, {"reason", word}});
      return AskOutcome::err(fmt::format("agent {} is live but not currently routable (reason: {}); message not "
                                         "delivered. Try 'claude attach {}'",
                                         py_repr(w), word, short_id),
                             13);
    }
    // This end shares exit code 13 with the routing gap above; the event's stage and the message
    // tell them apart.
    emit_event(events, "agent_followup_failed",
               {{"stage", "orphan"}, {"name", w}, {"short_id", short_id}, {"reason", word}});
    std::string suffix, hint;
    switch (u->reason) {
      case UnreachableReason::SocketNull:
        suffix = "; session is suspended";
        hint =
            fmt::format(". Run 'claude attach {}' to wake the session, or 'jiv agents rm {}' to remove", short_id, w);
        break;
      case UnreachableReason::NotFound:
        hint = fmt::format(". Run 'jiv agents rm {}' to clear the stale entry", w);
        break;
      default:
        hint = fmt::format(". Socket exists but is unresponsive; try 'claude attach {}' or 'jiv agents rm {}'",
                           short_id, w);
    }
    return AskOutcome::err(fmt::format("agent {} is not running (reason: {}{}){}", py_repr(w), word, suffix, hint), 13);
  }
  // Reached by the errors not handled above, such as Refused for a message that could not be
  // wrapped and StateRead for an I/O error while polling.
  return AskOutcome::err(e.message(), 1);
}

std::optional<int> maybe_run_claude_ask(const paths::AgentsHome& home, const Json& params, const std::string& name) {
  // An unreadable registry decides as an empty one: only a Claude provider takes the ask.
  auto reg = state::load_registry(home.registry_json());
  return claude_ask_slot(home, reg ? *reg : state::Registry{}, params, name);
}

// Nothing means that the ask is not Claude's and the caller must handle it; a number is the exit
// code of an ask dealt with here. An existing row outranks the provider parameter, and without a
// row only an explicit claude is taken.
std::optional<int> claude_ask_slot(const paths::AgentsHome& home, const state::Registry& registry, const Json& params,
                                   const std::string& name) {
  auto provider = string_param(params, "provider");
  const state::RegistryEntry* row = registry.find_name_or_full_session_id(name);
  if (row) {
    const std::string harness = row_harness(*row);
    if (harness != "claude") return std::nullopt;  // the row decides, whatever provider says
    if (provider && *provider != "claude") {
      std::fprintf(stderr,
                   "jiv-agents: agent %s already exists with provider 'claude'; refusing to override with --provider "
                   "%s\n",
                   text::debug_quoted(name).c_str(), provider->c_str());
      return 2;
    }
  } else if (provider != std::optional<std::string>("claude")) {
    return std::nullopt;
  }
  // A missing message becomes empty text, which the dispatcher refuses with code 2, and a missing
  // from_name becomes jiv. The registry passed in is not handed on, as the dispatcher reads its
  // own under the lock.
  auto out = dispatch_claude_ask(home, ClaudeHome::from_env(), name, string_param(params, "message").value_or(""),
                                 string_param(params, "from_name").value_or("jiv"), timeout_param(params),
                                 AskServices::standard());
  if (!out.stderr_text.empty()) std::fputs(out.stderr_text.c_str(), stderr);
  if (!out.stdout_text.empty()) std::fputs(out.stdout_text.c_str(), stdout);
  std::fflush(stdout);
  return out.exit_code;
}

}  // namespace jiv::claude_ask
