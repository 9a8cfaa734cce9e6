#include "needs/questions/open_rows.h"

#include <algorithm>
#include <unordered_map>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "journal/event_store/journal_text.h"

namespace jiv::question_rows {

namespace fs = std::filesystem;

namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A field of the row's data, or of the row itself when the data lacks the key.
const Json* data_or_top(const Json& row, const char* key) {
  if (const Json* data = member(row, "data"); data && data->is_object()) {
    if (const Json* v = member(*data, key)) return v;
  }
  return member(row, key);
}

std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

QuestionRows fold_text(std::string_view text) {
  QuestionRows out;
  std::unordered_map<std::string, std::size_t> at;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    std::optional<Json> row = json_text::parse_plain(line);
    if (!row) row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    const Json* id = data_or_top(*row, "question_id");
    if (!id || !id->is_string()) continue;
    const Json* type = member(*row, "type");
    if (!type || !type->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    std::string qid = id->get<std::string>();
    if (t == "operator_question") {
      auto [it, fresh] = at.try_emplace(qid, out.rows.size());
      if (fresh)
        out.rows.emplace_back(std::move(qid), std::move(*row));
      else
        out.rows[it->second].second = std::move(*row);
    } else if (t == "operator_question_closed") {
      out.closed.insert(std::move(qid));
    }
  }
  return out;
}

QuestionRows question_rows(const fs::path& index) {
  return fold_text(event_store::journal_text(index, {"operator_question", "operator_question_closed"}));
}

std::vector<OpenRow> open_of(const QuestionRows& rows) {
  std::vector<OpenRow> out;
  out.reserve(rows.rows.size());
  for (const auto& [id, row] : rows.rows) {
    if (rows.closed.count(id)) continue;
    OpenRow r;
    r.id = id;
    r.ts = text_of(member(row, "ts")).value_or("");
    r.subject = text_of(data_or_top(row, "subject"));
    r.node = text_of(data_or_top(row, "node"));
    if (const Json* b = data_or_top(row, "blocks"); b && b->is_array()) r.blocks = b->size();
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const OpenRow& a, const OpenRow& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    if (a.blocks != b.blocks) return a.blocks > b.blocks;
    return a.id > b.id;
  });
  return out;
}

std::vector<OpenRow> open_rows(const fs::path& index) { return open_of(question_rows(index)); }

Position position_in(const std::vector<OpenRow>& open, std::string_view id) {
  Position p;
  p.total = open.size();
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (open[i].id == id) {
      p.position = i + 1;
      break;
    }
  }
  return p;
}

Position receipt_position(const fs::path& index, std::string_view id) { return position_in(open_rows(index), id); }

}  // namespace jiv::question_rows
