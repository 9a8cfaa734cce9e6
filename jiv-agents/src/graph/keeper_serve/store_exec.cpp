#include "graph/keeper_serve/store_exec.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/keeper_serve/dispatch.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::store_exec {

namespace fs = std::filesystem;
using graph_keeper::Json;

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool guarded_method(std::string_view m) { return graph_keeper::is_write_method(m); }

// Why a write may not run: JIV_HOME names a sandbox, yet the store is the default one.
std::optional<std::string> sandbox_refusal(const ExecConfig& config) {
  auto home_override = env::var("JIV_HOME");
  if (!home_override || home_override->empty()) return std::nullopt;
  fs::path dir = fs::path(config.graph).parent_path();
  if (dir.empty()) return std::nullopt;
  if (under_root(dir, *home_override)) return std::nullopt;
  auto home = env::var("HOME");
  if (!home || home->empty()) return std::nullopt;
  if (!under_root(dir, fs::path(*home) / ".jiv")) return std::nullopt;
  return fmt::format(
      "refused a graph write: JIV_HOME={} is set, but this write targets the default store at {}, outside it. "
      "JIV_HOME does not move the backlog; config state_dir does. To sandbox the backlog, set JIV_CONFIG to a "
      "config.toml that holds state_dir = \"<dir>\" (docs/path-config.md, \"Sandbox a shell reproduction\"). To "
      "write the live graph, unset JIV_HOME.",
      text::utf8_lossy(*home_override), config.graph);
}

std::string log_kind(std::string_view method, const Json& params) {
  if (method != "op" && method != "commit" && method != "commit_rows" && method != "api") return "read";
  if (method != "api") return "write";
  auto op = params.is_object() && params.contains("op") && params["op"].is_string()
                ? std::optional(params["op"].get<std::string>())
                : std::nullopt;
  for (const char* r : {"node", "rows", "nodes", "search", "version", "comments"})
    if (op && *op == r) return "read";
  return "write";
}

std::size_t log_rows(const Json& reply) {
  auto it = reply.find("result");
  if (it == reply.end()) return 0;
  if (it->is_array()) return it->size();
  if (!it->is_object()) return 0;
  if (auto e = it->find("entries"); e != it->end() && e->is_array()) return e->size();
  std::size_t n = 0;
  for (const auto& [k, v] : it->items())
    if (v.is_array()) n += v.size();
  return n;
}

void append_log(const Json* request, const Json& reply, std::size_t reply_bytes,
                std::chrono::steady_clock::time_point started) {
  auto path = env::var("JIV_STORE_EXEC_LOG");
  if (!path || path->empty()) return;
  Json params = request && request->is_object() && request->contains("params") ? (*request)["params"] : Json(nullptr);
  std::string method;
  if (request && request->is_object() && request->contains("method") && (*request)["method"].is_string())
    method = (*request)["method"].get<std::string>();
  Json op = nullptr;
  if (params.is_object()) {
    const Json* chosen = params.contains("name") ? &params["name"] : params.contains("op") ? &params["op"] : nullptr;
    if (chosen && chosen->is_string()) op = *chosen;
  }
  Json line = Json::object();
  line["ts_ms"] = time_text::unix_ms_or_zero(time_text::now());
  line["method"] = method;
  line["op"] = op;
  line["kind"] = log_kind(method, params);
  line["ok"] = reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
  line["rows"] = log_rows(reply);
  line["reply_bytes"] = reply_bytes;
  line["wall_us"] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  std::string text = json_text::compact_dumps(line) + "\n";
  auto fd = safe_read::open_regular_append(*path, 0666);
  if (!fd) return;
  [[maybe_unused]] auto n = ::write(*fd, text.data(), text.size());
  ::close(*fd);
}

}  // namespace

std::optional<std::uint64_t> lock_timeout_secs(std::string_view value) {
  return text::parse_decimal<std::uint64_t>(value, {.plus = true});
}

Result<ExecConfig, std::string> parse_store_exec_args(const std::vector<std::string>& args) {
  ExecConfig c;
  std::optional<std::string> graph;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--store-exec") continue;
    if (a == "--canonical") {
      c.canonical = true;
      continue;
    }
    if (a == "--graph" || a == "--events" || a == "--lock-timeout-secs") {
      if (i + 1 >= args.size()) return Err(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--graph") {
        graph = v;
      } else if (a == "--events") {
        c.events = v;
      } else {
        auto secs = lock_timeout_secs(v);
        if (!secs) return Err(std::string("--lock-timeout-secs needs a number"));
        c.lock_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
            std::min<std::uint64_t>(*secs, static_cast<std::uint64_t>(INT64_MAX))));
      }
      continue;
    }
    return Err("unknown arg: " + a);
  }
  if (!graph) return Err(std::string("missing --graph"));
  c.graph = *graph;
  return c;
}

