/*
 * Runs the daemon's periodic attention pass on a thread of its own and journals its outcome.
 * Arm::maybe_tick decides whether a pass may start, using a wait period and an in-flight flag, and
 * watches a running pass through the StageCell both threads share. run_pass then works in a fixed
 * order: read items, mail askers about incomplete ones, turn journaled answers into pages, settle
 * pages, post to sinks and take in replies. JSON files in the state directory carry memory from
 * one pass to the next, so work already recorded there is not repeated.
 */
#include "needs/attention_arm/arm.h"

#include <cstdio>
#include <set>
#include <system_error>
#include <thread>

#include "base/digest/short_hash.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "daemon/arms/arm_rows.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loops/runtime/dispatch.h"
#include "needs/attention/attention_arm.h"
#include "needs/attention/closes.h"
#include "needs/attention/page_file.h"
#include "needs/attention_arm/replies.h"
#include "needs/attention_arm/sinks.h"
#include "needs/escalation/escalation.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::attention_arm::pass {

namespace fs = std::filesystem;
using attention::AttentionItem;
using json_text::Json;
using steady = std::chrono::steady_clock;

namespace {

// A file that cannot be read gives an empty text, which is not valid JSON, so read_id_set and
// load_state then start from nothing.
std::string read_whole(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  return text ? std::move(*text) : std::string();
}

// A missing or malformed ledger reads as an empty set, which makes its ids count as new again;
// entries that are not strings are skipped.
std::set<std::string> read_id_set(const fs::path& path) {
  std::set<std::string> out;
  const auto doc = json_text::parse(read_whole(path));
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : *doc)
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

void write_id_set(const fs::path& path, const std::set<std::string>& ids) {
  Json arr = Json::array();
  for (const auto& id : ids) arr.push_back(id);
  // Replaced whole, so a reader never meets a torn ledger.
  (void)atomic_file::write_file_atomic(path, json_text::compact_dumps(arr, false));
}

fs::path vault_of(const fs::path& cwd) {
  const auto home = env::var("HOME");
  return escalation::vault_dir_with_home(cwd, home ? std::optional<fs::path>(*home) : std::nullopt, "questions");
}

/// The attention directory, else `.state` in the question vault.
fs::path state_dir_of(const fs::path& vault) {
  auto dir = attention_dir();
  return dir ? *dir : vault / ".state";
}

// Joins with "; " between parts only: "a" and "b" give "a; b", and no parts give an empty text.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

std::uint64_t now_secs() { return time_text::now_epoch_secs(); }

}  // namespace

// The name is kept as a bare pointer, so it must outlive the cell; run_pass passes string
// literals. The lock is needed because the pass writes here while a later visit reads.
void StageCell::set(const char* name, steady::time_point started) {
  std::lock_guard<std::mutex> lock(mu_);
  stage_ = std::make_pair(name, started);
}

void StageCell::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  stage_.reset();
}

// Returns a copy taken under the lock, so the caller can use it after the pass has moved on.
std::optional<std::pair<const char*, steady::time_point>> StageCell::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stage_;
}

void Arm::maybe_tick(const fs::path& home, steady::time_point now,
                     const std::function<void(std::function<void()>)>& spawn, const Pass& pass) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty last_run_ lets the first visit through at once; later ones return until a full
    // kPeriod has gone by.
    if (last_run_ && now - *last_run_ < kPeriod) return;
    // Moved before the in-flight test: a visit that finds a pass running also restarts the wait.
    last_run_ = now;
  }
  // exchange sets the flag and returns its old value in one step, so of two visits arriving
  // together only the one that saw false starts a pass.
  if (!in_flight_->exchange(true)) {
    // The job takes copies of what it needs and does not capture this, since it runs after
    // maybe_tick has returned.
    spawn([flag = in_flight_, stage = stage_, cwd = cwd_, home, pass] {
      // Clears the flag in a destructor, so it drops on an early return or an unwinding exception
      // as well; a flag left true would block every later pass.
      struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
      } clear{*flag};
      pass(cwd, home, *stage);
    });
    return;
  }
  // An empty cell means the running pass has not named its first stage yet, or has cleared it
  // before its closing row, so there is nothing to report.
  const auto stage = stage_->get();
  if (!stage) return;
  // run_pass gives each stage the start time of the whole pass, so this is the age of the pass,
  // not of the stage named in the message. Fractions are cut off: 61.9 s counts as 61.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - stage->second).count();
  if (secs > kBudget.count())
    emit_tick_row(home, 0, std::string("timeout"),
                  "tick still in stage " + std::string(stage->first) + " after " + std::to_string(secs) + "s");
}

