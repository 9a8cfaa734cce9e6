#include "daemon/lane_provider/reachability.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/text/text.h"
#include "drivers/opencode/opencode_serve.h"
#include "drivers/pi/pi.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::provider {

namespace {

using Probe = Result<bool, ReachabilityProbeError>;
using std::chrono::milliseconds;

constexpr milliseconds kOpencodeFloor{2000};

Probe fail(std::string_view harness, std::string text) {
  return Err(ReachabilityProbeError(std::string(harness), std::move(text)));
}

std::string shown(const fs::path& p) { return text::utf8_lossy(p.string()); }

// Reads a whole file: the text, or the errno of the failure.
Result<std::string, int> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Err(errno ? errno : EIO);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Err(EIO);
  return out;
}

bool opencode_id(std::string_view id) {
  if (id.size() <= 4 || id.substr(0, 4) != "ses_") return false;
  return std::all_of(id.begin() + 4, id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// A duration's short form: "2s", "1500ms".
std::string short_duration(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Probe codex(const AgentEntry& a) {
  auto sid = a.session();
  if (!sid) return fail("codex", "no session id in entry");
  auto home = env::var("HOME");
  if (!home) return fail("codex", "HOME unset");
  const fs::path index = fs::path(*home) / ".codex" / "session_index.jsonl";
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0 && errno == ENOENT)
    return fail("codex", "session index absent (fresh install?): " + shown(index));
  auto body = slurp(index);
  if (!body) return fail("codex", fmt::format("cannot read session index {}: {}", shown(index), std::strerror(body.error())));
  return body->find(*sid) != std::string::npos;
}

Probe claude(const AgentEntry& a) {
  auto sid = a.session();
  if (!sid) return fail("claude", "no session id in entry");
  auto home = env::var("HOME");
  if (!home) return fail("claude", "HOME unset");
  const fs::path jobs = fs::path(*home) / ".claude" / "jobs";
  std::error_code ec;
  if (!fs::exists(jobs, ec)) return fail("claude", "~/.claude/jobs absent");
  return fs::exists(jobs / *sid, ec);
}

// The first line of a file, read through an 8 KiB buffer.
Result<std::string, std::string> first_line(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Err(fmt::format("open {}: {}", shown(p), std::strerror(errno ? errno : EIO)));
  std::string line;
  char buf[8192];
  while (in) {
    in.read(buf, sizeof buf);
    std::string_view got(buf, static_cast<std::size_t>(in.gcount()));
    auto nl = got.find('\n');
    line.append(got.substr(0, nl));
    if (nl != std::string_view::npos) break;
  }
  if (in.bad()) return Err(fmt::format("read {}: {}", shown(p), std::strerror(EIO)));
  if (!text::valid_utf8(line)) return Err(fmt::format("read {}: stream did not contain valid UTF-8", shown(p)));
  return line;
}

Probe gemini(const AgentEntry& a, milliseconds budget) {
  auto sid = a.session();
  if (!sid) return fail("gemini", "no session id in entry");
  if (sid->size() < 8 || (sid->size() > 8 && (static_cast<unsigned char>((*sid)[8]) & 0xC0) == 0x80))
    return fail("gemini", "session_id too short or non-char-boundary at 8: " + text::debug_quoted(*sid));
  const std::string prefix = sid->substr(0, 8);
  auto home = env::var("HOME");
  if (!home) return fail("gemini", "HOME unset");
  const fs::path base = a.cwd.filename();
  if (base.empty()) return fail("gemini", "cwd has no basename: " + shown(a.cwd));
  const fs::path dir = fs::path(*home) / ".gemini" / "tmp" / base / "chats";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return fail("gemini", "chats dir absent: " + shown(dir));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("gemini", fmt::format("read_dir {}: {}", shown(dir), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("gemini", fmt::format("dir entry in {}: {}", shown(dir), ec.message()));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("gemini", "probe budget exceeded before definitive result");
    if (it->path().filename().string().find(prefix) == std::string::npos) continue;
    auto line = first_line(it->path());
    if (!line) return fail("gemini", line.error());
    if (line->find(*sid) != std::string::npos) return true;
  }
  if (ec) return fail("gemini", fmt::format("dir entry in {}: {}", shown(dir), ec.message()));
  return false;
}

Probe opencode(const AgentEntry& a, milliseconds budget_in) {
  const milliseconds budget = std::max(budget_in, kOpencodeFloor);
  if (a.substrate && *a.substrate == "thread") {
    auto r = serve_session_reachable(paths::AgentsHome::from_env().path(), a.session_id.value_or(""), budget);
    if (!r) return fail("opencode", r.error());
    return *r;
  }
  auto sid = a.session();
  if (!sid) return fail("opencode", "no session id in entry");
  if (!opencode_id(*sid))
    return fail("opencode",
                fmt::format("malformed opencode session id {} (expected ses_<alnum>)", text::debug_quoted(*sid)));
  bounded_cmd::Command cmd("opencode", {"db", fmt::format("select id from session where id='{}'", *sid)});
  auto out = bounded_cmd::output_until(cmd, std::chrono::steady_clock::now() + budget);
  if (!out) return fail("opencode", "cannot run `opencode db`: " + out.error().message());
  if (out->timed_out) return fail("opencode", "probe timed out after " + short_duration(budget));
  if (!out->success()) return fail("opencode", "`opencode db` exited nonzero (store unreadable or query rejected)");
  return text::utf8_lossy(out->out).find(*sid) != std::string::npos;
}

Probe pi_probe(const AgentEntry& a) {
  auto sid = a.session();
  if (!sid) return fail("pi", "no session id in entry");
  auto store = pi::pi_store(a.cwd);
  if (!store) return fail("pi", store.error());
  auto found = pi::lookup_sessions_in(*store, a.cwd, *sid);
  struct V {
    const std::string& sid;
    Probe operator()(const pi::NotFound&) const {
      return fail("pi",
                  "no session file for this id yet; pi writes one at the first turn ATTEMPT, so an empty store is a "
                  "session that has not been prompted, never a session that is gone");
    }
    Probe operator()(const pi::One&) const { return true; }
    Probe operator()(const pi::Duplicate& d) const {
      const fs::path dir = d.paths.empty() ? fs::path() : d.paths.front().parent_path();
      return fail("pi", fmt::format("session id {} resolves to {} sessions in {}; resume refuses to pick and so does "
                                    "this probe",
                                    text::debug_quoted(sid), d.paths.size(), shown(dir)));
    }
    Probe operator()(const pi::Unreadable& u) const {
      return fail("pi", fmt::format("session store {} unreadable: {}", shown(u.dir), u.reason));
    }
  };
  return std::visit(V{*sid}, found);
}

}  // namespace

bool is_loopback_http(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
  } else {
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return false;
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

Result<bool, std::string> serve_session_reachable(const fs::path& agents_home, const std::string& session_id,
                                                  milliseconds budget) {
  if (!opencode_id(session_id)) return Err("malformed opencode session id " + text::debug_quoted(session_id));
  auto body = slurp(opencode_serve::state_file(agents_home));
  if (!body) return Err(std::string("serve state unreadable: ") + std::strerror(body.error()));
  std::string perr;
  auto doc = json_text::parse(*body, &perr);
  if (!doc) return Err("serve state parse: " + perr);
  auto text_of = [&](const char* key) -> std::string {
    if (!doc->is_object()) return "";
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
  };
  const std::string base = text_of("base_url");
  if (base.empty()) return Err(std::string("serve state has no base_url"));
  const std::string token = text_of("token");
  if (token.empty()) return Err(std::string("serve state has no token"));
  // The token is the serve daemon's credential: it goes to a loopback address only.
  if (!is_loopback_http(base)) return Err("serve state base_url is not loopback: " + base);
  auto reply = opencode_serve::http_json(base, "GET", "/session/" + session_id, std::nullopt, token, budget);
  if (!reply) return Err(reply.error());
  if (reply->status == 200) {
    auto v = json_text::parse(reply->body, &perr);
    if (!v) return Err("session body parse: " + perr);
    if (v->is_object())
      if (auto id = v->find("id"); id != v->end() && id->is_string() && id->get<std::string>() == session_id)
        return true;
    return Err("session readback id does not match " + session_id);
  }
  if (reply->status == 404) return false;
  return Err(fmt::format("GET session answered {}: {}", reply->status,
                         opencode_serve::tail_reason(reply->body, reply->status)));
}

Probe probe_reachability(std::string_view harness, const AgentEntry& agent, milliseconds budget) {
  if (harness == "codex") return codex(agent);
  if (harness == "claude") return claude(agent);
  if (harness == "gemini") return gemini(agent, budget);
  if (harness == "opencode") return opencode(agent, budget);
  if (harness == "pi") return pi_probe(agent);
  if (harness == "agy") return fail(harness, "agy sessions are not probeable (plain-text, no session store)");
  if (harness == "grok")
    return fail(harness, "session store layout unwired; reachability requires live cross-process recall");
  if (harness == "cursor-agent")
    return fail(harness, agent.session() ? "chat store is remote; reachability requires live pane cross-process recall"
                                         : "no chat id in entry");
  if (harness == "zcode") return fail(harness, "session store is zcode's own db; reachability requires live recall");
  if (harness == "jivane")
    return fail(harness, "each turn is a one-shot jivane child; read the transcript's terminal record");
  return fail(harness, "unknown provider; cannot probe reachability");
}

}  // namespace jiv::provider
