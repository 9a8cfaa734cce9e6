/*
 * Reports how well a PR is covered by reviews, from the review_coverage rows in the local and
 * global journals. read_review_coverage takes the newest row, shapes it so that a claim of
 * coverage stands only when its verdicts back it, and on the review lane decides whether the row
 * is too old to use. If so it runs the coverage gate and reads the journals again, so the reported
 * row comes from a journal and not from the gate's output. finish then builds the final object and
 * adds the notes on recomputing and pinning.
 */
#include "pr_status/reviews/review_coverage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/engine/review_coverage_verb.h"
#include "loopcheck/engine/review_inputs.h"

namespace jiv::pr_status::reviews {

using json_text::Json;

namespace {

// pinned_note writes this prefix and split_pin_note recognises its notes by it, so both must use
// the same text.
const std::string kPinPrefix = "coverage row pinned to ";

// A missing key or a value of another type counts as no match, so journal rows of any shape can be
// tested without throwing.
bool text_is(const Json& obj, const char* key, std::string_view want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// A missing key matches neither true nor false. Asking for false is therefore not the same as
// negating a test for true, and callers choose the form by how a missing key should count.
bool bool_is(const Json& obj, const char* key, bool want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>() == want;
}

std::string text_or_empty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json member_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json(nullptr);
}

// Each journal line that names the event type, parsed; lines that are not JSON are skipped.
template <typename Fn>
void each_event(const std::filesystem::path& journal, const std::string& type, Fn&& fn) {
  const std::string body = event_store::journal_text(journal, {type});
  std::string_view rest = body;
  while (!rest.empty()) {
    // Without a final newline, find gives npos and substr takes all that remains, so the last line
    // is read too.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A cheap text search that spares parsing most unrelated lines. The name may also occur
    // elsewhere in a line, so the callbacks still compare the type key.
    if (line.find(type) == std::string_view::npos) continue;
    auto doc = json_text::parse(line);
    if (!doc || !doc->is_object()) continue;
    // A callback returns true to end the scan early.
    if (fn(*doc)) return;
  }
}

// The callback never asks to stop, so the whole journal is read and the last matching row in file
// order wins, whatever its timestamp.
std::optional<CoverageRow> latest_in(const std::filesystem::path& journal, std::uint64_t pr,
                                     const std::optional<std::string>& repo) {
  std::optional<CoverageRow> last;
  each_event(journal, "review_coverage", [&](const Json& ev) {
    if (!text_is(ev, "type", "review_coverage")) return false;
    auto data = ev.find("data");
    if (data == ev.end() || !data->is_object()) return false;
    auto p = data->find("pr");
    if (p == data->end() || !p->is_number_integer()) return false;
    // The sign is tested before the cast, because a negative number would wrap: -1 would become
    // 18446744073709551615 and could equal a huge PR number.
    if (p->is_number_unsigned()
            ? p->get<std::uint64_t>() != pr
            : (p->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(p->get<std::int64_t>()) != pr))
      return false;
    if (repo && !text_is(*data, "repo", *repo)) return false;
    last = CoverageRow{*data, text_or_empty(ev, "ts")};
    return false;
  });
  return last;
}

// A verdict is backed by a freshness that counts or by a reviewed commit in the chain. With chain
// heads a and b, a stale verdict on a is still backed, while a stale verdict on c is not.
bool backed(const Json& v, const std::vector<std::string>& chain) {
  if (counted_freshness(member_or_null(v, "freshness"))) return true;
  auto sha = v.find("reviewed_sha");
  if (sha == v.end() || !sha->is_string()) return false;
  for (const auto& head : chain)
    if (head == sha->get_ref<const std::string&>()) return true;
  return false;
}

// Entries that are not objects are dropped from this copy. The row's own list is left as it is,
// since demoted must still see them.
Json verdicts_as_stored(const Json& row) {
  Json out = Json::array();
  auto it = row.find("verdicts");
  if (it == row.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_object()) continue;
    Json copy = v;
    // Only a review or a stale review is about a commit; any other verdict's freshness means nothing.
    if (!text_is(copy, "verdict", "stale") && !text_is(copy, "verdict", "reviewed")) copy.erase("freshness");
    out.push_back(std::move(copy));
  }
  return out;
}

Json stale_verdicts(const Json& stored) {
  Json out = Json::array();
  for (const auto& v : stored) {
    if (!text_is(v, "verdict", "stale") && !text_is(v, "verdict", "reviewed")) continue;
    if (!text_is(v, "freshness", "stale")) continue;
    Json rec = Json::object();
    for (const char* key : {"name", "producer", "reviewed_sha", "freshness"}) rec[key] = member_or_null(v, key);
    out.push_back(std::move(rec));
  }
  return out;
}

// A tiling that is not marked as tiled gives an empty chain, so verdicts must then be backed by
// their freshness alone.
std::vector<std::string> tiling_chain(const Json& row) {
  std::vector<std::string> out;
  auto tiling = row.find("range_tiling");
  if (tiling == row.end() || !tiling->is_object() || !bool_is(*tiling, "tiled", true)) return out;
  auto heads = tiling->find("chain_heads");
  if (heads == tiling->end() || !heads->is_array()) return out;
  for (const auto& h : *heads)
    if (h.is_string() && !h.get_ref<const std::string&>().empty()) out.push_back(h.get<std::string>());
  return out;
}

// Gives no state when nothing can be judged: no verdicts, unknown coverage, or a single malformed
// verdict. Otherwise one acceptable backed review outweighs any refusal, and a refusal outweighs
// plain unreviewed.
std::optional<std::string> review_state(const Json& row, const Json& stored, const std::vector<std::string>& chain,
                                        bool github_approval_satisfies) {
  if (stored.empty()) return std::nullopt;
  if (text_is(row, "coverage", "unknown")) return std::nullopt;
  for (const auto& v : stored)
    if (!verdict_row_ok(v)) return std::nullopt;
  // A covered row whose rounds are used up counts as reviewed even without a backed verdict.
  // shape_review_coverage exempts such rows from demotion to match.
  if (bool_is(row, "rounds_exhausted", true) && text_is(row, "coverage", "covered")) return "reviewed";
  for (const auto& v : stored) {
    if (!text_is(v, "verdict", "reviewed") || !backed(v, chain)) continue;
    // A human approval speaks for coverage only when the setting lets it and
    // it is known not to be the author approving their own work.
    if (!bool_is(v, "human_approval", true) || (github_approval_satisfies && bool_is(v, "author_approval", false)))
      return "reviewed";
  }
  // A refusal counts unless the verdict states that it was not required; a missing required key
  // counts as required.
  for (const auto& v : stored)
    if (text_is(v, "verdict", "refused") && !bool_is(v, "required", false)) return "reviewer_refused";
  return "unreviewed";
}

// Stricter than review_state, as one unbacked review is enough to demote. With one fresh review
// and one stale review outside the chain, review_state can say reviewed while coverage becomes
// uncovered. The malformed check uses the row's own list, because stored has already lost the
// entries that are not objects.
bool demoted(const Json& row, const Json& stored, const std::vector<std::string>& chain) {
  auto own = row.find("verdicts");
  if (own == row.end() || !own->is_array() || own->empty()) return true;
  for (const auto& v : *own)
    if (!verdict_row_ok(v)) return true;
  bool any_reviewed = false;
  for (const auto& v : stored) {
    if (!text_is(v, "verdict", "reviewed")) continue;
    any_reviewed = true;
    if (!backed(v, chain)) return true;
  }
  return !any_reviewed;
}

// The recompute and pin notes split into their two keys.
std::pair<std::string, std::string> split_pin_note(const std::string& recompute, const std::string& pin) {
  // Joining and splitting again sorts each piece by its prefix. An empty recompute note gives ";
  // coverage row pinned to ...", whose blank first piece is skipped. A reason that contains
  // semicolons is put back together with "; ".
  const std::string joined = fmt::format("{}; {}", recompute, pin);
  std::string rec, pins;
  std::string_view rest = joined;
  while (true) {
    const auto semi = rest.find(';');
    std::string_view piece = text::trim(rest.substr(0, semi), text::Blanks::Unicode);
    if (!piece.empty()) {
      std::string& group = piece.substr(0, kPinPrefix.size()) == kPinPrefix ? pins : rec;
      if (!group.empty()) group += "; ";
      group += piece;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {std::string(text::trim(rec, text::Blanks::Unicode)), std::string(text::trim(pins, text::Blanks::Unicode))};
}

// Takes the last line of possibly long output, so the note stays on one line; blank output gives a
// fixed text.
std::string last_line_of(const std::string& out) {
  std::string_view t = text::trim(out, text::Blanks::Unicode);
  if (auto nl = t.rfind('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
  t = text::trim(t, text::Blanks::Unicode);
  return t.empty() ? "recompute failed" : std::string(t);
}

std::pair<int, std::string> gate_in_process(const std::vector<std::string>& args) {
  return loopcheck::review_coverage_verb::decide_review_coverage(args);
}

}  // namespace

// Besides the four exact names, accepts "carried_interdiff(" closed by a final parenthesis,
// whatever stands between, even nothing. "carried_interdiff(x)" counts; "carried_interdiff(x" and
// "stale" do not.
bool counted_freshness(const Json& freshness) {
  if (!freshness.is_string()) return false;
  const auto& f = freshness.get_ref<const std::string&>();
  if (f == "fresh" || f == "carried_subset" || f == "carried_base_sync" || f == "carried_docs_only") return true;
  static const std::string open = "carried_interdiff(";
  return f.size() > open.size() && f.compare(0, open.size(), open) == 0 && f.back() == ')';
}

// A verdict needs a known verdict word, a known producer and a non-empty name. Unknown words fail,
// which withholds the review state and demotes a covered row.
bool verdict_row_ok(const Json& v) {
  if (!v.is_object()) return false;
  const std::string verdict = text_or_empty(v, "verdict");
  if (verdict != "stale" && verdict != "absent" && verdict != "refused" && verdict != "errored" &&
      verdict != "reviewed")
    return false;
  if (!text_is(v, "producer", "github_app") && !text_is(v, "producer", "local_attestation")) return false;
  return !text_or_empty(v, "name").empty();
}

// Both the state and the demotion are worked out before anything is overwritten. demoted reads the
// row's original verdicts, so it must run before they are replaced by the filtered copy. Any
// review_state already in the row is replaced or removed, never passed through.
Json shape_review_coverage(const Json& row, bool github_approval_satisfies) {
  Json out = row.is_object() ? row : Json::object();
  const Json stored = verdicts_as_stored(out);
  const auto chain = tiling_chain(out);
  const auto state = review_state(out, stored, chain, github_approval_satisfies);
  const bool demote =
      text_is(out, "coverage", "covered") && !bool_is(out, "rounds_exhausted", true) && demoted(out, stored, chain);
  out["verdicts"] = stored;
  out["stale_verdicts"] = stale_verdicts(stored);
  if (state)
    out["review_state"] = *state;
  else
    out.erase("review_state");
  if (demote) out["coverage"] = "uncovered";
  return out;
}

// Without a row the counts are null, meaning not known, rather than zero. With one, only the keys
// named here are copied, so anything else in a journal row stays out of the result.
Json finish(const std::optional<Json>& shaped, const std::string& recompute_note, const std::string& pin_note) {
  if (!shaped) {
    Json none = Json::object();
    none["coverage"] = "unknown";
    none["reviewed_count"] = nullptr;
    none["self_attested_count"] = nullptr;
    none["head_sha"] = nullptr;
    none["stale_verdicts"] = Json::array();
    none["note"] = "coverage probe failed";
    return none;
  }
  const Json& row = *shaped;
  Json out = Json::object();
  auto cov = row.find("coverage");
  out["coverage"] = cov != row.end() ? *cov : Json("unknown");
  // These keys are always present, as null when the row lacks them; the round counters and reason
  // below appear only when they hold something.
  for (const char* key : {"reviewed_count", "passed_count", "self_attested_count", "head_sha"})
    out[key] = member_or_null(row, key);
  auto stale = row.find("stale_verdicts");
  out["stale_verdicts"] = stale != row.end() ? *stale : Json::array();
  for (const char* key : {"rounds_used", "rounds_max", "rounds_exhausted"})
    if (auto it = row.find(key); it != row.end() && !it->is_null()) out[key] = *it;
  if (auto it = row.find("reason");
      it != row.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty()))
    out["reason"] = *it;
  for (const char* state : {"reviewed", "unreviewed", "reviewer_refused"})
    if (text_is(row, "review_state", state)) out["review_state"] = state;
  if (auto it = row.find("verdicts"); it != row.end()) out["verdicts"] = *it;
  auto [rec, pins] = split_pin_note(recompute_note, pin_note);
  if (!rec.empty()) out["recompute"] = rec;
  if (!pins.empty()) out["coverage_pin"] = pins;
  return out;
}

// Only an unknown or uncovered result gets a pin note, which tells the reader which commit and
// time it speaks for. The commit is cut to nine characters, so abcdef0123456 shows as abcdef012.
std::string pinned_note(const Json& shaped, const std::string& ts) {
  if (!text_is(shaped, "coverage", "unknown") && !text_is(shaped, "coverage", "uncovered")) return "";
  const std::string head = text_or_empty(shaped, "head_sha");
  if (head.empty()) return "";
  std::string note = kPinPrefix + head.substr(0, 9);
  if (!ts.empty()) note += fmt::format(" at {}", ts);
  return note;
}

std::optional<CoverageRow> latest_coverage_row(const loopcheck::review_inputs::ReviewInputs& inputs, std::uint64_t pr) {
  auto a = latest_in(inputs.events_path, pr, std::nullopt);
  // The global journal holds every repository's rows; an unreadable identity
  // still filters, so only rows that name no repository can match then.
  auto b = latest_in(inputs.global_events_path, pr, inputs.repo());
  if (!b) return a;
  if (!a) return b;
  // Timestamps are compared as text, so a row without one loses to any row that has one.
  if (b->ts > a->ts) return b;
  if (b->ts < a->ts) return a;
  // At equal times a covered row from the local journal gives way to a global row that is not
  // covered; in the other cases the local row wins.
  if (text_is(a->row, "coverage", "covered") && !text_is(b->row, "coverage", "covered")) return b;
  return a;
}

// Tells whether an attestation for this very commit was recorded after the coverage row, which
// means the row could not have taken it into account. An equal time does not count as later.
bool uncovered_row_overtaken(const std::string& head, const std::string& row_ts, const std::filesystem::path& journal,
                             const std::optional<std::string>& repo) {
  const auto row_ms = event_store::parse_rfc3339_ms(row_ts);
  bool overtaken = false;
  each_event(journal, "review_attestation", [&](const Json& ev) {
    if (!text_is(ev, "type", "review_attestation")) return false;
    auto data = ev.find("data");
    if (data == ev.end() || !data->is_object() || !text_is(*data, "head_sha", head)) return false;
    if (repo && !text_is(*data, "repo", *repo)) return false;
    const std::string ts = text_or_empty(ev, "ts");
    const auto ms = event_store::parse_rfc3339_ms(ts);
    // Times are compared in milliseconds when both parse, and otherwise as text. The scan ends at
    // the first later attestation.
    overtaken = (ms && row_ms) ? *ms > *row_ms : ts > row_ts;
    return overtaken;
  });
  return overtaken;
}

// Off the review lane the stored row is reported as it stands and the gate is not run.
Json read_review_coverage(const std::filesystem::path& cwd, std::uint64_t pr,
                          const std::optional<std::string>& head_sha, bool review_lane, const Recompute& recompute) {
  const auto inputs = loopcheck::review_inputs::resolve_review_inputs(cwd, std::nullopt, std::nullopt, std::nullopt,
                                                                      std::nullopt, std::nullopt);
  const bool approvals = inputs.github_approval_satisfies;
  auto found = latest_coverage_row(inputs, pr);
  std::optional<Json> shaped;
  std::string row_ts;
  if (found) {
    shaped = shape_review_coverage(found->row, approvals);
    row_ts = found->ts;
  }
  std::string note;
  const std::string head = head_sha.value_or("");
  bool due = false;
  if (review_lane) {
    if (!shaped || text_is(*shaped, "coverage", "unknown")) {
      due = true;
    } else {
      // Tests the row as stored, not as shaped. A covered row that shaping demoted still reads as
      // covered here, so demotion alone does not trigger a recompute.
      const Json& stored = found->row;
      const std::string row_head = text_or_empty(stored, "head_sha");
      // The row describes another commit than the one asked about. A row that names no commit does
      // not trigger this.
      if (head_sha && !row_head.empty() && row_head != head) due = true;
      // For the same commit, only an unsatisfied row can be overtaken: an uncovered one, or a
      // covered one whose posture is explicitly not satisfied. A later attestation may have
      // changed that result.
      if (!due && !head.empty() && !row_ts.empty() && row_head == head) {
        auto posture = stored.find("review_posture");
        const bool unsatisfied =
            posture != stored.end() && posture->is_object() && bool_is(*posture, "posture_satisfied", false);
        if (text_is(stored, "coverage", "uncovered") || (text_is(stored, "coverage", "covered") && unsatisfied)) {
          // The local journal is searched without a repository filter, while the global one is
          // shared and needs it. The global journal is read only if the local one shows nothing
          // later.
          due = uncovered_row_overtaken(head, row_ts, inputs.events_path, std::nullopt) ||
                uncovered_row_overtaken(head, row_ts, inputs.global_events_path, inputs.repo());
        }
      }
    }
  }
  if (due) {
    std::vector<std::string> args{"--cwd", cwd.string(), "--pr", std::to_string(pr)};
    if (!head.empty()) {
      args.push_back("--head");
      args.push_back(head);
    }
    auto [code, output] = recompute(args);
    // After these codes the journals are read again, and the newest row replaces the earlier one
    // together with its timestamp. Code 4 also comes with a reason, taken from the output when
    // that is a JSON object holding one.
    if (code == 0 || code == 3 || code == 4) {
      auto again = latest_coverage_row(inputs, pr);
      // The gate returned but the journals still hold no row for this PR, so the result is a
      // failed probe without any notes.
      if (!again) return finish(std::nullopt, "", "");
      shaped = shape_review_coverage(again->row, approvals);
      row_ts = again->ts;
      note = "recomputed";
      if (code == 4) {
        std::string reason = "gh read failed (exit 4)";
        if (auto doc = json_text::parse(output); doc && doc->is_object())
          if (auto r = doc->find("reason"); r != doc->end() && r->is_string()) reason = r->get<std::string>();
        note = fmt::format("recompute degraded to unknown: {}", reason);
      }
    } else {
      const std::string line = last_line_of(output);
      // The recompute failed, so an earlier row is kept and the note says why it was not
      // refreshed. Only when there is none is an unknown row made up, with the failure line as its
      // reason.
      note = fmt::format("recompute unavailable: {}", line);
      if (!shaped) {
        Json none = Json::object();
        none["coverage"] = "unknown";
        none["reviewed_count"] = 0;
        none["stale_verdicts"] = Json::array();
        none["verdicts"] = Json::array();
        none["reason"] = line;
        shaped = std::move(none);
      }
    }
  }
  // Made last, so the note names the commit and time of the row that is reported, including one
  // just reread.
  const std::string pin = shaped ? pinned_note(*shaped, row_ts) : "";
  return finish(shaped, note, pin);
}

// Uses the gate in this process; the longer overload lets a caller supply another way to
// recompute.
Json read_review_coverage(const std::filesystem::path& cwd, std::uint64_t pr,
                          const std::optional<std::string>& head_sha, bool review_lane) {
  return read_review_coverage(cwd, pr, head_sha, review_lane, gate_in_process);
}

}  // namespace jiv::pr_status::reviews
