#include "quellis/quellisd.hpp"

int main(int argc, char **argv) { return quellis::main(argc, argv); }
