/*
 * Finds what the assistant said last in a session transcript, decides whether a message asks the
 * operator for something, and files such a question through `jiv`. The functions are independent
 * steps that a caller chains; `session_already_filed` looks for an existing question of the
 * session, and nothing in the filing step repeats that check.
 */
#include "session/finalize/outstanding_questions.h"

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "loopcheck/reads/transcript_tail.h"
#include "os/safe_read/safe_read.h"
#include "session/finalize/messages.h"

namespace jiv::finalize {

namespace {

// A transcript is read whole; past this it is no transcript of one session.
constexpr std::size_t kTranscriptCap = std::size_t{512} << 20;
// Both limits count code points, not bytes, so a cut does not split a multi-byte character.
constexpr std::size_t kLastTextChars = 4000;
constexpr std::size_t kQuestionChars = 600;

// In this order; matched against the lower-cased message.
constexpr std::string_view kOperatorPhrases[] = {
    "awaiting operator", "waiting for operator", "waiting on operator", "need the operator", "need operator",
    "ask the operator",  "operator's",           "operator to",         "need you to",       "need your",
    "please advise",     "please confirm",       "need confirmation",
};

// A role inside `message` takes precedence, and the top-level one is looked at only when that is
// absent. Testing with `contains` first matters because `at` throws on a missing path.
bool role_is_assistant(const nlohmann::json& record) {
  auto ptr = nlohmann::json::json_pointer("/message/role");
  const nlohmann::json* role = nullptr;
  if (record.contains(ptr)) {
    role = &record.at(ptr);
  } else if (auto top = record.find("role"); top != record.end()) {
    role = &*top;
  }
  return role && role->is_string() && role->get_ref<const std::string&>() == "assistant";
}

}  // namespace

std::optional<std::string> last_assistant_text(const std::filesystem::path& transcript) {
  auto whole = safe_read::read_regular(transcript, kTranscriptCap);
  if (!whole) return std::nullopt;
  std::string_view rest = *whole;
  while (!rest.empty()) {
    // Walks backwards, so the newest record is tried first and older ones are parsed only if
    // needed. For "x\ny\n" the lines come out as "", "y", "x"; `rest` shrinks each round, which
    // ends the loop.
    auto nl = rest.rfind('\n', rest.size() - 1);
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // A cheap text search that spares the JSON parse for lines without the word; the role is still
    // checked properly afterwards.
    if (line.empty() || line.find("assistant") == std::string_view::npos) continue;
    auto record = json_text::parse(line);
    if (!record || !record->is_object() || !role_is_assistant(*record)) continue;
    std::string said = loopcheck::intent::extract_assistant_text(*record);
    // An assistant record without visible text is passed over, and the search goes on to an older
    // one.
    if (text::trim(said, text::Blanks::Unicode).empty()) continue;
    return std::string(text::first_code_points(said, kLastTextChars));
  }
  return std::nullopt;
}

std::optional<std::string> extract_operator_question(std::string_view message) {
  // The lowered copy serves only for matching; the result is cut from the original, so its case is
  // kept.
  const std::string lower = text::unicode_lower(message);
  bool asks = false;
  for (auto phrase : kOperatorPhrases) asks = asks || lower.find(phrase) != std::string::npos;
  if (!asks) return std::nullopt;
  std::string_view q = text::trim(message, text::Blanks::Unicode);
  if (q.empty()) return std::nullopt;
  std::string_view head = text::first_code_points(q, kQuestionChars);
  // The head is a prefix, so equal byte sizes mean nothing was cut. A message of 601 characters
  // becomes its first 600 and an ellipsis.
  if (head.size() == q.size()) return std::string(q);
  return std::string(head) + "\u2026";
}

// False also means that the answer could not be found out: a failed start, a timeout, a bad exit
// or unexpected JSON all end there.
bool session_already_filed(const std::filesystem::path& cwd, std::string_view session_id,
                           std::chrono::milliseconds limit) {
  auto run = run_jiv(cwd, outstanding_list_args(), limit);
  if (!run || run->timed_out || !run->success()) return false;
  auto v = json_text::parse(text::trim(run->out));
  if (!v || !v->is_object()) return false;
  auto qs = v->find("questions");
  if (qs == v->end() || !qs->is_array()) return false;
  for (const auto& q : *qs) {
    if (!q.is_object()) continue;
    auto sid = q.find("session_id");
    if (sid != q.end() && sid->is_string() && sid->get_ref<const std::string&>() == session_id) return true;
  }
  return false;
}

bool file_outstanding_question(const std::filesystem::path& cwd, std::string_view question,
                               const std::optional<std::string>& node_id, std::chrono::milliseconds limit) {
  auto run = run_jiv(cwd, outstanding_ask_args(question, kOutstandingNote, node_id), limit);
  if (!run) {
    say("finalize: outstanding ask spawn failed: " + run.error().message());
    return false;
  }
  // Comes before the checks so that the child's own output is shown for failed and timed-out runs
  // too.
  pass_through(*run);
  // Tested ahead of the exit status so that a run cut short is reported with its limit, not with
  // an exit code.
  if (run->timed_out) {
    say("finalize: outstanding ask " + timed_out_text(limit));
    return false;
  }
  if (!run->success()) {
    say("finalize: outstanding ask exited " + exit_code_text(*run));
    return false;
  }
  return true;
}

}  // namespace jiv::finalize
