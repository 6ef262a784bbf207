// Stand-in for the firewall helper Zt4kfwml: keeps its exceptions in
// <root>/outside/Zt4kfwml.exceptions (one a line: port, protocol, name as
// UTF-8, state word; tab-separated) and records every call.
//
// Settings [Zt4kfwml] in <root>/outside/Zt4kfwml.ini:
//   Firewall      0: no firewall here, KlorFwInitialize fails with InitError
//   InitError     the HRESULT of that failure (default 0x80040154)
//   GetError, AddError, SetError, DeleteError   an HRESULT the call fails with
//   Dialog        1 confirmed (default), 0 cancelled, -1 failed (DialogError)
//   DialogState   the state word a confirming dialog leaves (default: unchanged)
// Log lines: "<entry>  port  protocol  name  state  result  error (8 hex digits)".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "outside/common/standin.h"
#include "outside/zt4kfwml/zt4kfwml.h"
#include "platform/base/codepage.h"

namespace {

using ktr::fw::FwRecord;
constexpr char kLibrary[] = "Zt4kfwml";

// One line of the exceptions file. Port and protocol together are the key by which Get, Set and
// Delete find it; name and state are what it carries.
struct Exception {
  std::uint32_t port = 0, protocol = 0;
  std::string name;  // UTF-8
  int state = 0;
};

std::string FilePath() { return (ktr::outside::Folder() / "Zt4kfwml.exceptions").string(); }

// The file is read anew on each call and nothing is kept in memory, so exceptions outlast the
// process and a test may edit the file between calls. A missing file is an empty list.
std::vector<Exception> Load() {
  std::vector<Exception> all;
  std::ifstream in(FilePath());
  for (std::string line; std::getline(in, line);) {
    Exception e;
    // The name lies between the second and the last tab, so it may hold tabs itself. For "9100, 6,
    // GR, 1" joined by tabs, a is 4, b is 6 and c is 9, and the name is the two characters from 7.
    const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.rfind('\t');
    // With only two tabs the last one is also the second, c equals b, and the line is passed over.
    if (a == std::string::npos || b == std::string::npos || c <= b) continue;
    e.port = static_cast<std::uint32_t>(std::strtoul(line.substr(0, a).c_str(), nullptr, 10));
    e.protocol = static_cast<std::uint32_t>(std::strtoul(line.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
    e.name = line.substr(b + 1, c - b - 1);
    e.state = std::atoi(line.substr(c + 1).c_str());
    all.push_back(e);
  }
  return all;
}

// Writes the whole list over the old file, so callers must pass everything Load gave them and not
// just the changed entry.
void Save(const std::vector<Exception>& all) {
  std::ofstream out(FilePath(), std::ios::trunc);
  for (const Exception& e : all) out << e.port << '\t' << e.protocol << '\t' << e.name << '\t' << e.state << '\n';
}

std::uint32_t SettingHex(const char* key, std::uint32_t fallback) {
  const std::string text = ktr::outside::SettingAnsi(kLibrary, key);
  // Base 0 lets the settings use 0x80040154 as well as plain decimal. Reading it as unsigned keeps
  // HRESULTs with the top bit set.
  return text.empty() ? fallback : static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// The record's name may fill its field without an ending zero, so the length is bounded by the
// field.
std::string NameOf(const FwRecord& r) { return ktr::AnsiToUtf8(std::string(r.name, strnlen(r.name, sizeof r.name))); }

void SetName(FwRecord& r, const std::string& utf8) {
  const std::string ansi = ktr::Utf8ToAnsi(utf8);
  std::memset(r.name, 0, sizeof r.name);
  // At most one byte less than the field is copied, and the memset before it supplies the ending
  // zero.
  std::memcpy(r.name, ansi.data(), std::min(ansi.size(), sizeof r.name - 1));
}

// The common way out of the calls that work on a record: it sets the error words, logs the record
// as it now stands, and hands the result back for the caller to return. Changes to the record must
// therefore be made before it. Success clears the error and both details; failure gives fixed
// details, 0x10 and 0x20, that a test can recognise.
int Finish(const char* entry, FwRecord* r, int result, std::uint32_t error) {
  if (r) {
    r->error = result ? 0 : error;
    r->detail1 = result ? 0 : 0x10;
    r->detail2 = result ? 0 : 0x20;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", r ? r->error : error);
  ktr::outside::LogCall(kLibrary, {entry, r ? std::to_string(r->port) : "-", r ? std::to_string(r->protocol) : "-",
                                   r ? NameOf(*r) : "-", r ? std::to_string(r->state) : "-", std::to_string(result), hex});
  return result;
}

// A failure the settings ask for, else 0.
std::uint32_t Forced(const char* key) { return SettingHex(key, 0); }

}  // namespace

#define FW_EXPORT extern "C" __attribute__((visibility("default")))

// The session handed out is just the value 1, to be non-null; the other entries ignore their
// handle. Missing arguments give 0 without a log line.
FW_EXPORT int KlorFwInitialize(HANDLE* session, FwRecord* r) {
  if (!session || !r) return 0;
  if (ktr::outside::SettingInt(kLibrary, "Firewall", 1) == 0) {
    *session = nullptr;
    return Finish("KlorFwInitialize", r, 0, SettingHex("InitError", ktr::fw::kNotRegistered));
  }
  *session = reinterpret_cast<HANDLE>(std::uintptr_t{1});
  return Finish("KlorFwInitialize", r, 1, 0);
}

// The caller fills in port and protocol; the first exception with both supplies name and state and
// clears isNew. When nothing matches, those fields stay as they came.
FW_EXPORT int KlorFwGet(HANDLE, FwRecord* r) {
  if (!r) return 0;
  // A forced error is answered before the file is touched. In the settings 0 means the same as no
  // entry.
  if (const std::uint32_t e = Forced("GetError")) return Finish("KlorFwGet", r, 0, e);
  for (const Exception& e : Load()) {
    if (e.port != r->port || e.protocol != r->protocol) continue;
    SetName(*r, e.name);
    r->state = static_cast<std::int16_t>(e.state);
    r->isNew = 0;
    return Finish("KlorFwGet", r, 1, 0);
  }
  return Finish("KlorFwGet", r, 0, ktr::fw::kNotFound);
}

FW_EXPORT int KlorFwAdd(HANDLE, FwRecord* r) {
  if (!r) return 0;
  if (const std::uint32_t e = Forced("AddError")) return Finish("KlorFwAdd", r, 0, e);
  std::vector<Exception> all = Load();
  // Nothing checks for an exception with the same key. A second one goes to the end of the file,
  // and Get, Set and Delete reach the earlier one.
  all.push_back({r->port, r->protocol, NameOf(*r), r->state});
  Save(all);
  return Finish("KlorFwAdd", r, 1, 0);
}

// Replaces name and state of an existing exception and never creates one; without a match the file
// is not rewritten.
FW_EXPORT int KlorFwSet(HANDLE, FwRecord* r) {
  if (!r) return 0;
  if (const std::uint32_t e = Forced("SetError")) return Finish("KlorFwSet", r, 0, e);
  std::vector<Exception> all = Load();
  for (Exception& e : all) {
    if (e.port != r->port || e.protocol != r->protocol) continue;
    e.name = NameOf(*r);
    e.state = r->state;
    Save(all);
    return Finish("KlorFwSet", r, 1, 0);
  }
  return Finish("KlorFwSet", r, 0, ktr::fw::kNotFound);
}

FW_EXPORT int KlorFwDelete(HANDLE, FwRecord* r) {
  if (!r) return 0;
  if (const std::uint32_t e = Forced("DeleteError")) return Finish("KlorFwDelete", r, 0, e);
  std::vector<Exception> all = Load();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->port != r->port || it->protocol != r->protocol) continue;
    // Erasing invalidates the iterator, so the loop must be left here, as the return below does.
    all.erase(it);
    Save(all);
    return Finish("KlorFwDelete", r, 1, 0);
  }
  return Finish("KlorFwDelete", r, 0, ktr::fw::kNotFound);
}

// Shows no window; the settings give the operator's answer. A confirmed state goes only into the
// record, so the exceptions file stays unchanged until the caller uses Set or Add.
FW_EXPORT int KlorFwDialog(void*, HANDLE, FwRecord* r) {
  if (!r) return 0;
  const int answer = ktr::outside::SettingInt(kLibrary, "Dialog", 1);
  if (answer > 0) {
    const std::string state = ktr::outside::SettingAnsi(kLibrary, "DialogState");
    if (!state.empty()) r->state = static_cast<std::int16_t>(std::atoi(state.c_str()));
    return Finish("KlorFwDialog", r, 1, 0);
  }
  // Both cases return 0, and the error word tells them apart: 0 for cancelled, otherwise
  // DialogError, by default 0x80004005 (E_FAIL).
  return Finish("KlorFwDialog", r, 0, answer == 0 ? 0 : SettingHex("DialogError", 0x80004005));
}

FW_EXPORT int KlorFwCleanup(HANDLE) {
  ktr::outside::LogCall(kLibrary, {"KlorFwCleanup"});
  return 1;
}
