#include "sim/page_model.h"

namespace ktr::sim {
namespace {

constexpr std::uint8_t kFormFeed = 0x0C;

}  // namespace

void PageModel::Drop(File& f) {
  f.partial.clear();
  f.held.clear();
  f.coming.clear();
}

void PageModel::Assign(std::uint32_t connection) {
  File& f = files_[connection];
  f.sinceAssign = 0;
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
  f.coming.emplace_back(std::move(page), lag_);
}

void PageModel::Tick(std::uint32_t connection) {
  const auto it = files_.find(connection);
  if (it == files_.end()) return;
  File& f = it->second;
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
  for (std::uint8_t b : data) {
    f.partial.push_back(static_cast<char>(b));
    if (b == kFormFeed) {
      std::string page;
      page.swap(f.partial);
      Complete(f, connection, std::move(page), condition);
    }
  }
}

void PageModel::Terminate(std::uint32_t connection, bool condition) {
  File& f = files_[connection];
  if (!f.open || f.partial.empty()) return;
  std::string page;
  page.swap(f.partial);
  Complete(f, connection, std::move(page), condition);
}

void PageModel::Retry(std::uint32_t connection, bool condition) {
  File& f = files_[connection];
  if (condition) return;
  std::vector<std::string> held;
  held.swap(f.held);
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
  for (std::uint8_t b : data)
    if (b == kFormFeed) ++pages;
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
      page.clear();
    }
  }
  if (!page.empty()) pages.push_back(std::move(page));
  return pages;
}

}  // namespace ktr::sim
