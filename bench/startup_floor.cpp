// The floor of a fast verb: a program that does no work of its own but carries
// the libraries whose set-up runs before main in jiv-agents (libstdc++'s streams
// and locale, started by yaml-cpp's units; libcrypto's processor probe), linked
// the way the programs are. The start-up bench times it beside /bin/true and the
// fast verb, so what the verb costs above it is the system's own. Given
// `--exec program args...` it replaces itself with that program: the floor of a
// front door that hands a command line on.
#include <openssl/evp.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--exec") == 0) {
    ::execv(argv[2], argv + 2);
    return 127;
  }
  // Never taken when timed; the calls keep the libraries' units (and libm, which
  // jiv-agents loads too) in the link.
  if (argc > 2) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(argv[1], 1, digest, &n, EVP_sha256(), nullptr);
    std::printf("%zu %u %f\n", YAML::Load(argv[2]).size(), n, std::exp(static_cast<double>(argc)));
  }
  std::puts("floor");
  return 0;
}
