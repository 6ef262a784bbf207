// What a page's controls are built with (Qt): each control carries its id,
// by which the sheet binds it to the page's rules (Controls) and finds its
// help topic. A page builds its controls on the page widget it is given, in
// its own layout; the sheet does the rest (values, enables, buttons).
// Bound kinds: QLineEdit (text, limit), QComboBox (entries, selection; the
// text when editable), QListWidget (entries, selection), QCheckBox and
// QRadioButton (checked), QSpinBox (its value as text), QPushButton
// (pressed), QLabel and QGroupBox (a text the rules set); every kind is
// enabled and shown as the rules say. Radio buttons of one group belong to
// one QButtonGroup of the page.
#pragma once
#include <QLabel>
#include <QString>
#include <QWidget>
#include <string_view>
#include <utility>

namespace ktrmonui {

inline QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
inline QString Q(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

// The control's id: objectName "c<id>" and the property "controlId".
inline void TagControl(QWidget* w, int id) {
  w->setObjectName(QStringLiteral("c%1").arg(id));
  w->setProperty("controlId", id);
}
inline int ControlId(const QObject* w) { return w->property("controlId").toInt(); }

template <typename W, typename... Args>
W* MakeControl(int id, Args&&... args) {
  W* w = new W(std::forward<Args>(args)...);
  TagControl(w, id);
  return w;
}
inline QLabel* MakeLabel(int id, const char* text) { return MakeControl<QLabel>(id, Q(text)); }

// A page's size: every template is 235 by 205 dialog units.
inline constexpr int kPageWidthDlu = 235;
inline constexpr int kPageHeightDlu = 205;

}  // namespace ktrmonui
