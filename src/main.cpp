/*
 * Passes the command line to run_ravlo, which does the whole run.
 */
#include "ravlo.h"

int main(int argc, char** argv) { return run_ravlo(argc, argv); }
