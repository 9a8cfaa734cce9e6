/*
 * Turns journal events into answer records and picks from such records the next answer for a set
 * of addresses. answer_records pairs each closing with its question and sorts the result;
 * next_answer takes records as plain JSON inside a request, so the two meet only in the member
 * names. Nothing is kept between calls: the position lives in the cursor that next_answer returns
 * and the caller passes back. Answers are delivered in the order of instant, id and sequence.
 */
#include <algorithm>
#include <map>
#include <tuple>

#include "base/json_text/equal.h"
#include "base/time_text/time_text.h"
#include "doctor/event_cli/event_cli.h"

namespace jiv::event_cli {

using json_text::Json;

namespace {

// Gives null when the envelope or its data is no object or the key is absent. The pointer leads
// into the envelope and is valid only while that stays unchanged.
const Json* data_member(const Json& envelope, const char* key) {
  if (!envelope.is_object()) return nullptr;
  auto data = envelope.find("data");
  if (data == envelope.end() || !data->is_object()) return nullptr;
  auto it = data->find(key);
  return it == data->end() ? nullptr : &*it;
}

bool type_is(const Json& envelope, const char* type) {
  if (!envelope.is_object()) return false;
  auto t = envelope.find("type");
  return t != envelope.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

// Folds absent and non-string values into the empty string, so callers test for emptiness alone.
std::string text_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

using Instant = time_text::Clock::time_point;

}  // namespace

Json answer_records(const std::vector<PositionedEvent>& events) {
  // Filled in a pass of its own, so a closing that stands before its question still finds it. A
  // repeated id keeps the last question. The pointers refer into events, which outlives the map.
  std::map<std::string, const PositionedEvent*> questions;
  for (const auto& e : events)
    if (type_is(e.envelope, "operator_question"))
      if (const Json* id = data_member(e.envelope, "question_id"); id && id->is_string())
        questions[id->get<std::string>()] = &e;
  std::vector<Json> records;
  for (const auto& e : events) {
    if (!type_is(e.envelope, "operator_question_closed") || e.history_only) continue;
    const std::string id = text_or_empty(data_member(e.envelope, "question_id"));
    const std::string answer = text_or_empty(data_member(e.envelope, "answer"));
    if (id.empty() || answer.empty()) continue;
    const PositionedEvent* q = nullptr;
    if (auto it = questions.find(id); it != questions.end()) q = it->second;
    // A history-only question positioned after the closing drops the answer; an ordinary question
    // found later still pairs with it.
    if (q && q->history_only && q->position > e.position) continue;
    Json r = Json::object();
    r["id"] = id;
    // An answer without a known question is kept, with a null asker and an empty question.
    const Json* asker = q ? data_member(q->envelope, "asker") : nullptr;
    r["asker"] = asker ? *asker : Json(nullptr);
    r["question"] = q ? text_or_empty(data_member(q->envelope, "question")) : std::string();
    r["answer"] = answer;
    // Always stored as a string, even when absent, because the sort below takes string references
    // and would throw on another type.
    r["closed_ts"] = text_or_empty(member(e.envelope, "ts"));
    r["closed_by"] = text_or_empty(data_member(e.envelope, "closed_by"));
    r["answer_seq"] = e.position;
    records.push_back(std::move(r));
  }
  // Compares the timestamps as text, not as instants: "2024-01-01T01:00:00+02:00" sorts after
  // "2024-01-01T00:00:05Z" although it is earlier. Equal pairs of time and id keep their journal
  // order.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return std::tie(a["closed_ts"].get_ref<const std::string&>(), a["id"].get_ref<const std::string&>()) <
           std::tie(b["closed_ts"].get_ref<const std::string&>(), b["id"].get_ref<const std::string&>());
  });
  Json out = Json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

Result<Json, std::string> next_answer(const Json& request) {
  const Json* c = member(request, "cursor");
  const std::string cursor = c && c->is_string() ? c->get<std::string>() : std::string();
  std::string instant_text = cursor;
  std::optional<std::string> cursor_id;
  std::int64_t cursor_seq = 0;
  // A cursor is either JSON with ts, id and seq or a bare timestamp. JSON without a ts leaves the
  // whole text to be read as a time, so "{}" is refused.
  if (auto parsed = json_text::parse(cursor)) {
    if (const Json* ts = member(*parsed, "ts"); ts && ts->is_string()) instant_text = ts->get<std::string>();
    // Set for any JSON cursor, empty if the id is absent; its presence selects the three-part
    // comparison below.
    cursor_id = text_or_empty(member(*parsed, "id"));
    cursor_seq = json_text::i64_member(*parsed, "seq").value_or(0);
  }
  std::optional<Instant> cursor_at;  // none: before every instant
  if (!instant_text.empty()) {
    cursor_at = time_text::parse_rfc3339(instant_text);
    if (!cursor_at) return Err(std::string("unreadable answer cursor"));
  }
  const Json* addresses = member(request, "addresses");
  if (!addresses || !addresses->is_array()) return Err(std::string("answer addresses missing"));
  const Json* records = member(request, "records");
  if (!records || !records->is_array()) return Err(std::string("answer records missing"));

  struct Candidate {
    Instant at;
    std::string id;
    std::int64_t seq;
    const Json* record;
  };
  std::optional<Candidate> best;
  // Counts every record from 1, also the skipped ones, and stands in for a missing answer_seq.
  std::int64_t position = 0;
  for (const Json& r : *records) {
    ++position;
    const Json* asker_member = member(r, "asker");
    // A missing asker is compared with the addresses as null.
    const Json asker = asker_member ? *asker_member : Json(nullptr);
    bool addressed = false;
    for (const Json& a : *addresses) addressed = addressed || json_text::json_equal(asker, a);
    if (!addressed) continue;
    const Json* closed = member(r, "closed_ts");
    if (!closed || !closed->is_string()) continue;
    auto at = time_text::parse_rfc3339(closed->get_ref<const std::string&>());
    // A missing or unreadable closing time skips the record, whereas a missing id further down
    // fails the whole request. Records for other askers reach neither check.
    if (!at) continue;
    const Json* id = member(r, "id");
    if (!id || !id->is_string()) return Err(std::string("answer identity missing"));
    Candidate k{*at, id->get<std::string>(), json_text::i64_member(r, "answer_seq").value_or(position), &r};
    bool after = true;
    if (cursor_at) {
      // Strictly greater, so the answer named by the cursor is not repeated while another with the
      // same instant can still follow. A bare time passes over everything at that instant.
      if (cursor_id)
        after = std::tie(k.at, k.id, k.seq) > std::tie(*cursor_at, *cursor_id, cursor_seq);
      else
        after = k.at > *cursor_at;
    }
    if (!after) continue;
    // Keeps the smallest candidate after the cursor, so the records may come in any order; on a
    // full tie the earlier record stays.
    if (!best || std::tie(k.at, k.id, k.seq) < std::tie(best->at, best->id, best->seq)) best = std::move(k);
  }
  Json out = Json::object();
  if (!best) {
    out["prompt"] = nullptr;
    // An empty cursor sets no lower bound: passed back, it starts again from the first answer.
    out["cursor"] = "";
    return out;
  }
  const Json& r = *best->record;
  out["prompt"] = "Answer to your question " + best->id + " \"" + text_or_empty(member(r, "question")) +
                  "\": " + text_or_empty(member(r, "answer")) + ".";
  Json next = Json::object();
  // Carries the record's own timestamp text, which the next call parses to the same instant.
  next["ts"] = r["closed_ts"];
  next["id"] = best->id;
  next["seq"] = best->seq;
  out["cursor"] = json_text::compact_dumps(next, false);
  return out;
}

}  // namespace jiv::event_cli
