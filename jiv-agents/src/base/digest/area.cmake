#SHA - 256, for content digests and stored hashes.
jiv_area(LIBS OpenSSL::Crypto)
