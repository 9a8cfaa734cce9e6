/*
 * Sums up execution runs of a time window per harness, provider and model, and renders the result
 * as a text table. view is the full path: window_end fixes the end of the window, build filters
 * the runs, gathers them into buckets and turns these into sorted JSON rows, and render prints
 * that JSON. Times are compared as local seconds of the system zone, so the window, the completion
 * times and the creation times must all pass through the same conversion. Whether a run linked to
 * a node shipped depends on the verdicts of scoreboard::classify, not on the run alone.
 */
#include "backlog/scoreboard/provider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <map>

#include <fmt/format.h>

#include "backlog/scoreboard/local_time.h"
#include "backlog/scoreboard/members.h"
#include "backlog/scoreboard/scoreboard.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "base/time_text/zone_time.h"

namespace jiv::scoreboard_provider {

namespace lt = scoreboard::local_time;
namespace mb = scoreboard::members;

// Half to even: round half to even of a * 100 / b in exact integer arithmetic (b > 0).
std::uint64_t pct_half_even(std::uint64_t a, std::uint64_t b) {
  // The product needs 128 bits because a * 100 can exceed 64. Ties go to the even number: 1 of 8
  // is 12.5 and gives 12, while 3 of 8 is 37.5 and gives 38.
  const unsigned __int128 num = static_cast<unsigned __int128>(a) * 100;
  auto q = static_cast<std::uint64_t>(num / b);
  const auto r = static_cast<std::uint64_t>(num % b);
  const unsigned __int128 twice = static_cast<unsigned __int128>(r) * 2;
  if (twice > b || (twice == b && q % 2 == 1)) ++q;
  return q;
}

std::string pad(std::string_view s, std::size_t width, bool left) {
  // Width is counted in bytes. A longer text is returned whole, so it pushes the later columns to
  // the right instead of losing characters.
  if (s.size() >= width) return std::string(s);
  const std::string fill(width - s.size(), ' ');
  return left ? std::string(s) + fill : fill + std::string(s);
}

namespace {

constexpr std::int64_t kBounceWindow = 14 * lt::kDay;

// A decimal text as a float: optional sign, digits with an optional point, an
// optional exponent; no white space, no hexadecimal form.
std::optional<double> decimal_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  // from_chars takes no leading plus, so one is removed here; a second one is refused on the next
  // line.
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || body.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars stops at the first character that does not fit, so "12abc" is caught by the end
  // check. "inf" and "nan" do pass here and are turned away by the finite test in num.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return v;
}

// A value that is a number, or a text that reads as a decimal number, finite
// and not negative (a negative zero counts).
std::optional<double> usable_amount(const Json* v) {
  // num would read true as 1, so booleans are excluded first: a flag is no amount.
  if (!v || v->is_boolean()) return std::nullopt;
  auto n = num(v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

double cents(double v) { return std::round(v * 100.0) / 100.0; }

std::string part_or(const Json& row, std::string_view key, std::string_view label) {
  auto t = mb::nonempty_text(row, key);
  return t ? std::string(*t) : std::string(label);
}

// A rate or average with nothing to divide by becomes null, so a reader can tell "unknown" from a
// true zero; render prints such a cell as n/a.
Json row_object(const Bucket& b, const std::set<std::string>& shared) {
  Json r = Json::object();
  r["harness"] = b.harness;
  r["provider"] = b.provider;
  r["model"] = b.model;
  r["runs"] = b.runs;
  r["shipped"] = b.shipped;
  r["delivered_nodes"] = static_cast<std::uint64_t>(b.delivered.size());
  std::uint64_t shared_n = 0;
  for (const auto& n : b.delivered) shared_n += shared.count(n);
  r["shared_nodes"] = shared_n;
  r["spend_usd"] = cents(b.spend);
  // The unrounded spend is divided and only the result is rounded: 10 dollars over 3 ships gives
  // 3.33. Without a usable cost on any run of the bucket the answer is null, not a free ship.
  r["cost_per_shipped_usd"] =
      b.shipped > 0 && b.cost_recorded ? Json(cents(b.spend / static_cast<double>(b.shipped))) : Json(nullptr);
  r["bounce_rate_pct"] = b.shipped_linked > 0 ? Json(pct_half_even(b.bounced, b.shipped_linked)) : Json(nullptr);
  r["shipped_linked"] = b.shipped_linked;
  auto median = percentile(b.iterations, 50);
  r["median_iterations"] = median ? Json(*median) : Json(nullptr);
  // Linked runs beyond the number of nodes count as retries: 5 linked runs over 3 nodes give 2.
  // The comparison keeps the unsigned subtraction from wrapping.
  r["retry_rows"] = b.linked_rows > b.nodes.size() ? b.linked_rows - b.nodes.size() : std::uint64_t{0};
  return r;
}

double float_or_zero(const Json& v, std::string_view key) {
  const Json* m = mb::at(v, key);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

std::int64_t int_or_zero(const Json& v, std::string_view key) { return mb::int64_of(mb::at(v, key)).value_or(0); }

std::string text_or_empty(const Json& v, std::string_view key) {
  auto t = mb::text(v, key);
  return t ? std::string(*t) : std::string();
}

// A whole value as an integer; any other in the shortest form that reads back.
std::string iterations_text(double v) {
  // The limit lies just under the largest signed 64-bit value, about 9.22e18, so the cast stays in
  // range.
  if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

// Works only from the JSON that build returns, so the member names here must match those written
// by build and row_object.
std::string render(const Json& answer) {
  const std::int64_t since = mb::int64_of(mb::at(answer, "since_days")).value_or(28);
  std::string out = fmt::format("jiv whoami scoreboard --by-provider (last {}d)\n", since);
  // The no_data answer has no coverage and its "rows" is the number 0, so it must leave before the
  // table is laid out.
  if (mb::text(answer, "state") == std::optional<std::string_view>("no_data"))
    return out + "\n  no terminal sessions in window.\n";
  const Json* cov = mb::at(answer, "coverage");
  // Values are printed as raw JSON, and a missing one reads as null.
  auto cov_text = [&](std::string_view key) {
    const Json* v = cov ? mb::at(*cov, key) : nullptr;
    return v ? v->dump() : std::string("null");
  };
  out += "\nCoverage\n  rows in window:      " + cov_text("rows") + " execution rows\n";
  for (const char* label : {"harness", "provider", "model"})
    out += "  " + pad(label, 19, true) + cov_text(std::string(label) + "_pct") + "%\n";
  out += "  attributed:          " + cov_text("attributed_pct") + "%\n";
  const Json* attributed = cov ? mb::at(*cov, "attributed_pct") : nullptr;
  const auto attributed_n = mb::int64_of(attributed);
  // The note also appears when the percentage is missing or not an integer, not just when it is
  // below 100.
  if (!attributed_n || *attributed_n < 100)
    out += "  ! rows below reflect " + cov_text("attributed_pct") +
           "% harness attribution - unattributed rows are a visible bucket, never dropped.\n";
  struct Col {
    const char* label;
    std::size_t width;
    bool left;
  };
  // The order and number of columns must match the cells array below, since the printing loop
  // indexes both by the same i up to the size of this one.
  static constexpr Col kCols[] = {{"harness", 12, true}, {"provider", 16, true}, {"model", 22, true},
                                  {"runs", 6, false},    {"ships", 7, false},    {"nodes", 7, false},
                                  {"shared", 8, false},  {"spend$", 10, false},  {"$/ship", 9, false},
                                  {"bounce%", 13, false}, {"med iter", 10, false}, {"retries", 9, false}};
  out += "\n  ";
  for (const Col& c : kCols) out += pad(c.label, c.width, c.left);
  out += "\n";
  // Holds the harness of the row above, so that a run of rows with one harness names it once. This
  // relies on build sorting rows of the same harness next to each other.
  std::string previous;
  const Json* rows = mb::at(answer, "rows");
  if (rows && rows->is_array())
    for (const Json& r : *rows) {
      const std::string harness = text_or_empty(r, "harness");
      const Json* per_ship = mb::at(r, "cost_per_shipped_usd");
      const Json* bounce = mb::at(r, "bounce_rate_pct");
      const Json* iters = mb::at(r, "median_iterations");
      const auto bounce_n = mb::int64_of(bounce);
      const std::string cells[] = {
          harness == previous ? std::string() : harness,
          text_or_empty(r, "provider"),
          text_or_empty(r, "model"),
          std::to_string(int_or_zero(r, "runs")),
          std::to_string(int_or_zero(r, "shipped")),
          std::to_string(int_or_zero(r, "delivered_nodes")),
          std::to_string(int_or_zero(r, "shared_nodes")),
          fmt::format("{:.2f}", float_or_zero(r, "spend_usd")),
          per_ship && per_ship->is_number() ? fmt::format("{:.2f}", per_ship->get<double>()) : std::string("n/a"),
          bounce_n ? fmt::format("{}% of {}", *bounce_n, int_or_zero(r, "shipped_linked")) : std::string("n/a"),
          iters && iters->is_number() ? iterations_text(iters->get<double>()) : std::string("n/a"),
          std::to_string(int_or_zero(r, "retry_rows"))};
      out += "  ";
      for (std::size_t i = 0; i < std::size(kCols); ++i) out += pad(cells[i], kCols[i].width, kCols[i].left);
      out += "\n";
      previous = harness;
    }
  return out;
}

}  // namespace

namespace {

// Tries the strictest form first. A text with an offset is an instant and is moved into the zone:
// 10:00:00Z becomes 12:00:00 where the offset is 7200. A text without one is taken as local
// already, and a bare date means its midnight.
std::optional<std::int64_t> parse_local_in(std::string_view text, const zone_time::Zone& zone) {
  std::string s(text);
  // The search resumes six characters on, just past the inserted "+00:00".
  for (std::size_t at = s.find('Z'); at != std::string::npos; at = s.find('Z', at + 6)) s.replace(at, 1, "+00:00");
  if (auto r = lt::read_rfc3339(s)) {
    // The offset can be read without a test because read_rfc3339 fails when there is none.
    const std::int64_t instant = r->local - *r->offset;
    return lt::to_local(instant, zone);
  }
  if (auto local = lt::read_naive_datetime(s)) return local;
  return lt::read_date(s);
}

}  // namespace

// Looks the zone up on each call; build uses parse_local_in with one zone instead.
std::optional<std::int64_t> parse_local(std::string_view text) { return parse_local_in(text, lt::system_zone()); }

// Takes the nearest rank and never averages. The values are a copy because they get sorted.
std::optional<double> percentile(std::vector<double> values, unsigned p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const unsigned __int128 scaled = static_cast<unsigned __int128>(n) * p;
  // Rounds n * p / 100 up: 4 values at p 50 give (200 + 99) / 100 = 2, the lower of the two middle
  // values. The clamp below turns rank 0, as for p 0, into the first value.
  auto rank = static_cast<std::size_t>((scaled + 99) / 100);
  rank = std::clamp<std::size_t>(rank, 1, n);
  return values[rank - 1];
}

std::optional<double> num(const Json* value) {
  if (!value) return std::nullopt;
  std::optional<double> v;
  if (value->is_boolean())
    v = value->get<bool>() ? 1.0 : 0.0;
  else if (value->is_number())
    v = value->get<double>();
  else if (value->is_string())
    v = decimal_text(value->get_ref<const std::string&>());
  // Stops infinities and NaN from texts, which would otherwise spoil the sums and the sorting in
  // percentile.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The window runs from end minus since_days to end, both included. Runs are picked first, then
// judged and counted, and only then turned into rows, because shared nodes are known only once all
// runs are counted.
Result<Json, std::string> build(const Json& rows, const Json& entries, std::int64_t since_days, std::int64_t end) {
  auto span = lt::checked_mul(since_days, lt::kDay);
  std::int64_t start = 0;
  // The tests run in order, so span is read only when the multiplication fitted and start is
  // tested only when the subtraction did.
  if (!span || __builtin_sub_overflow(end, *span, &start) || !lt::placeable(start))
    return Err(fmt::format("since_days {} reaches outside the supported calendar", since_days));
  // The zone is read once for the whole request.
  const zone_time::Zone zone = lt::system_zone();
  // Hides the function of the same name, so that every time in this request is read in the one
  // zone.
  auto parse_local = [&](std::string_view text) { return parse_local_in(text, zone); };
  // Points into rows instead of copying, so rows must stay alive and unchanged until the counting
  // ends.
  std::vector<std::pair<const Json*, std::int64_t>> in_window;
  if (rows.is_array())
    for (const Json& r : rows) {
      if (mb::text(r, "type") != std::optional<std::string_view>("execution")) continue;
      auto completed = mb::text(r, "completed");
      auto c = completed ? parse_local(*completed) : std::nullopt;
      // A run with a missing or unreadable completion time is left out, as it cannot be placed in
      // the window.
      if (!c || *c < start || *c > end) continue;
      in_window.emplace_back(&r, *c);
    }
  if (in_window.empty()) {
    Json out = Json::object();
    out["state"] = "no_data";
    out["since_days"] = since_days;
    out["rows"] = 0;
    return out;
  }

  Json request = Json::object();
  request["entries"] = entries.is_array() ? entries : Json::array();
  // classify gets all rows, not just those in the window, so its verdicts can rest on runs that
  // are not counted here.
  request["rows"] = rows.is_array() ? rows : Json::array();
  const Json classified = scoreboard::classify(request);
  // Points into classified, which has to outlive the loop over the runs.
  const Json* by_node = mb::at(classified, "by_node");
  const Json empty = Json::object();
  if (!by_node || !by_node->is_object()) by_node = &empty;

  // Tells whether the entries record reverts at all. A "reverted" member counts even when false,
  // while caused_by counts unless it is null or false. If this stays false, shipped_linked stays 0
  // and the bounce rate is null instead of a misleading 0%.
  bool revert_aware = false;
  std::map<std::string, const Json*> by_id;
  std::map<std::string, std::vector<const Json*>> followups;
  if (entries.is_array())
    for (const Json& e : entries) {
      if (mb::has(e, "reverted")) revert_aware = true;
      if (const Json* c = mb::at(e, "caused_by"); c && !c->is_null() && !(c->is_boolean() && !c->get<bool>()))
        revert_aware = true;
      auto id = mb::text(e, "id");
      if (!id) continue;
      // When two entries have the same id, the later one replaces the earlier.
      by_id[std::string(*id)] = &e;
      if (auto cause = mb::nonempty_text(e, "caused_by")) followups[std::string(*cause)].push_back(&e);
    }

  std::vector<Bucket> buckets;
  // Maps to an index, not a pointer, because buckets may move its elements when it grows.
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> bucket_of;
  std::map<std::string, std::set<std::size_t>> keys_of_node;
  std::uint64_t harness_n = 0, provider_n = 0, model_n = 0, attributed_n = 0;
  for (const auto& [r, completed] : in_window) {
    const bool h = mb::nonempty_text(*r, "harness").has_value(), p = mb::nonempty_text(*r, "provider").has_value(),
               m = mb::nonempty_text(*r, "model").has_value();
    harness_n += h, provider_n += p, model_n += m, attributed_n += h && p && m;
    auto key = std::make_tuple(part_or(*r, "harness", "unattributed"), part_or(*r, "provider", "unrecorded"),
                               part_or(*r, "model", "unknown"));
    // The size before the push is the index of the new bucket; for a known key emplace changes
    // nothing and returns the index already stored.
    auto [slot, fresh] = bucket_of.emplace(key, buckets.size());
    if (fresh) {
      Bucket b;
      std::tie(b.harness, b.provider, b.model) = key;
      buckets.push_back(std::move(b));
    }
    // Taken after the push, which could have invalidated an earlier reference.
    Bucket& b = buckets[slot->second];
    ++b.runs;
    const std::string reason = std::string(mb::text(*r, "termination_reason").value_or(""));
    bool candidate = false;
    // This reason marks a possible ship only when the run also names a pull request; other reasons
    // are left to is_ship_terminal.
    if (reason == "reconcile-backstop") {
      const Json* pr = mb::at(*r, "pr_number");
      candidate = pr && !pr->is_null();
    } else {
      candidate = scoreboard::is_ship_terminal(reason);
    }
    const auto node = mb::nonempty_text(*r, "graph_node_id");
    bool ships = false;
    if (candidate) {
      // A run linked to a node ships only if classify found that node delivered. A run without a
      // node has no verdict, so its reason alone decides.
      if (node) {
        const Json* verdict = mb::at(*by_node, *node);
        ships = verdict && mb::is_true(mb::at(*verdict, "delivered"));
      } else {
        ships = true;
      }
    }
    if (ships) ++b.shipped;
    b.spend += num(mb::at(*r, "cost_usd")).value_or(0.0);
    // Kept apart from the sum, since a spend of 0 can mean either recorded zero costs or none
    // recorded.
    if (usable_amount(mb::at(*r, "cost_usd"))) b.cost_recorded = true;
    if (node) {
      b.nodes.insert(std::string(*node));
      ++b.linked_rows;
    }
    // Runs and spend are counted for every run in the window; from here on only ships count, so
    // the median covers the iterations of shipped runs.
    if (!ships) continue;
    if (auto it = usable_amount(mb::at(*r, "iterations"))) b.iterations.push_back(*it);
    if (node) {
      b.delivered.insert(std::string(*node));
      keys_of_node[std::string(*node)].insert(slot->second);
    }
    const auto node_text = mb::text(*r, "graph_node_id");
    // A ship enters the bounce rate only if its node has an entry, since otherwise nothing could
    // show a revert.
    if (!revert_aware || !node_text || by_id.empty()) continue;
    auto entry = by_id.find(std::string(*node_text));
    if (entry == by_id.end()) continue;
    ++b.shipped_linked;
    bool bounced = mb::is_true(mb::at(*entry->second, "reverted"));
    if (!bounced)
      if (auto f = followups.find(entry->first); f != followups.end())
        for (const Json* follow : f->second) {
          auto created = mb::text(*follow, "created_at");
          auto c = created ? parse_local(*created) : std::nullopt;
          // A follow-up counts as a bounce from the moment of completion up to exactly 14 days
          // later; one created before it does not. A missing or unreadable creation time counts as
          // a bounce too.
          if (!c || (*c >= completed && *c - completed <= kBounceWindow)) {
            bounced = true;
            break;
          }
        }
    if (bounced) ++b.bounced;
  }

  std::set<std::string> shared;
  // A node delivered from two or more buckets is shared. It is in the delivered count of each of
  // them, so adding up that column would count it more than once.
  for (const auto& [node, keys] : keys_of_node)
    if (keys.size() >= 2) shared.insert(node);
  std::vector<Json> row_objects;
  for (const Bucket& b : buckets) row_objects.push_back(row_object(b, shared));
  // Sorts by harness with "unattributed" last, then by falling spend, then by model and provider.
  // Spend is compared as rounded to cents, so rows that show the same amount fall through to the
  // names.
  std::stable_sort(row_objects.begin(), row_objects.end(), [](const Json& a, const Json& b) {
    const std::string ha = text_or_empty(a, "harness"), hb = text_or_empty(b, "harness");
    const bool ua = ha == "unattributed", ub = hb == "unattributed";
    if (ua != ub) return ub;
    if (ha != hb) return ha < hb;
    // The operands are swapped to put the larger spend first. strong_order gives doubles a total
    // order, which the sort needs from its comparison.
    const auto spend = std::strong_order(float_or_zero(b, "spend_usd"), float_or_zero(a, "spend_usd"));
    if (spend != 0) return spend < 0;
    const std::string ma = text_or_empty(a, "model"), mb_ = text_or_empty(b, "model");
    if (ma != mb_) return ma < mb_;
    return text_or_empty(a, "provider") < text_or_empty(b, "provider");
  });

  // Cannot be zero, because an empty window has returned already; pct_half_even depends on that.
  const auto n = static_cast<std::uint64_t>(in_window.size());
  Json coverage = Json::object();
  coverage["rows"] = n;
  coverage["harness_pct"] = pct_half_even(harness_n, n);
  coverage["provider_pct"] = pct_half_even(provider_n, n);
  coverage["model_pct"] = pct_half_even(model_n, n);
  // Needs all three names on the same run, so it can be lower than each of the percentages above.
  coverage["attributed_pct"] = pct_half_even(attributed_n, n);
  Json out = Json::object();
  out["state"] = "ok";
  out["since_days"] = since_days;
  out["coverage"] = std::move(coverage);
  Json list = Json::array();
  for (auto& r : row_objects) list.push_back(std::move(r));
  out["rows"] = std::move(list);
  return out;
}

Result<std::int64_t, std::string> window_end(const Json& request) {
  // A "now" that is not text counts as missing and the clock is used, but a text that cannot be
  // read is an error.
  if (auto now = mb::text(request, "now")) {
    auto parsed = parse_local(*now);
    if (!parsed) return Err("unparseable now " + text::debug_quoted(*now));
    return *parsed;
  }
  const auto instant = std::chrono::floor<std::chrono::seconds>(time_text::now().time_since_epoch()).count();
  // The clock gives an instant, while completion times are compared as local seconds, so it is
  // converted first.
  auto local = lt::to_local(instant, lt::system_zone());
  if (!local) return Err(std::string("the clock reads outside the supported calendar"));
  return *local;
}

Result<Json, std::string> view(const Json& request) {
  const std::int64_t since_days = mb::int64_of(mb::at(request, "since_days")).value_or(28);
  auto end_read = window_end(request);
  if (!end_read) return Err(end_read.error());
  const std::int64_t end = *end_read;
  // Stands in for a missing member, so that build can take references without copying the lists.
  const Json none = Json::array();
  const Json* rows = mb::at(request, "rows");
  const Json* entries = mb::at(request, "entries");
  auto built = build(rows ? *rows : none, entries ? *entries : none, since_days, end);
  if (!built) return Err(built.error());
  // Must come before the move below, which empties the value that render reads.
  std::string text = render(*built);
  Json answer = Json::object();
  answer["view"] = std::move(*built);
  answer["text"] = std::move(text);
  return answer;
}

}  // namespace jiv::scoreboard_provider
