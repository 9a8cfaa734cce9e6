/*
 * Checks receiver_port against one path in successive states: no file, a series of written
 * contents, and finally a directory. The order matters, since the first check needs the path to be
 * absent.
 */
#include "telemetry/otel_ingest/otel_ingest.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::otel_ingest {
namespace {

TEST(OtelReceiverPort, RecordForms) {
  auto p = jiv::testing::tree() / "otel" / "port";
  EXPECT_EQ(receiver_port(p).value(), 4318);
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {{" 4319\n", 4319},       {"+80", 80},          {"0", 0},           {"65535", 65535},
               {"65536", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"12ab", std::nullopt}};
  for (const auto& c : cases) {
    jiv::testing::write_file(p, c.text);
    auto r = receiver_port(p);
    if (c.port) {
      EXPECT_EQ(r.value(), *c.port) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), "invalid OTEL port record: " + p.string());
    }
  }
  std::filesystem::remove(p);
  // A directory exists but is no regular file, so it must give the read error, not the default.
  std::filesystem::create_directories(p);
  ASSERT_FALSE(receiver_port(p).has_value());
  EXPECT_EQ(receiver_port(p).error().message().rfind("cannot read OTEL port record: ", 0), 0u);
}

}  // namespace
}  // namespace jiv::otel_ingest
