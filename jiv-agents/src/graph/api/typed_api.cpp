/*
 * Gives typed access to the node graph: opaque page cursors, reads that decode JSON rows into
 * `Node` values, and writes to sessions, findings, archive stamps and pull request states. Reads
 * overlay ordinals and current claims on the decoded nodes before they are filtered, sorted and
 * cut into pages. Every write passes a callback to `mutate`, and the callback answers whether it
 * changed the rows. A typical callback finds the row, decodes it, edits the `Node` and encodes it
 * back into the row. Values captured from a callback are reset at its start, so they describe its
 * latest run only.
 */
#include "graph/api/typed_api.h"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "graph/keeper/graph_keeper.h"
#include "graph/store/node_state.h"
#include "graph/store/table_bridge.h"
#include "graph/tables/sessions.h"
#include "home/paths/paths.h"
#include "os/entropy/entropy.h"
#include "registry/identity/identity.h"

namespace jiv::backlog::api {

namespace fs = std::filesystem;
using model::Node;

// ---- Cursors ------------------------------------------------------------------------

namespace {

// The URL-safe base64 alphabet, with '-' and '_' as its last two characters. A character's index
// is its six-bit value, and both cursor functions rely on that order.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

ApiError api_error(std::string text) { return ApiError{std::move(text)}; }

}  // namespace

// Joins position and text with a colon and writes the bytes as base64 without padding. Position 5
// with text "ab" is "5:ab": the first three bytes become "NTph" and the last byte becomes "Yg", so
// the cursor is "NTphYg".
std::string encode_cursor(std::int64_t position, std::string_view text) {
  std::string plain = std::to_string(position) + ":" + std::string(text);
  std::string out;
  size_t i = 0;
  for (; i + 3 <= plain.size(); i += 3) {
    // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended into the
    // higher bits.
    unsigned v = (static_cast<unsigned char>(plain[i]) << 16) | (static_cast<unsigned char>(plain[i + 1]) << 8) |
                 static_cast<unsigned char>(plain[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  size_t rest = plain.size() - i;
  // One leftover byte needs two characters and two leftover bytes need three. The bits not filled
  // by data are zero, which `decode_cursor` checks.
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(plain[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(plain[i]) << 16) | (static_cast<unsigned char>(plain[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Reverses `encode_cursor` and returns nothing for a malformed cursor, leaving it to the caller to
// decide what that means. Both page functions here then start from the beginning.
std::optional<std::pair<std::int64_t, std::string>> decode_cursor(std::string_view cursor) {
  auto val = [](char c) -> int {
    // `strchr` also finds the terminating zero of the alphabet, so a zero character in the cursor
    // has to be ruled out separately.
    const char* p = std::strchr(kB64, c);
    return c && p ? static_cast<int>(p - kB64) : -1;
  };
  // A single character left over after groups of four carries six bits, too few for a byte, so no
  // encoding has such a length.
  if (cursor.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  unsigned acc = 0;
  int bits = 0;
  for (char c : cursor) {
    int v = val(c);
    if (v < 0) return std::nullopt;  // padding and foreign characters are refused
    // Old bits may be shifted out of the top of `acc` without harm, since at most the low twelve
    // are still needed.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // This leaves one accepted spelling per payload: "NTphYg" decodes, while "NTphYh", which holds
  // the same bytes, is refused.
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;  // unused trailing bits must be zero
  if (!text::valid_utf8(bytes)) return std::nullopt;
  // The first colon is the separator because a number holds none, so the text may contain colons
  // itself: "5:a:b" gives 5 and "a:b".
  auto colon = bytes.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto pos = text::parse_decimal<std::int64_t>(std::string_view(bytes.data(), colon), {.plus = true, .minus = true});
  if (!pos) return std::nullopt;
  return std::make_pair(*pos, bytes.substr(colon + 1));
}

// ---- Reads ---------------------------------------------------------------------------

std::int64_t fresh_version(const fs::path& graph_path) {
  // A failed read gives 0 instead of an error. The write functions call this after their mutation
  // has succeeded, and a failure here must not make that write look failed. `version` is the
  // variant that reports the error.
  auto v = backlog::api_version(graph_path);
  return v ? *v : 0;
}

Result<std::int64_t, std::string> version(const fs::path& graph_path) {
  auto v = backlog::api_version(graph_path);
  if (!v) return Err(v.error().message());
  return *v;
}

// Looks for an id match through all rows before it tries slugs, so an id match wins over a slug
// match in an earlier row. Both comparisons ignore ASCII case. A matching row that does not decode
// is passed over and the search goes on.
std::optional<Node> node_in_with_ordinals(const Rows& rows, const std::map<std::string, std::int64_t>& ordinals,
                                          std::string_view reference) {
  auto claims = nodes::node_claims_by_id();
  auto prepare = [&](size_t i) -> std::optional<Node> {
    auto n = Node::from_json(rows[i]);
    if (!n) return std::nullopt;
    auto o = ordinals.find(n->id);
    // A node missing from `ordinals` takes its index in `rows` as its ordinal.
    n->ordinal = o != ordinals.end() ? o->second : static_cast<std::int64_t>(i);
    // A claim found in the claims map replaces the one decoded from the row; without an entry the
    // decoded value stays.
    if (auto c = claims.find(n->id); c != claims.end()) n->claim = c->second;
    return std::move(*n);
  };
  for (size_t i = 0; i < rows.size(); ++i)
    if (auto id = graph_store::s_str(rows[i], "id"); id && identity::ascii_iequals(*id, reference))
      if (auto n = prepare(i)) return n;
  for (size_t i = 0; i < rows.size(); ++i)
    if (auto slug = graph_store::s_str(rows[i], "slug"); slug && identity::ascii_iequals(*slug, reference))
      if (auto n = prepare(i)) return n;
  return std::nullopt;
}

// Filters, sorts, finds the cursor, cuts the page and only then decodes the page's nodes. With
// five matching nodes, a cursor on the third and `first` of 1, `start` is 3 and `end` is 4, so the
// page holds the fourth node and has neighbours on both sides.
NodePage nodes_in_with_ordinals(const Rows& rows, const NodeFilter& filter, const Page& page,
                                const std::map<std::string, std::int64_t>& ordinals) {
  auto claims = nodes::node_claims_by_id();
  auto prepared = [&](std::size_t i) -> std::optional<Node> {
    auto n = Node::from_json(rows[i]);
    if (!n) return std::nullopt;
    auto o = ordinals.find(n->id);
    n->ordinal = o != ordinals.end() ? o->second : static_cast<std::int64_t>(i);
    if (auto c = claims.find(n->id); c != claims.end()) n->claim = c->second;
    return std::move(*n);
  };
  // Only the sort keys of the matching nodes are kept; the page's own nodes are
  // decoded again at the end, so a page costs one decode of every row, not a
  // copy of every node.
  struct Key {
    // The index into `rows`, through which the final loop decodes the node again. It stays valid
    // because `rows` is not changed here.
    std::size_t row;
    std::int64_t ordinal;
    std::optional<std::string> created_at;
    std::string id;
  };
  std::vector<Key> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto n = prepared(i);
    // Rows that do not decode as nodes are left out without an error, so they count neither for
    // the page nor for `has_next_page`.
    if (!n || !filter_matches(*n, filter)) continue;
    if (!page.include_archived && n->archived_at) continue;
    // The strings are moved out of `n`, so the filter and archive checks have to come before this.
    kept.push_back(Key{i, n->ordinal, std::move(n->created_at), std::move(n->id)});
  }
  if (page.order_by == Page::OrderBy::created_at)
    std::stable_sort(kept.begin(), kept.end(), [](const Key& a, const Key& b) {
      // Nodes without a `created_at` sort ahead of those with one. Present values are compared as
      // text, and equal ones fall back to the ordinal.
      if (a.created_at != b.created_at) return !a.created_at || (b.created_at && *a.created_at < *b.created_at);
      return a.ordinal < b.ordinal;
    });
  else
    std::stable_sort(kept.begin(), kept.end(), [](const Key& a, const Key& b) { return a.ordinal < b.ordinal; });
  // Stays 0 when the cursor does not decode or names no kept node, so such a request gets the
  // first page. Ordinal and id must both match.
  std::size_t start = 0;
  if (page.after)
    if (auto cursor = decode_cursor(*page.after))
      for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i].ordinal == cursor->first && kept[i].id == cursor->second) {
          start = i + 1;
          break;
        }
  std::size_t end = kept.size();
  // Comparing with the remaining count, not with `start + first`, keeps a huge `first` from
  // overflowing the sum. A `first` of 0 gives an empty page.
  if (page.first && *page.first < end - start) end = start + static_cast<std::size_t>(*page.first);
  NodePage out;
  out.nodes.reserve(end - start);
  for (std::size_t i = start; i < end; ++i)
    if (auto n = prepared(kept[i].row)) out.nodes.push_back(std::move(*n));
  // The cursor names the last node of this page, and the next page starts just after it. An empty
  // page has none.
  if (!out.nodes.empty()) out.page_info.end_cursor = encode_cursor(out.nodes.back().ordinal, out.nodes.back().id);
  out.page_info.has_next_page = end < kept.size();
  out.page_info.has_previous_page = start > 0;
  return out;
}

// Reads one node, archived or not. The query narrows the rows and `node_in_with_ordinals` makes
// the final match. A reference that matches nothing is a success with an empty optional; an error
// means that a read failed.
Result<std::optional<Node>, ApiError> node(const fs::path& graph_path, std::string_view reference) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(api_error(graph_store::StoreError::sqlite(conn.error()).message()));
  RowQuery q;
  q.filter.id_in = std::vector<std::string>{std::string(reference)};
  q.include_archived = true;
  q.with_blockers = true;
  auto rows = query_rows(*conn, q, RowReadMode::Normal);
  if (!rows) return Err(api_error(graph_store::StoreError::sqlite(rows.error()).message()));
  // The ordinals are fetched separately because the query returns a selection, in which a row's
  // index says nothing about its place in the graph.
  auto ords = row_ordinals(graph_path);
  if (!ords) return Err(api_error(ords.error().message()));
  return node_in_with_ordinals(*rows, *ords, reference);
}

// Takes the rows by value and encodes them in place, so a caller that moves its rows in avoids a
// copy.
Rows rows_in(Rows rows) {
  backlog::encode_as_nodes(rows);
  return rows;
}

Result<Rows, ApiError> rows(const fs::path& graph_path) {
  auto r = graph_store::read_rows(graph_path);
  if (!r) return Err(api_error(r.error().message()));
  return rows_in(std::move(*r));
}

// Pages through a node's thread by index. With five comments and `first` of 2, the first page
// holds indexes 0 and 1 and its cursor carries 1, so the next page starts at 2. An unknown node is
// an error, but a node without a thread gives an empty page.
Result<CommentPage, ApiError> comments(const fs::path& graph_path, std::string_view reference, const Page& page) {
  JIV_ASSIGN_OR_RETURN(std::optional<Node> n, node(graph_path, reference));
  if (!n) return Err(api_error(fmt::format("no node {}", reference)));
  std::vector<model::Comment> thread = n->progress_notes.value_or(std::vector<model::Comment>{});
  std::uint64_t len = thread.size();
  std::uint64_t start = 0;
  // The cursor holds the index of the last comment already given, hence the added 1. The minimum
  // turns a position past the end into an empty page and keeps `start` within the thread.
  if (page.after)
    if (auto c = decode_cursor(*page.after))
      start = std::min<std::uint64_t>(static_cast<std::uint64_t>(c->first) + 1, len);
  std::uint64_t end = len;
  if (page.first) {
    // The unsigned sum wraps when `first` is huge, and a result below `start` reveals it. The wish
    // is then treated as unlimited and cut to the thread's length.
    std::uint64_t want = start + *page.first < start ? UINT64_MAX : start + *page.first;
    end = std::min(len, want);
  }
  CommentPage out;
  for (std::uint64_t i = start; i < end; ++i) out.nodes.push_back(thread[i]);
  out.page_info.has_next_page = end < len;
  out.page_info.has_previous_page = start > 0;
  if (end > start) out.page_info.end_cursor = encode_cursor(static_cast<std::int64_t>(end - 1), reference);
  return out;
}

// Collects findings in row order, then in their order within the node. `node_id` must equal the id
// exactly; slugs are not tried, and an unknown id gives an empty list instead of an error.
Result<std::vector<model::Finding>, ApiError> findings(const fs::path& graph_path,
                                                       const std::optional<std::string>& node_id, bool open_only) {
  auto r = graph_store::read_rows(graph_path);
  if (!r) return Err(api_error(r.error().message()));
  std::vector<model::Finding> out;
  for (const auto& row : *r) {
    auto n = Node::from_json(row);
    if (!n) continue;
    if (node_id && n->id != *node_id) continue;
    if (!n->findings) continue;
    for (const auto& f : *n->findings)
      if (!open_only || !f.resolved_at) out.push_back(f);
  }
  return out;
}

// ---- Writes -----------------------------------------------------------------------------

Result<bool, ApiError> mutate(const fs::path& graph_path, std::string_view gate,
                              const std::function<Result<bool, DbError>(Rows&)>& mutation) {
  // The way into the graph for every write here. The callback's answer comes back as the result,
  // so false means that there was nothing to change, not that the write failed.
  auto r = mutate_single_row(graph_path, gate, mutation);
  if (!r) return Err(api_error(r.error().message()));
  return *r;
}

namespace {

Json* first_row(Rows& rows, std::string_view id) { return graph_store::find_row(rows, id); }

// An empty timestamp counts as missing, so `session_backfill` and `phase_end` may fill it.
bool empty_or_absent(const std::optional<std::string>& s) { return !s || s->empty(); }

// Runs a mutation that concerns one node and returns that node as written. `f` must set `written`
// when it answers true. The version is read after the mutation, so it is not the one from before
// the write.
Result<NodeWriteResult, ApiError> node_write(
    const fs::path& graph_path, std::string_view gate,
    const std::function<Result<bool, DbError>(Rows&, std::optional<Node>&)>& f) {
  std::optional<Node> written;
  JIV_ASSIGN_OR_RETURN(bool changed, mutate(graph_path, gate, [&](Rows& rows) {
                         // Clears what an earlier run of the callback may have left, should it be
                         // run again.
                         written.reset();
                         return f(rows, written);
                       }));
  NodeWriteResult out;
  out.changed = changed;
  // Without a change the result carries no node, even if `f` had set one.
  if (changed) out.node = std::move(written);
  out.api_version = fresh_version(graph_path);
  return out;
}

}  // namespace

// Gives a form for comparison only; stored URLs keep their spelling. It trims blanks, drops a
// single trailing slash and lowers ASCII letters throughout, the path included: "Host/Pull/7/"
// becomes "host/pull/7".
std::string url_match_form(std::string_view url) {
  std::string s(text::trim(url, text::Blanks::Unicode));
  if (!s.empty() && s.back() == '/') s.pop_back();
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Closes every open session of the node that has this session id, narrowed by phase and harness
// when they are given. If none is open, the row stays as it is and the result says unchanged.
Result<NodeWriteResult, ApiError> session_end(const fs::path& graph_path, std::string_view node_id,
                                              std::string_view session_id, std::string_view ended_by,
                                              const std::optional<std::string>& phase,
                                              const std::optional<std::string>& harness,
                                              const std::optional<std::string>& ended_at) {
  // Fixed once before the mutation, so all sessions closed by this call share the same end time.
  std::string end = ended_at ? *ended_at : time_text::rfc3339_seconds(time_text::now());
  return node_write(graph_path, "session_end", [&](Rows& rows, std::optional<Node>& written) -> Result<bool, DbError> {
    Json* row = first_row(rows, node_id);
    if (!row) return false;
    auto n = Node::from_json(*row);
    // A row that does not decode as a `Node` is edited as raw JSON instead. `written` stays empty
    // then, so the result can report a change without a node.
    if (!n) return sessions::fill_open_window_raw(*row, session_id, phase, harness, end, ended_by);
    bool closed = false;
    if (n->sessions)
      for (auto& s : *n->sessions) {
        // An `ended_at` held in `extras` also counts as an end, so such a session is not closed a
        // second time.
        if (s.session_id != session_id || s.ended_at || s.extras.contains("ended_at")) continue;
        if (phase && s.phase != *phase) continue;
        if (harness && s.harness != *harness) continue;
        s.ended_at = end;
        s.ended_by = std::string(ended_by);
        closed = true;
      }
    if (!closed) return false;
    *row = n->to_json();
    // The move empties `n`, so the row has to be encoded before it.
    written = std::move(*n);
    return true;
  });
}

// Adds a session row to a node, or completes the one already there. The result tells only whether
// a row was appended: false covers both a completed row and no change at all.
Result<bool, ApiError> session_open_parked(const fs::path& graph_path, std::string_view node_id, std::string_view phase,
                                           std::string_view harness, std::string_view session_id,
                                           const std::optional<std::string>& effort,
                                           const std::optional<Json>& merge_grant,
                                           const std::optional<std::string>& started_at) {
  // These views borrow the caller's strings, which outlive the call that builds the row.
  std::optional<std::string_view> eff, start;
  if (effort) eff = *effort;
  if (started_at) start = *started_at;
  // Building the row before the mutation lets bad input fail without the graph being touched.
  auto row = graph_keeper::session_row(phase, harness, session_id, eff, start, std::nullopt, std::nullopt, merge_grant);
  if (!row) return Err(api_error(row.error().message()));
  bool appended = false;
  JIV_TRY(mutate(graph_path, "session_append", [&](Rows& rows) -> Result<bool, DbError> {
    // A row of the same phase and session takes the fields it lacks instead of a
    // second row; that fill is a change to store even though nothing was appended.
    const Json* node = graph_store::find_row(rows, node_id);
    // This has to be a copy, since the append may edit the same array in place and a reference
    // would then compare equal to itself. Null stands for a node without sessions.
    const Json before = node && node->contains("sessions") ? (*node)["sessions"] : Json(nullptr);
    appended = graph_keeper::session_append(rows, node_id, *row).second;
    // Looked up again because the pointer from before the append need not still be valid.
    node = graph_store::find_row(rows, node_id);
    return appended || (node && node->contains("sessions") && (*node)["sessions"] != before);
  }));
  return appended;
}

// Fills in missing start and end times of known sessions and never replaces one that is present.
// The result counts filled times, not sessions: a session that gains both adds 2.
Result<std::uint64_t, ApiError> session_backfill(const fs::path& graph_path,
                                                 const std::vector<std::pair<std::string, SessionFill>>& fills) {
  if (fills.empty()) return std::uint64_t{0};
  // Grouping by node lets one pass over the rows serve all fills. The pointers refer into `fills`,
  // which must stay unchanged until the mutation is done.
  std::map<std::string, std::vector<const SessionFill*>> by_node;
  for (const auto& [id, f] : fills) by_node[id].push_back(&f);
  std::uint64_t count = 0;
  JIV_TRY(mutate(graph_path, "session_backfill", [&](Rows& rows) -> Result<bool, DbError> {
    count = 0;
    for (auto& row : rows) {
      auto id = graph_store::entry_id(row);
      if (!id) continue;
      auto it = by_node.find(*id);
      if (it == by_node.end()) continue;
      auto n = Node::from_json(row);
      if (!n || !n->sessions) continue;
      std::uint64_t before = count;
      for (auto& s : *n->sessions)
        for (const SessionFill* f : it->second) {
          if (s.phase != f->phase || s.harness != f->harness || s.session_id != f->session_id) continue;
          // When several fills fit the same session, the first one with a non-empty time wins,
          // because the field is no longer empty for the next.
          if (empty_or_absent(s.started_at) && f->started_at) {
            s.started_at = f->started_at;
            ++count;
          }
          // `ended_by` is written together with `ended_at`, so the two come from the same fill.
          if (empty_or_absent(s.ended_at) && !s.extras.contains("ended_at") && f->ended_at) {
            s.ended_at = f->ended_at;
            s.ended_by = f->ended_by;
            ++count;
          }
        }
      // A node in which nothing was filled is not encoded again, so its row keeps its exact form.
      if (count > before) row = n->to_json();
    }
    return count > 0;
  }));
  return count;
}

// Closes all open sessions of one phase on the listed nodes, whatever their harness or session id.
// The result counts the sessions closed, so one item can add more than 1.
Result<std::uint64_t, ApiError> phase_end(const fs::path& graph_path, std::string_view phase,
                                          const std::vector<PhaseEndItem>& items) {
  if (items.empty()) return std::uint64_t{0};
  std::map<std::string, std::pair<std::string, std::string>> ends;
  // `emplace` keeps the first entry, so when a node is listed twice the later end time is ignored.
  for (const auto& i : items) ends.emplace(i.node_id, std::make_pair(i.ended_at, i.ended_by));
  std::uint64_t count = 0;
  JIV_TRY(mutate(graph_path, "phase_end", [&](Rows& rows) -> Result<bool, DbError> {
    count = 0;
    for (auto& row : rows) {
      auto id = graph_store::entry_id(row);
      if (!id) continue;
      auto it = ends.find(*id);
      if (it == ends.end()) continue;
      auto n = Node::from_json(row);
      if (!n || !n->sessions) continue;
      std::uint64_t before = count;
      for (auto& s : *n->sessions) {
        // Sessions that already have an end keep it, which makes a repeated call count 0 and
        // change nothing.
        if (s.phase != phase || !empty_or_absent(s.ended_at) || s.extras.contains("ended_at")) continue;
        s.ended_at = it->second.first;
        s.ended_by = it->second.second;
        ++count;
      }
      if (count > before) row = n->to_json();
    }
    return count > 0;
  }));
  return count;
}

// Checks the text, then mints an id and appends the finding within one mutation, and last reads
// the graph again to confirm that it is there. An over-long body is refused, whereas an over-long
// excerpt is shortened.
Result<FindingCreateResult, ApiError> finding_create(const fs::path& graph_path, std::string_view node_id,
                                                     const FindingInput& input) {
  // Normalizing comes first so that the empty check and the limit apply to the text that is
  // stored.
  std::string body = node_state::normalize_prose(input.body);
  if (body.empty()) return Err(api_error("finding body is empty"));
  if (node_state::count_prose(body) > node_state::kProseLimit)
    return Err(api_error(fmt::format("finding body exceeds the {} character prose limit", node_state::kProseLimit)));
  std::optional<std::string> excerpt = input.block_excerpt;
  if (excerpt && graph_store::char_count(*excerpt) > 2048) {
    size_t i = 0, n = 0;
    while (i < excerpt->size() && n < 2048) {
      unsigned char c = static_cast<unsigned char>((*excerpt)[i]);
      // The lead byte gives the length of a UTF-8 character: 0xC3 shifted by 5 is 6, so two bytes,
      // and 0xE2 shifted by 4 is 14, so three. Stepping by whole characters keeps the cut from
      // splitting one.
      i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      ++n;
    }
    // The last step can pass the end if the final character is incomplete, hence the minimum.
    excerpt = excerpt->substr(0, std::min(i, excerpt->size()));
  }
  std::string minted;
  bool rng_failed = false;
  JIV_ASSIGN_OR_RETURN(bool changed, mutate(graph_path, "finding_create", [&](Rows& rows) -> Result<bool, DbError> {
                         Json* row = first_row(rows, node_id);
                         if (!row) return false;
                         // Draws four random bytes, written as eight hex digits, until no finding
                         // in the graph has that id. Doing this inside the mutation checks the id
                         // against the very rows that are about to be written.
                         for (;;) {
                           unsigned char b[4];
                           if (entropy::fill(b, 4) != 0) {
                             rng_failed = true;
                             return Err(DbError::failure("OS CSPRNG unavailable"));
                           }
                           minted = fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
                           bool clash = false;
                           for (const auto& r : rows) {
                             if (!r.is_object()) continue;
                             auto f = r.find("findings");
                             if (f == r.end() || !f->is_array()) continue;
                             // The raw JSON is searched, so ids in rows that would not decode as
                             // nodes are respected too.
                             for (const auto& x : *f)
                               if (graph_store::s_str(x, "finding_id") == std::optional<std::string>(minted))
                                 clash = true;
                           }
                           if (!clash) break;
                         }
                         auto n = Node::from_json(*row);
                         if (!n) return false;
                         model::Finding f;
                         f.finding_id = minted;
                         f.body = body;
                         f.created_at = time_text::isoformat(time_text::now());
                         f.block_cmd = input.block_cmd;
                         f.block_excerpt = excerpt;
                         f.source_session_id = input.source_session_id;
                         f.source_harness = input.source_harness;
                         if (!n->findings) n->findings.emplace();
                         n->findings->push_back(std::move(f));
                         *row = n->to_json();
                         return true;
                       }));
  (void)rng_failed;
  // An unchanged result covers a missing node as well as a row that did not decode, and both are
  // reported as not found.
  if (!changed) return Err(api_error(fmt::format("node {} not found", node_id)));
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) return Err(api_error(rows.error().message()));
  bool found = false;
  if (const Json* row = graph_store::find_row(*rows, node_id)) {
    auto f = row->find("findings");
    if (f != row->end() && f->is_array())
      for (const auto& x : *f)
        if (graph_store::s_str(x, "finding_id") == std::optional<std::string>(minted)) found = true;
  }
  if (!found) return Err(api_error(fmt::format("finding {} committed but not read back", minted)));
  return FindingCreateResult{minted, std::string(node_id), fresh_version(graph_path)};
}

// Resolves the first finding with this id, on whichever node it sits. A finding that is already
// resolved keeps its time and resolver, and that earlier time is returned with "already_resolved",
// so a repeated call does no harm. An id found nowhere is an error.
Result<FindingResolveResult, ApiError> finding_resolve(const fs::path& graph_path, std::string_view finding_id,
                                                       const std::optional<std::string>& session_id) {
  std::optional<std::string> newly, already;
  JIV_TRY(mutate(graph_path, "finding_resolve", [&](Rows& rows) -> Result<bool, DbError> {
    newly.reset();
    already.reset();
    for (auto& row : rows) {
      auto n = Node::from_json(row);
      if (!n || !n->findings) continue;
      for (auto& f : *n->findings) {
        if (f.finding_id != finding_id) continue;
        if (f.resolved_at) {
          already = *f.resolved_at;
          return false;
        }
        // One string serves both the stored field and the answer, so the caller gets exactly the
        // time that was written.
        std::string now = time_text::isoformat(time_text::now());
        f.resolved_at = now;
        f.resolved_by_session_id = session_id;
        newly = now;
        row = n->to_json();
        return true;
      }
    }
    return false;
  }));
  if (newly) return FindingResolveResult{std::string(finding_id), "resolved", *newly, fresh_version(graph_path)};
  if (already)
    return FindingResolveResult{std::string(finding_id), "already_resolved", *already, fresh_version(graph_path)};
  return Err(api_error(fmt::format("unknown finding {}", finding_id)));
}

// Sets or clears the archive time without looking at the old one. Archiving twice therefore moves
// the time forward and counts as a change again.
Result<NodeWriteResult, ApiError> stamp_archived(const fs::path& graph_path, std::string_view node_id, bool archive) {
  return node_write(graph_path, archive ? "node_archive" : "node_unarchive",
                    [&](Rows& rows, std::optional<Node>& written) -> Result<bool, DbError> {
                      Json* row = first_row(rows, node_id);
                      if (!row) return false;
                      auto n = Node::from_json(*row);
                      if (!n) return false;
                      if (archive)
                        n->archived_at = time_text::isoformat(time_text::now());
                      else
                        n->archived_at.reset();
                      *row = n->to_json();
                      written = std::move(*n);
                      return true;
                    });
}

// Records the merge status of a node's primary pull request once: a status already present,
// whatever it says, is not replaced. A wrong number or URL also leaves the node unchanged, with no
// error.
Result<NodeWriteResult, ApiError> primary_pr_stamp(const fs::path& graph_path, std::string_view node_id,
                                                   std::int64_t number, const std::optional<std::string>& url,
                                                   std::string_view merge_status) {
  return node_write(graph_path, "primary_pr_stamp",
                    [&](Rows& rows, std::optional<Node>& written) -> Result<bool, DbError> {
                      Json* row = first_row(rows, node_id);
                      if (!row) return false;
                      auto n = Node::from_json(*row);
                      // Comparing optionals means that a pull request without a number matches no
                      // request.
                      if (!n || !n->primary_pr || n->primary_pr->number != std::optional<std::int64_t>(number))
                        return false;
                      // When the caller gives a URL, the stored one must exist and match it;
                      // without one, the number alone decides.
                      if (url && (!n->primary_pr->url || url_match_form(*n->primary_pr->url) != url_match_form(*url)))
                        return false;
                      if (n->primary_pr->merge_status) return false;
                      n->primary_pr->merge_status = std::string(merge_status);
                      *row = n->to_json();
                      written = std::move(*n);
                      return true;
                    });
}

// The counterpart of `primary_pr_stamp` for additional pull requests. Here a mismatch moves on to
// the next entry, and an existing status may be replaced unless it is final.
Result<NodeWriteResult, ApiError> pull_request_stamp(const fs::path& graph_path, std::string_view node_id,
                                                     std::int64_t number, const std::optional<std::string>& url,
                                                     std::string_view merge_status) {
  return node_write(graph_path, "pull_request_stamp",
                    [&](Rows& rows, std::optional<Node>& written) -> Result<bool, DbError> {
                      Json* row = first_row(rows, node_id);
                      if (!row) return false;
                      auto n = Node::from_json(*row);
                      if (!n || !n->additional_prs) return false;
                      for (auto& pr : *n->additional_prs) {
                        if (pr.number != std::optional<std::int64_t>(number)) continue;
                        if (url && (!pr.url || url_match_form(*pr.url) != url_match_form(*url))) continue;
                        // Only "merged" and "closed" are final: "open" can become "merged", but
                        // "merged" cannot become "closed". The first matching entry decides, so a
                        // final one ends the search.
                        if (pr.merge_status && (*pr.merge_status == "merged" || *pr.merge_status == "closed"))
                          return false;
                        pr.merge_status = std::string(merge_status);
                        *row = n->to_json();
                        written = std::move(*n);
                        return true;
                      }
                      return false;
                    });
}

}  // namespace jiv::backlog::api
