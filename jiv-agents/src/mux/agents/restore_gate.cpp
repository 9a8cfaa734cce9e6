// The restore's readers of the agents home. A receipt or registry that cannot be
// read never stops a restore; it only narrows what the restore may conclude.

#include "mux/agents/restore_gate.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mux/rows/argv_witness.h"

namespace jiv::mux_agents::restore_gate {

namespace fs = std::filesystem;

// Collects the session ids named by the .json files of the directory. A missing directory gives an
// empty set, as nothing was retired there, while another error on opening it gives none, so the
// caller can tell "no ids" from "not known".
std::optional<std::set<std::string>> retired_receipt_session_ids_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::nullopt;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    std::ifstream in(path, std::ios::binary);
    // One unreadable or malformed receipt is passed over, and the others still count.
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off, so bad text comes back as a discarded value that the
    // next line tests.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    const auto id = doc.find("harness_session_id");
    if (id != doc.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      out.insert(id->get<std::string>());
  }
  return out;
}

std::optional<std::set<std::string>> retired_receipt_session_ids() {
  return retired_receipt_session_ids_in(agents_view::registry_path().parent_path() / "reap-receipts");
}

std::optional<std::string> retired_refusal(const std::optional<std::string>& harness_session_id,
                                           const std::set<std::string>& retired) {
  // A member without a session id is never refused here, since there is nothing to look up.
  if (harness_session_id && retired.count(*harness_session_id)) return std::string(kRetired);
  return std::nullopt;
}

std::optional<std::vector<agents_view::RegistryAgent>> restore_registry_rows() {
  const auto text = agents_view::registry_text();
  if (!text) return std::nullopt;
  // The bench passes the current epoch seconds here; the restore passes 0 and so does not tie the
  // reading to the clock.
  auto rows = agents_view::derive_rows_counted(*text, 0);
  if (!rows) return std::nullopt;
  return std::move(rows->rows);
}

std::set<std::string> stale_live_attach_ids_for_restore() {
  const auto text = agents_view::registry_text();
  if (!text) return {};
  // An unreadable registry and a failed check both end as an empty set. Unlike with
  // restore_registry_rows, the caller cannot tell them from "nothing is stale".
  return mux_rows::argv_witness::stale_live_attach_ids(*text, mux_rows::argv_witness::machine()).value_or(
      std::set<std::string>{});
}

}  // namespace jiv::mux_agents::restore_gate
