#pragma once
// The pull request of a checkout's branch as the front end reports it (`jiv do
// pr info`), and the number and URL read from that answer. The end of a session
// stamps them on its node and writes them into its handoff; the terminal-stop
// marker asks whether the pull request is still open.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jiv::finalize {

/// How long `jiv do pr info` may run; one cut short there has no answer.
inline constexpr std::chrono::milliseconds kPrInfoLimit{30000};

/// Whatever JSON `jiv do pr info` (with the number, when given) prints in `dir`;
/// none when it cannot start, fails, runs past its limit or prints no JSON.
std::optional<nlohmann::json> pr_info(const std::filesystem::path& dir, std::optional<std::uint64_t> number = {});

/// A pull request's number and URL.
struct PrRef {
  std::uint64_t number = 0;
  std::string url;
  bool operator==(const PrRef&) const = default;
};

/// The number ("pr", else "number": a non-negative integer; a "pr" of another
/// type does not fall back) and the trimmed, non-blank "url" of an answer.
std::optional<PrRef> pr_ref_of(const nlohmann::json& info);
/// The trimmed, non-blank "url" of an answer.
std::optional<std::string> pr_url_of(const nlohmann::json& info);

/// `pr_ref_of` the branch's pull request in `dir`.
std::optional<PrRef> gh_pr_ref(const std::filesystem::path& dir);
/// `pr_url_of` the branch's pull request in `dir`.
std::optional<std::string> gh_pr_url(const std::filesystem::path& dir);

}  // namespace jiv::finalize
