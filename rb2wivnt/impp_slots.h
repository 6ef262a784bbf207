// The slot table that all processes share: one slot per open printer port.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace rb2wivnt {

struct ImppSlot {
  BYTE zero[64];
  char portName[512];     // ANSI, terminated
  std::int32_t state;     // 1 open, -1 free
  std::int32_t claim;     // -1 free, 0 or more claimed
  std::uint32_t dc;       // the open's device context handle
};
static_assert(sizeof(ImppSlot) == 588);
static_assert(offsetof(ImppSlot, portName) == 64 && offsetof(ImppSlot, state) == 576 &&
              offsetof(ImppSlot, claim) == 580 && offsetof(ImppSlot, dc) == 584);
inline constexpr int kSlotCount = 5;
inline constexpr size_t kMaxPortName = 511;

// The claim of a slot for a port: the slot number, or -kImppPortInUse /
// -kImppNoSlot. Claim and name are written under one lock of all
// processes, so two opens of one port never both get a slot; a slot that a
// process which has ended still holds is freed first.
int ClaimSlot(const std::string& portAnsi);
void MarkOpen(int slot, std::uint32_t dc);
// Frees the slot (name, state, device context, claim).
void ReleaseSlot(int slot);
// The slot this process holds open with this device context, or -1.
int FindOpenSlot(std::uint32_t dc);

}  // namespace rb2wivnt
