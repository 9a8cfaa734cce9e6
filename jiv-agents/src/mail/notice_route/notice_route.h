#pragma once
// The record of the notices sent to the owners of work: one JSON object in
// `sent.json`, notice key to the scope and the second it went out. A notice is
// open for a day; the counts of open notices per scope weigh how loaded a team
// is. Reading never fails (every problem reads as no notices), and writing a
// record never fails its sender: a notice sent stays sent.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::notice_route {

/// `notice-route` in the directory above the agents home; refused with
/// "notice_route: no agents home parent" when the home has none.
Result<std::filesystem::path, std::string> notice_route_dir();

/// The notice entries of `sent.json`, key to value; empty when the file is
/// missing, unreadable or not a JSON object.
std::map<std::string, nlohmann::json> read_sent();

/// The number of open notices (sent less than a day ago, or in the future) per
/// scope; entries without a text scope are not counted.
std::map<std::string, std::uint32_t> open_notice_counts();

/// Records that the notice `key` of `scope` was sent now: the entries older
/// than a day are dropped and the file is replaced under its lock, so two
/// writers never lose each other's record. Failures are dropped.
void record_sent_notice(std::string_view key, std::string_view scope);

}  // namespace jiv::notice_route
