// ktrprtsim: the printer simulator as a program.
//
//   ktrprtsim [--address A] [--port N] [--folder DIR] [--script FILE] [--port-file FILE]
//             [--job-data file|digest]
//
// Listens on the address (127.0.0.1) and port (0: a free one), prints
// "ktrprtsim listening on <address> port <n>" and, with --port-file, writes
// the port number to that file once it listens. Job data and the exchange log
// go to the folder (default: "sim" in the system root); with "--job-data
// digest" a job keeps only the count and SHA-256 digest of its data
// ("<n>.sum"). Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/base/root.h"
#include "sim/printer_sim.h"

namespace {

int Usage() {
  std::cerr << "usage: ktrprtsim [--address A] [--port N] [--folder DIR] [--script FILE] [--port-file FILE]\n"
               "                 [--job-data file|digest]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ktr::sim::PrinterSimulator::Options options;
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--address") {
      options.address = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (*end != '\0' || port > 65535) return Usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--folder") {
      options.folder = value;
    } else if (arg == "--script") {
      std::ifstream in(value);
      if (!in) {
        std::cerr << "ktrprtsim: cannot read " << value << "\n";
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      try {
        options.script = ktr::sim::ParseScript(text.str());
      } catch (const std::exception& e) {
        std::cerr << "ktrprtsim: " << value << ": " << e.what() << "\n";
        return 1;
      }
    } else if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--job-data" && (value == "file" || value == "digest")) {
      options.jobData = value == "file" ? ktr::sim::PrinterSimulator::JobData::File
                                        : ktr::sim::PrinterSimulator::JobData::Digest;
    } else {
      return Usage();
    }
  }
  if (options.folder.empty()) options.folder = ktr::SystemRoot() / "sim";

  // The signals are taken by sigwait below, not by whichever thread runs.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string address = options.address;
  ktr::sim::PrinterSimulator simulator(std::move(options));
  try {
    simulator.Start();
  } catch (const std::exception& e) {
    std::cerr << "ktrprtsim: " << e.what() << "\n";
    return 1;
  }
  if (!portFile.empty()) {
    const std::string temp = portFile + ".tmp";
    std::ofstream(temp) << simulator.Port() << "\n";
    std::rename(temp.c_str(), portFile.c_str());
  }
  std::cout << "ktrprtsim listening on " << address << " port " << simulator.Port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  simulator.Stop();
  return 0;
}
