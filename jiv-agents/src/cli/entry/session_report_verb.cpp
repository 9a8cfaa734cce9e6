#include "cli/entry/session_report_verb.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/time_text/time_text.h"
#include "cli/entry/report_verb.h"
#include "client/rpc/client.h"
#include "drivers/codex/codex_store.h"
#include "graph/store/graph_get.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "registry/launch/launch_claim.h"
#include "registry/self/origin_here.h"

namespace jiv::report_verb {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr auto kOwnBound = std::chrono::seconds(5);
constexpr auto kReplayBound = std::chrono::seconds(2);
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

std::optional<file_lock::FileLock> lock_spool(const fs::path& spool) {
  auto l = file_lock::lock_exclusive(lock_path(spool), std::chrono::milliseconds(2000));
  if (!l) return std::nullopt;
  return std::move(*l);
}

std::vector<std::string> spool_lines(const fs::path& spool) {
  std::vector<std::string> out;
  auto text = safe_read::read_regular(spool, 64u << 20);
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

void write_lines(const fs::path& spool, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  (void)atomic_file::write_file_atomic(spool, text);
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
  if (s->transcript && !s->transcript->empty()) transcript = fs::path(*s->transcript);
  if (!transcript && s->harness == "codex") transcript = codex_store::codex_rollout_path(std::nullopt, s->session_id);
  if (!transcript) return;
  auto origin = session_origin::for_this_machine(s->harness, s->session_id, *transcript);
  (void)session_origin::write_if_absent(origin, session_origin::this_machine(), time_text::now());
}

// One spooled line sent again; false when the daemon is still unavailable.
bool drain_attempt(const paths::AgentsHome& home, const std::string& line) {
  auto v = json_text::parse(line);
  auto method = v ? text_at(*v, "method") : std::nullopt;
  if (!method) return true;  // an unusable line is consumed
  protocol::Request req;
  req.id = 1;
  req.method = *method;
  req.params = v->contains("params") ? (*v)["params"] : Json(nullptr);
  return !daemon_unavailable(call_running_within(home, req, kReplayBound));
}

void drain_spool(const paths::AgentsHome& home) {
  const fs::path spool = home.agent_hooks_spool();
  while (auto line = pop_spool(spool)) {
    if (!drain_attempt(home, *line)) {
      unpop_spool(spool, *line);
      return;
    }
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

void spool_request(const paths::AgentsHome& home, const std::string& method, const Json& params) {
  const fs::path spool = home.agent_hooks_spool();
  auto lock = lock_spool(spool);
  if (!lock) return;
  auto lines = spool_lines(spool);
  Json line = Json::object();
  line["method"] = method;
  line["params"] = params;
  lines.push_back(json_text::compact_dumps(line, false));
  write_lines(spool, lines);
}

std::optional<std::string> pop_spool(const fs::path& spool) {
  auto lock = lock_spool(spool);
  if (!lock) return std::nullopt;
  auto lines = spool_lines(spool);
  if (lines.empty()) return std::nullopt;
  std::string first = lines.front();
  lines.erase(lines.begin());
  write_lines(spool, lines);
  return first;
}

void unpop_spool(const fs::path& spool, const std::string& line) {
  auto lock = lock_spool(spool);
  if (!lock) return;
  auto lines = spool_lines(spool);
  lines.insert(lines.begin(), line);
  write_lines(spool, lines);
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
  req.method = "agent.session_report";
  req.params = params;
  drain_spool(home);
  auto outcome = call_running_within(home, req, kOwnBound);
  if (daemon_unavailable(outcome)) {
    spool_request(home, req.method, req.params);
    return 0;
  }
  if (*outcome) return 0;
  std::fprintf(stderr, "jiv-agents: session-report failed: %s\n", outcome->error().message().c_str());
  return 1;
}

}  // namespace jiv::report_verb
