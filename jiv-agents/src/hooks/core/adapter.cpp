/*
 * Maps a harness's JSON payload to a HookEvent, with empty text standing for what is absent or of
 * the wrong type. The three-argument normalize picks the reader by harness name. The Claude reader
 * takes its fields from the payload alone, while the Codex reader, at Stop, also finds the
 * session's rollout file and takes the sandbox, approval, model and effort from its last turn
 * context.
 */
#include "hooks/core/adapter.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/codex/codex_store.h"
#include "hooks/core/payload.h"
#include "os/safe_read/safe_read.h"

namespace jiv::hook::adapter {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string effort_field(const Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("effort");
  if (it == payload.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) return str_field(*it, "level");
  return {};
}

// Harness and event are set after the dispatch, so an unknown harness such as "gemini" still
// yields a record carrying both names.
HookEvent normalize(std::string_view harness, std::string_view event, const Json& payload) {
  HookEvent e;
  if (harness == "codex")
    e = codex::normalize(event, payload);
  else if (harness == "claude")
    e = claude::normalize(event, payload);
  e.harness = std::string(harness);
  e.event = std::string(event);
  return e;
}

namespace claude {

HookEvent normalize(std::string_view event, const Json& payload) {
  HookEvent e;
  e.harness = "claude";
  e.event = std::string(event);
  e.tool_name = str_field(payload, "tool_name");
  e.message = str_field(payload, "message");
  // A question call may carry no message of its own; the first question's text then stands in, and
  // later questions are ignored.
  if (e.message.empty() && e.tool_name == "AskUserQuestion" && payload.is_object()) {
    auto ti = payload.find("tool_input");
    if (ti != payload.end() && ti->is_object()) {
      auto qs = ti->find("questions");
      if (qs != ti->end() && qs->is_array() && !qs->empty()) e.message = str_field((*qs)[0], "question");
    }
  }
  e.session_id = str_field(payload, "session_id");
  e.model = str_field(payload, "to_model");
  e.effort = effort_field(payload);
  return e;
}

}  // namespace claude

namespace codex {

namespace {

struct TurnContext {
  std::string model, effort, sandbox, approval;
};

// The payload's transcript path wins when it names a regular file. A missing path, a directory or
// a failed check (reported through `ec`, not thrown) leads to the lookup by session id.
std::optional<fs::path> rollout_for(const Json& payload, const std::string& session_id) {
  std::string tp = str_field(payload, "transcript_path");
  if (!tp.empty()) {
    std::error_code ec;
    if (fs::is_regular_file(tp, ec)) return fs::path(tp);
  }
  return codex_store::codex_rollout_path(std::nullopt, session_id);
}

// Scans forward and keeps overwriting `last`, so the newest context wins. Lines that do not parse
// are skipped, which lets the scan get past a line cut short.
std::optional<TurnContext> last_turn_context(const fs::path& rollout) {
  // Only the tail is read, from a seek: a long session's rollout costs no more
  // than a short one's.
  auto tail = safe_read::read_regular_tail(rollout, kRolloutTail);
  if (!tail) return std::nullopt;
  std::string text = text::utf8_lossy(*tail);
  std::optional<Json> last;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    // Without a final line feed, `pos` moves to size + 1 to end the loop. For "a\n" (size 2) the
    // scan sees "a", then an empty line at 2, then stops at 3.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A cheap test first: most lines are not turn contexts and need no parse.
    if (line.find("turn_context") == std::string_view::npos) continue;
    auto v = json_text::parse(line);
    if (!v || !v->is_object() || str_field(*v, "type") != "turn_context") continue;
    last = std::move(*v);
  }
  if (!last) return std::nullopt;
  auto p = last->find("payload");
  if (p == last->end()) return std::nullopt;
  TurnContext tc;
  tc.model = str_field(*p, "model");
  // The key's presence decides, not its value: an `effort` that is not a string gives empty text
  // rather than falling back to `model_reasoning_effort`.
  if (p->is_object() && p->contains("effort"))
    tc.effort = str_field(*p, "effort");
  else
    tc.effort = str_field(*p, "model_reasoning_effort");
  if (p->is_object()) {
    auto sp = p->find("sandbox_policy");
    if (sp != p->end()) {
      if (sp->is_object())
        tc.sandbox = str_field(*sp, "mode");
      else if (sp->is_string())
        tc.sandbox = sp->get<std::string>();
    }
  }
  tc.approval = str_field(*p, "approval_policy");
  return tc;
}

}  // namespace

HookEvent normalize(std::string_view event, const Json& payload) {
  HookEvent e;
  e.session_id = str_field(payload, "session_id");
  e.tool_name = str_field(payload, "tool_name");
  e.message = str_field(payload, "message");
  e.model = str_field(payload, "to_model");
  e.effort = effort_field(payload);
  if (event == "Stop" && !e.session_id.empty()) {
    if (auto rollout = rollout_for(payload, e.session_id)) {
      // Both halves are required, since a posture reads like "workspace-write:on-request". If
      // either is empty, the context's model and effort are dropped too.
      if (auto tc = last_turn_context(*rollout); tc && !tc->approval.empty() && !tc->sandbox.empty()) {
        e.posture = tc->sandbox + ":" + tc->approval;
        // Values the payload gave take precedence over the rollout's.
        if (e.model.empty()) e.model = tc->model;
        if (e.effort.empty()) e.effort = tc->effort;
      }
    }
  }
  e.harness = "codex";
  e.event = std::string(event);
  return e;
}

}  // namespace codex

}  // namespace jiv::hook::adapter
