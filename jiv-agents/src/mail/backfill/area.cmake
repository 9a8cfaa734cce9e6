# Mail sent between Claude sessions through the harness's own message tool:
# the sends and the received blocks read from transcripts, paired by their text,
# reported, or appended to the bus as ordinary send lines under stable ids.
jiv_area(
  DEPS base/digest base/json_text base/regex base/result base/std_streams base/text base/time_text evidence/provenance home/paths mail/announce mail/chats mail/control_drain os/safe_read
  LIBS nlohmann_json::nlohmann_json)
