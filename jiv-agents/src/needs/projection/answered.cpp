#include "needs/projection/answered.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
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
  std::unordered_set<std::string> answered_ids;
  std::unordered_map<std::string, Json> deliveries;
  // The lines that may be question rows, in text order. They are parsed only
  // for the answers still recent, newest line first: most answers are older
  // than the window, and most questions have none.
  std::vector<std::string_view> question_lines;

  std::size_t at = 0;
  while (at < journal_text.size()) {
    const std::size_t nl = journal_text.find('\n', at);
    std::string_view line = journal_text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? journal_text.size() : nl + 1;
    line = text::trim(line);
    if (line.empty()) continue;
    const bool answer_or_delivery = line.find("attention_answer") != std::string_view::npos ||
                                    line.find("attention_delivery") != std::string_view::npos;
    const bool question = line.find("operator_question") != std::string_view::npos;
    if (!answer_or_delivery && !question) continue;
    // Without either word and without a \u escape, no string of the line can
    // read as an answer's or a delivery's type, so a question line alone needs
    // no parse yet.
    if (!answer_or_delivery && line.find("\\u") == std::string_view::npos) {
      question_lines.push_back(line);
      continue;
    }
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    const auto t = row->find("type");
    auto type = text_of(t == row->end() ? nullptr : &*t);
    if (!type) continue;
    if (*type == "attention_delivery") {
      if (auto id = text_of(data_first(*row, "item_id"))) deliveries[*id] = std::move(*row);
    } else if (*type == "operator_question") {
      question_lines.push_back(line);
    } else if (*type == "attention_answer") {
      if (const Json* s = in_data(*row, "superseded"); s && s->is_boolean() && s->get<bool>()) continue;
      auto id = text_of(data_first(*row, "item_id"));
      if (!id || answered_ids.contains(*id)) continue;
      answered_ids.insert(*id);
      std::string ts = top_ts(*row);
      answers.push_back(Stored{std::move(*id), std::move(*row), std::move(ts)});
    }
  }

  std::vector<const Stored*> recent_answers;
  for (const auto& a : answers) {
    auto delivery = deliveries.find(a.id);
    if (recent(a.ts, now) || (delivery != deliveries.end() && recent(top_ts(delivery->second), now)))
      recent_answers.push_back(&a);
  }

  // The newest question row of each recent answer's item.
  std::unordered_map<std::string, Json> questions;
  std::unordered_set<std::string> wanted;
  for (const auto* a : recent_answers) wanted.insert(a->id);
  for (auto line = question_lines.rbegin(); line != question_lines.rend() && !wanted.empty(); ++line) {
    auto row = json_text::parse(*line);
    if (!row || !row->is_object()) continue;
    const auto t = row->find("type");
    if (text_of(t == row->end() ? nullptr : &*t) != "operator_question") continue;
    auto id = text_of(data_first(*row, "question_id"));
    if (!id || !wanted.erase(*id)) continue;
    questions.emplace(std::move(*id), std::move(*row));
  }

  std::vector<Answered> out;
  for (const auto* a : recent_answers) {
    Answered entry;
    entry.id = a->id;
    entry.at = a->ts;
    if (auto q = questions.find(a->id); q != questions.end()) {
      if (auto item = item_from_question_row(q->second, std::string())) {
        entry.title = item->title;
        if (item->asker) entry.asker = item->asker->handle;
        entry.answer = answer_text(a->row, *item);
      }
    }
    if (auto delivery = deliveries.find(a->id); delivery != deliveries.end()) {
      entry.rung = text_of(in_data(delivery->second, "rung"));
      entry.outcome = text_of(in_data(delivery->second, "outcome"));
    }
    out.push_back(std::move(entry));
  }
  sort_answers(out);
  return out;
}

}  // namespace jiv::attention
