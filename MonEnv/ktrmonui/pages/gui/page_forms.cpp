/*
 * Builds the widgets of the property pages and tags each control with the id by which the sheet
 * binds it to the page's rules. Small helpers make single controls, labelled rows and number
 * fields, and each page function stacks them in a vertical layout that ends with the restore
 * button. Nothing here reads or writes the record: texts, selections and enabled states come later
 * from the rules' model. The template id decides which controls exist, so an id may have no widget
 * on some templates. Widgets are made without a parent, and the layouts hand them to the page,
 * which then owns them.
 */
#include "MonEnv/ktrmonui/pages/gui/page_forms.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "MonEnv/ktrmonui/page_widgets.h"
#include "MonEnv/ktrmonui/pages/maintenance_pages.h"
#include "MonEnv/ktrmonui/pages/message_pages.h"
#include "MonEnv/ktrmonui/pages/operation_page.h"
#include "MonEnv/ktrmonui/pages/retry_page.h"

namespace ktrmonui::pages {

namespace {

// The width is fixed in pixels; 0 leaves the size to the layout. No validator is set, so the edit
// accepts any text and the range is left to the page's rules.
QLineEdit* Edit(int id, int width = 0) {
  auto* e = MakeControl<QLineEdit>(id);
  if (width) e->setFixedWidth(width);
  return e;
}

QPushButton* Button(int id, const char* text) { return MakeControl<QPushButton>(id, Q(text)); }
QCheckBox* CheckBox(int id, const char* text) { return MakeControl<QCheckBox>(id, Q(text)); }
// The id goes into the tag only. The group numbers its buttons itself, so its own button ids are
// not control ids.
QRadioButton* Radio(QButtonGroup* group, int id, const char* text) {
  auto* r = MakeControl<QRadioButton>(id, Q(text));
  group->addButton(r);
  return r;
}
QComboBox* DropList(int id, int width = 0) {
  auto* c = MakeControl<QComboBox>(id);
  if (width) c->setMinimumWidth(width);
  return c;
}
QGroupBox* Group(int id, const char* text) { return MakeControl<QGroupBox>(id, Q(text)); }

// A name list whose horizontal scroll extent is its widest text plus 6
// pixels: the scroll bar appears once a name is wider than the list, and
// scrolls exactly as far as that name needs. The extent follows the entries
// (added, deleted or refilled).
class ExtentList : public QListWidget {
 public:
  ExtentList() {
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // These two signals have the same signature and can share one list. modelReset takes no row
    // arguments, so it needs a connection of its own.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
      connect(model(), signal, this, [this] { Measure(); });
    connect(model(), &QAbstractItemModel::modelReset, this, [this] { Measure(); });
  }
  // The list's model empties itself once this part of the list is gone.
  ~ExtentList() override { disconnect(model(), nullptr, this, nullptr); }

 protected:
  // The base class works out its own scroll range at each layout pass, so the list's range has to
  // be set again after it. Without this a resize would bring back the base's range.
  void updateGeometries() override {
    QListWidget::updateGeometries();
    Apply();
  }

