/*
 * Turns the bytes of each connection's print file into pages and keeps the printed ones in the
 * order they came out. Write collects bytes until EndsPage finds a boundary; Complete then holds
 * the page or passes it to Print, which sends it out through Emit or queues it for Tick. Terminate
 * completes the last page and adds the copies, and Retry releases held pages. The state is kept
 * per connection in files_, and Write and Terminate do nothing until Open has been called. The
 * free functions at the end split whole job data and read the copy count.
 */
#include "sim/page_model.h"

#include <algorithm>
#include <string_view>

namespace ktr::sim {
namespace {

constexpr std::uint8_t kFormFeed = 0x0C;
// The longest header: its 10-byte block head and 9999 bytes of text.
constexpr std::size_t kHeaderBytes = 10009;

// What follows a job's last form feed when nothing is left to print: the
// job's trailer, the printer's reset and the end-of-job mark, bare (behind
// an end banner) or in the frame of a page-split job ("ESC Q0;00000018/a").
// The printer ejects no page for them at the print file's end.
bool OnlyJobEnd(std::string_view rest) {
  constexpr std::string_view kFrame{"\x1bQ0;00000018/a"};
  constexpr std::string_view kReset{"\x1b" "c", 2};
  // The length is given because the mark contains zero bytes, at which a view built from the bare
  // literal would stop.
  constexpr std::string_view kEndMark{"\x1b\x7f\x00\x00\x01\x00", 6};
  if (rest.substr(0, kFrame.size()) == kFrame) rest.remove_prefix(kFrame.size());
  if (rest.substr(0, kReset.size()) == kReset) rest.remove_prefix(kReset.size());
  return rest == kEndMark;
}

}  // namespace

bool PageModel::FrameScan::Feed(char c) {
  // Inside a frame the bytes are only counted, so an ESC or a form feed in its data starts
  // nothing. The last byte of a kind 2 frame ends the page.
  if (left > 0) return --left == 0 && kind == '2';
  // A frame header: ESC Q, its kind, ";", 1 to 8 digits, "/", then "a" (a
  // block: its length counts the digits, "/a" and the data) or "`" (a text
  // block: its length counts the text).
  if (c == '\x1b') {
    head.assign(1, c);
    return false;
  }
  if (head.empty()) return false;
  const std::size_t n = head.size();  // the position of c in the header
  const bool digit = c >= '0' && c <= '9';
  bool takes = false;
  if (n == 1)
    takes = c == 'Q';
  else if (n == 2)
    takes = true;  // the frame's kind
  else if (n == 3)
    takes = c == ';';
  else if (head.back() == '/')
    takes = c == 'a' || c == '`';
  else
    takes = digit ? n < 12 : c == '/' && n > 4;
  if (!takes) {
    head.clear();
    return false;
  }
  head.push_back(c);
  if (head.size() < 7 || head[head.size() - 2] != '/') return false;
  std::uint64_t length = 0;
  for (std::size_t i = 4; i + 2 < head.size(); ++i) length = length * 10 + static_cast<std::uint64_t>(head[i] - '0');
  const std::uint64_t digits = head.size() - 6;
  kind = head[2];
  head.clear();
  // For "00000018/a" the length 18 less 8 digits and 2 for "/a" leaves 8 bytes to come. A length
  // too small for its own digits counts as no data, which keeps the unsigned subtraction from
  // wrapping.
  left = c == 'a' ? (length > digits + 2 ? length - digits - 2 : 0) : length;
  // A page block without data gets no further byte to end it, so its header ends the page.
  return left == 0 && c == 'a' && kind == '2';
}

bool PageModel::FrameScan::EndsPage(char c) {
  // Taken before Feed changes the state, so that the last byte of a frame still counts as inside
  // it.
  const bool inFrame = left > 0 || !head.empty();
  if (left > 0 && kind == '2') content = true;
  const bool blockEnds = Feed(c);
  if (!inFrame && head.empty() && left == 0 && c != '\x1b') content = true;
  // Plain data between frames end their pages at form feeds.
  if (blockEnds || (!inFrame && static_cast<std::uint8_t>(c) == kFormFeed)) {
    content = false;
    return true;
  }
  return false;
}

bool PageModel::FrameScan::EndMakesPage() {
  const bool page = content;
  content = false;
  head.clear();
  left = 0;
  return page;
}

bool PageModel::EndsPage(File& f, char c) const {
  if (framePages_) return f.frames.EndsPage(c);
  return static_cast<std::uint8_t>(c) == kFormFeed;
}

// The page counter and the unreported indexes stay, so opening or closing a file does not restart
// the count.
void PageModel::Drop(File& f) {
  f.partial.clear();
  f.held.clear();
  f.coming.clear();
  f.start.clear();
  f.run.clear();
  f.frames = {};
}

void PageModel::Assign(std::uint32_t connection) {
  File& f = files_[connection];
  f.sinceAssign = 0;
  // Pages printed but not reported by now keep reported false for good, since Report goes by this
  // list.
  f.unreported.clear();
}

void PageModel::Open(std::uint32_t connection, std::uint32_t job) {
  File& f = files_[connection];
  Drop(f);
  f.open = true;
  f.job = job;
}

void PageModel::Close(std::uint32_t connection) {
  File& f = files_[connection];
  Drop(f);
  f.open = false;
}

void PageModel::End(std::uint32_t connection) { files_.erase(connection); }

void PageModel::Print(File& f, std::uint32_t connection, std::string page) {
  if (lag_ == 0 && f.coming.empty()) {
    Emit(f, connection, std::move(page));
    return;
  }
  // With a lag of 0 a page still queues behind earlier ones on their way, and comes out at a Tick
  // after them.
  f.coming.emplace_back(std::move(page), lag_);
}

void PageModel::Tick(std::uint32_t connection) {
  const auto it = files_.find(connection);
  if (it == files_.end()) return;
  File& f = it->second;
  // All queued pages count down together: with a lag of 2, two pages completed at once both come
  // out at the second Tick. One that reaches 0 early still waits for those before it.
  for (auto& [page, left] : f.coming)
    if (left > 0) --left;
  while (!f.coming.empty() && f.coming.front().second == 0) {
    std::string page = std::move(f.coming.front().first);
    f.coming.pop_front();
    Emit(f, connection, std::move(page));
  }
}

void PageModel::Emit(File& f, std::uint32_t connection, std::string page) {
  PrintedPage p;
  p.job = f.job;
  p.connection = connection;
  p.bytes = std::move(page);
  // The size before the push is the new page's index. Indexes stay good when printed_ grows and
  // moves its elements; pointers would not.
  f.unreported.push_back(printed_.size());
  printed_.push_back(std::move(p));
  ++f.sinceAssign;
}

void PageModel::Complete(File& f, std::uint32_t connection, std::string page, bool condition) {
  // Pages come out in order: one that is complete waits behind held ones.
  if (condition || !f.held.empty())
    f.held.push_back(std::move(page));
  else
    Print(f, connection, std::move(page));
}

void PageModel::Write(std::uint32_t connection, std::span<const std::uint8_t> data, bool condition) {
  File& f = files_[connection];
  if (!f.open) return;
  // The header may arrive over several writes, so the head of the data is gathered up to the
  // longest possible header.
  if (headerCopies_ && f.start.size() < kHeaderBytes)
    f.start.append(reinterpret_cast<const char*>(data.data()), std::min(data.size(), kHeaderBytes - f.start.size()));
  for (std::uint8_t b : data) {
    f.partial.push_back(static_cast<char>(b));
    if (EndsPage(f, static_cast<char>(b))) {
      std::string page;
      page.swap(f.partial);
      if (headerCopies_) f.run.push_back(page);
      Complete(f, connection, std::move(page), condition);
    }
  }
}

void PageModel::Terminate(std::uint32_t connection, bool condition) {
  File& f = files_[connection];
  if (!f.open) return;
  if (framePages_ && !f.frames.EndMakesPage()) return;
  if (!f.partial.empty() && !(!framePages_ && OnlyJobEnd(f.partial))) {
    std::string page;
    page.swap(f.partial);
    if (headerCopies_) f.run.push_back(page);
    Complete(f, connection, std::move(page), condition);
  }
  if (!headerCopies_) return;
  // The further copies of the print data that ends here.
  const std::uint32_t copies = HeaderCopies(f.start);
  std::vector<std::string> run;
  run.swap(f.run);
  f.start.clear();
  // Counting from 1 leaves out the pages already completed: "MPY=3" sends the run through twice
  // more. Going through Complete keeps the copies behind held pages.
  for (std::uint32_t copy = 1; copy < copies; ++copy)
    for (const std::string& page : run) Complete(f, connection, page, condition);
}

void PageModel::Retry(std::uint32_t connection, bool condition) {
  File& f = files_[connection];
  if (condition) return;
  std::vector<std::string> held;
  held.swap(f.held);
  // Print still applies the lag, so a released page may queue again rather than come out now.
  for (std::string& page : held) Print(f, connection, std::move(page));
}

std::uint32_t PageModel::Counter(std::uint32_t connection) const {
  const auto it = files_.find(connection);
  return it == files_.end() ? 0 : it->second.sinceAssign;
}

void PageModel::Report(std::uint32_t connection) {
  const auto it = files_.find(connection);
  if (it == files_.end()) return;
  for (std::size_t i : it->second.unreported) printed_[i].reported = true;
  it->second.unreported.clear();
}

std::uint32_t PageModel::PagesCompletedBy(std::uint32_t connection, std::span<const std::uint8_t> data,
                                          bool condition) const {
  const auto it = files_.find(connection);
  if (condition || it == files_.end() || !it->second.open || !it->second.held.empty()) return 0;
  std::uint32_t pages = 0;
  // A scratch file takes over the scan position, so looking ahead leaves the real one untouched.
  // Held pages make the answer 0 above, because new ones would wait behind them.
  File copy;
  copy.frames = it->second.frames;
  for (std::uint8_t b : data)
    if (EndsPage(copy, static_cast<char>(b))) ++pages;
  return pages;
}

std::uint32_t PageModel::HeldPages(std::uint32_t connection) const {
  const auto it = files_.find(connection);
  if (it == files_.end()) return 0;
  return static_cast<std::uint32_t>(it->second.held.size() + it->second.coming.size()) +
         (it->second.partial.empty() ? 0 : 1);
}

std::vector<std::string> SplitPages(std::string_view data) {
  std::vector<std::string> pages;
  std::string page;
  for (char c : data) {
    page.push_back(c);
    if (static_cast<std::uint8_t>(c) == kFormFeed) {
      pages.push_back(std::move(page));
      // A moved-from string has unspecified content, so it is cleared before it is filled again.
      page.clear();
    }
  }
  if (!page.empty()) pages.push_back(std::move(page));
  return pages;
}

std::vector<std::string> SplitFramePages(std::string_view data) {
  std::vector<std::string> pages;
  std::string page;
  PageModel::FrameScan scan;
  for (char c : data) {
    page.push_back(c);
    if (scan.EndsPage(c)) {
      pages.push_back(std::move(page));
      page.clear();
    }
  }
  if (!page.empty() && scan.EndMakesPage()) pages.push_back(std::move(page));
  return pages;
}

std::uint32_t HeaderCopies(std::string_view data) {
  const std::string_view lead = "\x1bQ0;";
  if (data.substr(0, lead.size()) != lead) return 1;
  std::size_t at = lead.size();
  std::size_t length = 0;
  const std::size_t digits = at;
  while (at < data.size() && at - digits < 4 && data[at] >= '0' && data[at] <= '9') length = length * 10 + (data[at++] - '0');
  if (at == digits || data.substr(at, 2) != "/`") return 1;
  std::string_view text = data.substr(at + 2, length);
  if (text.size() < length || text.substr(0, 7) != "%%%=PjI") return 1;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    if (line.substr(0, 4) == "MPY=") {
      std::uint32_t n = 0;
      // Reading stops once the number reaches 1000, so "MPY=12345" is read as 1234. A value of 0
      // or no digits at all gives one copy.
      for (std::size_t i = 4; i < line.size() && line[i] >= '0' && line[i] <= '9' && n < 1000; ++i)
        n = n * 10 + static_cast<std::uint32_t>(line[i] - '0');
      return n >= 1 ? n : 1;
    }
    // The last line may lack a newline; the limit keeps the removal from running past the end.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return 1;
}

}  // namespace ktr::sim
