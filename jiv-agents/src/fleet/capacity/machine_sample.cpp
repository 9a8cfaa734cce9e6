/*
 * Finds the newest machine_sample envelope of a journal and turns it into a one-line reading, a
 * refusal entry and a budget of live agents. newest chooses between the event store and the plain
 * file; both routes end in newest_row, which walks lines from the last and has sample_of parse
 * them. The resulting id and data go to footer_line, which puts placeholder words or defaults
 * where figures are missing and passes cores, memory and sessions on to machine_load::budget.
 * refusal_sample looks up the sample itself and adds the load of the moment. Nothing is kept
 * between calls, and the caller supplies the time.
 */
#include "fleet/capacity/machine_sample.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/schema.h"
#include "os/machine/machine.h"
#include "os/safe_read/safe_read.h"

namespace jiv::machine_sample {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A plain journal is read backwards in windows of this size: the usual sample
// sits in the last one, and a journal of gigabytes never sits in memory whole.
constexpr std::uint64_t kWindow = std::uint64_t{8} << 20;

// The pointer leads into data and is good only while data lives unchanged. Data that is no object,
// such as null, gives nullptr, so callers need not test for it; a key holding JSON null gives a
// pointer to that null.
const Json* member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<double> number(const Json& data, const char* key) {
  auto* v = member(data, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The sample of one envelope line, when it is one.
std::optional<Newest> sample_of(std::string_view line) {
  // Lines that cannot name the type are passed over unparsed (an escaped
  // name could still spell it, so those are parsed).
  if (line.find("machine_sample") == std::string_view::npos && line.find('\\') == std::string_view::npos)
    return std::nullopt;
  // A torn or malformed line counts as no sample, so the walk goes on to the line before it.
  auto v = json_text::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto type = v->find("type");
  // The text filter above lets through names such as machine_sample_x; this exact comparison stops
  // them.
  if (type == v->end() || !type->is_string() || type->get_ref<const std::string&>() != "machine_sample")
    return std::nullopt;
  auto d = v->find("data");
  Json data = d == v->end() ? Json(nullptr) : std::move(*d);
  // The envelope's time overwrites a _ts already in the data; without a text ts the stored one
  // stays. Data that is no object is left alone, since it cannot take a key.
  if (auto ts = v->find("ts"); data.is_object() && ts != v->end() && ts->is_string()) data["_ts"] = *ts;
  std::string id;
  if (auto* sid = member(data, "sample_id"); sid && sid->is_string()) id = sid->get<std::string>();
  return Newest{std::move(id), std::move(data)};
}

// The plain file, newest window first; each window's partial first line is
// joined to the window before it.
std::optional<Newest> newest_in_file(const fs::path& journal) {
  std::error_code ec;
  // The size is taken once, so lines appended during the scan are not seen.
  const std::uint64_t size = fs::file_size(journal, ec);
  if (ec) return std::nullopt;
  std::string carry;
  for (std::uint64_t end = size;;) {
    // A file of 20 MiB is read as 12 to 20, then 4 to 12, then 0 to 4.
    const std::uint64_t start = end > kWindow ? end - kWindow : 0;
    auto bytes = safe_read::read_regular_span(journal, start, static_cast<std::size_t>(end - start));
    if (!bytes) return std::nullopt;
    std::string text = std::move(*bytes);
    text += carry;
    // Only at the start of the file is the first line known to be whole, so only here is the text
    // walked without skipping it.
    if (start == 0) return newest_row(text);
    const auto nl = text.find('\n');
    // No newline means the window lies inside one long line, so all of it is carried to the window
    // before.
    if (nl == std::string::npos) {
      carry = std::move(text);
    } else {
      if (auto found = newest_row(std::string_view(text).substr(nl + 1))) return found;
      // Even a line that begins exactly at the window's edge is carried, because only the bytes
      // before the window can show that it is whole.
      carry = text.substr(0, nl + 1);
    }
    end = start;
  }
}

// The parsed flag tells a true age of 0 from an unreadable time. A time later than now gives 0,
// not a negative age.
std::int64_t secs_since(const std::string& ts, std::chrono::system_clock::time_point now, bool& parsed) {
  parsed = false;
  auto at = time_text::parse_rfc3339(ts);
  if (!at) return 0;
  parsed = true;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  return secs < 0 ? 0 : secs;
}

// Only non-negative integers count; 3.0 and -1 both read as unmeasured.
std::string count(const Json& data, const char* key) {
  auto* v = member(data, key);
  if (!v) return "unmeasured";
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::to_string(v->get<std::int64_t>());
  return "unmeasured";
}

std::int64_t footer_age(const Json& data, std::chrono::system_clock::time_point now) {
  if (auto* ts = member(data, "_ts"); ts && ts->is_string()) {
    bool parsed = false;
    auto secs = secs_since(ts->get<std::string>(), now, parsed);
    if (parsed) return secs;
  }
  // The writer's own age figure stands in when the event time is missing.
  if (auto* a = member(data, "age_s"); a && a->is_number_integer() && !a->is_number_unsigned())
    return a->get<std::int64_t>();
  // An unsigned value also answers true to is_number_integer, hence the two branches. The bound
  // keeps the cast from overflowing: 18446744073709551615 falls through to 0, while a negative
  // figure is returned as it is by the branch above.
  if (auto* a = member(data, "age_s"); a && a->is_number_unsigned() && a->get<std::uint64_t>() <= INT64_MAX)
    return static_cast<std::int64_t>(a->get<std::uint64_t>());
  return 0;
}

}  // namespace

std::optional<Newest> newest_row(std::string_view text) {
  while (!text.empty()) {
    // Text ending in a newline yields an empty line first, which sample_of passes over. Newest
    // means last by position; the times are not compared.
    auto nl = text.rfind('\n', text.size() - 1);
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto s = sample_of(line)) return s;
  }
  return std::nullopt;
}

std::optional<Newest> newest(const fs::path& journal) {
  std::error_code ec;
  auto store = event_store::try_store_path(event_store::live_journal(journal));
  if (store && fs::is_regular_file(*store, ec)) {
    // The emitter keeps envelopes in the store: its newest sample row, then
    // the live tail's lines it has not imported yet, which are newer.
    event_store::EventQuery q;
    q.types = {"machine_sample"};
    q.include_rejected = true;
    q.newest_first = true;
    q.limit = 1;
    // A store that answers without a sample ends the search with none; only a failed query falls
    // through to the file.
    if (auto text = event_store::journal_text_checked(journal, q)) return newest_row(*text);
  }
  return newest_in_file(journal);
}

std::string display(const Json* value, int decimals) {
  if (!value || !value->is_number()) return "unmeasured";
  // Fixed notation, so 7.26 with one decimal gives 7.3, and 1.25, an exact half in binary, goes to
  // the even digit, 1.2.
  return fmt::format("{:.{}f}", value->get<double>(), decimals);
}

std::string percent(const Json* value) {
  if (!value || !value->is_number()) return "unmeasured";
  return fmt::format("{:.0f}", value->get<double>() * 100);
}

// The full stops are not counted, so "1.2.3-beta" gives "1.2.3" and "M2048" gives an empty string;
// the result need not be a number.
std::string number_prefix(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  return std::string(text.substr(0, n));
}

std::string footer_line(const Newest& sample, std::chrono::system_clock::time_point now) {
  const Json& data = sample.second;
  auto* verdict = member(data, "verdict");
  auto load = number(data, "load_15m"), cores = number(data, "cores");
  std::string per_core = load && cores ? fmt::format("{:.1f}", *load / *cores) : std::string("unmeasured");
  // The arguments below must keep the order of the placeholders.
  std::string line = fmt::format(
      "{}% busy ({}% sys) of {} cores against band {}% -> {} \u00b7 load_15m {} ({} per core, band {}) \u00b7 {} "
      "runnable of {} processes \u00b7 {} zombies \u00b7 compressor {} GB \u00b7 swap {} of {} GB \u00b7 sampled {}s "
      "ago",
      percent(member(data, "busy_fraction")), percent(member(data, "sys_fraction")), display(member(data, "cores"), 0),
      percent(member(data, "busy_band")),
      verdict && verdict->is_string() ? verdict->get<std::string>() : std::string("unreadable"),
      display(member(data, "load_15m"), 1), per_core, display(member(data, "load_band_per_core"), 0),
      count(data, "runnable"), count(data, "processes"), count(data, "zombies"),
      display(member(data, "compressor_gb"), 1), display(member(data, "swap_used_gb"), 1),
      display(member(data, "swap_total_gb"), 1), footer_age(data, now));
  // Absent cores or memory are passed on as absent, so the budget applies its own defaults while
  // the line says unmeasured.
  auto b = machine_load::budget(cores, number(data, "total_mem_gb"), member(data, "sessions"));
  line +=
      fmt::format(" \u00b7 budget max_live {} ({} leads + {} workers; {})", b.max_live, b.leads, b.workers, b.basis);
  return line;
}

Json refusal_sample(const fs::path& journal, std::chrono::system_clock::time_point now) {
  Json out = Json::object();
  if (auto sample = newest(journal)) {
    const Json& data = sample->second;
    out["id"] = sample->first;
    // Stays 0 when _ts is missing or unreadable; unlike footer_age, it does not turn to age_s.
    std::int64_t age = 0;
    if (auto* ts = member(data, "_ts"); ts && ts->is_string()) {
      bool parsed = false;
      age = secs_since(ts->get<std::string>(), now, parsed);
    }
    out["age_s"] = age;
    // Absent figures are written as null, so a found sample gives the same keys in the same order.
    for (const char* k : {"verdict", "busy_fraction", "load_15m", "compressor_gb", "swap_used_gb"}) {
      auto* v = member(data, k);
      out[k] = v ? *v : Json(nullptr);
    }
  } else {
    out["id"] = nullptr;
    out["reason"] = "no machine_sample row yet";
  }
  Json load = nullptr;
  // Read at this moment, with or without a sample. JSON has no infinity or NaN, so such a load
  // stays null.
  if (auto l = machine::read_loadavg(); l && std::isfinite(l->load_1m)) load = l->load_1m;
  out["load_1m_now"] = std::move(load);
  return out;
}

}  // namespace jiv::machine_sample

