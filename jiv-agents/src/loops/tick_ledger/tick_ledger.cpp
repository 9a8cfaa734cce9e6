#include "loops/tick_ledger/tick_ledger.h"

#include <nlohmann/json.hpp>

#include "home/paths/paths.h"

namespace jiv::tick_ledger {

std::vector<std::filesystem::path> journals(const paths::AgentsHome& home) {
  std::vector<std::filesystem::path> out{home.events_jsonl()};
  std::filesystem::path parent = home.path().parent_path();
  if (parent.empty()) parent = home.path();
  std::filesystem::path second = parent / "events.jsonl";
  if (second != out.front()) out.push_back(std::move(second));
  return out;
}

nlohmann::ordered_json tick_data(const std::string& arm, const std::string& scheduler, std::uint64_t acted,
                                 const std::optional<std::string>& skip_reason,
                                 const std::optional<std::string>& detail, std::uint64_t interval_s) {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["arm"] = arm;
  d["scheduler"] = scheduler;
  d["acted"] = acted;
  d["interval_s"] = interval_s;
  d["skip_reason"] = skip_reason ? nlohmann::ordered_json(*skip_reason) : nlohmann::ordered_json(nullptr);
  d["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  return d;
}

std::optional<std::uint64_t> parse_rfc3339_unix(std::string_view t) {
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), counted from 1970-01-01.
  const std::int64_t yy = *y - (*mo <= 2 ? 1 : 0);
  const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const std::int64_t yoe = yy - era * 400;
  const std::int64_t mp = (*mo + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + *d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *s;
  return secs <= 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace jiv::tick_ledger
