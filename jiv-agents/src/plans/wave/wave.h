#pragma once
// The execution strategy of a plan document and the helpers of the wave verb.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace YAML {
class Node;
}

namespace jiv::wave {

/// One task of the strategy.
struct Task {
  std::string id;
  std::vector<std::string> surface;     ///< paths or glob patterns the task may write, in document order
  std::vector<std::string> blocked_by;  ///< task ids it waits for
  std::string verify;                   ///< the shell command that verifies it; empty when none
};

/// One wave, in running order.
struct Wave {
  std::string wave;                ///< the label; the 1-based position when the entry gives none
  std::string mode = "sequential";  ///< "sequential", "parallel" or any other text as given
  std::vector<std::string> tasks;  ///< task ids, duplicates kept
};

/// The waves in document order and the tasks by id.
struct Strategy {
  std::vector<Wave> waves;
  std::map<std::string, Task> tasks;
};

/// One token of a glob pattern.
struct GlobToken {
  struct Star {
    bool operator==(const Star&) const = default;
  };
  struct AnyChar {
    bool operator==(const AnyChar&) const = default;
  };
  struct Literal {
    char32_t c;
    bool operator==(const Literal&) const = default;
  };
  struct Class {
    std::vector<std::pair<char32_t, char32_t>> ranges;  ///< inclusive
    bool negated = false;
    bool operator==(const Class&) const = default;
  };
  std::variant<Star, AnyChar, Literal, Class> kind;
  bool operator==(const GlobToken&) const = default;
  /// True when the token accepts `c`.
  bool accepts(char32_t c) const;
};

/// The strategy of the plan at `plan`, or the one-line reason there is none.
Result<Strategy, std::string> parse_strategy(const std::filesystem::path& plan);

/// The value under `key` when `node` is a mapping holding it.
std::optional<YAML::Node> mapping_value(const YAML::Node& node, std::string_view key);

/// A string as it stands or a number as printed; nothing for booleans, nulls,
/// collections and tagged scalars.
std::optional<std::string> value_text(const YAML::Node& node);

/// Trimmed, backslashes made slashes, empty and "." segments dropped, ".." folded
/// where it can be; no leading or trailing slash.
std::string normalize(std::string_view path);

/// True when `pattern` holds `*`, `?` or `[`.
bool is_glob(std::string_view pattern);

/// The tokens of a glob pattern; no escape character.
std::vector<GlobToken> glob_tokens(std::string_view pattern);

/// The first wave labelled `label`.
Result<const Wave*, std::string> select_wave(const std::vector<Wave>& waves, std::string_view label);

/// The requested ids (else the wave's own), each in the wave and given once.
Result<std::vector<std::string>, std::string> selected_task_ids(const Wave& wave,
                                                                 const std::vector<std::string>& requested);

/// The number of waves the plan declares (an anchor after "#" cut); nothing for none or an unreadable plan.
std::optional<std::size_t> declared_wave_count(const std::filesystem::path& plan);

/// "{current branch}-t{task id with dots as dashes}".
Result<std::string, std::string> task_branch(const std::filesystem::path& checkout, std::string_view task_id);

/// The checkout's top directory renamed "{name}-t{task id with dots as dashes}" beside it.
Result<std::filesystem::path, std::string> task_worktree_path(const std::filesystem::path& checkout,
                                                              std::string_view task_id);

/// A finished git run.
struct GitOutput {
  int status = -1;  ///< exit code, -1 when a signal ended it
  std::string out;
  std::string err;
};

/// Runs `git -C dir args...` to its end, both streams captured.
Result<GitOutput, std::string> git(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// The trimmed standard output of a successful run; the trimmed standard error of a failed one as the error.
Result<std::string, std::string> git_text(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace jiv::wave
