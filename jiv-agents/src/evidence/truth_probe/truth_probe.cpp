/*
 * Turns session handles into probes of what each session is doing. The consumer calls meet in
 * probe_many_with, which asks the daemon over its socket and otherwise falls back to
 * answer_each_over, the loop that resolves handles over registry rows and the process-wide
 * cursors. Answers come back as JSON payloads or as plain fields, and each form has its own
 * reader. The RPC functions serve the daemon's side with the same loop. start_daemon_warm records
 * the daemon's home and warms the cursors in the background; in_daemon and warm_done expose that
 * shared state.
 */
#include "evidence/truth_probe/truth_probe.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "client/rpc/client.h"
#include "base/json_text/json_text.h"
#include "client/rpc/routing.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "session/truth/cursor.h"
#include "session/truth/session_handle.h"
#include "session/truth/truth_payload.h"

namespace jiv::truth_probe {

namespace fs = std::filesystem;
using state::RegistryEntry;

namespace {

// Both readers refuse an answer whose state is not listed here, so a new state word must be added
// or its handles drop out of the results.
const char* const kStateWords[] = {"working", "watching", "your-move", "stalled", "done", "unknown", "warming"};

// Only makes start_daemon_warm run once; in_daemon decides by the recorded home instead.
std::atomic<bool> g_in_daemon{false};
std::atomic<bool> g_warm_done{false};
// Guards daemon_home(), which hands out a bare reference: hold this lock for as long as the
// reference is used.
std::mutex g_home_mu;
// Built on first use: a global with a destructor would be one more initialiser before main.
std::optional<fs::path>& daemon_home() {
  static std::optional<fs::path> home;
  return home;
}

// The states that the folds may override when a session is unreachable. "stalled", "done",
// "unknown" and "warming" pass through them unchanged.
bool live_looking(const std::string& state) {
  return state == "your-move" || state == "watching" || state == "working";
}

// A missing key and a value that is not a string, JSON null included, both read as none.
std::optional<std::string> text_at(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<RegistryEntry>> registry_rows(const fs::path& registry) {
  auto document = registry_store::read(registry);
  if (!document) return std::nullopt;
  auto decoded = state::decode_registry_value(registry, std::move(*document));
  if (!decoded) return std::nullopt;
  return std::move(decoded->registry.agents);
}

using Pairs = std::vector<std::pair<std::string, Json>>;

// The daemon's answers, or none for anything that does not give an answers object in time.
std::optional<Pairs> ask_daemon(const std::vector<std::string>& handles, std::chrono::milliseconds limit) {
  auto fd = client::connect_unix(paths::AgentsHome::from_env().supervisor_sock());
  if (!fd) return std::nullopt;
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  // The limit is split into whole seconds and microseconds: 1500 ms gives 1 and 500000. A zero
  // timeval would mean no timeout at all, which is why probe_many_with calls this only with a
  // limit above 0.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Each wait is bounded by the socket limit; the overall exchange by the same span.
  const auto until = SteadyClock::now() + limit;
  protocol::Request request{1, "agent.truth", Json{{"handles", handles}}};
  if (!protocol::write_request(*fd, request, until)) return std::nullopt;
  auto response = protocol::read_response(*fd, until);
  if (!response || !response->result || !response->result->is_object()) return std::nullopt;
  auto answers = response->result->find("answers");
  if (answers == response->result->end() || !answers->is_object()) return std::nullopt;
  Pairs out;
  for (auto& [handle, payload] : answers->items()) out.emplace_back(handle, payload);
  return out;
}

}  // namespace

namespace {

std::optional<std::string> text_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool is_state_word(const std::string& s) {
  return std::find(std::begin(kStateWords), std::end(kStateWords), s) != std::end(kStateWords);
}

// An answer without an activity basis takes its reason as one when the reason
// says why there is none.
std::optional<std::string> activity_basis(std::optional<std::string> basis, std::optional<std::string> reason) {
  if (basis) return basis;
  // With no basis, the reason "no-records" becomes the basis, while a reason outside these three
  // leaves it empty.
  if (reason && (*reason == "resolver-error" || *reason == "no-records" || *reason == "not-found")) return reason;
  return std::nullopt;
}

}  // namespace

// The twin of parse_truth_payload for answers that were never made into JSON. The two must give
// the same probe for the same session, so a field added to one belongs in the other too. The state
// is checked before anything is moved out of the fields.
std::optional<TruthProbe> probe_of_fields(session_truth::TruthFields&& f) {
  if (!is_state_word(f.state)) return std::nullopt;
  TruthProbe p;
  p.state = std::move(f.state);
  p.reachability = std::move(f.reach.first);
  p.basis = std::move(f.reach.second);
  if (f.age.is_number()) p.last_activity_age_s = f.age.get<double>();
  p.last_activity_basis = activity_basis(text_of(f.basis), text_of(f.reason));
  p.last_event_at = text_of(f.event_at);
  p.last_message = text_of(f.message);
  p.observed_model = std::move(f.model);
  p.provider_refusal = text_of(f.refusal);
  p.harness_title = text_of(f.title);
  return p;
}

std::optional<TruthProbe> parse_truth_payload(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto state = text_at(payload, "state");
  if (!state || !is_state_word(*state)) return std::nullopt;
  TruthProbe p;
  p.state = *state;
  p.reachability = text_at(payload, "reachability");
  p.basis = text_at(payload, "basis");
  if (auto age = payload.find("last_activity_age_s"); age != payload.end() && age->is_number()) {
    p.last_activity_age_s = age->get<double>();
  }
  p.last_activity_basis = activity_basis(text_at(payload, "last_activity_basis"), text_at(payload, "reason"));
  p.last_event_at = text_at(payload, "last_event_at");
  p.last_message = text_at(payload, "last_message");
  auto model = payload.find("observed_model");
  // A payload without a model gives JSON null here, not an empty optional as the text fields do.
  p.observed_model = model == payload.end() ? Json(nullptr) : *model;
  p.provider_refusal = text_at(payload, "provider_refusal");
  p.harness_title = text_at(payload, "harness_title");
  return p;
}

bool in_daemon() {
  std::lock_guard lock(g_home_mu);
  const auto& home = daemon_home();
  if (!home) return false;
  // Read from the environment at each call, so the answer follows a change of the current agents
  // home.
  const fs::path here = paths::AgentsHome::from_env().path();
  // Compared element by element, with both ends given so that a home which is only a prefix of the
  // other does not match.
  return std::equal(home->begin(), home->end(), here.begin(), here.end());
}

bool warm_done() { return g_warm_done.load(); }

namespace {

// Every handle answered over the given registry rows (none when it cannot be
// read), each told to `answer` in order; true when the deadline cut them short.
template <class Answer>
bool answer_each_over(std::span<const RegistryEntry> rows, const std::vector<std::string>& handles, Deadline deadline,
                      const std::function<SteadyClock::time_point()>& now, Answer&& answer) {
  const auto stores = session_truth::Stores::ambient();
  auto& cursors = session_truth::global();
  // Read once for the batch, so all its handles are resolved under the same gate even if the
  // warm-up ends midway.
  const bool warm_gate = in_daemon() && !warm_done();
  // With many handles, each resolves over the rows that name it, found through
  // one index rather than a walk of every row per handle; one handle walks them.
  std::optional<session_truth::RowsNaming> naming;
  if (handles.size() > 1) naming.emplace(rows);
  for (const auto& handle : handles) {
    // Checked before each handle and not during one, so a resolve already begun may run past the
    // deadline. A deadline that has passed at the start gives no answers and true; an empty handle
    // list gives false.
    if (deadline && now() >= *deadline) return true;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Wall-clock seconds since the Unix epoch, held at 0 for a clock set before it. The deadline
    // runs on the steady clock, so the two values must not be mixed.
    const double epoch = std::max(0.0, std::chrono::duration<double>(since).count());
    answer(handle, session_truth::resolve_fields_with(naming ? (*naming)(handle) : rows, handle, stores, epoch,
                                                      cursors, warm_gate));
  }
  return false;
}

std::pair<Pairs, bool> answer_over(std::span<const RegistryEntry> rows, const std::vector<std::string>& handles,
                                   Deadline deadline, const std::function<SteadyClock::time_point()>& now) {
  Pairs out;
  out.reserve(handles.size());
  bool cut = answer_each_over(rows, handles, deadline, now, [&out](const std::string& handle, auto fields) {
    out.emplace_back(handle, session_truth::truth_payload(handle, std::move(fields)));
  });
  return {std::move(out), cut};
}

}  // namespace

std::pair<Pairs, bool> answer_payloads_on(const std::vector<std::string>& handles, Deadline deadline,
                                          const std::function<SteadyClock::time_point()>& now) {
  // This local owns the rows that the span below points into, so it has to live until answer_over
  // returns. An unreadable registry becomes an empty span, and the handles are still resolved.
  const auto rows = registry_rows(paths::AgentsHome::from_env().registry_json());
  return answer_over(rows ? std::span<const RegistryEntry>(*rows) : std::span<const RegistryEntry>{}, handles, deadline,
                     now);
}

std::pair<Pairs, bool> answer_payloads(const std::vector<std::string>& handles, Deadline deadline) {
  return answer_payloads_on(handles, deadline, [] { return SteadyClock::now(); });
}

namespace {

// The probe, answered in this process over `held` when the caller holds the
// registry's rows already, else over a fresh read of them.
ProbeResult probe_many_with(const std::vector<std::string>& handles, Deadline deadline,
                            const std::function<SteadyClock::time_point()>& now,
                            const std::span<const RegistryEntry>* held) {
  ProbeResult result;
  // Nothing to ask, so neither the socket nor the registry is touched.
  if (handles.empty()) return result;
  std::optional<Pairs> pairs;
  bool truncated = false;
  if (!in_daemon()) {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSocketLimit);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now());
      // The daemon gets what is left of the deadline, at most kSocketLimit: 2 s left gives 2000
      // ms, 8 s gives 5000 ms, and a passed deadline gives 0, which skips the daemon.
      limit = std::clamp(left, std::chrono::milliseconds(0), limit);
    }
    if (limit.count() > 0) pairs = ask_daemon(handles, limit);
  }
  // Tests the pointer, not the span: a caller holding zero rows still avoids a registry read.
  if (!pairs && held) {
    // Answered here over rows the caller holds: each answer is read off its
    // fields, with no payload built only to be read back.
    result.truncated =
        answer_each_over(*held, handles, deadline, now, [&result](const std::string& handle, auto fields) {
          if (auto probe = probe_of_fields(std::move(fields))) result.truth[handle] = std::move(*probe);
        });
    return result;
  }
  if (!pairs) std::tie(pairs, truncated) = answer_payloads_on(handles, deadline, now);
  for (auto& [handle, payload] : *pairs) {
    // A payload that cannot be read leaves its handle out of the map, so callers must take a
    // missing handle as "no answer".
    if (auto parsed = parse_truth_payload(payload)) result.truth[handle] = std::move(*parsed);
  }
  result.truncated = truncated;
  return result;
}

}  // namespace