// The form used outside of injected runs: real clock, a detached thread that nobody joins, and
// run_pass with its default budget.
void Arm::maybe_tick(const fs::path& home) {
  maybe_tick(
      home, steady::now(), [](std::function<void()> job) { std::thread(std::move(job)).detach(); },
      [](const fs::path& cwd, const fs::path& h, StageCell& stage) { run_pass(cwd, h, stage); });
}

// The static is built once, so the cwd of the first call stays in force and later calls get the
// same arm whatever they pass.
Arm& daemon_arm(const fs::path& cwd) {
  // The one arm of the daemon process; its gate and flag live as long as the daemon.
  static Arm arm(cwd);
  return arm;
}

void emit_tick_row(const fs::path& home, std::uint64_t acted, const std::optional<std::string>& skip_reason,
                   const std::optional<std::string>& detail) {
  daemon_arms::journal_tick(paths::AgentsHome::at(home), "attention", acted, skip_reason, detail,
                            static_cast<std::uint64_t>(kPeriod.count()));
}

ItemsRead read_items(const fs::path& cwd) {
  const fs::path home = paths::AgentsHome::from_env().path();
  // The state directory is the parent of the agents home, so "/x/.jiv/agents" gives "/x/.jiv". A
  // bare name has no parent and the root is its own parent; both fall back to ".jiv".
  const fs::path state = home.has_parent_path() && home.parent_path() != home ? home.parent_path() : fs::path(".jiv");
  auto read = read_items_at(state, cwd);
  return ItemsRead{std::move(read.items), std::move(read.warnings), std::move(read.journal_text)};
}

// Without an attention directory no cache is written; the vault's ".state" fallback is not used
// for it.
void write_items_cache(const std::vector<AttentionItem>& items, const fs::path& vault) {
  auto dir = attention_dir();
  if (!dir) return;
  Json doc = Json::object();
  doc["as_of"] = now_secs();
  doc["items"] = attention::to_json(items);
  doc["questions_dir"] = vault.string();
  (void)atomic_file::write_file_atomic(*dir / "items.json", json_text::compact_dumps(doc, false));
}

std::map<std::string, BlockState> load_state(const fs::path& path) {
  std::map<std::string, BlockState> out;
  const auto doc = json_text::parse(read_whole(path));
  if (!doc || !doc->is_object()) return out;
  for (const auto& [id, v] : doc->items()) {
    auto s = block_state_from_json(v);
    // One entry that cannot be read discards the whole map, so the caller gets either the complete
    // state or none, never a part.
    if (!s) return {};
    out[id] = *s;
  }
  return out;
}

void save_state(const fs::path& path, const std::map<std::string, BlockState>& state) {
  // Only the attention directory is made: the vault's fallback is never created here.
  const auto dir = attention_dir();
  std::error_code ec;
  // With an error code passed in, is_directory answers false on failure instead of throwing, and
  // the save is then skipped.
  if (!(dir && path.parent_path() == *dir) && !fs::is_directory(path.parent_path(), ec)) return;
  Json doc = Json::object();
  for (const auto& [id, s] : state) doc[id] = to_json(s);
  (void)atomic_file::write_file_atomic(path, json_text::compact_dumps(doc, false));
}

