#include "loops/runtime/journal.h"

#include <array>
#include <span>
#include <system_error>
#include <ostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "home/paths/paths.h"
#include "base/json_text/json_text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/schema.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace jiv::loop_runtime {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLockTimeout = "events.jsonl lock timeout";

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A journal's tail holds every session's lines; most are told apart without a
// parse. A line with no escape in it writes each string as its bytes, so a
// line missing the quoted type or the quoted session id cannot carry them.
// One with an escape anywhere is parsed as any line is.
bool cannot_be_termination_of(std::string_view line, std::string_view quoted_id) {
  if (line.find('\\') != std::string_view::npos) return false;
  return line.find("\"termination\"") == std::string_view::npos || line.find(quoted_id) == std::string_view::npos;
}

}  // namespace

std::string_view reason_name(TerminationReason r) { return run_outcome::name_of(r); }

std::optional<TerminationReason> parse_reason(std::string_view name) { return run_outcome::from_name(name); }

std::string CloseOutcome::debug() const {
  switch (kind) {
    case Kind::Closed: return "Closed";
    case Kind::Refused: return fmt::format("Refused({:?})", text);
    case Kind::Parked: return fmt::format("Parked({:?})", text);
    case Kind::AwaitingMerge: return "AwaitingMerge";
  }
  return "Closed";
}

ojson loop_envelope(std::string_view type, const ojson& data) {
  ojson e;
  e["ts"] = time_text::rfc3339_seconds(time_text::now());
  e["type"] = std::string(type);
  e["source"] = "loop";
  e["data"] = data;
  return e;
}

fs::path project_journal_path(const fs::path& dir) { return paths::events_path(dir); }

bool Journal::mirrored() const { return !same_path(project, global); }

void Journal::open_stores() const {
  auto open = [](const fs::path& journal) {
    auto store = event_store::try_store_path(journal);
    std::error_code ec;
    if (!store || !fs::is_regular_file(*store, ec)) return;
    // The log's first sync in this process syncs its directory too; paid
    // now, it is not part of the walk's first commit.
    if (auto c = store_conn::open_write(*store)) (void)c->sync_wal();
  };
  open(project);
  if (mirrored()) open(global);
}

