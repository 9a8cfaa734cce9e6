# Who owns a node or a notice, rung by rung: the lead of the node's territory,
# a team one level up, the least loaded team seen lately, the operator; and
# the role a session plays now.
jiv_area(
  DEPS base/result base/text base/time_text board/scope home/paths lead/termination loops/tick_ledger mail/notice_route registry/row registry/state teams/lead_state teams/territory
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
