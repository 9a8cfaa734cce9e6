# The agents home, the state root, repository roots and spaces, and the
# daemon's own places in the home.
jiv_area(
  DEPS base/result base/text os/bounded_cmd os/env os/private_mode os/safe_read)
