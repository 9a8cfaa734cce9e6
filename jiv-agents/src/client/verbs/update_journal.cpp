/*
 * Turns --flag value pairs into one JSON event, appends it to the given journal and, for the two
 * final types, has a mail program tell the leads. Control runs strictly forward: parse every word,
 * check the required flags, fill defaults for a failure, append, then mail. Nothing is written or
 * sent before the words have passed all checks. The exit code is 2 for bad usage and 1 when the
 * append fails, and mail trouble only warns because the event is already in the journal.
 */
#include "client/verbs/update_journal.h"

#include <cstdio>
#include <map>
#include <optional>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::client_verbs {

namespace {

using Json = json_text::Json;

// The flags copied into the event's data, in the order they are written there.
constexpr const char* kDataFlags[] = {"rc", "stage", "reason", "new-rev", "old-rev", "outcome", "rust-rev",
                                      "source-path"};

bool is_data_flag(const std::string& name) {
  for (const char* f : kDataFlags)
    if (name == f) return true;
  return false;
}

int usage(const std::string& text) {
  std::fprintf(stderr, "jiv-agents update-journal: %s\n", text.c_str());
  return 2;
}

// JSON keys use underscores where flags use dashes, so new-rev is stored as new_rev.
std::string data_key(std::string name) {
  for (auto& c : name)
    if (c == '-') c = '_';
  return name;
}

void send_role_mail(const std::string& program, const std::string& message, uint64_t limit_secs) {
  // The message travels as one argument of its own, so its spaces do not split it.
  bounded_cmd::Command cmd(program,
                           {"agents", "mail", "team", "--scope", "leads", "--subject", "jiv-update", message});
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!ran) {
    std::fprintf(stderr, "jiv doctor update: WARNING: role mail not sent: %s\n", ran.error().message().c_str());
    return;
  }
  // A run cut off by the time limit still counts as a result, so it needs its own check beside the
  // error case above.
  if (ran->timed_out) std::fputs("jiv doctor update: WARNING: role mail timed out\n", stderr);
}

}  // namespace

int run_update_journal(const std::vector<std::string>& words) {
  return run_update_journal_within(words, kUpdateMailLimitSecs);
}

int run_update_journal_within(const std::vector<std::string>& words, uint64_t mail_limit_secs) {
  std::optional<std::string> events, kind, mail_from;
  std::map<std::string, std::string> given;
  // Words are read in pairs, so a value may itself begin with dashes. When a flag is repeated, the
  // last value wins.
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& w = words[i];
    if (w.size() < 2 || w.rfind("--", 0) != 0) return usage("expected a --flag, got " + w);
    // The missing value is reported before the name is looked at, so a lone unknown flag at the
    // end gets this message.
    if (i + 1 >= words.size()) return usage(w + " needs a value");
    const std::string name = w.substr(2), value = words[i + 1];
    if (name == "events")
      events = value;
    else if (name == "type")
      kind = value;
    else if (name == "mail-from")
      mail_from = value;
    else if (is_data_flag(name))
      given[name] = value;
    else
      return usage("unknown flag --" + name);
  }
  if (!events) return usage("--events <events.jsonl> is required");
  if (!kind) return usage("--type started|built|installed|failed is required");
  if (*kind != "started" && *kind != "built" && *kind != "installed" && *kind != "failed") {
    std::fputs("jiv-agents update-journal: --type must be started, built, installed or failed\n", stderr);
    return 2;
  }
  // The defaults go into the same map that feeds the event and the mail, so both tell the same
  // story. With --rc 2 and no reason, the reason becomes "install exited 2"; without --rc it ends
  // in "unknown".
  if (*kind == "failed") {
    if (!given.count("stage")) given["stage"] = "install";
    if (!given.count("reason"))
      given["reason"] = "install exited " + (given.count("rc") ? given["rc"] : std::string("unknown"));
  }
  Json data = Json::object();
  // Walking the table and not the map fixes the key order, since the map would sort reason before
  // stage. Flags that were not given leave no key.
  for (const char* f : kDataFlags)
    if (auto it = given.find(f); it != given.end()) data[data_key(f)] = it->second;
  Json envelope = Json::object();
  envelope["ts"] = time_text::rfc3339_seconds(time_text::now());
  envelope["type"] = "jiv_update_" + *kind;
  envelope["source"] = "python";
  envelope["data"] = data;
  auto appended = event_store::append_envelope(*events, json_text::compact_dumps(envelope, false));
  // A failed append returns before the mail step, so the leads are never told of an event that was
  // not journaled.
  if (!appended) {
    std::fprintf(stderr, "jiv doctor update: WARNING: %s event not journaled: %s\n", kind->c_str(),
                 appended.error().message().c_str());
    return 1;
  }
  if (mail_from && (*kind == "installed" || *kind == "failed")) {
    std::string message;
    if (*kind == "installed") {
      std::string was;
      // substr clamps to the length of the text, so a revision shorter than eight characters is
      // shown whole.
      if (auto old = given.find("old-rev"); old != given.end()) was = " (was " + old->second.substr(0, 8) + ")";
      message = "jiv doctor update installed " + (given.count("new-rev") ? given["new-rev"] : "unknown") + was + ".";
    } else {
      message = "jiv doctor update FAILED: " + given["reason"] + ".";
    }
    send_role_mail(*mail_from, message, mail_limit_secs);
  }
  return 0;
}

}  // namespace jiv::client_verbs