ProbeResult probe_many_on(const std::vector<std::string>& handles, Deadline deadline,
                          const std::function<SteadyClock::time_point()>& now) {
  return probe_many_with(handles, deadline, now, nullptr);
}

ProbeResult probe_many_over(std::span<const RegistryEntry> rows, const std::vector<std::string>& handles,
                            Deadline deadline) {
  return probe_many_with(handles, deadline, [] { return SteadyClock::now(); }, &rows);
}

ProbeResult family1_truth_probe_many_measured_within(const std::vector<std::string>& handles, Deadline deadline) {
  return probe_many_on(handles, deadline, [] { return SteadyClock::now(); });
}

std::optional<TruthProbe> family1_truth_probe_with_timeout(const std::string& handle,
                                                           std::chrono::steady_clock::duration timeout) {
  // One absolute deadline covers both the daemon and the fallback. With a 2 s timeout and a silent
  // daemon, the wait can use up the whole span, and the local loop then stops before the handle
  // and gives none.
  auto result = family1_truth_probe_many_measured_within({handle}, SteadyClock::now() + timeout);
  auto it = result.truth.find(handle);
  if (it == result.truth.end()) return std::nullopt;
  return std::move(it->second);
}

std::optional<TruthProbe> family1_truth_probe(const std::string& handle) {
  // Without a deadline the daemon wait is still limited by kSocketLimit, but the local fallback
  // runs until it is finished.
  auto result = family1_truth_probe_many_measured_within({handle}, std::nullopt);
  auto it = result.truth.find(handle);
  if (it == result.truth.end()) return std::nullopt;
  return std::move(it->second);
}

