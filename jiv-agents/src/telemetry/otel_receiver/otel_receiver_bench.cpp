// One POST of a 4 MiB export of 2,000 records to a running receiver, beside
// its floor in the same run: the ingest of the same body on the same store,
// the one transaction with its inserts that every request pays. The receiver
// should add little more than reading the socket.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "telemetry/otel_ingest/ingest.h"
#include "telemetry/otel_receiver/testing/receiver_fixture.h"

namespace fs = std::filesystem;
namespace rt = jiv::otel_ingest::receiver::testing;

namespace {

// 2,000 api_request records padded with a long attribute to about 4 MiB; each
// record differs in its request id so every round stores new rows.
std::string export_body(int round) {
  const std::string pad(1650, 'x');
  std::string body = R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"claude-code"}}]},"scopeLogs":[{"logRecords":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) body += ',';
    body += fmt::format(
        R"({{"timeUnixNano":"{}","attributes":[{{"key":"event.name","value":{{"stringValue":"api_request"}}}},)"
        R"({{"key":"session.id","value":{{"stringValue":"s{}"}}}},{{"key":"request_id","value":{{"stringValue":"r{}-{}"}}}},)"
        R"({{"key":"cost_usd","value":{{"doubleValue":0.0123}}}},{{"key":"input_tokens","value":{{"intValue":"120"}}}},)"
        R"({{"key":"note","value":{{"stringValue":"{}"}}}}]}})",
        1700000000000000000LL + i, i % 7, round, i, pad);
  }
  return body + "]}]}]}";
}

}  // namespace

int main() {
  const fs::path home = fs::path(jiv::bench::scratch_dir()) / fmt::format("jiv-otel-bench-{}", ::getpid());
  fs::create_directories(home);
  int rounds = jiv::bench::rounds(15);
  std::vector<std::string> posted, direct;
  for (int i = 0; i < rounds; ++i) {
    posted.push_back(rt::post_request(export_body(2 * i)));
    direct.push_back(export_body(2 * i + 1));
  }
  std::printf("export body: %zu bytes\n", direct.front().size());
  {
    rt::Served served(home);
    int p = 0, d = 0;
    bool ok = true;
    auto stats = jiv::bench::time_calls_in_turn(
        {[&] { ok &= rt::round_trip(served.port(), posted[p++]).rfind("HTTP/1.1 200 ", 0) == 0; },
         [&] { ok &= jiv::otel_ingest::ingest(served.store(), direct[d++]).has_value(); }},
        rounds);
    if (!ok) {
      std::fprintf(stderr, "a request was not stored\n");
      return 1;
    }
    jiv::bench::report("otel receiver POST of a 4 MiB export vs its ingest", stats[0], stats[1]);
  }
  fs::remove_all(home);
  return 0;
}
