// The program `varno`.
#include "desktop_front_end.hpp"
#include "program.hpp"

int main(int argc, char** argv) { return run_program(argc, argv, run_desktop); }
