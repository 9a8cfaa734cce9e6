#include "backlog/advance/pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "backlog/advance_base/claim_observation.h"
#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/dispatch/dispatch.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_config.h"
#include "graph/model/settings.h"
#include "os/env/env.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::advance_pass {

namespace fs = std::filesystem;
using advance::AdvanceResult;
using advance::Json;

namespace {

const std::string* text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> trimmed_nonempty(const std::string* s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s, text::Blanks::Unicode));
  if (t.empty()) return std::nullopt;
  return t;
}

// Appends one line to `path` in one write, creating it and its directories for this user alone.
void append_line(const fs::path& path, const std::string& line) {
  std::error_code ec;
  if (path.has_parent_path()) private_mode::create_private_directories(path.parent_path(), ec);
  auto fd = safe_read::open_regular_append(path, 0600);
  if (!fd) return;
  std::string whole = line + "\n";
  (void)!::write(*fd, whole.data(), whole.size());
  ::close(*fd);
}

struct Context {
  const AdvanceOptions& opts;
  std::string rank;
  std::optional<fs::path> events_path;
};

struct Skip {
  std::string reason;
  std::optional<std::string> node_id = {}, detail = {}, provider = {};
  std::optional<double> retry_at = {};
  std::optional<std::int32_t> exit_code = {};
};

AdvanceResult skipped(const Context& ctx, Skip s) {
  Json data{{"reason", s.reason}, {"rank", ctx.rank}};
  if (ctx.opts.closed) data["closed_node_id"] = *ctx.opts.closed;
  if (s.node_id) data["node_id"] = *s.node_id;
  if (s.provider) data["provider"] = *s.provider;
  if (s.retry_at) data["retry_at"] = *s.retry_at;
  if (s.exit_code) data["exit_code"] = *s.exit_code;
  if (s.detail) data["detail"] = advance::first_chars(*s.detail, 200);
  advance::advance_emit("advance_skipped", data, ctx.events_path);
  std::string detail = "node=" + s.node_id.value_or("-") + " reason=" + s.reason;
  if (s.detail) detail += " detail=" + *s.detail;
  write_tick(false, s.reason, detail, ctx.opts.closed);
  AdvanceResult r = AdvanceResult::make("skipped", "advance_skipped", s.reason, s.node_id);
  r.detail = s.detail;
  r.exit_code = s.exit_code;
  return r;
}

AdvanceResult failed(const Context& ctx, const std::string& node_id, const std::string& error) {
  Json data{{"node_id", node_id}, {"error", advance::first_chars(error, 400)}, {"rank", ctx.rank}};
  if (ctx.opts.closed) data["closed_node_id"] = *ctx.opts.closed;
  advance::advance_emit("advance_failed", data, ctx.events_path);
  write_tick(false, std::string("spawn-failed"), "node=" + node_id + " error=" + error, ctx.opts.closed);
  AdvanceResult r = AdvanceResult::make("failed", "advance_failed", std::string("spawn-failed"), node_id);
  r.detail = error;
  return r;
}

}  // namespace

