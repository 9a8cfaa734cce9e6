#include "intel/categories/categories.h"

#include "cli/pending/pending.h"

namespace jiv::intel_insights {

int run_categories(const std::string&, const std::string&, const std::filesystem::path&,
                   const std::optional<std::string>&) {
  return entry::refuse_pending("intel --categories", "the category scoring");
}

}  // namespace jiv::intel_insights
