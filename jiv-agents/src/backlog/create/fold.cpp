/*
 * Finds existing nodes that a new idea could be folded into. Two lanes, similarity scoring and
 * full-text search over the graph file, are merged, ranked and cut to a short list. A second pass
 * then adds in-progress nodes whose plans touch a file path named in the idea's text. Both passes
 * give rows of the same basic shape, with the ranked ones first, and the caller also gets a string
 * saying where the candidates came from and whether the text search was degraded.
 */
#include <algorithm>
#include <set>

#include "backlog/create/idea.h"
#include "backlog/create/plan_scan.h"
#include "backlog/relatedness/relatedness.h"
#include "graph/model/settings.h"
#include "graph/search/search.h"
#include "graph/writes/workflows.h"

namespace jiv::backlog::create_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::size_t kDiscoveryKept = 5;

// The pointer refers into the row, so it is good only while that row lives unchanged.
const std::string* fold_text_of(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Json copy_or_null(const Json& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() ? *it : Json(nullptr);
}

bool fold_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool path_char(char c) { return fold_alnum(c) || c == '.' || c == '-' || c == '_'; }

// Each fenced block becomes one space, so the words around it do not join into a new path. A fence
// that is never closed swallows the rest of the text.
void strip_fences(std::string& s) {
  for (;;) {
    const std::size_t open = s.find("```");
    if (open == std::string::npos) return;
    const std::size_t close = s.find("```", open + 3);
    if (close == std::string::npos) {
      s.replace(open, std::string::npos, " ");
      return;
    }
    s.replace(open, close + 3 - open, " ");
  }
}

// The first quoted span from the start: its opening and one past its closing quote.
std::optional<std::pair<std::size_t, std::size_t>> first_quoted(const std::string& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const char q = s[i];
    if (q != '\'' && q != '"') continue;
    // A quote right after a letter or digit is an apostrophe, as in don't, and opens nothing. The
    // test after the closing quote is its mirror image.
    if (i > 0 && fold_alnum(s[i - 1])) continue;
    const std::size_t close = s.find(q, i + 1);
    if (close == std::string::npos) continue;
    const std::size_t nl = s.find('\n', i + 1);
    // A span must close on its own line, so a stray quote cannot swallow the following paragraphs.
    if (nl != std::string::npos && nl < close) continue;
    if (close == i + 1) continue;
    if (close + 1 < s.size() && fold_alnum(s[close + 1])) continue;
    return std::make_pair(i, close + 1);
  }
  return std::nullopt;
}

Json fold_json(const Json& row, const std::string& id, const HolderOf& holder, double score, std::string evidence) {
  Json c = Json::object();
  c["id"] = id;
  c["title"] = copy_or_null(row, "title");
  c["status"] = copy_or_null(row, "status");
  auto held = holder(id);
  c["holder"] = held ? Json(*held) : Json(nullptr);
  c["score"] = score;
  c["evidence"] = std::move(evidence);
  return c;
}

// A plan may be one file or a directory of them. For a directory the paths of its documents are
// merged in first-seen order without duplicates; a path whose status cannot be read gives an empty
// list.
std::vector<std::string> plan_paths(const std::string& plan_path) {
  const fs::path p(plan_path);
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec) return {};
  if (!fs::is_directory(st)) return scan_one_plan(p);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const fs::path& doc : parse_files_to_modify(p))
    for (auto& path : scan_one_plan(doc))
      if (seen.insert(path).second) out.push_back(std::move(path));
  return out;
}

}  // namespace

