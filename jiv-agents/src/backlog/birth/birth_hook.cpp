/*
 * Decides whether a newly created backlog node deserves an offer to run /think, and records the
 * decision in the event journal without starting anything. run_birth_hook turns command-line
 * arguments into a call to on_node_born, which asks think_spawn_resolve whether offers are
 * enabled, loads the stored row, applies the skip rules and then emits either a skip or an offer.
 * Settings come from the candidate config documents, with an environment override for the switch
 * and the journal path. The outcome goes to stdout as one JSON line, while messages for people go
 * to stderr.
 */
#include "backlog/birth/birth_hook.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::backlog::birth {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// `git config` answers at once; one that does not has hung.
constexpr std::uint64_t kGitLimitSecs = 10;
constexpr std::size_t kGitOutputCap = 64u << 10;
constexpr const char* kUsage = "usage: birth-hook --graph <path> --node-id <id> [--events-path <journal>]";

std::string_view hook_trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pointer refers to text inside the row, so it must not be used after the row changes or goes
// away. It is null for a row that is no object and for a missing or non-text value.
const std::string* hook_str(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Text made up only of blanks counts as not filled.
bool filled(const Json& row, std::string_view key) {
  const std::string* v = hook_str(row, key);
  return v && !hook_trim(*v).empty();
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The first document containing the whole path wins, and a document lacking any part of it is
// passed over. Type checks are left to the callers, so a value of the wrong type in an earlier
// document still hides a good one in a later document.
std::optional<Json> config_flag(const std::vector<std::string>& path) {
  for (const Json& doc : settings::config_candidates()) {
    const Json* at = &doc;
    for (const auto& key : path) {
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      auto it = at->find(key);
      if (it == at->end()) {
        at = nullptr;
        break;
      }
      at = &*it;
    }
    if (at) return *at;
  }
  return std::nullopt;
}

// Case and surrounding blanks are ignored, so " Yes " is true; unlisted text, such as "2", is
// false.
bool truthy(std::string_view text) {
  const std::string t = ascii_case(hook_trim(text), false);
  return t == "1" || t == "yes" || t == "true" || t == "on";
}

// JIV_EVENTS_PATH, when not empty, overrides the directory passed in.
fs::path events_path(const std::optional<fs::path>& dir) {
  if (auto set = env::nonempty("JIV_EVENTS_PATH")) return *set;
  return dir.value_or(".") / ".jiv" / "events.jsonl";
}

// The configured name comes first, then git's user.name as seen from dir, and finally "you", so
// the caller has a name to print even when git fails or times out.
std::string display_name(const fs::path& dir) {
  if (auto name = config_flag({"user", "name"}); name && name->is_string() && !hook_trim(name->get<std::string>()).empty())
    return name->get<std::string>();
  bounded_cmd::Command cmd("git", {"config", "user.name"});
  cmd.cwd = dir;
  cmd.keep_cap = kGitOutputCap;
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitLimitSecs);
  if (ran && ran->success()) {
    std::string out(hook_trim(text::utf8_lossy(ran->out)));
    if (!out.empty()) return out;
  }
  return "you";
}

// A failed write only produces a warning; the caller still returns its result. The length is
// passed to the format because a string_view need not end in a null byte.
void emit(std::string_view type, const Json& data, const fs::path& journal) {
  auto done = events::EventEmitter(journal, "backlog").emit_fields(type, data);
  if (!done)
    std::fprintf(stderr, "spawn_think: WARNING: event emit failed (%.*s): %s\n", static_cast<int>(type.size()),
                 type.data(), done.error().message().c_str());
}

// The second value names the rule that decided and is recorded in the events as "rank". Autonomy
// set to false beats everything, including the environment. Once JIV_THINK_SPAWN is set to valid
// UTF-8 it decides alone, so "maybe" means off and does not fall through to the config. With
// nothing set, offers are off.
std::pair<bool, std::string> think_spawn_resolve() {
  if (auto autonomy = config_flag({"autonomy", "enabled"}); autonomy && autonomy->is_boolean() && !autonomy->get<bool>())
    return {false, "autonomy"};
  if (auto v = env::var("JIV_THINK_SPAWN"); v && text::valid_utf8(*v)) return {truthy(*v), "env"};
  if (auto enabled = config_flag({"think_spawn", "enabled"}); enabled && enabled->is_boolean())
    return {enabled->get<bool>(), "config"};
  return {false, "default"};
}

std::optional<ThinkSpawnResult> on_node_born(const fs::path& graph_path, const Json& node_in,
                                             const std::optional<fs::path>& events_path_in) {
  const std::string* id_ref = hook_str(node_in, "id");
  const std::string id = id_ref ? *id_ref : std::string();
  const auto [enabled, rank] = think_spawn_resolve();
  // Nothing is written to the journal in this case, unlike the skips further down.
  if (id.empty() || !enabled) return std::nullopt;
  Json node = node_in;
  // The stored row replaces the one passed in, which may carry little more than an id. If the
  // graph cannot be read or has no such row, the passed one is used; with only an id it is then
  // skipped as "no-origin".
  if (auto rows = graph_store::read_rows(graph_path))
    for (const Json& r : *rows)
      if (const std::string* rid = hook_str(r, "id"); rid && *rid == id) {
        node = r;
        break;
      }
  const fs::path journal = events_path_in ? *events_path_in : events_path(fs::path("."));

  // The first matching rule gives the reason, so an imported node reports "bulk-intake" even if it
  // also lacks an origin session.
  std::optional<std::string> reason, detail;
  if (filled(node, "roadmap_id") || filled(node, "vision_path")) {
    reason = "bulk-intake";
  } else if (!filled(node, "source_session_id")) {
    reason = "no-origin";
  } else {
    const std::string* t = hook_str(node, "type");
    const std::string* s = hook_str(node, "size");
    const std::string type = t ? ascii_case(hook_trim(*t), false) : std::string();
    const std::string size = s ? ascii_case(hook_trim(*s), true) : std::string();
    // Both values were trimmed and case-folded above, so "Bug" and "s" match too. A bug without a
    // size gives the detail "type=bug size=?".
    if (type == "bug" || size == "S") {
      reason = "not-design-warranting";
      detail = fmt::format("type={} size={}", type.empty() ? "?" : type, size.empty() ? "?" : size);
    } else if (auto cap = config_flag({"think_spawn", "max_per_run"}); cap && cap->is_number_integer() && *cap == 0) {
      reason = "cap-exceeded";
      detail = "max_per_run=0";
    }
  }
  // The detail and the rank go into the event only; the returned result carries neither.
  if (reason) {
    Json data = Json::object();
    data["reason"] = *reason;
    data["trigger"] = "birth";
    data["rank"] = rank;
    data["node_id"] = id;
    if (detail) data["detail"] = *detail;
    emit("think_skipped", data, journal);
    ThinkSpawnResult r;
    r.kind = "skipped";
    r.event = "think_skipped";
    r.reason = reason;
    r.node_id = id;
    return r;
  }

  const std::string presence = classify_presence();
  const std::string* harness = hook_str(node, "source_harness");
  // The dereference relies on the "no-origin" rule above, which has already returned for a node
  // without a filled session id.
  const std::string session(hook_trim(*hook_str(node, "source_session_id")));
  const std::string* cwd = hook_str(node, "source_cwd");
  const auto [transcript, found] =
      resolve_transcript(harness ? *harness : std::string(), session, cwd && !cwd->empty());
  const std::string offer = found ? fmt::format("/think {}  # origin transcript: {}", id, transcript->string())
                                  : fmt::format("/think {}", id);
  // Printed to stderr so that stdout holds nothing but the JSON line for the calling program.
  std::fprintf(stderr, "spawn_think: OFFER PENDING (nothing spawned). Ask %s whether to run `%s` now, or skip.\n",
               display_name(".").c_str(), offer.c_str());
  Json data = Json::object();
  data["node_id"] = id;
  data["trigger"] = "birth";
  data["presence"] = presence;
  data["resolved"] = found;
  data["offer_line"] = offer;
  data["rank"] = rank;
  emit("think_offered", data, journal);
  ThinkSpawnResult r;
  r.kind = "offered";
  r.event = "think_offered";
  r.node_id = id;
  r.presence = presence;
  r.resolved = found;
  r.offer_line = offer;
  return r;
}

int run_birth_hook(const std::vector<std::string>& args) {
  std::optional<std::string> graph, events;
  std::string node_id;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--graph" || a == "--events-path" || a == "--node-id") {
      // A flag at the end of the arguments has no value and counts as not given, so the checks
      // after the loop report it. A value is taken as it stands: in "--graph --node-id x" the
      // graph becomes "--node-id" and x is rejected as unknown. A repeated flag keeps its last
      // value.
      const bool has = i + 1 < args.size();
      if (a == "--node-id")
        node_id = has ? args[i + 1] : std::string();
      else if (a == "--graph")
        graph = has ? std::optional<std::string>(args[i + 1]) : std::nullopt;
      else
        events = has ? std::optional<std::string>(args[i + 1]) : std::nullopt;
      ++i;
      continue;
    }
    std::fprintf(stderr, "birth-hook: unknown argument %s\n%s\n", a.c_str(), kUsage);
    return 2;
  }
  if (!graph) {
    std::fprintf(stderr, "birth-hook: --graph <path> is required\n%s\n", kUsage);
    return 2;
  }
  if (node_id.empty()) {
    std::fprintf(stderr, "birth-hook: --node-id <id> is required\n%s\n", kUsage);
    return 2;
  }
  Json row = Json::object();
  row["id"] = node_id;
  auto result = on_node_born(*graph, row, events ? std::optional<fs::path>(*events) : std::nullopt);
  // "null" is printed when offers are disabled, so the reader gets valid JSON in each case. A skip
  // or a disabled hook still exits with 0; status 2 is kept for wrong arguments.
  std::string line = "null";
  if (result) {
    Json out = Json::object();
    out["kind"] = result->kind;
    out["event"] = opt_text(result->event);
    out["reason"] = opt_text(result->reason);
    out["node_id"] = opt_text(result->node_id);
    out["presence"] = opt_text(result->presence);
    // Stays null for a skipped node, which keeps "not looked up" apart from a transcript that was
    // not found.
    out["resolved"] = result->resolved ? Json(*result->resolved) : Json(nullptr);
    out["offer_line"] = opt_text(result->offer_line);
    line = out.dump();
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::backlog::birth
