// The port information page: the port's name (a new port only), its
// printer address and its logical printer, and the sheet-wide buttons
// (restore all, version, help). It loads the whole record when the sheet
// opens and, on OK, works out what changed and writes an existing port when
// the operation management page was never opened (that page writes it
// otherwise).
#pragma once
#include <memory>
#include <string_view>

#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui {

// Control ids of the page.
namespace PortInfo {
inline constexpr int NameLabel = 1122, NameEdit = 103, NameList = 106, KindLabel = 107, AddressRadio = 108,
                     HostRadio = 109, HostLabel = 124, HostEdit = 125, Ipv4Label = 1123, Ipv4Edit = 104,
                     PrinterLabel = 1124, PrinterList = 105, RestoreAll = 742, Version = 102, Help = 9;
}

// 0 valid, -1 a reserved device name, -2 empty, a bad character or periods
// only, -3 shorter than 6 characters.
int CheckUiPortName(std::u16string_view name);
// Digit groups of one to three digits with exactly three single periods
// between them.
bool IsDottedIPv4Text(std::u16string_view text);

// The address family of a text (2 IPv4, 23 IPv6, 0 neither), as
// ProbeAddrFamily answers it on this computer; a test may put a computer
// without an IPv6 loopback in its place (null: ProbeAddrFamily).
using FamilyProbe = int (*)(std::u16string_view text);
void SetFamilyProbe(FamilyProbe probe);

class PortInfoPage : public PageRules {
 public:
  using PageRules::PageRules;
  bool Create() override;
  bool Load(LoadMode mode) override;
  std::optional<int> Check(CheckMode mode) override;
  bool Ok() override;
  void Command(int control) override;

 private:
  // The page's address edit is 125 (the host-or-address form).
  bool HostForm() const;
  std::optional<int> Refuse(int control, const char* text);
  // "PortExists" for the name: nullopt when it may be used.
  std::optional<int> CheckExists(std::u16string_view name);
  std::optional<int> CheckAddress(CheckMode mode);
};

std::unique_ptr<PageRules> MakePortInfoPage(PageEnv env);

}  // namespace ktrmonui
