/*
 * Tells a session about its unread mail when a prompt is submitted, by printing a hook answer on
 * stdout. `run` parses the arguments and hands over to `notify`, which stays quiet during a live
 * conversation, and otherwise reads the bus and lists the mail the session has not yet seen. Only
 * after the print succeeds does it advance the cursor and journal a marker for each message, so a
 * failed print leaves the mail unread.
 */
#include "mail/notify_self/mail_notify_self.h"

#include <cstdio>
#include <optional>

#include "drivers/claude/claude_drive.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "mail/control_drain/mail_control_drain.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_rows.h"
#include "registry/identity/identity.h"

namespace jiv::mail_notify_self {

using json_text::Json;
namespace fs = std::filesystem;
namespace drain = mail_control_drain;

namespace {

// A missing or non-text member reads as empty, so the callers can build their lines without
// checking each message.
std::string text_of(const Json& msg, const char* key) {
  if (!msg.is_object()) return {};
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<size_t> index_of(const std::vector<Json>& msgs, const std::string& id) {
  for (size_t i = 0; i < msgs.size(); ++i)
    if (msgs[i].is_object()) {
      auto it = msgs[i].find("id");
      if (it != msgs[i].end() && it->is_string() && it->get_ref<const std::string&>() == id) return i;
    }
  return std::nullopt;
}

// A live clock under either name keeps the notice quiet; the call itself
// extends an idle clock, since a prompt is the operator still talking.
bool conversation_live(const std::string& key, const std::string& handle) {
  auto clock = mail_hold::extend_clock(key);
  if (clock && *clock) return true;
  // Reached only when the first clock is not live, so a live key leaves the handle's clock as it
  // was.
  auto by_handle = mail_hold::extend_clock(handle);
  return by_handle && *by_handle;
}

}  // namespace

// The cursor does not move back: with the stored id at position 5 and the new one at 3, nothing is
// written. If either id is no longer on the bus their order is unknown, and the new id is taken.
void advance_main_cursor(const fs::path& bus_dir, const std::vector<Json>& msgs, const std::string& handle,
                         const std::string& new_id) {
  const fs::path cursor = drain::main_cursor_path(bus_dir, handle);
  if (auto stored = drain::read_cursor(cursor)) {
    auto at_stored = index_of(msgs, *stored);
    auto at_new = index_of(msgs, new_id);
    if (at_stored && at_new && *at_new <= *at_stored) return;
  }
  drain::write_cursor(cursor, new_id);
}

void emit_marker(const std::string& handle, const Json& msg, std::string_view reason) {
  Json data = Json::object();
  data["msg_id"] = text_of(msg, "id");
  data["recipient"] = handle;
  data["address_form"] = handle;
  data["sender"] = text_of(msg, "from");
  data["reason"] = std::string(reason);
  (void)events::EventEmitter(paths::AgentsHome::from_env().events_jsonl(), "agents")
      .emit("agent_mail_drained", data);
}

void notify(const fs::path& bus_dir, const std::string& session) {
  const std::string handle = identity::canonical_handle(session);
  const std::string key = drain::session_key(session);
  // Returns before the cursor is touched, so the mail is still unread when the conversation ends.
  if (conversation_live(key, handle)) return;
  mail_hold::tidy_lapsed(key);
  mail_hold::tidy_lapsed(handle);

  const auto msgs = drain::read_live_bus(bus_dir);
  const auto unread = drain::unread_messages(bus_dir, msgs, handle);
  if (unread.empty()) return;
  const auto present = drain::present_mail_ids(claude_drive::claude_projects_dir(), session);
  // Without a list of the ids already present nothing counts as shown, so mail may be repeated but
  // is not dropped.
  auto shown = [&](const Json& m) { return present && present->count(text_of(m, "id")); };

  std::vector<const Json*> fresh;
  for (const Json* m : unread)
    if (!shown(*m)) fresh.push_back(m);
  if (!fresh.empty()) {
    std::string text = "[jiv agents mail] " + std::to_string(fresh.size()) + " message(s) for " + handle + ":";
    for (const Json* m : fresh) {
      std::string body = text_of(*m, "body");
      while (!body.empty() && body.back() == '\n') body.pop_back();
      text += "\n\n--- from " + text_of(*m, "from") + " (" + text_of(*m, "ts") + ")  id:" + text_of(*m, "id") +
              " ---\n" + body;
    }
    text += "\n\n[jiv agents mail] to answer one: jiv agents mail reply --to <id> --body \"...\"";
    Json answer = Json::object();
    // `defang` runs on the text before the reminder tags are put round it, so it does not alter
    // the tags themselves.
    answer["hookSpecificOutput"] =
        Json{{"hookEventName", "UserPromptSubmit"},
             {"additionalContext", "<system-reminder>\n" + drain::defang(text) + "\n</system-reminder>"}};
    const std::string line = json_text::compact_dumps(answer, false) + "\n";
    // Mail whose notice never reached the harness is listed again at the next prompt.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) return;
  }
  // Runs even when nothing was fresh, so mail the session already holds is also passed over next
  // time.
  advance_main_cursor(bus_dir, msgs, handle, text_of(*unread.back(), "id"));
  for (const Json* m : unread) emit_marker(handle, *m, shown(*m) ? "skipped-duplicate" : "printed");
}

// Only bad arguments give a failing exit code; a notice that could not be printed still returns 0.
int run(Words args) {
  std::string error;
  auto parsed = drain::parse_args(args, error);
  if (!parsed) {
    std::fprintf(stderr, "mail-notify-self: %s\n", error.c_str());
    return 2;
  }
  notify(parsed->bus_dir, parsed->session);
  return 0;
}

}  // namespace jiv::mail_notify_self
