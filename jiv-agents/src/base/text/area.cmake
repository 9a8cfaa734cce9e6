# Text forms every area shares: trimming, strict UTF-8 checks, the decimal parser
# and Unicode lower-casing.
jiv_area(LIBS utf8proc)