 private:
  static constexpr int kMargin = 6;
  void Measure() {
    // Starting at -1 tells an empty list from one that holds an empty name: the first gets extent
    // 0, the second 0 + 6 = 6.
    int widest = -1;
    for (int i = 0; i < count(); ++i) widest = std::max(widest, fontMetrics().horizontalAdvance(item(i)->text()));
    extent_ = widest < 0 ? 0 : widest + kMargin;
    Apply();
  }
  void Apply() {
    QScrollBar* bar = horizontalScrollBar();
    const int view = viewport()->width();
    // The range is the part of the extent that does not fit. With a widest name of 240 pixels the
    // extent is 246: a view of 200 gives 0 to 46, and a view of 300 gives 0 to 0, which hides the
    // bar.
    bar->setRange(0, std::max(0, extent_ - view));
    bar->setPageStep(view);
  }
  // Kept between measurements, so that a layout pass only sets the bar and does not measure the
  // names again.
  int extent_ = 0;
};

// An up-down beside its edit: the arrows step the edit's number within the
// range and hand the new text on as if typed.
QWidget* UpDown(int id, QLineEdit* edit, int low, int high) {
  auto* w = new QWidget;
  // The id belongs to the holder of both arrows, so disabling or hiding that one control takes
  // both arrows with it.
  TagControl(w, id);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  for (int step : {1, -1}) {
    auto* b = new QToolButton;
    b->setArrowType(step > 0 ? Qt::UpArrow : Qt::DownArrow);
    b->setFixedSize(16, 11);
    // The edit is the connection's context object, so the connection ends when the edit is
    // destroyed.
    QObject::connect(b, &QToolButton::clicked, edit, [edit, step, low, high] {
      bool ok = false;
      const int now = edit->text().trimmed().toInt(&ok);
      // Text that is not a number starts at the low end, and a number outside the range is pulled
      // in. For 60 to 7200: empty text gives 60, 10 with the up arrow gives 60, and 7200 with the
      // up arrow stays 7200.
      const int next = std::clamp(ok ? now + step : low, low, high);
      edit->setText(QString::number(next));
      // Qt emits textEdited only for the user's typing, not for setText, so it is emitted by hand.
      // Without it, whoever listens for edits would miss the arrows.
      emit edit->textEdited(edit->text());
    });
    v->addWidget(b);
  }
  return w;
}

// A label's access key ("(&S)") moves the focus to the control it names.
QLabel* Buddy(QWidget* label, QWidget* control) {
  // A widget that is not a label gives null here and nothing is linked, so Row may pass whatever
  // stands before a control. The label is returned to let callers nest the call inside addWidget.
  auto* l = qobject_cast<QLabel*>(label);
  if (l && control) l->setBuddy(control);
  return l;
}

// A row of widgets, left-aligned; a label names the control behind it.
QWidget* Row(std::initializer_list<QWidget*> widgets, int indent = 0) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(indent, 0, 0, 0);
  QWidget* before = nullptr;
  for (QWidget* x : widgets) {
    // Only a label directly before a non-label is linked. In label, edit, up-down, unit, the label
    // gets the edit; the up-down follows an edit, so nothing happens; the unit is itself a label
    // and is skipped.
    if (before && !qobject_cast<QLabel*>(x)) Buddy(before, x);
    h->addWidget(x);
    before = x;
  }
  h->addStretch();
  return w;
}

// A number edit with its up-down and unit label.
QWidget* NumberRow(int labelId, const char* label, int editId, int upId, int low, int high, int unitId,
                   const char* unit, int indent = 0, int width = 56) {
  // Made first, since the up-down needs the edit to act on. The low and high values limit only the
  // arrows; they should agree with the range printed in the unit label.
  QLineEdit* e = Edit(editId, width);
  std::initializer_list<QWidget*> parts = {MakeLabel(labelId, label), e, UpDown(upId, e, low, high),
                                           MakeLabel(unitId, unit)};
  return Row(parts, indent);
}

QVBoxLayout* PageLayout(QWidget* page) {
  auto* v = new QVBoxLayout(page);
  return v;
}

// The id must be the one the page's rules return from RestoreButton(); otherwise Press() passes
// the button on to Command() and no defaults are loaded.
QWidget* RestoreRow(int id) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->addStretch();
  h->addWidget(Button(id, "標準に戻す(&X)"));
  return w;
}

}  // namespace

