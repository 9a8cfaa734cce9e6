#include "pr/push/gh_api_pages.h"

#include <algorithm>
#include <cctype>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_push {

namespace {

using json_text::Json;

Result<bounded_cmd::Output, std::string> run_gh(const std::string& program, const std::filesystem::path& cwd,
                                                std::string_view path, bool escapes, std::uint64_t limit_secs) {
  std::vector<std::string> args = escapes ? std::vector<std::string>{"api", "--allow-escape-sequences"}
                                          : std::vector<std::string>{"api"};
  for (std::string_view a : {path, std::string_view("--paginate"), std::string_view("--slurp")}) args.emplace_back(a);
  bounded_cmd::Command cmd(program, std::move(args));
  cmd.cwd = cwd;
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!out) return Err(program + ": " + out.error().text);
  if (out->timed_out)
    return Err(program + ": timed out after " + std::to_string(limit_secs) + " s; its process group was killed");
  return std::move(*out);
}

}  // namespace

bool unknown_flag(std::string_view err) {
  std::string s(err);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s.find("unknown flag") != std::string::npos;
}

Result<std::vector<Json>, std::string> gh_api_pages_within(const std::string& program,
                                                           const std::filesystem::path& cwd, std::string_view path,
                                                           std::uint64_t limit_secs) {
  auto run = run_gh(program, cwd, path, true, limit_secs);
  if (run && !run->success() && unknown_flag(run->err))
    run = run_gh(program, cwd, path, false, limit_secs);
  if (!run) return Err(std::move(run.error()));
  if (!run->success())
    return Err("gh api " + std::string(path) + " failed: " + std::string(text::trim(text::utf8_lossy(run->err))));
  std::string why;
  auto doc = json_text::parse(text::utf8_lossy(run->out), &why);
  if (!doc) return Err("gh api " + std::string(path) + " returned unparseable pages: " + why);
  if (!doc->is_array()) return std::vector<Json>{std::move(*doc)};
  return std::vector<Json>(std::make_move_iterator(doc->begin()), std::make_move_iterator(doc->end()));
}

Result<std::vector<Json>, std::string> gh_api_pages(const std::string& program, const std::filesystem::path& cwd,
                                                    std::string_view path) {
  return gh_api_pages_within(program, cwd, path, kGhApiLimitSecs);
}

}  // namespace jiv::pr_push
