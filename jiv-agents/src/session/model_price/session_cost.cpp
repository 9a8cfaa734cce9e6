/*
 * Keeps a running token count per session by reading only what its transcript gained, and turns
 * the counts into cents. A measurement takes the session's entry out of the shared map, folds the
 * new whole lines into it, prices the entire fold with the current book, then puts the entry back
 * and prunes old ones. The serving functions copy results out of that map under its mutex. Offset
 * and counters must move together, since a line folded twice would be charged twice.
 */
#include "session/model_price/session_cost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "base/text/text.h"
#include "session/compaction/compaction.h"
#include "session/model_price/model_price.h"

namespace jiv::model_price {

using json_text::Json;

Folds& FOLDS() {
  static Folds folds;
  return folds;
}

namespace {

using Entry = std::pair<RunningCost, std::optional<SessionCost>>;

// The comparison subtracts instead of adding, so the test itself cannot wrap; a sum too large
// stays at the maximum.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Anything but a non-negative integer counts as 0: -4, 1.5, a string and a missing key all add
// nothing.
std::uint64_t usage_count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// The pointer refers into `obj` and lasts only as long as that value does. A non-object gives
// null, so callers may pass any JSON value.
const std::string* string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Folds one decoded transcript line.
void fold_line(RunningCost& fold, const Json& line) {
  // Boundaries are counted ahead of the checks below, because such a line need not carry a
  // message.
  if (compaction::boundary_ts(line)) fold.compactions += 1;
  if (auto totals = session_activity::codex_token_total(line)) {
    // Codex totals replace the earlier ones instead of being added: an event of 10 input tokens
    // followed by one of 1000 leaves 1000.
    fold.codex_totals = std::array<std::uint64_t, 4>{totals->input, totals->output, totals->cache_read, totals->cache_write};
    return;
  }
  if (!line.is_object()) return;
  auto message = line.find("message");
  if (message == line.end()) return;
  const std::string* type = string_member(line, "type");
  const std::string* role = string_member(*message, "role");
  // Either mark is enough: the line's own type or the role inside its message.
  if (!((type && *type == "assistant") || (role && *role == "assistant"))) return;
  if (const std::string* id = string_member(*message, "id")) {
    // An id is counted the first time it is seen, so repeated lines for one message add its usage
    // once. Messages without an id are not compared and each one counts.
    if (!fold.seen_ids.insert(*id).second) return;
  }
  // The line's type alone may have let it through, so the message can still be something other
  // than an object here.
  if (!message->is_object()) return;
  auto usage = message->find("usage");
  if (usage == message->end() || !usage->is_object()) return;
  const std::string* model = string_member(*message, "model");
  // Usage without a model name is gathered under "?". Its tokens count, but the cost stays absent
  // unless the catalog has a match for that name.
  auto& t = fold.by_model[model ? *model : std::string("?")];
  t.input = add_sat(t.input, usage_count(*usage, "input_tokens"));
  t.output = add_sat(t.output, usage_count(*usage, "output_tokens"));
  t.cache_read = add_sat(t.cache_read, usage_count(*usage, "cache_read_input_tokens"));
  t.cache_write = add_sat(t.cache_write, usage_count(*usage, "cache_creation_input_tokens"));
}

// Reads the whole lines appended past the fold's offset. False when the pass
// could not read to the end.
bool read_new_lines(RunningCost& fold, const std::filesystem::path& transcript) {
  struct stat st {};
  if (::stat(transcript.c_str(), &st) != 0) return false;
  // A file shorter than the offset cannot be the one read before with lines appended, so the fold
  // starts over, including its seen ids and its bad line mark.
  if (static_cast<std::uint64_t>(st.st_size) < fold.offset) fold = RunningCost{};
  int fd = ::open(transcript.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (::lseek(fd, static_cast<off_t>(fold.offset), SEEK_SET) < 0) {
    ::close(fd);
    return false;
  }
  // Holds the unfinished tail between reads, since a line may span several buffers.
  std::string pending;
  std::uint64_t consumed = 0;
  bool reached_end = false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      reached_end = true;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line(pending.data() + from, nl - from);
      // Counted before decoding, newline included, so a bad line is passed over once and not met
      // again on the next pass.
      consumed += line.size() + 1;
      std::optional<Json> value;
      if (text::valid_utf8(line)) value = json_text::parse(line);
      if (!value) {
        fold.bad_line_seen = true;
        continue;
      }
      fold_line(fold, *value);
    }
    // Drops the lines already folded; what is left after the last newline waits for more bytes. If
    // none come, it is not in `consumed` and is read again next time.
    pending.erase(0, from);
  }
  ::close(fd);
  // The offset moves even after a read error, because the lines counted so far are already in the
  // fold.
  fold.offset += consumed;
  return reached_end;
}

// The cost in dollars of `t` at `rates`; nothing when a counter that is not 0 has no rate.
std::optional<double> price(const session_activity::Tokens& t, const RawCost& rates) {
  double cost = 0;
  const std::pair<std::uint64_t, const std::optional<double>*> parts[] = {
      {t.input, &rates.input}, {t.output, &rates.output}, {t.cache_read, &rates.cache_read},
      {t.cache_write, &rates.cache_write}};
  for (const auto& [count, rate] : parts) {
    // A zero count is skipped before its rate is looked at, so a model without an output price can
    // still be priced while it has produced no output.
    if (count == 0) continue;
    if (!*rate) return std::nullopt;
    cost += static_cast<double>(count) * **rate;
  }
  // Rates are per million tokens: 2,000,000 input tokens at 1 make 2 dollars.
  return cost / 1'000'000.0;
}

std::uint64_t tokens_of(const session_activity::Tokens& t) {
  return add_sat(add_sat(t.input, t.output), add_sat(t.cache_read, t.cache_write));
}

SessionCost price_fold(const RunningCost& fold, const PriceBook& book, const std::optional<std::string>& model,
                       const std::optional<std::string>& provider, const std::string& now) {
  SessionCost out;
  out.measured_at = now;
  double cost = 0;
  // One part without a price leaves the whole cost absent, as a partial sum would pass for the
  // full cost. Tokens are summed regardless.
  bool priced = true;
  auto add = [&](const session_activity::Tokens& t, const std::optional<std::string>& name) {
    std::optional<RawCost> rates = name ? book.rates(*name, provider) : std::nullopt;
    std::optional<double> c = rates ? price(t, *rates) : std::nullopt;
    if (c)
      cost += *c;
    else
      priced = false;
  };
  for (const auto& [name, t] : fold.by_model) {
    out.tokens = add_sat(out.tokens, tokens_of(t));
    add(t, name);
  }
  if (fold.codex_totals) {
    const auto& [input, output, cached, cache_write] = *fold.codex_totals;
    session_activity::Tokens t;
    // The reported input includes the cached part, which has its own rate. With 1000 input and
    // 1200 cached the difference would wrap, so it is held at 0.
    t.input = cached < input ? input - cached : 0;
    t.output = output;
    t.cache_read = cached;
    t.cache_write = cache_write;
    // The tokens are the four totals as reported; only the price takes the
    // cached input out of the input.
    out.tokens = add_sat(out.tokens, add_sat(add_sat(input, output), add_sat(cached, cache_write)));
    // The totals carry no model name, so the session's `model` is used; without one they cannot be
    // priced.
    add(t, model);
  }
  if (priced) {
    // Rounds to whole cents, so 0.0011 dollars becomes 0. The limit below is 2^64 once held as a
    // double, and testing with >= keeps the cast within range.
    double cents = std::round(cost * 100.0);
    if (std::isnan(cents) || cents <= 0)
      out.cost_cents = 0;
    else if (cents >= 18446744073709551615.0)
      out.cost_cents = std::numeric_limits<std::uint64_t>::max();
    else
      out.cost_cents = static_cast<std::uint64_t>(cents);
  }
  return out;
}

std::optional<time_text::Clock::time_point> stamp(const std::optional<std::string>& text) {
  return text ? time_text::parse_rfc3339(*text) : std::nullopt;
}

// Runs with the lock held.
void prune_locked(Folds& folds, time_text::Clock::time_point cutoff) {
  for (auto it = folds.by_session.begin(); it != folds.by_session.end();) {
    // The later of the two stamps decides, so a fold whose last passes were not clean survives on
    // its pricing time. An entry with no valid stamp is erased.
    auto newest = stamp(it->second.first.measured_at);
    if (it->second.second)
      if (auto c = stamp(it->second.second->measured_at); c && (!newest || *c > *newest)) newest = c;
    if (!newest || *newest <= cutoff)
      it = folds.by_session.erase(it);
    else
      ++it;
  }
}

void prune_at(Folds& folds, const std::string& now) {
  // The cutoff is one day before `now`, and an entry exactly that old goes too. A `now` that does
  // not parse prunes nothing.
  if (auto t = time_text::parse_rfc3339(now)) prune_locked(folds, *t - std::chrono::seconds(86400));
}

Json opt_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void measure_session_cost(const std::filesystem::path& state_dir, const std::string& session,
                          const std::filesystem::path& transcript, const std::optional<std::string>& model,
                          const std::optional<std::string>& provider, const std::string& now) {
  auto& folds = FOLDS();
  Entry entry;
  {
    // The entry is moved out so that the file can be read and priced without holding the lock.
    std::lock_guard lock(folds.mutex);
    auto it = folds.by_session.find(session);
    if (it != folds.by_session.end()) {
      entry = std::move(it->second);
      folds.by_session.erase(it);
    }
  }
  RunningCost& fold = entry.first;
  bool reached_end = read_new_lines(fold, transcript);
  fold.clean = reached_end && !fold.bad_line_seen;
  // Left alone on an unclean pass, so it keeps the time of the last clean one.
  if (fold.clean) fold.measured_at = now;
  // The whole fold is priced anew, so a changed catalog or model also applies to earlier usage.
  // Without a book the previous result stays, with its older time.
  if (auto book = price_book(state_dir)) entry.second = price_fold(fold, *book, model, provider, now);
  std::lock_guard lock(folds.mutex);
  folds.by_session[session] = std::move(entry);
  prune_at(folds, now);
}

void mark_session_transcript_unavailable(const std::string& session, const std::string& now) {
  auto& folds = FOLDS();
  std::lock_guard lock(folds.mutex);
  // Only the flag changes: offset, counters and last cost remain for the next pass. An unknown
  // session gets no entry.
  if (auto it = folds.by_session.find(session); it != folds.by_session.end()) it->second.first.clean = false;
  prune_at(folds, now);
}

void prune_session_folds(time_text::Clock::time_point cutoff) {
  auto& folds = FOLDS();
  std::lock_guard lock(folds.mutex);
  prune_locked(folds, cutoff);
}

std::optional<SessionCost> served_session_cost(std::string_view session) {
  auto& folds = FOLDS();
  std::lock_guard lock(folds.mutex);
  auto it = folds.by_session.find(std::string(session));
  if (it == folds.by_session.end()) return std::nullopt;
  return it->second.second;
}

std::optional<std::uint64_t> served_compaction_count(std::string_view session) {
  if (session.empty()) return std::nullopt;
  auto& folds = FOLDS();
  std::lock_guard lock(folds.mutex);
  auto it = folds.by_session.find(std::string(session));
  // An unclean fold may have missed boundaries, so its count is withheld rather than given too
  // low.
  if (it == folds.by_session.end() || !it->second.first.clean) return std::nullopt;
  return it->second.first.compactions;
}

Json served_session_metrics_keys(const state::RegistryEntry& row) {
  Json out = Json::object();
  out["context_used_pct"] =
      row.context_used_pct ? Json(static_cast<std::uint64_t>(*row.context_used_pct)) : Json(nullptr);
  out["context_used_tokens"] = opt_json(row.context_used_tokens);
  out["context_window_tokens"] = opt_json(row.context_window_tokens);
  out["context_measured_at"] = row.context_measured_at ? Json(*row.context_measured_at) : Json(nullptr);
  std::optional<SessionCost> cost;
  std::optional<std::uint64_t> compactions;
  if (row.session_id) {
    cost = served_session_cost(*row.session_id);
    compactions = served_compaction_count(*row.session_id);
  }
  // Null either without a result or with one that could not be priced; in the second case the
  // token count below is still given.
  out["session_cost_cents"] = cost ? opt_json(cost->cost_cents) : Json(nullptr);
  out["session_tokens"] = cost ? Json(cost->tokens) : Json(nullptr);
  // The agent list and its readers name the cost's time cost_measured_at.
  out["cost_measured_at"] = cost ? Json(cost->measured_at) : Json(nullptr);
  out["compaction_count"] = opt_json(compactions);
  return out;
}

}  // namespace jiv::model_price
