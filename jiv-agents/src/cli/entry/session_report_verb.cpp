#include "cli/entry/session_report_verb.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/time_text/time_text.h"
#include "cli/entry/internal/spool_file.h"
#include "cli/entry/report_verb.h"
#include "client/rpc/client.h"
#include "drivers/codex/codex_store.h"
#include "graph/api/graph_get.h"
#include "journal/events/events.h"
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"
#include "registry/launch/launch_claim.h"
#include "registry/self/origin_here.h"

namespace jiv::report_verb {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr auto kOwnBound = std::chrono::seconds(5);
// The daemon waits up to 10 s for the row a `--wait-row` report names; a client
// that gave up sooner would spool a report the daemon goes on to take.
constexpr auto kWaitRowBound = std::chrono::seconds(12);
constexpr auto kReplayBound = std::chrono::seconds(2);
// A session-start hook must not hang on old reports: what this budget leaves is
// sent by the next report.
constexpr auto kDrainBudget = std::chrono::seconds(3);
constexpr const char* kSessionReport = "agent.session_report";
// A report waits at most this long for a daemon: an older one could bind a name
// that has since gone to another session.
constexpr int64_t kSpoolLifeSecs = 3600;
constexpr const char* kSpooledAt = "spooled_at";
constexpr size_t kPayloadCap = 65536;

using Outcome = Result<protocol::Response, client::ClientError>;

// Absent and slow daemons are the same to a hook: the request waits for the next report.
bool daemon_unavailable(const std::optional<Outcome>& o) {
  if (!o) return true;
  if (*o) return false;
  auto k = o->error().kind;
  return k == client::ClientError::Kind::not_running || k == client::ClientError::Kind::no_response;
}

fs::path lock_path(const fs::path& spool) { return spool.parent_path() / "spool.lock"; }

Result<file_lock::FileLock, file_lock::LockError> lock_spool(const fs::path& spool) {
  return file_lock::lock_exclusive(lock_path(spool), std::chrono::milliseconds(2000));
}

// A hook never fails over its report, but one the spool could not keep is said.
void not_spooled(const std::string& why) {
  std::fprintf(stderr, "jiv-agents: session report not spooled: %s\n", why.c_str());
}

// Reports the cap pushed out are gone for good; the journal keeps their count.
void journal_dropped(const paths::AgentsHome& home, std::size_t count) {
  if (count == 0) return;
  Json data = Json::object();
  data["reason"] = "spool_full";
  data["count"] = count;
  (void)events::EventEmitter(home.events_jsonl(), "cli").emit("session_report_dropped", data);
}

std::optional<std::string> text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Json> read_stdin_payload() {
  if (::isatty(STDIN_FILENO)) return std::nullopt;
  // The first kPayloadCap bytes are parsed even when more follow: a payload cut
  // there is not JSON, and gives none.
  std::string data;
  auto read = safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, kPayloadCap, data);
  if (!read && read.error().kind != safe_read::ReadError::Kind::too_large) return std::nullopt;
  // A hook run with nothing on stdin has no payload; the parser is not woken for it.
  if (data.empty()) return std::nullopt;
  return json_text::parse(data);
}

// The hook's session and its start: a resumed session was launched long ago.
struct Started {
  std::string harness, session_id, cwd;
  std::optional<std::string> transcript;
  bool resumed = false;
};

std::optional<Started> started_of(const Json& params) {
  Started s;
  s.harness = text_at(params, "harness").value_or("");
  const Json payload = params.contains("payload") ? params["payload"] : Json(nullptr);
  auto sid = text_at(payload, "session_id");
  if (!sid) sid = text_at(params, "session_id");
  if (!sid || sid->empty()) return std::nullopt;
  s.session_id = *sid;
  s.cwd = text_at(payload, "cwd").value_or("");
  s.transcript = text_at(payload, "transcript_path");
  s.resumed = text_at(payload, "source") == std::optional<std::string>("resume");
  return s;
}

