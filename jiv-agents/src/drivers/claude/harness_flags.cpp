#include "drivers/claude/harness_flags.h"

namespace jiv::claude_ask {

void HarnessFlags::push_onto(std::vector<std::string>& argv) const {
  auto pair = [&](const char* flag, const std::optional<std::string>& v) {
    if (v && !v->empty()) {
      argv.emplace_back(flag);
      argv.push_back(*v);
    }
  };
  pair("--add-dir", add_dir);
  pair("--agent", agent);
  pair("--allowedTools", allowed_tools);
  pair("--disallowedTools", disallowed_tools);
  for (const auto& d : state_dirs)
    if (!d.empty()) {
      argv.emplace_back("--add-dir");
      argv.push_back(d);
    }
  // Free arguments go last and verbatim: they are the caller's own, flags or not.
  argv.insert(argv.end(), harness_args.begin(), harness_args.end());
}

}  // namespace jiv::claude_ask
