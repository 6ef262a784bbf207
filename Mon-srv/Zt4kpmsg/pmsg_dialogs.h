// The rules of the two server dialogs, apart from any toolkit: the server
// switch dialog of the message list (which server the list shows, sorted by
// its columns) and the server registration dialog of the settings (the
// registered servers the operator adds and removes).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpmsg/pmsg_client.h"
#include "Mon-srv/Zt4kpmsg/pmsg_startup.h"

namespace zt4kpmsg {

// The server switch dialog: one item per server that is not removed.
class ServerSwitchModel {
 public:
  struct Item {
    std::shared_ptr<ServerEntry> server;
    std::u16string name;
    std::u16string mode;  // "手動" for a registered server, else "自動"
  };
  // The items in the server list's order, then sorted by the name, ascending.
  explicit ServerSwitchModel(Client& client);

  const std::vector<Item>& Items() const { return items_; }
  // A click on a column's header sorts by it: ascending the first time,
  // the order reversed on each further click.
  void ClickHeader(int column);
  int SortColumn() const { return column_; }
  bool Ascending() const { return ascending_; }
  // The header image of a column: 0 ascending, 1 descending, none for the
  // columns that are not sorted.
  std::optional<int> HeaderImage(int column) const;
  // The current server's item, else the first; none for an empty list.
  std::optional<std::size_t> InitialSelection() const;
  // OK on an item: the chosen server becomes the current one (a removed
  // entry becomes an automatic one). Null for an index out of range.
  std::shared_ptr<ServerEntry> Choose(std::size_t index);

 private:
  void Sort();
  Client& client_;
  std::shared_ptr<ServerEntry> current_;
  std::vector<Item> items_;
  int column_ = 0;
  bool ascending_ = true;
};

// The server registration dialog: the registered servers in list order.
class ServerRegistrationModel {
 public:
  static constexpr std::size_t kMaxNameLength = 63;
  ServerRegistrationModel(Client& client, ServerLists& lists);

  std::vector<std::u16string> Names() const;
  // "追加(&A)": the name is trimmed; an empty one, a 33rd or one already
  // listed (without regard to case) is refused with the box's text. Else the
  // server is registered and its item appended.
  struct AddOutcome {
    bool added = false;
    std::u16string box;
  };
  AddOutcome Add(std::u16string_view typed);
  // "削除(&D)" asks first when more than one item is selected.
  static bool AsksBeforeRemoving(std::size_t selected) { return selected > 1; }
  // Removes the items at the indexes given (each registration ends).
  void Remove(std::vector<std::size_t> indexes);
  bool Changed() const { return changed_; }
  // "閉じる": the lists are saved when something changed (0 or the failure).
  LSTATUS Close(ktr::NamedMutex& mutex);

 private:
  Client& client_;
  ServerLists& lists_;
  std::vector<std::shared_ptr<ServerEntry>> items_;
  bool changed_ = false;
};

}  // namespace zt4kpmsg
