// The settings sheet's message boxes, shown by the widgets (Qt) or
// recorded by tests. Texts are UTF-8.
#pragma once
#include <string>

namespace zt4kmenv {

inline constexpr char kSheetTitle[] = "QSメッセージ管理環境設定";
inline constexpr char kEnvTitle[] = "QSメッセージ管理環境";
inline constexpr char kFirewallTitle[] = "QSメッセージ";

enum class BoxIcon { Error, Warning, Question, Information };
enum class BoxButtons { Ok, OkCancel, YesNo };
enum class BoxAnswer { Ok, Cancel, Yes, No };

class Boxes {
 public:
  virtual ~Boxes() = default;
  virtual BoxAnswer Show(const std::string& title, BoxIcon icon, BoxButtons buttons, const std::string& text) = 0;
  void Error(const std::string& title, const std::string& text) { Show(title, BoxIcon::Error, BoxButtons::Ok, text); }
};

// printf-style formatting of a box text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zt4kmenv
