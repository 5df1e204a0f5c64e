#pragma once

namespace quellis {
// The daemon's entry point: parses options, sets up logging, runs the passes. Returns the exit status.
int main(int argc, char **argv);
} // namespace quellis
