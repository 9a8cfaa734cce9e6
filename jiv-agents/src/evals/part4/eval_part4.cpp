/*
 * Collects the reforms documents whose head still says pending. The search starts at the plans
 * directory, steps to the leads directory beside it and reads one document per entry under a size
 * cap. An entry that cannot be read or is not UTF-8 is passed over, and the hits are sorted
 * because directory order is unspecified.
 */
#include "evals/part4/eval_part4.h"

#include <algorithm>
#include <string_view>

#include "base/text/text.h"
#include "plans/plans_path/plans_path.h"
#include "os/safe_read/safe_read.h"

namespace jiv::eval_part4 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHead = 64;

// The first 64 bytes, or the whole text when it is shorter or the cut would
// fall inside a character.
std::string_view head_of(std::string_view text) {
  // A byte of the form 10xxxxxx continues a UTF-8 character. The size test before it keeps
  // text[64] inside the text.
  if (text.size() < kHead || (text.size() > kHead && (static_cast<unsigned char>(text[kHead]) & 0xC0) == 0x80))
    return text;
  return text.substr(0, kHead);
}

}  // namespace

std::vector<fs::path> unfilled_part4s(const fs::path& cwd) {
  std::vector<fs::path> out;
  const auto plans = plans_path::plans_content_dir(cwd);
  if (!plans) return out;
  const fs::path leads = *plans / ".." / "evals" / "leads";
  std::error_code ec;
  fs::directory_iterator it(leads, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path doc = it->path() / "part4-reforms.md";
    auto text = safe_read::read_regular(doc, safe_read::kConfigCap);
    if (!text || !text::valid_utf8(*text)) continue;
    if (head_of(*text).find("status: pending") != std::string_view::npos) out.push_back(doc);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace jiv::eval_part4
