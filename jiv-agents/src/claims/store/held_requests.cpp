#include "claims/store/held_requests.h"

#include <string>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claims {

namespace fs = std::filesystem;

fs::path held_requests_file(const fs::path& claims_dir, std::string_view key) {
  // The sibling is used whatever the claims directory is called, so a root given
  // by hand keeps its counts beside its own claims.
  return claims_dir.parent_path() / "claim-aux" / (encode_key(key) + ".held-requests");
}

std::uint64_t count_held_requests(const fs::path& file) {
  auto text = safe_read::read_regular(file, safe_read::kStateDocCap);
  if (!text) return 0;
  std::uint64_t n = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!text::trim(line, text::Blanks::Unicode).empty()) ++n;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return n;
}

}  // namespace jiv::claims
