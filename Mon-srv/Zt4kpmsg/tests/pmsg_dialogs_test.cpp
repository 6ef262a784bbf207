// The rules of the server switch and server registration dialogs: which
// servers they list and how, the refusals of the registration, what a
// removal leaves behind, and what reaches the registry.
#include "Mon-srv/Zt4kpmsg/pmsg_dialogs.h"

#include <gtest/gtest.h>

#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"

namespace zt4kpmsg {
namespace {

// No server is reached in these tests: every call fails.
class NoServer : public NoticeApi {
 public:
  // Open fails with -1 and leaves the handle as it was, so no connection comes about. Close and
  // FreeInfo still return 0, as there is nothing for them to release.
  int Open(KLORPNTC_HANDLE*, const OpenArgs&, uint32_t*) override { return -1; }
  int Close(KLORPNTC_HANDLE, uint32_t, uint32_t*) override { return 0; }
  int Recv(KLORPNTC_HANDLE, uint32_t, uint32_t*, KLORPNTC_NOTICE*, uint32_t*) override { return -1; }
  int Send(KLORPNTC_HANDLE, uint32_t, const KLORPNTC_ANSWER*, const KLORPNTC_NOTICE*, uint32_t*) override {
    return -1;
  }
  int GetList(KLORPNTC_HANDLE, const KLORPNTC_REQUEST*, KLORPNTC_LIST**, uint32_t*) override { return -1; }
  int ReplyNotices(KLORPNTC_HANDLE, const KLORPNTC_REQUEST*, KLORPNTC_LIST**, uint32_t*) override { return -1; }
  int GetDetail(KLORPNTC_HANDLE, const KLORPNTC_DETAIL_REQUEST*, KLORPNTC_DETAIL**, uint32_t*) override { return -1; }
  int GetReqList(KLORPNTC_HANDLE, KLORPNTC_REQUEST_LIST**, uint32_t*) override { return -1; }
  int FreeInfo(void*, uint32_t*) override { return 0; }
};

class ServerDialogs : public ::testing::Test {
 protected:
  // host0 is the default server in each test, so it appears in the switch beside the servers the
  // test adds itself.
  void SetUp() override {
    client_.SetDefaultServer(client_.FindOrAddServer(u"host0"));
    mutex_ = ktr::NamedMutex::Create("Global\\zt4kpmsg dialog test lists", false);
    ASSERT_TRUE(mutex_.Valid());
  }
  // A new model is built on each call, so the names show the client's state at that moment.
  std::vector<std::u16string> SwitchNames() {
    std::vector<std::u16string> names;
    const ServerSwitchModel model(client_);
    for (const auto& item : model.Items()) names.push_back(item.name);
    return names;
  }
  // The client must already know the name, because the entry is dereferenced at once. The state is
  // read under the entry's own lock.
  RegState StateOf(std::u16string_view name) {
    auto entry = client_.FindServer(name);
    std::lock_guard guard(entry->lock);
    return entry->state;
  }

