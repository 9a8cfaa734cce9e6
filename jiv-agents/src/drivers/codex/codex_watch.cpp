/*
 * Reduces loop-check rows to one idle watch per session, then picks the watch that applies to one
 * harness session. The first step drops rows lacking a member it needs and keeps the newest per
 * session; the second takes that list together with the rows, since later rows can end a watch.
 * Expiry is tested in the second step, so the list may still hold watches that have run out.
 */
#include "drivers/codex/codex_watch.h"

#include <map>

#include "base/text/text.h"

namespace jiv::codex_watch {

namespace {

using watch_expiry::data_int64;
using watch_expiry::data_text;

bool known_harness(const std::string& h) {
  return h == "pi" || h == "agy" || h == "codex" || h == "claude" || h == "gemini" || h == "opencode";
}

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

}  // namespace

std::vector<SettleWatch> settle_watches(const std::vector<watch_expiry::Evidence>& rows) {
  std::map<std::string, SettleWatch> kept;
  for (const auto& r : rows) {
    if (r.type != "loop_check_watch_idle" || !r.session_id) continue;
    auto harness = data_text(r.data, "harness");
    if (!harness || !known_harness(*harness)) continue;
    std::optional<std::string> thread;
    if (*harness == "codex") {
      thread = data_text(r.data, "codex_thread_id");
      if (!thread || blank(*thread)) continue;
    }
    auto expires = data_int64(r.data, "expires_at_ms");
    if (!expires) continue;
    SettleWatch w;
    w.harness = std::move(*harness);
    w.codex_thread_id = std::move(thread);
    w.expires_at_ms = *expires;
    w.pr = data_int64(r.data, "pr");
    w.node = data_text(r.data, "node").value_or("");
    w.blocker = data_text(r.data, "blocker").value_or("unknown");
    w.task_id = data_text(r.data, "task_id");
    // A blank reason is stored as none, whereas an empty task_id is kept as it stands.
    if (auto reason = data_text(r.data, "reason"); reason && !blank(*reason)) w.reason = std::move(reason);
    w.cwd = data_text(r.data, "cwd").value_or("");
    w.session_id = *r.session_id;
    w.event_id = r.event_id;
    w.event_line = r.index;
    w.event_ms = r.time_ms;
    auto it = kept.find(w.session_id);
    if (it == kept.end()) {
      kept.emplace(w.session_id, std::move(w));
    } else if (w.event_ms > it->second.event_ms ||
               (w.event_ms == it->second.event_ms && w.event_line > it->second.event_line)) {
      it->second = std::move(w);
    }
  }
  std::vector<SettleWatch> out;
  out.reserve(kept.size());
  for (auto& [_, w] : kept) out.push_back(std::move(w));
  return out;
}

std::optional<SettleWatch> watch_for_row(const std::vector<SettleWatch>& watches, std::string_view harness_session_id,
                                         std::int64_t now_ms, const std::vector<watch_expiry::Evidence>& rows) {
  for (const auto& w : watches) {
    bool names_row = w.session_id == harness_session_id || (w.codex_thread_id && *w.codex_thread_id == harness_session_id);
    if (!names_row || w.expires_at_ms <= now_ms) continue;
    // The mark carries the watch's own session id, even when the match came through the thread id.
    if (!watch_expiry::is_current_watch(watch_expiry::WatchMark{w.session_id, w.event_ms, w.event_line}, rows)) continue;
    return w;
  }
  return std::nullopt;
}

}  // namespace jiv::codex_watch
