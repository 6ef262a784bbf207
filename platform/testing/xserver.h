// An X server (Xvfb) of one test program alone, on a display number no other
// server holds, for window tests that must run on a real X display.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process/process.h"
#include "platform/testing/helpers.h"

namespace ktr::testing {

class XServer {
 public:
  explicit XServer(const std::string& xvfb) {
    for (int attempt = 0; attempt < 20 && !running_; ++attempt) {
      display_ = 100 + static_cast<int>((::getpid() + attempt * 37) % 800);
      const std::string name = ":" + std::to_string(display_);
      const std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(display_);
      std::error_code ec;
      if (std::filesystem::exists(socket, ec)) continue;
      const std::string args[] = {name, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
      server_ = ktr::Process::Start(xvfb, args);
      if (!server_.Valid()) return;
      // Up once its socket is there; a server that ends found the number taken.
      running_ = WaitUntil([&] { return server_.HasEnded() || std::filesystem::exists(socket, ec); }) &&
                 !server_.HasEnded();
    }
  }
  ~XServer() {
    if (server_.Valid() && !server_.HasEnded()) {
      server_.Terminate(0);
      server_.Wait(kWaitBoundMs);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool Running() const { return running_; }
  std::string Display() const { return ":" + std::to_string(display_); }

 private:
  ktr::Process server_;
  int display_ = 0;
  bool running_ = false;
};

}  // namespace ktr::testing
