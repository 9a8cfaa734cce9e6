// The queue depth of a session whose 50 MiB transcript was scanned before and
// has gained 4 KiB since, beside what such a scan must do at least: read the
// transcript's head and the 4 KiB appended, and replace one state file of the
// same size by rename. Both sides append the same 4 KiB first, so each round
// meets a transcript that has grown by what the mail hold would see.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/bench_util.h"
#include "feed/operator_turns/operator_turns.h"
#include "home/paths/paths.h"

namespace {

namespace fs = std::filesystem;

std::string assistant_row(int n) {
  std::string row = R"({"type":"assistant","uuid":"a-)" + std::to_string(n) +
                    R"(","message":{"role":"assistant","content":[{"type":"text","text":")";
  row += std::string(900, 'w');
  row += R"("}]}})";
  row += "\n";
  return row;
}

std::string user_row(int n) {
  return R"({"type":"user","uuid":"u-)" + std::to_string(n) +
         R"(","timestamp":"2026-12-31T12:00:00Z","message":{"role":"user","content":"please look at item )" +
         std::to_string(n) + "\"}}\n";
}

void append(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

std::string read_at(const fs::path& p, off_t at, std::size_t n) {
  std::string out(n, '\0');
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, out.data(), n, at);
  ::close(fd);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path work = fs::path(scratch_dir()) / ("operator-turns-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  point_home_at(work.string());
  const fs::path transcript = work / "transcript.jsonl";
  const fs::path capture = work / "capture";
  {
    std::ofstream out(transcript, std::ios::binary);
    std::uint64_t size = 0;
    const std::uint64_t target = short_run() ? (4u << 20) : (50u << 20);
    for (int n = 0; size < target; ++n) {
      const std::string row = n % 200 == 0 ? user_row(n) : assistant_row(n);
      out << row;
      size += row.size();
    }
  }
  std::string appended;
  for (int n = 0; appended.size() < 4096; ++n) appended += assistant_row(1000000 + n);

  const auto env = [&](const char* name) -> std::optional<std::string> {
    const std::string n(name);
    if (n == "JIV_OPERATOR_SESSION_ID") return std::string("bench-session");
    if (n == "JIV_OPERATOR_HARNESS") return std::string("claude");
    if (n == "JIV_OPERATOR_TRANSCRIPT") return transcript.string();
    return std::nullopt;
  };
  setenv("JIV_OPERATOR_CAPTURE_DIR", capture.c_str(), 1);
  const auto home = jiv::paths::AgentsHome::from_env();
  // The scan that saves the cursor the rounds continue from.
  const auto first = jiv::operator_turns::session_queue_depth(env, home, work, 1.8e9);
  if (!first) return 1;
  const fs::path state = capture / "bench-session.scan.json";
  const std::string state_bytes = read_at(state, 0, fs::file_size(state));
  const fs::path floor_state = work / "floor.scan.json";
  const fs::path floor_tmp = work / ".floor.scan.json.tmp";

  const auto figures = time_calls_in_turn(
      {[&] {
         append(transcript, appended);
         (void)jiv::operator_turns::session_queue_depth(env, home, work, 1.8e9);
       },
       [&] {
         append(transcript, appended);
         const auto size = static_cast<off_t>(fs::file_size(transcript));
         (void)read_at(transcript, 0, 4096);
         (void)read_at(transcript, size - static_cast<off_t>(appended.size()), appended.size());
         const int fd = ::open(floor_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         if (fd >= 0) {
           (void)!::write(fd, state_bytes.data(), state_bytes.size());
           ::close(fd);
         }
         ::rename(floor_tmp.c_str(), floor_state.c_str());
       }},
      rounds(200));
  report("operator_turns::session_queue_depth after 4 KiB appended to a 50 MiB transcript vs head+tail read and one "
         "state rename",
         figures[0], figures[1]);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
