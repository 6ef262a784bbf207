// The port information page's controls, by template: 110 the address or
// host name with its kind, 122 the IPv4 address, 117 the local port list.
#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "MonEnv/ktrmonui/gui/sheet.h"
#include "MonEnv/ktrmonui/page_widgets.h"
#include "MonEnv/ktrmonui/port_info_page.h"

namespace ktrmonui {

// Fills an empty page from top to bottom as a grid of labels and fields. The ids given here are
// what the sheet uses to match widgets with the page's rules, so they must agree with them.
void BuildPortInfoControls(QWidget* page, int templateId) {
  using namespace PortInfo;
  auto* g = new QGridLayout(page);
  int row = 0;
  // The buddy makes the label's & key move the focus to the field. Each call takes the next row,
  // so the order of calls is the order on the page.
  auto labelled = [&](int labelId, const char* text, QWidget* field) {
    auto* label = MakeLabel(labelId, text);
    label->setBuddy(field);
    g->addWidget(label, row, 0);
    g->addWidget(field, row, 1);
    ++row;
  };
  if (templateId == 117) {
    labelled(NameLabel, "ポート名(&N):", MakeControl<QComboBox>(NameList));
  } else {
    labelled(NameLabel, "ポート名(&N):", MakeControl<QLineEdit>(NameEdit));
  }
  if (templateId == 110) {
    auto* kindLabel = MakeLabel(KindLabel, "プリンタ指定(&K):");
    g->addWidget(kindLabel, row, 0);
    auto* kinds = new QWidget;
    auto* h = new QHBoxLayout(kinds);
    h->setContentsMargins(0, 0, 0, 0);
    // The group makes the two radio buttons exclude each other.
    auto* group = new QButtonGroup(page);
    for (auto [id, text] : {std::pair{AddressRadio, "IPアドレス"}, std::pair{HostRadio, "ホスト名"}}) {
      auto* radio = MakeControl<QRadioButton>(id, Q(text));
      group->addButton(radio);
      h->addWidget(radio);
      if (id == AddressRadio) kindLabel->setBuddy(radio);
    }
    h->addStretch();
    g->addWidget(kinds, row++, 1);
    labelled(HostLabel, "IPアドレスまたはホスト名(&A):", MakeControl<QLineEdit>(HostEdit));
  } else if (templateId == 122) {
    labelled(Ipv4Label, "プリンタＩＰアドレス(&A):", MakeControl<QLineEdit>(Ipv4Edit));
  }
  labelled(PrinterLabel, "論理プリンタ(&P):", MakeControl<QComboBox>(PrinterList));
  // The stretching row takes the spare height and keeps the buttons at the bottom.
  g->setRowStretch(row++, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(MakeControl<QPushButton>(RestoreAll, Q("全体を標準に戻す(&R)")));
  buttons->addStretch();
  buttons->addWidget(MakeControl<QPushButton>(Version, Q("バージョン情報(&V)")));
  buttons->addWidget(MakeControl<QPushButton>(Help, Q("ヘルプ(&H)")));
  g->addLayout(buttons, row, 0, 1, 2);
  // Enter must not press a page button instead of OK. This runs after addLayout, which makes the
  // buttons children of the page; earlier, findChildren would miss them.
  for (auto* b : page->findChildren<QPushButton*>()) b->setAutoDefault(false);
}

}  // namespace ktrmonui
