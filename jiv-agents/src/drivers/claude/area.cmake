# The Claude harness driver: launch text helpers and harness flags, the claude
# program, its configuration directories and homes, ask outcomes, messaging
# sockets, job state and driver events, session records, the model environment
# scrub, headless turns, the agents listing, transcripts, the roster, the routed
# provider, what adopting a Claude session reads, the login probe of a
# configuration directory, and the account vault of Claude Code's OAuth logins.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text claims/store home/paths journal/event_store mail/header os/atomic_file os/bounded_cmd os/env os/safe_read
  # The supervisor side: its roster, the attach handshake, the daemon adapter, the births.
  DEPS config/agents_config drivers/harness_daemon os/file_lock os/process_proof telemetry/otel_ingest
  # The account vault: live claude processes, its private store.
  DEPS os/census os/private_mode
  LIBS PkgConfig::TOMLPP fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS SQLite::SQLite3 jiv_fake_vendor_oauth)
