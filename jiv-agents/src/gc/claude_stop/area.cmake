# Stopping a background Claude session with proof of its end. The confirmed
# stop is not built yet, so the sweep never retires such a row.
jiv_area(
  DEPS registry/row)
