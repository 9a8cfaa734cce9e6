/*
 * Runs the `chats` subcommands. run_chats picks a handler by the first word; the handler takes
 * flags or a JSON document from stdin, calls the chat store, the bus or the index, and prints its
 * answer to stdout. Failures go to stderr through fail, and the handler returns the code fail
 * gives back. bus-append and stage both put an envelope on the bus, and both compare the claimed
 * sender with the calling session before they write. append, migrate and rebuild work on stored
 * chats and their index, while list, read, resolve and show print what is held there.
 */
#include <cstdio>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "mail/chats/chats.h"
#include "mail/chats/participants.h"
#include "mail/chats/row_fields.h"
#include "mail/threads/threads.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/self/self_identity.h"
#include "store/store_conn/store_conn.h"

namespace jiv::mail_threads {

namespace fs = std::filesystem;
using chats::fields::text_of;

namespace {

// Written whole, by length: a stored text may hold NUL, and what follows it is
// as much the answer as what comes before.
void out(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}
// One line, whatever the words it quotes hold.
int fail(const std::string& line, int code = 1) {
  const std::string shown = text::visible_controls(line) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  return code;
}

// Goes to stderr with code 2, so a caller that parses stdout gets no help text mixed into an
// answer.
int usage() {
  std::fprintf(stderr,
               "usage: jiv-agents chats <append|bus-append|stage|migrate|rebuild|list|read|resolve|show> ...\n"
               "  migrate --envelopes: one-time rewrite of stored legacy <jiv_mail> bodies to the delivered-header "
               "form, with a backup; run once after upgrading\n");
  return 2;
}

// ReadFailed also covers input that was read but is not valid UTF-8. Only ParseFailed comes with
// the parser's own message.
enum class Stdin { Ok, ReadFailed, ParseFailed };

// Leaves `value` untouched unless the result is Ok. `error` is filled by the parser alone, which
// is why callers print it for ParseFailed and use a fixed text for ReadFailed.
Stdin read_json(Json& value, std::string& error) {
  auto text = safe_read::read_request("could not read");
  if (!text || !text::valid_utf8(*text)) return Stdin::ReadFailed;
  auto v = json_text::parse(text::trim(*text), &error);
  if (!v) return Stdin::ParseFailed;
  value = std::move(*v);
  return Stdin::Ok;
}

// The first occurrence of the flag decides: if it is the last word the answer is nullopt, even
// though the flag was given. The next word is taken as it stands, so `--chat --prefix` yields
// "--prefix" as the chat id and leaves its rejection to the caller.
std::optional<std::string> value_after(Words words, std::string_view flag) {
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == flag) return i + 1 < words.size() ? std::optional<std::string>(words[i + 1]) : std::nullopt;
  return std::nullopt;
}

// A subject that is unset, not UTF-8 or only whitespace counts as none, so callers never write an
// empty subject. What they get is trimmed.
std::optional<std::string> mail_subject() {
  auto v = env::var("JIV_MAIL_SUBJECT");
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// nullopt means the environment and the agents home name no session for this process. The sender
// check and caller_name both treat that as a caller that is not an agent session.
std::optional<std::string> own_session() {
  return spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env())
      .session_id;
}

// A caller that is an agent session may send only as itself: the chat store
// presents the sender written here as the verified sender of the message.
std::optional<std::string> foreign_sender(const Json& line) {
  // The answer is the claimed sender that does not match, and nullopt lets the line through. A
  // line that claims no sender passes here; the store's own rules for such a line still apply
  // later.
  if (!line.is_object()) return std::nullopt;
  const auto* session = text_of(line, "from_session");
  const auto* from = text_of(line, "from");
  if ((!session || session->empty()) && (!from || from->empty())) return std::nullopt;
  auto me = own_session();
  if (!me) return std::nullopt;
  // Both fields are checked, one after the other: a matching from_session does not excuse a `from`
  // that names someone else.
  if (session && !session->empty() && *session != *me) return *session;
  if (from && !from->empty() && *from != *me) {
    // `from` may be another name for the caller, such as its registered name instead of its
    // session id. Both lookups search the same `rows`, so equal pointers mean the same registry
    // row; a caller without a row can only use its exact session id.
    const auto rows = chats::registry_rows();
    const Json* mine = chats::registry_lookup(rows, *me);
    if (!mine || chats::registry_lookup(rows, *from) != mine) return *from;
  }
  return std::nullopt;
}

// The bus a verb writes: its own live bus, or a path given, which must lie inside
// the state root as every store path a door is given does.
Result<fs::path, std::string> bus_word(Words words) {
  // words[0] is the subcommand itself and words[1] the optional path, so this needs the full word
  // list and not the one with the subcommand cut off.
  if (words.size() < 2) return chats::bus_append_live_path();
  auto inside = agents_config::store_path_inside_state_root(fs::path(words[1]), "bus");
  if (!inside) return Err(inside.error().message());
  return *inside;
}

// A row the store does not record is an answer and not a failure: it prints "recorded":false with
// a reason and still returns 0. Callers must read the JSON, not just the exit code.
int append(const fs::path& dir) {
  Json line;
  std::string error;
  switch (read_json(line, error)) {
    case Stdin::ReadFailed: return fail("chats append: could not read the bus line from stdin");
    case Stdin::ParseFailed: return fail("chats append: not a JSON bus line: " + error);
    case Stdin::Ok: break;
  }
  auto r = chats::record_at(dir, chats::index_path(), chats::bus_append_live_path(), line);
  if (!r) return fail("chats append: " + r.error());
  switch (r->kind) {
    case chats::Recorded::Kind::Message: out("{\"recorded\":true,\"type\":\"message\",\"chat_id\":\"" + r->chat_id + "\"}"); break;
    case chats::Recorded::Kind::Delivery: out("{\"recorded\":true,\"type\":\"delivery\",\"chat_id\":\"" + r->chat_id + "\"}"); break;
    case chats::Recorded::Kind::NotRecordable: out("{\"recorded\":false,\"reason\":\"not a recordable row\"}"); break;
  }
  return 0;
}

// Order matters: the sender is checked and the bus path resolved before the append, so a refused
// call leaves the bus as it was.
int bus_append(Words words, const fs::path& dir) {
  Json line;
  std::string error;
  switch (read_json(line, error)) {
    case Stdin::ReadFailed: return fail("chats bus-append: could not read the envelope from stdin");
    case Stdin::ParseFailed: return fail("chats bus-append: not a JSON envelope: " + error);
    case Stdin::Ok: break;
  }
  // Dereferencing own_session here relies on foreign_sender, which returns a name only after
  // own_session gave a value.
  if (auto other = foreign_sender(line))
    return fail("chats bus-append: the sender must be the calling session (" + *own_session() + "), got " + *other);
  // Only envelopes of kind "send" take the subject from the environment; other kinds go to the bus
  // without it.
  if (line.is_object() && text_of(line, "kind") && *text_of(line, "kind") == "send")
    if (auto subject = mail_subject()) {
      // The environment's subject replaces a meta.subject already in the line. A `meta` that is
      // present but not an object is left alone, because indexing it by key would throw.
      if (!line.contains("meta")) line["meta"] = Json::object();
      if (line["meta"].is_object()) line["meta"]["subject"] = *subject;
    }
  auto bus = bus_word(words);
  if (!bus) return fail("chats bus-append: " + bus.error());
  if (auto r = announce::append_line_open(*bus, line, dir); !r) return fail("chats bus-append: " + r.error());
  out("{\"appended\":true}");
  return 0;
}

// `key` when the input has it, else `alt`; null when neither.
const Json* either(const Json& in, const char* key, const char* alt) {
  // Presence decides, not content: {"id":"","msg_id":"m1"} picks the empty "id", and the caller
  // then refuses it instead of falling back to "msg_id".
  if (auto it = in.find(key); it != in.end()) return &*it;
  if (auto it = in.find(alt); it != in.end()) return &*it;
  return nullptr;
}

// Accepts the null pointer that either returns when both keys are absent, so one test covers
// absent, wrongly typed and empty values.
bool nonempty_text(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// Builds a fresh envelope from loose fields instead of passing the input through: keys that are
// not named below are dropped, and `v`, `ts`, `thread` and `kind` are set here whatever the input
// says.
int stage(Words words, const fs::path& dir) {
  Json in;
  std::string error;
  switch (read_json(in, error)) {
    case Stdin::ReadFailed: return fail("chats stage: could not read the fields from stdin");
    case Stdin::ParseFailed: return fail("chats stage: not a JSON object: " + error);
    case Stdin::Ok: break;
  }
  if (!in.is_object()) return fail("chats stage: expected a JSON object of envelope fields");
  const Json* id = either(in, "id", "msg_id");
  if (!nonempty_text(id)) return fail("chats stage: id is required (the receipt row shares it)");
  const Json* from = either(in, "from", "sender");
  const Json* to = either(in, "to", "recipient");
  if (!nonempty_text(from) || !nonempty_text(to)) return fail("chats stage: from and to are required");
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = *id;
  line["ts"] = time_text::now_rfc3339_like();
  // A staged message uses its own id as its thread, even when in_reply_to is given.
  line["thread"] = *id;
  line["from"] = *from;
  line["to"] = *to;
  line["kind"] = "send";
  // Optional fields are copied with the type they came in, and null ones are left out.
  // from_session has to be copied here, since the sender check below looks at `line` and not at
  // `in`.
  for (const char* k : {"from_harness", "to_harness", "request_id", "in_reply_to", "from_session", "from_model",
                        "to_kind", "word_count", "subject"})
    if (auto it = in.find(k); it != in.end() && !it->is_null()) line[k] = *it;
  const auto* to_session = text_of(in, "to_session");
  const auto* to_harness = text_of(in, "to_harness");
  // The recipient's session is carried only in `meta`, while to_harness appears both there and at
  // the top level. Without either, no `meta` is made at this point.
  if (to_session || to_harness) {
    Json meta = Json::object();
    if (to_session) meta["to_session"] = *to_session;
    if (to_harness) meta["to_harness"] = *to_harness;
    line["meta"] = std::move(meta);
  }
  // This goes to meta.subject and leaves a `subject` copied from the input in place at the top
  // level, so an envelope can carry both.
  if (auto subject = mail_subject()) {
    if (!line.contains("meta")) line["meta"] = Json::object();
    line["meta"]["subject"] = *subject;
  }
  const auto* body = text_of(in, "body");
  // A body that is missing or not a string becomes an empty string, so the envelope has the key in
  // either case.
  line["body"] = body ? *body : "";
  // Runs on the finished line so that a sender given under the alternative key "sender" is checked
  // too.
  if (auto other = foreign_sender(line))
    return fail("chats stage: the sender must be the calling session (" + *own_session() + "), got " + *other);
  auto bus = bus_word(words);
  if (!bus) return fail("chats stage: " + bus.error());
  if (auto r = announce::append_line_open(*bus, line, dir); !r) return fail("chats stage: " + r.error());
  out("{\"staged\":true,\"id\":\"" + text::visible_controls(id->get<std::string>()) + "\"}");
  return 0;
}

// Returns the tail of a JSON object, closing brace included but no opening one. The caller
// supplies the start: `{"migrated":true,` plus counts of 3, 2 and 1 gives
// {"migrated":true,"messages":3,"deliveries":2,"skipped":1}.
std::string counts_json(const chats::ImportCounts& n) {
  return "\"messages\":" + std::to_string(n.messages) + ",\"deliveries\":" + std::to_string(n.deliveries) +
         ",\"skipped\":" + std::to_string(n.skipped) + "}";
}

// Three separate jobs share this verb. --envelopes wins if --missing is given too, and neither of
// them looks at or sets the migrated_at stamp that makes the plain import a one-time step.
int migrate(Words words, const fs::path& dir) {
  bool envelopes = false, missing = false;
  for (const auto& w : words) {
    envelopes |= w == "--envelopes";
    missing |= w == "--missing";
  }
  // The bus the writer appends to: the import must find the history where it is written.
  const fs::path bus = chats::bus_append_live_path();
  if (envelopes) {
    auto r = chats::migrate_envelopes_at(chats::index_path(), dir);
    if (!r) return fail("chats migrate: " + r.error());
    out(*r);
    return 0;
  }
  if (missing) {
    auto n = chats::migrate_missing(dir, chats::index_path(), bus);
    if (!n) return fail("chats migrate: " + n.error());
    out("{\"migrated\":true,\"missing\":true," + counts_json(*n));
    return 0;
  }
  // Under the lock a first recording takes: the two never both import the history.
  auto lock = chats::lock_import(chats::index_path());
  if (!lock) return fail("chats migrate: " + lock.error());
  auto conn = chats::open_index(chats::index_path());
  if (!conn) return fail("chats migrate: " + conn.error());
  // The outer test is for the read, the inner one for a stored value. The stamp is read after the
  // lock is taken, so a second import that waited for the lock sees what the first one wrote.
  auto stamp = chats::meta_value(*conn, "migrated_at");
  if (stamp && *stamp) return fail("chats migrate: refused, already migrated (" + **stamp + ")");
  auto n = chats::migrate_import(dir, bus);
  if (!n) return fail("chats migrate: " + n.error());
  (void)chats::set_meta_value(*conn, "migrated_at", time_text::now_rfc3339_like() + ":" + chats::import_summary(*n));
  out("{\"migrated\":true," + counts_json(*n));
  return 0;
}

int rebuild(const fs::path& dir) {
  auto r = chats::rebuild_index_at(chats::index_path(), dir);
  if (!r) return fail("chats rebuild: " + r.error());
  out("{\"rebuilt\":true,\"summary\":\"" + *r + "\"}");
  return 0;
}

// Prints one JSON object per chat, the least recently active first. ensure_index comes before the
// query because the rows are taken from the index and not from the chat files.
int list(const fs::path& dir) {
  auto conn = chats::open_index(chats::index_path());
  if (!conn) return fail("chats list: " + conn.error());
  if (auto e = chats::ensure_index(*conn, dir); !e) return fail("chats list: " + e.error());
  auto st = conn->prepare(
      "SELECT chat_id, participants, created_ts, last_ts, last_msg_id, msg_count FROM chats ORDER BY last_ts");
  if (!st) return fail("chats list: index read: " + st.error().message());
  std::vector<std::string> lines;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    // Columns are read by position, so these numbers must follow the order of the SELECT list
    // above.
    Json o = Json::object();
    o["chat_id"] = st->col_text(0);
    o["participants"] = st->col_text(1);
    o["created_ts"] = st->col_text(2);
    o["last_ts"] = st->col_text(3);
    o["last_msg_id"] = st->is_null(4) ? Json(nullptr) : Json(st->col_text(4));
    o["msg_count"] = st->col_int(5);
    lines.push_back(json_text::compact_dumps(o, false));
  }
  for (const auto& l : lines) out(l);
  return 0;
}

int read(Words words, const fs::path& dir) {
  auto id = value_after(words, "--chat");
  if (!id) return fail("chats read: --chat <chat_id> is required", 2);
  // The id becomes a directory name in the path below, so its form is checked first; a word such
  // as "../x" stops here with code 2, while a well-formed id whose file cannot be read gives code
  // 1.
  if (!chats::valid_chat_id(*id))
    return fail("chats read: " + text::debug_quoted(*id) + " is not a chat id (chat-<16 hex>)", 2);
  const fs::path file = dir / *id / "messages.jsonl";
  auto text = safe_read::read_regular(file, safe_read::kStoreDocCap);
  if (!text) return fail("chats read: " + file.string() + ": " + text.error().reason);
  std::string_view all(*text);
  chats::fields::for_each_line(all, [&](std::string_view line) {
    out(std::string(line));
    return true;
  });
  return 0;
}

// Exit code 2 tells a script that the prefix matched too much, as opposed to 1 for other failures.
// It is found by the word "ambiguous" in the error text, so rewording those errors changes the
// exit code.
int ambiguous_or_one(const std::string& e) { return e.find("ambiguous") != std::string::npos ? 2 : 1; }

int resolve(Words words) {
  auto prefix = value_after(words, "--prefix");
  if (!prefix) return fail("chats resolve: --prefix <prefix> is required", 2);
  auto r = chats::resolve_prefix(*prefix);
  if (!r) return fail("chats resolve: " + r.error(), ambiguous_or_one(r.error()));
  out(json_text::compact_dumps(Json{{"id", r->id}, {"chat_id", r->chat_id}, {"from_key", r->from_key}, {"ts", r->ts}},
                               false));
  return 0;
}

// The registered name if the caller's row has one, otherwise the session id; nullopt without a
// session. show passes it on as opts.me.
std::optional<std::string> caller_name() {
  auto me = own_session();
  if (!me) return std::nullopt;
  const auto rows = chats::registry_rows();
  if (const Json* row = chats::registry_lookup(rows, *me))
    if (const auto* name = text_of(*row, "name")) return *name;
  return me;
}

// Parses all words before it touches the store. The first word without a leading dash is the
// target, an empty word included; a second one falls through to the "unexpected argument" error.
int show(Words words, const fs::path& dir) {
  ShowOptions opts;
  std::optional<std::string> target;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-J" || w == "--json") {
      opts.json = true;
    } else if (w == "--all") {
      opts.all = true;
    } else if (w == "--thread") {
      opts.thread = true;
    } else if (w == "-n" || w == "--limit") {
      std::optional<uint64_t> n;
      if (i + 1 < words.size()) {
        std::string_view digits(words[i + 1]);
        // One leading plus is allowed: "+5" becomes "5" and gives 5. "++5" still starts with a
        // plus after the first is removed, so `n` stays empty and the call ends with code 2.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (!digits.empty() && digits.front() != '+') n = text::parse_decimal<uint64_t>(digits);
      }
      if (!n) return fail("chats show: -n/--limit needs a number", 2);
      opts.limit = *n;
      // Skips the number just consumed, which would otherwise be taken as the target.
      ++i;
    } else if (w == "--help") {
      out("usage: jiv-agents chats show [<id-or-prefix>] [--thread] [--json] [--all] [-n N]");
      return 0;
    } else if (!target && (w.empty() || w.front() != '-')) {
      target = w;
    } else {
      return fail("chats show: unexpected argument " + text::debug_quoted(w), 2);
    }
  }
  opts.me = caller_name();
  Result<std::string, std::string> view = std::string();
  if (target) {
    view = show_at(dir, chats::index_path(), *target, opts);
  } else {
    if (opts.thread) return fail("chats show: --thread needs an id", 2);
    view = show_list_at(dir, opts);
  }
  if (!view) return fail("chats show: " + view.error(), ambiguous_or_one(view.error()));
  // The friendly "no messages" is only for an empty list in text form. With --json or a target the
  // view is printed as it is, so a JSON reader never meets that sentence.
  if (target || !view->empty() || opts.json)
    out(*view);
  else
    out("no messages");
  return 0;
}

}  // namespace

// bus_append and stage get `words`, since bus_word expects the subcommand at index 0; the handlers
// that look for flags get `rest`. An unknown or missing subcommand prints the usage and returns 2.
int run_chats(Words words) {
  if (words.empty()) return usage();
  const fs::path dir = chats::chats_dir();
  const std::string& sub = words[0];
  const Words rest = words.subspan(1);
  if (sub == "append") return append(dir);
  if (sub == "bus-append") return bus_append(words, dir);
  if (sub == "stage") return stage(words, dir);
  if (sub == "migrate") return migrate(rest, dir);
  if (sub == "rebuild") return rebuild(dir);
  if (sub == "list") return list(dir);
  if (sub == "read") return read(rest, dir);
  if (sub == "resolve") return resolve(rest);
  if (sub == "show") return show(rest, dir);
  return usage();
}

}  // namespace jiv::mail_threads
