/*
 * Decides whether a session still has to be shown one lesson line, and prints it if so. The
 * decision compares two epochs: the one in the session's marker file, and the newest compaction
 * boundary in its transcript, which is either given or looked up in the registry. run_mail_teach
 * checks the arguments and settles the session, then leaves the decision to teach_if_due_at, which
 * alone writes the marker. A marker that can't be read counts as none, so a failure leads to
 * teaching again rather than to silence.
 */
#include "mail/teach/mail_teach.h"

#include <cstdint>
#include <ostream>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"
#include "registry/state/read_only.h"
#include "session/compaction/compaction.h"

namespace jiv::mail_teach {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::string_view kUsage =
    "usage: jiv-agents mail-teach (--session <id> | --self) [--transcript <path>] [--mark]";

// The id is only ever a file name inside `mail_teach`: one that could name a file
// outside it has no marker, and none is written for it; no path is formed from it.
bool names_a_marker(std::string_view session) {
  return session.find('/') == std::string_view::npos && session != "." && session != "..";
}

fs::path marker_path(const fs::path& home, std::string_view session) {
  return home / "mail_teach" / (std::string(session) + ".json");
}

// Each failure, from an absent file to an epoch that is not an integer, gives no value, which the
// caller takes as never taught.
std::optional<std::int64_t> taught_epoch(const fs::path& home, std::string_view session) {
  if (!names_a_marker(session)) return std::nullopt;
  auto bytes = safe_read::read_regular(marker_path(home, session), safe_read::kSmallRecordCap);
  if (!bytes) return std::nullopt;
  auto doc = json_text::parse(*bytes);
  if (!doc) return std::nullopt;
  return json_text::i64_member(*doc, "taught_boundary_epoch");
}

std::optional<fs::path> registry_transcript(const fs::path& home, std::string_view session) {
  auto reg = registry_read::load(paths::AgentsHome::at(home).registry_json());
  if (!reg) return std::nullopt;
  for (const auto& row : reg->agents) {
    // Either id may match, and the first matching row decides: if it has no transcript, later rows
    // are not tried.
    if (row.harness_session_id != session && row.session_id != session) continue;
    if (!row.transcript_path) return std::nullopt;
    return fs::path(*row.transcript_path);
  }
  return std::nullopt;
}

}  // namespace

bool teach_if_due_at(const fs::path& home, std::string_view session, const std::optional<fs::path>& given,
                     bool mark) {
  const auto taught = taught_epoch(home, session);
  const auto transcript = given ? given : registry_transcript(home, session);
  const auto newest = transcript ? compaction::newest_boundary_epoch(*transcript) : std::nullopt;
  bool due;
  std::int64_t record = 0;
  if (!taught) {
    due = true;
    // Without a boundary 0 is recorded, so the first real boundary after that makes the lesson due
    // again.
    record = newest.value_or(0);
  } else {
    // The comparison is strict: taught at 100, a newest boundary of 100 is not due, while 101 is
    // due and gets recorded.
    due = newest && *newest > *taught;
    if (due) record = *newest;
  }
  // An id that names no marker always reads as untaught, so its lesson is due on each call.
  if (!due || !mark || !names_a_marker(session)) return due;
  Json marker = Json::object();
  marker["session"] = std::string(session);
  marker["taught_boundary_epoch"] = record;
  // A failed write only means the lesson comes again next time; the answer stands.
  (void)atomic_file::write_file_atomic(marker_path(home, session), json_text::compact_dumps(marker, false), 0600);
  return true;
}

int run_mail_teach(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> session, transcript;
  bool self = false, mark = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--session" || a == "--transcript") {
      // The next word is taken as the value even if it starts with dashes.
      if (i + 1 >= args.size()) {
        err << "mail-teach: " << a << " needs a value\n";
        return 2;
      }
      (a == "--session" ? session : transcript) = args[++i];
    } else if (a == "--self") {
      self = true;
    } else if (a == "--mark") {
      mark = true;
    } else if (a == "--help") {
      // Help answers as soon as it is reached: an error before it wins, and words after it are not
      // looked at.
      out << kUsage << "\n";
      return 0;
    } else {
      err << "mail-teach: unexpected argument " << text::debug_quoted(a, text::QuoteReach::NonPrintable) << "\n";
      return 2;
    }
  }
  if (!session && !self) {
    err << "mail-teach: --session <id> or --self is required\n";
    return 2;
  }
  const auto home = paths::AgentsHome::from_env();
  if (!session) {
    session = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), home).session_id;
    // Outside an agent there is no one to teach.
    if (!session) return 0;
  }
  std::optional<fs::path> path;
  if (transcript) path = fs::path(*transcript);
  // The exit code is 0 whether or not the lesson is due; only the output tells the caller.
  if (teach_if_due_at(home.path(), *session, path, mark)) out << kLesson << "\n";
  return 0;
}

int run_mail_teach(std::span<const std::string> args) {
  return run_mail_teach(args, std_streams::out(), std_streams::err());
}

}  // namespace jiv::mail_teach
