/*
 * Appends one row to a node's progress_notes, a single list that holds comment heads, replies and
 * feed rows told apart by kind. comment_create checks the input first, then does the append inside
 * a mutate callback working on the stored rows; a reply may also move the state of the head it
 * answers. When a feed row is added and the stored row lacks thread_migrated_at, the node's
 * journal records are copied into the same list first. The author is taken from the
 * VerifiedCaller, not from the input, and verified_caller_here derives that from the process's own
 * identity evidence.
 */
#include "graph/writes/comment_thread.h"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/db/note_history.h"
#include "home/paths/paths.h"
#include "os/entropy/entropy.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/self/self_identity.h"

namespace jiv::backlog::api {

namespace fs = std::filesystem;
using model::Comment;
using model::Node;

namespace {

constexpr std::string_view kFeedKinds[] = {"progress", "finding", "ruling", "collision"};

bool is_feed(std::string_view kind) {
  for (auto k : kFeedKinds)
    if (k == kind) return true;
  return false;
}

bool known_kind(std::string_view kind) { return kind == "comment" || kind == "reply" || is_feed(kind); }

ApiError refuse(std::string text) { return ApiError{std::move(text)}; }

// A missing key and a non-string value both give nullopt, so a row without an id never equals a
// reply_to that is set.
std::optional<std::string> extra_str(const Comment& c, std::string_view key) {
  auto it = c.extras.find(key);
  if (it == c.extras.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Runs before the mutate callback and writes nothing. Order matters: the later state rules count
// on the kind rules above them having returned already.
Result<void, ApiError> check(const fs::path& graph_path, std::string_view node_id, const CommentCreateInput& in,
                             const std::string& kind) {
  if (!known_kind(kind))
    return Err(refuse(
        fmt::format("comment kind must be comment, reply, progress, finding, ruling or collision, got '{}'", kind)));
  if (kind == "reply") {
    if (!in.reply_to) return Err(refuse("a reply names its thread: reply_to is required"));
    JIV_ASSIGN_OR_RETURN(CommentPage page, comments(graph_path, node_id, Page{}));
    const Comment* head = nullptr;
    for (const auto& c : page.nodes)
      if (extra_str(c, "comment_id") == in.reply_to) {
        head = &c;
        break;
      }
    if (!head) return Err(refuse(fmt::format("reply_to '{}' names no comment on {}", *in.reply_to, node_id)));
    // Despite its name, head can be a feed row, since those carry a comment_id too. Answering one
    // is allowed as long as the reply brings no state.
    if (in.state && head->kind != std::optional<std::string>("comment"))
      return Err(refuse("state moves a comment head only: reply_to names a feed row, which takes no state"));
  }
  if (in.state_ref && !in.state)
    return Err(refuse("state_ref names a landing: carry it with --state done or accepted"));
  if (kind == "comment" && in.state)
    return Err(refuse("state moves a thread head: answer with reply_to (the CLI --reply <cid>)"));
  if (is_feed(kind) && (in.reply_to || in.state || in.state_ref))
    return Err(refuse("a note row is a feed record, not an ask: no reply_to, no state"));
  // Only a reply can get here with a state, because comment and feed kinds were refused above.
  if (in.state) {
    const auto& s = *in.state;
    if (s != "accepted" && s != "done" && s != "declined")
      return Err(refuse(fmt::format("reply state must be accepted, done or declined, got '{}'", s)));
    if (s == "done" && !in.state_ref)
      return Err(refuse("state done names its landing: the ref carries the commit or PR link"));
    // A body of nothing but blanks counts as no reason, hence the trim before the empty test.
    if (s == "declined" && text::trim(in.body, text::Blanks::Unicode).empty())
      return Err(refuse("state declined carries its reason in the reply text"));
  }
  return {};
}

// Three random bytes become six hex digits, so 0a ff 03 gives "c-0aff03". The draw repeats until
// the id is absent from the given list, which makes ids unique within one node, not across the
// store.
Result<std::string, DbError> mint_id(const std::vector<Comment>& list) {
  for (;;) {
    unsigned char b[3];
    if (entropy::fill(b, sizeof b) != 0) return Err(DbError::failure("OS CSPRNG unavailable"));
    std::string id = fmt::format("c-{:02x}{:02x}{:02x}", b[0], b[1], b[2]);
    bool taken = false;
    for (const auto& c : list)
      if (extra_str(c, "comment_id") == id) taken = true;
    if (!taken) return id;
  }
}

// The first source that yields a value wins: the explicit input, then the model observed for the
// caller's session, then the JIV_ROUTE_MODEL variable. If none does, the row gets no model key.
std::optional<std::string> model_stamp(const Node& node, const CommentCreateInput& in, const std::string& author) {
  // The operator's own words carry no model.
  if (author == "user") return std::nullopt;
  if (in.model) return in.model;
  if (in.session_id && node.sessions) {
    for (const auto& s : *node.sessions) {
      if (s.session_id != *in.session_id) continue;
      if (!s.observed_model) break;
      const Json& om = *s.observed_model;
      // An entry of another kind does not end the search, as a later entry may carry the same
      // session id. A missing observed_model or a non-string model does end it and falls through
      // to the environment.
      if (!om.is_object() || om.value("kind", Json()) != Json("observed")) continue;
      auto m = om.find("model");
      if (m != om.end() && m->is_string()) return m->get<std::string>();
      break;
    }
  }
  if (auto route = env::var("JIV_ROUTE_MODEL")) {
    std::string t(text::trim(*route, text::Blanks::Unicode));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// The node's records of the note journal, in journal order. A missing journal
// holds none; one that exists and cannot be opened stops the migration.
Result<std::vector<Json>, DbError> journal_records(const fs::path& graph_path, std::string_view node_id) {
  std::error_code ec;
  if (!fs::exists(note_history::history_path(graph_path), ec)) return std::vector<Json>{};
  // Asks for the largest possible page because the node is marked as migrated afterwards; a record
  // left out here would not be fetched by a later call.
  JIV_ASSIGN_OR_RETURN(note_history::Page page,
                       note_history::read(graph_path, node_id, 0, std::numeric_limits<std::size_t>::max()));
  return std::move(page.records);
}

std::optional<std::string> obj_str(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  return graph_store::s_str(obj, key);
}

// Rows are built in a separate list and the node is touched only after the journal has been read,
// so a read error leaves it unmarked and the next feed row tries again.
Result<void, DbError> migrate_journal(const fs::path& graph_path, Node& node) {
  // Hashes already on the node before this run, used to skip records that were copied earlier.
  std::set<std::string> before;
  if (node.progress_notes)
    for (const auto& c : *node.progress_notes)
      if (auto h = extra_str(c, "migrated_hash")) before.insert(*h);
  auto records = journal_records(graph_path, node.id);
  if (!records)
    return Err(
        DbError::failure(fmt::format("note journal unreadable, migration not marked: {}", records.error().message())));
  std::vector<Comment> migrated;
  for (const auto& rec : *records) {
    auto hash = graph_store::s_str(rec, "content_hash");
    if (!hash || hash->empty() || before.count(*hash)) continue;
    Json original = rec.contains("original") ? rec["original"] : Json(nullptr);
    std::optional<std::string> note;
    // A body key takes precedence even when its value is unusable: {"body": 5, "text": "x"} yields
    // no note and is skipped, while {"text": "x"} yields "x".
    if (original.is_object() && original.contains("body")) {
      if (original["body"].is_string()) note = original["body"].get<std::string>();
    } else {
      note = obj_str(original, "text");
    }
    if (!note || note->empty()) continue;
    Comment c;
    c.kind = "progress";
    c.text = *note;
    if (auto ts = obj_str(original, "ts"); ts && model::is_utc_timestamp(*ts)) c.ts = *ts;
    c.source_session_id = obj_str(original, "source_session_id");
    // The original's own source wins; the journal record's value only fills a gap.
    if (!c.source_session_id) c.source_session_id = graph_store::s_str(rec, "source_session_id");
    c.source_harness = obj_str(original, "source_harness");
    if (!c.source_harness) c.source_harness = graph_store::s_str(rec, "source_harness");
    // Migrated rows get no comment_id, so no reply_to can name them.
    c.extras["author"] = "agent";
    c.extras["migrated"] = true;
    c.extras["migrated_hash"] = *hash;
    if (auto reason = graph_store::s_str(rec, "reason")) c.extras["migrated_reason"] = *reason;
    migrated.push_back(std::move(c));
  }
  if (!node.progress_notes) node.progress_notes.emplace();
  for (auto& c : migrated) node.progress_notes->push_back(std::move(c));
  // Set even when nothing was copied, so an empty journal is not read again for each feed row.
  // comment_create tests for this key.
  node.residual["thread_migrated_at"] = time_text::isoformat(time_text::now());
  return {};
}

}  // namespace

VerifiedCaller verified_caller_here() {
  auto id = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  // Only a caller with no session evidence at all is the operator; a marker
  // that cannot be settled is still an agent's, never a licence to speak as "user".
  bool operator_shell = id.basis == spawn_context::Basis::NoEvidence && id.markers.empty() && !id.session_id;
  return VerifiedCaller{operator_shell ? "user" : "agent"};
}

Result<NodeWriteResult, ApiError> comment_create(const fs::path& graph_path, std::string_view node_id,
                                                 const CommentCreateInput& in, const VerifiedCaller& caller) {
  const std::string kind = in.kind.value_or("comment");
  JIV_TRY(check(graph_path, node_id, in, kind));
  const std::string author = caller.author;
  std::optional<Node> written;
  JIV_ASSIGN_OR_RETURN(
      bool changed, mutate(graph_path, "comment_create", [&](Rows& rows) -> Result<bool, DbError> {
        // Drops any node kept from an earlier run, should the callback run more than once.
        written.reset();
        Json* row = graph_store::find_row(rows, node_id);
        if (!row) return Err(DbError::failure(fmt::format("no node resolves to '{}' in the store", node_id)));
        auto decoded = Node::from_json(*row);
        if (!decoded) {
          // Second attempt for a row that does not decode as stored: defaults and slugs are filled
          // in on a copy, which replaces the row only once it decodes.
          Rows one{*row};
          graph_store::apply_defaults(one, false);
          graph_store::ensure_slugs(one);
          decoded = one.empty() ? decoded : Node::from_json(one.front());
          if (!decoded)
            return Err(DbError::failure(fmt::format(
                "node {}: the stored row is not representable as the typed model, so the comment cannot append. "
                "Re-save the node through the typed surface first.",
                node_id)));
          *row = one.front();
        }
        Node node = std::move(*decoded);
        // Must come before the new row is pushed, so that journal notes precede it in the list. A
        // failure here abandons the whole append.
        if (is_feed(kind) && !row->contains("thread_migrated_at")) JIV_TRY(migrate_journal(graph_path, node));
        std::optional<std::string> stamp = model_stamp(node, in, author);
        if (!node.progress_notes) node.progress_notes.emplace();
        Comment c;
        // Heads and feed rows get an id of their own; a reply only points at one, so replies
        // cannot be nested.
        if (kind != "reply") {
          JIV_ASSIGN_OR_RETURN(std::string cid, mint_id(*node.progress_notes));
          c.extras["comment_id"] = cid;
        } else {
          c.extras["reply_to"] = *in.reply_to;
        }
        c.extras["author"] = author;
        if (kind == "comment") c.extras["state"] = "open";
        if (stamp) c.extras["model"] = *stamp;
        if (in.agent_name) c.extras["agent_name"] = *in.agent_name;
        if (in.working_node) c.extras["working_node"] = *in.working_node;
        if (in.reads) c.extras["reads"] = *in.reads;
        c.ts = time_text::isoformat(time_text::now());
        c.text = in.body;
        c.kind = kind;
        c.title = in.title;
        c.source_session_id = in.session_id;
        c.source_harness = in.harness;
        node.progress_notes->push_back(std::move(c));
        // The head changes in the same node as the appended reply, so both go into the row
        // together. Only a row of kind comment matches, in line with check.
        if (kind == "reply" && in.state) {
          for (auto& h : *node.progress_notes) {
            if (h.kind != std::optional<std::string>("comment") || extra_str(h, "comment_id") != in.reply_to) continue;
            h.extras["state"] = *in.state;
            if (in.state_ref) h.extras["state_ref"] = *in.state_ref;
            break;
          }
        }
        *row = node.to_json();
        // The move has to follow to_json, which still needs the node's contents.
        written = std::move(node);
        return true;
      }));
  NodeWriteResult out;
  out.changed = changed;
  out.node = std::move(written);
  out.api_version = fresh_version(graph_path);
  return out;
}

}  // namespace jiv::backlog::api
