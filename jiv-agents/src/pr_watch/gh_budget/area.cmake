# The machine-wide GitHub request budget ledger, as far as a refused call
# records its backoff there.
jiv_area(
  DEPS base/json_text base/result config/agents_config os/atomic_file os/file_lock os/safe_read
  LIBS nlohmann_json::nlohmann_json)
