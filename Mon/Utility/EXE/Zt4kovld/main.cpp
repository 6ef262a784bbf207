#include "Mon/Utility/EXE/Zt4kovld/ovld.h"

int main(int argc, char** argv) { return ktr::util::ovld::OverlayPreloadMain(argc, argv); }
