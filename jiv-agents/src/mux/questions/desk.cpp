#include "mux/questions/desk.h"

#include <set>
#include <thread>

#include "mux/view/view.h"

namespace jiv::client::questions {

std::vector<std::string> Answer::args() const {
  switch (kind) {
    case Kind::Option: return {"--option", std::to_string(option)};
    case Kind::Words: return {"--words", words};
    case Kind::Done: return {"--done"};
    case Kind::Delegate: return {"--delegate"};
  }
  return {};
}

void detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void apply_questions_index(Desk& d, QuestionsFold fold) { d.index_slot = std::move(fold); }

void apply_questions_fold(Desk& d, QuestionsResult result) {
  d.needs_fetch_inflight = false;
  if (auto* fold = std::get_if<QuestionsFold>(&result)) {
    d.needs_slot = std::move(*fold);
    d.needs_error.reset();
    d.needs_first = true;
  } else {
    d.needs_error = std::move(std::get<std::string>(result));
    d.needs_first = false;
  }
}

std::optional<std::vector<QuestionItem>> questions_merged(const Desk& d) {
  const auto* first = d.needs_first ? &d.needs_slot : &d.index_slot;
  const auto* second = d.needs_first ? &d.index_slot : &d.needs_slot;
  if (!*first && !*second) return std::nullopt;
  std::vector<QuestionItem> out;
  std::set<std::string> ids;
  if (*first)
    for (const auto& q : (*first)->items) {
      out.push_back(q);
      ids.insert(q.id);
    }
  if (*second)
    for (const auto& q : (*second)->items)
      if (!ids.count(q.id)) out.push_back(q);
  return out;
}

bool open_detail_on(Desk& d, const std::string& id) {
  d.detail.reset();
  const auto merged = questions_merged(d);
  if (!merged) return false;
  for (const auto& q : *merged)
    if (q.id == id) {
      d.detail = Detail{};
      d.detail->item = q;
      return true;
    }
  return false;
}

void apply_question_action_result(View& v, Desk& d, const ActionResult& r) {
  d.action.in_flight = false;
  if (!r.ok) {
    v.set_notice(r.text);
    return;
  }
  v.set_notice("needs: " + r.text);
  d.detail.reset();
  d.fold_wanted = true;
  d.needs_started.reset();
}

}  // namespace jiv::client::questions
