/*
 * Decides what open or answered operator questions mean for a session that wants to stop, by
 * replaying journal events into maps and sets keyed by question id. question_gates runs two passes
 * over the same journals through each_event: the first looks for answers given to this session
 * that have no decision record, the second for open questions that hold the node or the session.
 * An unrecorded decision is settled first and ends the call, so an open question is looked at
 * after that debt is paid. A first meeting with an open question blocks; once its id appears in an
 * earlier fire row of the session, the answer becomes a hold. Each verdict other than a pass goes
 * to the caller's sink before it is returned.
 */
#include "loopcheck/engine/holds.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::loopcheck {

namespace fs = std::filesystem;

namespace review_findings {

namespace {

Result<std::vector<std::string>, std::string> lines_of(const fs::path& journal, const std::vector<std::string>& types,
                                                       const std::optional<std::string>& session_id) {
  // The lambda is the slow path, run when the fire has no earlier read to answer from; `import`
  // tells the store whether the journal still has to be brought in first.
  return fire_history::read_once_per_fire(
      journal, types, session_id, [&](bool import) -> Result<fire_history::TypedLines, std::string> {
        return stored_event_lines(journal, types, session_id, import);
      });
}

}  // namespace

Result<std::vector<std::string>, std::string> event_lines_of(const fs::path& journal,
                                                             const std::vector<std::string>& types) {
  return lines_of(journal, types, std::nullopt);
}

Result<std::vector<std::string>, std::string> event_lines_of(const fs::path& journal,
                                                             const std::vector<std::string>& types,
                                                             const std::string& session_id) {
  // The store keeps a row's session only when it is non-empty, so an empty id
  // cannot be looked up by it.
  if (session_id.empty()) return lines_of(journal, types, std::nullopt);
  return lines_of(journal, types, session_id);
}

}  // namespace review_findings

