/*
 * Offers a measured concurrency cap to the operator as a question and later carries out the
 * answers that come back. file_budget_question files the offer and stores its id in the ask
 * record; poll_answers reads that record, gathers the journals and passes each new answer for that
 * id to the handler for the record's kind. The handlers change the record only in memory, and
 * poll_answers writes it once after the last answer. It serves outside-load questions too, through
 * apply_answer.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "config/agents_config/agents_config.h"
#include "daemon/machine_watch/ask.h"
#include "daemon/machine_watch/internal/ask_common.h"
#include "home/paths/paths.h"
#include "evidence/scrape/scrape.h"
#include "fleet/capacity/machine_sample.h"
#include "needs/held/held.h"
#include "needs/projection/answered.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::machine_load::ask {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kConfigSetSecs = 30;
// The cap is 256 MiB and applies to each journal by itself, not to their joined text.
constexpr std::size_t kJournalCap = std::size_t{256} << 20;

// A missing, infinite or NaN measure is shown as "?". Rounding first takes halves away from zero,
// so 2.5 reads as 3.
std::string whole_or_unknown(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return "?";
  return fmt::format("{:.0f}", std::round(*v));
}

}  // namespace

question_intake::IntakeRequest budget_question(const machine_sample::probe::MachineSample& sample) {
  const json_text::Json* sessions = sample.sessions ? &*sample.sessions : nullptr;
  const auto guess = machine_load::budget(sample.cores, sample.total_mem_gb, sessions);
  question_intake::IntakeRequest r;
  r.question = fmt::format(
      "No concurrency cap is set. This box measures {} cores and {} GB, so the band guess is max_live {} ({} leads + "
      "{} workers; {}). Set it as the cap?",
      whole_or_unknown(sample.cores), whole_or_unknown(sample.total_mem_gb), guess.max_live, guess.leads,
      guess.workers, guess.basis);
  // The wording is also the input format: apply_budget_answer looks for a leading "yes" or "no",
  // and answer_cap takes the number from the last word. Text added after the number would leave a
  // yes without a readable cap.
  r.options = {fmt::format("yes, set agents.max_live to {}", guess.max_live), "no, keep the default"};
  r.subject = "concurrency-budget";
  r.session_id = "machine_watch";
  r.asker = "machine_watch";
  r.storage_root = ".";
  return r;
}

bool file_budget_question(const paths::AgentsHome& home, const fs::path& cwd,
                          const machine_sample::probe::MachineSample& sample) {
  if (agents_config::resolve_agents_value(cwd, "max_live")) return false;
  const json_text::Json* sessions = sample.sessions ? &*sample.sessions : nullptr;
  const auto guess = machine_load::budget(sample.cores, sample.total_mem_gb, sessions);
  // The guess is made from the same inputs as the question text, so the cap compared here is the
  // one that would be offered. An unset declined equals no cap, and an open question of whatever
  // kind blocks a new one.
  if (auto old = pending_ask(); old && (old->declined == guess.max_live || old->qid)) return false;
  const auto qid = internal::file_question(budget_question(sample), home, cwd);
  // Without an id no record is written, so a later call can try again.
  if (!qid) return false;
  PendingAsk next;
  next.qid = *qid;
  next.kind = "budget";
  next.asked_at = internal::epoch_now();
  write_pending(next);
  return true;
}

std::optional<std::uint32_t> answer_cap(std::string_view answer) {
  // "yes, set agents.max_live to 12" gives the piece "12". Only a space separates pieces, and a
  // trailing one leaves an empty piece and so no cap.
  const auto blank = answer.rfind(' ');
  std::string_view piece = blank == std::string_view::npos ? answer : answer.substr(blank + 1);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n within 32 bits before the next step, so the 64-bit product
    // cannot overflow however long the digits run.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::string apply_budget_answer(const std::string& answer, std::optional<std::uint32_t> cap, PendingAsk& record) {
  const std::string a(internal::trim_blank(answer));
  // The match is case-sensitive and looks only at the start, so "Yes" falls through to the
  // unrecognized line.
  if (a.size() >= 3 && a.rfind("yes", 0) == 0) {
    if (!cap) return "could not read the cap from the answer; the question stays open";
    auto run = bounded_cmd::output_with_timeout_result(
        bounded_cmd::Command(scrape::jiv_bin(), {"config", "set", "agents.max_live", std::to_string(*cap)}),
        kConfigSetSecs);
    std::string outcome;
    if (!run) {
      outcome = "could not run: " + run.error().message();
    } else if (run->timed_out) {
      outcome = fmt::format("killed after {} seconds", kConfigSetSecs);
    } else if (run->success()) {
      // Only a successful run closes the question. Every failure keeps the id, so a later answer
      // can still be applied.
      record.qid.reset();
      return fmt::format("set agents.max_live to {}", *cap);
    } else if (auto code = run->exit_code()) {
      outcome = fmt::format("exit status {}", *code);
    } else {
      outcome = fmt::format("killed by signal {}", run->signal().value_or(0));
    }
    return "config set failed (" + outcome + "); the question stays open";
  }
  if (a.rfind("no", 0) == 0) {
    record.declined = cap ? std::optional<std::uint64_t>(*cap) : std::nullopt;
    record.kind = "budget-declined";
    return "keeping the default cap";
  }
  return "unrecognized answer: " + a;
}

std::optional<std::string> poll_answers(const paths::AgentsHome& home, const fs::path& cwd) {
  auto record = pending_ask();
  if (!record || !record->qid) return std::nullopt;
  const fs::path parent = home.path().parent_path();
  // A home path with no directory part, such as a bare name, has an empty parent; the relative
  // ".jiv" stands in for it.
  const fs::path state = parent.empty() ? fs::path(".jiv") : parent;
  std::string text;
  for (const auto& journal : needs::question_journals(state, cwd)) {
    auto body = safe_read::read_regular(journal, kJournalCap);
    if (!body) continue;
    text += *body;
    // Ends each journal's text with a newline, so an unfinished last line cannot run into the next
    // journal's first. The empty test must come first, because back() needs a character.
    if (text.empty() || text.back() != '\n') text += '\n';
  }
  const auto answers = attention::answered(text, static_cast<std::int64_t>(internal::epoch_now()));
  std::string summary;
  bool any = false;
  for (const auto& ans : answers) {
    if (ans.id != *record->qid) continue;
    // The stamps are stored in the record, so an answer stays applied across restarts. An answer
    // whose action failed is stamped too and is not retried; the operator has to answer again.
    if (std::find(record->applied.begin(), record->applied.end(), ans.at) != record->applied.end()) continue;
    const std::string line = record->kind == "budget"
                                 ? apply_budget_answer(ans.answer, answer_cap(ans.answer), *record)
                                 : apply_answer(ans.answer, *record, home);
    record->applied.push_back(ans.at);
    if (any) summary += "; ";
    summary += line;
    any = true;
  }
  if (!any) return std::nullopt;
  // One round of answers closes an outside-load question whatever the result lines say, while a
  // budget question is closed by its own handler. The write below also stores the pids that a
  // pause added.
  if (record->kind == "outside-load") record->qid.reset();
  write_pending(*record);
  return summary;
}

}  // namespace jiv::machine_load::ask