void BuildOperationPage(QWidget* page, int templateId) {
  using namespace Op;
  SetFolderChooser([page](const char* title, const std::filesystem::path& start) -> std::optional<std::filesystem::path> {
    const QString dir = QFileDialog::getExistingDirectory(page, Q(title), QString::fromStdString(start.string()),
                                                          QFileDialog::ShowDirsOnly);
    // Qt returns an empty string when the dialog is cancelled. It becomes nullopt, so the caller
    // can tell a cancel from a chosen folder.
    if (dir.isEmpty()) return std::nullopt;
    return std::filesystem::path(dir.toStdString());
  });
  QVBoxLayout* v = PageLayout(page);
  QGroupBox* common = Group(kGroup, "共通管理情報");
  auto* g = new QGridLayout(common);
  QLineEdit* folder = Edit(kFolder);
  g->addWidget(Buddy(MakeLabel(kFolderLabel, "エラー回復作業ディレクトリ(&D):"), folder), 0, 0, 1, 2);
  g->addWidget(folder, 1, 0);
  g->addWidget(Button(kBrowse, "参照(&U)..."), 1, 1);
  // The local template has neither the watch time nor the port number, and further down no
  // fallback group either. Looking up one of those ids on that page finds no widget.
  if (templateId != kTemplateLocal) {
    QLineEdit* watch = Edit(kWatch, 56);
    g->addWidget(Row({MakeLabel(kWatchLabel, "プリンタ切断監視時間(&T):"), watch, UpDown(kWatchUpDown, watch, 60, 7200),
                      MakeLabel(kWatchUnit, "秒 (60～7200)"), MakeLabel(kWatchMark, "※ポート固有")}),
                 2, 0, 1, 2);
    g->addWidget(Row({MakeLabel(kPortLabel, "プリンタポート番号(&P):"), Edit(kPort, 56),
                      MakeLabel(kPortMark, "※ポート固有")}),
                 3, 0, 1, 2);
  }
  v->addWidget(common);
  if (templateId != kTemplateLocal) {
    QGroupBox* fallback = Group(kFallbackGroup, "故障時の出力先");
    auto* f = new QGridLayout(fallback);
    auto* printers = DropList(kPrinters, 200);
    f->addWidget(Buddy(MakeLabel(kPrintersLabel, "プリンタ一覧(&S):"), printers), 0, 0);
    printers->setEditable(true);
    // By default Enter in an editable list adds the typed text to its entries. That would make the
    // widget's entries differ from the items in the rules' model, so it is turned off.
    printers->setInsertPolicy(QComboBox::NoInsert);
    f->addWidget(printers, 1, 0);
    f->addWidget(Button(kAdd, "追加(&A)"), 1, 1);
    auto* list = MakeControl<ExtentList>(kList);
    f->addWidget(Buddy(MakeLabel(kListLabel, "登録リスト(&L):"), list), 2, 0);
    list->setMinimumHeight(90);
    // The list spans rows 3 and 4, while the delete button takes only row 3 and sits at its top.
    // The next free row is therefore 5.
    f->addWidget(list, 3, 0, 2, 1);
    f->addWidget(Button(kDelete, "削除(&R)"), 3, 1, Qt::AlignTop);
    f->addWidget(CheckBox(kKeep, "出力先変更後も継続して使用する(&Z)"), 5, 0, 1, 2);
    f->addWidget(Button(kRestoreAddress, "元に戻す(&V)"), 6, 1);
    v->addWidget(fallback);
  }
  v->addStretch();
  v->addWidget(RestoreRow(kRestore));
}

