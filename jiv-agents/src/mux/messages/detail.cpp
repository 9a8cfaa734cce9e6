/*
 * Builds the session and conversation popups of the Messages board and fetches the token counts
 * that arrive later. open gathers facts from the board's document and the agent rows, stores the
 * popup in b.detail and then asks for the tokens. The answer returns through apply_token_answer,
 * which checks the key and the pending flag before apply_tokens appends rows. fetch_tokens runs
 * the child program and reduces each failure to an empty result, which still ends the wait.
 */
#include "mux/messages/detail.h"

#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mux/admission/spawn_async.h"
#include "mux/feed/detail.h"
#include "mux/view/view.h"

namespace jiv::client::messages_detail {

namespace {

namespace pa = process_admission;
using feed_detail::info_row;
using messages_view::string_at;

// The first 8 bytes of a session id, when they end on a character's edge.
std::optional<std::string> short_id(const std::optional<std::string>& id) {
  if (!id || id->size() < 8) return std::nullopt;
  // Byte 8 is the first one left out. If it is a UTF-8 continuation byte (0xA9 & 0xC0 is 0x80),
  // the cut would split a character, so no short id is given.
  if (id->size() > 8 && (static_cast<unsigned char>((*id)[8]) & 0xC0) == 0x80) return std::nullopt;
  return id->substr(0, 8);
}

// The pointer leads into the board's snapshot, so use it before the snapshot is replaced. A
// document of another shape gives null, not an exception.
const Json* participant(const Board& b, const std::string& key) {
  if (!b.snapshot.board || !b.snapshot.board->is_object()) return nullptr;
  const auto it = b.snapshot.board->find("participants");
  if (it == b.snapshot.board->end() || !it->is_array()) return nullptr;
  for (const auto& p : *it)
    if (string_at(p, "key") == key) return &p;
  return nullptr;
}

std::optional<std::string> count_at(const Json& tokens, const char* key) {
  if (!tokens.is_object()) return std::nullopt;
  const auto it = tokens.find(key);
  if (it == tokens.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first because 18446744073709551615 read as a signed number would
  // turn negative and be dropped.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return std::to_string(n);
}

}  // namespace

void open(Board& b, const View& v, const std::string& key, const StartTokens& start) {
  if (!b.open) return;
  std::vector<popup::PopupRow> rows{popup::Header{"session " + key}, popup::Separator{}};
  if (const Json* p = participant(b, key)) {
    const auto session = string_at(*p, "session_id");
    info_row(rows, "jiv id", string_at(*p, "jiv_id"));
    info_row(rows, "session id", session);
    info_row(rows, "short id", short_id(session));
    info_row(rows, "harness", string_at(*p, "harness"));
    info_row(rows, "effort", string_at(*p, "effort"));
    info_row(rows, "node", string_at(*p, "node"));
    info_row(rows, "created", string_at(*p, "created_at"));
    info_row(rows, "ended", string_at(*p, "exited_at"));
  }
  const proto::AgentRow* row = nullptr;
  // A key may be a session id or an agent's name, and the first row that fits either wins. With a
  // name the participant lookup can find nothing, and the popup then shows the row's facts alone.
  for (const auto& a : v.layout().agents)
    if ((a.harness_session_id && *a.harness_session_id == key) || a.name == key) {
      row = &a;
      break;
    }
  if (row) {
    info_row(rows, "model", row->model);
    info_row(rows, "pr", row->pr ? std::optional<std::string>(std::to_string(*row->pr)) : std::nullopt);
  }
  popup::Popup p = popup::Popup(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}}).footer("esc close");
  p.chrome.title = "session details";
  p.key_column = true;
  b.detail = SessionDetail{std::move(p), key, false};
  if (start) {
    // The flag is set before the call, so an answer that came from within start would still be
    // accepted.
    b.detail->tokens_pending = true;
    // The row's session id is what gets looked up, but the key goes along unchanged because
    // apply_token_answer compares it with the popup's. A row ann with session hs-ann starts
    // ("hs-ann", "ann").
    start(row && row->harness_session_id ? *row->harness_session_id : key, key);
  }
}

bool apply_token_answer(Board& b, const std::string& key, const std::optional<Json>& answer) {
  if (!b.open || !b.detail || b.detail->key != key || !b.detail->tokens_pending) return false;
  // An empty answer adds no rows but still clears the flag below and counts as a change.
  if (answer) apply_tokens(b.detail->popup, *answer);
  b.detail->tokens_pending = false;
  return true;
}

void apply_tokens(popup::Popup& p, const Json& answer) {
  // A null document takes the place of absent tokens; count_at finds no object in it, so the four
  // count rows are left out. It is static so that the pointer stays valid.
  static const Json kNone;
  const Json* tokens = &kNone;
  if (answer.is_object())
    if (const auto it = answer.find("tokens"); it != answer.end()) tokens = &*it;
  info_row(p.rows, "fresh input", count_at(*tokens, "input"));
  info_row(p.rows, "output", count_at(*tokens, "output"));
  info_row(p.rows, "cache read", count_at(*tokens, "cache_read"));
  info_row(p.rows, "cache write", count_at(*tokens, "cache_write"));
  // The cost is read apart from the tokens, so it can appear without them. A cost of 2 is shown as
  // $2.0000.
  if (answer.is_object())
    if (const auto it = answer.find("cost_usd"); it != answer.end() && it->is_number())
      info_row(p.rows, "api cost", fmt::format("${:.4f}", it->get<double>()));
}

void open_chat_popup(Board& b) {
  if (!b.open || !b.chat) return;
  const std::string& chat = *b.chat;
  // The 8 is the length of "channel:", so "channel:team" is labelled "channel team" while the
  // row's value keeps the full id.
  const std::string label = chat.starts_with("channel:") ? "channel " + chat.substr(8) : "chat";
  std::vector<popup::PopupRow> rows{popup::Header{"conversation"}, popup::Legend{label, chat}};
  popup::Popup p = popup::Popup(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}}).footer("esc close");
  p.key_column = true;
  // It closes as the session detail does, and no token answer is meant for it.
  b.detail = SessionDetail{std::move(p), std::string(), false};
}

std::optional<Json> fetch_tokens(const std::string& program, const std::string& session, std::chrono::seconds bound) {
  pa::AsyncCommand cmd = pa::async_command(program);
  cmd.command.args = {"mail-threads", "details", "--session", session};
  cmd.command.pipe_stdin = true;
  // A child that passes the bound must not live on after its command is dropped.
  cmd.kill_on_drop = true;
  auto got = pa::with_timeout(pa::async_output(std::move(cmd)), static_cast<std::uint64_t>(bound.count()), 0);
  // The exit code means something only after a normal exit, so WIFEXITED comes first. A child
  // ended by a signal gives none.
  if (!got || !WIFEXITED(got->status) || WEXITSTATUS(got->status) != 0) return std::nullopt;
  try {
    return Json::parse(got->out);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace jiv::client::messages_detail
