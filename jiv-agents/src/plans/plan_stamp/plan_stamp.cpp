/*
 * Records shipping sessions and graduations by editing a plan document's fields under its lock.
 * The commands lock the plan, read it, change the fields in memory and, unless it is a dry run,
 * write them back while the lock is still held. Stamping adds a session and URLs and moves the
 * plan to review; graduation compares the URL count with the required count and sets the status to
 * done. An event follows a successful write or a decided no-op, so a failed write leaves none, and
 * cmd_set_expected journals nothing.
 */
#include "plans/plan_stamp/plan_stamp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/text/text.h"
#include "journal/event_store/append.h"
#include "plans/plan_doc/lock.h"
#include "plans/plan_doc/stamps.h"
#include "plans/plan_doc/status.h"
#include "plans/wave/wave.h"

namespace jiv::plan_doc::stamp {

namespace fs = std::filesystem;
using codec::BlockList;
using codec::Fields;
using codec::InlineList;
using codec::Scalar;
using codec::Value;
using json_text::Json;

namespace {

constexpr auto kLockWait = std::chrono::seconds(2);

// A missing key, an empty scalar and a value of another kind all give an empty list, so callers
// can't tell them apart here.
std::vector<std::string> list_field(const Fields& fields, std::string_view key) {
  const Value* v = fields.find(key);
  if (!v) return {};
  if (auto* l = std::get_if<InlineList>(v)) return l->items;
  if (auto* l = std::get_if<BlockList>(v)) return l->items;
  if (auto* s = std::get_if<Scalar>(v); s && !s->text.empty()) return {s->text};
  return {};
}

bool is_block_list(const Fields& fields, std::string_view key) {
  const Value* v = fields.find(key);
  return v && std::holds_alternative<BlockList>(*v);
}

const Scalar* scalar_field(const Fields& fields, std::string_view key) {
  const Value* v = fields.find(key);
  return v ? std::get_if<Scalar>(v) : nullptr;
}

Value list_value(std::vector<std::string> items, bool block) {
  if (block) return BlockList{std::move(items)};
  return InlineList{std::move(items)};
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Takes only the first claim, trimmed: `[" N-7 ", N-8]` gives `N-7`. An empty list or a blank
// scalar gives nothing, and the event then has no `node_id`.
std::optional<std::string> claimed_node(const Fields& fields) {
  const Value* v = fields.find("claims");
  if (!v) return std::nullopt;
  const std::vector<std::string>* items = nullptr;
  if (auto* l = std::get_if<InlineList>(v)) items = &l->items;
  if (auto* l = std::get_if<BlockList>(v)) items = &l->items;
  if (items) {
    if (items->empty()) return std::nullopt;
    return std::string(text::trim(items->front()));
  }
  if (auto* s = std::get_if<Scalar>(v)) {
    std::string t(text::trim(s->text));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// Sets `key` in its place, or last when the object lacks it.
void set_member(Json& object, const std::string& key, Json value) { object[key] = std::move(value); }

// Removes `key`; the member that stood last takes its place, the others keep theirs.
void swap_remove(Json& object, std::string_view key) {
  auto& m = json_text::members(object);
  auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == m.end()) return;
  const auto at = static_cast<std::size_t>(it - m.begin());
  Json out = Json::object();
  auto& rebuilt = json_text::members(out);
  // The loop stops before the last member, which either fills the gap or is itself the one to
  // drop: removing b from a, b, c, d gives a, d, c, and removing d gives a, b, c.
  for (std::size_t i = 0; i + 1 < m.size(); ++i) {
    auto& kv = i == at ? m.back() : m[i];
    rebuilt.emplace_back(kv.first, std::move(kv.second));
  }
  object = std::move(out);
}

// Keeps the lock alive as long as the plan read under it, so a command that holds this through its
// write shuts out other lock holders.
struct Locked {
  lock::PlanDocLock lock;
  codec::PlanFile plan;
};

// Locks first and reads second; the other way round, another holder could change the file after
// the read and have its change overwritten.
Result<Locked, CmdResult> lock_and_read(const fs::path& plan) {
  auto held = lock::PlanDocLock::acquire(plan, kLockWait);
  if (!held) return Err(CmdResult{1, held.error()});
  auto read = codec::read_plan_file(plan);
  if (!read) return Err(CmdResult{1, "error: " + read.error().message()});
  return Locked{std::move(*held), std::move(*read)};
}

}  // namespace

std::optional<std::int64_t> parse_count(std::string_view raw) {
  return text::parse_decimal<std::int64_t>(text::trim(raw), text::DecimalForm{.plus = true, .minus = true});
}

std::vector<std::string> plan_urls(const Fields& fields) { return list_field(fields, "urls"); }

// Zero, negative and unparseable counts all read as no count. cmd_graduate parses the field itself
// for its threshold, where a zero or negative count stands.
std::optional<std::int64_t> plan_expected_url_count(const Fields& fields) {
  const Scalar* s = scalar_field(fields, "expected_url_count");
  if (!s) return std::nullopt;
  auto n = parse_count(s->text);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// A positive count in the fields wins over the waves declared in the plan file. With three
// declared waves and one URL, 1 < 3 gives true.
bool unshipped_waves(const Fields& fields, const fs::path& plan) {
  std::optional<std::int64_t> required = plan_expected_url_count(fields);
  if (!required)
    if (auto declared = wave::declared_wave_count(plan)) required = static_cast<std::int64_t>(*declared);
  if (!required || *required < 2) return false;
  return static_cast<std::int64_t>(plan_urls(fields).size()) < *required;
}

// Reads `status_to` from `fields` at call time, so callers change the status first and pass the
// earlier value as `status_from`. Absent values leave their key out, and the order of the
// assignments sets the order of the keys.
Json stamp_event_data(const fs::path& plan, std::string_view session_id, std::string_view outcome,
                      const Fields& fields, const std::optional<std::string>& status_from,
                      const std::optional<std::string>& reason) {
  Json data = Json::object();
  data["plan_path"] = text::utf8_lossy(plan.string());
  data["session_id"] = std::string(session_id);
  data["outcome"] = std::string(outcome);
  if (auto node = claimed_node(fields)) data["node_id"] = *node;
  if (status_from) data["status_from"] = *status_from;
  if (const Scalar* s = scalar_field(fields, "status")) data["status_to"] = s->text;
  if (auto urls = plan_urls(fields); !urls.empty()) data["urls"] = urls;
  if (auto n = plan_expected_url_count(fields)) data["expected_url_count"] = *n;
  if (reason) data["reason"] = *reason;
  return data;
}

void emit_plan_event(const std::optional<fs::path>& events, std::string_view type, const Json& data) {
  if (!events) return;
  Json envelope = Json::object();
  envelope["ts"] = now_stamp();
  envelope["type"] = std::string(type);
  envelope["source"] = "target";
  envelope["data"] = data;
  std::string line;
  // An exception must not escape here: after a stamp or graduation the plan is already written, so
  // the event is dropped with a warning and the command still succeeds.
  try {
    line = json_text::compact_dumps(envelope);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "warning: failed to emit %.*s: %s\n", static_cast<int>(type.size()), type.data(), e.what());
    return;
  }
  auto appended = event_store::append_envelope(*events, line);
  if (!appended)
    std::fprintf(stderr, "warning: failed to emit %.*s: %s\n", static_cast<int>(type.size()), type.data(),
                 appended.error().message().c_str());
}

CmdResult cmd_stamp(const fs::path& plan_path, std::string_view session_id, const std::vector<std::string>& urls,
                    std::optional<std::uint64_t> expected_url_count, bool dry_run,
                    const std::optional<fs::path>& events) {
  if (expected_url_count && *expected_url_count == 0)
    return {2, fmt::format("error: --expected-url-count must be >= 1 (got {})", *expected_url_count)};
  auto locked = lock_and_read(plan_path);
  if (!locked) return locked.error();
  codec::PlanFile& plan = locked->plan;
  Fields& fields = plan.fields;
  const std::string now = now_stamp();

  // The prior status and the list styles must be read before the inserts below replace these
  // fields.
  std::optional<std::string> prior;
  if (const Scalar* s = scalar_field(fields, "status")) prior = s->text;
  const bool urls_block = is_block_list(fields, "urls");
  const bool sessions_block = is_block_list(fields, "session_ids");
  std::vector<std::string> have_urls = plan_urls(fields);
  std::vector<std::string> sessions = list_field(fields, "session_ids");
  const std::string session(session_id);

  // With no URLs all_of is true, so a known session that brings no URLs ends in the no-op branch.
  const bool all_present =
      std::all_of(urls.begin(), urls.end(), [&](const std::string& u) { return contains(have_urls, u); });
  if (contains(sessions, session) && all_present) {
    if (!dry_run)
      emit_plan_event(events, "plan_stamped",
                      stamp_event_data(plan.path, session_id, "idempotent_noop", fields, prior,
                                       std::string("stamp already contains the session and URL")));
    return {0, ""};
  }

  const Scalar* shipped = scalar_field(fields, "shipped_at");
  if (!shipped || shipped->text.empty()) fields.insert("shipped_at", Scalar{now});
  // Checking against the growing list also drops repeats within `urls`: [u1] stamped with u2, u1,
  // u2 becomes [u1, u2].
  for (const auto& u : urls)
    if (!contains(have_urls, u)) have_urls.push_back(u);
  fields.insert("urls", list_value(std::move(have_urls), urls_block));
  if (!contains(sessions, session)) sessions.push_back(session);
  fields.insert("session_ids", list_value(std::move(sessions), sessions_block));
  // Only the canonical form is compared, so an accepted alias keeps its own text: `shipped` and
  // `Done` stay as written, while `design` or an unset status becomes `in_review`.
  const std::string canonical = status::canonical_status(prior);
  if (canonical != "done" && canonical != "in_review") fields.insert("status", Scalar{"in_review"});
  if (expected_url_count) {
    // A positive count already in the plan wins: 4 stays 4 when 2 is passed, whereas 0, -3 or abc
    // is replaced by 2.
    const Scalar* have = scalar_field(fields, "expected_url_count");
    auto n = have ? parse_count(have->text) : std::nullopt;
    if (!n || *n <= 0) fields.insert("expected_url_count", Scalar{std::to_string(*expected_url_count)});
  }
  if (dry_run) return {0, ""};
  if (auto w = codec::write_plan_file(plan.path, fields, plan.body); !w) return {1, "error: " + w.error()};
  emit_plan_event(events, "plan_stamped", stamp_event_data(plan.path, session_id, "stamped", fields, prior, std::nullopt));
  return {0, ""};
}

// Doesn't use lock_and_read, because it needs the kind of read error to tell exit code 3 from 1.
// Unlike cmd_stamp, it also replaces a positive count that is already there.
CmdResult cmd_set_expected(const fs::path& plan_path, std::uint32_t count, bool dry_run) {
  if (count == 0) return {2, fmt::format("error: --count must be >= 1 (got {})", count)};
  auto held = lock::PlanDocLock::acquire(plan_path, kLockWait);
  if (!held) return {1, held.error()};
  auto read = codec::read_plan_file(plan_path);
  if (!read) return {read.error().kind == codec::ReadError::Kind::Missing ? 3 : 1, "error: " + read.error().message()};
  read->fields.insert("expected_url_count", Scalar{std::to_string(count)});
  if (dry_run) return {0, ""};
  if (auto w = codec::write_plan_file(read->path, read->fields, read->body); !w) return {1, "error: " + w.error()};
  return {0, ""};
}

CmdResult cmd_graduate(const fs::path& plan_path, bool dry_run, const std::optional<fs::path>& events) {
  auto locked = lock_and_read(plan_path);
  if (!locked) return locked.error();
  codec::PlanFile& plan = locked->plan;
  Fields& fields = plan.fields;

  std::optional<std::string> prior;
  if (const Scalar* s = scalar_field(fields, "status"); s && !s->text.empty()) prior = s->text;
  // cmd_stamp appends new sessions at the end, so the last item is the latest one; a non-empty
  // scalar stands for a single session.
  std::optional<std::string> session;
  if (const Value* v = fields.find("session_ids")) {
    if (auto* l = std::get_if<InlineList>(v); l && !l->items.empty()) session = l->items.back();
    if (auto* l = std::get_if<BlockList>(v); l && !l->items.empty()) session = l->items.back();
    if (auto* s = std::get_if<Scalar>(v); s && !s->text.empty()) session = s->text;
  }
  const std::size_t url_count = plan_urls(fields).size();

  // Captures by reference, so a call made after the status is set to done reports done as
  // `status_to`, while `prior` still holds the old value.
  auto data_for = [&](std::string_view outcome, const std::optional<std::string>& reason,
                      std::optional<std::int64_t> required) {
    Json data = stamp_event_data(plan.path, session.value_or(""), outcome, fields, prior, reason);
    // Records the threshold actually applied, since stamp_event_data leaves out a zero or negative
    // count and doesn't look at declared waves. It must run before swap_remove, which moves
    // whichever key is last.
    if (required) set_member(data, "expected_url_count", *required);
    if (!session) swap_remove(data, "session_id");
    return data;
  };

  if (status::canonical_status(prior) != "in_review") {
    if (!dry_run)
      emit_plan_event(events, "plan_graduated",
                      data_for("idempotent_noop", "status is " + prior.value_or("(unset)"), std::nullopt));
    return {0, ""};
  }

  // A scalar count decides alone: an integer is taken as it is, and other text means 1 without a
  // look at the declared waves. Those matter only when there is no scalar count, and 1 remains
  // when none are declared.
  std::int64_t required = 1;
  if (const Scalar* s = scalar_field(fields, "expected_url_count")) {
    if (auto n = parse_count(s->text)) {
      required = *n;
    } else {
      std::fprintf(stderr,
                   "warning: expected_url_count=%s is not an integer; defaulting to 1. Cross-project plans may "
                   "graduate early if this was set by an earlier writer.\n",
                   json_text::compact_dumps(Json(s->text), false).c_str());
    }
  } else if (auto declared = wave::declared_wave_count(plan.path)) {
    required = static_cast<std::int64_t>(*declared);
  }

  // Compared as signed numbers: a required count of -2 is met by 0 URLs, but converted to unsigned
  // it would be huge and out of reach.
  if (static_cast<std::int64_t>(url_count) < required) {
    if (!dry_run)
      emit_plan_event(events, "plan_graduated",
                      data_for("not_met", fmt::format("{} URL(s) present; {} required", url_count, required),
                               required));
    return {0, ""};
  }

  fields.insert("status", Scalar{"done"});
  const Scalar* done_at = scalar_field(fields, "done_at");
  if (!done_at || done_at->text.empty()) fields.insert("done_at", Scalar{now_stamp()});
  if (dry_run) return {0, ""};
  if (auto w = codec::write_plan_file(plan.path, fields, plan.body); !w) return {1, "error: " + w.error()};
  emit_plan_event(events, "plan_graduated", data_for("graduated", std::nullopt, required));
  return {0, ""};
}

}  // namespace jiv::plan_doc::stamp