std::optional<fs::path> nudge_path() {
  auto home = env::var("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / ".jiv" / "state" / "active-backlog-nudge";
}

void touch_nudge() {
  auto path = nudge_path();
  if (!path) return;
  std::error_code ec;
  private_mode::create_private_directories(path->parent_path(), ec);
  auto fd = safe_read::open_regular_append(*path, 0600);
  if (!fd) return;
  // Opening for append leaves the time as it was; the drive wakes on a changed time.
  (void)::futimens(*fd, nullptr);
  ::close(*fd);
}

void write_tick(bool acted, const std::optional<std::string>& skip_reason, const std::string& detail,
                const std::optional<std::string>& closed) {
  std::optional<fs::path> path;
  if (auto p = env::nonempty("JIV_EVENTS_PATH"))
    path = fs::path(*p);
  else if (auto state = settings::state_dir())
    path = *state / "events.jsonl";
  if (!path) return;
  std::string scheduler = "session";
  if (auto s = env::var("JIV_CONTROL_PLANE_SCHEDULER"); s && text::valid_utf8(*s)) {
    std::string t(text::trim(*s, text::Blanks::Unicode));
    if (!t.empty()) scheduler = t;
  }
  std::string full = "closed=" + closed.value_or("-");
  if (!detail.empty()) full += " " + detail;
  Json line{{"ts", time_text::rfc3339_seconds(time_text::now())},
            {"type", "control_plane_tick"},
            {"source", "daemon"},
            {"data",
             Json{{"arm", "auto_continue"},
                  {"scheduler", scheduler},
                  {"acted", acted ? 1 : 0},
                  {"interval_s", 1800},
                  {"skip_reason", skip_reason ? Json(*skip_reason) : Json(nullptr)},
                  {"detail", advance::first_chars(full, 4000)}}}};
  std::string text;
  try {
    text = json_text::compact_dumps(line);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  append_line(*path, text);
}

AdvanceResult advance(const AdvanceOptions& opts) {
  Context ctx{opts, "", opts.events_path};
  if (!ctx.events_path && opts.root) ctx.events_path = advance::advance_events_path(opts.root);
  auto [enabled, rank] = advance::auto_continue_resolve(opts.root);
  ctx.rank = rank;
  if (!enabled) return skipped(ctx, {"disabled"});

  if (auto key = advance::walker_key()) {
    auto state = claims::status(*key, std::nullopt).first;
    if (state == claims::ClaimState::Live || state == claims::ClaimState::Suspect)
      return skipped(ctx, {"walker-live"});
  }

  auto next = advance::next_node(opts.project);
  if (!next) {
    const std::string& err = next.error();
    return skipped(ctx, {err.find("unmeasured") != std::string::npos ? "select-unmeasured" : "next-error", {}, err});
  }
  if (next->is_null()) return skipped(ctx, {"no-work"});
  const Json& node = *next;
  const std::string* id = text_of(node, "id");
  if (!id) return skipped(ctx, {"no-work"});
  const std::string node_id = *id;
  std::optional<std::string> cwd;
  if (const std::string* c = text_of(node, "_resolved_cwd"))
    cwd = *c;
  else if (const std::string* c2 = text_of(node, "cwd"))
    cwd = *c2;
  std::optional<fs::path> cwd_path = cwd ? std::optional<fs::path>(fs::path(*cwd)) : std::nullopt;

  if (auto refused = advance::node_dispatch_block_reason(node_id, cwd_path, std::nullopt, std::nullopt, std::nullopt))
    return skipped(ctx, {*refused, node_id});

  std::optional<std::string> route_provider = trimmed_nonempty(opts.provider ? &*opts.provider : nullptr);
  if (!route_provider) route_provider = trimmed_nonempty(text_of(node, "provider"));
  if (!route_provider) {
    auto v = agents_config::config_lookup(cwd_path.value_or(fs::path(".")), {"providers", "active"});
    if (v && v->as_string()) route_provider = trimmed_nonempty(v->as_string());
  }
  const bool pinned = quota_route::launch_is_pinned(node, opts.provider, opts.model, cwd_path);
  const std::string* priority = text_of(node, "priority");
  auto route = quota_route::select_autonomous_route(route_provider.value_or(""),
                                                    priority ? std::optional<std::string>(*priority) : std::nullopt,
                                                    pinned, cwd_path, node_id, quota_route::now_secs());
  if (route.action == "defer") {
    Skip s{"quota-deferred", node_id};
    s.retry_at = route.until;
    s.provider = route.provider;
    return skipped(ctx, s);
  }
  const bool cutover = route.action == "cutover";

  const std::string key = "dispatch:" + node_id;
  const std::string holder = "advance:" + std::to_string(::getpid());
  claims::AcquireOpts aopts;
  aopts.ttl_ms = 180000;
  aopts.reason = "auto-continue dispatch for " + node_id;
  auto outcome = claims::acquire_with_session_witness(key, holder, aopts, nullptr);
  if (std::holds_alternative<claims::HeldByOther>(outcome.value)) return skipped(ctx, {"already-claimed", node_id});
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value))
    return skipped(ctx, {"claim-error", node_id, e->message});

  std::optional<std::string> hint;
  if (cutover)
    hint = route.cli;
  else if (opts.provider)
    hint = opts.provider;
  else if (const std::string* p = text_of(node, "provider"))
    hint = *p;

  auto brief = autobrief::resolve_dispatch_brief(node);
  advance_dispatch::SpawnRequest req;
  req.node_id = node_id;
  req.cwd = cwd.value_or(".");
  if (node.contains("slug")) {
    if (const std::string* s = text_of(node, "slug")) req.title = *s;
  } else if (const std::string* t = text_of(node, "title")) {
    req.title = *t;
  }
  req.node = node;
  req.model = advance_dispatch::node_model(node, opts.model, hint);
  req.provider_hint = hint;
  if (cutover) req.target_harness = route.cli;
  if (const std::string* v = text_of(node, "dispatch_verb")) req.verb = *v;
  req.brief = brief.text;
  req.claim_key = key;
  req.claim_holder = holder;
  req.caller = "advance";
  req.source = opts.source;
  req.events_path = ctx.events_path;
  auto spawned = advance_dispatch::spawn_worker(req);
  if (!spawned) {
    advance::safe_release(key, holder);
    const auto& f = spawned.error();
    if (std::holds_alternative<advance::RetryClaimed>(f.retry)) return skipped(ctx, {"already-claimed", node_id, f.message});
    if (auto g = f.gate_refusal()) {
      Skip s{g->kind, node_id, g->detail};
      s.retry_at = g->retry_at;
      s.exit_code = g->exit_code;
      return skipped(ctx, s);
    }
    return failed(ctx, node_id, f.message);
  }

  const Json& receipt = spawned->receipt;
  auto member = [&](const char* k) -> const Json* {
    if (!receipt.is_object()) return nullptr;
    auto it = receipt.find(k);
    return it == receipt.end() ? nullptr : &*it;
  };
  if (cutover && route.destination) {
    advance::advance_emit("dispatch_failover",
                          Json{{"node_id", node_id},
                               {"from", route.provider},
                               {"to", *route.destination},
                               {"harness_to", route.cli.value_or("")},
                               // The route names no window.
                               {"window", ""},
                               {"reason", route.reason}},
                          ctx.events_path);
  }
  // The launch record keeps the spawn's note lines under `note`; a receipt may carry either.
  const Json* notes = member("notes");
  if (!notes) notes = member("note");
  const Json* agent_name = member("agent_name");
  const Json* verb = member("verb");
  const Json* verb_source = member("verb_source");
  Json data{{"node_id", node_id},
            {"short_id", spawned->short_id},
            {"agent_name", agent_name ? *agent_name : Json(nullptr)},
            {"verb", verb ? *verb : Json("builtin")},
            {"verb_source", verb_source ? *verb_source : Json("field-absent")},
            {"brief", brief.label},
            {"rank", ctx.rank},
            {"notes", notes ? *notes : Json::array()}};
  if (opts.closed) data["closed_node_id"] = *opts.closed;
  advance::advance_emit("advance_dispatched", data, ctx.events_path);
  if (opts.verbose) {
    std::string vt = verb && verb->is_string() ? verb->get<std::string>() : "builtin";
    std::string vs = verb_source && verb_source->is_string() ? verb_source->get<std::string>() : "field-absent";
    std::fprintf(stderr, "advance: dispatched %s -> target worker %s (verb=%s source=%s brief=%s)\n", node_id.c_str(),
                 spawned->short_id.c_str(), vt.c_str(), vs.c_str(), brief.label.c_str());
  }
  std::string detail = "node=" + node_id + " worker=" + spawned->short_id;
  if (const Json* k = member("kingless"); k && k->is_boolean() && k->get<bool>()) detail += " kingless";
  write_tick(true, std::nullopt, detail, opts.closed);
  touch_nudge();
  AdvanceResult r = AdvanceResult::make("dispatched", "advance_dispatched", std::nullopt, node_id);
  r.short_id = spawned->short_id;
  if (const Json* s = member("substrate"); s && s->is_string()) r.substrate = s->get<std::string>();
  if (notes && notes->is_array())
    for (const auto& n : *notes)
      if (n.is_string()) r.notes.push_back(n.get<std::string>());
  return r;
}

}  // namespace jiv::backlog::advance_pass
