#pragma once
// A task context binding ties one attempt at a backlog node to exactly the
// context it was given; its bound form carries its own digest, so any later
// change to any field shows before the binding is trusted again. Everything
// here is pure: no file is read, no state kept, and every failure is one line
// whose first word names the fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::task_context {

using Json = nlohmann::ordered_json;

/// Why a binding was refused: the one-line text a door prints as its reason.
struct BindingError {
  std::string text;

  std::string message() const { return text; }
};

/// How far the context has travelled.
enum class Stage { prepared, submitted, observed, unavailable };

/// "prepared", "submitted", "observed" or "unavailable".
std::string_view stage_name(Stage s);

/// The stage of one of the four names, exactly as written; nothing for any other text.
std::optional<Stage> stage_from_name(std::string_view name);

/// One source file the attempt must honour, relative to the worktree.
struct SourceRef {
  std::string path;
  std::string content_revision;
  std::string content_digest;
  std::uint64_t byte_size = 0;

  bool operator==(const SourceRef&) const = default;
};

/// The binding itself; the members are in the order of its JSON and canonical forms.
struct TaskContextBinding {
  std::uint32_t version = 1;
  std::string node;
  std::string attempt;
  std::string harness;
  std::string session;
  std::string worktree;
  std::string plan_path;
  std::string plan_digest;
  std::optional<std::string> bundle_reference;
  std::optional<std::string> bundle_digest;
  std::vector<std::string> required_constraints;
  std::vector<SourceRef> required_sources;
  std::uint64_t source_bytes = 0;
  std::uint64_t payload_bytes = 0;
  Stage stage = Stage::prepared;

  bool operator==(const TaskContextBinding&) const = default;

  /// The first rule the binding breaks, in the fixed order of the checks.
  Result<void, BindingError> validate() const;
  /// The fifteen keys in order, with no whitespace and this format's own escapes.
  Result<std::string, BindingError> canonical() const;
  /// SHA-256 of the canonical bytes, 64 lower-case hex digits.
  Result<std::string, BindingError> digest() const;
  /// A copy one step further along the stage machine; this binding is unchanged.
  Result<TaskContextBinding, BindingError> advance_stage(Stage to) const;
};

/// A binding with the digest it was stamped with.
struct BoundBinding {
  TaskContextBinding binding;
  std::string binding_digest;

  /// The bound binding in `value`, only when its digest matches and it validates.
  static Result<BoundBinding, BindingError> load(const Json& value);
};

/// Reads a plain binding (its reading rules; unknown keys, `binding_digest` among
/// them, ignored); a fault is "malformed_binding: {what the reader found}".
Result<TaskContextBinding, BindingError> read_binding(const Json& value);

/// The binding's JSON form: the fifteen keys in order, an absent optional as null.
Json binding_json(const TaskContextBinding& b);

/// The flat bound form: the binding's keys with `binding_digest` last.
Json bound_json(const TaskContextBinding& b, const std::string& digest);

}  // namespace jiv::task_context
