# The owners of an admitted cargo, recorded on its claims so that a later sweep
# can tell a holder whose whole owner chain has died.
jiv_area(
  DEPS claims/store os/census fleet/test_run
  LIBS nlohmann_json::nlohmann_json)
