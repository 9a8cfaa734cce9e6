#pragma once
// An output sink for tests: the pass's report lines and its warnings, kept in
// the order they were written.

#include <string>
#include <vector>

#include "backlog/maintenance/settings.h"

namespace jiv::backlog::maintenance::testing {

struct CapturedOut {
  std::vector<std::string> lines, errs;
  Out out() {
    Out o;
    o.line_fn = [this](const std::string& l) { lines.push_back(l); };
    o.err_fn = [this](const std::string& l) { errs.push_back(l); };
    return o;
  }
};

}  // namespace jiv::backlog::maintenance::testing
