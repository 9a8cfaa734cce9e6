# What the build-time table tools share: reading their source, writing generated
# output into place, and C++ literals for generated sources.
jiv_area()
