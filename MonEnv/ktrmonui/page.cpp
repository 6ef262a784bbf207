/*
 * Runs the steps the pages share around their own Load and Command, and keeps the registered page
 * factories and the single linkage check. PageRegistration objects fill the registry as their
 * sources are loaded, and FindPage reads it by page index. Activate and Cancel work on marks held
 * in the shared record.
 */
#include "MonEnv/ktrmonui/page.h"

#include <algorithm>

namespace ktrmonui {

void Controls::Select(int id, std::u16string_view text) {
  Control& c = map_[id];
  auto it = std::find(c.items.begin(), c.items.end(), text);
  c.index = it == c.items.end() ? -1 : static_cast<int>(it - c.items.begin());
}

void Controls::CheckRadio(std::initializer_list<int> group, int checked) {
  for (int id : group) map_[id].checked = id == checked;
}

bool PageRules::Activate() {
  Sheet().SetTitle(index_ != kPortInfoPage);
  const DWORD bit = ReloadBit(index_);
  if (bit == 0 || (Rec().Word(Ofs::ResultFlags) & bit) == 0) return true;
  // Cleared before the load, so one request gives one reload even if Load fails.
  Rec().Clear(Ofs::ResultFlags, bit);
  return Load(LoadMode::Display);
}

int PageRules::Press(int control) {
  if (control != 0 && control == RestoreButton()) {
    Load(LoadMode::Defaults);
    return control;
  }
  Command(control);
  return 0;
}

void PageRules::Cancel() {
  Rec().Clear(Ofs::ResultFlags, SheetBit::TopByte);
  Rec().SetWord(Ofs::FillMode, 0);
}

namespace {
std::vector<PageFactory>& Pages() {
  // Built on first use, because registrations in other sources may run before this file's own
  // statics.
  static std::vector<PageFactory> pages;
  return pages;
}
LinkageCheck& TheLinkageCheck() {
  static LinkageCheck check = nullptr;
  return check;
}
}  // namespace

PageRegistration::PageRegistration(const PageFactory& factory) { Pages().push_back(factory); }

const PageFactory* FindPage(int index) {
  for (const PageFactory& f : Pages())
    if (f.index == index) return &f;
  return nullptr;
}

LinkageCheckRegistration::LinkageCheckRegistration(LinkageCheck check) { TheLinkageCheck() = check; }
LinkageCheck FindLinkageCheck() { return TheLinkageCheck(); }

}  // namespace ktrmonui
