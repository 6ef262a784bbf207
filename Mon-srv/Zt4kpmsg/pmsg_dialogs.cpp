/*
 * Keeps the item lists behind the two server dialogs and passes the operator's choices on to the
 * client and the server lists. The switch model takes a snapshot of the servers when it is built,
 * re-sorts it on header clicks and gives the chosen entry to the client. The registration model
 * holds its own copy of the registered list, so Add and Remove change that copy and the
 * ServerLists together, and Close saves them. Indexes passed in refer to the items in their
 * present order.
 */
#include "Mon-srv/Zt4kpmsg/pmsg_dialogs.h"

#include <algorithm>

#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"

namespace zt4kpmsg {

// --- Server switch dialog ------------------------------------------------------------

ServerSwitchModel::ServerSwitchModel(Client& client) : client_(client), current_(client.CurrentServer(false)) {
  for (const auto& s : client_.Servers()) {
    RegState state;
    {
      std::lock_guard guard(s->lock);
      state = s->state;
    }
    if (state == RegState::Removed) continue;
    items_.push_back({s, s->name, std::u16string(state == RegState::Registered ? kManualMode : kAutomaticMode)});
  }
  Sort();
}

void ServerSwitchModel::Sort() {
  // Ties keep their earlier order in both directions, because the descending test is c > 0 and not
  // a reversal of the list: a click on column 1 after an ascending sort by name groups the modes
  // with the names still ascending inside each.
  std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    const int c = column_ == 0 ? CompareNames(a.name, b.name) : CompareNames(a.mode, b.mode);
    return ascending_ ? c < 0 : c > 0;
  });
}

void ServerSwitchModel::ClickHeader(int column) {
  if (column != 0 && column != 1) return;
  // Compares with the old column_, so it has to run before column_ is set.
  ascending_ = column == column_ ? !ascending_ : true;
  column_ = column;
  Sort();
}

std::optional<int> ServerSwitchModel::HeaderImage(int column) const {
  if (column != column_) return std::nullopt;
  return ascending_ ? 0 : 1;
}

std::optional<std::size_t> ServerSwitchModel::InitialSelection() const {
  if (items_.empty()) return std::nullopt;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].server == current_) return i;
  return 0;
}

std::shared_ptr<ServerEntry> ServerSwitchModel::Choose(std::size_t index) {
  if (index >= items_.size()) return nullptr;
  client_.SelectServer(items_[index].server);
  return items_[index].server;
}

// --- Server registration dialog ------------------------------------------------------

ServerRegistrationModel::ServerRegistrationModel(Client& client, ServerLists& lists)
    : client_(client), lists_(lists), items_(lists.Registered()) {}

std::vector<std::u16string> ServerRegistrationModel::Names() const {
  std::vector<std::u16string> names;
  for (const auto& e : items_) names.push_back(e->name);
  return names;
}

ServerRegistrationModel::AddOutcome ServerRegistrationModel::Add(std::u16string_view typed) {
  const std::u16string name = TrimBlanks(typed.substr(0, std::min(typed.size(), kMaxNameLength)));
  if (name.empty()) return {false, std::u16string(kBadServerName)};
  if (items_.size() >= ServerLists::kMaxRegistered) return {false, std::u16string(kTooManyServers)};
  for (const auto& e : items_)
    if (SameName(e->name, name)) return {false, std::u16string(kServerListed)};
  auto entry = client_.FindOrAddServer(name);
  lists_.AddRegistered(entry);
  items_.push_back(entry);
  changed_ = true;
  return {true, {}};
}

void ServerRegistrationModel::Remove(std::vector<std::size_t> indexes) {
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  // Going from the highest index down keeps the lower ones valid: {3, 1, 3} becomes {1, 3}, and
  // erasing 1 first would move item 3 to position 2. A repeated index left in would take the item
  // that had moved up.
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    if (*it >= items_.size()) continue;
    lists_.RemoveRegistered(items_[*it]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*it));
    changed_ = true;
  }
}

LSTATUS ServerRegistrationModel::Close(ktr::NamedMutex& mutex) {
  // A save does not clear changed_, so calling Close again after a failure tries the save again.
  if (!changed_) return ERROR_SUCCESS;
  return lists_.Save(mutex);
}

}  // namespace zt4kpmsg
