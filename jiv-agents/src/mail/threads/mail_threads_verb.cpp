/*
 * Handles the `mail-threads` command: with no words, or with --format json, it prints the
 * projection of all chats as one JSON document. `details` goes to run_details, and `journal-reply`
 * collects its flags and the body from stdin for journal_reply_at.
 */
#include <cstdio>

#include "home/paths/paths.h"
#include "mail/chats/chats.h"
#include "mail/chats/participants.h"
#include "mail/control_drain/mail_control_drain.h"
#include "mail/threads/threads.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_threads {

namespace {

// Flags are checked before stdin is read, so a call with missing flags returns 2 without waiting
// for input. On success stdout holds only the new message id.
int journal_reply(Words words) {
  auto flag = [&](std::string_view name) -> std::optional<std::string> {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == name) return i + 1 < words.size() ? std::optional<std::string>(words[i + 1]) : std::nullopt;
    return std::nullopt;
  };
  const auto to = flag("--to"), to_session = flag("--to-session"), parent = flag("--in-reply-to");
  if (!to || !to_session || !parent) {
    std::fprintf(stderr, "mail-threads journal-reply: --to, --to-session and --in-reply-to are required\n");
    return 2;
  }
  auto body = safe_read::read_request("could not read standard input");
  if (!body) {
    std::fprintf(stderr, "mail-threads journal-reply: stdin: %s\n", body.error().c_str());
    return 1;
  }
  const auto home = paths::AgentsHome::from_env().path();
  // The bus path is worked out from the directory above the agents home: "/a/b" gives "/a". A bare
  // relative "b" has an empty parent and is used itself.
  const auto root = home.parent_path().empty() ? home : home.parent_path();
  auto id = journal_reply_at(mail_control_drain::bus_log_path(root), *to, *to_session, *parent, *body);
  if (!id) {
    std::fprintf(stderr, "mail-threads journal-reply: %s\n", id.error().c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", id->c_str());
  return 0;
}

}  // namespace

int run_mail_threads(Words words) {
  if (!words.empty()) {
    const std::string& first = words[0];
    if (first == "details") return run_details(words.subspan(1));
    if (first == "journal-reply") return journal_reply(words.subspan(1));
    // A valid --format json falls through to the same projection as no words at all; JSON is the
    // only output form.
    if (first == "--format" || first == "-f") {
      if (words.size() < 2 || words[1] != "json") {
        std::fprintf(stderr, "mail-threads: only --format json is supported\n");
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: jiv-agents mail-threads [--format json | details --session <id> | journal-reply --to "
                   "<name> --to-session <id> --in-reply-to <msg-id>]\n");
      return 2;
    }
  }
  const Json doc = project_at(chats::chats_dir(), chats::registry_rows(), now_secs());
  std::fprintf(stdout, "%s\n", json_text::compact_dumps(doc, false).c_str());
  return 0;
}

}  // namespace jiv::mail_threads
