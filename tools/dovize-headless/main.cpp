/*
 * Runs the shared headless body with no `customize` hook, returning its exit code.
 */
#include "headless_main.hpp"

int main(int argc, char** argv) { return dovize::tools::headless_main(argc, argv); }
