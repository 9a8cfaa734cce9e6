# The effect map: which class of outside effect a harness tool call would have
# (communication, publication, payment, destructive infrastructure), where it
# goes and the digest of the exact action; each class's disposition (allow,
# require approval, deny); and the canonical JSON digest. Pure.
jiv_area(
  DEPS base/digest base/json_text base/shell_lex base/text
  LIBS nlohmann_json::nlohmann_json)
