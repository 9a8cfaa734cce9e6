#include "mux/agents/pane_identity.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "mux/rows/registry_rows.h"
#include "os/safe_read/safe_read.h"
#include "registry/receipt/receipt.h"

namespace jiv::mux_agents::pane_identity {

namespace {

// A receipt is a few kilobytes; a larger file is not one.
constexpr std::size_t kReceiptCap = 1 << 20;

std::optional<uint64_t> reap_secs(const std::string& ts) {
  // A stamp with a fraction is read at whole seconds.
  if (ts.size() > 20 && ts[19] == '.') return time_text::rfc3339_like_to_secs(ts.substr(0, 19) + "Z");
  return time_text::rfc3339_like_to_secs(ts);
}

}  // namespace

std::optional<std::filesystem::path> default_reap_receipts_dir() {
  const auto registry = agents_view::registry_path();
  if (!registry.has_parent_path()) return std::nullopt;
  return registry.parent_path() / "reap-receipts";
}

std::optional<std::string> reaped_release_for(const spawn_journal::ReapedMarker& m,
                                              const std::optional<std::filesystem::path>& dir) {
  if (m.harness.empty() || m.harness_session_id.empty()) return std::nullopt;
  const auto reaped_at = reap_secs(m.ts);
  if (!reaped_at || !dir) return std::nullopt;
  // The file name is the receipt writer's own mapping, so no session id reaches outside the directory.
  const auto text = safe_read::read_regular(*dir / receipt::receipt_file_name(m.harness, m.harness_session_id),
                                            kReceiptCap);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto locator = doc.find("native_locator");
  if (locator == doc.end() || !locator->is_object()) return std::nullopt;
  const auto transcripts = locator->find("transcripts");
  if (transcripts == locator->end() || !transcripts->is_array() || transcripts->empty()) return std::nullopt;
  bool counted = false;
  for (const auto& t : *transcripts) {
    if (!t.is_string()) continue;
    struct stat st {};
    if (::stat(t.get_ref<const std::string&>().c_str(), &st) != 0) continue;
    // A transcript written at or after the reap means the session went on: no release.
    if (st.st_mtim.tv_sec < 0 || static_cast<uint64_t>(st.st_mtim.tv_sec) >= *reaped_at) return std::nullopt;
    counted = true;
  }
  if (!counted) return std::nullopt;
  return "reaped " + m.harness + " " + m.harness_session_id + " at " + m.ts + ": " + m.basis;
}

}  // namespace jiv::mux_agents::pane_identity