bool under_root(const fs::path& path, const fs::path& root) {
  fs::path cp = resolved(path), cr = resolved(root);
  for (const auto& p : {cp, path})
    for (const auto& r : {cr, root})
      if (starts_with_components(p, r)) return true;
  return false;
}

std::shared_ptr<graph_keeper::StoreState> fresh_store_state(const fs::path& graph, bool canonical,
                                                            std::chrono::seconds lock_timeout,
                                                            const std::optional<fs::path>& events) {
  auto st = std::make_shared<graph_keeper::StoreState>();
  st->graph = graph;
  st->canonical = canonical;
  st->lock_timeout = lock_timeout;
  st->events = events;
  st->gate.window_started = st->mono();
  st->gate.window_started_ms = time_text::unix_ms_or_zero(time_text::now());
  return st;
}

Json exec_reply(const ExecConfig& config, std::string_view input) {
  if (input.size() > kRequestCap)
    return graph_keeper::err_reply(0, "malformed_frame", fmt::format("request of {} bytes exceeds the cap", input.size()));
  std::optional<Json> request = json_text::parse(input);
  if (request && request->is_object()) {
    const Json& m = (*request)["method"];
    if (m.is_string() && guarded_method(m.get_ref<const std::string&>()))
      if (auto refusal = sandbox_refusal(config)) {
        const Json& id = (*request)["id"];
        std::uint64_t echoed = id.is_number_unsigned() ? id.get<std::uint64_t>() : 0;
        return graph_keeper::err_reply(echoed, "invalid", *refusal);
      }
  }
  auto st = fresh_store_state(config.graph, config.canonical, config.lock_timeout,
                              config.events ? std::optional<fs::path>(*config.events) : std::nullopt);
  if (request) return graph_keeper::handle_parsed(*st, *request);
  return graph_keeper::handle_request(*st, input);
}

Result<void, std::string> run_exec(const ExecConfig& config) {
  std::string input;
  char buf[65536];
  std::size_t total = 0;
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("cannot read request from stdin: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // Past the cap only the count matters.
    if (input.size() <= kRequestCap) input.append(buf, static_cast<std::size_t>(n));
  }
  auto started = std::chrono::steady_clock::now();
  Json reply = total > kRequestCap
                   ? graph_keeper::err_reply(0, "malformed_frame", fmt::format("request of {} bytes exceeds the cap", total))
                   : exec_reply(config, input);
  std::string text;
  try {
    graph_keeper::append_reply_text(text, reply);
  } catch (...) {
    text = R"({"id":0,"ok":false,"error":{"kind":"internal","message":"reply serialization failed"}})";
  }
  std::optional<Json> parsed_request = total > kRequestCap ? std::nullopt : json_text::parse(input);
  append_log(parsed_request ? &*parsed_request : nullptr, reply, text.size(), started);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>()) return {};
  return Err(std::string("store request failed (see reply on stdout)"));
}

Json keeper_scan_in(const fs::path& proc_root, const fs::path& graph) {
  Json keepers = Json::array();
  fs::path want = resolved(graph);
  std::vector<std::int32_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc_root, ec)) {
    auto pid = text::parse_decimal<std::uint32_t>(e.path().filename().string(), {.plus = false});
    if (pid && *pid <= static_cast<std::uint32_t>(INT32_MAX)) pids.push_back(static_cast<std::int32_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  for (std::int32_t pid : pids) {
    fs::path dir = proc_root / std::to_string(pid);
    auto cmdline = safe_read::read_regular(dir / "cmdline", 1 << 20);
    if (!cmdline) continue;
    std::vector<std::string> words;
    for (std::size_t at = 0; at < cmdline->size();) {
      std::size_t end = cmdline->find('\0', at);
      if (end == std::string::npos) end = cmdline->size();
      words.emplace_back(cmdline->substr(at, end - at));
      at = end + 1;
    }
    if (std::find(words.begin(), words.end(), "--store-keeper") == words.end()) continue;
    auto g = std::find(words.begin(), words.end(), "--graph");
    if (g == words.end() || g + 1 == words.end()) continue;
    if (resolved(*(g + 1)) != want) continue;
    auto statm = safe_read::read_regular(dir / "statm", 4096);
    if (!statm) continue;
    auto fields = text::trim(*statm);
    auto sp = fields.find(' ');
    if (sp == std::string_view::npos) continue;
    auto rest = fields.substr(sp + 1);
    auto rss_pages = text::parse_decimal<std::int64_t>(rest.substr(0, rest.find(' ')), {.plus = false});
    if (!rss_pages) continue;
    Json k = Json::object();
    k["pid"] = pid;
    k["rss_kb"] = *rss_pages * (::sysconf(_SC_PAGESIZE) / 1024);
    keepers.push_back(std::move(k));
  }
  Json out = Json::object();
  out["keepers"] = std::move(keepers);
  return out;
}

Json handle_keeper_scan(graph_keeper::StoreState& st) { return keeper_scan_in("/proc", st.graph); }

}  // namespace jiv::store_exec
