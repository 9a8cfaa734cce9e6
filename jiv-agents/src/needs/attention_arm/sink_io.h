#pragma once
// The seam the attention steps touch the world through: page files, the
// router, the answer journal, the operator's clear command and operator
// notices. The steps take a `SinkIo`, so they run against an in-memory double
// in tests; `RealIo` is its one production form, built afresh for each step.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "needs/attention/attention.h"
#include "needs/attention/attention_arm.h"
#include "needs/attention/attention_route.h"

namespace jiv::attention_arm::pass {

/// The bound of the clear command.
inline constexpr std::uint64_t kClearSecs = 180;

/// Why a read failed; `not_found` when nothing is at the path.
struct ReadError {
  std::string text;
  bool not_found = false;
  const std::string& message() const { return text; }
};

/// What the attention steps do outside themselves.
class SinkIo {
 public:
  virtual ~SinkIo() = default;
  /// The whole file as UTF-8 text.
  virtual Result<std::string, ReadError> read(const std::filesystem::path& path) = 0;
  /// Replaces the file by rename, keeping an existing file's permission bits.
  virtual Result<void, std::string> write_atomic(const std::filesystem::path& path, const std::string& text) = 0;
  /// Creates the file complete in one step; false when it already existed,
  /// which is never overwritten.
  virtual Result<bool, std::string> create_new(const std::filesystem::path& path, const std::string& text) = 0;
  /// Renames, the target's parent made first.
  virtual Result<void, std::string> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  /// The entries of `dir` whose extension is exactly "md", sorted by path.
  virtual std::vector<std::filesystem::path> list_md(const std::filesystem::path& dir) = 0;
  /// Whether the path's metadata can be read (a link by its target).
  virtual bool path_exists(const std::filesystem::path& path) = 0;
  /// The item's routing, or the router's load error.
  virtual Result<attention_route::Routing, std::string> route(const attention::AttentionItem& item) = 0;
  /// Records a page answer as the item's answer row.
  virtual Result<std::string, std::string> record(const attention::AttentionItem& item, const std::string& sink,
                                                  const AnswerChoice& answer) = 0;
  /// Clears the question through `jiv inbox outstanding clear`: its receipt
  /// line, or "clear exited {code}" or the start error.
  virtual Result<std::string, std::string> clear(const std::string& question_id, const std::string& answer) = 0;
  /// Tells the operator; whether the notice was delivered.
  virtual bool notify(const std::string& subject, const std::string& body) = 0;
};

/// The production seam for one step of the pass.
class RealIo : public SinkIo {
 public:
  /// Over the daemon's working directory; `clear_secs` bounds the clear command.
  explicit RealIo(std::filesystem::path cwd, std::uint64_t clear_secs = kClearSecs)
      : cwd_(std::move(cwd)), clear_secs_(clear_secs) {}

  Result<std::string, ReadError> read(const std::filesystem::path& path) override;
  Result<void, std::string> write_atomic(const std::filesystem::path& path, const std::string& text) override;
  Result<bool, std::string> create_new(const std::filesystem::path& path, const std::string& text) override;
  Result<void, std::string> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::vector<std::filesystem::path> list_md(const std::filesystem::path& dir) override;
  bool path_exists(const std::filesystem::path& path) override;
  /// The router is loaded on the first call and kept, error or not, for the
  /// life of this seam.
  Result<attention_route::Routing, std::string> route(const attention::AttentionItem& item) override;
  Result<std::string, std::string> record(const attention::AttentionItem& item, const std::string& sink,
                                          const AnswerChoice& answer) override;
  Result<std::string, std::string> clear(const std::string& question_id, const std::string& answer) override;
  bool notify(const std::string& subject, const std::string& body) override;

 private:
  std::filesystem::path cwd_;
  std::uint64_t clear_secs_;
  std::optional<Result<attention_route::Router, std::string>> router_;
};

/// The temporary sibling a page is written through: its extension replaced by
/// "md.tmp" (x.md is written through x.md.tmp).
std::filesystem::path temp_sibling(const std::filesystem::path& path);

}  // namespace jiv::attention_arm::pass
