#include "needs/inbox/items_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "needs/attention/attention.h"
#include "needs/attention/attention_arm.h"
#include "needs/escalation/escalation.h"
#include "needs/held/held.h"
#include "needs/inbox/args.h"
#include "needs/inbox/need_item.h"
#include "needs/inbox/question_sweep.h"
#include "needs/projection/answered.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::needs {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::size_t kReadCap = 64u << 20;
// Deliveries older than this are past every answer's recent window.
constexpr std::int64_t kDeliveryWindowMs = 1'800'000;

SourceRead readable(std::string store) { return SourceRead{std::move(store), true, std::nullopt}; }
SourceRead unreadable(std::string store, std::string error) { return SourceRead{std::move(store), false, std::move(error)}; }

std::string valid_name_or(const fs::path& name, const char* fallback) {
  const std::string text = name.native();
  if (text.empty() || !text::valid_utf8(text)) return fallback;
  return text;
}

// The journal's question rows of any age and its recent deliveries; a journal
// either contributes both reads or, when one fails, nothing.
void read_journal(const fs::path& journal, std::int64_t since_ms, std::string& combined,
                  std::vector<SourceRead>& sources) {
  static const std::vector<std::string> kQuestionTypes = {"operator_question", "operator_question_closed",
                                                          "attention_answer"};
  event_store::EventQuery deliveries = event_store::EventQuery::of_types({"attention_delivery"});
  deliveries.since_ms = since_ms;
  std::string buffer, first;
  std::optional<std::string> error;
  bool second = false;
  for (const auto& query : {event_store::EventQuery::of_types(kQuestionTypes), deliveries}) {
    auto text = event_store::journal_text_checked(journal, query);
    if (!text) {
      if (!error) error = text.error().message();
    } else if (second && !first.empty() && *text == first) {
      // A journal without a store answers both reads with its whole text;
      // the same rows twice would change no item and no answer, only double
      // the parsing.
    } else {
      buffer += *text;
      if (text->empty() || text->back() != '\n') buffer += '\n';
      if (!second) first = std::move(*text);
    }
    second = true;
  }
  std::string label = valid_name_or(journal.filename(), "journal");
  if (error) {
    sources.push_back(unreadable(std::move(label), std::move(*error)));
    return;
  }
  sources.push_back(readable(std::move(label)));
  combined += buffer;
}

// The escalation pages in path order; a page that cannot be read is a source
// of its own, listed before the directory's.
std::vector<std::pair<std::string, std::string>> read_pages(const fs::path& cwd, std::vector<SourceRead>& sources) {
  std::vector<std::pair<std::string, std::string>> pages;
  std::optional<fs::path> home;
  if (auto h = env::var("HOME")) home = fs::path(*h);
  const fs::path dir = escalation::vault_dir_with_home(cwd, home, "escalations");
  auto found = attention_arm::read_notes(dir);
  if (!found) {
    if (found.error() == std::errc::no_such_file_or_directory)
      sources.push_back(readable("escalations"));
    else
      sources.push_back(unreadable("escalations", paths::display_lossy(dir) + ": " + found.error().message()));
    return pages;
  }
  std::sort(found->begin(), found->end());
  for (const auto& path : *found) {
    std::string stem = valid_name_or(path.stem(), "note");
    auto text = safe_read::read_regular(path, kReadCap);
    if (!text)
      sources.push_back(unreadable("escalations/" + stem, text.error().message()));
    else
      pages.emplace_back(std::move(stem), std::move(*text));
  }
  sources.push_back(readable("escalations"));
  return pages;
}

std::string read_lane(const fs::path& cwd, std::vector<SourceRead>& sources) {
  auto text = safe_read::read_regular(org_board::scope::operator_lane_path(cwd), kReadCap);
  if (text) {
    sources.push_back(readable("lane"));
    return std::move(*text);
  }
  if (text.error().kind == safe_read::ReadError::Kind::missing)
    sources.push_back(readable("lane"));
  else
    sources.push_back(unreadable("lane", text.error().message()));
  return {};
}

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
  const std::int64_t since_ms = std::max<std::int64_t>(time_text::now_unix_ms(), 0) - kDeliveryWindowMs;

  std::vector<SourceRead> sources;
  std::string combined;
  for (const auto& journal : question_journals(state_root, cwd)) read_journal(journal, since_ms, combined, sources);
  const auto pages = read_pages(cwd, sources);
  const std::string lane = read_lane(cwd, sources);

  auto items = attention::project(combined, pages, lane);
  attention_arm::attach_registry_reach(paths::AgentsHome::at(home).registry_json(), items);
  mark_settled(home, cwd, items);
  const auto now = static_cast<std::int64_t>(time_text::now_epoch_secs());
  const auto answers = attention::answered(combined, now);

  // The items are many: their text is written at once rather than built as
  // a value first.
  ItemsView out;
  Json sources_list = Json::array();
  for (const auto& s : sources) {
    sources_list.push_back(s.to_json());
    if (!s.readable) out.status = 1;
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
