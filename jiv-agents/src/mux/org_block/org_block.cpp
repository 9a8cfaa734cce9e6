/*
 * Reads the lanes JSON into an Org and turns worker ages into the team line. read_org parses the
 * text, then read_top calls one reader per nested record. The readers look members up through
 * Fields and apply opt, plain or required to say what an absent member means. A value that does
 * not fit throws Unreadable, which read_org catches, so a caller gets a complete Org or none.
 */
#include "mux/org_block/org_block.h"

#include <limits>

#include "base/json_text/strict.h"

namespace jiv::org_overlay {

namespace {

// Any fault anywhere refuses the whole payload.
struct Unreadable {};

// A record's members by name (an object) or by place (an array in the table's order).
class Fields {
 public:
  // An array longer than `names` is refused, while a shorter one leaves its last members absent.
  // Unknown names in an object are not refused; they are simply not looked up. `v` is held by
  // reference and must outlive this object.
  Fields(const Json& v, std::initializer_list<std::string_view> names) : v_(v), names_(names) {
    if (v.is_array()) {
      if (v.size() > names.size()) throw Unreadable{};
    } else if (!v.is_object()) {
      throw Unreadable{};
    }
  }
  /// The member, or none when absent.
  const Json* at(std::string_view name) const {
    if (v_.is_object()) {
      auto it = v_.find(std::string(name));
      return it == v_.end() ? nullptr : &*it;
    }
    // The place of a name in the constructor's list is its array index, so the order of that list
    // is part of the format. For an arm, ["memory","ok"] gives name and state and leaves value and
    // reason absent.
    size_t i = 0;
    for (auto n : names_) {
      if (n == name) return i < v_.size() ? &v_[i] : nullptr;
      ++i;
    }
    return nullptr;
  }

 private:
  const Json& v_;
  // A copy, because the storage behind the initializer list ends with the constructor call; the
  // views themselves point at literals.
  std::vector<std::string_view> names_;
};

uint64_t as_u64(const Json& j) {
  // The sign and kind are checked first because get() would convert -1 or 2.5 without complaint.
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) throw Unreadable{};
  return j.get<uint64_t>();
}
uint32_t as_count(const Json& j) {
  const uint64_t n = as_u64(j);
  // Without this check 4294967296 would narrow to 0.
  if (n > std::numeric_limits<uint32_t>::max()) throw Unreadable{};
  return static_cast<uint32_t>(n);
}
double as_number(const Json& j) {
  // Integers pass too, so 2 reads as 2.0.
  if (!j.is_number()) throw Unreadable{};
  return j.get<double>();
}
std::string as_string(const Json& j) {
  if (!j.is_string()) throw Unreadable{};
  return j.get<std::string>();
}

// Optional members: absent or null is none; anything else must have the type.
template <class F>
auto opt(const Json* j, F read) -> std::optional<decltype(read(*j))> {
  if (!j || j->is_null()) return std::nullopt;
  return read(*j);
}
// Plain members: absent takes the default; null is a type mismatch.
template <class T, class F>
T plain(const Json* j, F read, T fallback) {
  if (!j) return fallback;
  return read(*j);
}
template <class F>
auto required(const Json* j, F read) {
  // Only absence is caught here; a null goes on to the reader, and those used with it refuse it by
  // type.
  if (!j) throw Unreadable{};
  return read(*j);
}
template <class T, class F>
std::vector<T> array_of(const Json& j, F read) {
  // Null is not an array, so it is refused here, and one bad element refuses the whole payload
  // through the reader's throw.
  if (!j.is_array()) throw Unreadable{};
  std::vector<T> out;
  for (const auto& e : j) out.push_back(read(e));
  return out;
}

Arm read_arm(const Json& j) {
  const Fields f(j, {"name", "state", "value", "reason"});
  Arm a;
  a.name = required(f.at("name"), as_string);
  a.state = plain(f.at("state"), as_string, std::string());
  // Kept as raw JSON of whatever kind; when absent it stays null, which arm_number checks for.
  if (const Json* v = f.at("value")) a.value = *v;
  a.reason = plain(f.at("reason"), as_string, std::string());
  return a;
}

Unattributed read_unattributed(const Json& j) {
  const Fields f(j, {"count", "rows"});
  Unattributed u;
  u.count = plain(f.at("count"), as_count, uint32_t{0});
  if (const Json* r = f.at("rows")) u.rows = array_of<std::string>(*r, as_string);
  return u;
}

ShareReading read_share(const Json& j) {
  const Fields f(j, {"leads", "share", "held", "unattributed"});
  ShareReading s;
  s.leads = opt(f.at("leads"), as_count);
  s.share = opt(f.at("share"), as_count);
  s.held = opt(f.at("held"), as_count);
  s.unattributed = opt(f.at("unattributed"), read_unattributed);
  return s;
}

TopConsumer read_consumer(const Json& j) {
  const Fields f(j, {"name", "procs", "cpu_pct", "worktree", "worktree_procs"});
  TopConsumer c;
  c.name = required(f.at("name"), as_string);
  c.procs = plain(f.at("procs"), as_count, uint32_t{0});
  c.cpu_pct = plain(f.at("cpu_pct"), as_number, 0.0);
  c.worktree = opt(f.at("worktree"), as_string);
  c.worktree_procs = plain(f.at("worktree_procs"), as_count, uint32_t{0});
  return c;
}

Census read_census(const Json& j) {
  const Fields f(j, {"leads", "lead_conflicts", "workers", "tests", "roster_rows", "attribution_gap", "share",
                     "top_consumers", "read_ms"});
  Census c;
  // The members here go through opt, so a reading that was not taken may be absent or null, and a
  // count of 0 stays distinct from both.
  c.leads = opt(f.at("leads"), as_count);
  c.lead_conflicts = opt(f.at("lead_conflicts"), as_count);
  c.workers = opt(f.at("workers"), as_count);
  c.tests = opt(f.at("tests"), as_count);
  c.roster_rows = opt(f.at("roster_rows"), as_count);
  c.attribution_gap = opt(f.at("attribution_gap"), as_string);
  c.share = opt(f.at("share"), read_share);
  // Going through opt first makes null read as none, where a null `arms` or `rows` is refused.
  c.top_consumers = opt(f.at("top_consumers"), [](const Json& a) { return array_of<TopConsumer>(a, read_consumer); });
  c.read_ms = opt(f.at("read_ms"), as_u64);
  return c;
}

Org read_top(const Json& j) {
  const Fields f(j, {"lane_count", "per_lane_cpu_cores", "per_lane_mem_gb", "cost_source", "refused_reason", "census",
                     "arms"});
  Org o;
  o.lane_count = opt(f.at("lane_count"), as_count);
  o.per_lane_cpu_cores = opt(f.at("per_lane_cpu_cores"), as_number);
  o.per_lane_mem_gb = opt(f.at("per_lane_mem_gb"), as_number);
  o.cost_source = plain(f.at("cost_source"), as_string, std::string());
  o.refused_reason = plain(f.at("refused_reason"), as_string, std::string());
  // An absent census becomes one with no readings; a null one reaches read_census and is refused
  // by Fields.
  o.census = plain(f.at("census"), read_census, Census{});
  if (const Json* a = f.at("arms")) o.arms = array_of<Arm>(*a, read_arm);
  return o;
}

}  // namespace

