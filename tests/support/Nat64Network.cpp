#include "support/Nat64Network.h"

#include <unistd.h>

#include <cstdlib>

namespace varno::test {
namespace {
const std::string kTranslatorScript =
    std::string(VARNO_SOURCE_DIR) + "/tests/support/nat64-translator.sh";
}

Nat64Network::Nat64Network() {
  name_ = "n64-" + std::to_string(::getpid());
  char dir[] = "/tmp/varno-nat64-XXXXXX";
  if (!::mkdtemp(dir)) return;
  dir_ = dir;
  ok_ = std::system(
            (kTranslatorScript + " up " + name_ + " " + dir_ + " >" + dir_ + "/setup.log 2>&1")
                .c_str()) == 0;
}

Nat64Network::~Nat64Network() {
  if (dir_.empty()) return;
  std::system((kTranslatorScript + " down " + name_ + " " + dir_ + " >/dev/null 2>&1").c_str());
  std::system(("rm -rf " + dir_).c_str());
}

}  // namespace varno::test
