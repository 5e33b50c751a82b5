#include "varno/global_defaults.hpp"

std::string make_bench_ping_path() {
  std::string path = std::to_string(5900);
  path.insert(0, "/e?i=");
  return path;
}
