/*
 * Settles the first-check records that are due, using the record files as the only state kept from
 * one pass to the next. run_pass loads the registry once and hands each record to check_one, which
 * finds the worker's row and gathers evidence from the registry, the claim store, the transcript
 * and the checkout. Evidence closes the record; otherwise a notice is mailed through the given
 * runner, and the record advances only after the receipt shows acceptance. A failing record does
 * not keep the others from being handled.
 */
#include "arms/first_check/first_check_arm.h"

#include <cstdio>
#include <limits>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "daemon/context/context.h"
#include "daemon/tool_activity/tool_activity.h"
#include "evidence/scrape/scrape.h"
#include "mail/inject/send_receipt.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"
#include "registry/state/snapshot.h"
#include "session/first_check/birth_record.h"

namespace jiv::first_check::arm {

namespace {

namespace fs = std::filesystem;

// One day in milliseconds. The comparison is strict, so a record exactly this old is kept.
constexpr std::int64_t kKeepClosedMs = 86'400'000;
// What one pass reads of a transcript after the birth offset.
constexpr std::size_t kTranscriptSpan = 16u << 20;
// A record is a dozen small fields; anything far larger is no record.
constexpr std::size_t kRecordCap = 1u << 20;
// Has to equal the reason stored with a handed-over claim, because worker_claim tells the two
// kinds of claim apart by this text.
constexpr const char* kHandedOver = "spawn claim transfer";

// Clamps instead of overflowing, since the times come out of files. A difference overflows upwards
// only when b is negative: the maximum minus -1 stays the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Here the sign works the other way round: a negative b can only overflow downwards, so it clamps
// to the minimum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
  return out;
}

// Creation time and parent must match before name or id is looked at, so a later agent that reuses
// the name is not taken for this worker. The result points into reg.agents and is null when no row
// fits.
const state::RegistryEntry* worker_row(const state::Registry& reg, const Check& c) {
  for (const auto& r : reg.agents) {
    if (r.created_at != c.created_at) continue;
    if (!r.spawned_by_session || *r.spawned_by_session != c.parent) continue;
    const bool same_name = r.name == c.name;
    // The ids count only when both sides have one; two absent ids are no match.
    const bool same_id = c.jiv_id && r.jiv_id && *r.jiv_id == *c.jiv_id;
    if (same_name || same_id) return &r;
  }
  return nullptr;
}

// The worker's own claim on its node, taken after its birth; the claim its
// parent handed it at birth is the parent's doing, not a sign of the worker.
bool worker_claim(const state::RegistryEntry& row, std::int64_t born_at) {
  if (!row.node) return false;
  auto [state, record] = claims::status("node:" + *row.node, std::nullopt);
  // Held: live, or suspect (a holder the store cannot prove gone keeps its key).
  const bool held = state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
  if (!held || !record) return false;
  // The acquisition must be strictly later than the birth, and a claim without a reason counts as
  // the worker's own.
  return record->session_id == row.harness_session_id && record->acquired_at > born_at &&
         record->reason.value_or("") != kHandedOver;
}

bool assistant_line(std::string_view line) {
  auto doc = json_text::parse_plain(line);
  if (!doc) doc = json_text::parse(line);
  if (!doc || !doc->is_object()) return false;
  // A missing path or a value that is not a string gives an empty text, which matches none of the
  // kinds below.
  auto str_at = [&](const char* pointer) -> std::string {
    const auto p = json_text::Json::json_pointer(pointer);
    if (!doc->contains(p)) return {};
    const auto& v = (*doc)[p];
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  // A user line that carries a tool call matches nothing here; such calls are counted by the tool
  // fold in check_one.
  return str_at("/type") == "assistant" || str_at("/message/role") == "assistant" ||
         str_at("/payload/role") == "assistant" || str_at("/payload/type") == "agent_message";
}

// Starts at the birth offset on every pass, as the record's offset is never moved. A transcript
// that is absent or cannot be read counts as no sign, not as an error.
bool transcript_activity(const std::optional<fs::path>& transcript, std::uint64_t offset) {
  if (!transcript) return false;
  auto span = safe_read::read_regular_span(*transcript, offset, kTranscriptSpan);
  if (!span) return false;
  std::string_view rest = *span;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still judged; rest then becomes empty and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!text::trim(line).empty() && assistant_line(line)) return true;
  }
  return false;
}

std::string word(bool b) { return b ? "true" : "false"; }

Result<void, std::string> write(const fs::path& path, const Check& c) {
  if (auto w = state::write_json_atomic(path, to_json(c)); !w) return Err(w.error().message());
  return {};
}

