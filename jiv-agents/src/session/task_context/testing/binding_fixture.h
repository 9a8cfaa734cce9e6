#pragma once
// The binding the task-context tests start from, as its caller would compose it.

#include <string>

#include "base/json_text/json_text.h"
#include "session/task_context/binding.h"

namespace jiv::task_context::test_fixture {

inline const std::string kPlanDigest(64, 'a');

/// A valid binding in stage "prepared" with no sources, bound to `worktree`.
inline Json plain_binding(const std::string& worktree = "/w") {
  return Json{{"version", 1},
              {"node", "N1"},
              {"attempt", "att-1"},
              {"harness", "claude"},
              {"session", "sess-1"},
              {"worktree", worktree},
              {"plan_path", "plans/p.md"},
              {"plan_digest", kPlanDigest},
              {"required_constraints", Json::array({"keep the API", "no new deps"})},
              {"stage", "prepared"}};
}

/// `plain` stamped with its freshly computed digest (the flat bound form).
inline Json stamp(const Json& plain) {
  auto b = read_binding(plain);
  auto d = b->digest();
  Json bound = plain;
  bound["binding_digest"] = *d;
  return bound;
}

}  // namespace jiv::task_context::test_fixture