namespace holds {

using Json = nlohmann::json;

namespace {

// Built on first use: a global vector would be one more initialiser before main.
// The questions of every session count; of the fire rows only the session's own.
const std::vector<std::string>& question_types() {
  static const std::vector<std::string> types = {"operator_question", "operator_question_closed", "operator_decision"};
  return types;
}

// Counts code points, not bytes: each round takes one byte and then the UTF-8 continuation bytes
// (10xxxxxx) behind it, so a cut never splits a character. For "aéb" and n = 2 it returns "aé",
// which is 3 bytes. A text shorter than n comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// An absent key, a value that is not a string and data that is not an object all read as "". Where
// absent and empty must differ, the callers ask has_text first.
std::string text_of(const Json& d, const char* key) {
  if (!d.is_object()) return {};
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_text(const Json& d, const char* key) {
  if (!d.is_object()) return false;
  auto it = d.find(key);
  return it != d.end() && it->is_string();
}

// Entries that are not strings are dropped, and a key that is absent or no array gives an empty
// list; for `blocks` that means the question holds nobody.
std::vector<std::string> texts_of(const Json& d, const char* key) {
  std::vector<std::string> out;
  if (!d.is_object()) return out;
  auto it = d.find(key);
  if (it == d.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Every parsed event of the journals that mentions one of `triggers`.
template <class F>
void each_event(const std::vector<fs::path>& journals, std::string_view session_id,
                std::initializer_list<std::string_view> triggers, F&& f) {
  for (const auto& journal : journals) {
    auto lines = review_findings::event_lines_of(journal, question_types());
    // An unreadable journal is passed over rather than ending the scan, so the events of the
    // others still count.
    if (!lines) continue;
    // Fire rows are put behind the question rows instead of being merged by time. This does no
    // harm because the handlers sort events by type into separate maps and sets; among question
    // rows the store order is kept, so of two with the same id the later one wins.
    if (auto rows = review_findings::event_lines_of(journal, {"loop_check"}, std::string(session_id)))
      lines->insert(lines->end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    for (const auto& line : *lines) {
      // A plain substring test spares the JSON parse for lines that cannot matter. It may let
      // through too much, since "operator_question" also matches "operator_question_closed" and
      // any text quoting it; the handler's check of `type` makes the real choice.
      if (std::none_of(triggers.begin(), triggers.end(),
                       [&](std::string_view t) { return line.find(t) != std::string::npos; }))
        continue;
      // Parsing runs with exceptions turned off: a broken line comes back discarded and is
      // skipped, so one bad row cannot stop the gate.
      auto j = Json::parse(text::trim(line), nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      f(text_of(j, "type"), j.contains("data") ? j["data"] : Json());
    }
  }
}

}  // namespace

QuestionGate question_gates(const fs::path& project, const fs::path& global, const fs::path& cwd,
                            std::string_view session_id, std::string_view node, const EventSink& emit) {
  std::vector<fs::path> journals = {project, global};
  // The canonical root's own journal joins the scan when its path differs from both given ones;
  // without a root the two given journals are all there is.
  if (auto root = paths::canonical_repo_root(cwd)) {
    fs::path main = paths::events_path(*root);
    if (std::none_of(journals.begin(), journals.end(), [&](const fs::path& j) { return j == main; }))
      journals.push_back(main);
  }
  // The same event seen in two journals counts once: the maps and sets below
  // are keyed by question id.
  std::map<std::string, std::string> asked;
  std::set<std::string> answered, decided;
  // The question must be this session's own, but the closing event and the decision may come from
  // any session. A close with a blank answer is not an answer and so needs no record.
  each_event(journals, session_id, {"operator_question", "operator_decision"},
             [&](const std::string& type, const Json& d) {
               if (type == "operator_question" && has_text(d, "question_id") && has_text(d, "session_id") &&
                   text_of(d, "session_id") == session_id)
                 asked[text_of(d, "question_id")] = first_chars(text_of(d, "question"), 80);
               else if (type == "operator_question_closed" && has_text(d, "question_id") && has_text(d, "answer") &&
                        !text::trim(text_of(d, "answer")).empty())
                 answered.insert(text_of(d, "question_id"));
               else if (type == "operator_decision" && has_text(d, "question_id"))
                 decided.insert(text_of(d, "question_id"));
             });
  std::vector<std::pair<std::string, std::string>> unrecorded;
  // Asked and answered but not decided is the debt. With q1 answered, q2 answered and decided, and
  // q3 still open, only q1 is listed. The map yields ids in sorted order, so the message is stable
  // between fires.
  for (const auto& [id, q] : asked)
    if (answered.count(id) && !decided.count(id)) unrecorded.emplace_back(id, q);
  if (!unrecorded.empty()) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    d["session_id"] = std::string(session_id);
    d["decision"] = "block";
    d["gate"] = "unrecorded_decision";
    d["unrecorded"] = nlohmann::ordered_json::array();
    std::vector<std::string> shown;
    for (const auto& [id, q] : unrecorded) {
      d["unrecorded"].push_back(id);
      shown.push_back(id + " '" + q + "'");
    }
    emit("loop_check", d);
    return {QuestionGate::Kind::Block,
            "a decided question has no decision record (" + text::join(shown, ", ") +
                "); record it with `jiv backlog decide <node> \"...\" --question-id <id>` (the gate matches on the "
                "question id; a re-run of the clear is a no-op once the question is closed) so the decision survives "
                "this session"};
  }

  // Here the questions of all sessions are kept with their full data, because one asked elsewhere
  // can still name this node in `blocks`.
  std::map<std::string, Json> questions;
  std::set<std::string> closed, held_before;
  // "held_on_question" picks out the rows this function emits further down; their `held` array is
  // how one fire tells the next which questions the session has already been blocked on.
  each_event(journals, session_id, {"operator_question", "held_on_question"},
             [&](const std::string& type, const Json& d) {
               if (type == "operator_question" && has_text(d, "question_id"))
                 questions[text_of(d, "question_id")] = d;
               else if (type == "operator_question_closed" && has_text(d, "question_id"))
                 closed.insert(text_of(d, "question_id"));
               else if (type == "loop_check" && text_of(d, "gate") == "held_on_question" && has_text(d, "session_id") &&
                        text_of(d, "session_id") == session_id)
                 for (auto& h : texts_of(d, "held")) held_before.insert(h);
             });
  struct OpenHold {
    std::string id, question;
    std::vector<std::string> options;
    bool already_held;
  };
  std::vector<OpenHold> open;
  for (const auto& [id, d] : questions) {
    if (closed.count(id)) continue;
    auto blocks = texts_of(d, "blocks");
    if (blocks.empty()) continue;
    // A question concerns this stop when it names the node or when this session asked it; one
    // without `blocks` was dropped just above.
    bool mine = std::find(blocks.begin(), blocks.end(), node) != blocks.end() ||
                (has_text(d, "session_id") && text_of(d, "session_id") == session_id);
    if (!mine) continue;
    std::string q = text_of(d, "question");
    // Only the first line of the question is quoted, without the carriage return of a CRLF ending,
    // so that the message stays on one line.
    auto nl = q.find('\n');
    if (nl != std::string::npos) q = q.substr(0, nl);
    if (!q.empty() && q.back() == '\r') q.pop_back();
    open.push_back({id, first_chars(q, 80), texts_of(d, "options"), held_before.count(id) > 0});
  }
  if (open.empty()) return {};
  const OpenHold& first = open.front();
  // One unseen question is enough to block again. If q1 was held before and q2 is new, the row
  // lists both; at the next stop both are found in held_before and the session is parked instead.
  if (std::any_of(open.begin(), open.end(), [](const OpenHold& h) { return !h.already_held; })) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    d["session_id"] = std::string(session_id);
    d["decision"] = "block";
    d["gate"] = "held_on_question";
    d["held"] = nlohmann::ordered_json::array();
    for (const auto& h : open) d["held"].push_back(h.id);
    emit("loop_check", d);
    return {QuestionGate::Kind::Block, "held on open question " + first.id + ": '" + first.question +
                                           "'; answer it with `jiv backlog decide <node> \"<ruling>\" --question-id " +
                                           first.id + "` or close the question to move on"};
  }
  std::string options = first.options.empty() ? std::string() : " options: " + text::join(first.options, " | ") + ";";
  std::string message = "still held on open question " + first.id + ": '" + first.question + "'" + options +
                        ". answer it with `jiv backlog decide <node> \"<ruling>\" --question-id " + first.id + "`";
  // The hold ends the run, so it is journaled as a termination. It names the first open question
  // by id order, even when several are open.
  nlohmann::ordered_json t = nlohmann::ordered_json::object();
  t["session_id"] = std::string(session_id);
  t["reason"] = "HeldOnQuestion";
  t["question_id"] = first.id;
  t["message"] = message;
  emit("termination", t);
  return {QuestionGate::Kind::Hold, message};
}

}  // namespace holds
}  // namespace jiv::loopcheck
