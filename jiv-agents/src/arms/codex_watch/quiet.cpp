/*
 * Decides the next step for a worker whose transcript has gone quiet, without sending or storing
 * anything itself. tail reads the end of the transcript and read_tail_text condenses its JSON
 * lines into a Tail; action weighs that against the Episode and returns a nudge, a resume, an
 * escalation or nothing. marker and the text builders supply the wording, and encode and decode
 * turn an Episode into text and back. A rung counts as read only if its marker was given to tail,
 * so the marker in `pending` has to be passed there before action is called.
 */
#include "arms/codex_watch/quiet.h"

#include <chrono>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::codex_watch::quiet {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Accepts a JSON integer only if it fits T, with no wrap-around. The library keeps parsed
// non-negative numbers as unsigned and negative ones as signed, hence the two paths. For
// std::uint8_t, 255 passes, 256 fails the first and -1 the second; 1.0 is a float and is refused.
template <typename T>
std::optional<T> integer_at(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(v);
}

std::optional<std::int64_t> line_time(const Json& line) {
  auto it = line.find("timestamp");
  if (it == line.end() || !it->is_string()) return std::nullopt;
  auto t = time_text::parse_rfc3339(it->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

std::string type_of(const Json& j) {
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string encode(const Episode& e) {
  Json j = Json::object();
  j["activity"] = e.activity;
  j["read_stage"] = e.read_stage;
  j["pending"] = e.pending ? Json::array({e.pending->marker, e.pending->sent_at, e.pending->stage}) : Json(nullptr);
  j["escalated"] = e.escalated;
  j["recovered"] = e.recovered;
  j["recovery_reason"] = e.recovery_reason ? Json(*e.recovery_reason) : Json(nullptr);
  return j.dump();
}

// activity, read_stage and escalated are required; the other three may be absent and then keep the
// Episode's defaults. A null is accepted for pending and recovery_reason, but not for recovered.
// Unknown keys are ignored.
Result<Episode, std::string> decode(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err(std::string("episode is not valid JSON"));
  if (!j.is_object()) return Err(std::string("episode is not a JSON object"));
  Episode e;
  auto activity = integer_at<std::int64_t>(j, "activity");
  if (!activity) return Err(std::string("episode field `activity` is missing or not a signed 64-bit integer"));
  e.activity = *activity;
  auto stage = integer_at<std::uint8_t>(j, "read_stage");
  if (!stage) return Err(std::string("episode field `read_stage` is missing or not an unsigned 8-bit integer"));
  e.read_stage = *stage;
  auto esc = j.find("escalated");
  if (esc == j.end() || !esc->is_boolean()) return Err(std::string("episode field `escalated` is missing or not a boolean"));
  e.escalated = esc->get<bool>();
  if (auto p = j.find("pending"); p != j.end() && !p->is_null()) {
    if (!p->is_array() || p->size() != 3 || !(*p)[0].is_string())
      return Err(std::string("episode field `pending` is not [marker, sent_at, stage]"));
    // Wrapped in an object because integer_at looks up by key; this gives the array elements the
    // same range checks.
    Json holder = {{"t", (*p)[1]}, {"s", (*p)[2]}};
    auto sent = integer_at<std::int64_t>(holder, "t");
    auto st = integer_at<std::uint8_t>(holder, "s");
    if (!sent || !st) return Err(std::string("episode field `pending` is not [marker, sent_at, stage]"));
    e.pending = Pending{(*p)[0].get<std::string>(), *sent, *st};
  }
  if (auto r = j.find("recovered"); r != j.end()) {
    if (!r->is_boolean()) return Err(std::string("episode field `recovered` is not a boolean"));
    e.recovered = r->get<bool>();
  }
  if (auto r = j.find("recovery_reason"); r != j.end() && !r->is_null()) {
    if (!r->is_string()) return Err(std::string("episode field `recovery_reason` is not a string"));
    e.recovery_reason = r->get<std::string>();
  }
  return e;
}

std::optional<Tail> read_tail_text(std::string_view raw, bool partial_first,
                                   const std::optional<std::string>& pending_marker) {
  const std::string text = text::utf8_lossy(raw);
  std::string_view rest = text;
  // A cut at a byte count can leave half a line in front, so everything up to the first newline is
  // dropped. Without a newline nothing whole is left.
  if (partial_first) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  Tail t;
  bool started_with_time = false;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    // The delivered text itself comes back in the transcript: it proves the
    // rung was read and is not the worker doing anything.
    if (pending_marker && line.find(*pending_marker) != std::string_view::npos) {
      t.read = true;
      continue;
    }
    const std::string outer = type_of(j);
    auto payload = j.find("payload");
    // Some lines carry the event in `payload`, others are the event themselves; in the flat form
    // outer and inner are the same type.
    const Json& inner_obj = payload != j.end() && payload->is_object() ? *payload : j;
    const std::string inner = type_of(inner_obj);
    const auto when = line_time(j);
    if (inner == "task_started") {
      t.failed = false;
      if (when) {
        t.started_at = *when;
        started_with_time = true;
      }
    }
    if (inner == "task_complete") {
      auto err = inner_obj.find("error");
      t.failed = err != inner_obj.end() && !err->is_null();
    }
    const bool activity = outer == "user" || outer == "tool" || outer == "assistant" || outer == "response_item" ||
                          inner == "item_completed" || inner == "task_started" || inner == "task_complete";
    if (!activity) continue;
    // Later work clears a failed turn, so only a failure with no activity after it survives to the
    // end. task_complete is left out because it has just set the flag itself.
    if (inner != "task_complete") t.failed = false;
    if (when && *when > t.latest) t.latest = *when;
  }
  if (t.latest <= 0 && !started_with_time && !t.read && !t.failed) return std::nullopt;
  return t;
}

std::optional<Tail> tail(const fs::path& path, const std::optional<std::string>& pending_marker) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto bytes = safe_read::read_regular_tail(path, static_cast<std::size_t>(kTailBytes));
  if (!bytes) return std::nullopt;
  return read_tail_text(*bytes, size > kTailBytes, pending_marker);
}

Action action(Episode& e, const Tail& t, std::int64_t now, bool eligible, bool gone) {
  using K = Action::Kind;
  if (e.activity == 0) e.activity = t.started_at.value_or(0);
  // Newer activity begins a new episode at rung 0 and forgets pending, recovery and escalation.
  // Without it an escalated episode yields no further action, even when the worker is gone.
  if (t.latest > e.activity) {
    e.pending.reset();
    e.recovery_reason.reset();
    e.activity = t.latest;
    e.escalated = false;
    e.recovered = false;
    e.read_stage = 0;
  } else if (e.escalated) {
    return {};
  }
  // Once `recovered` is set, the condition that led to a resume escalates instead. action never
  // sets `recovered`, `pending` or a true `escalated`; that is left to the caller.
  if (gone) return {e.recovered ? K::Escalate : K::Resume, 0};
  if (e.pending) {
    if (!t.read) return {e.recovered ? K::Escalate : K::Resume, 0};
    e.read_stage = e.pending->stage;
    e.pending.reset();
  }
  // The steps above apply to ineligible workers too; `eligible` holds back only the nudges and the
  // escalation for quiet.
  if (!eligible) return {};
  if (e.activity == 0 && !t.failed) return {};
  if (t.failed && e.read_stage == 0) return {K::Nudge, 1};
  std::int64_t quiet = 0;
  // A difference that does not fit is clamped to the end matching its true sign, where wrapping
  // would turn a huge quiet time negative.
  if (__builtin_sub_overflow(now, e.activity, &quiet)) quiet = now < e.activity ? std::numeric_limits<std::int64_t>::min()
                                                                                 : std::numeric_limits<std::int64_t>::max();
  // Each threshold is tied to a rung, so none is skipped: however long the quiet, a worker at
  // read_stage 0 can get only the first nudge.
  if (quiet >= kEscalateQuietS && e.read_stage >= 2) return {K::Escalate, 0};
  if (quiet >= kSecondNudgeQuietS && e.read_stage == 1) return {K::Nudge, 2};
  if (quiet >= kFirstNudgeQuietS && e.read_stage == 0) return {K::Nudge, 1};
  return {};
}

// The activity time is part of the marker, so newer activity gives new markers: session s-1,
// activity 1000 and stage 1 give quiet-recovery:s-1:1000:1.
std::string marker(std::string_view session, std::int64_t activity, std::string_view stage) {
  return "quiet-recovery:" + std::string(session) + ":" + std::to_string(activity) + ":" + std::string(stage);
}

// Stage 2 wins over `failed`, and only its text uses `resume`. The mark at the end is what
// read_tail_text can later find in the transcript.
std::string nudge_text(std::uint8_t stage, bool failed, std::string_view node, std::string_view resume,
                       std::string_view mark) {
  const std::string n(node), m(mark);
  if (stage == 2)
    return "control: quiet 30 min on " + n + ". Continue or emit <help>. Exact harness resume: " + std::string(resume) +
           " [" + m + "]";
  if (failed) return "control: previous turn failed on " + n + ". Continue the assigned work or emit <help>. [" + m + "]";
  return "control: quiet 15 min on " + n + ", what blocks you? continue or emit <help>. [" + m + "]";
}

std::string resume_text(std::string_view mark) {
  return "control: The previous worker stopped with unfinished work. Continue the assigned work in this same "
         "worktree from the last completed step, preserving all changes. [" +
         std::string(mark) + "]";
}

}  // namespace jiv::codex_watch::quiet