// An unreachable "working" session folds to "unreachable", an unreachable "done" one stays "done".
// A reachability that is none never equals the word, so the state stands.
std::string fold_for_liveness(const TruthProbe& probe) {
  if (probe.reachability == "unreachable" && live_looking(probe.state)) return "unreachable";
  return probe.state;
}

// Differs from fold_for_liveness only for the three bases below: "watching" with "process-gone"
// gives "stalled" here and "unreachable" there. Any other basis, or none, gives "unreachable" in
// both.
std::string fold_for_resume(const TruthProbe& probe) {
  if (probe.reachability != "unreachable" || !live_looking(probe.state)) return probe.state;
  if (probe.basis == "pane-gone" || probe.basis == "process-gone" || probe.basis == "exit-recorded") return "stalled";
  return "unreachable";
}

// A handle missing from the map had no usable probe; one present with none was probed, but its
// answer carried no reachability.
std::map<std::string, std::optional<std::string>> reachability_within(const std::vector<std::string>& handles,
                                                                       Deadline deadline) {
  std::map<std::string, std::optional<std::string>> out;
  // Looping over a member of the returned temporary is sound because the reference bound to it
  // keeps the whole result alive until the loop ends.
  for (auto& [handle, probe] : family1_truth_probe_many_measured_within(handles, deadline).truth)
    out.emplace(handle, std::move(probe.reachability));
  return out;
}

