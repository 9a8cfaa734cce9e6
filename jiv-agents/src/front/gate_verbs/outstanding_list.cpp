/*
 * Prints the operator's open questions as one JSON document made from the questions index. run
 * reads the index's opening and closing events, and document goes through that text twice, once
 * for the rows by id and once for the ranked list of open questions. The list decides which
 * questions appear and in what order, while the rows only fill in fields. An index that does not
 * exist yet gives a normal answer, but one that is present and unreadable is an error.
 */
#include "front/gate_verbs/outstanding_list.h"

#include <cstdio>
#include <map>
#include <system_error>

#include "base/text/visible.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/schema.h"
#include "needs/questions/open_rows.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::front::gate_verbs::outstanding_list {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kUsage = "usage: jiv inbox outstanding --json";

// A member of the row's data, else of the row itself, when it is text; null otherwise.
Json text_of(const Json& row, const char* key) {
  // The first object that has the key settles the answer, even when its value is not text: a
  // number under "question" in data gives null although the row itself holds a text "question".
  for (const Json* at : {row.contains("data") ? &row["data"] : nullptr, &row}) {
    if (at == nullptr || !at->is_object()) continue;
    auto it = at->find(key);
    if (it != at->end()) return it->is_string() ? *it : Json(nullptr);
  }
  return nullptr;
}

// symlink_status does not follow links, so a dangling link still counts as present and its read
// failure is reported.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

Json document(std::string_view index_text) {
  const question_rows::QuestionRows rows = question_rows::fold_text(index_text);
  // The map points into rows, which must stay alive and unchanged while it is used. emplace keeps
  // the first row if an id comes twice.
  std::map<std::string, const Json*> by_id;
  for (const auto& [id, row] : rows.rows) by_id.emplace(id, &row);
  Json questions = Json::array();
  for (const auto& open : question_rows::open_of_text(index_text)) {
    const auto found = by_id.find(open.id);
    const Json none = nullptr;
    // An open question without a row is still listed; it reads a null row, and its question, ts
    // and session_id come out null.
    const Json& row = found == by_id.end() ? none : *found->second;
    Json q = Json::object();
    q["id"] = open.id;
    q["question"] = text_of(row, "question");
    q["ts"] = row.is_object() && row.contains("ts") && row["ts"].is_string() ? row["ts"] : Json(nullptr);
    q["session_id"] = text_of(row, "session_id");
    q["subject"] = open.subject ? Json(*open.subject) : Json(nullptr);
    q["node"] = open.node ? Json(*open.node) : Json(nullptr);
    questions.push_back(std::move(q));
  }
  Json doc = Json::object();
  doc["questions"] = std::move(questions);
  return doc;
}

int run(std::span<const std::string> tail) {
  for (const auto& w : tail)
    if (w == "-h" || w == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
  if (!tail.empty()) {
    std::fprintf(stderr, "outstanding: unexpected argument %s\n%s\n", text::visible_controls(tail[0]).c_str(), kUsage);
    return 2;
  }
  const fs::path index = provider_cap::questions_path(paths::AgentsHome::from_env().path());
  auto text = event_store::journal_text_checked(
      index, event_store::EventQuery::of_types({"operator_question", "operator_question_closed"}));
  if (!text) {
    // No index and no store yet: nobody has asked anything. An index that is
    // there and cannot be read is not "nothing asked": a caller deciding
    // whether to ask again must not read it so.
    auto store = event_store::try_store_path(index);
    // Either one being present is enough for an error, so a lost index beside an existing store is
    // not taken for a fresh start.
    if (present(index) || (store && present(*store))) {
      std::fprintf(stderr, "outstanding: cannot read the questions index %s: %s\n",
                   text::visible_controls(index.string()).c_str(),
                   text::visible_controls(text.error().message()).c_str());
      return 1;
    }
    // The failure becomes empty text, so a first-time caller still gets a document and exit code
    // 0.
    text = std::string();
  }
  std::printf("%s\n", document(*text).dump().c_str());
  return 0;
}

}  // namespace jiv::front::gate_verbs::outstanding_list
