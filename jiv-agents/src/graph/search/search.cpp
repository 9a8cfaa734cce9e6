/*
 * Finds node ids by words in two reads over one connection, first the index and then the raw
 * bodies. The query is split into terms, which become one quoted MATCH expression for the index
 * and one LIKE parameter each for the raw rows. Both reads feed one set of seen ids, so the first
 * hit fixes an id's place. An error in either read ends the search and drops what was gathered.
 */
#include "graph/search/search.h"

#include <set>

#include <fmt/format.h>

#include "graph/store/graph_db.h"

namespace jiv::backlog::search {

using store_conn::Conn;

namespace {

std::vector<std::string> split_terms(std::string_view q) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < q.size()) {
    while (i < q.size() && space(q[i])) ++i;
    size_t start = i;
    while (i < q.size() && !space(q[i])) ++i;
    // Trailing blanks leave start at the end of the query; an empty term from there would match
    // every raw body.
    if (i > start) out.emplace_back(q.substr(start, i - start));
  }
  return out;
}

std::string doubled(std::string_view s, char quote) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

}  // namespace

std::string match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += ' ';
    // The term "hi with its leading quote becomes """hi", which FTS5 reads as literal text; terms
    // side by side are all required.
    out += '"' + doubled(t, '"') + '"';
  }
  return out;
}

std::string raw_query(const std::vector<std::string>& terms, std::optional<std::int64_t> limit) {
  // The terms are bound, never pasted into the text, so no term can reach the
  // statement itself; % and _ inside a term keep their LIKE meaning.
  std::string sql = "SELECT id FROM nodes_raw WHERE 1=1";
  for (size_t i = 0; i < terms.size(); ++i) sql += fmt::format(" AND body LIKE '%' || ?{} || '%'", i + 1);
  sql += " ORDER BY ordinal, id";
  // A negative limit means none, as LIMIT -1 does in the index query.
  if (limit && *limit >= 0) sql += fmt::format(" LIMIT {}", *limit);
  return sql;
}

Result<std::vector<std::string>, DbError> search(const std::filesystem::path& graph_path, std::string_view query,
                                                 std::optional<std::int64_t> limit) {
  // Opened before the terms are checked, so even a blank query reports a failed connection.
  JIV_ASSIGN_OR_RETURN(Conn conn, read_connection(graph_path));
  std::vector<std::string> terms = split_terms(query);
  std::vector<std::string> out;
  if (terms.empty()) return out;
  std::set<std::string> seen;
  {
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st,
                         conn.prepare("SELECT id FROM nodes_fts WHERE nodes_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
    st.bind(1, match_expression(terms)).bind(2, limit.value_or(-1));
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      std::string id = st.col_text(0);
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
  }
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt raw, conn.prepare(raw_query(terms, limit)));
  for (size_t i = 0; i < terms.size(); ++i) raw.bind(static_cast<int>(i + 1), terms[i]);
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool more, raw.step());
    if (!more) break;
    std::string id = raw.col_text(0);
    // The limit was applied in SQL, so a duplicate dropped here still used up a place.
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace jiv::backlog::search
