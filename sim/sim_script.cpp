/*
 * Turns the text of a simulator script into a Script, and builds the triggers and faults that
 * tests can also make in code. ParseScript takes the text line by line, cuts off comments and
 * gives each line's words to a LineParser, which hands them out from left to right. An "at" line
 * goes on to ParseTrigger and, for status conditions, ParseStatusTail; both take words from the
 * same parser, so the order of the calls is the grammar. What they read ends in the same builder
 * functions that the library form uses. The first error throws and the half-read script is lost.
 */
#include "sim/sim_script.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace ktr::sim {
namespace {

// The flag words of a printer that needs the operator and is polled meanwhile.
constexpr FlagWords kOperatorCondition{0x20000000, 0x40000000, 0x04000000};

// Leaves `replies` at 0 and `until` empty, so the condition stands until cleared unless the caller
// or ParseStatusTail narrows it.
Fault Condition(std::uint16_t code, std::uint8_t d0, std::uint8_t d1, FlagWords flags) {
  Fault f;
  f.action = Action::Status;
  f.status.tag = 0x1002;
  f.status.code = code;
  f.status.detail = {d0, d1, 0, 0};
  f.flags = flags;
  return f;
}

// Commands are held at exactly four characters: "WRT" becomes "WRT " and a longer word is cut
// without an error. The script parser therefore checks lengths before it calls this; callers of
// AtCommand in code get the cut.
std::string Pad4(std::string_view s) {
  std::string out(s.substr(0, 4));
  out.resize(4, ' ');
  return out;
}

}  // namespace

// The medium is not present.
Fault PaperOut() { return Condition(0x3A00, 0x01, 0x01, kOperatorCondition); }
// Manual intervention is needed.
Fault CoverOpen() { return Condition(0x0403, 0x90, 0x00, kOperatorCondition); }
// The form in the printer is not the one the job needs.
Fault FormChange() { return Condition(0x3B06, 0x0D, 0x01, FlagWords{0x20000000, 0x40000000, 0x01000000}); }
// The printer does not answer its operator panel: it is off line.
Fault Offline() { return Condition(0x0500, 0x00, 0x00, kOperatorCondition); }

// With n = 0 the trigger names no request, as 0 is the field's "not set" value; ParseTrigger
// refuses 0 for that reason.
Trigger AtRequest(std::uint32_t n) {
  Trigger t;
  t.request = n;
  return t;
}

Trigger AtPage(std::uint32_t page) {
  Trigger t;
  t.page = page;
  return t;
}

Trigger AtCommand(std::string_view command, std::string_view subCommand, std::uint32_t occurrence) {
  Trigger t;
  t.command = Pad4(command);
  // An empty sub-command stays empty and is not padded: empty means any sub-command, four blanks
  // would be a value of their own.
  if (!subCommand.empty()) t.subCommand = Pad4(subCommand);
  t.occurrence = occurrence;
  return t;
}

Fault MakeFault(Action action, std::uint32_t value) {
  Fault f;
  f.action = action;
  f.value = value;
  return f;
}

namespace {

// The words of one script line and a place among them. Peek and PeekNumber look without moving and
// answer false at the end of the line; Word and Number take the word and move on, or throw.
class LineParser {
 public:
  LineParser(std::string_view line, int number) : number_(number) {
    std::istringstream in{std::string(line)};
    // Words are split at white space and there is no quoting, so no name in a script can hold a
    // blank. A carriage return counts as white space too, so lines ending in CR LF read the same.
    std::string word;
    while (in >> word) words_.push_back(word);
  }
  bool Done() const { return next_ >= words_.size(); }
  bool Peek(std::string_view w) const { return !Done() && words_[next_] == w; }
  // True only when the whole next word reads as a number: "5" and "0x10" do, "5x" and "WRT#3" do
  // not. Range and sign are left to Number, which refuses "-1" although this accepts it.
  bool PeekNumber() const {
    if (Done()) return false;
    char* end = nullptr;
    errno = 0;
    std::strtoul(words_[next_].c_str(), &end, 0);
    return end != words_[next_].c_str() && *end == '\0';
  }
  std::string Word(const char* what) {
    if (Done()) Fail(std::string("missing ") + what);
    return words_[next_++];
  }
  // `what` only names the value in the error text. `max` must fit 32 bits, or the cast at the end
  // would lose the upper part.
  std::uint32_t Number(const char* what, std::uint64_t max = 0xFFFFFFFF) {
    const std::string w = Word(what);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would
    // make a good number fail.
    errno = 0;
    const unsigned long long v = std::strtoull(w.c_str(), &end, 0);
    // The minus sign needs its own test because strtoull accepts it and wraps: with 64 bits
    // "-18446744073709551615" comes back as 1, which passes every other check.
    if (end == w.c_str() || *end != '\0' || errno != 0 || v > max || w[0] == '-')
      Fail(std::string("bad ") + what + " \"" + w + "\"");
    return static_cast<std::uint32_t>(v);
  }
  // Being noreturn, it lets callers use the checked value straight after the test, with no return
  // of their own.
  [[noreturn]] void Fail(const std::string& text) const {
    throw std::invalid_argument("script line " + std::to_string(number_) + ": " + text);
  }

