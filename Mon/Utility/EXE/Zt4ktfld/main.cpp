/*
 * Hands the command line to FontCommandMain and exits with its result code.
 */
#include "Mon/Utility/EXE/Zt4ktfld/tfld.h"

int main(int argc, char** argv) { return ktr::util::tfld::FontCommandMain(argc, argv); }
