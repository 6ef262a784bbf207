// The printer simulator's script, as ktrprtsim reads it from a file: a
// script is taken whole or refused with an error that names its line.
// Whatever is taken is a printer and faults the simulator can play:
// every trigger names a request, a page or a 4-character command with an
// occurrence from 1, and a status fault for N replies has N of at least one.
//
// Input: the script text.
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "sim/sim_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ktr::sim::Script script;
  try {
    script = ktr::sim::ParseScript(text);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(std::string_view(e.what()).starts_with("script line "));
    return 0;
  }
  for (const ktr::sim::Fault& f : script.faults) {
    const ktr::sim::Trigger& t = f.at;
    FUZZ_CHECK(t.request != 0 || t.page != 0 || t.command.size() == 4);
    FUZZ_CHECK(t.command.empty() || t.command.size() == 4);
    FUZZ_CHECK(t.subCommand.empty() || t.subCommand.size() == 4);
    FUZZ_CHECK(t.occurrence >= 1);
  }
  return 0;
}
