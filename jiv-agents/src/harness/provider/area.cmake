# The fixed list of harnesses the system drives.
jiv_area(
  DEPS base/result)
