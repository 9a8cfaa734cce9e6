/*
 * Turns session rows into the JSON blocks of a fleet report: reply delays, activity sums,
 * populations, samples, daily cells, hourly counts and overlapping sessions. Each block is built
 * from the rows passed in, and the one step that changes them is the sampling pass, which sets a
 * flag on the chosen rows and returns the two counts that the populations block later prints.
 * Times arrive as text, are read to Unix seconds and, for days and hours, placed in the local
 * zone, which is reloaded first. Absent measurements stay apart from zero and come out as null.
 */
#include "intel/insights/insights.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/digest/sha256.h"
#include "session/truth/session_activity.h"

namespace jiv::intel_insights {

namespace {

constexpr std::int64_t kParallelWindow = 1800;
// Reported in the sample block and nowhere compared here: whether a session is idle arrives
// already decided, as the row's flag.
constexpr std::uint64_t kIdleSecs = 1800;

// Needs n of at least 1, since n - 1 wraps for an empty list; callers test for empty first. Halves
// round away from zero, so n = 16 and q = 0.5 give 7.5 and index 8.
std::uint64_t index_at(std::size_t n, double q) {
  return static_cast<std::uint64_t>(std::round(static_cast<double>(n - 1) * q));
}

// Upper bounds are exclusive, so 10 falls in "10-30s". Delays under 2 have no bucket and return
// null, while everything from 900 up lands in the last one, even past an hour.
const char* bucket_of(std::uint64_t d) {
  if (d < 2) return nullptr;
  if (d < 10) return "2-10s";
  if (d < 30) return "10-30s";
  if (d < 60) return "30-60s";
  if (d < 120) return "1-2m";
  if (d < 300) return "2-5m";
  if (d < 900) return "5-15m";
  return "15-60m";
}

Json counts_json(const std::map<std::string, std::uint64_t>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

Json opt_count(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The local calendar fields of an instant; none when the zone cannot place it.
std::optional<std::tm> local_tm(std::uint64_t secs) {
  // Checked before the cast, because a larger value would not survive conversion to time_t and
  // would name some other instant.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace

std::vector<std::uint64_t> response_gaps(const std::vector<std::int64_t>& turn_times,
                                         const std::vector<double>& assistant_times) {
  std::vector<std::uint64_t> out;
  for (std::int64_t t : turn_times) {
    const double td = static_cast<double>(t);
    // Finds the first assistant time strictly after the turn, so the element before it is the
    // latest one at or before. With times 1000 and 5000, turn 5007 measures 7 s from 5000.
    auto at_or_before = std::upper_bound(assistant_times.begin(), assistant_times.end(), td);
    if (at_or_before == assistant_times.begin()) continue;
    const double delay = td - *std::prev(at_or_before);
    // The range is tested on the fraction, before truncation: 3600.1 is dropped although it would
    // truncate to 3600.
    if (!(delay >= 2.0 && delay <= 3600.0)) continue;
    out.push_back(static_cast<std::uint64_t>(delay));
  }
  return out;
}

Json response_time(const std::vector<SessionRow>& rows) {
  std::vector<std::uint64_t> all;
  for (const auto& r : rows) all.insert(all.end(), r.response_s.begin(), r.response_s.end());
  std::sort(all.begin(), all.end());
  // Every label is seeded with zero so that empty buckets still appear in the output.
  std::map<std::string, std::uint64_t> buckets = {{"2-10s", 0}, {"10-30s", 0}, {"30-60s", 0}, {"1-2m", 0},
                                                  {"2-5m", 0},  {"5-15m", 0},  {"15-60m", 0}};
  for (auto d : all)
    if (const char* b = bucket_of(d)) ++buckets[b];
  Json out = Json::object();
  // Counts every delay, including those too short for a bucket, so the bucket counts may add up to
  // less than n.
  out["n"] = all.size();
  out["median_s"] = all.empty() ? Json(nullptr) : Json(all[index_at(all.size(), 0.5)]);
  out["p90_s"] = all.empty() ? Json(nullptr) : Json(all[index_at(all.size(), 0.9)]);
  out["buckets"] = counts_json(buckets);
  return out;
}

Json activity_totals(const std::vector<SessionRow>& rows) {
  session_activity::Tokens tokens;
  intel::Lines lines;
  std::map<std::string, std::uint64_t> tool_errors, languages, unmeasured;
  std::uint64_t interruptions = 0;
  for (const auto& r : rows) {
    // All three measurements or none: a row with tokens but no languages adds nothing to these
    // sums and counts as unmeasured. Its lines and interruptions are still added below.
    if (r.tokens && r.tool_errors && r.languages) {
      tokens.input += r.tokens->input;
      tokens.output += r.tokens->output;
      tokens.cache_read += r.tokens->cache_read;
      tokens.cache_write += r.tokens->cache_write;
      for (const auto& [k, v] : *r.tool_errors) tool_errors[k] += v;
      for (const auto& [k, v] : *r.languages) languages[k] += v;
    } else {
      ++unmeasured[r.harness];
    }
    if (r.lines) {
      lines.added += r.lines->added;
      lines.removed += r.lines->removed;
    }
    interruptions += r.interruptions;
  }
  Json out = Json::object();
  out["tokens"] = session_activity::tokens_json(tokens);
  out["lines"] = intel::lines_json(lines);
  out["tool_errors"] = counts_json(tool_errors);
  out["interruptions"] = interruptions;
  out["languages"] = counts_json(languages);
  out["unmeasured"] = counts_json(unmeasured);
  return out;
}

bool is_keepalive_only(const std::map<std::string, std::uint64_t>& counters) {
  auto k = counters.find("keepalive");
  if (k == counters.end() || k->second == 0) return false;
  for (const auto& [label, count] : counters) {
    // A label with a zero count is no evidence of a turn, so keepalive 3 with operator 0 still
    // qualifies.
    if (label == "keepalive" || label.starts_with("harness_") || count == 0) continue;
    return false;
  }
  return true;
}

std::optional<std::uint64_t> median_of(std::vector<std::uint64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::set<std::string> pick_sample(std::vector<std::string> candidates, bool limited, std::uint64_t n) {
  std::vector<std::pair<digest::Sha256Digest, std::string>> keyed;
  keyed.reserve(candidates.size());
  // The move is only a cast here; the string is emptied inside emplace_back, after its digest has
  // been computed.
  for (auto& c : candidates) keyed.emplace_back(digest::blake3(c), std::move(c));
  // Digest arrays and strings both compare as unsigned bytes, shorter prefix first.
  std::stable_sort(keyed.begin(), keyed.end());
  std::set<std::string> out;
  for (auto& [d, id] : keyed) {
    // The limit is held against the set's size, so a repeated id does not use up a place. A limit
    // of 0 stops before the first insert.
    if (limited && out.size() >= n) break;
    out.insert(std::move(id));
  }
  return out;
}

SampleCounts mark_sampled(std::vector<SessionRow>& rows, const std::optional<SampleRequest>& request) {
  if (!request) return {};
  std::vector<std::string> eligible;
  std::set<std::string> witnessed;
  for (const auto& r : rows) {
    // One row must meet all three conditions itself, whereas the witness below may come from any
    // row of the session, even one that is not eligible.
    if (r.kind == "attended" && r.idle && r.substantive) eligible.push_back(r.session);
    if (!r.operator_turns.empty()) witnessed.insert(r.session);
  }
  // Reduces rows to distinct ids, so the returned counts are of sessions and not of rows.
  std::sort(eligible.begin(), eligible.end());
  eligible.erase(std::unique(eligible.begin(), eligible.end()), eligible.end());
  std::set<std::string> sampled;
  std::vector<std::string> rest;
  for (const auto& id : eligible) {
    if (witnessed.count(id))
      sampled.insert(id);
    else
      rest.push_back(id);
  }
  std::set<std::string> picked;
  if (request->all) {
    picked = pick_sample(std::move(rest), false, 0);
  } else {
    // Guards the unsigned subtraction: with 8 witnessed sessions and a request for 5, the room is
    // 0 instead of a huge wrapped number.
    const std::uint64_t room = request->n > sampled.size() ? request->n - sampled.size() : 0;
    picked = pick_sample(std::move(rest), true, room);
  }
  sampled.insert(picked.begin(), picked.end());
  // Goes by session id, so rows that were not eligible themselves are marked too. Flags already
  // set are never cleared.
  for (auto& r : rows)
    if (sampled.count(r.session)) r.sampled = true;
  return {eligible.size(), sampled.size()};
}

std::vector<std::pair<std::string, std::uint64_t>> held_out_live(const std::vector<SessionRow>& rows) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& r : rows) {
    if (r.idle || r.operator_turns.empty()) continue;
    const std::uint64_t turns = r.operator_turns.size();
    // Several rows of one session merge into the largest count, not the sum: 1 and 3 turns give 3.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == r.session; });
    if (it != out.end())
      it->second = std::max(it->second, turns);
    else
      out.emplace_back(r.session, turns);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

Json populations(std::uint64_t transcripts, const DropCounts& dropped, const std::vector<SessionRow>& rows,
                 const SampleCounts& counts) {
  std::uint64_t attended = 0, substantive = 0;
  for (const auto& r : rows) {
    attended += r.kind == "attended";
    substantive += r.substantive;
  }
  Json drops = Json::object();
  drops["keepalive_only"] = dropped.keepalive_only;
  drops["self"] = dropped.self;
  Json out = Json::object();
  out["transcripts"] = transcripts;
  out["dropped"] = std::move(drops);
  out["scanned"] = rows.size();
  out["attended"] = attended;
  out["substantive"] = substantive;
  // Null means that no sample was requested; a request that found nothing gives 0.
  out["eligible"] = opt_count(counts.eligible);
  out["sampled"] = opt_count(counts.sampled);
  out["judged"] = nullptr;
  return out;
}

Json sample_block(const SampleRequest& request, const std::vector<std::pair<std::string, std::uint64_t>>& held_out) {
  Json live = Json::array();
  for (const auto& [id, turns] : held_out) {
    Json e = Json::object();
    e["session"] = id;
    e["operator_turns"] = turns;
    live.push_back(std::move(e));
  }
  Json out = Json::object();
  // The field is the string "all" or a number, so readers must accept both.
  out["requested"] = request.all ? Json("all") : Json(request.n);
  out["rank"] = kSampleRank;
  out["idle_secs"] = kIdleSecs;
  out["held_out_live"] = std::move(live);
  return out;
}

Daily daily(const std::vector<SessionRow>& rows) {
  ::tzset();  // the zone may have changed since the process last looked
  std::map<std::pair<std::string, std::string>, DailyCell> cells;
  Daily out;
  for (const auto& r : rows) {
    std::optional<std::uint64_t> secs = r.started ? intel::ts_secs(*r.started) : std::nullopt;
    std::optional<std::tm> tm = secs ? local_tm(*secs) : std::nullopt;
    // A missing start, unreadable text and an instant the zone cannot place all end here, counted
    // but given no cell.
    if (!tm) {
      ++out.undated;
      continue;
    }
    char day[32];
    if (std::strftime(day, sizeof day, "%Y-%m-%d", &*tm) == 0) {
      ++out.undated;
      continue;
    }
    // The session's whole activity goes to the day it started, even when turns fall after
    // midnight. The key order gives the row order below.
    DailyCell& c = cells[{day, r.harness}];
    ++c.sessions;
    c.operator_turns += r.operator_turns.size();
    c.tool_use += r.tool_use;
    // Stays absent until a row with tokens arrives, so a cell without measurements prints null and
    // not 0.
    if (r.tokens) c.output_tokens = c.output_tokens.value_or(0) + r.tokens->output;
  }
  for (const auto& [key, c] : cells) {
    Json row = Json::object();
    row["date"] = key.first;
    row["harness"] = key.second;
    row["sessions"] = c.sessions;
    row["operator_turns"] = c.operator_turns;
    row["tool_use"] = c.tool_use;
    row["output_tokens"] = opt_count(c.output_tokens);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string offset_text(long offset) {
  const char sign = offset < 0 ? '-' : '+';
  // Negates in unsigned arithmetic, which is defined even for the smallest long. For -12607 the
  // magnitude is 12607, printed as "-03:30:07".
  const unsigned long a = offset < 0 ? 0UL - static_cast<unsigned long>(offset) : static_cast<unsigned long>(offset);
  char buf[32];
  if (a % 60 != 0)
    std::snprintf(buf, sizeof buf, "%c%02lu:%02lu:%02lu", sign, a / 3600, a % 3600 / 60, a % 60);
  else
    std::snprintf(buf, sizeof buf, "%c%02lu:%02lu", sign, a / 3600, a % 3600 / 60);
  return buf;
}

Json hours_at(const std::vector<SessionRow>& rows, std::int64_t now) {
  ::tzset();
  std::vector<std::uint64_t> counts(24, 0);
  // Each turn is placed with the offset in force at its own instant. Timestamps that cannot be
  // read or placed are skipped without a count.
  for (const auto& r : rows)
    for (const auto& ts : r.operator_turns)
      if (auto secs = intel::ts_secs(ts))
        if (auto tm = local_tm(*secs)) ++counts[static_cast<std::size_t>(tm->tm_hour) % 24];
  // Stays 0, shown as "+00:00", if the zone lookup for `now` fails.
  long offset = 0;
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  if (::localtime_r(&t, &tm) != nullptr) offset = tm.tm_gmtoff;
  Json out = Json::object();
  out["utc_offset"] = offset_text(offset);
  out["operator_turns"] = counts;
  return out;
}

Json hours(const std::vector<SessionRow>& rows) {
  return hours_at(rows, static_cast<std::int64_t>(std::time(nullptr)));
}

Json parallel(const std::vector<SessionRow>& rows) {
  std::vector<std::pair<std::int64_t, std::string>> events;
  for (const auto& r : rows)
    for (const auto& ts : r.operator_turns)
      if (auto secs = intel::ts_secs(ts))
        if (*secs <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          events.emplace_back(static_cast<std::int64_t>(*secs), r.session);
  // One sort serves twice: it leaves each session's times ascending in the grouping below and
  // allows the binary search over all events.
  std::sort(events.begin(), events.end());
  std::map<std::string, std::vector<std::int64_t>> by_session;
  for (const auto& [t, id] : events) by_session[id].push_back(t);
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& [id, times] : by_session) {
    for (std::size_t i = 1; i < times.size(); ++i) {
      const std::int64_t e = times[i - 1], f = times[i];
      // Two consecutive turns of one session open a window only when they are at most 1800 s
      // apart, so a session with a single turn opens none.
      if (f - e > kParallelWindow) continue;
      // Starts after every event at e, and the loop stops before f, so both ends are excluded.
      // With A at 0 and 1000, B at 500 makes a pair, but B at 0 or 1000 does not.
      auto it = std::upper_bound(events.begin(), events.end(), e,
                                 [](std::int64_t v, const auto& ev) { return v < ev.first; });
      // Each pair is stored with the smaller id first, so an overlap found from both sessions'
      // windows counts once.
      for (; it != events.end() && it->first < f; ++it)
        if (it->second != id) pairs.insert(id < it->second ? std::pair{id, it->second} : std::pair{it->second, id});
    }
  }
  std::set<std::string> sessions;
  for (const auto& [a, b] : pairs) {
    sessions.insert(a);
    sessions.insert(b);
  }
  Json out = Json::object();
  out["window_s"] = kParallelWindow;
  out["overlap_pairs"] = pairs.size();
  out["sessions"] = sessions.size();
  return out;
}

}  // namespace jiv::intel_insights
