// What the pages' tests share: boxes that record what they showed and answer
// as told, a sheet that records what the pages asked of it, and a page made
// over a record of the test's own.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui::pages::test {

struct Shown {
  BoxIcon icon;
  BoxButtons buttons;
  std::string text;
};

struct RecordingBoxes : Boxes {
  std::vector<Shown> shown;
  std::deque<BoxAnswer> answers;  // for Yes/No boxes, in order; Yes when none is left
  int beeps = 0;
  BoxAnswer Show(BoxIcon icon, BoxButtons buttons, const std::string& text) override {
    shown.push_back({icon, buttons, text});
    if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
    if (answers.empty()) return BoxAnswer::Yes;
    const BoxAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  void Beep() override { ++beeps; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const Shown& s : shown) t.push_back(s.text);
    return t;
  }
};

struct RecordingSheet : SheetControl {
  int cancels = 0;
  std::vector<std::pair<int, int>> shownPages;
  void PressCancel() override { ++cancels; }
  void ShowPage(int templateId, int control) override { shownPages.emplace_back(templateId, control); }
  bool PageCreated(int) const override { return true; }
  void SetTitle(bool) override {}
};

// A record of an existing port (configure) or a new one (add), of a kind and
// monitor version.
inline PortUiRecord Record(bool existing, PortKind kind = PortKind::Gr, DWORD version = kVersion16) {
  PortUiRecord rec;
  rec.SetWord(Ofs::Operation, existing ? 1 : 0);
  rec.SetKind(static_cast<WORD>(kind));
  rec.monitorVersion = version;
  rec.SetText(Ofs::PortName, Width::PortName, u"GRPORT1");
  return rec;
}

template <typename Page>
struct Harness {
  PortUiRecord& rec;
  RecordingBoxes boxes;
  RecordingSheet sheet;
  Page page;
  Harness(PortUiRecord& r, int templateId) : rec(r), page(PageEnv{rec, boxes, sheet, templateId}) {}
};

}  // namespace ktrmonui::pages::test
