/*
 * Answers the page, model and node requests, each of which decodes its query and checks the token
 * before reading the board. The model and node routes build their answers from inputs that
 * model_inputs gathers and shares through the app's ModelCache. A search about questions works on
 * a private copy of them. The handlers dereference app.token, and the two data routes
 * app.model_cache, without a check, so both must be set before requests arrive; install_backlog
 * sets the cache and the handlers, not the token.
 */
#include <exception>

#include "board/backlog_model/board.h"
#include "board/backlog_model/node_view.h"
#include "board/backlog_model/search.h"
#include "board/backlog_view/scope.h"
#include "board/search_query/search_query.h"
#include "board/store_client/store_client.h"
#include "web/backlog/backlog.h"
#include "web/backlog/internal/replies.h"

namespace jiv::embedded {
extern const std::string_view backlog_html;
}

namespace jiv::web {

namespace {

using backlog_replies::bad_query;
using backlog_replies::plain;

// An entry this old is rebuilt even while the version stands: claims and
// sessions change without the store's version moving.
constexpr auto kCacheAge = std::chrono::seconds(30);

Response no_token() { return plain(401, "invalid or missing token"); }

Response json_ok(std::string body) { return Response{200, "application/json", std::move(body), true}; }

}  // namespace

std::string_view backlog_page() { return embedded::backlog_html; }

// The sources used outside tests. A failed version read becomes nullopt, which model_inputs takes
// as a reason to rebuild a versioned entry.
ModelSources live_sources() {
  ModelSources s;
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.version = []() -> std::optional<std::int64_t> {
    auto v = store_client::version(backlog_view::graph_path());
    if (!v) return std::nullopt;
    return *v;
  };
  s.gather = [](std::vector<proto::AgentRow> roster) {
    return backlog_model::gather(backlog_view::graph_path(), std::move(roster));
  };
  s.read_sources = [](backlog_model::Inputs& in, bool questions) { backlog_model::read_search_sources(in, questions); };
  return s;
}

// The lock is held through the version read and the gather, so concurrent requests wait for one
// rebuild and then share it. The returned pointer keeps its inputs alive after the slot is
// replaced.
std::shared_ptr<const backlog_model::Inputs> model_inputs(const AppState& app) {
  ModelCache& cache = *app.model_cache;
  std::lock_guard lock(cache.mu);
  const auto now = cache.sources.now();
  // An age of 29 s may be reused; exactly 30 s may not.
  if (cache.slot && now - cache.slot->built_at < kCacheAge) {
    // With no recorded version there is nothing to compare, so age alone decides and the store is
    // not asked.
    if (!cache.slot->store_version) return cache.slot->inputs;
    const auto current = cache.sources.version();
    if (current && *current == *cache.slot->store_version) return cache.slot->inputs;
  }
  std::optional<std::vector<proto::AgentRow>> roster;
  if (app.layout_agents) roster = app.layout_agents();
  backlog_model::Inputs inputs;
  try {
    inputs = cache.sources.gather(roster ? std::move(*roster) : std::vector<proto::AgentRow>{});
  } catch (const std::exception& e) {
    // A throw becomes an error line in otherwise empty inputs, so the caller still gets something
    // to show.
    inputs = backlog_model::Inputs{};
    inputs.errors.push_back(std::string("the model gather task failed: ") + e.what());
  }
  // Returned without touching the slot, so the next request tries the store again.
  if (inputs.fatal) return std::make_shared<const backlog_model::Inputs>(std::move(inputs));
  // Moving the rows out above left the optional engaged, so this still tells a missing roster from
  // an empty one.
  if (!roster) inputs.errors.emplace_back(kNoRoster);
  // Passing false keeps questions out of the shared entry. This must come before the inputs become
  // const.
  cache.sources.read_sources(inputs, false);
  auto shared = std::make_shared<const backlog_model::Inputs>(std::move(inputs));
  // The time was taken before the gather, so the gather's duration counts toward the age. The
  // version comes from the gathered inputs, so it belongs to the data it is stored with.
  cache.slot = CachedModel{shared->store_version, now, shared};
  return shared;
}

// Replaces the first exact six-character tag only. A page without it, or with attributes already
// on it, comes back unchanged.
std::string stamp_writable(std::string_view page) {
  std::string out(page);
  if (const auto at = out.find("<body>"); at != std::string::npos) out.replace(at, 6, "<body data-writable=\"true\">");
  return out;
}

Response backlog(const AppState& app, std::string_view query) {
  std::string error;
  const auto q = decode_query(query, &error);
  if (!q) return bad_query(error);
  if (!token_matches(q->t, *app.token)) return no_token();
  // The stamp only draws the act controls; the write guard still decides every act.
  const std::string page = app.writable ? stamp_writable(backlog_page()) : std::string(backlog_page());
  return Response{200, "text/html; charset=utf-8", with_nav(page, NavPage::backlog), true};
}

// Serialization can throw; the caller then gets a plain-text 500 in place of the JSON.
Response json_response(const backlog_model::Board& board) {
  try {
    return json_ok(backlog_model::to_text(board));
  } catch (const std::exception& e) {
    return plain(500, std::string("model serialization failed: ") + e.what());
  }
}

// The first t and the first keys decide, while all pairs go on to the board query. A refused query
// returns before model_inputs, so it costs no gather.
Response backlog_model(const AppState& app, std::string_view query) {
  std::string error;
  const auto pairs = decode_pairs(query, &error);
  if (!pairs) return bad_query(error);
  std::optional<std::string> t;
  bool keys = false, keys_seen = false;
  for (const auto& [k, v] : *pairs) {
    if (k == "t" && !t) t = v;
    if (k == "keys" && !keys_seen) {
      keys_seen = true;
      keys = v == "1";
    }
  }
  if (!token_matches(t, *app.token)) return no_token();
  auto board_query = backlog_model::Query::from_pairs(*pairs);
  if (!board_query) return plain(400, board_query.error());
  const auto inputs = model_inputs(app);
  backlog_model::Board board;
  bool private_read = false;
  if (board_query->q) {
    // Parsed here only to learn whether questions are wanted; if this parse fails, the shared
    // inputs are used.
    const auto parsed = search_query::parse(*board_query->q, false, search_query::now_secs());
    if (parsed && parsed->wants_questions()) {
      // The operator's questions change by the minute; they are read for this
      // request alone and never enter the shared entry.
      backlog_model::Inputs own = *inputs;
      // Runs after model_inputs has released the cache lock, so this source may be called by
      // several requests at once.
      app.model_cache->sources.read_sources(own, true);
      board = backlog_model::board(own, *board_query);
      private_read = true;
    }
  }
  if (!private_read) board = backlog_model::board(*inputs, *board_query);
  if (keys) board.search_keys = json_text::parse(search_query::keys_json());
  return json_response(board);
}

Response node_response(const backlog_model::Inputs& inputs, std::string_view id) {
  // Checked before the lookup, so an unreadable store is not reported as a missing node.
  if (inputs.fatal) return plain(503, *inputs.fatal);
  const auto view = backlog_model::node(inputs, id);
  if (!view) return plain(404, "no node " + std::string(id));
  try {
    return json_ok(backlog_model::to_text(*view));
  } catch (const std::exception& e) {
    return plain(500, std::string("model serialization failed: ") + e.what());
  }
}

// Later values overwrite earlier ones, so a wrong t followed by the right one passes here but is
// refused by backlog_model.
Response backlog_node(const AppState& app, std::string_view query) {
  std::string error;
  const auto pairs = decode_pairs(query, &error);
  if (!pairs) return bad_query(error);
  // Read as a map: the last of a repeated key counts.
  std::optional<std::string> t, id;
  for (const auto& [k, v] : *pairs) {
    if (k == "t") t = v;
    if (k == "id") id = v;
  }
  if (!token_matches(t, *app.token)) return no_token();
  if (!id || id->empty()) return plain(400, "id is required");
  return node_response(*model_inputs(app), *id);
}

// Each call installs a new, empty cache, so the first data request after it gathers.
void install_backlog(AppState& app) {
  app.model_cache = std::make_shared<ModelCache>(live_sources());
  app.backlog = backlog;
  app.backlog_model = backlog_model;
  app.backlog_node = backlog_node;
  app.backlog_act = [](const AppState& a, const WriteRequest& r) { return backlog_act(a, r); };
}

}  // namespace jiv::web
