#pragma once
// The agent side of the operator's attention: where the daemon keeps its
// attention files, every item of a state directory and repository, which page
// files belong to an item, and the operator's answer recorded as a row of the
// question journal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "needs/attention/attention.h"

namespace jiv::attention_arm {

/// `attention` in the agents home's parent; "no agents home parent" when it has none.
Result<std::filesystem::path, std::string> attention_dir();

/// One store a read of the items looked at: readable (a missing store is, as
/// an empty one) or not, with why.
struct SourceStatus {
  std::string store;
  bool readable = true;
  std::optional<std::string> error;
};

/// Every attention item of a state directory and repository, sorted, with
/// each store read in the order read (the question journals, each escalation
/// page that could not be read, the escalation directory, the lane), one
/// warning per question journal that could not be read and the text of those
/// that could.
struct AttentionRead {
  std::vector<attention::AttentionItem> items;
  std::vector<SourceStatus> sources;
  std::vector<std::string> warnings;
  std::string journal_text;
};

/// Where the askers' reach is read, and the oldest delivery worth reading.
struct ReadScope {
  std::filesystem::path registry_json;
  /// Deliveries before this (ms since the epoch) are left unread; none reads every one.
  std::optional<std::int64_t> deliveries_since_ms;
};
AttentionRead read_items_at(const std::filesystem::path& state_dir, const std::filesystem::path& repo,
                            const ReadScope& scope);
/// As above with the registry of the agents home the environment names and every delivery.
AttentionRead read_items_at(const std::filesystem::path& state_dir, const std::filesystem::path& repo);

/// The paths of the entries of `dir` whose extension is exactly ".md", in the
/// order listed (callers sort them); an entry that cannot be read ends the
/// listing. Fails only when `dir` cannot be listed.
Result<std::vector<std::filesystem::path>, std::error_code> read_notes(const std::filesystem::path& dir);

/// True when the id stands in the stem as a whole "-"-separated run.
bool stem_names_id(std::string_view stem, std::string_view id);

/// What the operator answered.
struct AnswerChoice {
  enum class Kind { none, option, words, done, delegate };
  Kind kind = Kind::none;
  std::uint32_t option = 0;  ///< for `option`
  std::string words;         ///< for `words`

  static AnswerChoice of_option(std::uint32_t n) { return {Kind::option, n, {}}; }
  static AnswerChoice of_words(std::string w) { return {Kind::words, 0, std::move(w)}; }
  static AnswerChoice of_done() { return {Kind::done, 0, {}}; }
  static AnswerChoice of_delegate() { return {Kind::delegate, 0, {}}; }
};

/// The summary line of a recorded answer, and whether an earlier answer to the
/// item already stood (the row is then written marked superseded).
struct AnswerReceipt {
  std::string summary;
  bool superseded = false;
};

/// The data of the answer that stands for the item in a question journal's
/// text: its first attention_answer row not itself marked superseded (every
/// later answer is written superseded); none while the item has no answer.
std::optional<json_text::Json> standing_answer(std::string_view journal, std::string_view item_id);

/// Records the answer as one attention_answer row of the question journal.
/// Of answers given to one item at the same time, exactly one stands: the
/// first to take the answer lock.
Result<AnswerReceipt, std::string> append_answer_row(std::string_view item_id, std::string_view sink,
                                                     const AnswerChoice& answer, std::string_view authority,
                                                     std::string_view attestation);

}  // namespace jiv::attention_arm