// Mails the asker of each incomplete pin or question once, with the ledger remembering who was
// told. Returns how many mails were put off because the deadline had passed.
std::uint64_t bounce_not_ready(const std::vector<AttentionItem>& items, const fs::path& state_dir,
                               steady::time_point deadline) {
  const fs::path ledger = state_dir / "bounced.json";
  auto bounced = read_id_set(ledger);
  std::uint64_t deferred = 0;
  bool added = false;
  for (const auto& item : items) {
    if (item.recovery_batch || item.ready || (item.kind != "pin" && item.kind != "question") || !item.asker) continue;
    const std::string handle(text::trim(item.asker->handle, text::Blanks::Unicode));
    // A handle that reads as an option never reaches the mail command.
    if (handle.empty() || handle.front() == '-' || bounced.count(item.id)) continue;
    // Tested after the filters, so only items that would have been mailed are counted. The loop
    // runs on to complete that count, and deferred ids stay out of the ledger, which leaves them
    // for the next pass.
    if (steady::now() >= deadline) {
      ++deferred;
      continue;
    }
    std::string missing;
    for (std::size_t i = 0; i < item.missing.size(); ++i) missing += (i ? ", " : "") + item.missing[i];
    bounded_cmd::Command cmd = loop_dispatch::jiv_cmd("jiv");
    cmd.args = {"agents", "mail", "send", handle,
                "Question " + item.id + " is missing: " + missing +
                    ". Re-ask with the fields (docs/architecture/attention-items.md) or clear it.",
                "--from-name", "jiv/questions"};
    (void)loop_dispatch::retry_etxtbsy([&] { return bounded_cmd::output_with_timeout_result(cmd, 30); });
    // Entered whatever the mail command returned, so an item gets one attempt. It also stops a
    // second mail if the same id appears twice in the list.
    bounced.insert(item.id);
    added = true;
  }
  if (added) write_id_set(ledger, bounced);
  return deferred;
}

// Makes a finished page in the vault's "done" folder for each journaled user answer not yet in the
// ledger, and returns the number of pages created.
std::uint64_t fold_user_ask_answered(const fs::path& questions_journal, const fs::path& state_dir, const fs::path& vault,
                                     SinkIo& io) {
  const fs::path ledger = state_dir / "answered.json";
  auto seen = read_id_set(ledger);
  const std::string text = event_store::journal_text(questions_journal, {"user_ask_answered"});
  std::uint64_t made = 0;
  bool added = false;
  auto str = [](const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Advanced before the line is parsed, so every continue below moves on to the next line; a
    // last line without a line feed is still read.
    at = nl == std::string::npos ? text.size() : nl + 1;
    const auto row = json_text::parse(line);
    if (!row || !row->is_object() || str(*row, "type") != "user_ask_answered") continue;
    auto data = row->find("data");
    if (data == row->end() || !data->is_object()) continue;
    const std::string session = str(*data, "session_id"), turn = str(*data, "turn_id");
    // Both parts are needed, because together they form the ledger key and the source of the page
    // id.
    if (session.empty() || turn.empty()) continue;
    const std::string key = session + ":" + turn;
    if (seen.count(key)) continue;
    char id[24];
    // The id is a hash of the key, so the same session and turn give the same file name on every
    // pass. "ask-" and 16 hex digits take 20 characters plus the terminator, which fits in 24.
    std::snprintf(id, sizeof id, "ask-%016llx", static_cast<unsigned long long>(digest::fnv1a64(key)));
    const std::string answer = attention_file::escape_text(str(*data, "answer"));
    const std::string page = std::string("---\nquestion_id: ") + id + "\nkind: answer\nstatus: answered\nanswer: " +
                             answer + "\nanswered_at: " + str(*row, "ts") + "\nharness_session_id: " + session +
                             "\n---\n\n# You asked\n\n" + attention_file::escape_text(str(*data, "excerpt")) +
                             "\n\n## Answer\n\n" + answer + "\n";
    auto created = io.create_new(vault / "done" / (std::string(id) + ".md"), page);
    // Counts a page only when create_new reports true, so run_pass does not claim work for a page
    // that was not made.
    if (created && *created) ++made;
    seen.insert(key);
    added = true;
  }
  if (added) write_id_set(ledger, seen);
  return made;
}