// The template id is ignored: the page has the same controls on every template.
void BuildMessagePage(QWidget* page, int) {
  using namespace Msg;
  QVBoxLayout* v = PageLayout(page);
  v->addWidget(Row({MakeLabel(kLinkageLabel, "メッセージ連携(&C):"), DropList(kLinkage, 220)}));
  QGroupBox* reply = Group(kReplyGroup, "返答メッセージ");
  auto* r = new QGridLayout(reply);
  auto* dest = new QButtonGroup(page);
  QRadioButton* thisComputer = Radio(dest, kThisComputer, "このコンピュータ");
  // A label can name one control only, so its access key leads to the first radio of the group.
  r->addWidget(Buddy(MakeLabel(kDestLabel, "通知先(&Q):"), thisComputer), 0, 0);
  r->addWidget(thisComputer, 0, 1);
  r->addWidget(Radio(dest, kGivenComputer, "指定コンピュータ"), 1, 1);
  r->addWidget(Radio(dest, kRequester, "印刷要求元"), 2, 1);
  QLineEdit* computer = Edit(kComputer1);
  r->addWidget(Buddy(MakeLabel(kComputerLabel, "指定コンピュータ(&M):"), computer), 3, 0);
  r->addWidget(computer, 3, 1);
  r->addWidget(Edit(kComputer2), 4, 1);
  QComboBox* choices = DropList(kChoices, 200);
  r->addWidget(Buddy(MakeLabel(kChoiceLabel, "選択肢(&J):"), choices), 5, 0);
  // The row's stretch takes the spare width, so the list does not fill the column. Row sees no
  // label here, which is why the label was linked by hand above.
  r->addWidget(Row({choices}), 5, 1);
  r->addWidget(CheckBox(kReplyPopup, "メッセージウィンドウをポップアップ表示する(&W)"), 6, 0, 1, 2);
  v->addWidget(reply);
  QGroupBox* notice = Group(kNoticeGroup, "通知メッセージ");
  auto* n = new QVBoxLayout(notice);
  n->addWidget(CheckBox(kStopNotice, "印刷要求元にプリンタ停止を通知する(&S)"));
  n->addWidget(CheckBox(kStartNotice, "印刷要求元に印刷開始を通知する(&B)"));
  n->addWidget(CheckBox(kEndNotice, "印刷要求元に印刷完了を通知する(&E)"));
  n->addWidget(CheckBox(kNoticePopup, "メッセージウィンドウをポップアップ表示する(&P)"));
  v->addWidget(notice);
  v->addStretch();
  v->addWidget(RestoreRow(kRestore));
}

void BuildPaperPage(QWidget* page, int templateId) {
  using namespace Paper;
  QVBoxLayout* v = PageLayout(page);
  auto* mode = new QButtonGroup(page);
  v->addWidget(Radio(mode, kNever, "用紙交換メッセージを通知しない(&N)"));
  v->addWidget(Radio(mode, kOnChange, "用紙名が変化したときに用紙交換メッセージを通知する(&Y)"));
  if (templateId != kTemplateLocal)
    v->addWidget(Row({CheckBox(kAfterOtherHost, "他ホストで印刷した直後に用紙交換メッセージを通知する(&C)")}, 20));
  v->addWidget(Radio(mode, kAlways, "用紙名が指定されたとき常に用紙交換メッセージを通知する(&U)"));
  QGroupBox* group = Group(kGroup, "用紙名例外処理");
  auto* g = new QGridLayout(group);
  QLineEdit* paperName = Edit(kName);
  g->addWidget(Buddy(MakeLabel(kNameLabel, "用紙名(&F):"), paperName), 0, 0);
  g->addWidget(paperName, 1, 0);
  g->addWidget(Button(kAdd, "追加(&A)"), 1, 1);
  auto* list = MakeControl<ExtentList>(kList);
  g->addWidget(Buddy(MakeLabel(kListLabel, "登録済用紙名(&P):"), list), 2, 0);
  list->setMinimumHeight(110);
  g->addWidget(list, 3, 0);
  g->addWidget(Button(kDelete, "削除(&R)"), 3, 1, Qt::AlignTop);
  v->addWidget(group);
  v->addStretch();
  v->addWidget(RestoreRow(kRestore));
}

