# The model catalog: the state directory, the cached public catalog with its
# download and install, the model choices the launcher offers from Codex's cache,
# the OpenCode listing and the account records, and the reach table that routes
# models through other providers' endpoints.
jiv_area(
  DEPS base/result base/text config/agents_config os/bounded_cmd os/env os/safe_read
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json
  EMBED model_reach_toml=data/model_reach.toml
  TEST_LIBS jiv_fake_vendor_oauth)
jiv_runs_programs(test_history_model_catalog)
