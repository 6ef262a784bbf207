/*
 * Passes the process arguments to PortCommandMain and returns its exit code unchanged.
 */
#include "Mon/Utility/EXE/Zt4kport/port.h"

int main(int argc, char** argv) { return ktr::util::port::PortCommandMain(argc, argv); }
