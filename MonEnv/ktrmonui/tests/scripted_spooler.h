// A monitor behind a scripted spooler, in the spooler's place for the port
// functions and the XcvData client (ScopedSpoolerLink): every call is
// recorded with what it carried, and each command answers from its own
// list, in order (the last answer repeats). For the answers that only a
// misbehaving or busy monitor gives; what a real monitor does is tested
// against the monitors in the spooler daemon.
#pragma once
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MonEnv/ktrmonui/xcv_client.h"
#include "platform/base/last_error.h"

namespace ktrmonui::test {

struct XcvAnswer {
  DWORD status = 0;
  DWORD callError = 0;  // not 0: the XcvData call itself fails with this error
  // Writes the answer into the output (null: the output stays as it was).
  std::function<void(BYTE* out, DWORD outSize)> fill;
};

struct XcvCallSeen {
  std::u16string command;
  std::vector<BYTE> in;   // the input as it was sent
  std::vector<BYTE> out;  // the output buffer as it was handed over
  bool outNull = false;
  DWORD outSize = 0;
};

class ScriptedSpooler : public SpoolerLink {
 public:
  // The monitor's "GetXcvStatus" status word and host name (status 0)
  // unless the command has a script of its own.
  DWORD statusWord = 0x16000000;
  std::u16string host = u"HOST1";
  std::map<std::u16string, std::vector<XcvAnswer>> script;
  std::vector<XcvCallSeen> calls;
  std::vector<std::u16string> opened;
  std::vector<HANDLE> closed;  // the handles given back, in order

  ScriptedSpooler() : link_(*this) {}

  // The calls of one command, in order.
  std::vector<XcvCallSeen> Of(std::u16string_view command) const {
    std::vector<XcvCallSeen> of;
    for (const auto& c : calls)
      if (c.command == command) of.push_back(c);
    return of;
  }

  BOOL Open(LPWSTR name, HANDLE* handle, PRINTER_DEFAULTSW*) override {
    opened.emplace_back(name);
    *handle = reinterpret_cast<HANDLE>(this);
    return TRUE;
  }
  BOOL Close(HANDLE handle) override {
    closed.push_back(handle);
    return TRUE;
  }
  BOOL XcvData(HANDLE, const char16_t* command, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* needed,
               DWORD* status) override {
    XcvCallSeen seen{command, in ? std::vector<BYTE>(in, in + inSize) : std::vector<BYTE>(),
                     out ? std::vector<BYTE>(out, out + outSize) : std::vector<BYTE>(), out == nullptr, outSize};
    calls.push_back(seen);
    *needed = outSize;
    const XcvAnswer answer = Next(command);
    if (answer.callError) {
      SetLastError(answer.callError);
      return FALSE;
    }
    if (out && in && out != in) std::memcpy(out, in, std::min(inSize, outSize));
    if (answer.fill) answer.fill(out, outSize);
    *status = answer.status;
    return TRUE;
  }

 private:
  XcvAnswer Next(const std::u16string& command) {
    auto it = script.find(command);
    if (it != script.end() && !it->second.empty()) {
      XcvAnswer a = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return a;
    }
    if (command == u"GetXcvStatus") {
      return {0, 0, [this](BYTE* out, DWORD) {
                auto* info = reinterpret_cast<xcv::XcvStatusInfo*>(out);
                info->SetWord(xcv::StatusOfs::Flags, statusWord);
                info->SetText(xcv::StatusOfs::HostName, xcv::kHostNameWidth, host);
              }};
    }
    return {};
  }
  ScopedSpoolerLink link_;
};

}  // namespace ktrmonui::test
