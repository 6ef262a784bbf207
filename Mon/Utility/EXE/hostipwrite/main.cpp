#include "Mon/Utility/EXE/hostipwrite/hostipwrite.h"

int main() { return ktr::util::hostip::HostIpWriteMain(); }