const Arm* Org::arm(std::string_view name) const {
  for (const auto& a : arms)
    if (a.name == name) return &a;
  return nullptr;
}

std::optional<double> Org::arm_number(std::string_view name, std::string_view key) const {
  const Arm* a = arm(name);
  // An arm without an object value gives none instead of an error, and a number written as a
  // string is not converted.
  if (!a || !a->value.is_object()) return std::nullopt;
  auto it = a->value.find(std::string(key));
  if (it == a->value.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<Org> read_org(std::string_view out) {
  // The strict reading refuses a member given twice and any text after the value.
  auto parsed = json_text::parse_strict(out);
  // Fields would accept an array here as a record by place, so this test is what limits the top
  // level to an object.
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  try {
    return read_top(parsed->value);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

// Counts of 1, 2, 0, 1 and 0 give "1 working · 2 idle · 1 dead"; all zeros give an empty string.
std::string CensusSplit::render() const {
  std::string out;
  const auto add = [&](uint32_t n, const char* word) {
    if (n == 0) return;
    if (!out.empty()) out += " · ";
    out += std::to_string(n) + " " + word;
  };
  add(working, "working");
  add(idle, "idle");
  add(stale, "stale");
  add(dead, "dead");
  add(unknown, "unknown age");
  return out;
}

CensusSplit split_ages(const std::vector<std::optional<uint64_t>>& ages) {
  CensusSplit s;
  for (const auto& a : ages) {
    // The bounds are tested in rising order and exclude their own value: 299 is working, 300 idle,
    // 7200 stale and 28800 dead.
    if (!a)
      ++s.unknown;
    else if (*a < 300)
      ++s.working;
    else if (*a < 7200)
      ++s.idle;
    else if (*a < 28800)
      ++s.stale;
    else
      ++s.dead;
  }
  return s;
}

std::string census_line(std::optional<uint32_t> leads, const std::vector<std::optional<uint64_t>>& ages) {
  std::vector<std::string> parts;
  // A known count of 0 is still shown; only an unknown one is left out.
  if (leads) parts.push_back(std::to_string(*leads) + " leads");
  // Empty ages are skipped because their split renders as an empty string, which would leave a
  // dangling separator after the lead count.
  if (!ages.empty()) parts.push_back(split_ages(ages).render());
  if (parts.empty()) return "  team      no workers held";
  std::string out = "  team      ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

std::string count_or_unknown(std::optional<uint32_t> n) { return n ? std::to_string(*n) : "unknown"; }

}  // namespace jiv::org_overlay
