#include "needs/projection/answered.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>

#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::attention {

namespace {

std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The row's `data` member `key`, or none; these keys never fall back to the top level.
const Json* in_data(const Json& row, const char* key) {
  auto d = row.find("data");
  if (d == row.end() || !d->is_object()) return nullptr;
  auto v = d->find(key);
  return v == d->end() ? nullptr : &*v;
}

std::string top_ts(const Json& row) {
  auto v = row.find("ts");
  return v != row.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// Recent while fewer than the window's seconds have passed since the stamp; a
// stamp in the future passes, one that does not parse does not.
bool recent(const std::string& ts, std::int64_t now) {
  auto at = time_text::parse_rfc3339(ts);
  if (!at) return false;
  const auto secs = static_cast<std::int64_t>(time_text::unix_secs_or_zero(*at));
  return (now > secs ? now - secs : 0) < kAnsweredWindowSecs;
}

// What the answer row says, read against the options of its question.
std::string answer_text(const Json& answer, const AttentionItem& question) {
  if (const Json* option = in_data(answer, "option"); option && option->is_number()) {
    std::uint64_t n = 0;
    if (option->is_number_unsigned())
      n = option->get<std::uint64_t>();
    else if (option->is_number_integer() && option->get<std::int64_t>() >= 0)
      n = static_cast<std::uint64_t>(option->get<std::int64_t>());
    const std::uint64_t i = n == 0 ? 0 : n - 1;
    if (i < question.options.size()) return question.options[i].text;
    return fmt::format("option {}", n);
  }
  if (auto words = text_of(in_data(answer, "words")); words && !words->empty()) return *words;
  if (const Json* done = in_data(answer, "done"); done && done->is_boolean() && done->get<bool>()) return "done";
  return {};
}

}  // namespace

std::vector<Answered> answered(std::string_view journal_text, std::int64_t now) {
  struct Stored {
    std::string id;
    Json row;
    std::string ts;
  };
  std::vector<Stored> answers;
  std::map<std::string, std::size_t, std::less<>> answer_of;
  std::map<std::string, Json, std::less<>> questions, deliveries;

  std::size_t at = 0;
  while (at < journal_text.size()) {
    const std::size_t nl = journal_text.find('\n', at);
    std::string_view line = journal_text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? journal_text.size() : nl + 1;
    line = text::trim(line);
    if (line.empty()) continue;
    if (line.find("operator_question") == std::string_view::npos &&
        line.find("attention_answer") == std::string_view::npos &&
        line.find("attention_delivery") == std::string_view::npos)
      continue;
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    const auto t = row->find("type");
    auto type = text_of(t == row->end() ? nullptr : &*t);
    if (!type) continue;
    if (*type == "attention_delivery") {
      if (auto id = text_of(data_first(*row, "item_id"))) deliveries[*id] = std::move(*row);
    } else if (*type == "operator_question") {
      if (auto id = text_of(data_first(*row, "question_id"))) questions[*id] = std::move(*row);
    } else if (*type == "attention_answer") {
      if (const Json* s = in_data(*row, "superseded"); s && s->is_boolean() && s->get<bool>()) continue;
      auto id = text_of(data_first(*row, "item_id"));
      if (!id || answer_of.contains(*id)) continue;
      answer_of.emplace(*id, answers.size());
      std::string ts = top_ts(*row);
      answers.push_back(Stored{std::move(*id), std::move(*row), std::move(ts)});
    }
  }

  std::vector<Answered> out;
  for (const auto& a : answers) {
    auto delivery = deliveries.find(a.id);
    const bool delivered = delivery != deliveries.end();
    if (!recent(a.ts, now) && !(delivered && recent(top_ts(delivery->second), now))) continue;
    Answered entry;
    entry.id = a.id;
    entry.at = a.ts;
    if (auto q = questions.find(a.id); q != questions.end()) {
      if (auto item = item_from_question_row(q->second, std::string())) {
        entry.title = item->title;
        if (item->asker) entry.asker = item->asker->handle;
        entry.answer = answer_text(a.row, *item);
      }
    }
    if (delivered) {
      entry.rung = text_of(in_data(delivery->second, "rung"));
      entry.outcome = text_of(in_data(delivery->second, "outcome"));
    }
    out.push_back(std::move(entry));
  }
  sort_answers(out);
  return out;
}

}  // namespace jiv::attention
