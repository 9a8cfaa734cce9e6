/*
 * Answers a resume request for a name without a registry row from the retirement receipts on disk.
 * resume_hint folds the name to a lower-case key, matching_receipts reads the receipt directory
 * and keeps what carries that key, and one_receipt_hint words a single receipt. No state is kept
 * between calls, so the directory is read afresh each time.
 */
#include "resume/routes/resume_receipt.h"

#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "registry/identity/identity.h"
#include "registry/receipt/receipt.h"

namespace jiv::resume_receipt {

namespace fs = std::filesystem;

namespace {

// The key must already be lower-case, because only the receipt's fields are folded here. A
// directory that cannot be opened gives an empty list, just as no match does.
std::vector<receipt::ReapReceipt> matching_receipts(const fs::path& dir, const std::string& key) {
  std::vector<receipt::ReapReceipt> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Only ".json" exactly: a ".JSON" or ".json.tmp" is no receipt of the writer's.
    if (it->path().extension().string() != ".json") continue;
    auto r = receipt::read_reap_receipt(it->path());
    if (!r) continue;
    if (identity::ascii_lower(r->harness_session_id) == key || identity::ascii_lower(r->short_id) == key ||
        identity::ascii_lower(r->row_name) == key)
      out.push_back(std::move(*r));
  }
  return out;
}

std::string one_receipt_hint(std::string_view name, const receipt::ReapReceipt& r) {
  std::string h =
      "jiv agents resume: " + std::string(name) + " has no registry row, but a retirement receipt preserves it.\n";
  h += "  harness: " + r.harness + "\n";
  h += "  session: " + r.harness_session_id + "\n";
  h += "  original cwd: " + r.cwd + "\n";
  std::error_code ec;
  // An empty cwd gets no note, as there is no path to look for, and the error_code overload keeps
  // a failed lookup from throwing.
  if (!r.cwd.empty() && !fs::exists(fs::path(r.cwd), ec))
    h += "  note: the original cwd is gone; resume from a replacement checkout with the command below.\n";
  h += "  resume: " + r.resume + "\n";
  if (!r.resume_argv.empty() && r.resume_argv.front() == "jiv")
    h += "  note: this seeds a new session from the transcript on its recorded route; the session id changes.\n";
  return h;
}

}  // namespace

std::optional<std::string> resume_hint(const fs::path& agents_home, std::string_view name) {
  const std::string key = identity::ascii_lower(text::trim(name));
  auto candidates = matching_receipts(agents_home / "reap-receipts", key);
  if (candidates.empty()) return std::nullopt;
  const receipt::ReapReceipt* exact = nullptr;
  size_t exact_count = 0;
  // A session id outranks the other two fields. If the key is one receipt's session id and
  // another's row name, there are two candidates but exact_count is 1, so the first is shown
  // alone.
  for (const auto& c : candidates)
    if (identity::ascii_lower(c.harness_session_id) == key) {
      exact = &c;
      ++exact_count;
    }
  if (exact_count == 1) return one_receipt_hint(name, *exact);
  if (candidates.size() > 1) {
    std::string h = "jiv agents resume: " + std::string(name) + " has no registry row, and " +
                    std::to_string(candidates.size()) + " retirement receipts match it:\n";
    for (const auto& c : candidates) h += "  " + c.harness_session_id + " (" + c.row_name + ")\n";
    h += "  resume by the exact session id to disambiguate.\n";
    return h;
  }
  return one_receipt_hint(name, candidates.front());
}

}  // namespace jiv::resume_receipt
