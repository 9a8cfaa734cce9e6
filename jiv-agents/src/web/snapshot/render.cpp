/*
 * Turns gathered backlog inputs into one self-contained HTML page by splicing a JSON payload in at
 * the page's body tag. The board query runs first; its cards then drive the node views, the search
 * fields and the card list, so these parts of the payload share one set of ids. The public
 * reduction runs on the finished payload but before serialization, so what it drops never reaches
 * the text. A failed step returns an error string in place of a page.
 */
#include <chrono>
#include <unordered_map>

#include "base/text/text.h"
#include "board/backlog_model/board.h"
#include "board/backlog_model/node_view.h"
#include "board/backlog_model/search.h"
#include "board/search_query/search_query.h"
#include "web/snapshot/snapshot.h"

namespace jiv::backlog_snapshot {

namespace {

Json fields_json(const search_query::Row& fields) {
  Json out = Json::object();
  for (const auto& [name, values] : fields) out[name] = values;
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) { return text::percent_encode(text, keep); }

// Takes a path that starts with internal/ as it stands, or cuts a longer one after its vault
// directory; either way the rest must lie under internal/ and end in .md. With vault "notes",
// "/Users/x/notes/internal/plans/a b.md" gives file=internal/plans/a%20b.
std::optional<std::string> vault_link(const Json& plan_path, std::string_view vault) {
  if (!plan_path.is_string()) return std::nullopt;
  const std::string path(text::trim(plan_path.get_ref<const std::string&>()));
  if (path.empty()) return std::nullopt;
  std::string rel;
  if (path.starts_with("internal/")) {
    rel = path;
  } else {
    const std::string marker = "/" + std::string(vault) + "/";
    // The last match counts, so a directory of the same name higher up the path doesn't cut too
    // early.
    const auto at = path.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    rel = path.substr(at + marker.size());
    if (!rel.starts_with("internal/")) return std::nullopt;
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (rel.empty() || !rel.ends_with(".md")) return std::nullopt;
  // The suffix check has proved at least three characters, so the subtraction can't wrap.
  rel.resize(rel.size() - 3);
  return "obsidian://open?vault=" + percent_encode(vault, "") + "&file=" + percent_encode(rel, "/");
}

Result<Rendered, std::string> render_one(const backlog_model::Inputs& inputs, const std::optional<std::string>& scope,
                                         const RenderContext& context, std::string_view page) {
  if (inputs.fatal) return Err(*inputs.fatal);
  std::vector<std::pair<std::string, std::string>> pairs{{"view", "list"}, {"all", "1"}};
  if (scope) pairs.emplace_back("project", *scope);
  auto query = backlog_model::Query::from_pairs(pairs);
  if (!query) return Err(query.error());
  const auto board = backlog_model::board(inputs, *query);
  // These pointers reach into `board`, which must stay alive and unchanged until the payload is
  // built.
  std::vector<const backlog_model::Card*> cards;
  for (const auto& lane : board.lanes)
    for (const auto& cell : lane.cells)
      for (const auto& card : cell.cards) cards.push_back(&card);
  // A target without a scope still renders with zero cards; one that names a scope fails instead.
  if (scope && cards.empty())
    return Err("no graph rows carry project " + json_text::quote(*scope, false) + "; target left unchanged");
  Json nodes = Json::object();
  for (const auto* card : cards) {
    // A repeated id gets one node view, while `cards`, and with it the reported count, keeps the
    // repeats.
    if (nodes.contains(card->id)) continue;
    const auto view = backlog_model::node(inputs, card->id);
    if (!view) return Err("node read failed for " + card->id);
    Json v;
    try {
      v = backlog_model::to_value(*view);
    } catch (const std::exception& e) {
      return Err(std::string("node serialization failed: ") + e.what());
    }
    // A missing plan_path is read as null, which yields no link.
    if (context.vault)
      if (const auto link = vault_link(v.value("plan_path", Json()), *context.vault)) v["obsidian"] = *link;
    nodes[card->id] = std::move(v);
  }
  std::unordered_map<std::string, const Json*> by_id;
  // Rows without a string id are skipped, and of two rows with one id the later wins.
  for (const auto& row : inputs.rows)
    if (row.is_object())
      if (const auto id = row.find("id"); id != row.end() && id->is_string()) by_id[id->get<std::string>()] = &row;
  const auto refs = backlog_model::board_refs(inputs);
  Json search = Json::object();
  for (const auto* card : cards) {
    const auto it = by_id.find(card->id);
    search[card->id] = fields_json(backlog_model::search_fields(inputs, refs, *card, it == by_id.end() ? nullptr : it->second));
  }
  Json payload = Json::object();
  payload["schema"] = 1;
  payload["generated_at"] = search_query::now_secs();
  payload["vault"] = context.vault ? Json(*context.vault) : Json();
  payload["backend"] = board.backend;
  payload["scope"] = board.scope;
  payload["flow"] = board.stats.flow;
  payload["facets"] = backlog_model::to_value(board.facets);
  Json columns = Json::array();
  for (const auto& t : board.stats.totals) columns.push_back(t.column);
  payload["columns"] = std::move(columns);
  Json card_list = Json::array();
  for (const auto* card : cards) card_list.push_back(backlog_model::to_value(*card));
  payload["cards"] = std::move(card_list);
  payload["nodes"] = std::move(nodes);
  payload["search"] = std::move(search);
  payload["search_keys"] = json_text::parse(search_query::keys_json()).value_or(Json());
  payload["search_as_of"] = inputs.now;
  bool names = true;
  for (const auto& e : inputs.errors)
    if (e.find("names unavailable") != std::string::npos) names = false;
  payload["search_names"] = names;
  payload["leads_at"] = context.have_agent_rows ? Json(context.now) : Json();
  if (context.is_public) payload = to_public_payload(std::move(payload));
  std::string json;
  try {
    json = json_text::compact_dumps(payload, false);
  } catch (const std::exception& e) {
    return Err(std::string("payload failed: ") + e.what());
  }
  // No text of the board can close the script element: "<" never stands raw in it.
  std::string escaped;
  escaped.reserve(json.size());
  for (char c : json) {
    if (c == '<') escaped += "\\u003c";
    else escaped.push_back(c);
  }
  // The match is exact: a body tag in capitals or with attributes isn't found.
  const auto at = page.find("<body>");
  if (at == std::string_view::npos) return Err(std::string("the board page has lost its <body> anchor"));
  Rendered out;
  out.cards = cards.size();
  out.page.reserve(page.size() + escaped.size() + 96);
  out.page.append(page.substr(0, at));
  out.page += R"(<body data-snapshot="true"><script type="application/json" id="jiv-snapshot">)";
  out.page += escaped;
  out.page += "</script>";
  // Skips the six characters of "<body>", which the tag with data-snapshot has replaced.
  out.page.append(page.substr(at + 6));
  return out;
}

}  // namespace jiv::backlog_snapshot
