# The successor name draw: a name from the embedded pool that was never used on
# this agents home, claimed against other hosts and recorded in the name history.
jiv_area(
  DEPS os/entropy base/json_text base/result base/text base/time_text claims/store os/file_lock teams/names
  LIBS nlohmann_json::nlohmann_json
  EMBED name_pool_txt=data/name_pool.txt)
