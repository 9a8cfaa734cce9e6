# Text forms every area shares: trimming, strict UTF-8 checks and the decimal parser.
jiv_area()
