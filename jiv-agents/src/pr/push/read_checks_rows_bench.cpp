// `read_checks_rows` for a commit with 300 check runs over three pages, read
// through the `gh` stand-in, beside its floor in the same run: the same three
// `gh` children the read requires (the paginated check runs, the workflow runs
// listing and the combined status), started and read to their end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "pr/push/gh_checks.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;

// The stand-in's fixture for one argument list: the words joined by blanks, "/" as "%".
void fixture(const fs::path& fake, const std::vector<std::string>& args, const std::string& out) {
  std::string key;
  for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
  for (char& c : key)
    if (c == '/') c = '%';
  fs::create_directories(fake / "gh");
  std::ofstream(fake / "gh" / (key + ".out"), std::ios::binary) << out;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path scratch = fs::path(scratch_dir()) / ("bench-read-checks-" + std::to_string(::getpid()));
  const fs::path fake = scratch / "fake";
  fs::create_directories(scratch);
  setenv("JIV_FAKE_DIR", fake.c_str(), 1);
  const std::string gh = jiv::testing::fake_bin("gh").string();
  const std::string sha(40, 'c');
  const std::string base = "repos/{owner}/{repo}/";

  Json pages = Json::array();
  for (int p = 0; p < 3; ++p) {
    Json runs = Json::array();
    for (int i = 0; i < 100; ++i) {
      const int id = p * 100 + i;
      runs.push_back(Json::object({{"id", id},
                                   {"name", "check-" + std::to_string(id)},
                                   {"status", "completed"},
                                   {"conclusion", id % 7 == 0 ? "failure" : "success"},
                                   {"html_url", "https://github.com/o/r/actions/runs/" + std::to_string(5000 + id % 9) +
                                                    "/job/" + std::to_string(id)},
                                   {"started_at", "2026-01-01T10:00:00Z"},
                                   {"completed_at", "2026-01-01T10:05:00Z"},
                                   {"check_suite", Json::object({{"id", 900 + id % 9}})}}));
    }
    pages.push_back(Json::object({{"total_count", 300}, {"check_runs", runs}}));
  }
  const std::vector<std::vector<std::string>> calls = {
      {"api", "--allow-escape-sequences", base + "commits/" + sha + "/check-runs", "--paginate", "--slurp"},
      {"api", "--allow-escape-sequences", base + "actions/runs?head_sha=" + sha + "&per_page=100", "--paginate",
       "--slurp"},
      {"api", "--allow-escape-sequences", base + "commits/" + sha + "/status"}};
  fixture(fake, calls[0], pages.dump());
  fixture(fake, calls[1], R"([{"total_count":0,"workflow_runs":[]}])");
  fixture(fake, calls[2], R"({"state":"success","statuses":[{"context":"ext","state":"success"}]})");

  std::size_t rows = 0;
  auto subject = [&] {
    auto got = jiv::pr_push::read_checks_rows(gh, scratch, sha);
    rows += got ? got->size() : 0;
  };
  // Each child's answer is captured to a file and read back, as the read takes it.
  const fs::path captured = scratch / "captured";
  auto floor = [&] {
    for (auto argv : calls) {
      argv.insert(argv.begin(), gh);
      const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      run_child(argv, fd);
      ::close(fd);
      std::ifstream in(captured, std::ios::binary);
      rows += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).size() > 0;
    }
  };
  subject();
  if (rows != 301) {  // 300 check runs and one status
    std::fprintf(stderr, "read_checks_rows read %zu rows, not 301\n", rows);
    return 1;
  }
  auto t = time_calls_in_turn({subject, floor}, rounds(20));
  report("read_checks_rows of 300 check runs over three pages vs the same three gh children (goal <= 1.2x)", t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}
