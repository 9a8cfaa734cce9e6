#include "mux/client/meter.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/org_block/panel.h"
#include "mux/settings/config_lookup.h"
#include "os/bounded_spawn/bounded_spawn.h"

namespace jiv::client::meter {

namespace {

using Clock = std::chrono::steady_clock;

// A sampler line longer than this is not a sample; it is dropped whole.
constexpr std::size_t kLineCap = 1 << 20;

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> number(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Only a whole number of zero or more: 3.0 and -1 are not counts.
std::optional<uint64_t> count(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string token_amount(uint64_t used) {
  if (used < 1000) return fmt::format("{} tok", used);
  const bool millions = used >= 1000000;
  const double v = static_cast<double>(used) / (millions ? 1e6 : 1e3);
  const char* unit = millions ? "M" : "k";
  return v < 10 ? fmt::format("{:.1f}{} tok", v, unit) : fmt::format("{:.0f}{} tok", v, unit);
}

std::optional<std::string> window_cell(const Json& window, std::optional<uint64_t> limit) {
  auto name = text_of(window, "window");
  auto used = count(window, "used_tokens");
  if (!name || !used) return std::nullopt;
  const std::string shown = *name == "weekly" ? "wk" : *name;
  // The five-hour window is the one a limit is known for, so it reads as a share.
  if (*name == "5h" && limit && *limit > 0)
    return fmt::format("{} {:.0f}%", shown, static_cast<double>(*used) / static_cast<double>(*limit) * 100);
  return fmt::format("{} {}", shown, token_amount(*used));
}

std::string account_text(const Json& account) {
  const Json* show = member(account, "show");
  if (!show || !show->is_boolean() || !show->get<bool>()) return {};
  auto provider = text_of(account, "provider");
  if (!provider || provider->empty()) return {};
  // A paid account is summed up by its spend; its windows say nothing more.
  if (auto spend = number(account, "spend_usd")) return fmt::format(" · {} ${:.2f} this month", *provider, *spend);
  std::vector<std::string> cells;
  if (const Json* windows = member(account, "windows"); windows && windows->is_array())
    for (const Json& w : *windows)
      if (auto cell = window_cell(w, count(account, "limit_tokens"))) cells.push_back(std::move(*cell));
  if (cells.empty()) return {};
  return fmt::format(" · {} {}", *provider, fmt::join(cells, ", "));
}

// One stretch of the tool's output, a line at a time.
class LineStream {
 public:
  explicit LineStream(bounded_spawn::Child& child) : child_(child) {}

  struct Timeout {};
  struct Ended {};
  using Next = std::variant<std::string, Timeout, Ended>;

  Next next(Clock::time_point deadline) {
    for (;;) {
      buf_ += child_.take_out();
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // An endless line is no sample: it goes to the parser whole and reads as none.
      if (buf_.size() > kLineCap) return std::exchange(buf_, std::string());
      if (exited_) {
        if (!buf_.empty()) return std::exchange(buf_, std::string());
        return Ended{};
      }
      const auto now = Clock::now();
      if (now >= deadline) return Timeout{};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      child_.wait_event(static_cast<int>(std::min<long long>(left, 1000)));
      exited_ = child_.try_wait().has_value();
    }
  }

 private:
  bounded_spawn::Child& child_;
  std::string buf_;
  bool exited_ = false;
};

// The tool is killed whenever the sampler lets go of it.
struct OwnedChild {
  bounded_spawn::Child child;
  ~OwnedChild() { bounded_spawn::kill_process_group(child); }
};

enum class RunEnd { Restart, Stop };

RunEnd stream_vizira(const SamplerSetup& s, bounded_spawn::Child& child, const Sender& send) {
  const auto interval = std::chrono::seconds(s.interval_secs);
  LineStream lines(child);
  int misses = 0;
  // The record is read at most once an interval; a failed read is kept as well.
  std::optional<std::optional<Json>> kept;
  Clock::time_point read_at{};
  for (;;) {
    if (!s.running->load()) return RunEnd::Stop;
    auto next = lines.next(Clock::now() + s.line_wait);
    if (auto* line = std::get_if<std::string>(&next)) {
      misses = 0;
      std::string out;
      if (auto cpu = parse_vizira_sample(*line, s.detailed)) {
        const auto now = s.now();
        if (!kept || now - read_at >= interval) {
          kept = s.read_record();
          read_at = now;
        }
        out = *cpu + memory_segment(*kept, s.detailed) + capacity_segment(*kept);
      } else {
        out = std::string(kSensorMessage);
      }
      if (!send(std::move(out))) return RunEnd::Stop;
    } else if (std::holds_alternative<LineStream::Timeout>(next)) {
      (void)send(std::string(kSensorMessage));
      if (++misses >= 3) return RunEnd::Restart;
    } else {
      return RunEnd::Restart;
    }
  }
}

}  // namespace

std::optional<Json> capacity_state() { return org_overlay::capacity_state(); }

std::optional<std::string> parse_vizira_sample(std::string_view line, bool detailed) {
  if (!text::valid_utf8(line)) return std::nullopt;
  std::optional<Json> sample;
  for (std::string_view rest = line; !sample;) {
    if (rest.empty()) return std::nullopt;
    const auto nl = rest.find('\n');
    const std::string_view one = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto first = one.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos || one[first] != '{') continue;
    // Only the first sample line counts, whether or not it reads.
    sample = json_text::parse(one);
    if (!sample) return std::nullopt;
  }
  auto busy = number(*sample, "cpu_usage_pct");
  if (!busy) return std::nullopt;
  const double pct = *busy * 100;
  auto watts = number(*sample, "sys_power");
  if (detailed) return fmt::format("cpu {:.0f}%", pct) + (watts ? fmt::format(" {:.0f}W", *watts) : "");
  return fmt::format("CPU {:.0f}% busy", pct) + (watts ? fmt::format(" · {:.0f} W", *watts) : "");
}

std::string memory_segment(const std::optional<Json>& record, bool detailed) {
  if (!record) return {};
  const Json* mem = member(*record, "memory");
  if (!mem || !mem->is_object()) return {};
  auto total = number(*mem, "total_gb");
  auto used = number(*mem, "used_fraction");
  if (!total || !used) return {};
  if (!detailed) return fmt::format(" · memory {:.0f}% full", *used * 100);
  // The compressor's share is what macOS really holds; without it, the fraction of the whole.
  const double used_gb = number(*mem, "compressor_occupied_gb").value_or(*total * *used);
  return fmt::format(" · mem {:.0f}G/{:.0f}G", used_gb, *total);
}

std::string capacity_segment(const std::optional<Json>& record) {
  if (!record) return " · cap unknown";
  auto effective = count(*record, "effective");
  auto ceiling = count(*record, "ceiling");
  if (!effective || !ceiling) return " · cap unknown";
  std::string out = count(*record, "workers_live")
                        ? fmt::format(" · workers {} live, cap {} of {}", *count(*record, "workers_live"), *effective,
                                      *ceiling)
                        : fmt::format(" · cap {} of {}", *effective, *ceiling);
  if (auto reason = text_of(*record, "reason"); reason && !reason->empty()) out += ", " + *reason;
  if (const Json* accounts = member(*record, "accounts"); accounts && accounts->is_array())
    for (const Json& a : *accounts) out += account_text(a);
  return out;
}

SamplerSetup sampler_setup(std::shared_ptr<const std::atomic<bool>> running, uint64_t refresh_secs, bool detailed) {
  SamplerSetup s;
  s.running = std::move(running);
  s.interval_secs = std::max<uint64_t>(refresh_secs, 1);
  s.detailed = detailed;
  s.line_wait = std::chrono::seconds(s.interval_secs + 2);
  s.pause = [secs = s.interval_secs] { std::this_thread::sleep_for(std::chrono::seconds(secs)); };
  s.read_record = [] { return capacity_state(); };
  s.now = [] { return Clock::now(); };
  return s;
}

void run_sampler(const SamplerSetup& s, const Sender& send) {
  // The tool's own interval in milliseconds: the whole seconds followed by "000".
  const std::vector<std::string> args = {"pipe", "-s", "0", "-i", std::to_string(s.interval_secs) + "000"};
  while (s.running->load()) {
    auto started = bounded_spawn::spawn_reader(s.program, args);
    if (!started) {
      if (!send(std::string(kSensorMessage))) return;
    } else {
      OwnedChild tool{std::move(*started)};
      if (stream_vizira(s, tool.child, send) == RunEnd::Stop) return;
    }
    s.pause();
  }
}

void spawn_meter_sampler(std::shared_ptr<const std::atomic<bool>> running, uint64_t refresh_secs, Sender send,
                         const std::function<void(std::function<void()>)>& start) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) cwd = ".";
  SamplerSetup setup = sampler_setup(std::move(running), refresh_secs, mux_config::load_readout_detailed(cwd));
  // The sampler reads the machine's statics on every line and lives as long as
  // the setting: a thread the exit did not know of would read them while the
  // process tears them down.
  start([setup = std::move(setup), send = std::move(send)] { run_sampler(setup, send); });
}

}  // namespace jiv::client::meter
