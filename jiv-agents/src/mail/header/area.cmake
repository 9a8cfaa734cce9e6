# Mail framing as text: the delivered-mail header line, the release line and the
# held-release block, the legacy mail tag, the system sender names, and the
# readers that take delivered mail apart. Pure over their texts; the harness
# contract's sender form is handed in, since the contract sits above the
# harness drivers that read headers here.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text
  LIBS nlohmann_json::nlohmann_json)
