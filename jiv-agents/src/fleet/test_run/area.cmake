# The build waiters a cargo admission leaves behind while it waits for the
# shared build slot, as other subsystems read them.
jiv_area(
  DEPS base/text claims/store os/safe_read
  LIBS nlohmann_json::nlohmann_json)
