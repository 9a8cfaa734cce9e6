/*
 * Records what became of one operator turn. The outcome text is checked and split, one JSON line
 * is appended to the session's ledger in the capture directory, and the verb prints that same
 * record. An "answer" outcome also files a row in the question journal, with an excerpt taken from
 * the scan state that the queue reader saved. The ledger append comes first and alone decides
 * success; the turn leaves the queue when a later scan reads the ledger.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "feed/operator_turns/internal/files.h"
#include "feed/operator_turns/operator_turns.h"
#include "home/paths/paths.h"
#include "journal/event_store/lost_rows.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"

namespace jiv::operator_turns {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAnswerExcerptChars = 160;

// In an accepted outcome `ref` is empty exactly when `kind` is "nothing"; the other four kinds
// need one.
struct Outcome {
  std::string kind;
  std::string ref;
};

// The outcome split at its first colon, or none when it is refused.
std::optional<Outcome> parse_outcome(std::string_view given) {
  const std::string_view whole = text::trim(given, text::Blanks::Unicode);
  const std::size_t colon = whole.find(':');
  Outcome o;
  // Without a colon substr takes the whole text as the kind and `ref` stays empty, so "nothing"
  // passes and "answer" is refused. "capture:c:with:colons" gives the ref "c:with:colons".
  o.kind = std::string(text::trim(whole.substr(0, colon), text::Blanks::Unicode));
  if (colon != std::string_view::npos) o.ref = std::string(text::trim(whole.substr(colon + 1), text::Blanks::Unicode));
  if (o.kind == "nothing") return o.ref.empty() ? std::optional<Outcome>(o) : std::nullopt;
  if (o.kind == "law" || o.kind == "capture" || o.kind == "node" || o.kind == "answer")
    return o.ref.empty() ? std::nullopt : std::optional<Outcome>(o);
  return std::nullopt;
}

std::string now_text() { return time_text::rfc3339_shortest(time_text::now()); }

}  // namespace

// Looks the turn up in the saved scan state, not in the transcript. A missing or unparsable state,
// an unknown turn and a turn without text all give an empty string.
std::string excerpt_of(const fs::path& capture_dir, const std::string& session, const std::string& turn_id) {
  const auto text = read_whole(state_path(capture_dir, session));
  if (!text) return {};
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return {};
  auto turns = doc->find("turns");
  if (turns == doc->end() || !turns->is_array()) return {};
  for (const auto& t : *turns) {
    if (!t.is_object()) continue;
    auto id = t.find("turn_id");
    if (id == t.end() || !id->is_string() || id->get_ref<const std::string&>() != turn_id) continue;
    auto said = t.find("text");
    if (said == t.end() || !said->is_string()) return {};
    return std::string(text::first_code_points(said->get_ref<const std::string&>(), kAnswerExcerptChars));
  }
  return {};
}

// Both checks come before the first change on disk, so a refused session or outcome leaves no
// directory and no ledger line. The turn id is not looked up: one that no scan has seen is
// recorded too.
Result<OJson, std::string> ack_turn(const fs::path& agents_home, const fs::path& capture_dir,
                                    const std::string& session, const std::string& turn, const std::string& outcome,
                                    const std::optional<std::string>& why) {
  if (!is_bare_id(session)) return Err(not_bare_error(session));
  const auto parsed = parse_outcome(outcome);
  if (!parsed) return Err(invalid_outcome_message(outcome));
  const bool nothing = parsed->kind == "nothing";
  std::optional<std::string> why_kept;
  if (why) {
    const auto w = text::trim(*why, text::Blanks::Unicode);
    if (!w.empty()) why_kept = std::string(w);
  }
  const std::string ts = now_text();
  // The stored outcome is trimmed only at its ends: "node: X-12 " is kept as "node: X-12" with the
  // ref "X-12". Accepted spellings such as "nothing:" are stored as the bare word with a null ref.
  OJson record{{"turn_id", turn},
               {"ts", ts},
               {"outcome", nothing ? std::string("nothing") : std::string(text::trim(outcome, text::Blanks::Unicode))},
               {"ref", nothing ? OJson(nullptr) : OJson(parsed->ref)},
               {"why", why_kept ? OJson(*why_kept) : OJson(nullptr)}};

  std::error_code ec;
  // A failure shows at the open below, in the system's own words.
  private_mode::create_private_directories(capture_dir, ec);
  const fs::path ledger = ledger_path(capture_dir, session);
  // O_APPEND places each write at the current end of the file, so processes acknowledging at once
  // do not overwrite each other without a lock.
  const int fd = ::open(ledger.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  // The mode given to open counts only when it creates the file, so a ledger that was already
  // there needs this step.
  private_mode::narrow(ledger);
  // One write of the whole line: acks made at once land whole, in any order.
  const std::string line = json_text::compact_dumps(record, false) + "\n";
  const int werr = atomic_file::write_all(fd, line);
  ::close(fd);
  if (werr != 0) return Err(std::string(std::strerror(werr)));

  if (parsed->kind == "answer") {
    OJson row{{"ts", ts}, {"type", "user_ask_answered"}, {"source", "target"}};
    row["data"] = OJson{{"session_id", session},
                        {"turn_id", turn},
                        {"excerpt", excerpt_of(capture_dir, session, turn)},
                        {"answer", parsed->ref},
                        {"answered_at", now_text()}};
    // The acknowledgement stands whether or not the journal takes the row.
    (void)event_store::file_question(event_store::questions_path(agents_home), json_text::compact_dumps(row, false));
  }
  return record;
}

int run_ack(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto session = flag_value(args, "--session");
  const auto turn = flag_value(args, "--turn");
  const auto outcome = flag_value(args, "--outcome");
  const auto dir = flag_value(args, "--capture-dir");
  if (!session || !turn || !outcome || !dir) {
    err << "usage: compaction ack --session <id> --turn <id> --outcome <o> [--why <w>] --capture-dir <dir>\n";
    return 2;
  }
  // ack_turn checks this too, but would end in exit code 1; here a bad id counts as wrong usage
  // and gives 2.
  if (!is_bare_id(*session)) {
    err << "compaction ack: --session must be a bare id (no '/', '\\', '..'): " << *session << "\n";
    return 2;
  }
  const auto why = flag_value(args, "--why");
  auto record = ack_turn(paths::AgentsHome::from_env().path(), *dir, *session, *turn, *outcome, why);
  if (!record) {
    err << record.error() << "\n";
    return 1;
  }
  // The same dump as the ledger line, so a caller sees exactly what was stored.
  out << json_text::compact_dumps(*record, false) << "\n";
  return 0;
}

int run_ack(std::span<const std::string> args) { return run_ack(args, std_streams::out(), std_streams::err()); }

}  // namespace jiv::operator_turns
