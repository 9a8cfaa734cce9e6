#pragma once
// The resource meter: one line per sample of how busy the processor is and what
// the machine draws (from the `vizira` sampler streaming JSON lines), how full
// memory is, how much spawn capacity is left and what the shown provider
// accounts have used (from this machine's capacity record). The sampler runs on
// a thread of its own and hands each finished line to the attach loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mux/org_block/org_block.h"

namespace jiv::client::meter {

using Json = org_overlay::Json;

/// The line sent whenever no usable sample is at hand.
inline constexpr std::string_view kSensorMessage = "meter: sensor unavailable";

/// Delivers one meter line to the attach loop; false once the loop is gone.
using Sender = std::function<bool(std::string)>;

/// This machine's capacity record; none when it is missing, unreadable or not JSON.
std::optional<Json> capacity_state();

/// The processor text of one sampler line: "CPU 23% busy · 12 W", or "cpu 23% 12W"
/// when detailed; none when the bytes hold no usable sample.
std::optional<std::string> parse_vizira_sample(std::string_view line, bool detailed);
/// " · memory 61% full" (detailed: " · mem 10G/16G"); empty without a memory reading.
std::string memory_segment(const std::optional<Json>& record, bool detailed);
/// The spawn capacity with its reason and the shown accounts; " · cap unknown" without one.
std::string capacity_segment(const std::optional<Json>& record);

/// What one sampler runs with. `spawn_meter_sampler` fills the outside world in;
/// a test hands its own tool, waits and record reader.
struct SamplerSetup {
  std::shared_ptr<const std::atomic<bool>> running;  ///< the sampler ends once this is false
  uint64_t interval_secs = 5;                        ///< the sampling interval, at least 1
  bool detailed = false;
  std::string program = "vizira";
  std::chrono::milliseconds line_wait{7000};  ///< how long one line may take: the interval and 2 s
  std::function<void()> pause;                ///< one interval's sleep between runs of the tool
  std::function<std::optional<Json>()> read_record;
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// The setup the client runs with for `refresh_secs` (0 samples every second).
SamplerSetup sampler_setup(std::shared_ptr<const std::atomic<bool>> running, uint64_t refresh_secs, bool detailed);

/// The sampler's whole life, on the calling thread: runs of the tool, one line
/// sent per sample or missed wait, until `running` clears or the loop is gone.
void run_sampler(const SamplerSetup& setup, const Sender& send);

/// Starts the sampler through `start` (the client's task starter, which runs it
/// on a thread of its own that the process's exit knows of) and returns at once;
/// the detailed readout is read once here, for the client's working directory.
void spawn_meter_sampler(std::shared_ptr<const std::atomic<bool>> running, uint64_t refresh_secs, Sender send,
                         const std::function<void(std::function<void()>)>& start);

}  // namespace jiv::client::meter