void run_pass(const fs::path& cwd, const fs::path& home, StageCell& stage, steady::duration budget) {
  const auto t0 = steady::now();
  const auto deadline = t0 + budget;
  const auto enabled = agents_config::config_lookup(cwd, {"attention", "enabled"});
  // Only an explicit false switches the pass off; a missing key or a value that is not a boolean
  // leaves it on.
  if (enabled && enabled->as_bool() == std::optional<bool>(false)) {
    stage.set("emit", t0);
    emit_tick_row(home, 0, std::string("disabled"), std::string("attention.enabled is false"));
    return;
  }
  stage.set("read_items", t0);
  const ItemsRead read = read_items(cwd);
  // Stops before the cache, pages or ledgers are touched, so nothing is written from a partial
  // list of items.
  if (!read.unreadable.empty()) {
    stage.set("emit", t0);
    emit_tick_row(home, 0, std::string("source_unreadable"), join(read.unreadable));
    return;
  }
  const fs::path vault = vault_of(cwd);
  write_items_cache(read.items, vault);

  std::vector<std::string> notes;
  std::optional<std::string> outcome;
  // Only the array form, [[attention]], is noted; a plain table, such as the one holding
  // "enabled", is not an array and passes quietly.
  for (const char* key : {"attention", "reach_me"}) {
    auto v = agents_config::config_lookup(cwd, {key});
    if (v && v->is_array())
      notes.push_back("[[" + std::string(key) + "]] md rows are retired; pages write to " + vault.string());
  }

  stage.set("bounce", t0);
  // Running out of time here marks the outcome but does not end the pass. The later steps set
  // outcome only while it is empty, so the earliest reason is the one journaled.
  if (const auto n = bounce_not_ready(read.items, state_dir_of(vault), deadline); n > 0) {
    notes.push_back("bounce: budget spent, " + std::to_string(n) + " deferred");
    outcome = "timeout";
  }

  stage.set("fold_answered", t0);
  std::uint64_t folded = 0;
  {
    RealIo io(cwd);
    folded = fold_user_ask_answered(provider_cap::questions_path(home), state_dir_of(vault), vault, io);
  }

  stage.set("settle", t0);
  PageTick pages;
  {
    const fs::path file = state_dir_of(vault) / "questions.json";
    // The state is loaded, handed to tick_pages and saved within one stage, so the saved file
    // reflects what this pass did.
    auto state = load_state(file);
    RealIo io(cwd);
    pages = tick_pages(read.items, attention::closes(read.journal_text), vault, state, now_secs(), kSettleSecs, io);
    save_state(file, state);
  }
  if (!outcome) outcome = pages.outcome;
  notes.insert(notes.end(), pages.notes.begin(), pages.notes.end());

  stage.set("sinks", t0);
  const auto [sinks, refused] = attention_http::load_sinks(cwd);
  // A refused sink adds a note and nothing more; the accepted ones are still posted to.
  for (const auto& r : refused) notes.push_back("sinks: refused sink " + r.name + ": " + r.reason);
  attention_http::CurlPost curl;
  const auto posted = attention_http::tick_sinks(read.items, sinks, state_dir_of(vault), deadline, curl);
  if (!outcome) outcome = posted.outcome;
  notes.insert(notes.end(), posted.notes.begin(), posted.notes.end());

  stage.set("answers", t0);
  attention_reply::AnswerTick answers;
  {
    RealIo io(cwd);
    // Shares the deadline already used for bouncing and posting, so time spent there is time lost
    // here.
    answers = attention_reply::tick_answers(read.items, cwd, state_dir_of(vault), deadline, io,
                                            attention_reply::real_runner_pub);
  }
  notes.insert(notes.end(), answers.notes.begin(), answers.notes.end());

  const std::uint64_t acted = pages.created + pages.recorded + pages.moved + folded + posted.delivered +
                              posted.closed + posted.dropped + answers.count;
  // A reason is filled in only when nothing was done and no step gave one: three open items
  // without any action give "nothing_new" with the note "open=3".
  if (!outcome && acted == 0) {
    outcome = read.items.empty() ? "no_open_items" : "nothing_new";
    notes.push_back("open=" + std::to_string(read.items.size()));
  }
  // Cleared before the closing row is written, so a visit at that moment finds no stage and does
  // not report a timeout for a finished pass.
  stage.clear();
  emit_tick_row(home, acted, outcome, join(notes));
}

}  // namespace jiv::attention_arm::pass
