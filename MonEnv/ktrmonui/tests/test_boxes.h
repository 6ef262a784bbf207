// What the user interface's tests share: the boxes a test records and
// answers, and a sheet that records what its pages ask of it.
#pragma once
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "MonEnv/ktrmonui/boxes.h"
#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui::test {

struct RecordedBox {
  BoxIcon icon;
  BoxButtons buttons;
  std::string text;
};

class RecordingBoxes : public Boxes {
 public:
  std::vector<RecordedBox> shown;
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
    for (const auto& b : shown) t.push_back(b.text);
    return t;
  }
};

class RecordingSheet : public SheetControl {
 public:
  int cancels = 0;
  std::vector<std::pair<int, int>> shownPages;
  std::vector<bool> created = std::vector<bool>(kPageCount, false);
  std::vector<bool> titles;
  int shows = 0;
  int foregrounds = 0;
  void PressCancel() override { ++cancels; }
  void ShowPage(int templateId, int control) override { shownPages.emplace_back(templateId, control); }
  bool PageCreated(int index) const override { return created[static_cast<std::size_t>(index)]; }
  void SetTitle(bool withPortName) override { titles.push_back(withPortName); }
  void BringToFront() override { ++foregrounds; }
  void ShowSheet() override { ++shows; }
};

}  // namespace ktrmonui::test
