#pragma once
// Points the machine readings at a made-up /proc tree for one scope; /proc comes
// back when the scope ends. Only test code links this, so no environment of any
// process can do the same.

#include <filesystem>
#include <optional>

namespace jiv::machine::testing {

class ProcRootScope {
 public:
  explicit ProcRootScope(std::filesystem::path root);
  ProcRootScope(const ProcRootScope&) = delete;
  ProcRootScope& operator=(const ProcRootScope&) = delete;
  ~ProcRootScope();

 private:
  std::optional<std::filesystem::path> saved_;
};

}  // namespace jiv::machine::testing