// One record: its own error, which never stops the others.
Result<void, std::string> check_one(const fs::path& path, const state::Registry& reg, std::int64_t now_ms,
                                    const burn_watch::CommandRunner& run) {
  auto text = safe_read::read_regular(path, kRecordCap);
  if (!text) return Err(text.error().reason);
  auto decoded = decode_check(*text);
  if (!decoded) return Err(decoded.error());
  Check c = std::move(*decoded);

  // Tested before the deadline, so a closed record is never judged or mailed again and only waits
  // for its deletion.
  if (c.finished) {
    if (saturating_sub(now_ms, c.born_at) > kKeepClosedMs) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return Err(ec.message());
    }
    return {};
  }
  // A pass at exactly the deadline goes ahead.
  if (now_ms < c.deadline) return {};

  const state::RegistryEntry* row = worker_row(reg, c);
  if (!row) {
    // The worker is gone, or its name now belongs to another agent.
    c.finished = true;
    return write(path, c);
  }
  // A row matched by id may carry a new name; the notice uses it and the next write saves it.
  c.name = row->name;

  const bool claim = worker_claim(*row, c.born_at);
  const std::optional<fs::path> transcript = first_check::transcript(*row);
  std::uint64_t folded = 0;
  if (transcript) {
    tool_activity::ToolFold fold;
    // Starting at the birth offset keeps calls made before the birth out of the count.
    fold.offset = c.transcript_offset;
    fold.absorb(*transcript, row->harness.value_or(""));
    folded = fold.calls;
  }
  const bool activity = transcript_activity(transcript, c.transcript_offset);
  bool commit_change = false;
  // Without a commit noted at birth there is nothing to compare, and a head that cannot be read
  // now counts as unchanged.
  if (c.head) {
    auto now_head = first_check::head(row->cwd);
    commit_change = now_head && *now_head != *c.head;
  }
  const std::uint64_t row_calls = row->tool_calls.value_or(0);
  // The counts are unsigned, so a row count below the birth count must give 0 and not wrap. The
  // larger of the two sources is reported instead of their sum: 5 calls against 4 at birth is 1,
  // and a fold of 3 makes it 3.
  std::uint64_t new_tools = row_calls > c.tool_calls ? row_calls - c.tool_calls : 0;
  if (folded > new_tools) new_tools = folded;

  if (row_calls > c.tool_calls || claim || folded > 0 || activity || commit_change) {
    c.finished = true;
    return write(path, c);
  }

  // Whole minutes, rounded down: 605,000 ms gives 10. A clock behind the birth gives 0.
  const std::int64_t minutes = std::max<std::int64_t>(0, saturating_sub(now_ms, c.born_at) / 60'000);
  const std::uint32_t n = c.notices + 1;
  const std::string summary = "state=" + std::string(state::status_word(row->status)) +
                              ", worker-claim=" + word(claim) + ", new-tools=" + std::to_string(new_tools) +
                              ", transcript-activity=" + word(activity) + ", commit-change=" + word(commit_change);
  const std::string notice = "worker " + c.name + ": no progress " + std::to_string(minutes) +
                             "m after spawn. Evidence: " + summary + ". First-check notice " + std::to_string(n) +
                             " of " + std::to_string(kMaxNotices) + ". Inspect jiv agents peek " + c.name + ".";
  const burn_watch::CommandResult sent = run({scrape::jiv_bin(), "agents", "mail", "send", "--from-name",
                                              "jiv-first-check", "--origin", "scheduler", c.parent, notice},
                                             fs::path());
  const std::string receipt = mail_inject::mail_send_receipt(sent.out);
  // Both are needed: exit status 0 and one of the two receipt phrases.
  const bool accepted = sent.status == 0 && (receipt.find("delivered (hosted)") != std::string::npos ||
                                             receipt.find("queued (durable)") != std::string::npos);
  // Unaccepted, the record stays as it was and the same notice goes next pass.
  if (!accepted) return Err("first-check delivery failed: " + sent.err);
  // Counted from this pass and not from the old deadline, so a late pass still leaves a full
  // interval before the next notice.
  c.deadline = saturating_add(now_ms, c.interval);
  c.notices = n;
  if (n >= kMaxNotices) c.finished = true;
  return write(path, c);
}

}  // namespace

Result<void, std::string> run_pass(const fs::path& agents_home, std::int64_t now_ms,
                                   const burn_watch::CommandRunner& run) {
  const fs::path dir = agents_home / "first-checks";
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  // Without the directory the pass succeeds before the registry is touched.
  if (ec || !fs::exists(st)) return {};
  auto reg = state::load_registry(agents_home / "registry.json");
  if (!reg) return Err(reg.error().message());
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(ec.message());
  std::optional<std::string> first_error;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(ec.message());
    const fs::path path = it->path();
    if (path.extension() != ".json") continue;
    if (auto one = check_one(path, *reg, now_ms, run); !one && !first_error)
      first_error = path.string() + ": " + one.error();
  }
  // A failed increment can also end the loop, and then its error shows up only here.
  if (ec) return Err(ec.message());
  if (first_error) return Err(*first_error);
  return {};
}

// Uses the default command runner. Nothing is held in memory between runs, so after a failure the
// next run starts again from the files.
void run_arm(const daemon::Ctx& ctx) {
  const std::int64_t now = static_cast<std::int64_t>(time_text::unix_ms_or_zero(time_text::now()));
  if (auto pass = run_pass(ctx.home.path(), now); !pass) std::fprintf(stderr, "first-check: %s\n", pass.error().c_str());
}

}  // namespace jiv::first_check::arm
