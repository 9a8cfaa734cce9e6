/*
 * Launches workers for backlog nodes and answers which model and which harness a node should use.
 * spawn_worker translates a request into spawn inputs, has them resolved, then launches the
 * result, turning every error on the way into a SpawnFailure. node_model and launch_harness_axis
 * are separate lookups that return nothing when they find no answer; the first may run a child
 * process and the second may read the config of the current directory.
 */
#include "backlog/dispatch/dispatch.h"

#include <chrono>
#include <system_error>

#include "backlog/advance_base/lookups.h"
#include "backlog/dispatch/dispatch_cfg.h"
#include "backlog/dispatch/internal/process_state.h"
#include "backlog/dispatch/spawn.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::backlog {

namespace advance_dispatch {

namespace internal {
// One instance serves the whole process, created on first use. It is returned by reference, so a
// function set here stays in force until it is reset.
TestSeams& test_seams() {
  static TestSeams seams;
  return seams;
}
}  // namespace internal

namespace {

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// The pointer leads into node and is valid only while that string stays in place. Null means
// missing or not a string; a blank string is still returned.
const std::string* node_text(const Json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool known_harness(std::string_view name) {
  for (std::string_view h : {"claude", "codex", "gemini", "agy", "opencode", "pi", "cursor-agent", "grok", "zcode",
                             "jivane"})
    if (name == h) return true;
  return false;
}

}  // namespace

Result<Spawned, advance::SpawnFailure> spawn_worker(const SpawnRequest& request) {
  // A test's replacement takes over completely: nothing is resolved, claimed or launched.
  if (auto& seam = internal::test_seams().spawn) return seam(request);
  SpawnInputs in;
  // Some names change on the way: title becomes slug, provider_hint the harness axis, and
  // target_harness the lane harness.
  in.id = request.node_id;
  in.cwd = request.cwd;
  in.slug = request.title;
  in.node = request.node;
  in.model = request.model;
  in.harness_axis = request.provider_hint;
  in.lane_harness = request.target_harness;
  in.verb = request.verb;
  in.brief = request.brief;
  in.source = request.source;
  auto args = resolve_node_spawn_inner(in);
  if (!args) {
    advance::SpawnFailure f;
    f.message = std::move(args).error();
    return Err(std::move(f));
  }
  ClaimHandle claim;
  // Without a key the holder is ignored and the launch gets an empty claim.
  if (!request.claim_key.empty()) claim = std::make_pair(request.claim_key, request.claim_holder);
  auto launched = launch_resolved(request.node_id, request.node, std::move(*args), claim, request.caller,
                                  request.source, request.events_path);
  if (!launched) {
    if (auto* refusal = std::get_if<Refusal>(&launched.error())) {
      // A guard's refusal reads as a node someone else has: retry once it is free.
      advance::SpawnFailure f;
      f.message = refusal->reason;
      f.retry = advance::RetryClaimed{};
      return Err(std::move(f));
    }
    // Any other launch error already is a SpawnFailure and keeps its own retry advice.
    return Err(std::get<advance::SpawnFailure>(std::move(launched).error()));
  }
  return Spawned{std::move(launched->short_id), std::move(launched->record)};
}

std::optional<std::string> node_model(const Json& node, const std::optional<std::string>& explicit_model,
                                      const std::optional<std::string>& provider, bool difficulty) {
  if (explicit_model && !blank(*explicit_model)) return explicit_model;
  const std::string* pinned = node_text(node, "model");
  if (pinned && !blank(*pinned)) return *pinned;
  // From here on both the explicit and the pinned model are absent or blank. Difficulty is passed
  // along only when the caller asked for it.
  const std::string* diff = difficulty ? node_text(node, "difficulty") : nullptr;
  Json request{{"mode", "dispatch_model"},
               {"explicit", explicit_model ? Json(*explicit_model) : Json(nullptr)},
               {"task_model", pinned ? Json(*pinned) : Json(nullptr)},
               {"task_difficulty", diff ? Json(*diff) : Json(nullptr)},
               {"plan_model", nullptr},
               {"plan_difficulty", nullptr},
               {"provider", provider ? *provider : std::string("claude")}};
  // Used when the child cannot be run or exits with an error. It hands back what the caller or
  // node gave, unchanged.
  auto fallback = [&]() -> std::optional<std::string> {
    if (explicit_model) return explicit_model;
    if (pinned) return *pinned;
    return std::nullopt;
  };
  auto program = advance::own_program();
  if (!program) return fallback();
  // The program runs itself with route-slot, giving the request as JSON on its input, under the
  // route_slot bound.
  auto run = advance::bounded_command_input(*program, {"route-slot"}, advance::child_bounds().route_slot,
                                            json_text::compact_dumps(request));
  if (!run || run->code != 0) return fallback();
  auto answer = json_text::parse(text::trim(run->out));
  if (answer && answer->is_object()) {
    // A missing, non-string or empty model counts as no answer.
    auto m = answer->find("model");
    if (m != answer->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) return m->get<std::string>();
  }
  if (pinned) return *pinned;
  return std::nullopt;
}

// A harness name is returned at once without reading any config; other values are matched exactly
// against account record ids. An axis "work" whose record has cli "codex" gives "codex".
std::optional<std::string> launch_harness_axis(const std::string& axis) {
  if (blank(axis)) return std::nullopt;
  if (known_harness(axis)) return axis;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto records = agents_config::config_lookup(here, {"accounts", "records"});
  if (!records || !records->is_array()) return std::nullopt;
  for (const auto& rec : *records->as_array()) {
    if (!rec.is_table()) continue;
    const auto* id = rec.get("id");
    if (!id || !id->as_string() || *id->as_string() != axis) continue;
    // The first record of the id decides, whatever its cli says.
    const auto* cli = rec.get("cli");
    if (cli && cli->as_string() && known_harness(*cli->as_string())) return *cli->as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace advance_dispatch

}  // namespace jiv::backlog