void claim_launch(const Json& params, const paths::AgentsHome& home) {
  auto s = started_of(params);
  // A launch is matched by what the harness itself reported, never by a flag.
  const Json payload = params.contains("payload") ? params["payload"] : Json(nullptr);
  if (!s || s->resumed || !text_at(payload, "session_id")) return;
  launch_record::ChildSession child{s->harness, s->session_id, s->cwd, text_at(params, "agent_self"),
                                    time_text::now_unix_ms()};
  (void)launch_record::claim_and_stamp(home.path(), graph_get::default_graph_path(), child);
}

void record_origin(const Json& params) {
  auto s = started_of(params);
  if (!s || s->resumed) return;
  std::optional<fs::path> transcript;
  // A Codex rollout is found by reading its folder, whose names the record's
  // sweep then judges by.
  std::optional<codex_store::CodexRollout> rollout;
  if (s->transcript && !s->transcript->empty()) {
    transcript = fs::path(*s->transcript);
  } else if (s->harness == "codex") {
    rollout = codex_store::codex_rollout_in_folder(std::nullopt, s->session_id);
    if (rollout) transcript = rollout->path;
  }
  if (!transcript) return;
  auto origin = session_origin::for_this_machine(s->harness, s->session_id, *transcript);
  (void)session_origin::write_if_absent(origin, origin.machine, time_text::now(),
                                        rollout ? &rollout->folder_names : nullptr);
}

// Whether a spooled line's stamp is within the spool's life; a line without
// one has no age to judge, and goes like an old one.
bool still_fresh(const Json& line, int64_t now_secs) {
  auto at = line.find(kSpooledAt);
  if (at == line.end() || !at->is_number_integer()) return false;
  return now_secs - at->get<int64_t>() <= kSpoolLifeSecs;
}

// One spooled line sent again; false when the daemon is still unavailable.
// Whoever can write the spool chooses its lines, so only session reports are
// replayed: any other line, and any report past its life, is consumed unsent.
bool drain_attempt(const paths::AgentsHome& home, const std::string& line, std::chrono::seconds bound) {
  auto v = json_text::parse(line);
  auto method = v ? text_at(*v, "method") : std::nullopt;
  if (!method || *method != kSessionReport) return true;
  if (!still_fresh(*v, time_text::now_unix_ms() / 1000)) return true;
  protocol::Request req;
  req.id = 1;
  req.method = *method;
  req.params = v->contains("params") ? (*v)["params"] : Json(nullptr);
  return !daemon_unavailable(call_running_within(home, req, bound));
}

// The spool's first line, left in place.
std::optional<std::string> peek_spool(const paths::AgentsHome& home) {
  const fs::path spool = home.agent_hooks_spool();
  auto lock = lock_spool(spool);
  if (!lock) return std::nullopt;
  auto lines = spool_file::read_lines(spool);
  if (!lines || lines->empty()) return std::nullopt;
  return lines->front();
}

// Removes the first line once it was delivered, unless another report took it meanwhile.
bool drop_spool_head(const paths::AgentsHome& home, const std::string& line) {
  const fs::path spool = home.agent_hooks_spool();
  auto lock = lock_spool(spool);
  if (!lock) return false;
  auto lines = spool_file::read_lines(spool);
  if (!lines) return false;
  if (lines->empty() || lines->front() != line) return true;
  lines->erase(lines->begin());
  return static_cast<bool>(spool_file::write_lines(spool, *lines));
}

// No daemon holds its lock (or none ever ran here, and the probe would create
// the lock file): a pop and its put-back would rewrite the spool for nothing.
bool no_daemon(const paths::AgentsHome& home) {
  std::error_code ec;
  return !fs::exists(home.supervisor_sock_lock(), ec) || client::daemon_lock_is_free(home);
}

// Each line is sent before it is removed: a hook killed mid-send leaves it for
// the next report (delivered twice is harmless, lost is not).
void drain_spool(const paths::AgentsHome& home) {
  // Most reports find no spool at all: nothing waits, so no lock is taken and no
  // daemon asked for it. A line spooled just after this look is the next report's.
  std::error_code ec;
  if (!fs::exists(home.agent_hooks_spool(), ec)) return;
  if (no_daemon(home)) return;
  const auto until = std::chrono::steady_clock::now() + kDrainBudget;
  while (auto line = peek_spool(home)) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (!drain_attempt(home, *line, std::min(left, std::chrono::seconds(kReplayBound)))) return;
    if (!drop_spool_head(home, *line)) return;
  }
}

}  // namespace

