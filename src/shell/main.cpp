// The program `varno`.
#include "program.hpp"

int main(int argc, char** argv) { return run_program(argc, argv); }
