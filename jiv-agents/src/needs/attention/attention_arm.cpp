/*
 * Gathers what waits for the operator from the question journals, the escalation pages and the
 * operator's lane, and records an answer as a journal row. A read collects text store by store,
 * hands it to attention::project for the items, then adds reach from the registry. A store that
 * fails to read becomes a status entry rather than a failure of the whole read. For an answer, the
 * journal is searched under the answer lock for a standing one, and the new row carries the result
 * in its superseded flag. Row order therefore decides which answer stands.
 */
#include "needs/attention/attention_arm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "graph/lock/agent_lock.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "needs/escalation/escalation.h"
#include "needs/held/held.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::attention_arm {

namespace fs = std::filesystem;
using attention::Json;

namespace {

constexpr auto kAnswerLockWait = std::chrono::seconds(5);
constexpr auto kJournalMutexWait = std::chrono::seconds(30);
// 64 MiB, that is 67,108,864 bytes: the cap given to reads of a page or the lane. Journal reads go
// through the event store and do not use it.
constexpr std::size_t kReadCap = 64u << 20;
constexpr std::string_view kDelegated =
    "Delegated by the user: the team decides this if it is reversible (yes or costly) and asks the user again if it "
    "is not.";

std::string valid_name_or(const fs::path& name, const char* fallback) {
  const std::string text = name.native();
  if (text.empty() || !text::valid_utf8(text)) return fallback;
  return text;
}

// The error is set exactly when the store is unreadable. read_items_at relies on this pairing when
// it dereferences the error of an unreadable status.
SourceStatus readable(std::string store) { return SourceStatus{std::move(store), true, std::nullopt}; }
SourceStatus unreadable(std::string store, std::string error) {
  return SourceStatus{std::move(store), false, std::move(error)};
}

// The journal's rows of every query appended to `combined`; a journal either
// contributes every read or, when one fails, nothing.
SourceStatus read_journal(const fs::path& journal, const std::vector<event_store::EventQuery>& queries,
                          std::string& combined) {
  // Rows are collected apart from `combined`, so a failed second query also drops what the first
  // one gave.
  std::string buffer, first;
  std::optional<std::string> error;
  bool later = false;
  for (const auto& query : queries) {
    auto text = event_store::journal_text_checked(journal, query);
    if (!text) {
      if (!error) error = text.error().message();
    } else if (later && !first.empty() && *text == first) {
      // A journal without a store answers every read with its whole text;
      // the same rows twice would change no item and no answer, only double
      // the parsing.
    } else {
      buffer += *text;
      // Keeps the last row of one read from running into the first row of the next; two rows on
      // one line would not parse.
      if (!text->empty() && text->back() != '\n') buffer += '\n';
      if (!later) first = std::move(*text);
    }
    later = true;
  }
  std::string label = valid_name_or(journal.filename(), "journal");
  if (error) return unreadable(std::move(label), std::move(*error));
  combined += buffer;
  return readable(std::move(label));
}

// The escalation pages in path order; a page that cannot be read is a source
// of its own, listed before the directory's.
std::vector<std::pair<std::string, std::string>> read_pages(const fs::path& repo, std::vector<SourceStatus>& sources) {
  std::vector<std::pair<std::string, std::string>> pages;
  std::optional<fs::path> home;
  if (auto h = env::var("HOME")) home = fs::path(*h);
  const fs::path dir = escalation::vault_dir_with_home(repo, home, "escalations");
  auto found = read_notes(dir);
  if (!found) {
    // A directory that does not exist just means no pages, so it counts as readable. Other listing
    // errors, such as denied permission, make the store unreadable.
    if (found.error() == std::errc::no_such_file_or_directory)
      sources.push_back(readable("escalations"));
    else
      sources.push_back(unreadable("escalations", paths::display_lossy(dir) + ": " + found.error().message()));
    return pages;
  }
  // Directory iteration has no set order; sorting gives project the path order it expects and
  // makes the status list repeatable.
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

// Returns empty text both for a missing lane and for one that failed to read; the status pushed to
// `sources` tells them apart.
std::string read_lane(const fs::path& repo, std::vector<SourceStatus>& sources) {
  auto text = safe_read::read_regular(org_board::scope::operator_lane_path(repo), kReadCap);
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

// Reach is a courtesy: a registry that cannot be read or decoded leaves the
// askers as they are.
void attach_registry_reach(const fs::path& registry_json, std::vector<attention::AttentionItem>& items) {
  auto text = registry_read::registry_text(registry_json);
  if (!text) return;
  auto doc = json_text::parse(*text);
  if (!doc) return;
  if (auto decoded = state::decode_registry_value(registry_json, std::move(*doc)))
    attention::attach_reach(items, decoded->registry);
}

// One line appended to a journal under the journal's own directory mutex, which
// orders it with the journal's other line writers.
Result<void, std::string> append_line(const fs::path& journal, std::string_view line) {
  // The lock stands beside the journal, for example questions.jsonl.lock.d for questions.jsonl, so
  // the journal's folder must exist before the call.
  const fs::path mutex = journal.parent_path() / (journal.filename().native() + ".lock.d");
  auto token = claims::acquire_dir_mutex(mutex, kJournalMutexWait, false);
  if (!token) return Err("lock timeout: " + paths::display_lossy(mutex));
  Result<void, std::string> out{};
  auto fd = safe_read::open_regular_append(journal, 0600);
  if (!fd) {
    out = Err(fd.error().message());
  } else {
    if (int err = atomic_file::write_all(*fd, line); err != 0)
      out = Err(paths::display_lossy(journal) + ": " + std::strerror(err));
    ::close(*fd);
  }
  // Reached after a failed open or write too. A return before this point would leave the mutex
  // held against the journal's other writers.
  claims::release_dir_mutex(mutex, *token);
  return out;
}

bool earlier_answer_stands(std::string_view journal, std::string_view item_id) {
  return standing_answer(journal, item_id).has_value();
}

std::string summary_of(const AnswerChoice& a, std::string_view sink) {
  switch (a.kind) {
    case AnswerChoice::Kind::none:
      return {};
    case AnswerChoice::Kind::option:
      return fmt::format("Recorded: option {} ({})", a.option, sink);
    case AnswerChoice::Kind::words:
      return fmt::format("Recorded: words ({})", sink);
    case AnswerChoice::Kind::done:
      return fmt::format("Recorded: done ({})", sink);
    case AnswerChoice::Kind::delegate:
      return fmt::format("Recorded: delegated to the team ({})", sink);
  }
  return {};
}

}  // namespace

std::optional<Json> standing_answer(std::string_view journal, std::string_view item_id) {
  std::size_t at = 0;
  while (at < journal.size()) {
    std::size_t nl = journal.find('\n', at);
    std::string_view line = journal.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? journal.size() : nl + 1;
    // A cheap test that avoids parsing rows without this text. It can let through a row that
    // merely mentions the words, so the type is checked again after the parse.
    if (line.find("attention_answer") == std::string_view::npos) continue;
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    auto type = row->find("type");
    if (type == row->end() || !type->is_string() || type->get<std::string>() != "attention_answer") continue;
    auto data = row->find("data");
    if (data == row->end() || !data->is_object()) continue;
    auto id = data->find("item_id");
    if (id == data->end() || !id->is_string() || id->get<std::string>() != item_id) continue;
    auto sup = data->find("superseded");
    // Passed over only for a boolean true. A row with no such field, or with one of another type,
    // counts as standing.
    if (sup != data->end() && sup->is_boolean() && sup->get<bool>()) continue;
    return *data;
  }
  return std::nullopt;
}

Result<fs::path, std::string> attention_dir() {
  const fs::path home = paths::AgentsHome::from_env().path();
  // The root needs the second test: the parent of "/" is "/" itself, so has_parent_path alone
  // would accept it.
  if (!home.has_parent_path() || home.parent_path() == home) return Err(std::string("no agents home parent"));
  return home.parent_path() / "attention";
}

AttentionRead read_items_at(const fs::path& state_dir, const fs::path& repo, const ReadScope& scope) {
  AttentionRead out;
  static const std::vector<std::string> kQuestionTypes = {"operator_question", "operator_question_closed",
                                                          "attention_answer"};
  std::vector<event_store::EventQuery> queries;
  if (scope.deliveries_since_ms) {
    // Question rows of any age, deliveries only since the cut-off.
    queries.push_back(event_store::EventQuery::of_types(kQuestionTypes));
    // The split keeps all answers in one query, so their order to each other, which decides the
    // standing one, is not changed; deliveries simply follow them in the text collected from that
    // journal.
    queries.push_back(event_store::EventQuery::of_types({"attention_delivery"}));
    queries.back().since_ms = *scope.deliveries_since_ms;
  } else {
    std::vector<std::string> all = kQuestionTypes;
    all.push_back("attention_delivery");
    queries.push_back(event_store::EventQuery::of_types(all));
  }
  for (const auto& journal : needs::question_journals(state_dir, repo)) {
    SourceStatus status = read_journal(journal, queries, out.journal_text);
    if (!status.readable) out.warnings.push_back(status.store + ": " + *status.error);
    out.sources.push_back(std::move(status));
  }
  const auto pages = read_pages(repo, out.sources);
  const std::string lane = read_lane(repo, out.sources);
  out.items = attention::project(out.journal_text, pages, lane);
  attach_registry_reach(scope.registry_json, out.items);
  return out;
}

AttentionRead read_items_at(const fs::path& state_dir, const fs::path& repo) {
  return read_items_at(state_dir, repo, ReadScope{paths::AgentsHome::from_env().registry_json(), std::nullopt});
}

Result<std::vector<fs::path>, std::error_code> read_notes(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(ec);
  std::vector<fs::path> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // The match is exact: c.MD is left out, and so is a file named just .md, which has no
    // extension for std::filesystem. The entry's type is not checked here.
    if (it->path().extension() == ".md") out.push_back(it->path());
    if (ec) break;
  }
  return out;
}

bool stem_names_id(std::string_view stem, std::string_view id) {
  // Without this an empty id would match an empty stem and one that starts with a dash.
  if (id.empty()) return false;
  std::size_t from = 0;
  while (from <= stem.size()) {
    std::size_t at = stem.find(id, from);
    if (at == std::string_view::npos) return false;
    std::size_t end = at + id.size();
    // Both edges must be a dash or an end of the stem. In 2026-01-01-q-abc the id q-ab follows the
    // dash at 10 but runs into the c, so it does not match.
    bool starts = at == 0 || stem[at - 1] == '-';
    bool ends = end == stem.size() || stem[end] == '-';
    if (starts && ends) return true;
    // Go on from the character after this start, a whole UTF-8 character on.
    from = at + text::decode_lenient(stem, at).len;
  }
  return false;
}

Result<AnswerReceipt, std::string> append_answer_row(std::string_view item_id, std::string_view sink,
                                                     const AnswerChoice& answer, std::string_view authority,
                                                     std::string_view attestation) {
  // Taken before the wait for the lock, so answered_at may run against row order. The standing
  // answer goes by row order, not by time.
  const std::string now = time_text::rfc3339_shortest(time_text::now());
  const auto home = paths::AgentsHome::from_env();
  // Held over both the search for an earlier answer and the append. Without it two writers could
  // each find no answer, and both rows would stand.
  auto lock = agent_lock::AgentLock::acquire(home, "attention-answer", kAnswerLockWait);
  if (!lock) return Err(std::string("another answer writer holds the lock; retry"));

  const fs::path journal = provider_cap::questions_path(home.path());
  const bool superseded = earlier_answer_stands(event_store::journal_text(journal, {}), item_id);

  Json data = Json::object();
  data["item_id"] = std::string(item_id);
  data["sink"] = std::string(sink);
  // Null rather than 0 for the other kinds, so a number here means that an option was chosen.
  data["option"] = answer.kind == AnswerChoice::Kind::option ? Json(answer.option) : Json(nullptr);
  data["words"] = answer.kind == AnswerChoice::Kind::words      ? answer.words
                  : answer.kind == AnswerChoice::Kind::delegate ? std::string(kDelegated)
                                                                : std::string();
  data["done"] = answer.kind == AnswerChoice::Kind::done;
  data["answered_at"] = now;
  data["authority"] = std::string(authority);
  data["attested_by"] = std::string(attestation);
  data["mapped_by"] = authority == "file_edit" ? "attention_arm" : "needs_door";
  data["superseded"] = superseded;
  data["delegate"] = answer.kind == AnswerChoice::Kind::delegate;
  data["decision_id"] = nullptr;
  Json row = Json::object();
  row["ts"] = now;
  row["type"] = "attention_answer";
  row["source"] = "daemon";
  row["data"] = std::move(data);

  std::error_code ec;
  fs::create_directories(journal.parent_path(), ec);
  auto appended = append_line(journal, json_text::compact_dumps(row, false) + "\n");
  if (!appended) return Err(std::move(appended.error()));
  // A superseded answer is still a success: its row is in the journal, and just the summary and
  // the flag differ. A choice of kind none that stands gets an empty summary.
  return AnswerReceipt{superseded ? std::string("Recorded: superseded by an earlier answer") : summary_of(answer, sink),
                       superseded};
}

}  // namespace jiv::attention_arm
