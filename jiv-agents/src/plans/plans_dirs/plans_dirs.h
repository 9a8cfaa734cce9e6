#pragma once
// The plans directory of every configured workspace checkout (`state
// plans-dirs`): each checkout probed in a thread of its own, the answer kept in
// `plans-dirs-v1.txt` under a fingerprint of every settings file that can change it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::plans_dirs {

/// `state plans-dirs [dir]`: prints one plans directory per line; always 0.
int run(const std::vector<std::string>& args);

/// "{path}\t{mtime ns}\t{size}\n", "-" for what cannot be read.
std::string file_stamp(const std::filesystem::path& path);

/// A root with a leading "~" (and the slashes after it) under HOME.
std::string normalize_root(const std::string& root);

/// The plans directory of one checkout, when it is absolute and has a parent.
std::optional<std::filesystem::path> probe(const std::string& root);

/// `probe` of every root, each in its own thread, the results in root order.
std::vector<std::optional<std::filesystem::path>> probe_all(const std::vector<std::string>& roots);

/// The cached directories when the cache's first line is `fingerprint`.
std::optional<std::vector<std::filesystem::path>> read_cache(std::string_view content, std::string_view fingerprint);

/// The fingerprint of the roots and every settings file that can change their answer.
std::string fingerprint(const std::vector<std::string>& roots);

}  // namespace jiv::plans_dirs
