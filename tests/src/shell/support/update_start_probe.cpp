// The start-up step that runs a waiting installer, as a program of its own:
//   update_start_probe DATA_DIR ROOT_CA_FILE
// Exits 0 right after starting an installer, 3 when there was none to start.
#include <iostream>

#include "update_platform.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: update_start_probe DATA_DIR ROOT_CA_FILE\n";
    return 2;
  }
  pending_update_options options = pending_update_options::defaults(argv[1]);
  options.trust.ca_file = argv[2];
  if (install_pending_update(options)) return 0;
  return 3;
}
