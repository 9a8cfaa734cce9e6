#pragma once
// The page step of the attention pass: every open question and pin gets a
// page in the questions folder, a page that has stood unchanged for the settle
// period is read for the operator's answer, a usable answer is recorded and
// its question cleared, and the page is closed in place and moved into `done`.
// The folder is shared with the operator's editor, so a page is only ever
// created where nothing is, and rewritten only while it still holds the text
// read in the same call.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "needs/attention/attention.h"
#include "needs/attention/closes.h"
#include "needs/attention/page_file.h"
#include "needs/attention/page_front.h"
#include "needs/attention_arm/sink_io.h"

namespace jiv::attention_arm::pass {

/// The page step's memory of one watched question, kept across passes.
struct BlockState {
  std::uint64_t hash = 0;    ///< the page's settle key when last seen
  std::uint64_t since = 0;   ///< epoch seconds at which that key was first seen
  bool recorded = false;     ///< the answer is journaled, the question not yet cleared
  std::string answer;        ///< the answer text recorded for the page
  bool tt = false;           ///< the two-options notice went out for the current text
  std::uint32_t retries = 0; ///< failed retried clears
  bool operator==(const BlockState&) const = default;
};

/// The JSON form, keys in the order hash, since, recorded, answer, tt, retries.
json_text::Json to_json(const BlockState& s);
/// The entry of a JSON value; none when a required key is missing or mistyped
/// (`retries` absent reads 0).
std::optional<BlockState> block_state_from_json(const json_text::Json& v);

/// One page of the folder accepted this pass, with the text it held when read.
struct FoundPage {
  std::filesystem::path path;
  std::string stem;
  std::string text;
  attention_file::PageFront front;
};

/// What one call did.
struct PageTick {
  std::vector<std::string> notes;
  std::optional<std::string> outcome;  ///< "error", "file_changed" or "routing_unreadable"
  std::uint64_t created = 0;
  std::uint64_t recorded = 0;
  std::uint64_t moved = 0;
};

/// The settle period the pass gives.
inline constexpr std::uint64_t kSettleSecs = 120;

/// The fixed view definition written as `questions.base`.
extern const std::string_view kQuestionsBase;

/// One page step: creates, reads, records, clears, closes and files the pages
/// of `folder`. Never fails as a whole; `state` is changed in place.
PageTick tick_pages(const std::vector<attention::AttentionItem>& items,
                    const std::map<std::string, attention::Closed>& closed, const std::filesystem::path& folder,
                    std::map<std::string, BlockState>& state, std::uint64_t now, std::uint64_t settle_secs,
                    SinkIo& io);

/// "{date}-{id}-{slug}-{node}.md"; none when the id or node could name a
/// place outside the folder ("/", NUL, "." or "..").
std::optional<std::string> page_file_name(const attention::AttentionItem& item);

/// The question ids of the pages in `done` and each page with its front matter, in listing order.
std::pair<std::set<std::string>, std::vector<std::pair<std::filesystem::path, attention_file::PageFront>>>
list_done(const std::filesystem::path& folder, SinkIo& io);

/// The lines joined with single spaces, cut to 40 characters.
std::string short_answer(std::string_view text);

/// The text recorded for a page answer; empty for none and for two ticks.
std::string answer_text_of(const std::vector<attention::ItemOption>& options,
                           const attention_file::AttentionAnswer& answer);

}  // namespace jiv::attention_arm::pass
