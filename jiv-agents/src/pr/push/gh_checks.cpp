#include "pr/push/gh_checks.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "pr/push/gh_api_pages.h"
#include "pr/push/run_labeled.h"

namespace jiv::pr_push {

namespace {

/// The run id of a ".../actions/runs/{id}" link; none for any other link.
std::optional<std::uint64_t> run_of(const std::string& link) {
  static constexpr std::string_view kMark = "/actions/runs/";
  const auto at = link.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + kMark.size();
  while (end < link.size() && std::isdigit(static_cast<unsigned char>(link[end]))) ++end;
  const std::string digits = link.substr(at + kMark.size(), end - at - kMark.size());
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  return std::stoull(digits);
}

}  // namespace

Result<std::string, std::string> gh_api(const std::string& program, const std::filesystem::path& cwd,
                                        const std::string& path, const std::vector<std::string>& extra) {
  auto run = [&](bool escapes) {
    std::vector<std::string> args{"api"};
    if (escapes) args.emplace_back("--allow-escape-sequences");
    args.push_back(path);
    args.insert(args.end(), extra.begin(), extra.end());
    return run_labeled("pr-push", program, args, cwd, std::chrono::seconds(kGhApiLimitSecs));
  };
  auto got = run(true);
  if (got && !got->success && unknown_flag(got->err)) got = run(false);
  if (!got) return Err(std::move(got.error()));
  if (!got->success) return Err("gh api " + path + " failed: " + std::string(text::trim(got->err)));
  return std::move(got->out);
}

Result<std::vector<json_text::Json>, std::string> read_checks_rows(const std::string&, const std::filesystem::path&,
                                                                    const std::string&) {
  return Err(std::string("check rows are not built into this jiv-agents yet"));
}

std::vector<std::uint64_t> pending_run_ids(const std::vector<json_text::Json>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& row : rows)
    if (row.is_object())
      if (auto it = row.find("link"); it != row.end() && it->is_string())
        if (auto id = run_of(it->get<std::string>())) ids.push_back(*id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace jiv::pr_push
