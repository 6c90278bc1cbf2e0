#include "cli/run.h"

int main(int argc, char** argv) { return tavix::runMain(argc, argv); }
