/*
 * Renders stored chat messages as text or JSON for the chats verb. The list view gathers rows from
 * every chat directory, filters them by caller, sorts, and then keeps the newest. The show view
 * resolves an id or prefix to one message, tests the caller against it, and prints that message,
 * its JSON form or its whole chat. Text output passes stored fields through the control-character
 * filter, while JSON output keeps them as stored.
 */
#include <algorithm>
#include <system_error>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "mail/chats/chats.h"
#include "mail/chats/participants.h"
#include "mail/chats/row_fields.h"
#include "mail/header/mail_header.h"
#include "mail/threads/threads.h"

namespace jiv::mail_threads {

namespace fs = std::filesystem;
using chats::fields::text_of;
using chats::fields::text_or_empty;

namespace {

std::string from_of(const Json& row) {
  const auto* f = text_of(row, "from");
  return f ? *f : "unknown";
}

// A stored field as the text views show it: any agent of the user can write a
// chat row, and a control character in one would reach the reader's terminal.
std::string shown(std::string_view field) { return text::visible_controls(field); }
std::string shown_field(const Json& row, const char* key) { return shown(text_or_empty(row, key)); }

// Timestamps compare as text, so they order correctly when they share one fixed-width format. A
// row without one sorts first, and rows with equal stamps keep the order they were read in.
void sort_by_ts(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return text_or_empty(a, "ts") < text_or_empty(b, "ts"); });
}

// At most 80 characters: longer bodies keep 77 and gain "...".
std::string one_line(std::string_view body) {
  std::string flat(text::trim(body));
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < flat.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them makes the count one of
    // characters and keeps the cut on a character's first byte.
    if ((static_cast<unsigned char>(flat[i]) & 0xC0) == 0x80) continue;
    // This is the byte offset just after the 77th character. Bodies of 78 to 80 characters set it
    // too, but are returned whole below.
    if (chars == 77) cut = i;
    ++chars;
  }
  if (chars <= 80) return flat;
  return flat.substr(0, cut) + "...";
}

}  // namespace

// The display form of the body feeds both the header's third field and the text under the header.
// A subject counts only when meta is an object and holds it as text.
std::string render_message(const Json& row) {
  const std::string display = mail_header::display_body(text_or_empty(row, "body"));
  std::optional<std::string> subject;
  if (auto m = row.find("meta"); m != row.end() && m->is_object())
    if (const auto* s = text_of(*m, "subject")) subject = *s;
  auto third = mail_header::header_third_field(subject, display);
  if (third) third = shown(*third);
  // The body spans lines on purpose; the header is one line.
  return mail_header::render_header(false, shown(from_of(row)), shown_field(row, "id"), third) + "\n" +
         text::visible_controls(display, text::LineFeeds::Keep);
}

Result<std::string, std::string> show_list_at(const fs::path& chats, const ShowOptions& opts) {
  std::vector<Json> rows;
  std::error_code ec;
  // A missing store is treated as one without messages, whereas a directory that exists but cannot
  // be opened is an error.
  if (fs::is_directory(chats, ec)) {
    fs::directory_iterator it(chats, ec);
    if (ec) return Err("chats dir: " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      for (auto& m : chats::read_chat_lines(it->path() / "messages.jsonl").messages) rows.push_back(std::move(m));
    }
  }
  if (!opts.all) {
    // No identity means no message can match, so the result is the empty string, whatever form was
    // asked for.
    if (!opts.me) return std::string();
    std::erase_if(rows, [&](const Json& r) { return !chats::caller_in_message(r, *opts.me); });
  }
  sort_by_ts(rows);
  // The cut comes after the caller filter and the sort, so the limit counts the caller's own
  // messages and drops the oldest: 120 rows with a limit of 50 lose the first 70.
  if (opts.limit != 0 && rows.size() > opts.limit) rows.erase(rows.begin(), rows.end() - static_cast<long>(opts.limit));
  if (opts.json) return json_text::compact_dumps(Json(rows), false);
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += "\n";
    // The body is flattened and cut before the filter runs. In the other order its line feeds
    // would reach the filter before they could become spaces.
    out += shown_field(r, "ts") + "  " + shown(from_of(r)) + " -> " + shown_field(r, "to") + " (" +
           shown_field(r, "kind") + "/" + shown_field(r, "delivery") + "): " + shown(one_line(text_or_empty(r, "body")));
  }
  return out;
}

Result<std::string, std::string> show_at(const fs::path& chats, const fs::path& index, std::string_view typed,
                                         const ShowOptions& opts) {
  // The prefix resolves to a full id and its chat, so just that one chat file has to be read.
  auto resolved = chats::resolve_prefix_at(index, chats, typed);
  if (!resolved) return Err(resolved.error());
  const auto lines = chats::read_chat_lines(chats / resolved->chat_id / "messages.jsonl");
  const Json* msg = nullptr;
  // The id must now match in full; if it occurs twice, the first row in the file is used.
  for (const auto& m : lines.messages)
    if (const auto* id = text_of(m, "id"); id && *id == resolved->id) {
      msg = &m;
      break;
    }
  if (!msg) return Err("no stored id matches " + text::debug_quoted(typed));
  if (!opts.all && (!opts.me || !chats::caller_in_message(*msg, *opts.me)))
    return Err(std::string(typed) + " is not addressed to or from the caller; --all is the operator view");
  if (opts.json) {
    Json out = *msg;
    const auto rows = chats::registry_rows();
    const auto* session = text_of(*msg, "from_session");
    // The session id identifies the sender more closely than a name, so it is preferred; the
    // sender's name is used when the session is missing or empty.
    const Json* row = chats::registry_lookup(rows, session && !session->empty() ? *session : from_of(*msg));
    const auto* name = row ? text_of(*row, "name") : nullptr;
    const auto* short_id = row ? text_of(*row, "short_id") : nullptr;
    // A sender unknown to the registry still gets a name, the one written in the message, while
    // its short id becomes null.
    out["name"] = name ? *name : from_of(*msg);
    out["short_id"] = short_id ? Json(*short_id) : Json(nullptr);
    out["session_id"] = text_or_empty(*msg, "from_session");
    out["jiv_mail_id"] = text_or_empty(*msg, "id");
    return json_text::compact_dumps(out, false);
  }
  if (!opts.thread) return render_message(*msg);
  // Sorting needs a copy because the lines are const. The deliveries are not sorted and appear
  // under their message in file order.
  std::vector<Json> all = lines.messages;
  sort_by_ts(all);
  std::string out;
  for (const auto& m : all) {
    if (!out.empty()) out += "\n";
    out += render_message(m);
    const std::string id = text_or_empty(m, "id");
    for (const auto& d : lines.deliveries)
      if (const auto* did = text_of(d, "id"); did && *did == id)
        out += "\ndelivered " + shown_field(d, "how") + " " + shown_field(d, "ts");
  }
  return out;
}

}  // namespace jiv::mail_threads
