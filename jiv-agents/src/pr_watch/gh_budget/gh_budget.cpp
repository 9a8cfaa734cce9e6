#include "pr_watch/gh_budget/gh_budget.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::gh_budget {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kLedgerName = "github-request-budget.json";
constexpr std::int64_t kWindowMs = 60'000;
constexpr std::int64_t kRunWindowMs = 900'000;  // refusals this close belong to one run
constexpr std::int64_t kFirstBackoffMs = 60'000, kLongestBackoffMs = 900'000;
constexpr std::size_t kLedgerCap = 16u << 20;

std::int64_t int_or_zero(const Json& obj, const char* key) { return json_text::i64_member(obj, key).value_or(0); }

}  // namespace

const char* state_word(LedgerState s) {
  switch (s) {
    case LedgerState::ok: return "ok";
    case LedgerState::absent: return "absent";
    case LedgerState::unreadable: return "unreadable";
  }
  return "unreadable";
}

fs::path ledger_path() {
  if (auto dir = agents_config::machine_locks_dir()) return *dir / kLedgerName;
  std::error_code ec;
  return fs::temp_directory_path(ec) / "jiv-locks" / kLedgerName;
}

BudgetLedger read_ledger(const fs::path& path) {
  BudgetLedger out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  out.state = LedgerState::unreadable;
  auto text = safe_read::read_regular(path, kLedgerCap);
  if (!text) return out;
  auto doc = json_text::parse(*text);
  if (!doc) return out;
  out.state = LedgerState::ok;
  if (!doc->is_object()) return out;
  out.backoff_until_ms = int_or_zero(*doc, "backoff_until_ms");
  out.backoff_step = int_or_zero(*doc, "backoff_step");
  out.last_refusal_ms = int_or_zero(*doc, "last_refusal_ms");
  out.last_half_open_ms = int_or_zero(*doc, "last_half_open_ms");
  auto stamps = doc->find("stamps");
  if (stamps == doc->end() || !stamps->is_array()) return out;
  for (const auto& s : *stamps) {
    if (!s.is_array() || s.size() < 2 || !s[0].is_number_integer() || !s[1].is_number_integer()) continue;
    if (s[0].is_number_unsigned() && s[0].get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      continue;
    if (!s[1].is_number_unsigned()) continue;  // negative
    out.stamps.emplace_back(s[0].get<std::int64_t>(), static_cast<std::uint32_t>(s[1].get<std::uint64_t>()));
  }
  return out;
}

Result<void, std::string> write_ledger(const fs::path& path, const BudgetLedger& ledger, std::int64_t now_ms) {
  if (!path.has_parent_path()) return Err("no parent directory for " + path.string());
  Json stamps = Json::array();
  for (const auto& [at, points] : ledger.stamps)
    if (now_ms - at < kWindowMs) stamps.push_back(Json::array({at, points}));
  // Written by hand so that the keys keep their order.
  std::string text = "{\"stamps\":" + stamps.dump() + ",\"backoff_until_ms\":" + std::to_string(ledger.backoff_until_ms) +
                     ",\"backoff_step\":" + std::to_string(ledger.backoff_step) +
                     ",\"last_refusal_ms\":" + std::to_string(ledger.last_refusal_ms) +
                     ",\"last_half_open_ms\":" + std::to_string(ledger.last_half_open_ms) + "}";
  auto w = atomic_file::write_file_atomic(path, text, 0666);
  if (!w) return Err("cannot replace " + path.string() + ": " + w.error().text);
  return {};
}

Result<void, std::string> record_refusal(const fs::path& path, std::int64_t now_ms) {
  fs::path lock_path = path;
  lock_path += ".lock";
  // The budget is shared by every program on the machine; a holder keeps the
  // lock only for one read-modify-write, so the wait has no deadline of its own.
  auto lock = file_lock::lock_exclusive(lock_path, std::chrono::hours(24 * 365));
  if (!lock) return Err("gh-budget: cannot open lock " + lock_path.string() + ": " + lock.error().text);
  BudgetLedger ledger = read_ledger(path);
  if (now_ms < ledger.backoff_until_ms) return {};
  const bool same_run = ledger.last_refusal_ms > 0 && now_ms - ledger.last_refusal_ms <= kRunWindowMs;
  const std::int64_t step = same_run ? ledger.backoff_step + 1 : 0;
  const std::int64_t shift = std::clamp<std::int64_t>(step, 0, 4);
  ledger.backoff_until_ms = now_ms + std::min(kFirstBackoffMs << shift, kLongestBackoffMs);
  ledger.last_refusal_ms = now_ms;
  ledger.backoff_step = step;
  return write_ledger(path, ledger, now_ms);
}

}  // namespace jiv::gh_budget
