// What the pages' tests share: a page made over a record of the test's own,
// with the boxes and the sheet of the user interface's tests.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "MonEnv/ktrmonui/page.h"
#include "MonEnv/ktrmonui/tests/test_boxes.h"

namespace ktrmonui::pages::test {

using ktrmonui::test::RecordingBoxes;
using ktrmonui::test::RecordingSheet;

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