 private:
  std::vector<std::string> words_;
  // Index of the next word to take; equal to the number of words once the line is used up.
  std::size_t next_ = 0;
  int number_;
};

// Tries a number, then "page", then a command. "page" has to come before the command form, since
// its four characters would pass there as a command name.
Trigger ParseTrigger(LineParser& p) {
  if (p.PeekNumber()) {
    const std::uint32_t n = p.Number("request number");
    if (n == 0) p.Fail("request numbers start at 1");
    return AtRequest(n);
  }
  if (p.Peek("page")) {
    p.Word("page");
    const std::uint32_t page = p.Number("page");
    if (page == 0) p.Fail("pages start at 1");
    return AtPage(page);
  }
  std::string w = p.Word("trigger");
  std::uint32_t occurrence = 1;
  // The occurrence is cut off before the sub-command because it stands last. "ICTL/POLL#2" gives
  // occurrence 2 and leaves "ICTL/POLL", which then splits into "ICTL" and "POLL"; the other way
  // round the sub-command would be "POLL#2".
  if (const auto hash = w.find('#'); hash != std::string::npos) {
    char* end = nullptr;
    const unsigned long k = std::strtoul(w.c_str() + hash + 1, &end, 10);
    if (*end != '\0' || k == 0 || end == w.c_str() + hash + 1) p.Fail("bad occurrence in \"" + w + "\"");
    occurrence = static_cast<std::uint32_t>(k);
    w.resize(hash);
  }
  std::string sub;
  if (const auto slash = w.find('/'); slash != std::string::npos) {
    sub = w.substr(slash + 1);
    w.resize(slash);
  }
  // Checked here because Pad4 would shorten a long name silently. An empty sub-command passes, so
  // "WRT/" means the same as "WRT".
  if (w.empty() || w.size() > 4 || sub.size() > 4) p.Fail("bad trigger");
  return AtCommand(w, sub, occurrence);
}

// Reads the optional clauses in any order and changes only the fields they name, so the caller
// must fill in the defaults first. It returns only when every word is used; anything it does not
// know throws.
void ParseStatusTail(LineParser& p, Fault& f) {
  while (!p.Done()) {
    if (p.Peek("flags")) {
      p.Word("flags");
      f.flags.flagInfo = p.Number("flag information");
      f.flags.replyFlag1 = p.Number("reply flag 1");
      f.flags.replyFlag2 = p.Number("reply flag 2");
    } else if (p.Peek("until")) {
      p.Word("until");
      std::string command = p.Word("command");
      std::string sub;
      if (const auto slash = command.find('/'); slash != std::string::npos) {
        sub = command.substr(slash + 1);
        command.resize(slash);
      }
      if (command.empty() || command.size() > 4 || sub.size() > 4) p.Fail("bad command \"" + command + "\"");
      f.until = Pad4(command);
      if (!sub.empty()) f.untilSub = Pad4(sub);
    } else if (p.Peek("for")) {
      p.Word("for");
      f.replies = p.Number("reply count");
      // Zero is refused since a count of 0 in the fault means "until cleared", the opposite of a
      // short condition.
      if (f.replies == 0) p.Fail("\"for\" needs at least one reply");
    } else {
      p.Fail("unexpected \"" + p.Word("word") + "\"");
    }
  }
}

}  // namespace

