# The OTLP log receiver's records that other subsystems read (its port), and the
# telemetry store's write side: attribute redaction and the ingest of one export.
jiv_area(
  DEPS base/digest base/json_text base/result base/text os/safe_read store/store_conn
  LIBS nlohmann_json::nlohmann_json)