std::optional<std::string> family1_truth_state(const std::string& handle) {
  auto probe = family1_truth_probe(handle);
  if (!probe) return std::nullopt;
  return fold_for_liveness(*probe);
}

std::optional<std::string> family1_truth_state_for_resume(const std::string& handle) {
  auto probe = family1_truth_probe(handle);
  if (!probe) return std::nullopt;
  return fold_for_resume(*probe);
}

namespace {

// The request's string handles, each once, in order of first mention.
std::vector<std::string> requested_handles(const protocol::Request& request) {
  std::vector<std::string> handles;
  if (!request.params.is_object()) return handles;
  auto it = request.params.find("handles");
  if (it == request.params.end() || !it->is_array()) return handles;
  // The views point into the request's own strings, hence get_ref below: a view of a copy would
  // dangle. The request must stay unchanged while this set is in use.
  std::unordered_set<std::string_view> seen;
  for (const auto& h : *it) {
    // For example ["a", 3, "b", "a"] gives "a", "b".
    if (h.is_string() && seen.insert(h.get_ref<const std::string&>()).second) handles.push_back(h.get<std::string>());
  }
  return handles;
}

protocol::Response truth_answer(uint64_t id, Pairs pairs, bool cut_short) {
  Json answers = Json::object();
  auto& members = json_text::members(answers);
  members.reserve(pairs.size());
  // The handles are distinct already, so each answer is placed without a search.
  for (auto& [handle, payload] : pairs) members.emplace_back(std::move(handle), std::move(payload));
  Json result = Json::object();
  result["answers"] = std::move(answers);
  // Both callers pass no deadline, so the loop is never cut short and this is true for them.
  result["measured"] = !cut_short;
  return protocol::Response::ok(id, std::move(result));
}

}  // namespace

// Goes straight to the local loop and not through probe_many_with, so answering a request never
// sends another one.
protocol::Response truth_rpc(const protocol::Request& request) {
  auto [pairs, cut_short] = answer_payloads(requested_handles(request), std::nullopt);
  return truth_answer(request.id, std::move(pairs), cut_short);
}

protocol::Response truth_rpc_over(const protocol::Request& request, std::span<const RegistryEntry> rows) {
  auto [pairs, cut_short] =
      answer_over(rows, requested_handles(request), std::nullopt, [] { return SteadyClock::now(); });
  return truth_answer(request.id, std::move(pairs), cut_short);
}

namespace {

void warm_pass(const fs::path& home_path) {
  const auto started = SteadyClock::now();
  const auto home = paths::AgentsHome::at(home_path);
  // A registry that cannot be read counts as having no rows, so the pass still reaches the end and
  // opens the gate.
  const auto rows = registry_rows(home.registry_json()).value_or(std::vector<RegistryEntry>{});
  const auto stores = session_truth::Stores::ambient();
  auto& cursors = session_truth::global();
  uint64_t warmed = 0;
  for (const auto& row : rows) {
    if (session_truth::warm_row(row, stores, cursors)) ++warmed;
  }
  // Set before the event is written, so answers do not wait on the journal. It is never set back
  // to false.
  g_warm_done.store(true);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
  Json data = Json::object();
  data["rows"] = rows.size();
  data["warmed"] = warmed;
  data["ms"] = ms;
  routing::append_event(home.events_jsonl(), "truth_warm_done", data, "daemon");
}

}  // namespace

void start_daemon_warm(const fs::path& agents_home) {
  // Only the first call in a process goes on; later ones return at once, even with another home.
  if (g_in_daemon.exchange(true)) return;
  {
    std::lock_guard lock(g_home_mu);
    // Recorded before the thread starts, so in_daemon already knows the home while the warm-up
    // runs.
    if (auto& home = daemon_home(); !home) home = agents_home;
  }
  try {
    // The path is copied into the thread, which is detached and may outlive the caller's
    // reference.
    std::thread([home = agents_home] {
      ::pthread_setname_np(::pthread_self(), "truth-warm");
      warm_pass(home);
    }).detach();
  } catch (const std::system_error&) {
    // With no thread to finish the warm-up, the flag is set here; otherwise the warm gate would
    // stay on for the life of the daemon.
    g_warm_done.store(true);
  }
}

}  // namespace jiv::truth_probe
