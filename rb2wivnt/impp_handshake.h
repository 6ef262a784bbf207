// The status handshake of a document opened in handshake mode: a thread
// copies each status block that the driver leaves in "IMMEDIATE_KTR_<port>"
// into the driver's status area and answers on the driver's event.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/base/types.h"
#include "platform/gdi/gdi.h"

namespace rb2wivnt {

inline constexpr DWORD kHandshakeReadyMs = 10000;
inline constexpr DWORD kHandshakeStopMs = 10000;
inline constexpr size_t kStatusBlockSize = 60;

struct HandshakeShared;

class Handshake {
 public:
  // Sends command 16 for the status area (sendStatusAreaCommand returns
  // the driver's status and the 4 big-endian handle bytes). Null on any
  // failure.
  using AreaCommand = std::function<WORD(std::uint32_t& handle)>;
  static std::unique_ptr<Handshake> Start(HDC dc, const std::string& printerName, const AreaCommand& command16,
                                          DWORD readyMs = kHandshakeReadyMs);
  ~Handshake();
  // Stops the thread: once this returns it copies nothing more. It waits at
  // most `boundMs` for the thread's end; a thread that has not ended keeps
  // what it uses until it does.
  void Stop(DWORD boundMs = kHandshakeStopMs);

 private:
  Handshake() = default;
  std::shared_ptr<HandshakeShared> shared_;
};

}  // namespace rb2wivnt