// Only nodes in the pool can become candidates: hits from either lane with an id outside it are
// dropped. A failed text search is reported in fts_error and leaves the similarity lane standing.
Discovery discovery_candidates(const fs::path& graph, const std::string& title, const std::optional<std::string>& text,
                               const std::vector<Json>& pool) {
  const auto index = relatedness::index_by_id(pool);
  Json probe = Json::object();
  probe["id"] = "__incoming__";
  probe["title"] = title;
  probe["details"] = text.value_or("");
  probe["domain"] = "code";

  // Title and text are joined by one space, and an empty part adds none.
  std::string query;
  for (const std::string* part : {&title, text ? &*text : nullptr})
    if (part && !part->empty()) query += (query.empty() ? "" : " ") + *part;
  Discovery out;
  std::vector<std::string> fts;
  if (query.empty()) {
    out.fts_error = "graph entries were injected without the graph file; the fts lane is unavailable";
  } else if (auto hits = search::search(graph, query, std::nullopt)) {
    std::set<std::string> seen;
    for (const auto& id : *hits)
      if (index.count(id) && seen.insert(id).second) fts.push_back(id);
  } else {
    out.fts_error = hits.error().message();
  }
  for (const auto& c : relatedness::similar_nodes(probe, pool))
    if (index.count(c.id)) out.candidates.push_back({c.id, c.score, c.reason, {"relatedness"}});
  // A node found by both lanes stays one candidate with two lane names. One found by text search
  // alone is scored here against the probe, so that all candidates can be ranked on the same
  // scale.
  for (const auto& id : fts) {
    auto have = std::find_if(out.candidates.begin(), out.candidates.end(), [&](auto& c) { return c.id == id; });
    if (have != out.candidates.end()) {
      have->lanes.push_back("fts");
      continue;
    }
    const relatedness::Score s = relatedness::score_pair(probe, *index.at(id), false);
    out.candidates.push_back({id, s.score, s.reason, {"fts"}});
  }
  // Higher scores come first and equal scores go by id, which keeps the list the same from run to
  // run. Sorting must precede the cut, or a strong text hit appended late would be lost.
  std::stable_sort(out.candidates.begin(), out.candidates.end(), [](const auto& a, const auto& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  if (out.candidates.size() > kDiscoveryKept) out.candidates.resize(kDiscoveryKept);
  return out;
}

// Returns the slash-separated paths in the prose, sorted and without duplicates. From "edit
// src/a.cpp and docs/" it takes src/a.cpp: edit has no slash, and docs/ ends in one.
std::vector<std::string> filing_paths(std::string_view text) {
  std::string s(text);
  // Fences go before quotes, so a quote inside a code block cannot pair with one in the prose.
  // Each replacement shortens the string, so both loops end.
  strip_fences(s);
  while (auto span = first_quoted(s)) s.replace(span->first, span->second - span->first, " ");
  std::set<std::string> found;
  std::size_t i = 0;
  while (i < s.size()) {
    // A path may begin only where the character before is not a letter, digit or underscore, so a
    // rejected word is not tried again from its middle.
    const bool starts = path_char(s[i]) && (i == 0 || (!fold_alnum(s[i - 1]) && s[i - 1] != '_'));
    if (!starts) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool slash = false, rejected = false;
    for (;;) {
      while (j < s.size() && path_char(s[j])) ++j;
      if (j < s.size() && s[j] == '/') {
        if (j + 1 < s.size() && path_char(s[j + 1])) {
          slash = true;
          ++j;
          continue;
        }
        // A slash must be followed by a path character; a trailing or doubled one spoils the whole
        // run.
        rejected = true;
      }
      break;
    }
    if (!rejected && slash) {
      found.insert(s.substr(i, j - i));
      i = j;
    } else {
      ++i;
    }
  }
  return {found.begin(), found.end()};
}

std::vector<fs::path> parse_files_to_modify(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e;
    // A FIFO, a device or a link to one named like a plan is no plan.
    if (entry.path().extension() == ".md" && entry.is_regular_file(e)) out.push_back(entry.path());
  }
  // Directory iteration has no fixed order, so sorting is what makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The first element is what the caller offers as the fold target, so order matters here. An empty
// holder function is replaced by the live-worker lookup.
std::pair<std::vector<Json>, std::string> fold_candidates(const std::string& title,
                                                          const std::optional<std::string>& text,
                                                          const std::vector<Json>& rows, const HolderOf& holder_in) {
  const HolderOf holder = holder_in ? holder_in : HolderOf(workflows::live_worker);
  const fs::path graph = settings::graph_path();
  const fs::path sidecar = graph.has_parent_path() ? graph.parent_path() / "relatedness.json" : "relatedness.json";
  relatedness::Filing pool = relatedness::filing_candidates(rows, sidecar);
  const auto index = relatedness::index_by_id(pool.candidates);
  Discovery found = discovery_candidates(graph, title, text, pool.candidates);

  std::vector<Json> out;
  std::set<std::string> offered;
  for (auto& c : found.candidates) {
    std::string evidence = c.reasons;
    // A candidate that only the text search found is marked as such, since its score did not bring
    // it in.
    if (c.lanes == std::vector<std::string>{"fts"}) evidence = "fts-only: " + (c.reasons.empty() ? "full-text match" : c.reasons);
    Json f = fold_json(*index.at(c.id), c.id, holder, c.score, std::move(evidence));
    std::sort(c.lanes.begin(), c.lanes.end());
    f["lanes"] = c.lanes;
    out.push_back(std::move(f));
    offered.insert(c.id);
  }
  std::string source = pool.mode;
  // The degraded note is added only when there are ranked candidates for it to qualify.
  if (!found.candidates.empty() && found.fts_error) source += "; degraded: " + *found.fts_error;

  const std::vector<std::string> named = filing_paths(text.value_or(""));
  if (named.empty()) return {std::move(out), std::move(source)};
  // This pass walks the full rows rather than the pool. It skips nodes already offered and needs
  // an in-progress status and a plan path.
  for (const Json& row : rows) {
    const std::string* id = fold_text_of(row, "id");
    const std::string* status = fold_text_of(row, "status");
    const std::string* plan = fold_text_of(row, "plan_path");
    if (!id || offered.count(*id) || !status || *status != "in_progress" || !plan) continue;
    const std::vector<std::string> theirs = plan_paths(*plan);
    std::vector<std::string> shared;
    for (const auto& p : named)
      if (std::find(theirs.begin(), theirs.end(), p) != theirs.end()) shared.push_back(p);
    if (shared.empty()) continue;
    std::string joined;
    for (const auto& p : shared) joined += (joined.empty() ? "" : ", ") + p;
    // The score is a fixed 1.0, but the row is appended after the ranked ones and not sorted among
    // them, and it carries no lanes.
    out.push_back(fold_json(row, *id, holder, 1.0, "file overlap: " + joined));
  }
  return {std::move(out), std::move(source)};
}

}  // namespace jiv::backlog::create_cli
