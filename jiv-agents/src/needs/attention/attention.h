#pragma once
// What waits for the operator: open questions agents filed, open question pages
// and the unticked lines of the operator's own lane, as one ordered list of
// items with a verdict on whether each is complete enough to answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::escalation {
struct EscalationOption;
struct Escalation;
}  // namespace jiv::escalation

namespace jiv::state {
struct Registry;
}

namespace jiv::attention {

using json_text::Json;

/// Who filed a question.
struct Asker {
  std::string handle;
  std::optional<std::string> session_id;
  std::optional<std::string> harness;
  std::optional<std::string> rank;
  std::optional<bool> live;  ///< true when the asker's session is alive; never false
  std::optional<std::string> reach;
};

/// The asker's recommended option.
struct Recommendation {
  std::uint32_t option = 0;
  std::string why;
  std::optional<std::string> downside;
};

/// One offered answer.
struct ItemOption {
  std::uint32_t n = 0;
  std::string text;
  std::optional<std::string> next;
  std::vector<std::string> pros;
  std::vector<std::string> cons;
};

/// One thing that waits for the operator.
struct AttentionItem {
  std::optional<std::string> recovery_batch;
  std::string id;
  std::string kind;  ///< "question", "pin" or "mine"
  std::string title;
  std::optional<std::string> body;
  std::string project;
  std::string priority;  ///< "high" or "normal"
  std::string created_at;
  std::optional<std::string> deadline;
  std::optional<std::string> on_silence;
  std::optional<std::string> class_;
  std::vector<std::string> blocks;
  std::optional<std::string> subject;
  std::optional<Asker> asker;
  std::optional<std::string> node;
  std::optional<std::string> blocked_because;
  std::optional<std::string> options_rationale;
  std::optional<Recommendation> recommendation;
  std::vector<ItemOption> options;
  std::optional<std::string> unknowns;
  std::optional<std::string> reversible;
  std::optional<std::string> cost_if_wrong;
  std::optional<std::string> meanwhile;
  bool ready = true;
  std::vector<std::string> missing;
  std::string state = "open";
  bool settled = false;
};

/// One answer already given to an item.
struct Answered {
  std::string id;
  std::string title;
  std::optional<std::string> asker;
  std::string answer;
  std::optional<std::string> rung;
  std::optional<std::string> outcome;
  std::string at;
};

/// The JSON forms: keys in declaration order, absent values and empty lists left out
/// (`missing` always written, `settled` only when true, `live` only when true).
Json to_json(const Asker& a);
Json to_json(const Recommendation& r);
Json to_json(const ItemOption& o);
Json to_json(const AttentionItem& item);
Json to_json(const Answered& a);
Json to_json(const std::vector<AttentionItem>& items);
Json to_json(const std::vector<Answered>& answers);
/// Appends the compact text of `to_json(items)`, non-ASCII text as it is,
/// without building the value.
void append_json(std::string& out, const std::vector<AttentionItem>& items);

/// A page's options numbered from 1 in their order.
std::vector<ItemOption> options_from_escalation(const std::vector<escalation::EscalationOption>& options);
/// A question row's `options` elements, one option per element, in their order.
std::vector<ItemOption> options_from_json(const Json& elements);

/// Priority ascending, then the newest `created_at` first, then id ascending.
bool item_before(const AttentionItem& a, const AttentionItem& b);
/// The newest `at` first.
bool answer_before(const Answered& a, const Answered& b);
/// Stable sorts by those orders.
void sort_items(std::vector<AttentionItem>& items);
void sort_answers(std::vector<Answered>& answers);

/// A row's key from its `data` object when that holds it, else from its top
/// level; a `data` value of the wrong type does not fall back. None when
/// neither holds it.
const Json* data_first(const Json& row, const char* key);

/// The readiness problems of a pin or a question, in a fixed order; none for other kinds.
std::vector<std::string> problems(const AttentionItem& item);

/// The item of one operator_question row, `created_at` taken as given; none
/// without a text `question_id`.
std::optional<AttentionItem> item_from_question_row(const Json& row, std::string created_at);

/// The item of an open question page named by its file stem.
AttentionItem item_from_note(std::string_view stem, const escalation::Escalation& page);

/// "mine-" and the 16 hex digits of the line text's FNV-1a hash.
std::string lane_item_id(std::string_view text);

/// The sorted items of the question journals' text, the question pages (file
/// stem and text, in path order) and the operator's lane text. Never fails.
std::vector<AttentionItem> project(std::string_view journal_text,
                                   const std::vector<std::pair<std::string, std::string>>& pages,
                                   std::string_view lane_text);

/// Marks each asker whose registry row is alive as live, with how to attach to it.
void attach_reach(std::vector<AttentionItem>& items, const state::Registry& registry);

}  // namespace jiv::attention
