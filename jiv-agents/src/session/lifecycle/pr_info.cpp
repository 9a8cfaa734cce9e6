/*
 * Runs the front end's pull request query in a checkout and reads the number and URL out of its
 * JSON. The process, its deadline and the parsing sit in one function, the field checks in two
 * that need no process, and the `gh_` functions join both. Failures along the way become an empty
 * optional without a reason.
 */
#include "session/lifecycle/pr_info.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::finalize {

std::optional<nlohmann::json> pr_info(const std::filesystem::path& dir, std::optional<std::uint64_t> number) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"do", "pr", "info"});
  if (number) cmd.args.push_back(std::to_string(*number));
  cmd.cwd = dir;
  auto run = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + kPrInfoLimit);
  if (!run || !run->success()) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value.
  auto parsed = nlohmann::json::parse(run->out, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::string> pr_url_of(const nlohmann::json& info) {
  if (!info.is_object()) return std::nullopt;
  auto it = info.find("url");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  std::string_view url = text::trim(it->get_ref<const std::string&>());
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::optional<PrRef> pr_ref_of(const nlohmann::json& info) {
  if (!info.is_object()) return std::nullopt;
  auto it = info.find("pr");
  // Only an absent `pr` leads to `number`, so `"pr":0` wins over `"number":7`.
  if (it == info.end()) it = info.find("number");
  if (it == info.end() || !it->is_number_integer()) return std::nullopt;
  std::uint64_t number = 0;
  // Unsigned values are read directly, so those above the signed maximum survive.
  if (it->is_number_unsigned()) {
    number = it->get<std::uint64_t>();
  } else {
    const auto n = it->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(n);
  }
  auto url = pr_url_of(info);
  if (!url) return std::nullopt;
  return PrRef{number, *url};
}

std::optional<PrRef> gh_pr_ref(const std::filesystem::path& dir) {
  auto info = pr_info(dir);
  return info ? pr_ref_of(*info) : std::nullopt;
}

std::optional<std::string> gh_pr_url(const std::filesystem::path& dir) {
  auto info = pr_info(dir);
  return info ? pr_url_of(*info) : std::nullopt;
}

}  // namespace jiv::finalize
