# The operator's agent connections as the mux sees them: the home-relative paths
# the account records write.
jiv_area(DEPS base/text)
