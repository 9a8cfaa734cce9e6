#pragma once
// Answers carried back to the agents that asked: each recorded answer climbs
// a small ladder (the clear's own hosted mail, a resume of the asker's
// session confirmed from its transcript, a mail to the team's holder) one step
// per pass, and every finished reply is journaled as an `attention_delivery`
// row, which retires the answer for good.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "needs/attention/attention.h"
#include "needs/attention_arm/sink_io.h"

namespace jiv::attention_reply {

/// The delivery state of one answered item, kept in `replies.json`.
struct ReplyState {
  std::string item_id;
  std::string answer;
  std::string sink;
  std::uint32_t clear_retries = 0;
  bool cleared = false;
  std::string receipt;
  bool note_mail_sent = false;
  std::optional<std::uint64_t> resumed_at;
  std::optional<std::uint64_t> offset;
  std::optional<std::int32_t> resume_exit;
  std::string rung;     ///< "mail", "resume", "team" or "none" once finished
  std::string outcome;  ///< "landed", "confirmed", "sent" or "failed"; empty while open
  std::string evidence;
  std::optional<std::string> holder;
  std::optional<std::string> session_id;
  std::uint64_t updated_at = 0;
  bool delegate = false;
  bool operator==(const ReplyState&) const = default;
};

/// The 17 keys in their order.
json_text::Json to_json(const ReplyState& s);
/// None when `item_id` or `answer` is missing or a key has the wrong type.
std::optional<ReplyState> reply_state_from_json(const json_text::Json& v);

/// What one ladder step sees besides the state.
struct ReplyObservation {
  std::optional<std::string> session;
  std::string harness;
  std::uint64_t now = 0;
  bool receipt_hosted = false;
  bool is_note = false;
  bool confirmed = false;
  bool holder_is_asker = false;
};

/// The finishing record of a reply.
struct Delivery {
  std::string rung, outcome, evidence;
  std::optional<std::string> holder;
  std::optional<std::string> session_id;
  bool operator==(const Delivery&) const = default;
};

/// What one ladder step decides.
struct Deliver {
  Delivery delivery;
  bool operator==(const Deliver&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct MailAsker {
  bool operator==(const MailAsker&) const = default;
};
struct MailTeam {
  bool operator==(const MailTeam&) const = default;
};
struct Wait {
  bool operator==(const Wait&) const = default;
};
using ReplyAction = std::variant<Deliver, Resume, MailAsker, MailTeam, Wait>;

/// How long a resumed asker has to show the answer in its transcript.
inline constexpr std::uint64_t kConfirmSecs = 300;

/// The ladder's decision; pure.
ReplyAction step(const ReplyState& state, const ReplyObservation& seen);

/// What one `jiv` command left; `code` -1 for a signal or a command that could not run.
struct RunOutput {
  std::string out;
  int code = -1;
  std::string err;
};
using Runner = std::function<RunOutput(const std::vector<std::string>&)>;
/// The team holder of an item, or none.
using HolderLookup = std::function<std::optional<std::string>(const attention::AttentionItem&)>;

/// Runs `jiv` (the first argument, through `loop_dispatch::jiv_cmd`) with the
/// rest, stdin from the null device, bounded at 30 s.
RunOutput real_runner_pub(const std::vector<std::string>& args);

/// Appends the finished state's delivery row to the question journal; a
/// failed append empties `outcome`, so the reply stays open.
void emit_delivery(ReplyState& state);

/// What one call did: settled steps, and its notes.
struct AnswerTick {
  std::uint64_t count = 0;
  std::vector<std::string> notes;
};

/// Takes every undelivered answer one clear and one ladder step further.
AnswerTick tick_answers(const std::vector<attention::AttentionItem>& items, const std::filesystem::path& root,
                        const std::filesystem::path& attention_dir, std::chrono::steady_clock::time_point deadline,
                        attention_arm::pass::SinkIo& io, const Runner& run);
/// As above with the team holder looked up by `holder` instead of the owner ladder.
AnswerTick tick_answers(const std::vector<attention::AttentionItem>& items, const std::filesystem::path& attention_dir,
                        std::chrono::steady_clock::time_point deadline, attention_arm::pass::SinkIo& io,
                        const Runner& run, const HolderLookup& holder);

}  // namespace jiv::attention_reply
