/*
 * Checks the number parsers on bare texts first, then the same rules through files written beside
 * a session's socket path. The second test depends on its order: it expects nothing before the
 * files exist, then good values, then none once the version file is overwritten.
 */
#include "mux/rows/side_files.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/session/session.h"

namespace jiv::mux_rows {
namespace {

namespace t = jiv::testing;

TEST(SideFiles, PidAndVersionTexts) {
  // Both readings accept a leading plus and refuse a minus. 4294967295 is the largest uint32_t, so
  // 4294967296 must give none and not wrap round to 0.
  struct Case {
    const char* text;
    std::optional<uint32_t> pid, version;
  } cases[] = {
      {"4242:1767000000123456", 4242, std::nullopt},
      {"4242\n", 4242, 4242},
      {"+4242", 4242, 4242},
      {" 109 \n", 109, 109},
      {"109:1", 109, std::nullopt},  // a version has no colon part
      {"-4242", std::nullopt, std::nullopt},
      {"4242x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pid_text(c.text), c.pid) << c.text;
    EXPECT_EQ(version_text(c.text), c.version) << c.text;
  }
}

TEST(SideFiles, ReadsTheFilesBesideTheSessionSocket) {
  auto socket = mux_session::socket_path("side");
  ASSERT_TRUE(socket);
  EXPECT_EQ(pid_from_sidecar("side"), std::nullopt) << "no file";
  EXPECT_EQ(read_wire_version(*socket), std::nullopt);
  t::write_file(mux_session::side_file(*socket, "pid"), "77:123\n");
  t::write_file(mux_session::side_file(*socket, "ver"), "\t109 \n");
  EXPECT_EQ(pid_from_sidecar("side"), 77u);
  EXPECT_EQ(read_wire_version(*socket), 109u);
  // The bytes FF and FE never occur in UTF-8, so the text is dropped before any number is parsed.
  t::write_file(mux_session::side_file(*socket, "ver"), "\xff\xfe");
  EXPECT_EQ(read_wire_version(*socket), std::nullopt) << "not UTF-8";
  EXPECT_EQ(pid_from_sidecar("bad/name"), std::nullopt) << "no socket path";
}

}  // namespace
}  // namespace jiv::mux_rows