void BuildRetryPage(QWidget* page, int templateId) {
  using namespace Retry;
  QVBoxLayout* v = PageLayout(page);
  // Puts a heading above its list. They are separate layout items, so Row cannot link them and
  // Buddy is called directly. Indents show the nesting: heading 0, list 16, the settings that
  // belong to it 32.
  auto section = [&](int labelId, const char* label, int listId) {
    QComboBox* list = DropList(listId, 260);
    v->addWidget(Buddy(MakeLabel(labelId, label), list));
    v->addWidget(Row({list}, 16));
  };
  section(kClass1Label, "自動再開可能なエラー発生時(&A):", kClass1);
  v->addWidget(Row({CheckBox(kNoInUseMsg, "装置使用中メッセージは通知しない(&O)")}, 32));
  v->addWidget(Row({CheckBox(kRetry1Undelivered, "メッセージ通知できない場合も自動リトライする(&N)")}, 32));
  // Zero is a real choice here and means no limit, as the unit text says. An arrow pressed on an
  // empty edit gives the low end, so it selects 0, no limit.
  v->addWidget(NumberRow(kWatchLabel, "復旧監視時間(&P):", kWatch, kWatchUpDown, 0, 1440, kWatchUnit,
                         "分　（0～1440）　※ 0分は無制限", 32));
  // The local template has no second class; its page goes straight from the first section to the
  // third.
  if (templateId != kTemplateLocal) {
    section(kClass2Label, "装置獲得待ち状態発生時(&D):", kClass2);
    v->addWidget(Row({CheckBox(kRetry2Undelivered, "メッセージ通知できない場合も自動リトライする(&E)")}, 32));
    // An interval starts at 1, unlike the retry count below, where 0 is allowed and stands for no
    // limit.
    v->addWidget(NumberRow(kInterval2Label, "リトライ間隔(&F):", kInterval2, kInterval2UpDown, 1, 600, kInterval2Unit,
                           "秒　（1～600）", 32, 44));
    v->addWidget(NumberRow(kTimes2Label, "リトライ回数(&G):", kTimes2, kTimes2UpDown, 0, 999, kTimes2Unit,
                           "回　（0～999）　※ 0回は無制限", 32, 44));
  }
  section(kClass3Label, "電源断、回線異常発生時(&T):", kClass3);
  v->addWidget(Row({CheckBox(kRetry3Undelivered, "メッセージ通知できない場合も自動リトライする(&W)")}, 32));
  v->addWidget(Row({CheckBox(kNonResumable, "自動再開不可能なエラー発生時も自動リトライする(&H)")}, 32));
  v->addWidget(NumberRow(kInterval3Label, "リトライ間隔(&I):", kInterval3, kInterval3UpDown, 1, 600, kInterval3Unit,
                         "秒　（1～600）", 32, 44));
  v->addWidget(NumberRow(kTimes3Label, "リトライ回数(&C):", kTimes3, kTimes3UpDown, 0, 999, kTimes3Unit,
                         "回　（0～999）　※ 0回は無制限", 32, 44));
  v->addStretch();
  v->addWidget(RestoreRow(kRestore));
}

void BuildMaintenancePage(QWidget* page, int) {
  using namespace Maint;
  QVBoxLayout* v = PageLayout(page);
  // Builds one log's two rows: the on and off radios with an optional detail box between them,
  // then the size field. A detail id of 0 leaves the box out, and its text is then not read, so it
  // may be null.
  auto log = [&](int labelId, const char* label, int on, int off, int detail, const char* detailText, int sizeLabel,
                 const char* sizeText, int size, int up, int high, int unit, const char* unitText, int width) {
    // A new group for each call keeps the logs independent. With one shared group, only one of all
    // the on and off radios on the page could be checked.
    auto* group = new QButtonGroup(page);
    // Row takes a fixed brace list, but this row's length depends on the detail box, so it is
    // collected in a vector and laid out by hand. The label must stay first and the on radio
    // second, because the Buddy call below relies on those positions.
    std::vector<QWidget*> row = {MakeLabel(labelId, label), Radio(group, on, "採取する")};
    if (detail) row.push_back(CheckBox(detail, detailText));
    row.push_back(Radio(group, off, "採取しない"));
    Buddy(row[0], row[1]);
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    for (QWidget* x : row) h->addWidget(x);
    h->addStretch();
    v->addWidget(w);
    v->addWidget(NumberRow(sizeLabel, sizeText, size, up, 1, high, unit, unitText, 24, width));
  };
  // The upper limit has seven digits, so this edit is 72 pixels wide; the other logs stop at 10240
  // and use 56.
  log(kTraceLabel, "トレースログ(&L):", kTraceOn, kTraceOff, kTraceDetail, "詳細(&D)", kTraceSizeLabel,
      "ログサイズ(&S):", kTraceSize, kTraceUpDown, 2097152, kTraceUnit, "KB (1～2097152)", 72);
  log(kMsgLabel, "メッセージログ(&M):", kMsgOn, kMsgOff, kMsgDetail, "詳細(&E)", kMsgSizeLabel, "ログサイズ(&T):",
      kMsgSize, kMsgUpDown, 10240, kMsgUnit, "KB (1～10240)", 56);
  log(kJobLabel, "印刷ジョブログ(&J):", kJobOn, kJobOff, 0, nullptr, kJobSizeLabel, "ログサイズ(&U):", kJobSize,
      kJobUpDown, 10240, kJobUnit, "KB (1～10240)", 56);
  v->addStretch();
  v->addWidget(RestoreRow(kRestore));
}