// Text without directives gives the default printer. A repeated single-value directive such as
// "model" replaces the earlier value, while "font", "lacks-pattern", "lacks-resource" and "at" add
// to their lists.
Script ParseScript(std::string_view text) {
  Script s;
  int number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // After the last line `end` is the text's size, so `start` passes it and the loop ends.
    start = end + 1;
    // Counted before blank and comment lines are skipped, so that errors name the line as an
    // editor shows it.
    ++number;
    // A comment starts at a '#' that begins a word; "WRT#2" is an occurrence.
    for (std::size_t hash = line.find('#'); hash != std::string_view::npos; hash = line.find('#', hash + 1)) {
      // A '#' inside a word is passed over and the search goes on: "at WRT#2 drop # note" keeps
      // "at WRT#2 drop ".
      if (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t') {
        line = line.substr(0, hash);
        break;
      }
    }
    LineParser p(line, number);
    if (p.Done()) continue;
    const std::string key = p.Word("directive");
    if (key == "model") {
      s.model = p.Word("model name");
    } else if (key == "printer-type") {
      s.printerType = static_cast<std::uint8_t>(p.Number("printer type", 0xFF));
    } else if (key == "type-detail") {
      s.typeDetail = static_cast<std::uint8_t>(p.Number("type detail", 0xFF));
    } else if (key == "buffer-size") {
      s.bufferSize = p.Number("buffer size");
    } else if (key == "pages") {
      const std::string how = p.Word("page model");
      if (how != "form-feed" && how != "frames") p.Fail("unknown page model \"" + how + "\"");
      // "frames" sets both flags, as it is the form-feed model with a further way to end a page.
      s.formFeedPages = true;
      s.framePages = how == "frames";
    } else if (key == "holder") {
      const std::string text = p.Word("holder address");
      unsigned a = 0, b = 0, c = 0, d = 0;
      char end = 0;
      if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 ||
          d > 255)
        p.Fail("holder \"" + text + "\" is no IPv4 address");
      s.holder = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                  static_cast<std::uint8_t>(d)};
      s.holderGiven = true;
    } else if (key == "print-lag") {
      s.printLag = p.Number("requests", 1000);
    } else if (key == "copies") {
      const std::string how = p.Word("copies");
      if (how != "header") p.Fail("unknown copies \"" + how + "\"");
      s.headerCopies = true;
    } else if (key == "pages-per-write") {
      s.pagesPerWrite = p.Number("pages");
    } else if (key == "fonts") {
      s.fonts = static_cast<std::uint16_t>(p.Number("font count", 200));
    } else if (key == "font") {
      FontEntry f;
      f.name = p.Word("font name");
      if (f.name.size() > 16) p.Fail("font name longer than 16 bytes");
      f.fontClass = static_cast<std::uint8_t>(p.Number("font class", 1));
      s.namedFonts.push_back(f);
    } else if (key == "learn-fonts") {
      s.learnFonts = true;
    } else if (key == "item-0104") {
      s.item0104 = p.Number("value");
    } else if (key == "lacks-pattern") {
      JPatternCode c;
      c.font = static_cast<std::uint8_t>(p.Number("font code", 0xFF));
      c.size = static_cast<std::uint8_t>(p.Number("size code", 0xFF));
      if (c.size != 0x11 && c.size != 0x01 && c.size != 0x00) p.Fail("size code is 0x11, 0x01 or 0x00");
      if (p.Done()) p.Fail("lacks-pattern needs at least one code");
      // The font and size codes stay in `c` while the code changes, so a line with three pattern
      // codes adds three entries that share them.
      while (!p.Done()) {
        c.code = static_cast<std::uint16_t>(p.Number("pattern code", 0xFFFF));
        s.lacksPatterns.push_back(c);
      }
    } else if (key == "lacks-resource") {
      if (p.Done()) p.Fail("lacks-resource needs at least one name");
      while (!p.Done()) {
        const std::string name = p.Word("resource name");
        if (name.size() > 8) p.Fail("resource name \"" + name + "\" longer than eight characters");
        for (char c : name)
          if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            p.Fail("resource name \"" + name + "\" has other than capital letters and digits");
        s.lacksResources.push_back(name);
      }
    } else if (key == "at") {
      Trigger trigger = ParseTrigger(p);
      const std::string action = p.Word("action");
      Fault f;
      if (action == "paper-out") {
        f = PaperOut();
        ParseStatusTail(p, f);
      } else if (action == "cover-open") {
        f = CoverOpen();
        ParseStatusTail(p, f);
      } else if (action == "form-change") {
        f = FormChange();
        ParseStatusTail(p, f);
      } else if (action == "offline") {
        f = Offline();
        ParseStatusTail(p, f);
      } else if (action == "status") {
        f.action = Action::Status;
        f.status.tag = static_cast<std::uint16_t>(p.Number("item tag", 0xFFFF));
        f.status.code = static_cast<std::uint16_t>(p.Number("status code", 0xFFFF));
        f.status.detail[0] = static_cast<std::uint8_t>(p.Number("detail byte", 0xFF));
        f.status.detail[1] = static_cast<std::uint8_t>(p.Number("detail byte", 0xFF));
        // The last two detail bytes come together or not at all: a third number sets the long form
        // and makes a fourth compulsory. The clause words are not numbers, so "flags", "until" or
        // "for" ends the bytes here.
        if (p.PeekNumber()) {
          f.status.detail[2] = static_cast<std::uint8_t>(p.Number("detail byte", 0xFF));
          f.status.detail[3] = static_cast<std::uint8_t>(p.Number("detail byte", 0xFF));
          f.status.longForm = true;
        }
        // Set before the tail is read, so that a "flags" clause can replace it.
        f.flags = kOperatorCondition;
        ParseStatusTail(p, f);
      } else if (action == "clear") {
        f = MakeFault(Action::Clear);
      } else if (action == "flags") {
        f = MakeFault(Action::Flags);
        f.flags.flagInfo = p.Number("flag information");
        f.flags.replyFlag1 = p.Number("reply flag 1");
        f.flags.replyFlag2 = p.Number("reply flag 2");
      } else if (action == "delay") {
        f = MakeFault(Action::Delay, p.Number("delay"));
      } else if (action == "hold") {
        f = MakeFault(Action::Hold);
      } else if (action == "silence") {
        f = MakeFault(Action::Silence);
      } else if (action == "drop") {
        f = MakeFault(Action::Drop);
      } else if (action == "bad-length") {
        f = MakeFault(Action::BadLength, p.Number("data length"));
      } else if (action == "partial") {
        f = MakeFault(Action::Partial, p.Number("byte count"));
      } else if (action == "truncate") {
        f = MakeFault(Action::Truncate, p.Number("byte count"));
      } else if (action == "no-info") {
        f = MakeFault(Action::NoInfo);
      } else if (action == "ask") {
        f = MakeFault(Action::Ask);
      } else if (action == "patterns") {
        f = MakeFault(Action::Patterns);
        while (p.PeekNumber()) f.codes.push_back(static_cast<std::uint16_t>(p.Number("printer code", 0xFFFF)));
        // The loop stops at the first word that is not a number, so a mistyped first code ends up
        // here and a later one at the check for unexpected words.
        if (f.codes.empty()) p.Fail("patterns needs at least one printer code");
      } else {
        p.Fail("unknown action \"" + action + "\"");
      }
      // Catches extra words after actions with a fixed number of values, such as "clear now"; the
      // status actions have already used up the line.
      if (!p.Done()) p.Fail("unexpected words after the action");
      // Faults are kept in script order, and At writes the trigger into the fault.
      s.At(std::move(trigger), std::move(f));
    } else {
      p.Fail("unknown directive \"" + key + "\"");
    }
    // Does for the other directives what the check above does for "at": "model A B" fails instead
    // of dropping the "B".
    if (!p.Done()) p.Fail("unexpected words at the end");
  }
  return s;
}

}  // namespace ktr::sim
