# Who owns a node or a notice, rung by rung: the lead of the node's territory,
# a team one level up, the least loaded team seen lately, the operator; and
# the role a session plays now, and a least-loaded lead's pick recorded. (claims/store and graph/store: the tests'
# claims and backlog.)
jiv_area(
  DEPS base/result base/text base/time_text board/scope claims/store graph/store home/paths lead/termination loops/runtime loops/tick_ledger mail/notice_route os/bounded_cmd registry/row registry/state teams/lead_state teams/territory
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
# The authority pick runs the `jiv` stand-in.
if(TARGET test_teams_owner_ladder)
  add_dependencies(test_teams_owner_ladder fake_jiv)
endif()
