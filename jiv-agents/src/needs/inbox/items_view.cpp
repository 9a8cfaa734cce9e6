/*
 * Gathers the attention items from their sources, marks the open ones that are already settled,
 * works out the recent answers and writes it all as one JSON line. One read supplies the items,
 * the state of each source and the journal text from which the answers are taken. The marks must
 * be set before the items are written, since the text is appended straight to the output.
 */
#include "needs/inbox/items_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "needs/attention/attention.h"
#include "needs/attention/attention_arm.h"
#include "needs/inbox/args.h"
#include "needs/inbox/need_item.h"
#include "needs/inbox/question_sweep.h"
#include "needs/projection/answered.h"

namespace jiv::needs {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Deliveries older than this are past every answer's recent window.
constexpr std::int64_t kDeliveryWindowMs = 1'800'000;

// Touches only open pins and questions; an item in another state or of another kind keeps its
// `settled` field as it was.
void mark_settled(const fs::path& home, const fs::path& cwd, std::vector<attention::AttentionItem>& items) {
  const auto facts = question_sweep::read_closed_rung_facts(cwd, home);
  const auto ids = node_closed_question_ids(facts.activity, question_sweep::status_map(facts.rows));
  const std::set<std::string, std::less<>> settled(ids.begin(), ids.end());
  for (auto& item : items)
    if (item.state == "open" && (item.kind == "pin" || item.kind == "question"))
      item.settled = settled.contains(item.id);
}

}  // namespace

ItemsView items_view(const fs::path& home, const fs::path& cwd) {
  const fs::path state_root = needs::state_root(paths::AgentsHome::at(home));
  // A clock before 1970 counts as 0. At 1,800,000,000,000 ms the bound is 1,799,998,200,000,
  // thirty minutes earlier.
  const std::int64_t since_ms = std::max<std::int64_t>(time_text::now_unix_ms(), 0) - kDeliveryWindowMs;

  auto read = attention_arm::read_items_at(state_root, cwd,
                                          attention_arm::ReadScope{paths::AgentsHome::at(home).registry_json(), since_ms});
  auto& items = read.items;
  mark_settled(home, cwd, items);
  const auto now = static_cast<std::int64_t>(time_text::now_epoch_secs());
  const auto answers = attention::answered(read.journal_text, now);

  // The items are many: their text is written at once rather than built as
  // a value first.
  ItemsView out;
  Json sources_list = Json::array();
  for (auto& s : read.sources) {
    // A failed source changes the status only; the items of the others are still written.
    if (!s.readable) out.status = 1;
    sources_list.push_back(SourceRead{std::move(s.store), s.readable, std::move(s.error)}.to_json());
  }
  out.text = "{\"as_of\":" + std::to_string(now) + ",\"sources\":";
  json_text::append_compact(out.text, sources_list, false);
  out.text += ",\"items\":";
  attention::append_json(out.text, items);
  out.text += ",\"answered\":";
  json_text::append_compact(out.text, attention::to_json(answers), false);
  out.text += '}';
  return out;
}

int run_items(const fs::path& home, const fs::path& cwd) {
  ItemsView view = items_view(home, cwd);
  view.text += '\n';
  std::fwrite(view.text.data(), 1, view.text.size(), stdout);
  std::fflush(stdout);
  return view.status;
}

}  // namespace jiv::needs