namespace {

// Appends `lines` to one journal in one commit, waiting out journal maintenance
// (for `maintenance_wait` at most: a stuck marker must not hang an autonomous
// walk) and retrying one plain lock time-out.
Result<void, LoopError> append_lines(const fs::path& path, std::span<const std::string> lines,
                                     std::chrono::milliseconds maintenance_wait) {
  bool plain_retry_used = false;
  const auto deadline = std::chrono::steady_clock::now() + maintenance_wait;
  for (;;) {
    auto r = event_store::append_envelopes(path, lines);
    if (r) return {};
    const std::string text = r.error().message();
    if (text.find(kLockTimeout) != std::string::npos && claims::event_maintenance_active(path)) {
      while (claims::event_maintenance_active(path)) {
        if (std::chrono::steady_clock::now() >= deadline)
          return Err(LoopError::journal(fmt::format("{} (journal maintenance did not finish)", text)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    if (text.find(kLockTimeout) != std::string::npos && !plain_retry_used) {
      plain_retry_used = true;
      continue;
    }
    return Err(LoopError::journal(text));
  }
}

}  // namespace

Result<void, LoopError> Journal::append_to_file(const fs::path& path, const ojson& envelope) const {
  const std::string line = json_text::compact_dumps(envelope, false);
  return append_lines(path, std::span<const std::string>(&line, 1), maintenance_wait);
}

namespace {

// The project journal must take the rows; the mirror's failure is only noted.
Result<void, LoopError> write(const Journal& j, const std::vector<std::string>& lines) {
  JIV_TRY(append_lines(j.project, lines, j.maintenance_wait));
  if (j.mirrored()) {
    auto r = event_store::append_envelopes(j.global, lines);
    if (!r && env::var("JIV_VERBOSE") == std::optional<std::string>("1"))
      std_streams::err() << "loop-runtime: global mirror write failed (non-fatal): "
                         << LoopError::io(r.error().message()).message() << "\n";
  }
  return {};
}

}  // namespace

Result<void, LoopError> Journal::append(std::string_view type, const ojson& data) const {
  std::string line = json_text::compact_dumps(loop_envelope(type, data), false);
  if (holding_) {
    held_.push_back(std::move(line));
    return {};
  }
  return write(*this, {std::move(line)});
}

Result<void, LoopError> Journal::flush() const {
  holding_ = false;
  if (held_.empty()) return {};
  std::vector<std::string> lines = std::move(held_);
  held_.clear();
  return write(*this, lines);
}

Result<void, LoopError> Journal::append_readout_row(std::string_view type, const ojson& data) const {
  const fs::path parent = project.parent_path();
  if (project.has_parent_path() && parent.has_parent_path() && parent != parent.parent_path()) {
    if (same_path(parent.parent_path() / "events.jsonl", global)) return append_to_file(project, loop_envelope(type, data));
  }
  return append(type, data);
}

Result<std::optional<Evidence>, LoopError> last_termination(std::string_view text, const fs::path& path,
                                                            const std::string& session_id, bool strict) {
  std::optional<Evidence> found;
  const std::string quoted_id = "\"" + session_id + "\"";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = text::trim(line);
    if (line.empty()) continue;
    if (cannot_be_termination_of(line, quoted_id)) continue;
    ojson v = ojson::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto t = v.find("type");
    if (t == v.end() || *t != "termination") continue;
    auto d = v.find("data");
    if (d == v.end() || !d->is_object()) continue;
    auto sid = d->find("session_id");
    if (sid == d->end() || !sid->is_string() || sid->get<std::string>() != session_id) continue;
    auto rs = d->find("reason");
    if (rs == d->end() || !rs->is_string()) {
      if (strict)
        return Err(LoopError::journal(fmt::format("termination event for {} in {} has no reason", session_id,
                                                  path.string())));
      std_streams::err() << "loop-runtime: termination event for " << session_id << " missing 'reason' field, skipping\n";
      continue;
    }
    const std::string name = rs->get<std::string>();
    auto reason = parse_reason(name);
    if (!reason) {
      if (strict)
        return Err(LoopError::journal(fmt::format("termination event for {} in {} has unknown reason {}", session_id,
                                                  path.string(), name)));
      std_streams::err() << "loop-runtime: unknown TerminationReason '" << name << "' in journal, skipping\n";
      continue;
    }
    Evidence ev;
    ev.reason = *reason;
    auto m = d->find("message");
    if (m != d->end() && m->is_string()) ev.message = m->get<std::string>();
    found = std::move(ev);
  }
  return found;
}

std::optional<Evidence> Journal::scan_journal(const fs::path& path, const std::string& session_id) {
  // One indexed query for this session's terminations; the lenient whole-type
  // read (with its fallbacks) only when the store cannot answer it.
  auto q = event_store::EventQuery::of_types({"termination"});
  q.session_id = session_id;
  // The walk journals after every look (the dispatch row, the close, the
  // ending): the look opens the store as its writer, so inside the walk's
  // KeepOpen scope the rows that follow take over its connection.
  auto checked = event_store::journal_text_checked(path, q, event_store::ThenWrite::yes);
  const std::string text = checked ? *checked : event_store::journal_text(path, {"termination"});
  auto r = last_termination(text, path, session_id, false);
  if (!r) return std::nullopt;
  return *r;
}

Result<std::optional<Evidence>, LoopError> Journal::find_termination_strict(const std::string& session_id) const {
  std::vector<fs::path> journals{project};
  if (mirrored()) journals.push_back(global);
  std::optional<LoopError> first_error;
  for (const auto& j : journals) {
    auto text = event_store::journal_text_checked(j, event_store::EventQuery::of_types({"termination"}));
    if (!text)
      return Err(LoopError::journal(fmt::format("could not read journal {}: {}", j.string(), error_text(text.error()))));
    auto r = last_termination(*text, j, session_id, true);
    if (!r) {
      if (!first_error) first_error = r.error();
      continue;
    }
    if (*r) return *r;
  }
  if (first_error) return Err(*first_error);
  return std::optional<Evidence>{};
}

Result<void, LoopError> journal_node_closed(const Journal& journal, const Unit& unit, const Evidence& evidence,
                                            const CloseOutcome& close, std::uint64_t iterations_used) {
  std::string word;
  std::string detail;
  switch (close.kind) {
    case CloseOutcome::Kind::Closed: word = "closed"; break;
    case CloseOutcome::Kind::Refused: word = "refused"; detail = close.text; break;
    case CloseOutcome::Kind::Parked: word = "parked"; detail = close.text; break;
    case CloseOutcome::Kind::AwaitingMerge:
      word = "awaiting-merge";
      detail = "PR not merged; node stays in_review, reconcile/advance close it at merge";
      break;
  }
  ojson d;
  d["unit_id"] = unit.id;
  d["session_id"] = unit.session_id;
  d["reason"] = std::string(reason_name(evidence.reason));
  d["close"] = word;
  d["detail"] = detail;
  d["iterations_used"] = iterations_used;
  return journal.append("node_closed", d);
}

}  // namespace jiv::loop_runtime
