#pragma once
// The machine as the daemon's machine watch last sampled it: the newest
// `machine_sample` of an agents journal, its one-line reading for the spawn
// gate's notes, the refusal stamp, and the load budget the sample implies.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::machine_sample {

/// The sample's id (empty when its data has no text `sample_id`) and its data,
/// which carries the envelope's `ts` as `_ts`.
using Newest = std::pair<std::string, json_text::Json>;

/// The newest sample of the journal, wherever it keeps it: its store's newest
/// row and the live tail not yet imported, or, for a journal without a store,
/// the file read backwards in bounded windows. Never fails.
std::optional<Newest> newest(const std::filesystem::path& journal);
/// The newest sample of journal text (lines walked from the last).
std::optional<Newest> newest_row(std::string_view text);

/// The one-line reading of a sample at `now`, budget clause included.
std::string footer_line(const Newest& sample, std::chrono::system_clock::time_point now);
/// A number with exactly `decimals` digits after the point, or "unmeasured".
std::string display(const json_text::Json* value, int decimals);
/// A fraction as a whole percentage without the sign, or "unmeasured".
std::string percent(const json_text::Json* value);
/// The leading run of ASCII digits and full stops.
std::string number_prefix(std::string_view text);

/// The `sample` entry of a refusal: the newest sample's id, age and figures,
/// then the 1-minute load now (null when it cannot be read).
json_text::Json refusal_sample(const std::filesystem::path& journal, std::chrono::system_clock::time_point now);

/// The refusal (any record with an insertion-ordered `event` map) with its
/// `sample` entry set; an existing entry keeps its place.
template <class Refusal>
Refusal stamp_refusal(Refusal refusal, const std::filesystem::path& journal,
                      std::chrono::system_clock::time_point now) {
  refusal.event["sample"] = refusal_sample(journal, now);
  return refusal;
}

}  // namespace jiv::machine_sample

namespace jiv::machine_load {

/// How many live agents the machine bears, split into leads and workers.
struct LoadBudget {
  std::uint32_t max_live = 1;
  std::uint32_t leads = 1;
  std::uint32_t workers = 0;
  std::string basis;  ///< "measured p75" or "band default"
};

/// The budget from the machine's cores, memory (GB) and the sample's `sessions`.
LoadBudget budget(std::optional<double> cores, std::optional<double> total_mem_gb, const json_text::Json* sessions);
/// The 75th percentile (the element at ceil(0.75 n) - 1 of the sorted values); none when empty.
std::optional<double> percentile75(std::vector<double> values);

}  // namespace jiv::machine_load