namespace jiv::machine_load {

std::optional<double> percentile75(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  // A NaN compares equal to everything, so it stays where it stands.
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  auto n = values.size();
  // Four values give ceil(3) - 1 = 2, the third smallest; one value gives index 0. The empty case
  // has returned already, so the subtraction cannot wrap.
  auto idx = static_cast<std::size_t>(std::ceil(0.75 * static_cast<double>(n))) - 1;
  return values[idx];
}

LoadBudget budget(std::optional<double> cores, std::optional<double> total_mem_gb, const json_text::Json* sessions) {
  std::vector<double> rss, cpu;
  if (sessions && sessions->is_array())
    for (const auto& s : *sessions) {
      if (!s.is_object()) continue;
      auto r = s.find("rss_mb"), c = s.find("cpu_pct");
      // A session counts only with both figures, which keeps the two lists equally long, so the
      // size check on rss covers cpu too.
      if (r == s.end() || c == s.end() || !r->is_number() || !c->is_number()) continue;
      rss.push_back(r->get<double>());
      cpu.push_back(c->get<double>());
    }
  LoadBudget b;
  double mem_each = 2.4, cpu_each = 0.5;
  b.basis = "band default";
  // Fewer than three sessions say too little about what one costs.
  if (rss.size() >= 3) {
    b.basis = "measured p75";
    // Megabytes become gigabytes here, while cpu_pct is used unscaled as cores per session: 8
    // cores at 0.5 allow 16.
    mem_each = *percentile75(std::move(rss)) / 1024;
    cpu_each = *percentile75(std::move(cpu));
  }
  // With both defaults memory allows (32 - 8) / 2.4 = 10 and the CPU 8 / 0.5 = 16, so the budget
  // is 10.
  double c = cores.value_or(8), mem = total_mem_gb.value_or(32);
  // A quarter of the memory, at least 8 GB, stays for everything else.
  double mem_cap = std::floor((mem - std::max(0.25 * mem, 8.0)) / mem_each);
  double cpu_cap = std::floor(c / cpu_each);
  // Zero divided by a zero cost is NaN, which std::min cannot order, so the other cap then decides
  // alone.
  double cap = std::isnan(mem_cap) ? cpu_cap : std::isnan(cpu_cap) ? mem_cap : std::min(mem_cap, cpu_cap);
  if (std::isnan(cap) || cap < 1) cap = 1;
  // A zero cost can make the cap infinite, and converting a double outside the target's range is
  // undefined, so it is clamped before the cast.
  b.max_live = cap >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(cap);
  auto leads = static_cast<std::uint32_t>(std::llround(static_cast<double>(b.max_live) / 5));
  // A fifth, rounded, with a floor of one: 16 gives 3 leads and 13 workers, 1 gives 1 and 0. Leads
  // never exceed max_live, which is at least 1, so the subtraction below cannot wrap.
  b.leads = std::max<std::uint32_t>(leads, 1);
  b.workers = b.max_live - b.leads;
  return b;
}

}  // namespace jiv::machine_load
