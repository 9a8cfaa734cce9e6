# Who owns a node or a notice, rung by rung: the lead of the node's territory,
# a team one level up, the least loaded team seen lately, the operator; and
# the role a session plays now. (claims/store and graph/store: the tests'
# claims and backlog.)
jiv_area(
  DEPS base/result base/text base/time_text board/scope claims/store graph/store home/paths lead/termination loops/tick_ledger mail/notice_route registry/row registry/state teams/lead_state teams/territory
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
