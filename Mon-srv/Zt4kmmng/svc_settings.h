// The service's settings, read from its registry key: built-in defaults, then
// the "Default <name>" values, then the values themselves.
#pragma once
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zt4k {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4\\ZT4KM";

// Thread creation flag that makes ThreadStackSize a reservation.
inline constexpr DWORD kStackSizeParamIsAReservation = 0x10000;
inline constexpr DWORD kMaxThreadStackSize = 0x100000;
inline constexpr DWORD kFamilyAny = 0;
inline constexpr DWORD kFamilyIPv4 = 2;
inline constexpr DWORD kFamilyIPv6 = 23;  // the system's number for IPv6 wherever it stores one

struct SvcSettings {
  DWORD MsgMngFileSize = 1024;
  WORD PortNumber = 9929;
  DWORD Mode = 2;
  DWORD QSMode = 0;
  DWORD EventLogMode = 1;
  DWORD ClientEnv = 10;
  DWORD TimeOut = 30;
  // Seconds within which a new connection must have opened its session (a
  // notice or query session, a linkage START); 0 counts as 1.
  DWORD OpenTimeOut = 10;
  DWORD LogMode = 0xC0000001;
  DWORD LogFileSize = 1024;
  std::string LogPath;    // at most 259 bytes of ANSI text
  std::string AdminHost;  // at most 31 bytes
  DWORD AdminIpAdr = 0;   // four address bytes as stored
  DWORD MsgReplyWaitTime = 30;
  DWORD ThreadStackSize = 0;
  DWORD threadCreationFlags = 0;
  DWORD address_family = kFamilyAny;
  DWORD IPv6_priority = 0;
  // The peer servers whose services may ask this one to make its clients
  // connect (MSCP 0x2005): host names or numeric addresses, each optionally
  // followed by ":" and the port of its MSCP (an IPv6 address then in
  // brackets). Empty: no peer may.
  std::vector<std::string> PeerServers;
};
inline constexpr DWORD kMaxPeerListBytes = 8192;

// Fills `settings` (defaults first); false with the registry error when the
// key cannot be opened. Missing values are no failure.
bool ReadSvcReg(SvcSettings& settings, LONG& registryError);

}  // namespace zt4k
