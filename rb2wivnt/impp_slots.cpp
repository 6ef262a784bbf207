/*
 * Keeps a table of five port slots in a named shared section, so that processes opening printers
 * see each other's ports. ClaimSlot takes a slot and writes port and owner, MarkOpen then stores
 * the device context, FindOpenSlot turns that context back into a slot, and ReleaseSlot empties
 * it. Each of them takes TableLock, a named mutex, before it works on the slots. The claim count
 * decides who holds a slot: an add that brings it from -1 to 0 wins.
 */
#include "rb2wivnt/impp_slots.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/ipc/named_mutex.h"
#include "platform/ipc/shared_section.h"
#include "platform/process/process.h"
#include "rb2wivnt/impp.h"

namespace rb2wivnt {
namespace {

// The five slots, then the id of the process that holds each.
struct Table {
  ImppSlot slots[kSlotCount];
  std::uint32_t owner[kSlotCount];
};
static_assert(sizeof(Table) == kSlotCount * 588 + kSlotCount * 4);

constexpr char kSectionName[] = "rb2wivnt.ImppSlot";
constexpr char kLockName[] = "Global\\rb2wivnt ImppSlot Lock";

// Opens the section once per process, on the first call. The initialiser must write -1, because a
// zeroed claim would count as taken.
Table* TheTable() {
  static ktr::SharedSection section = ktr::SharedSection::Open(kSectionName, sizeof(Table), [](std::span<std::byte> d) {
    auto* t = reinterpret_cast<Table*>(d.data());
    for (ImppSlot& s : t->slots) {
      s.state = -1;
      s.claim = -1;
    }
  });
  return section.Valid() ? reinterpret_cast<Table*>(section.Data().data()) : nullptr;
}

std::atomic_ref<std::int32_t> Claim(ImppSlot& s) { return std::atomic_ref<std::int32_t>(s.claim); }

class TableLock {
 public:
  TableLock() : mutex_(ktr::NamedMutex::Create(kLockName, false)) {
    if (!mutex_.Valid()) return;
    // An owner that ended holding it left the table as it was: the claims
    // are whole after each step.
    const DWORD w = mutex_.Wait(INFINITE);
    held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  }
  ~TableLock() {
    if (held_) mutex_.Release();
  }
  bool Held() const { return held_; }

 private:
  ktr::NamedMutex mutex_;
  bool held_ = false;
};

// The claim goes last, so a slot counts as free only once its other fields are reset.
void Free(Table& t, int i) {
  ImppSlot& s = t.slots[i];
  std::memset(s.portName, 0, sizeof s.portName);
  s.dc = 0;
  s.state = -1;
  t.owner[i] = 0;
  Claim(s).store(-1);
}

}  // namespace

int ClaimSlot(const std::string& port) {
  Table* t = TheTable();
  TableLock lock;
  if (!t || !lock.Held()) return -kImppSystemError;
  // Claims of processes that have ended go first.
  for (int i = 0; i < kSlotCount; ++i)
    if (Claim(t->slots[i]).load() >= 0 && t->owner[i] != 0 && !ktr::DetachedProcess::Watch(t->owner[i]).Valid())
      Free(*t, i);
  int kept = -1;
  // The scan goes on after a free slot is kept, because the port may sit in a later one. With slot
  // 0 free and the port in slot 1, slot 0's claim goes from -1 to 0 and back to -1 before -7 is
  // returned.
  for (int i = 0; i < kSlotCount; ++i) {
    ImppSlot& s = t->slots[i];
    const std::int32_t was = Claim(s).fetch_add(1) + 1;
    if (was == 0) {
      if (kept < 0) {
        kept = i;
      } else {
        Claim(s).fetch_sub(1);
      }
      continue;
    }
    const bool same = std::strncmp(s.portName, port.c_str(), sizeof s.portName) == 0;
    Claim(s).fetch_sub(1);
    if (same) {
      if (kept >= 0) Claim(t->slots[kept]).fetch_sub(1);
      return -kImppPortInUse;
    }
  }
  if (kept < 0) return -kImppNoSlot;
  ImppSlot& s = t->slots[kept];
  std::memset(s.portName, 0, sizeof s.portName);
  std::memcpy(s.portName, port.data(), std::min(port.size(), kMaxPortName));
  t->owner[kept] = GetCurrentProcessId();
  return kept;
}

void MarkOpen(int slot, std::uint32_t dc) {
  Table* t = TheTable();
  if (!t || slot < 0 || slot >= kSlotCount) return;
  TableLock lock;
  t->slots[slot].dc = dc;
  t->slots[slot].state = 1;
}

void ReleaseSlot(int slot) {
  Table* t = TheTable();
  if (!t || slot < 0 || slot >= kSlotCount) return;
  TableLock lock;
  Free(*t, slot);
}

// The owner is compared too, since another process may have the same device context number.
int FindOpenSlot(std::uint32_t dc) {
  Table* t = TheTable();
  if (!t || dc == 0) return -1;
  TableLock lock;
  const std::uint32_t self = GetCurrentProcessId();
  for (int i = 0; i < kSlotCount; ++i)
    if (t->slots[i].state == 1 && t->slots[i].dc == dc && t->owner[i] == self) return i;
  return -1;
}

}  // namespace rb2wivnt
