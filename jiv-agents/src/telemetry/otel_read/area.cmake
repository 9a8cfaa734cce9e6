# The telemetry store's readers: the read-only open of otel.db and the health of
# the Claude telemetry intake (the store, the receiver, the live workers' rows).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text registry/state store/store_conn telemetry/otel_ingest
  LIBS nlohmann_json::nlohmann_json)
