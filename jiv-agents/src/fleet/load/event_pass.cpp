#include <algorithm>
#include <charconv>
#include <string>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "fleet/load/fleet_load.h"
#include "fleet/load/internal/line_set.h"
#include "fleet/load/internal/line_stamp.h"
#include "fleet/load/internal/members.h"
#include "fleet/load/internal/reading_match.h"
#include "journal/event_store/journal_text.h"

namespace jiv::fleet_load {

namespace {

namespace fs = std::filesystem;
using internal::number_at;
using internal::text_at;

constexpr const char* kReadingPattern =
    R"(machine (\d+(?:\.\d+)?)% (?:of|crosses) band (\d+(?:\.\d+)?)% \((\d+(?:\.\d+)?) of (\d+(?:\.\d+)?) cores\) -> (\w+); load_15m (\d+(?:\.\d+)?|unavailable), (\d+|None) runnable of (\d+|None) processes)";

std::optional<double> to_f64(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  const auto* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// A number member as the whole document reads it: an integer without a
// fraction or exponent is held as an integer first (so "-0" is 0), any other
// number as the double nearest its text.
std::optional<double> raw_number(std::string_view raw) {
  if (raw.empty() || !(raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9'))) return std::nullopt;
  const char* end = raw.data() + raw.size();
  if (raw.find_first_of(".eE") != std::string_view::npos) return to_f64(raw);
  if (raw.front() == '-') {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(raw.data(), end, v);
    if (ec != std::errc() || p != end) return std::nullopt;
    return static_cast<double>(v);
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return static_cast<double>(v);
}

// The `data` members of a line read whole.
struct TreeData {
  const Json& data;
  std::optional<std::string> text(const char* key) const { return text_at(data, key); }
  std::optional<double> number(const char* key) const { return number_at(data, key); }
  /// A text member as a view into the tree.
  std::optional<std::string_view> view(const char* key, std::string&) const {
    const Json* v = internal::member(data, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
  }
  /// Whether member `key` is an array; `f` is called with each of its elements.
  template <class F>
  bool each(const char* key, F&& f) const {
    const Json* v = internal::member(data, key);
    if (!v || !v->is_array()) return false;
    for (const Json& e : *v) f(TreeData{e});
    return true;
  }
};

std::optional<std::string_view> view_of(const json_text::PlainDoc::Node* node, std::string& decoded) {
  if (!node) return std::nullopt;
  if (!node->escaped) return node->raw;
  decoded = json_text::PlainDoc::text_of(*node);
  return std::string_view(decoded);
}

// The `data` members of a line read in one pass over its text, no tree built.
struct PlainData {
  const json_text::PlainDoc& doc;
  std::optional<std::size_t> at;  ///< the `data` node; none when the line has none
  std::optional<std::string> text(const char* key) const {
    if (!at) return std::nullopt;
    const auto* node = doc.string_member(*at, key);
    if (!node) return std::nullopt;
    return json_text::PlainDoc::text_of(*node);
  }
  /// A text member as a view into the line, or into `decoded` when it holds an escape.
  std::optional<std::string_view> view(const char* key, std::string& decoded) const {
    if (!at) return std::nullopt;
    return view_of(doc.string_member(*at, key), decoded);
  }
  std::optional<double> number(const char* key) const {
    if (!at) return std::nullopt;
    const auto j = doc.member(*at, key);
    if (!j || doc.node(*j).kind != json_text::PlainDoc::Node::Other) return std::nullopt;
    return raw_number(doc.node(*j).raw);
  }
  template <class F>
  bool each(const char* key, F&& f) const {
    if (!at) return false;
    const auto j = doc.member(*at, key);
    if (!j || doc.node(*j).kind != json_text::PlainDoc::Node::Array) return false;
    for (std::size_t i = doc.first_child(*j); i < doc.node(*j).end; i = doc.node(i).end) f(PlainData{doc, i});
    return true;
  }
};

using Stamp = internal::LineStamp;

// The time of a line with a type (`type`, else `kind`), or none (counted) when its `ts` is no time.
std::optional<Stamp> stamp_of(bool typed, std::optional<std::string_view> ts_text, EventPass& pass) {
  auto at = ts_text ? internal::line_stamp(*ts_text) : std::nullopt;
  if (!at) {
    if (typed) ++pass.skipped_no_ts;
    return std::nullopt;
  }
  if (!typed) return std::nullopt;
  return at;
}

// Every type but the machine sample, which keeps parts of its tree.
template <class Data>
void take_event(std::string_view type, Stamp&& at, const Data& data, EventPass& pass) {
  std::string& ts = at.ts;
  const std::int64_t ts_ms = at.ts_ms;
  if (type == "spawn_gate_refused") {
    pass.refusals_cov.note(ts);
    pass.refusals.push_back(Point{std::move(ts), ts_ms, 1.0});
  } else if (type == "control_plane_tick") {
    std::string arm_text, detail_text, skip_text;
    if (data.view("arm", arm_text) != std::optional<std::string_view>("machine_watch")) return;
    pass.readings_cov.note(ts);
    const std::string_view detail = data.view("detail", detail_text).value_or("");
    if (auto reading = parse_reading(detail, std::move(ts), ts_ms)) {
      pass.readings.push_back(std::move(*reading));
    } else if (data.view("skip_reason", skip_text) == std::optional<std::string_view>("machine_unreadable")) {
      ++pass.no_reading;
    } else if (detail.find("band") != std::string::npos) {
      ++pass.unrecognized;
    } else {
      ++pass.no_reading;
    }
  } else if (type == "lead_checkin") {
    if (auto live = data.number("live_workers")) {
      pass.live_cov.note(ts);
      pass.live.push_back(Point{std::move(ts), ts_ms, *live});
    }
  }
}

// The sample's holders and costs go on the pass's lists, which a pass of many
// samples grows far less often than it would two lists for each.
template <class Data>
const SamplePoint& sample_of(std::string ts, std::int64_t ts_ms, const Data& data, EventPass& pass) {
  SamplePoint s;
  s.ts = std::move(ts);
  s.ts_ms = ts_ms;
  s.leads = data.number("leads");
  s.workers = data.number("workers");
  s.holders_at = pass.holders.size();
  data.each("top_rss", [&](const Data& e) {
    if (auto name = e.text("name"))
      pass.holders.push_back(RssHolder{std::move(*name), e.number("rss_mb").value_or(0.0), e.text("session_id")});
  });
  s.holders_n = pass.holders.size() - s.holders_at;
  s.costs_at = pass.costs.size();
  s.has_sessions = data.each("sessions", [&](const Data& e) {
    pass.costs.push_back(SessionCost{e.text("stage").value_or("unstaged"), e.number("rss_mb").value_or(0.0),
                                     e.number("cpu_pct").value_or(0.0)});
  });
  s.costs_n = pass.costs.size() - s.costs_at;
  return pass.samples.emplace_back(std::move(s));
}

template <class Data>
void take_sample(Stamp&& at, const Data& data, EventPass& pass) {
  const auto compressor = data.number("compressor_gb");
  const auto swap = data.number("swap_used_gb");
  if (compressor && swap) {
    pass.memory_cov.note(at.ts);
    pass.memory.push_back(MemoryPoint{at.ts, at.ts_ms, *compressor, *swap});
  }
  sample_of(std::move(at.ts), at.ts_ms, data, pass);
}

template <class Data>
void take_typed(std::string_view type, Stamp&& at, const Data& data, EventPass& pass) {
  if (type == "machine_sample")
    take_sample(std::move(at), data, pass);
  else
    take_event(type, std::move(at), data, pass);
}

void take_tree(std::string_view line, EventPass& pass) {
  auto row = json_text::parse(line);
  if (!row) return;
  auto type = text_at(*row, "type");
  if (!type) type = text_at(*row, "kind");
  const auto ts = text_at(*row, "ts");
  auto at = stamp_of(type.has_value(), ts ? std::optional<std::string_view>(*ts) : std::nullopt, pass);
  if (!at) return;
  const Json null_data = nullptr;
  const Json* data = internal::member(*row, "data");
  take_typed(*type, std::move(*at), TreeData{data ? *data : null_data}, pass);
}

// A line of the plain shape is read in one pass over its text, without
// building its tree; any other line is read whole.
void take_line(std::string_view line, bool known_utf8, internal::LineSet& seen, json_text::PlainDoc& doc,
               EventPass& pass) {
  if (!seen.insert(line)) return;
  if (!doc.read(line, known_utf8)) return take_tree(line, pass);
  constexpr std::size_t root = json_text::PlainDoc::kRoot;
  std::string type_text, ts_text;
  auto type = view_of(doc.string_member(root, "type"), type_text);
  if (!type) type = view_of(doc.string_member(root, "kind"), type_text);
  auto at = stamp_of(type.has_value(), view_of(doc.string_member(root, "ts"), ts_text), pass);
  if (!at) return;
  take_typed(*type, std::move(*at), PlainData{doc, doc.member(root, "data")}, pass);
}

}  // namespace

const regex::Regex& reading_re() {
  static const regex::Regex re = *regex::Regex::compile(kReadingPattern);
  return re;
}

const SamplePoint& add_sample(EventPass& pass, std::string ts, std::int64_t ts_ms, const Json& data) {
  return sample_of(std::move(ts), ts_ms, TreeData{data}, pass);
}

std::span<const RssHolder> holders_of(const EventPass& pass, const SamplePoint& s) {
  return std::span<const RssHolder>(pass.holders).subspan(s.holders_at, s.holders_n);
}

std::span<const SessionCost> costs_of(const EventPass& pass, const SamplePoint& s) {
  return std::span<const SessionCost>(pass.costs).subspan(s.costs_at, s.costs_n);
}

std::optional<internal::ReadingGroups> reading_groups(std::string_view detail) {
  if (internal::all_ascii(detail)) return internal::match_reading_ascii(detail);
  // Beyond ASCII the pattern's `\d` and `\w` take in more than digits and
  // letters, and bad UTF-8 matches nothing: the regex answers.
  auto found = reading_re().find(detail);
  if (!found || !*found) return std::nullopt;
  const auto& m = **found;
  internal::ReadingGroups g;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const auto group = m.group(i + 1);
    if (!group) return std::nullopt;
    g[i] = *group;
  }
  return g;
}

std::optional<Reading> parse_reading(std::string_view detail, const std::string& ts, std::int64_t ts_ms) {
  return parse_reading(detail, std::string(ts), ts_ms);
}

std::optional<Reading> parse_reading(std::string_view detail, std::string&& ts, std::int64_t ts_ms) {
  const auto g = reading_groups(detail);
  if (!g) return std::nullopt;
  const auto busy = to_f64((*g)[0]);
  const auto band = to_f64((*g)[1]);
  const auto cores = to_f64((*g)[2]);
  if (!busy || !band || !cores) return std::nullopt;
  Reading r;
  r.ts = std::move(ts);
  r.ts_ms = ts_ms;
  r.busy_pct = *busy;
  r.band_pct = *band;
  r.cores = *cores;
  r.verdict = std::string((*g)[4]);
  r.load_15m = to_f64((*g)[5]);
  r.runnable = to_f64((*g)[6]);
  r.processes = to_f64((*g)[7]);
  return r;
}

EventPass event_pass(const std::vector<fs::path>& journals) {
  EventPass pass;
  // The set holds views into the journals' texts, which live as long as the pass.
  std::vector<std::string> texts;
  texts.reserve(journals.size());
  for (const auto& journal : journals) {
    texts.push_back(event_store::journal_text(
        journal, {"control_plane_tick", "spawn_gate_refused", "lead_checkin", "machine_sample"}));
  }
  // Lines end at a byte no UTF-8 sequence holds: when every text is UTF-8,
  // so is every line, and the reader need not check each again.
  const bool known_utf8 = std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return text::valid_utf8(t); });
  std::vector<std::string_view> lines;
  for (std::string_view rest : texts) {
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
    }
  }
  internal::LineSet seen;
  seen.reserve(lines.size());
  // A line gives at most one point: the large series are sized for all of
  // them at once, and only the pages they fill are ever touched.
  pass.readings.reserve(lines.size());
  pass.samples.reserve(lines.size());
  pass.memory.reserve(lines.size());
  json_text::PlainDoc doc;
  for (const std::string_view line : lines) take_line(line, known_utf8, seen, doc, pass);
  return pass;
}

}  // namespace jiv::fleet_load
