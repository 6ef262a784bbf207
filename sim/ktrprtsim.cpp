// ktrprtsim: the printer simulator as a program.
//
//   ktrprtsim [--address A] [--port N] [--folder DIR] [--script FILE] [--port-file FILE]
//             [--job-data file|digest] [--mode gr|j|lan]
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
#include "platform/base/usage.h"
#include "sim/printer_sim.h"

namespace {

constexpr ktr::Usage kUsage(
    "ktrprtsim",
    "usage: ktrprtsim [--address A] [--port N] [--folder DIR] [--script FILE] [--port-file FILE]\n"
    "                 [--job-data file|digest] [--mode gr|j|lan]\n"
    "The printer simulator: plays a printer of the printer command protocol on address A (default\n"
    "127.0.0.1) and port N (0, the default, picks a free one), keeps each job's data and the exchange\n"
    "in DIR (default <root>/sim), follows the script's faults (the format: sim/sim_script.h) and runs\n"
    "until SIGINT or SIGTERM. --mode chooses the printer's kind: gr (the default), j or lan.\n");

}  // namespace

int main(int argc, char** argv) {
  ktr::sim::PrinterSimulator::Options options;
  std::string portFile;
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "--address" && arg != "--port" && arg != "--folder" && arg != "--script" && arg != "--port-file" &&
        arg != "--job-data" && arg != "--mode")
      return kUsage.Bad("unknown argument", arg);
    if (i + 1 >= argc) return kUsage.Bad("a value is missing after", arg);
    const std::string value = argv[++i];
    if (arg == "--address") {
      options.address = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port > 65535) return kUsage.Bad("not a port number (0 to 65535)", value);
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
    } else if (arg == "--mode") {
      using Mode = ktr::sim::PrinterSimulator::Mode;
      if (value == "gr") options.mode = Mode::GR;
      else if (value == "j") options.mode = Mode::J;
      else if (value == "lan") options.mode = Mode::Lan;
      else return kUsage.Bad("--mode takes gr, j or lan, not", value);
    } else if (arg == "--job-data" && (value == "file" || value == "digest")) {
      options.jobData = value == "file" ? ktr::sim::PrinterSimulator::JobData::File
                                        : ktr::sim::PrinterSimulator::JobData::Digest;
    } else {
      return kUsage.Bad("--job-data takes file or digest, not", value);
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