  // Members are built in the order declared: client_ takes ctx_ and api_, and lists_ takes
  // client_, so this order must stay.
  ClientContext ctx_;
  NoServer api_;
  // The callable accepts each function and drops it, so work handed over this way does not run in
  // these tests.
  Client client_{ctx_, api_, [](std::function<void()>) { return true; }};
  ServerLists lists_{client_};
  ktr::NamedMutex mutex_;
};

TEST_F(ServerDialogs, TheSwitchListsServersByNameWithTheirModeAndSortsByTheClickedColumn) {
  // The servers are added out of order and in mixed case on purpose: by plain character codes
  // "Beta" would come before "alpha", as B is 0x42 and a is 0x61.
  lists_.AddRegistered(client_.FindOrAddServer(u"Beta"));
  lists_.AddRecent(client_.FindOrAddServer(u"alpha"));
  lists_.AddRegistered(client_.FindOrAddServer(u"gamma"));
  ServerSwitchModel m(client_);
  // Sorted by the name without regard to case, ascending.
  ASSERT_EQ(m.Items().size(), 4u);
  // The two servers added as registered show the manual mode; the recent one and the default host0
  // show the automatic mode.
  const std::pair<std::u16string, std::u16string_view> expected[] = {
      {u"alpha", kAutomaticMode}, {u"Beta", kManualMode}, {u"gamma", kManualMode}, {u"host0", kAutomaticMode}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.Items()[i].name, expected[i].first);
    EXPECT_EQ(m.Items()[i].mode, expected[i].second);
  }
  // Image 0 marks the ascending column and 1 the descending one; a column that is not sorted by
  // has no image.
  EXPECT_EQ(m.HeaderImage(0), 0);
  EXPECT_EQ(m.HeaderImage(1), std::nullopt);
  // Clicks: the same column reverses, another column starts ascending.
  const struct {
    int column;
    bool ascending;
    const char16_t* firstName;
  } clicks[] = {{0, false, u"host0"}, {0, true, u"alpha"}, {1, true, u"Beta"}, {1, false, u"alpha"}, {0, true, u"alpha"}};
  // The clicks act on one model and build on each other, so their order matters. Column 0 starts
  // ascending, and the first click on it therefore reverses to host0. On column 1 equal modes stay
  // in ascending name order in both directions: descending starts with alpha, where a plain
  // reversal would start with host0.
  for (const auto& c : clicks) {
    m.ClickHeader(c.column);
    EXPECT_EQ(m.SortColumn(), c.column);
    EXPECT_EQ(m.Ascending(), c.ascending);
    EXPECT_EQ(m.HeaderImage(c.column), c.ascending ? 0 : 1);
    EXPECT_EQ(m.HeaderImage(1 - c.column), std::nullopt);
    EXPECT_EQ(m.Items()[0].name, c.firstName);
  }
}

TEST_F(ServerDialogs, TheSwitchSelectsTheCurrentServerAndOkMakesTheChoiceCurrent) {
  // With host0 the sorted items are alpha, beta, host0, at indexes 0, 1 and 2.
  client_.FindOrAddServer(u"alpha");
  auto beta = client_.FindOrAddServer(u"beta");
  {
    ServerSwitchModel m(client_);
    EXPECT_EQ(m.InitialSelection(), 0u) << "no current server: the first item";
  }
  client_.SelectServer(beta);
  ServerSwitchModel m(client_);
  ASSERT_EQ(m.InitialSelection(), 1u);
  EXPECT_EQ(m.Items()[1].server, beta);
  EXPECT_EQ(m.Choose(0)->name, u"alpha");
  EXPECT_EQ(client_.CurrentServer(false)->name, u"alpha");
  // Index 9 is past the three items: Choose returns null and the current server stays alpha.
  EXPECT_EQ(m.Choose(9), nullptr);
  EXPECT_EQ(client_.CurrentServer(false)->name, u"alpha");
}

TEST_F(ServerDialogs, RegistrationRefusesEmptyDuplicateAndTheThirtyThirdAndStoresNamesTrimmed) {
  ServerRegistrationModel m(client_, lists_);
  EXPECT_EQ(m.Add(u"  srvA  ").box, u"");
  EXPECT_EQ(m.Names(), std::vector<std::u16string>{u"srvA"});
  EXPECT_EQ(StateOf(u"srvA"), RegState::Registered);
  // The name is trimmed before it is checked, and the ideographic space U+3000 counts as blank, so
  // the second entry is empty after trimming. The comparison ignores case, so "SRVA" and " srva"
  // both match the stored srvA.
  const struct {
    const char16_t* typed;
    std::u16string_view box;
  } refused[] = {{u"", kBadServerName}, {u" \x3000 ", kBadServerName}, {u"SRVA", kServerListed}, {u" srva", kServerListed}};
  for (const auto& r : refused) {
    const auto out = m.Add(r.typed);
    EXPECT_FALSE(out.added);
    EXPECT_EQ(out.box, r.box);
  }
  // srvA and srv2 to srv32 make exactly 32 names, so the next one meets the limit.
  for (int i = 2; i <= 32; ++i) ASSERT_TRUE(m.Add(u"srv" + Utf16(std::to_string(i))).added) << i;
  const auto out = m.Add(u"srv33");
  EXPECT_FALSE(out.added);
  EXPECT_EQ(out.box, kTooManyServers);
  EXPECT_EQ(m.Names().size(), 32u);
  EXPECT_EQ(m.Names().back(), u"srv32") << "an added server's item goes to the end";
  EXPECT_EQ(client_.FindServer(u"srv33"), nullptr) << "a refused name makes no server";

  // Close writes the list to the registry; until then the additions live only in memory.
  ASSERT_EQ(m.Close(mutex_), ERROR_SUCCESS);
  std::vector<StoredServer> stored;
  ASSERT_EQ(ReadStoredServerList(kRegisteredListKey, stored), ERROR_SUCCESS);
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored[0].name, u"srv32") << "the list is most recent first";
  EXPECT_EQ(stored[31].name, u"srvA");
}

