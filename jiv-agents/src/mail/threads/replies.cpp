/*
 * Serves two mail-threads subcommands. run_details prints the token totals and cost of one
 * session, taking the tokens from its transcript and the cost from a database. journal_reply_at
 * records a reply typed by the user: it finds the parent message among the chats, appends the
 * reply to the bus, then makes sure the parent's chat holds it too.
 */
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/model/settings.h"
#include "home/state_layout/state_layout.h"
#include "mail/announce/announce.h"
#include "mail/chats/chats.h"
#include "mail/chats/participants.h"
#include "mail/chats/row_fields.h"
#include "mail/threads/internal/transcripts.h"
#include "mail/threads/threads.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::mail_threads {

namespace fs = std::filesystem;
using chats::fields::text_of;

namespace {

// Null and zero mean different things: null says the costs could not be read, while COALESCE turns
// a session without cost rows into 0.0.
Json cost_of(const std::string& session) {
  auto state = backlog::settings::state_dir();
  if (!state) return nullptr;
  auto conn = store_conn::open_read(state_layout::place(*state, "graph.db"),
                                    store_conn::OpenOptions{std::chrono::milliseconds(2000)});
  if (!conn) return nullptr;
  auto st = conn->prepare("SELECT COALESCE(SUM(cost_usd), 0.0) FROM node_costs WHERE session_id = ?1");
  if (!st) return nullptr;
  st->bind(1, session);
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return nullptr;
  return st->col_double(0);
}

// Counts the steps from space into word, so runs of spaces and spaces at the ends add nothing: "
// hi there\n" gives 2. Only ASCII whitespace separates words.
uint64_t word_count(std::string_view body) {
  uint64_t n = 0;
  bool in_word = false;
  for (unsigned char c : body) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

}  // namespace

// The session must have a registry row, else the code is 1. Missing tokens or cost are not
// failures; they are printed as null.
int run_details(Words words) {
  std::optional<std::string> id;
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == "--session") {
      if (i + 1 < words.size()) id = words[i + 1];
      break;
    }
  if (!id) {
    std::fprintf(stderr, "mail-threads details: --session <id> is required\n");
    return 2;
  }
  const auto rows = chats::registry_rows();
  const Json* row = chats::registry_lookup(rows, *id);
  if (!row) {
    std::fprintf(stderr, "mail-threads details: no registry row for %s\n", text::debug_quoted(*id).c_str());
    return 1;
  }
  const auto* hs = text_of(*row, "harness_session_id");
  // The transcript and the costs are both looked up by the harness's own session id when the row
  // has one, so the "session" printed may differ from the id given.
  const std::string session = hs ? *hs : *id;
  const auto* h = text_of(*row, "harness");
  const std::string harness = h ? *h : "";
  Json tokens = nullptr;
  // Transcripts are looked for only for these harnesses, or when the row names none; for others
  // `tokens` stays null, which differs from a total of 0.
  if (!session.empty() && (harness == "codex" || harness == "claude" || harness.empty())) {
    const auto home = env::var("HOME");
    if (auto path = announce::transcript_path(home ? fs::path(*home) : fs::path("/"), session, harness == "codex"))
      if (auto text = safe_read::read_regular(*path, safe_read::kStoreDocCap); text && text::valid_utf8(*text)) {
        const auto t = internal::token_totals(*text);
        tokens = Json{{"input", t.input}, {"output", t.output}, {"cache_read", t.cache_read},
                      {"cache_write", t.cache_write}};
      }
  }
  Json answer = Json::object();
  answer["session"] = session;
  answer["tokens"] = std::move(tokens);
  answer["cost_usd"] = cost_of(session);
  std::fprintf(stdout, "%s\n", json_text::compact_dumps(answer, false).c_str());
  return 0;
}

// Returns the new message's id. The parent is looked up before anything is written, so an unknown
// parent leaves no trace on the bus.
Result<std::string, std::string> journal_reply_at(const fs::path& bus, std::string_view to,
                                                  std::string_view to_session, std::string_view parent_id,
                                                  std::string_view body) {
  const fs::path dir = chats::chats_dir();
  std::optional<Json> parent;
  fs::path parent_dir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err("read chats " + dir.string() + ": " + ec.message());
  for (fs::directory_iterator end; !parent && it != end; it.increment(ec)) {
    if (ec) break;
    auto text = safe_read::read_regular(it->path() / "messages.jsonl", safe_read::kStoreDocCap);
    if (!text) continue;
    std::string_view all(*text);
    chats::fields::for_each_line(all, [&](std::string_view line) {
      auto row = json_text::parse(line);
      if (!row) return true;
      if (const auto* id = text_of(*row, "id"); id && *id == parent_id) {
        parent = std::move(*row);
        // Remembered because the reply has to go into the directory the parent was found in,
        // whichever chat the bus append chooses.
        parent_dir = it->path();
        return false;
      }
      return true;
    });
  }
  if (!parent) return Err("parent message " + text::debug_quoted(parent_id) + " has no chat projection");

  const std::string id = announce::new_msg_id();
  const auto* thread = text_of(*parent, "thread");
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = id;
  line["ts"] = time_text::now_rfc3339_like();
  // The reply stays in the parent's thread; a parent without one has its own id used as the
  // thread.
  line["thread"] = thread && !thread->empty() ? *thread : std::string(parent_id);
  line["from"] = "user";
  line["to"] = std::string(to);
  line["kind"] = "send";
  line["to_kind"] = "session";
  line["delivery"] = "typed";
  line["in_reply_to"] = std::string(parent_id);
  line["meta"] = Json{{"lane", "mux-reply"}, {"to_session", std::string(to_session)}};
  line["word_count"] = word_count(body);
  line["body"] = std::string(body);
  if (auto r = announce::append_line(bus, line, dir); !r) return Err(r.error());

  // The bus append filed the reply into the chat of "user" and the recipient;
  // when that is the parent's chat the reply is there already.
  Json row = line;
  row["type"] = "message";
  const auto* chat_id = text_of(*parent, "chat_id");
  const std::string name = parent_dir.filename().string();
  // A parent row without a chat_id falls back to its directory's name, and to an empty string if
  // that name is not valid UTF-8 and so cannot go into JSON.
  row["chat_id"] = chat_id ? *chat_id : (text::valid_utf8(name) ? name : "");
  auto projected = [&]() -> Result<void, std::string> {
    // The check and the append share one lock, so no other holder of it can add the same message
    // in between and leave it in the chat twice.
    auto lock = chats::lock_chat(parent_dir);
    if (!lock) return Err(lock.error());
    if (chats::chat_holds_message(parent_dir, id)) return {};
    return chats::append_chat_line_locked(parent_dir, row);
  }();
  // The bus line is not taken back here, and the error says so. Each call makes a new id, so
  // simply calling again would put a second reply on the bus.
  if (!projected) return Err("reply " + id + " is on the bus, but chat projection failed: " + projected.error());
  return id;
}

}  // namespace jiv::mail_threads
