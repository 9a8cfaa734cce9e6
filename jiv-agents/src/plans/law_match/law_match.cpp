#include "plans/law_match/law_match.h"

#include "base/text/text.h"

namespace jiv::law_match {

std::optional<LawRow> law_row_from_json(const json_text::Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("decision_id"), subject = text("subject"), decision = text("decision"), ts = text("ts");
  if (!id || !subject || !decision || !ts) return std::nullopt;
  return LawRow{*id, *subject, *decision, *ts, text("lane")};
}

AskAnswer ask_answer(const AskRequest& request) {
  AskAnswer answer;
  auto wanted = [](const std::optional<std::string>& v) {
    return v ? std::string(text::trim(*v)) : std::string();
  };
  std::string subject = wanted(request.subject);
  if (subject.empty()) subject = wanted(request.node);
  if (subject.empty()) return answer;
  Hit hit{subject, {}};
  for (const auto& law : request.laws)
    if (text::trim(law.subject) == subject) hit.law_ids.push_back(law.decision_id);
  if (!hit.law_ids.empty()) answer.exact.push_back(std::move(hit));
  return answer;
}

}  // namespace jiv::law_match