TEST_F(ServerDialogs, RemovedServersInUseStayAutomaticAndIdleOnesLeaveTheSwitch) {
  ServerRegistrationModel m(client_, lists_);
  // The dialog keeps the order of adding, which gives idle1 index 0, listed 1, host0 2 and idle2
  // 3.
  for (const char16_t* name : {u"idle1", u"listed", u"host0", u"idle2"}) ASSERT_TRUE(m.Add(name).added);
  client_.StartListWorker(client_.FindServer(u"listed"));  // the list window shows it
  EXPECT_TRUE(ServerRegistrationModel::AsksBeforeRemoving(2));
  EXPECT_FALSE(ServerRegistrationModel::AsksBeforeRemoving(1));
  // The indexes all refer to the list as it stood before the call; if they shifted after each
  // removal, idle2 would not be the one left.
  m.Remove({0, 1, 2});
  EXPECT_EQ(m.Names(), std::vector<std::u16string>{u"idle2"});
  EXPECT_EQ(StateOf(u"idle1"), RegState::Removed);
  EXPECT_EQ(StateOf(u"listed"), RegState::Automatic) << "the list worker's server";
  EXPECT_EQ(StateOf(u"host0"), RegState::Automatic) << "the default server";
  // idle1 can still be found in the client with the state Removed, yet the switch leaves it out.
  const auto names = SwitchNames();
  EXPECT_EQ(names, (std::vector<std::u16string>{u"host0", u"idle2", u"listed"}));
  client_.StopListWorker();

  // What was removed is written; a dialog closed without a change writes nothing.
  ASSERT_EQ(m.Close(mutex_), ERROR_SUCCESS);
  std::vector<StoredServer> stored;
  ASSERT_EQ(ReadStoredServerList(kRegisteredListKey, stored), ERROR_SUCCESS);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, u"idle2");
  // The server is registered through lists_ and not through a dialog, so the next model has no
  // change of its own to write.
  lists_.AddRegistered(client_.FindOrAddServer(u"unsaved"));
  ServerRegistrationModel unchanged(client_, lists_);
  EXPECT_FALSE(unchanged.Changed());
  ASSERT_EQ(unchanged.Close(mutex_), ERROR_SUCCESS);
  // The vector still holds idle2 from the first read, so a size of 1 also shows that reading
  // replaces its contents.
  ASSERT_EQ(ReadStoredServerList(kRegisteredListKey, stored), ERROR_SUCCESS);
  EXPECT_EQ(stored.size(), 1u);
  // Registered again, a removed server is back in the switch as registered.
  ASSERT_TRUE(unchanged.Add(u"IDLE1").box.empty());
  EXPECT_EQ(StateOf(u"idle1"), RegState::Registered);
}

}  // namespace
}  // namespace zt4kpmsg
