/*
 * Starts the program: main hands its arguments to RunOrvTransferDB and returns its result.
 */
#include "ui/start_u.h"

int main(int argc, char** argv) { return RunOrvTransferDB(argc, argv); }
