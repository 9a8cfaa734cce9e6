// Attempts scored per experiment: pass rate and its interval, wall time,
// exclusions, tokens and what the accepted attempts cost.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "evals/trend/internal/text.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend {

namespace {

// The ranks 49 and 1949 in pass_rate_ci95 are chosen for this count, so changing it means changing
// them as well.
constexpr std::size_t kResamples = 2000;

// A plain non-negative integer: no fraction or exponent, which the reader keeps as a float.
std::optional<std::uint64_t> plain_count(const Json& obj, const char* key) {
  // A non-negative integer may be stored as signed, so that case is checked for its sign rather
  // than refused. A value of -1 yields nothing, as does 12.5.
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

struct Usage {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

// Input and output are both required, and without either the whole record counts as missing. The
// cache counts are optional, so an absent or fractional one reads as 0.
std::optional<Usage> usage_of(const Json& raw) {
  const auto it = raw.find("usage");
  if (it == raw.end() || !it->is_object()) return std::nullopt;
  const auto input = plain_count(*it, "input");
  const auto output = plain_count(*it, "output");
  if (!input || !output) return std::nullopt;
  return Usage{*input, *output, plain_count(*it, "cache_read").value_or(0),
               plain_count(*it, "cache_write").value_or(0)};
}

// Compares against max - b because a + b itself could wrap. With a = max - 1 and b = 2 the result
// stays at max.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An entry that is not an object counts as absent, which lets price_for go on to its next
// candidate.
const Json* price_entry(const Json& prices, const std::string& name) {
  const auto it = prices.find(name);
  return it != prices.end() && it->is_object() ? &*it : nullptr;
}

// The observed model by its name, then by the text after its last "/"; else the requested model.
const Json* price_for(const Json& prices, const Json& raw) {
  // For "x/y/sonnet" the full name is tried, then "sonnet". If neither has a price, the requested
  // model is looked up by its full name only, without cutting a prefix.
  if (auto observed = json_text::str_member(raw, "observed_model")) {
    if (const Json* p = price_entry(prices, *observed)) return p;
    if (const auto slash = observed->rfind('/'); slash != std::string::npos)
      if (const Json* p = price_entry(prices, observed->substr(slash + 1))) return p;
  }
  if (auto requested = json_text::str_member(raw, "requested_model")) return price_entry(prices, *requested);
  return nullptr;
}

// A missing or non-numeric rate is zero, so an empty price object makes a model free but still
// priced.
double rate(const Json& price, const char* key) {
  const auto it = price.find(key);
  return it != price.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Rates are dollars per million tokens: a million input tokens at 3 and a million output tokens at
// 15 cost 18.
double cost_of(const Usage& u, const Json& price) {
  return (static_cast<double>(u.input) * rate(price, "input_per_m") +
          static_cast<double>(u.output) * rate(price, "output_per_m") +
          static_cast<double>(u.cache_read) * rate(price, "cache_read_per_m") +
          static_cast<double>(u.cache_write) * rate(price, "cache_write_per_m")) /
         1'000'000.0;
}

void bump(std::map<std::string, std::uint64_t>& counts, const std::string& key) { ++counts[key]; }

Json counts_json(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [k, n] : counts) out[k] = n;
  return out;
}

}  // namespace

// Draws n attempts with replacement kResamples times and takes the interval from the sorted pass
// rates. The fixed seed makes the result depend on n and passes alone. Zero attempts must return
// early, as the modulo and the division both need n > 0. The work grows with n times kResamples.
std::array<double, 2> pass_rate_ci95(std::uint64_t n, std::uint64_t passes) {
  if (n == 0) return {0.0, 0.0};
  std::uint64_t x = 0x5eedd00dULL;
  std::vector<double> rates;
  rates.reserve(kResamples);
  for (std::size_t s = 0; s < kResamples; ++s) {
    std::uint64_t hits = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      // An xorshift step: the seed must not be zero, since zero would only produce zero. The
      // shifts and their order fix the whole sequence, and with it the bounds the tests pin.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // The remainder picks one of the n attempts, with the first `passes` of them standing for
      // the passed ones. For n = 4 and passes = 3, remainders 0, 1 and 2 hit and 3 misses.
      if (x % n < passes) ++hits;
    }
    rates.push_back(static_cast<double>(hits) / static_cast<double>(n));
  }
  // The bounds are picked by rank, so the rates must be in ascending order.
  std::sort(rates.begin(), rates.end());
  // The 2.5th and 97.5th percentiles: the 50th and the 1950th smallest of 2000.
  return {round4(rates[49]), round4(rates[1949])};
}

// Scores one cohort in a single pass. Each row ends up either excluded, under exactly one reason,
// or included; pass rate, interval, median, tokens and cost come from the included rows alone.
// `prices` may be null, which leaves the cost unmeasured but still sums the tokens.
Json cohort_score(const RowRefs& rows, const Json* prices) {
  std::map<std::string, std::uint64_t> lanes, statuses, reasons;
  std::uint64_t graded = 0, included = 0, accepted = 0, excluded = 0, usage_missing = 0;
  std::vector<Row> included_rows;
  Usage tokens;
  double dollars = 0.0;
  bool all_priced = true;
  for (const Row* r : rows) {
    const Json& raw = r->raw;
    // A row without a status becomes "legacy", which is not "graded", so it is excluded under that
    // name.
    const std::string status = json_text::str_member(raw, "status").value_or("legacy");
    const std::string lane = json_text::str_member(raw, "lane_status").value_or("unverified");
    const auto reason = json_text::str_member(raw, "excluded_reason");
    bump(statuses, status);
    bump(lanes, lane);
    // Counted before the exclusion test, so `graded` can exceed the number of included rows that
    // the pass rate divides by.
    if (status == "graded") ++graded;
    if (status != "graded" || reason || lane == "substituted") {
      ++excluded;
      // A stated reason comes first, then a substituted lane, then the status. A graded row on a
      // substituted lane with reason "wrong-bank" is therefore counted under "wrong-bank" alone.
      bump(reasons, reason ? *reason : lane == "substituted" ? std::string("substituted") : status);
      continue;
    }
    ++included;
    if (r->pass) ++accepted;
    included_rows.push_back(*r);
    const auto usage = usage_of(raw);
    // The attempt still counts towards the pass rate and the median; just its tokens and cost are
    // unknown.
    if (!usage) {
      ++usage_missing;
      continue;
    }
    tokens.input = add_sat(tokens.input, usage->input);
    tokens.output = add_sat(tokens.output, usage->output);
    tokens.cache_read = add_sat(tokens.cache_read, usage->cache_read);
    tokens.cache_write = add_sat(tokens.cache_write, usage->cache_write);
    const Json* price = prices ? price_for(*prices, raw) : nullptr;
    if (price)
      dollars += cost_of(*usage, *price);
    else
      all_priced = false;
  }
  // One included row without usage or without a price makes the whole cost unmeasured, because a
  // partial sum would pass for the total.
  const bool measured = included > 0 && usage_missing == 0 && prices != nullptr && all_priced;
  // For the same reason the token sums fall back to zero when any included row lacks usage;
  // usage_missing tells this apart from a true zero.
  if (usage_missing > 0) tokens = Usage{};
  const auto ci = pass_rate_ci95(included, accepted);

  Json out = Json::object();
  out["attempts"] = rows.size();
  out["graded"] = graded;
  out["accepted"] = accepted;
  out["pass_rate"] = included == 0 ? 0.0 : round4(static_cast<double>(accepted) / static_cast<double>(included));
  out["pass_rate_ci95"] = Json::array({ci[0], ci[1]});
  out["median_wall_s"] = round4(median_sorted(cohort_durations(included_rows)).value_or(0.0));
  out["lane_status_counts"] = counts_json(lanes);
  out["status_counts"] = counts_json(statuses);
  out["excluded"] = Json{{"total", excluded}, {"by_reason", counts_json(reasons)}, {"usage_missing", usage_missing}};
  out["tokens"] = Json{{"input", tokens.input},
                       {"output", tokens.output},
                       {"cache_read", tokens.cache_read},
                       {"cache_write", tokens.cache_write}};
  Json cost = Json::object();
  cost["measured"] = measured;
  cost["dollars_total"] = measured ? Json(round4(dollars)) : Json();
  // Divides the spend of all included attempts, failed ones too, by the accepted ones. With none
  // accepted it is null, which cohort_text relies on to choose its wording.
  cost["dollars_per_accepted"] =
      measured && accepted > 0 ? Json(round4(dollars / static_cast<double>(accepted))) : Json();
  out["cost"] = std::move(cost);
  return out;
}

// The groups hold pointers into `rows`, which must stay in place until the scores are made. An
// empty experiment_id is a cohort of its own; a row without a usable one goes to "(no cohort)".
Json cohort_fold(const std::vector<Row>& rows, const Json* prices) {
  std::map<std::string, RowRefs> groups;
  for (const auto& r : rows)
    groups[json_text::str_member(r.raw, "experiment_id").value_or("(no cohort)")].push_back(&r);
  Json cohorts = Json::object();
  for (const auto& [name, group] : groups) cohorts[name] = cohort_score(group, prices);
  Json out = Json::object();
  out["cohorts"] = std::move(cohorts);
  return out;
}

// Expects the object cohort_fold returns, as `at` throws when a key is missing.
std::string cohort_text(const Json& cohorts) {
  using internal::json_of;
  std::string out;
  for (const auto& [name, c] : cohorts.at("cohorts").items()) {
    const Json& cost = c.at("cost");
    std::string cost_text = "cost unmeasured";
    // `measured` has to be checked first, since both dollar members are null when it is false. A
    // null per-accepted figure after that means nothing was accepted, so the total is printed
    // instead.
    if (cost.at("measured").get<bool>()) {
      const Json& per = cost.at("dollars_per_accepted");
      cost_text = per.is_number() ? fmt::format("${:.4f}/accepted", per.get<double>())
                                  : fmt::format("${:.4f} total (0 accepted)", cost.at("dollars_total").get<double>());
    }
    const Json& t = c.at("tokens");
    out += fmt::format(
        "  {}: attempts={} graded={} accepted={} rate={}% [{},{}] median={}s in={} out={} cache_r={} cache_w={} {}\n",
        name, json_of(c.at("attempts")), json_of(c.at("graded")), json_of(c.at("accepted")),
        internal::percent(c.at("pass_rate"), 1), internal::percent(c.at("pass_rate_ci95")[0], 1),
        internal::percent(c.at("pass_rate_ci95")[1], 1), json_of(c.at("median_wall_s")), json_of(t.at("input")),
        json_of(t.at("output")), json_of(t.at("cache_read")), json_of(t.at("cache_write")), cost_text);
  }
  return out;
}

}  // namespace jiv::evals_trend
