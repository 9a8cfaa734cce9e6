# Merge provenance: the record of how a pull request came to be merged. This
# build keeps none yet: no record is found and none is written.
jiv_area()
