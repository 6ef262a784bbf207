// The message boxes of the port configuration user interface: every box has
// the caption "Quillstream/NX"; the widgets show them as Qt message boxes,
// tests record them. Texts are UTF-8.
#pragma once
#include <string>

namespace ktrmonui {

enum class BoxIcon { Error, Warning, Question, Information };
enum class BoxButtons { Ok, YesNo };
enum class BoxAnswer { Ok, Yes, No };

class Boxes {
 public:
  virtual ~Boxes() = default;
  virtual BoxAnswer Show(BoxIcon icon, BoxButtons buttons, const std::string& text) = 0;
  // The beep that goes with a refused field.
  virtual void Beep() {}

  void Error(const std::string& text) { Show(BoxIcon::Error, BoxButtons::Ok, text); }
  void Warning(const std::string& text) { Show(BoxIcon::Warning, BoxButtons::Ok, text); }
  bool AskYes(BoxIcon icon, const std::string& text) { return Show(icon, BoxButtons::YesNo, text) == BoxAnswer::Yes; }
  // A refusal of a field: the beep, then the message.
  void Refuse(const std::string& text) {
    Beep();
    Error(text);
  }
};

// printf-style formatting of a box text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ktrmonui
