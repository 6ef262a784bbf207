// The port sheet with this folder's pages over the GR monitor's port
// GRPAGE01, in the full forms of their templates and in the reduced ones
// (the local kind's folder-only, paper and retry pages, the old monitors'
// banner check boxes), for the window tests and their screenshots.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTabWidget>
#include <memory>
#include <string>
#include <vector>

#include "MonEnv/ktrmonui/gui/sheet.h"
#include "MonEnv/ktrmonui/page_widgets.h"
#include "MonEnv/ktrmonui/sheet_rules.h"
#include "platform/spooler/spoolclient.h"

namespace ktrmonui::pages::test {

struct Form {
  const char* name;
  SheetLayout layout;
};
inline const Form kForms[] = {
    {"full", {7, {122, 111, 112, 113, 114, 115, 116}}},
    {"reduced", {7, {122, 118, 112, 119, 120, 115, 123}}},
};

// An existing GR port's working record over its own Xcv handle.
class PortSession {
 public:
  explicit PortSession(std::u16string port = u"GRPAGE01") {
    std::u16string name = u",XcvPort " + port;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, 1};
    opened_ = OpenPrinterW(reinterpret_cast<LPWSTR>(name.data()), &rec.xcv, &defaults);
    rec.monitorVersion = kVersion16;
    rec.SetWord(Ofs::Operation, 1);
    rec.SetText(Ofs::PortName, Width::PortName, port);
  }
  ~PortSession() {
    if (rec.xcv) ClosePrinter(rec.xcv);
  }
  bool Opened() const { return opened_; }
  PortUiRecord rec;

 private:
  bool opened_ = false;
};

// The texts of the page's visible labels, check boxes and radio buttons
// that are drawn narrower than their text needs.
inline std::vector<std::string> CutTexts(QWidget* page) {
  std::vector<std::string> cut;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    else continue;
    if (!text.isEmpty() && w->width() < w->sizeHint().width()) cut.push_back(text.toStdString());
  }
  return cut;
}

}  // namespace ktrmonui::pages::test
