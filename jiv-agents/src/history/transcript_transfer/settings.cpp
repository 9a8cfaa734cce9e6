#include "history/transcript_transfer/settings.h"

#include <mutex>

#include "history/transcript_transfer/internal/process_state.h"

namespace jiv::transcript_transfer {

namespace process_state {

namespace {

// Magic Wormhole's standard file-transfer application and its public servers:
// any other client that sends a file the standard way speaks the same.
constexpr const char* kAppId = "lothar.com/wormhole/text-or-file-xfer";
constexpr const char* kRendezvous = "ws://relay.magic-wormhole.io:4000/v1";
constexpr const char* kRelay = "tcp://transit.magic-wormhole.io:4001";
constexpr const char* kAppVersion = R"({"abilities":["transfer-v1"]})";

std::mutex mu;
std::optional<Settings> swapped;

}  // namespace

Settings built_in() { return Settings{wormhole::AppConfig{kAppId, kRendezvous, kAppVersion}, kRelay, {}}; }

Settings current() {
  std::lock_guard<std::mutex> lock(mu);
  return swapped ? *swapped : built_in();
}

void swap_for_tests(Settings settings) {
  std::lock_guard<std::mutex> lock(mu);
  swapped = std::move(settings);
}

}  // namespace process_state

wormhole::AppConfig app_config() { return process_state::current().app; }

std::vector<wormhole::RelayHint> relay_hints() {
  return {wormhole::RelayHint{std::nullopt, {process_state::current().relay_url}}};
}

wormhole::Abilities transit_abilities() { return process_state::current().abilities; }

}  // namespace jiv::transcript_transfer
