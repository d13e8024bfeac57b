/*
 * Hands the command line to run and returns its exit code.
 */
#include "app/run.h"

int main(int argc, char** argv) { return pixtrove::run(argc, argv); }
