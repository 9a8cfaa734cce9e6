#include "needs/questions/open_rows.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "journal/event_store/journal_text.h"

namespace jiv::question_rows {

namespace fs = std::filesystem;

namespace {

// The next line of a journal text from `start` (moved past it), without its
// carriage return and surrounding blanks; false past the end.
bool next_line(std::string_view text, std::size_t& start, std::string_view& line) {
  if (start >= text.size()) return false;
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(start, end - start);
  start = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trim(line);
  return true;
}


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
  std::string_view line;
  while (next_line(text, start, line)) {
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

// One row's rank fields, as views of the journal text (or of the decoded
// copies a row with escapes or outside the plain shape leaves in `owned`).
enum class Kind { skip, question, closed };

struct Fields {
  Kind kind = Kind::skip;
  std::string_view id;
  std::string_view ts;
  std::optional<std::string_view> subject;
  std::optional<std::string_view> node;
  std::uint64_t blocks = 0;
};

struct Owned {
  std::deque<std::string> texts;
  std::string_view keep(std::string text) { return texts.emplace_back(std::move(text)); }
};

Fields fields_plain(const json_text::PlainDoc& doc, Owned& owned) {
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
  auto text = [&](std::optional<std::size_t> i) -> std::optional<std::string_view> {
    if (!i || doc.node(*i).kind != Node::String) return std::nullopt;
    const Node& n = doc.node(*i);
    if (!n.escaped) return n.raw;
    return owned.keep(json_text::PlainDoc::text_of(n));
  };
  auto id = text(pick("question_id"));
  if (!id) return f;
  auto type = text(doc.member(root, "type"));
  if (!type) return f;
  if (*type == "operator_question")
    f.kind = Kind::question;
  else if (*type == "operator_question_closed")
    f.kind = Kind::closed;
  else
    return f;
  f.id = *id;
  if (f.kind == Kind::closed) return f;
  f.ts = text(doc.member(root, "ts")).value_or("");
  f.subject = text(pick("subject"));
  f.node = text(pick("node"));
  if (auto b = pick("blocks"); b && doc.node(*b).kind == Node::Array) {
    for (std::size_t c = doc.first_child(*b); c < doc.node(*b).end; c = doc.node(c).end) ++f.blocks;
  }
  return f;
}

Fields fields_whole(std::string_view line, Owned& owned) {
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
  f.id = owned.keep(id->get<std::string>());
  auto text = [&](const Json* v) -> std::optional<std::string_view> {
    if (auto t = text_of(v)) return owned.keep(std::move(*t));
    return std::nullopt;
  };
  f.ts = text(member(*row, "ts")).value_or("");
  f.subject = text(data_or_top(*row, "subject"));
  f.node = text(data_or_top(*row, "node"));
  if (const Json* b = data_or_top(*row, "blocks"); b && b->is_array()) f.blocks = b->size();
  return f;
}

// The listing's order: newer first, then more blocks, then the greater id.
// Ids are unique among open rows, so no two rows tie.
bool ranks_before(const Fields& a, const Fields& b) {
  if (a.ts != b.ts) return a.ts > b.ts;
  if (a.blocks != b.blocks) return a.blocks > b.blocks;
  return a.id > b.id;
}

// The open rows of a journal text in the order first seen, as views that live
// as long as the text and `owned`.
std::vector<Fields> open_fields(std::string_view text, Owned& owned) {
  std::vector<Fields> rows;
  std::unordered_map<std::string_view, std::size_t> at;
  std::unordered_set<std::string_view> closed;
  json_text::PlainDoc doc;
  std::size_t start = 0;
  std::string_view line;
  while (next_line(text, start, line)) {
    if (line.empty()) continue;
    Fields f = doc.read(line) ? fields_plain(doc, owned) : fields_whole(line, owned);
    if (f.kind == Kind::closed) {
      closed.insert(f.id);
    } else if (f.kind == Kind::question) {
      auto [it, fresh] = at.try_emplace(f.id, rows.size());
      if (fresh)
        rows.push_back(f);
      else
        rows[it->second] = f;
    }
  }
  if (!closed.empty())
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Fields& f) { return closed.count(f.id) > 0; }),
               rows.end());
  return rows;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// Whether `text` holds `part`; the skip table passes over the quotes every
// member opens with, where a scan for the first byte would stop at each.
bool holds(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), std::boyer_moore_horspool_searcher(part.begin(), part.end())) !=
         text.end();
}

std::string index_text(const fs::path& index) {
  return event_store::journal_text(index, {"operator_question", "operator_question_closed"});
}

}  // namespace

std::vector<OpenRow> open_of_text(std::string_view text) {
  Owned owned;
  auto rows = open_fields(text, owned);
  std::sort(rows.begin(), rows.end(), ranks_before);
  std::vector<OpenRow> out;
  out.reserve(rows.size());
  for (const Fields& f : rows) {
    OpenRow r;
    r.id = std::string(f.id);
    r.ts = std::string(f.ts);
    if (f.subject) r.subject = std::string(*f.subject);
    if (f.node) r.node = std::string(*f.node);
    r.blocks = f.blocks;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<OpenRow> open_rows(const fs::path& index) { return open_of_text(index_text(index)); }

Position receipt_position(const fs::path& index, std::string_view id) {
  const std::string text = index_text(index);
  Owned owned;
  const auto rows = open_fields(text, owned);
  Position p;
  p.total = rows.size();
  // The rank is one more than the number of rows ranked before it.
  auto me = std::find_if(rows.begin(), rows.end(), [&](const Fields& f) { return f.id == id; });
  if (me != rows.end())
    p.position = 1 + static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(),
                                                            [&](const Fields& f) { return ranks_before(f, *me); }));
  return p;
}

std::optional<std::string> first_open_on(const fs::path& index, std::string_view subject, std::string_view node) {
  const std::string text = index_text(index);
  // A row whose node is `node` holds it between quotes byte for byte unless
  // the text writes a string with an escape; a text with neither has no such
  // row, and the rows need not be read one by one to say so.
  if (text.find('\\') == std::string::npos && !holds(text, quoted(node))) return std::nullopt;
  Owned owned;
  const auto rows = open_fields(text, owned);
  const Fields* first = nullptr;
  for (const Fields& f : rows) {
    if (!f.subject || !f.node || *f.node != node) continue;
    if (text::trim(*f.subject, text::Blanks::Unicode) != subject) continue;
    if (!first || ranks_before(f, *first)) first = &f;
  }
  if (!first) return std::nullopt;
  return std::string(first->id);
}

}  // namespace jiv::question_rows