Result<Json, std::string> build_session_report_params(const std::vector<std::string>& words) {
  Json p = Json::object();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--harness" || w == "--session-id" || w == "--agent-self") {
      if (i + 1 >= words.size()) return tl::make_unexpected(w + " needs a value");
      const char* key = w == "--harness" ? "harness" : w == "--session-id" ? "session_id" : "agent_self";
      p[key] = words[++i];
    } else if (w == "--wait-row") {
      p["wait_row"] = true;
    } else if (w == "--origin-only") {
      p["origin_only"] = true;
    } else {
      return tl::make_unexpected("unknown flag: " + w);
    }
  }
  if (!p.contains("harness")) return tl::make_unexpected(std::string("session-report needs --harness"));
  return p;
}

void spool_request(const paths::AgentsHome& home, const std::string& method, const Json& params,
                   std::optional<int64_t> spooled_at) {
  const fs::path spool = home.agent_hooks_spool();
  std::error_code ec;
  private_mode::create_private_directories(spool.parent_path(), ec);
  if (ec) return not_spooled(spool.parent_path().string() + ": " + ec.message());
  auto lock = lock_spool(spool);
  if (!lock) return not_spooled(lock.error().message());
  Json line = Json::object();
  line["method"] = method;
  line["params"] = params;
  line[kSpooledAt] = spooled_at.value_or(time_text::now_unix_ms() / 1000);
  // One appended line, never a rewrite: what the spool held stays whatever
  // becomes of this report.
  if (auto a = spool_file::append_line(spool, json_text::compact_dumps(line, false)); !a)
    return not_spooled(a.error().message());
  auto dropped = spool_file::drop_oldest(spool);
  if (dropped) journal_dropped(home, *dropped);
}

std::optional<std::string> pop_spool(const paths::AgentsHome& home) {
  const fs::path spool = home.agent_hooks_spool();
  auto lock = lock_spool(spool);
  if (!lock) return std::nullopt;
  // A spool that cannot be read is left for the next report, not taken as empty.
  auto lines = spool_file::read_lines(spool);
  if (!lines || lines->empty()) return std::nullopt;
  std::string first = lines->front();
  lines->erase(lines->begin());
  if (!spool_file::write_lines(spool, *lines)) return std::nullopt;
  return first;
}

void unpop_spool(const paths::AgentsHome& home, const std::string& line) {
  const fs::path spool = home.agent_hooks_spool();
  auto lock = lock_spool(spool);
  if (!lock) return not_spooled(lock.error().message());
  auto lines = spool_file::read_lines(spool);
  if (!lines) return not_spooled(lines.error().message());
  lines->insert(lines->begin(), line);
  // Others may have filled the spool meanwhile; the line put back is then the oldest.
  std::size_t dropped = 0;
  if (lines->size() > spool_file::kMaxLines) {
    dropped = lines->size() - spool_file::kMaxLines;
    lines->erase(lines->begin(), lines->begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  if (auto w = spool_file::write_lines(spool, *lines); !w) return not_spooled(w.error().message());
  journal_dropped(home, dropped);
}

int run_session_report(const std::vector<std::string>& words, const paths::AgentsHome& home) {
  auto built = build_session_report_params(words);
  if (!built) {
    std::fprintf(stderr, "jiv-agents: %s\n", built.error().c_str());
    return 2;
  }
  Json params = *built;
  if (auto payload = read_stdin_payload()) params["payload"] = *payload;
  // Local records first: neither needs the daemon, and neither can fail the hook.
  claim_launch(params, home);
  record_origin(params);
  if (params.value("origin_only", false)) return 0;
  protocol::Request req;
  req.id = 1;
  req.method = kSessionReport;
  req.params = params;
  drain_spool(home);
  auto outcome = call_running_within(home, req, params.value("wait_row", false) ? kWaitRowBound : kOwnBound);
  if (daemon_unavailable(outcome)) {
    spool_request(home, req.method, req.params);
    return 0;
  }
  if (*outcome) return 0;
  std::fprintf(stderr, "jiv-agents: session-report failed: %s\n", outcome->error().message().c_str());
  return 1;
}

}  // namespace jiv::report_verb
