#pragma once
// Settings the client stores in the system's configuration go through `jiv
// config set`, the one code path that owns the configuration files, run as a
// short child. A toggle's write runs on a writer thread of its own, one write
// after the other in the order of the toggles, so the screen never waits on it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace jiv::client::config_set {

/// How long a write may take before its child is killed.
inline constexpr int kLimitSecs = 3;

/// The command line of a write: jiv, config, set, key, value, and `--local`
/// unless JIV_CONFIG names the file (the child inherits it and writes there).
std::vector<std::string> command_line(const std::string& program, const std::string& key, const std::string& value);

/// Runs one write and waits for it (at most kLimitSecs; a child still running
/// then is killed and reaped): nothing, or the error text.
std::optional<std::string> spawn_config_set(std::string key, std::string value);

/// The one plain notice of a failed settings write: the change is in force,
/// for this session only. `change` names it as the user knows it.
std::string unsaved_notice(std::string_view change);

/// The name a background write's key goes by in that notice.
std::string_view change_name(std::string_view key);

/// The serialised background writes: each `write` is queued and run in order on
/// one thread. The first failure gives `on_error` (on that thread) the plain
/// notice for its key; later failures say nothing more, since what changed is
/// already on screen and the user has been told it is not saved.
class Writer {
 public:
  using Run = std::function<std::optional<std::string>(std::string, std::string)>;
  explicit Writer(std::function<void(std::string)> on_error, Run run = spawn_config_set);
  /// Waits for the queued writes (each bounded by its limit).
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Queues one write and returns at once.
  void write(std::string key, std::string value);

 private:
  void work();

  std::function<void(std::string)> on_error_;
  Run run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stop_ = false;
  bool told_ = false;  // the writer thread's own
  std::thread thread_;
};

}  // namespace jiv::client::config_set
