#include "needs/questions/open_rows.h"

#include <algorithm>
#include <unordered_map>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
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

namespace {

// One row's rank fields through the plain reader, or through the whole parse
// for a row outside its shape; false for a row the fold skips.
enum class Kind { skip, question, closed };

struct Fields {
  Kind kind = Kind::skip;
  std::string id;
  OpenRow rank;
};

std::optional<std::string> plain_text(const json_text::PlainDoc::Node* n) {
  if (!n) return std::nullopt;
  return json_text::PlainDoc::text_of(*n);
}

Fields fields_plain(const json_text::PlainDoc& doc) {
  using Node = json_text::PlainDoc::Node;
  Fields f;
  const std::size_t root = json_text::PlainDoc::kRoot;
  if (doc.node(root).kind != Node::Object) return f;
  std::optional<std::size_t> data = doc.member(root, "data");
  if (data && doc.node(*data).kind != Node::Object) data.reset();
  // The member of the data, or of the row when the data lacks the key.
  auto pick = [&](std::string_view key) -> std::optional<std::size_t> {
    if (data)
      if (auto m = doc.member(*data, key)) return m;
    return doc.member(root, key);
  };
  auto as_string = [&](std::optional<std::size_t> i) -> const Node* {
    if (!i || doc.node(*i).kind != Node::String) return nullptr;
    return &doc.node(*i);
  };
  const Node* id = as_string(pick("question_id"));
  if (!id) return f;
  const Node* type = as_string(doc.member(root, "type"));
  if (!type) return f;
  if (json_text::PlainDoc::text_is(*type, "operator_question"))
    f.kind = Kind::question;
  else if (json_text::PlainDoc::text_is(*type, "operator_question_closed"))
    f.kind = Kind::closed;
  else
    return f;
  f.id = json_text::PlainDoc::text_of(*id);
  if (f.kind == Kind::closed) return f;
  f.rank.ts = plain_text(as_string(doc.member(root, "ts"))).value_or("");
  f.rank.subject = plain_text(as_string(pick("subject")));
  f.rank.node = plain_text(as_string(pick("node")));
  if (auto b = pick("blocks"); b && doc.node(*b).kind == Node::Array) {
    for (std::size_t c = doc.first_child(*b); c < doc.node(*b).end; c = doc.node(c).end) ++f.rank.blocks;
  }
  return f;
}

Fields fields_whole(std::string_view line) {
  Fields f;
  std::optional<Json> row = json_text::parse(line);
  if (!row || !row->is_object()) return f;
  const Json* id = data_or_top(*row, "question_id");
  const Json* type = member(*row, "type");
  if (!id || !id->is_string() || !type || !type->is_string()) return f;
  if (*type == "operator_question")
    f.kind = Kind::question;
  else if (*type == "operator_question_closed")
    f.kind = Kind::closed;
  else
    return f;
  f.id = id->get<std::string>();
  f.rank.ts = text_of(member(*row, "ts")).value_or("");
  f.rank.subject = text_of(data_or_top(*row, "subject"));
  f.rank.node = text_of(data_or_top(*row, "node"));
  if (const Json* b = data_or_top(*row, "blocks"); b && b->is_array()) f.rank.blocks = b->size();
  return f;
}

void rank_sort(std::vector<OpenRow>& out) {
  std::stable_sort(out.begin(), out.end(), [](const OpenRow& a, const OpenRow& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    if (a.blocks != b.blocks) return a.blocks > b.blocks;
    return a.id > b.id;
  });
}

}  // namespace

std::vector<OpenRow> open_of_text(std::string_view text) {
  std::vector<OpenRow> rows;
  std::unordered_map<std::string, std::size_t> at;
  std::set<std::string> closed;
  json_text::PlainDoc doc;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    Fields f = doc.read(line) ? fields_plain(doc) : fields_whole(line);
    if (f.kind == Kind::closed) {
      closed.insert(std::move(f.id));
    } else if (f.kind == Kind::question) {
      f.rank.id = f.id;
      auto [it, fresh] = at.try_emplace(std::move(f.id), rows.size());
      if (fresh)
        rows.push_back(std::move(f.rank));
      else
        rows[it->second] = std::move(f.rank);
    }
  }
  std::vector<OpenRow> out;
  out.reserve(rows.size());
  for (auto& r : rows)
    if (!closed.count(r.id)) out.push_back(std::move(r));
  rank_sort(out);
  return out;
}

std::vector<OpenRow> open_rows(const fs::path& index) {
  return open_of_text(event_store::journal_text(index, {"operator_question", "operator_question_closed"}));
}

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
