/*
 * Turns the last lanes reading into terminal text. A refresh gets its result from run_lanes, apply
 * stores it beside two short histories, and the line builders render that state without changing
 * it. They read numbers through Readings, so a number that was not served becomes a word such as
 * "unknown" instead of a zero. paint_org_block then copies finished lines into the cell grid.
 * Whoever starts a refresh must set in_flight first, because due relies on it to hold back a
 * second run and apply clears it.
 */
#include "mux/org_block/panel.h"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/probes.h"
#include "mux/admission/side_command.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::org_overlay {

namespace {

// Also the greatest width of a sparkline in columns. With a good reading every 15 s, it covers
// about three minutes.
constexpr size_t kHistory = 12;
// Used both as the life of a good reading and as the wait after a failed one.
constexpr auto kEvery = std::chrono::seconds(15);

// Appends first and trims from the front, so the newest sample sits at the back and a history that
// was already too long is cut down as well.
void push(std::deque<double>& h, double v) {
  h.push_back(v);
  while (h.size() > kHistory) h.pop_front();
}

// Two spaces, the word padded to eight columns, and one space make 11 columns. A longer word is
// not cut and pushes the rest of its line to the right.
std::string label(const char* word) { return fmt::format("  {:<8} ", word); }
double pct(double f) { return f * 100; }
std::string spaces(size_t n) { return std::string(n, ' '); }

// The readings of the three arms, each present only as a JSON number.
struct Readings {
  // An empty value means the number was not served, which the renderers keep apart from a served
  // 0. Shares, ceiling, busy and free are fractions that pct scales for display; the load figures
  // and backstop print as they are.
  std::optional<double> low, high, cores, ceiling, l1, l5, l15, backstop, busy, mcores, free, available;
  // Borrowed, not owned: a Readings must not outlive the Org it was built from.
  const Arm* admission = nullptr;
  explicit Readings(const Org& o) {
    low = o.arm_number("cpu admission", "share_low");
    high = o.arm_number("cpu admission", "share_high");
    cores = o.arm_number("cpu admission", "capacity_cores");
    ceiling = o.arm_number("cpu admission", "ceiling");
    l1 = o.arm_number("cpu admission", "load_1m");
    l5 = o.arm_number("cpu admission", "load_5m");
    l15 = o.arm_number("cpu admission", "load_15m");
    backstop = o.arm_number("cpu admission", "backstop");
    busy = o.arm_number("whole-machine cpu", "busy_fraction");
    mcores = o.arm_number("whole-machine cpu", "capacity_cores");
    free = o.arm_number("memory", "free_fraction");
    available = o.arm_number("memory", "available_gb");
    admission = o.arm("cpu admission");
  }
  // Gives the arm's own reason even when that is empty; "arm absent" is kept for a reading that
  // has no such arm.
  std::string admission_reason() const { return admission ? admission->reason : "arm absent"; }
};

// Removes the separator space after the last load figure. A line of nothing but padding becomes
// empty, which is how expanded_lines learns that there is nothing to print.
std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

std::string spark(const std::deque<double>& values) {
  std::string out;
  for (double v : values) {
    long i = 0;
    // Eight bars give indexes 0 to 7, hence the factor 7: 0.5 becomes 3.5 and rounds away from
    // zero to 4, U+2585. NaN keeps index 0, because clamp would let it through and lround has no
    // defined result for it.
    if (!std::isnan(v)) i = std::lround(std::clamp(v, 0.0, 1.0) * 7);
    text::append_utf8(out, static_cast<char32_t>(0x2581 + i));
  }
  return out;
}

// Clears in_flight on both outcomes, so a failed run cannot block later ones. A failure leaves
// last_org, the histories and refreshed_at as they were, and the panel goes on showing the old
// reading.
void Panel::apply(std::optional<Org> org, Instant now) {
  in_flight = false;
  if (!org) {
    last_refresh_failed = true;
    retry_at = now + kEvery;
    return;
  }
  // Must run before org is moved from below. A reading without the number adds no sample, so the
  // two histories can differ in length.
  if (auto busy = org->arm_number("whole-machine cpu", "busy_fraction")) push(cpu_history, *busy);
  // Stored as the used fraction, so a taller bar means fuller memory, just as it means a busier
  // cpu: free 0.75 is kept as 0.25.
  if (auto free = org->arm_number("memory", "free_fraction")) push(memory_history, 1 - *free);
  last_org = std::move(org);
  last_refresh_failed = false;
  // Ends the wait of an earlier failure, leaving refreshed_at alone to decide when due fires next.
  retry_at.reset();
  refreshed_at = now;
}

bool Panel::due(Instant now) const {
  if (!expanded || in_flight) return false;
  // Success alone sets refreshed_at, so once an old reading has expired this test passes and
  // retry_at is what spaces out repeated failures. With neither set, a newly expanded panel is due
  // at once.
  if (refreshed_at && now - *refreshed_at < kEvery) return false;
  return !retry_at || now >= *retry_at;
}

// Adds sections from top to bottom. A number that is missing changes a section's wording or drops
// its line, so the line count varies and the painter has to cut it to the rows at hand.
std::vector<std::string> Panel::expanded_lines(const std::vector<std::optional<uint64_t>>& ages, Instant now) const {
  if (!last_org)
    return {last_refresh_failed ? "  fold failed - `jiv doctor lanes` did not answer inside 10s" : "  reading the machine..."};
  const Org& o = *last_org;
  const Readings r(o);
  std::vector<std::string> out;
  // Fleet.
  if (r.low && r.cores && r.ceiling) {
    std::string l = label("fleet") + fmt::format("{:.0f}% of {:.0f} cores against {:.0f}%", pct(*r.low), *r.cores,
                                                 pct(*r.ceiling));
    // The upper bound appears when it exceeds the lower one; with both at 0.6 the line ends at the
    // ceiling.
    if (r.high && *r.high > *r.low) l += fmt::format(" up to {:.0f}% (gap)", pct(*r.high));
    out.push_back(std::move(l));
    // The load averages need all three numbers, while the backstop can stand alone. With neither,
    // trimming leaves an empty string and no line is added.
    std::string load = spaces(12);
    if (r.l1 && r.l5 && r.l15) load += fmt::format("· {:.1f} 1m · {:.1f} 5m · {:.1f} 15m ", *r.l1, *r.l5, *r.l15);
    if (r.backstop) load += fmt::format("· backstop {:.1f}", *r.backstop);
    load = trim_right(std::move(load));
    if (!load.empty()) out.push_back(std::move(load));
    // The ratio of share to ceiling: 0.6 against 0.5 prints 1.2x.
    if (*r.low > *r.ceiling) out.push_back(spaces(12) + fmt::format("· {:.1f}x over on fleet_cpu_share", *r.low / *r.ceiling));
  } else {
    out.push_back(label("fleet") + "unknown - " + r.admission_reason());
  }
  // CPU.
  if (r.busy && r.mcores) {
    // The suffix starts at 0.995, where the percentage rounds to 100, so "100% busy" and
    // "saturated" appear together; 0.9949 prints 99% without it.
    out.push_back(label("cpu") + fmt::format("{} {:.0f}% busy of {:.0f} cores{}", spark(cpu_history), pct(*r.busy),
                                             *r.mcores,
                                             *r.busy >= 0.995 ? fmt::format(" (all {:.0f} saturated; see top)", *r.mcores)
                                                              : std::string()));
  } else {
    out.push_back(label("cpu") + "unknown");
  }
  // Unlike cpu, a missing memory figure drops the line instead of printing "unknown".
  if (r.available) out.push_back(label("memory") + fmt::format("{:.1f} GB available", *r.available));
  // Workers.
  if (!ages.empty()) {
    const CensusSplit s = split_ages(ages);
    out.push_back(label("workers") + fmt::format("{} ({} rows)", s.render(), ages.size()));
    if (s.dead != 0) out.push_back(spaces(12) + fmt::format("{} dead: run `jiv agents reap --apply`", s.dead));
  } else {
    out.push_back(label("workers") + "no roster rows held");
  }
  const Census& c = o.census;
  out.push_back(label("org") + count_or_unknown(c.leads) + " leads · " + count_or_unknown(c.tests) + " test processes");
  // A count that was not served gives no warning, the same as a count of 0.
  if (c.lead_conflicts && *c.lead_conflicts != 0)
    out.push_back(label("warn") + fmt::format("{} scope(s) held by more than one team", *c.lead_conflicts));
  if (c.share) {
    std::string l = label("share") + "held " + count_or_unknown(c.share->held) + " of share " +
                    count_or_unknown(c.share->share) + " across " + count_or_unknown(c.share->leads) + " leads";
    // The printed total is the served count, not the number of names listed, so the two need not
    // agree.
    if (c.share->unattributed && c.share->unattributed->count != 0) {
      std::string rows;
      for (size_t i = 0; i < c.share->unattributed->rows.size(); ++i)
        rows += (i ? ", " : "") + c.share->unattributed->rows[i];
      l += fmt::format(" · {} unattributed ({})", c.share->unattributed->count, rows);
    }
    out.push_back(std::move(l));
  }
  // An absent list means the reading failed; an empty one means it succeeded and found no
  // processes.
  if (!c.top_consumers) {
    out.push_back(label("top") + "unavailable - the fleet footprint reading is dark");
  } else if (c.top_consumers->empty()) {
    out.push_back(label("top") + "no fleet processes measured");
  } else {
    std::string l = label("top");
    for (size_t i = 0; i < c.top_consumers->size(); ++i) {
      const auto& t = (*c.top_consumers)[i];
      l += (i ? " · " : "") + fmt::format("{} {} procs {:.0f}%", t.name, t.procs, t.cpu_pct);
    }
    out.push_back(std::move(l));
    // A second pass, so the worktree lines follow the complete top line. One process in a worktree
    // is not worth a line; two or more are.
    for (const auto& t : *c.top_consumers)
      if (t.worktree && t.worktree_procs >= 2)
        out.push_back(spaces(12) + fmt::format("{} of {} in {}", t.worktree_procs, t.name, *t.worktree));
  }
  // An absent count is a refusal, whereas a served 0 prints "0 more fit". The costs per lane are
  // added when both are present.
  if (o.lane_count) {
    out.push_back(label("lanes") + fmt::format("{} more fit{}", *o.lane_count,
                                               o.per_lane_cpu_cores && o.per_lane_mem_gb
                                                   ? fmt::format(" · {:.3f} cores, {:.2f} GB per lane",
                                                                 *o.per_lane_cpu_cores, *o.per_lane_mem_gb)
                                                   : std::string()));
    if (!o.cost_source.empty()) out.push_back(spaces(10) + o.cost_source);
  } else {
    out.push_back(label("lanes") + "REFUSED - " +
                  (o.refused_reason.empty() ? "no lane number: the advisor refused without naming a reason"
                                            : o.refused_reason));
  }
  // The second line keeps a low fleet share from being read as spare room.
  if (c.attribution_gap) {
    out.push_back(label("gap") + *c.attribution_gap);
    out.push_back(spaces(10) + "fleet share is an undercount, not headroom");
  }
  std::string age = "age unknown";
  if (refreshed_at) {
    // The 15.0 repeats kEvery in seconds, so the two must change together. At exactly 15 s due
    // already allows a refresh, but the mark needs a greater age.
    const double s = std::chrono::duration<double>(now - *refreshed_at).count();
    age = fmt::format("{:.1f}s ago", s) + (s > 15.0 ? " (stale, refreshing)" : "");
  }
  // The age belongs to the last good reading, so after a failure it keeps growing beside the
  // failure note.
  out.push_back(label("read") + age + (last_refresh_failed ? " · last refresh failed" : ""));
  return out;
}

// Falls through its sources when a number is missing: the capacity file, the memory arm with both
// numbers, the arm's available figure, then "unknown". The sparkline comes from memory_history in
// either case, so with the capacity file the bars and the figures have different sources.
std::string Panel::memory_line(const std::optional<Json>& capacity) const {
  // The key is checked before o[k] is read, because a const object cannot insert a missing one.
  const auto num = [](const Json& o, const char* k) -> std::optional<double> {
    if (!o.is_object() || !o.contains(k) || !o[k].is_number()) return std::nullopt;
    return o[k].get<double>();
  };
  if (capacity && capacity->is_object() && capacity->contains("memory")) {
    const Json& m = (*capacity)["memory"];
    const auto used = num(m, "used_fraction"), total = num(m, "total_gb");
    if (used && total) {
      // 0.5 used of 16 GB leaves 8.0. A used fraction above 1 makes this negative, and the printed
      // size then stops at 0.
      const double free_gb = (1 - *used) * *total;
      return fmt::format("  memory    {} {:.0f}% used, {:.1f} GB free", spark(memory_history), pct(*used),
                         free_gb > 0 ? free_gb : 0.0);
    }
  }
  if (last_org) {
    const Readings r(*last_org);
    if (r.free && r.available)
      return fmt::format("  memory    {} {:.0f}% used, {:.1f} GB free", spark(memory_history), pct(1 - *r.free),
                         *r.available);
    if (r.available) return fmt::format("  memory    {:.1f} GB free", *r.available);
  }
  return "  memory    unknown";
}

// Either branch on detailed adds two lines, and memory and census add one each, which makes the
// promised four. A line added to one branch must be matched in the other.
std::vector<std::string> Panel::minimized_lines(const std::vector<std::optional<uint64_t>>& ages,
                                                const std::optional<Json>& capacity) const {
  if (!last_org) return {"  org     expand for a machine reading", "", "", ""};
  const Readings r(*last_org);
  std::vector<std::string> out;
  if (detailed) {
    if (r.low && r.cores && r.ceiling) {
      std::string l = fmt::format("  fleet     {:.0f}% of {:.0f} cores against {:.0f}%", pct(*r.low), *r.cores,
                                  pct(*r.ceiling));
      if (r.high && *r.high > *r.low) l += fmt::format(" up to {:.0f}%", pct(*r.high));
      if (*r.low > *r.ceiling) l += fmt::format(" · {:.1f}x over on fleet_cpu_share", *r.low / *r.ceiling);
      out.push_back(std::move(l));
    } else {
      out.push_back("  fleet     unknown - " + r.admission_reason());
    }
    if (r.busy && r.mcores)
      out.push_back(fmt::format("  cpu       {} {:.0f}% busy of {:.0f} cores", spark(cpu_history), pct(*r.busy), *r.mcores));
    else
      out.push_back("  cpu       unknown");
  } else {
    if (r.busy && r.low) {
      // Rounding before subtracting keeps the printed whole numbers consistent. Busy 0.504 and
      // agents 0.506 become 50 and 51, and the difference of -1 is shown as 0.
      const long b = std::lround(pct(*r.busy)), a = std::lround(pct(*r.low));
      out.push_back(fmt::format("  CPU       {} {}% busy: agents {}%, everything else {}%", spark(cpu_history), b, a,
                                b - a > 0 ? b - a : 0));
    } else if (r.busy) {
      out.push_back(fmt::format("  CPU       {} {:.0f}% busy", spark(cpu_history), pct(*r.busy)));
    } else if (r.low) {
      out.push_back(fmt::format("  CPU       agents {:.0f}%", pct(*r.low)));
    } else {
      out.push_back("  CPU       unknown");
    }
    // A share equal to its ceiling counts as under the limit.
    if (r.low && r.ceiling)
      out.push_back(*r.ceiling < *r.low ? fmt::format("  agents    over their {:.0f}% limit, so new workers wait", pct(*r.ceiling))
                                        : fmt::format("  agents    under their {:.0f}% limit", pct(*r.ceiling)));
    else
      out.push_back("  agents    limit unknown");
  }
  out.push_back(memory_line(capacity));
  out.push_back(census_line(last_org->census.leads, ages));
  return out;
}

// The two homes are alternatives, not a search path: once agents_home is set, a file missing there
// gives none without trying home.
std::optional<Json> capacity_state_at(const std::optional<std::string>& agents_home,
                                      const std::optional<std::string>& home, const std::string& host) {
  std::filesystem::path root;
  if (agents_home && !agents_home->empty())
    root = *agents_home;
  else if (home && !home->empty())
    root = std::filesystem::path(*home) / ".jiv" / "agents";
  else
    return std::nullopt;
  // A small file the fleet's meter writes; read only as a regular file under a cap.
  auto text = safe_read::read_regular(root / "capacity" / (host + ".json"), 1 << 20);
  if (!text) return std::nullopt;
  // Unreadable JSON gives none just as an absent file does, and memory_line then falls back to the
  // memory arm.
  return json_text::parse(*text);
}

std::optional<Json> capacity_state() {
  std::string host = claims::machine_id();
  // The name becomes the file's stem, so an empty one would look for ".json".
  if (host.empty()) host = claims::hostname();
  if (host.empty()) host = "unknown-host";
  return capacity_state_at(env::var("JIV_AGENTS_HOME"), env::var("HOME"), host);
}

// Waits for the program to end or for the bound to pass, so the calling thread can be held for the
// whole bound.
std::optional<Org> run_lanes(const std::string& jiv, std::chrono::seconds bound) {
  namespace pa = process_admission;
  const auto ran = pa::run_side_command(jiv, {"doctor", "lanes", "--json"}, {}, bound);
  const auto* exited = std::get_if<pa::SideExited>(&ran);
  if (!exited) return std::nullopt;  // timed out or never started
  // The exit status is not consulted: a readable document is used even after a failure.
  return read_org(exited->out);
}

// Cells are addressed as col + row * stride, so width may be smaller than a grid row. The caller
// must supply a grid that holds the rows before bottom. Cells to the right of a short line keep
// what they held.
void paint_org_block(std::vector<proto::Cell>& grid, std::vector<std::string> lines, size_t top, size_t bottom,
                     size_t stride, size_t width) {
  // The sizes are unsigned: with bottom below top, bottom - top would wrap to a huge row count.
  if (bottom <= top) return;
  for (size_t i = 0; i < lines.size() && i < bottom - top; ++i) {
    const size_t row = top + i;
    size_t col = 0;
    const std::string& l = lines[i];
    for (size_t at = 0; at < l.size();) {
      const auto cp = text::decode_lenient(l, at);
      at += cp.len;
      const char32_t c = cp.valid ? cp.cp : U'\uFFFD';
      // These are the characters counted as two columns; the rest count as one, so a further wide
      // glyph in the lines has to be added here.
      const size_t w = (c == U'\uFF2A' || (c >= U'\u2630' && c <= U'\u2637')) ? 2 : 1;
      // Stops before a character that would cross the edge. At column 4 of 5 a wide one needs 4 +
      // 2 = 6 columns, so it is left out whole.
      if (col + w > width) break;
      proto::Cell& cell = grid[col + row * stride];
      // Outside text (names, worktrees) never reaches the terminal as a control.
      cell = proto::Cell{};
      cell.c = (c < 0x20 || (c >= 0x7f && c <= 0x9f)) ? U'\uFFFD' : c;
      cell.flags = proto::cell_flags::dim;
      // The second column is reset and marked as a spacer, so no older character shows through the
      // right half.
      if (w == 2) {
        proto::Cell& next = grid[col + 1 + row * stride];
        next = proto::Cell{};
        next.flags = proto::cell_flags::dim | proto::cell_flags::wide_spacer;
      }
      col += w;
    }
  }
}

}  // namespace jiv::org_overlay
