/*
 * Supplies the board with its data and with the means to decide when to fetch it again. gather
 * runs the command and turns each way it can end into a document or a line of text. The
 * fingerprint functions find the chats directory through the configuration files and sum up what
 * is in it, so two stamps can be compared without reading any mail. cached and remember share one
 * process-wide pointer under a lock, and error_line words the outcome of the last fetch.
 */
#include "mux/messages/model.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/text/text.h"
#include "history/model_catalog/model_catalog.h"
#include "mux/admission/spawn_async.h"
#include "mux/messages/internal/process_state.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::messages_model {

namespace fs = std::filesystem;
namespace pa = process_admission;

namespace internal {

// A function-local static is built on the first call, and the language makes that safe when
// several threads call at once.
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace internal

GatherResult gather(const std::string& program, std::chrono::seconds bound) {
  pa::AsyncCommand cmd = pa::async_command(program);
  cmd.command.args = {"mail-threads", "--format", "json"};
  cmd.command.pipe_stdin = true;
  // A run that outlasts the bound is given up, and its child must end with it instead of running
  // on.
  cmd.kill_on_drop = true;
  auto got = pa::with_timeout(pa::async_output(std::move(cmd)), static_cast<std::uint64_t>(bound.count()), 0);
  if (!got) {
    if (got.error().os_error == ETIMEDOUT) return {fmt::format("mail-threads timed out after {}s", bound.count())};
    return {"mail-threads could not run: " + got.error().message()};
  }
  const int status = got->status;
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first here and
  // again for the wording.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : std::string("by signal");
    return {"mail-threads exited " + how + ": " + std::string(text::trim(text::utf8_lossy(got->err)))};
  }
  // The parser's own words name the fault.
  try {
    return {std::make_shared<const Json>(Json::parse(got->out))};
  } catch (const nlohmann::json::exception& e) {
    return {std::string("mail-threads invalid JSON: ") + e.what()};
  }
}

namespace {

std::optional<std::string> home() {
  auto h = env::var("HOME");
  // An empty HOME would turn the path built from it into one relative to the working directory, so
  // it counts as unset.
  if (!h || h->empty()) return std::nullopt;
  return h;
}

// `paths.chats` of one configuration file, trimmed; none when unreadable, unset or blank.
std::optional<std::string> chats_of(const fs::path& file) {
  auto text = safe_read::read_regular(file, safe_read::kConfigCap);
  if (!text) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A missing table or key gives an empty view and a value of another type a null pointer, so one
  // check covers them.
  const auto* s = doc["paths"]["chats"].as_string();
  if (!s) return std::nullopt;
  const std::string trimmed(text::trim(s->get()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string chats_dir() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(cwd / ".jiv" / "config.toml");
  const auto h = home();
  if (h) candidates.push_back(fs::path(*h) / ".jiv" / "config.toml");
  for (const auto& file : candidates)
    if (auto dir = chats_of(file)) {
      // With HOME at /home/u, "~/mail" becomes /home/u/mail. Both characters are cut, since
      // joining "/mail" as an absolute path would discard the home.
      if (dir->starts_with("~/")) return h ? (fs::path(*h) / dir->substr(2)).string() : dir->substr(2);
      return *dir;
    }
  return (model_catalog::state_dir() / "chats").string();
}

// An empty directory gives a stamp of zeros, which differs from none.
std::optional<Fingerprint> fingerprint_of(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  Fingerprint f;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++f.entries;
    const fs::path file = it->path() / "messages.jsonl";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;  // follows links; a chat without mail still counts
    f.bytes += static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 is negative and would become a huge number when cast, beating the real
    // times in the max.
    if (st.st_mtim.tv_sec >= 0) f.newest = std::max<std::uint64_t>(f.newest, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  }
  return f;
}

std::optional<Fingerprint> store_fingerprint() { return fingerprint_of(chats_dir()); }

// The caller gets its own reference, so the document stays alive for it after a later remember
// replaces the pointer.
std::shared_ptr<const Json> cached() {
  auto& c = internal::cache();
  std::lock_guard<std::mutex> hold(c.mu);
  return c.board;
}

void remember(std::shared_ptr<const Json> board) {
  auto& c = internal::cache();
  std::lock_guard<std::mutex> hold(c.mu);
  c.board = std::move(board);
}

std::string MessagesSnapshot::error_line(std::uint64_t now_secs) const {
  if (!board && !error) return "not read";
  if (!board) {
    // The subtraction is unsigned, so a missing failure time or one later than now gives age 0.
    // Failed at 90 and asked at 100, the age is 10.
    const std::uint64_t age = failed_at && *failed_at <= now_secs ? now_secs - *failed_at : 0;
    return *error + " (failed " + std::to_string(age) + "s ago)";
  }
  if (!error) return "";
  return "stale: " + *error;
}

}  // namespace jiv::messages_model