void BuildSpecificPage(QWidget* page, int templateId) {
  using namespace Spec;
  QVBoxLayout* v = PageLayout(page);
  v->addWidget(NumberRow(kDelayLabel, "プリンタ装置解放遅延時間(&S):", kDelay, kDelayUpDown, 0, 300, kDelayUnit,
                         "秒 （0～300)", 0, 40));
  // Both notes start empty and show something only once the rules set their text.
  v->addWidget(MakeLabel(kNote1, ""));
  v->addWidget(MakeLabel(kNote2, ""));
  QGroupBox* banner = Group(kBannerFrame, "");
  auto* b = new QGridLayout(banner);
  // This page splits on the old template, not the local one as the other pages do: every other
  // template gets the banner list with the paper settings. The frame is built either way, so its
  // id exists on all templates.
  if (templateId == kTemplateOld) {
    b->addWidget(MakeLabel(kOldBannerLabel, "バナー印刷"), 0, 0);
    b->addWidget(CheckBox(kFront, "前バナーを印刷する(&F)"), 1, 0);
    b->addWidget(CheckBox(kBack, "後バナーを印刷する(&B)"), 2, 0);
    b->addWidget(MakeLabel(kOldNote, "注） 当指定は連続紙ページプリンタを使用して印刷する場合のみ有効"), 3, 0);
  } else {
    b->addWidget(Row({MakeLabel(kBannerLabel, "バナー印刷(&B):"), DropList(kBanner, 160)}), 0, 0);
    b->addWidget(Row({CheckBox(kPaperSetting, "用紙、給紙口を指定する(&E)")}, 16), 1, 0);
    b->addWidget(Row({MakeLabel(kSizeLabel, "用紙サイズ(&I):"), DropList(kSize, 90)}, 32), 2, 0);
    auto* orient = new QButtonGroup(page);
    // The label's access key leads to the portrait radio. Landscape follows a radio, not a label,
    // so Row links nothing to it.
    b->addWidget(Row({MakeLabel(kOrientLabel, "用紙の向き(&O):"), Radio(orient, kPortrait, "縦"),
                      Radio(orient, kLandscape, "横")},
                     32),
                 3, 0);
    b->addWidget(Row({MakeLabel(kFeedLabel, "給紙口(&F):"), DropList(kFeed, 110)}, 32), 4, 0);
    b->addWidget(MakeLabel(kCutNote, "注） 当指定はカット紙ページプリンタを使用して印刷する場合のみ有効"), 5, 0);
  }
  v->addWidget(banner);
  // The frame has no title of its own; the heading is a label inside it, with its own id for the
  // rules.
  QGroupBox* doc = Group(kDocFrame, "");
  auto* d = new QVBoxLayout(doc);
  d->addWidget(MakeLabel(kDocLabel, "ドキュメント名通知"));
  d->addWidget(CheckBox(kDocNotice, "ドキュメント名を通知する(&D)"));
  d->addWidget(MakeLabel(kDocNote, "注） 当指定はTQシリーズを使用して印刷する場合のみ有効"));
  v->addWidget(doc);
  v->addStretch();
  v->addWidget(RestoreRow(kRestore));
}

}  // namespace ktrmonui::pages
