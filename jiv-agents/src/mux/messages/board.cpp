/*
 * Keeps the state of a message board and derives its three columns from one JSON document.
 * `maybe_kick` starts a background gather when the source's fingerprint calls for one, and
 * `apply_gather` takes the answer, replaces the document and carries out any waiting request to
 * show a message or agent. The row functions compute their lists anew from the document on each
 * call, and the cursors are indices into those lists. Fields of a wrong type read as empty or
 * false, so a malformed document yields fewer rows instead of an exception.
 */
#include "mux/messages/board.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <nlohmann/json.hpp>

namespace jiv::client::messages_view {

namespace {

// Every opening of a board takes the next generation, so an earlier board's
// late answer can never land in a later one.
std::atomic<std::uint64_t>& generations() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

// A field as the board reads it: a string or empty, true only for JSON true.
std::string str(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
// The string "true" and the number 1 both read as false.
bool truth(const Json& o, const char* key) {
  if (!o.is_object()) return false;
  const auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// `std::unique` removes only neighbours that are equal, so the sort has to come first.
void sorted_unique(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// Assigning a fresh board clears cursors, dialogs, the in-flight flag and pending requests, so a
// request to open a message or agent must be set after this call. The cached document, if there is
// one, gives the board something to show before the first gather ends.
void open_board(Board& b) {
  b = Board{};
  b.open = true;
  b.generation = generations().fetch_add(1);
  b.snapshot.board = messages_model::cached();
}

void close_board(Board& b) {
  // The dialogs go with the board; a reply already typed waits in the journal map.
  b.open = false;
  b.reply.reset();
  b.detail.reset();
}

// Called on every pass; starts a gather at most once at a time and returns whether it did. With a
// document held, the fingerprint is read at most every 5 seconds; without one, attempts are
// kRetrySpacing apart.
bool maybe_kick(Board& b, const GatherIo& io, Instant now) {
  if (!b.open || b.gather_inflight) return false;
  const bool holds = b.snapshot.board != nullptr;
  if (holds && b.last_check && now - *b.last_check < std::chrono::seconds(5)) return false;
  // Without a document the board keeps trying, but a gather that fails at once
  // (a missing program) would otherwise restart on every pass and spin.
  if (!holds && b.last_check && now - *b.last_check < kRetrySpacing) return false;
  // Set even when nothing turns out to be due, so that the fingerprint read itself is paced.
  b.last_check = now;
  const auto stamp = io.fingerprint();
  bool due;
  // With no fingerprint a change cannot be seen, so only a board without a document gathers.
  if (!stamp) due = !holds;
  else due = !b.fingerprint_taken || !b.fingerprint || *b.fingerprint != *stamp || !holds;
  if (!due) return false;
  b.gather_inflight = true;
  // The stamp was read before the gather starts. If the source changes while it runs, the next
  // check sees a different stamp and gathers again.
  b.fingerprint = stamp;
  b.fingerprint_taken = true;
  io.start(b.generation);
  return true;
}

namespace {

// Accepts a null object, so lookups can be chained without a test at each step. The result points
// into the document and lives no longer than it.
const Json* member(const Json* o, const char* key) {
  if (!o || !o->is_object()) return nullptr;
  const auto it = o->find(key);
  return it == o->end() ? nullptr : &*it;
}
const Json* array_member(const Json* o, const char* key) {
  const Json* m = member(o, key);
  return m && m->is_array() ? m : nullptr;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: `std::tolower` is undefined for the negative values a plain char can hold.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A message id's conversation: its chat key and the agent it names, if any.
struct Hit {
  std::string chat;
  std::optional<std::string> agent;
};

// Searches threads, then channels, then system mail, and the first match wins. The chat key it
// builds is the form `conversation_rows` reads: a thread's own chat_id, "channel:" with the scope,
// or "system:" with the sender.
std::optional<Hit> find_message(const Json& doc, const std::string& id) {
  if (const Json* threads = array_member(&doc, "threads"))
    for (const auto& t : *threads)
      if (const Json* rows = array_member(&t, "rows"))
        for (const auto& m : *rows)
          if (str(m, "id") == id) return Hit{str(t, "chat_id"), str(m, "to_key")};
  if (const Json* channels = array_member(&doc, "channels"))
    for (const auto& c : *channels)
      if (const Json* rows = array_member(&c, "rows"))
        for (const auto& m : *rows)
          if (str(m, "id") == id) return Hit{"channel:" + str(c, "scope"), std::nullopt};
  if (const Json* sys = member(&doc, "system"); sys && sys->is_object())
    for (const auto& [key, mail] : sys->items())
      if (mail.is_array())
        for (const auto& m : mail)
          if (str(m, "id") == id) return Hit{"system:" + str(m, "from"), key};
  return std::nullopt;
}

// Moves the board to the conversation holding this message. It needs a document in the snapshot,
// which `apply_gather` has stored just before.
void open_message_request(Board& b, const std::string& id, const ReadMarks& marks, std::vector<std::string>& notices) {
  const auto hit = find_message(*b.snapshot.board, id);
  if (!hit || hit->chat.empty()) {
    notices.push_back("message " + id + ": no conversation found");
    return;
  }
  b.chat = hit->chat;
  if (hit->agent) {
    b.agent = *hit->agent;
    // The rows depend on the current chats mode. If the conversation is not among them, the middle
    // cursor keeps its place while the conversation still opens.
    const auto rows = b.chat_rows(*hit->agent, marks);
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < rows.size() && !at; ++i)
      if (const auto* c = std::get_if<ChatRow>(&rows[i]); c && c->chat_id == hit->chat) at = i;
    for (std::size_t i = 0; i < rows.size() && !at; ++i)
      if (const auto* s = std::get_if<SystemRow>(&rows[i]); s && "system:" + s->from == hit->chat) at = i;
    if (at) b.cursors[1] = *at;
  }
  // Reads `chat` and `agent`, so both must be set by now: system mail is looked up under the
  // agent.
  const auto conv = b.conversation_rows();
  b.cursors[2] = 0;
  for (std::size_t i = 0; i < conv.size(); ++i)
    if (str(*conv[i], "id") == id) {
      b.cursors[2] = i;
      break;
    }
  b.focus_message = id;
  b.column = 2;
}

void open_agent_request(Board& b, std::string name, std::vector<std::string>& notices) {
  // Drops every leading "@", so "@@bob" looks for "bob" and a lone "@" for the empty name.
  const std::size_t lead = name.find_first_not_of('@');
  name = lead == std::string::npos ? std::string() : name.substr(lead);
  const auto rows = b.tree_rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (const auto* a = std::get_if<AgentRow>(&rows[i]); a && (ascii_iequal(a->name, name) || ascii_iequal(a->key, name))) {
      // Stores the key even when the name matched, because chats are looked up by key.
      b.agent = a->key;
      b.chat.reset();
      b.cursors[0] = i;
      b.column = 1;
      return;
    }
  notices.push_back("@" + name + ": no messages found");
}

}  // namespace

std::vector<std::string> apply_gather(Board& b, GatherMsg msg, std::uint64_t now_secs, const ReadMarks& marks) {
  std::vector<std::string> notices;
  // An answer for an earlier opening is dropped without touching the in-flight flag, which belongs
  // to the current opening's gather.
  if (!b.open || msg.generation != b.generation) return notices;
  b.gather_inflight = false;
  if (!msg.result.ok()) {
    // The document already held stays on show beside the error, and waiting requests remain for
    // the next gather that succeeds.
    b.snapshot.error = msg.result.error();
    b.snapshot.failed_at = now_secs;
    return notices;
  }
  auto board = std::get<0>(std::move(msg.result.value));
  // Must come before the move on the next line, which empties `board`. The remembered copy is what
  // a later `open_board` starts from.
  messages_model::remember(board);
  b.snapshot.board = std::move(board);
  b.snapshot.error.reset();
  b.snapshot.failed_at.reset();
  // The requests wait for a document: a link opened with the board lands once it is read.
  if (auto id = std::exchange(b.open_message, std::nullopt)) open_message_request(b, *id, marks, notices);
  // `std::exchange` clears the request, so it runs once. If both requests wait, this one runs last
  // and, when its agent is found, decides the column shown.
  if (auto name = std::exchange(b.open_agent, std::nullopt)) open_agent_request(b, *name, notices);
  return notices;
}

std::vector<TreeRow> Board::tree_rows() const {
  std::vector<TreeRow> out;
  if (!snapshot.board) return out;
  if (broadcasts) {
    for (auto& s : distinct_scopes(*snapshot.board)) out.emplace_back(GroupRow{std::move(s)});
    return out;
  }
  for (const Json* p : agent_rows(*this)) out.emplace_back(AgentRow{str(*p, "key"), str(*p, "name"), truth(*p, "live")});
  return out;
}

// Unlike `str`, this tells a missing or mistyped field from an empty string.
std::optional<std::string> string_at(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The key is the fallback only for an unlisted participant; a listed one without a name gives an
// empty string.
std::string Board::participant_name(const std::string& key) const {
  if (const Json* ps = array_member(snapshot.board.get(), "participants"))
    for (const auto& p : *ps)
      if (str(p, "key") == key) return str(p, "name");
  return key;
}

// Lists the middle column for one agent. Mode 1 shows its system senders, mode 2 the chats whose
// counterpart is archived, and other modes the remaining chats.
std::vector<ChatsRow> Board::chat_rows(const std::string& key, const ReadMarks& marks) const {
  std::vector<ChatsRow> out;
  if (!snapshot.board) return out;
  const Json& doc = *snapshot.board;
  if (chats_mode == 1) {
    for (auto& from : sender_rows(doc, key)) out.emplace_back(SystemRow{std::move(from)});
    return out;
  }
  const Json* threads = array_member(&doc, "threads");
  if (!threads) return out;
  const Json* ps = array_member(&doc, "participants");
  for (const auto& t : *threads) {
    const Json* members = array_member(&t, "participants");
    if (!members) continue;
    bool takes_part = false;
    std::optional<std::string> other;
    for (const auto& m : *members) {
      if (!m.is_string()) continue;
      const auto& k = m.get_ref<const std::string&>();
      // The first member that is not `key` is the counterpart: for "a", the members "a" and "b"
      // give "b".
      if (k == key) takes_part = true;
      else if (!other) other = k;
    }
    if (!takes_part) continue;
    const std::string counterpart = other.value_or(key);  // a chat with oneself
    const Json* party = nullptr;
    if (ps)
      for (const auto& p : *ps)
        if (str(p, "key") == counterpart) {
          party = &p;
          break;
        }
    bool in_archive = false;
    if (party) {
      if (truth(*party, "system")) continue;  // system mail has its own mode
      // A live participant never counts as archived, even with an archive scope. A counterpart
      // missing from the list stays out of the archive too.
      if (!truth(*party, "live")) {
        const Json* scope = member(party, "archive_scope");
        in_archive = scope && scope->is_string() && !scope->get_ref<const std::string&>().empty();
      }
    }
    if (in_archive != (chats_mode == 2)) continue;
    ChatRow row;
    row.chat_id = str(t, "chat_id");
    row.name = participant_name(counterpart);
    row.key = counterpart;
    if (const Json* rows = array_member(&t, "rows"); rows && !rows->empty()) {
      // The last row in document order supplies the summary and time; nothing is sorted here.
      row.summary = str(rows->back(), "summary");
      row.ts = str(rows->back(), "ts");
    }
    if (!row.chat_id.empty()) {
      const auto mark = marks.find(row.chat_id);
      // Unread when there is no mark, or when the mark is below the last row's time; a mark equal
      // to it means read.
      row.unread = mark == marks.end() || mark->second < row.ts;
    }
    out.emplace_back(std::move(row));
  }
  return out;
}

// The pointers lead into the held document, so they must not be kept across an `apply_gather` that
// replaces it.
std::vector<const Json*> Board::conversation_rows() const {
  std::vector<const Json*> out;
  if (!snapshot.board || !chat) return out;
  const Json& doc = *snapshot.board;
  const auto rows_of = [&](const Json& o) {
    if (const Json* rows = array_member(&o, "rows"))
      for (const auto& m : *rows) out.push_back(&m);
  };
  if (chat->starts_with("channel:")) {
    // 8 is the length of "channel:", as 7 below is that of "system:".
    const std::string scope = chat->substr(8);
    if (const Json* channels = array_member(&doc, "channels"))
      for (const auto& c : *channels)
        if (str(c, "scope") == scope) {
          rows_of(c);
          break;
        }
    return out;
  }
  if (chat->starts_with("system:")) return sender_conversation(doc, agent, chat->substr(7));
  if (const Json* threads = array_member(&doc, "threads"))
    for (const auto& t : *threads)
      if (str(t, "chat_id") == *chat) {
        rows_of(t);
        break;
      }
  return out;
}

std::size_t column_len(const Board& b, const ReadMarks& marks) {
  switch (b.column) {
    case 0: return b.tree_rows().size();
    case 1: return b.agent ? b.chat_rows(*b.agent, marks).size() : 0;
    default: return b.conversation_rows().size();
  }
}

bool archived(const Json& p) { return !truth(p, "live") && !str(p, "archive_scope").empty(); }

// Builds the agent list in display order: filter, sort, then drop repeats. The pointers lead into
// the snapshot's document.
std::vector<const Json*> agent_rows(const Board& b) {
  std::vector<const Json*> rows;
  if (!b.snapshot.board || !b.snapshot.board->is_object()) return rows;
  const auto it = b.snapshot.board->find("participants");
  if (it == b.snapshot.board->end() || !it->is_array()) return rows;
  for (const auto& p : *it) {
    if (truth(p, "system")) continue;  // system senders are never agents
    if (b.archived_only && !archived(p)) continue;
    rows.push_back(&p);
  }
  // Byte-wise comparisons throughout: no case folding, no reading of the stamps.
  std::stable_sort(rows.begin(), rows.end(), [&](const Json* x, const Json* y) {
    const bool ax = archived(*x), ay = archived(*y);
    // Archived agents go below the others under either sort order.
    if (ax != ay) return !ax;
    if (b.sort_az) {
      const auto nx = str(*x, "name"), ny = str(*y, "name");
      if (nx != ny) return nx < ny;
      return str(*x, "key") < str(*y, "key");
    }
    const auto tx = str(*x, "last_ts"), ty = str(*y, "last_ts");
    // Later text first, so an agent without a time sinks to the end of its group.
    if (tx != ty) return tx > ty;
    return str(*x, "name") < str(*y, "name");
  });
  // A participant listed twice is shown once, at its best place.
  std::vector<const Json*> kept;
  std::vector<std::string> keys;
  for (const Json* p : rows) {
    const auto key = str(*p, "key");
    // Runs after the sort, so the copy kept is the best placed. Participants without a key share
    // the empty key, and only the first of them stays.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    kept.push_back(p);
  }
  return kept;
}

// Keeps document order and repeats; `distinct_scopes` is what sorts and merges them.
std::vector<std::string> channel_scopes(const Json& channels) {
  std::vector<std::string> out;
  if (!channels.is_array()) return out;
  for (const auto& c : channels)
    if (c.is_object())
      if (auto it = c.find("scope"); it != c.end() && it->is_string()) out.push_back(it->get<std::string>());
  return out;
}

std::vector<std::string> distinct_scopes(const Json& snapshot) {
  if (!snapshot.is_object()) return {};
  const auto it = snapshot.find("channels");
  auto scopes = it == snapshot.end() ? std::vector<std::string>{} : channel_scopes(*it);
  sorted_unique(scopes);
  return scopes;
}

// Messages without a string sender are skipped, so they produce no sender row.
std::vector<std::string> system_senders(const Json& messages) {
  std::vector<std::string> out;
  if (!messages.is_array()) return out;
  for (const auto& m : messages)
    if (m.is_object())
      if (auto it = m.find("from"); it != m.end() && it->is_string()) out.push_back(it->get<std::string>());
  return out;
}

namespace {

// Null covers a missing agent, missing system mail and a value of the wrong type alike, and
// callers treat it as no mail.
const Json* system_mail_of(const Json& snapshot, const std::string& key) {
  if (!snapshot.is_object()) return nullptr;
  const auto sys = snapshot.find("system");
  if (sys == snapshot.end() || !sys->is_object()) return nullptr;
  const auto it = sys->find(key);
  return it != sys->end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::vector<std::string> sender_rows(const Json& snapshot, const std::string& key) {
  const Json* mail = system_mail_of(snapshot, key);
  if (!mail) return {};
  auto senders = system_senders(*mail);
  sorted_unique(senders);
  return senders;
}

void sender_filter(const Json& messages, const std::string& sender, std::vector<const Json*>& out) {
  if (!messages.is_array()) return;
  for (const auto& m : messages) {
    // A message without a string sender matches only the empty sender.
    if (str(m, "from") == sender) out.push_back(&m);
  }
}

// With a key, only that agent's mail is searched. Without one, the mail of all agents is joined,
// one agent after another and not by time, so a message stored under two agents appears twice.
std::vector<const Json*> sender_conversation(const Json& snapshot, const std::optional<std::string>& key,
                                             const std::string& sender) {
  std::vector<const Json*> out;
  if (key) {
    if (const Json* mail = system_mail_of(snapshot, *key)) sender_filter(*mail, sender, out);
    return out;
  }
  if (!snapshot.is_object()) return out;
  const auto sys = snapshot.find("system");
  if (sys == snapshot.end() || !sys->is_object()) return out;
  for (const auto& [_, mail] : sys->items()) sender_filter(mail, sender, out);
  return out;
}

}  // namespace jiv::client::messages_view
