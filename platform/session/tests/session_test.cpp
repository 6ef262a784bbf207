/*
 * Exercises the session functions against the real accounts, processes and environment of the
 * machine, and against record files under the runtime directory. EnvVar sets the SSH variables for
 * one scope, and forked children show what another process or a less privileged user would see.
 * The record tests write through ReportSessionChange or straight to a file, then read back through
 * ReportedConnection, the remote queries or a SessionNotification. They use the process's own
 * session id and small offsets from it, so that records made for different cases stay apart.
 */
#include "platform/session/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <grp.h>
#include <pwd.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/testing/helpers.h"

namespace {

// Sets or clears an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was unset before is removed again, not left as an empty string.
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Session, IdIsSharedWithTheParentAndRefusedForMissingProcesses) {
  DWORD mine = 0;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(getpid()), &mine));
  EXPECT_EQ(mine, ktr::session::CurrentSessionId());
  // The process that started this one belongs to the same login.
  DWORD parent = 0;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(getppid()), &parent));
  EXPECT_EQ(parent, mine);

  // A recognisable value, to show that a failed call leaves the output alone.
  DWORD other = 12345;
  SetLastError(0);
  // Far above the highest process id Linux hands out, so no such process can exist.
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0u, &other));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(other, 12345u);
  EXPECT_FALSE(ProcessIdToSessionId(static_cast<DWORD>(getpid()), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Session, UserNameAnsiAndWideAgreeWithTheAccount) {
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string expected = pw->pw_name;

  // A null buffer with size 0 is the usual way to ask for the needed length.
  DWORD size = 0;
  EXPECT_FALSE(GetUserNameA(nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, expected.size() + 1) << "the size asked for counts the terminator";
  std::string name(size, '?');
  // One character short: the name would fit but its terminator would not, so the call must fail
  // and put the full size back.
  DWORD small = size - 1;
  EXPECT_FALSE(GetUserNameA(name.data(), &small));
  EXPECT_EQ(small, size);
  ASSERT_TRUE(GetUserNameA(name.data(), &size));
  EXPECT_EQ(size, expected.size() + 1);
  EXPECT_STREQ(name.c_str(), expected.c_str());

  DWORD wsize = 0;
  EXPECT_FALSE(GetUserNameW(nullptr, &wsize));
  std::u16string wide(wsize, u'?');
  ASSERT_TRUE(GetUserNameW(wide.data(), &wsize));
  // Drops the terminator, which wsize counts, before the strings are compared.
  wide.resize(wsize - 1);
  // Widening byte by byte is right only for an ASCII account name; the ANSI length check above
  // relies on the same.
  EXPECT_EQ(wide, std::u16string(expected.begin(), expected.end()));
  EXPECT_EQ(ktr::session::UserName(), expected);
}

// The name of another account comes from its own entry; an id without one
// is its number.
TEST(Session, UserNameOfAnyAccount) {
  EXPECT_EQ(ktr::session::UserNameOf(0), "root");
  EXPECT_EQ(ktr::session::UserNameOf(geteuid()), ktr::session::UserName());
  // Starts at a high id and steps up until one has no account entry, so the test does not depend
  // on the machine's accounts.
  uid_t unused = 0x7FFF0000;
  while (getpwuid(unused) != nullptr) ++unused;
  EXPECT_EQ(ktr::session::UserNameOf(unused), std::to_string(unused));
}

TEST(Session, SidTextIsStableAndNamesTheUser) {
  const std::string sid = ktr::session::UserSidText();
  std::smatch m;
  // The first three groups are the machine's numbers and the fourth is the user id.
  ASSERT_TRUE(std::regex_match(sid, m, std::regex(R"(S-1-5-21-(\d+)-(\d+)-(\d+)-(\d+))"))) << sid;
  EXPECT_EQ(m[4].str(), std::to_string(geteuid()));
  EXPECT_EQ(ktr::session::UserSidText(), sid);
  EXPECT_EQ(ktr::session::SidTextOf(static_cast<DWORD>(geteuid())), sid);
  const std::string other = ktr::session::SidTextOf(static_cast<DWORD>(geteuid()) + 1);
  EXPECT_NE(other, sid);
  // Cutting at the last hyphen removes the user id, so what is compared is the machine part alone.
  EXPECT_EQ(other.substr(0, other.rfind('-')), sid.substr(0, sid.rfind('-'))) << "one machine part for every user";

  // Another process of the same user gets the same text.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    std::string s = ktr::session::UserSidText();
    ssize_t n = write(fds[1], s.data(), s.size());
    // _exit ends the child without running the parent's exit handlers or the rest of the test
    // program; the status tells whether the whole text was written.
    _exit(n == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  const ktr::UniqueFd fromChild(fds[0]);
  ktr::UniqueFd toParent(fds[1]);
  // With this end still open, the read below would wait forever if the child wrote nothing,
  // instead of seeing the end of the pipe.
  toParent.reset();  // the child's copy is the only writer left
  char buf[256];
  // One read is enough: the text has at most 52 characters and the child sends it in a single
  // small write.
  ssize_t n = read(fromChild.get(), buf, sizeof buf);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), sid);
}

TEST(Session, AdministratorIsTheSuperuserOrASudoer) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs the superuser to compare with an ordinary account";
  }
  EXPECT_TRUE(ktr::session::IsAdministrator());
  // An ordinary account with no groups is no administrator.
  pid_t child = fork();
  if (child == 0) {
    // Replaces the groups inherited from the superuser, which might include "sudo" or "wheel" and
    // spoil the result.
    gid_t none[1] = {65534};
    // The user id has to be dropped last, since changing groups needs the privilege that setuid
    // gives up. Status 2 marks a failed setup, 1 a wrong answer and 0 the expected one.
    if (setgroups(1, none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(ktr::session::IsAdministrator() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Session, ClientAddressOfSshVariables) {
  struct Case {
    const char* value;
    int family;
    const char* text;
    DWORD ipv4;
  } cases[] = {
      {"127.0.2.7 51234 127.0.0.1 22", 2, "127.0.2.7", 0x7F000207},
      {"127.0.2.8 51234 22", 2, "127.0.2.8", 0x7F000208},
      {"::1 40000 ::1 22", 23, "::1", 0},
      {"::ffff:127.51.100.3 40000 ::ffff:127.0.0.1 22", 2, "127.51.100.3", 0x7F336403},
      {"  127.0.113.9 1 2 3", 2, "127.0.113.9", 0x7F007109},
      {"not-an-address 1 2 3", 0, nullptr, 0},
      {"", 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    auto a = ktr::session::ParseClientAddress(c.value);
    if (!c.text) {
      EXPECT_FALSE(a.has_value()) << c.value;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.value;
    EXPECT_EQ(a->family, c.family) << c.value;
    EXPECT_EQ(a->text, c.text);
    EXPECT_EQ(a->Ipv4(), c.ipv4);
  }
}

// Each block sets one SSH variable and clears the other, so the answer can come from that one
// only. The expectations hold only while no connection is reported for this session, as a report
// would outrank the environment.
TEST(Session, RemoteSessionFollowsTheEnvironment) {
  {
    EnvVar conn("SSH_CONNECTION", "127.0.2.7 51234 127.0.0.1 22");
    EnvVar client("SSH_CLIENT", nullptr);
    EXPECT_TRUE(ktr::session::IsRemoteSession());
    auto a = ktr::session::RemoteClientAddress();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->text, "127.0.2.7");
  }
  {
    EnvVar conn("SSH_CONNECTION", nullptr);
    EnvVar client("SSH_CLIENT", "::1 40000 22");
    EXPECT_TRUE(ktr::session::IsRemoteSession());
    auto a = ktr::session::RemoteClientAddress();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->family, 23);
  }
  EnvVar conn("SSH_CONNECTION", nullptr);
  EnvVar client("SSH_CLIENT", nullptr);
  // With a terminal attached, a remote login record could rightly make the session remote, so the
  // console case can be checked only without one.
  if (isatty(0) || isatty(1) || isatty(2)) GTEST_SKIP() << "a terminal's login record decides";
  EXPECT_FALSE(ktr::session::IsRemoteSession()) << "no terminal and no SSH: the console";
  EXPECT_FALSE(ktr::session::RemoteClientAddress().has_value());
}

namespace {

using ktr::session::SessionChange;
using ktr::session::SessionEvent;

// Builds a change for the tests. The address goes through ParseClientAddress, so a mistyped one
// leaves client empty and raises no error here.
SessionChange Change(SessionEvent event, DWORD session, const char* address = nullptr) {
  SessionChange c;
  c.event = event;
  c.sessionId = session;
  if (address) c.client = ktr::session::ParseClientAddress(address);
  return c;
}

}  // namespace

TEST(SessionChanges, AReportedConnectionDecidesWhetherTheSessionIsRemote) {
  // Makes the environment say "remote", so that a false answer below can come only from the
  // report.
  EnvVar conn("SSH_CONNECTION", "127.0.2.7 51234 127.0.0.1 22");
  const DWORD mine = ktr::session::CurrentSessionId();
  // The test needs a record without any connect in it; one left from earlier would already decide
  // the answer.
  EXPECT_FALSE(ktr::session::ReportedConnection(mine).has_value());
  ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::ConsoleConnect, mine)));
  EXPECT_FALSE(ktr::session::IsRemoteSession()) << "the report overrides the environment";
  EXPECT_FALSE(ktr::session::RemoteClientAddress().has_value());

  ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::RemoteConnect, mine, "127.51.100.4")));
  // Written after the connect, so an implementation that simply took the last line would fail
  // here.
  ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::Lock, mine)));
  EXPECT_TRUE(ktr::session::IsRemoteSession());
  const auto a = ktr::session::RemoteClientAddress();
  ASSERT_TRUE(a.has_value()) << "a lock is no connection: the remote connect stands";
  EXPECT_EQ(a->Ipv4(), 0x7F336404u);
  const auto last = ktr::session::ReportedConnection(mine);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->event, SessionEvent::RemoteConnect);
  EXPECT_EQ(last->sessionId, mine);

  // Another session's record says nothing about this one.
  ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::ConsoleConnect, mine + 1)));
  EXPECT_TRUE(ktr::session::IsRemoteSession());
}

TEST(SessionChanges, ARecordOfAnotherAccountOrALinkIsNotBelieved) {
  const DWORD mine = ktr::session::CurrentSessionId();
  // Reporting first also creates the sessions directory, which the files written by hand below
  // need.
  ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::ConsoleConnect, mine + 7)));
  const std::filesystem::path dir = ktr::RuntimeDir() / "sessions";
  // A planted link in the place of a session's record is neither read nor written through.
  const std::filesystem::path target = dir / "elsewhere";
  { std::ofstream(target) << "3 127.0.113.9\n"; }
  // The target holds a well-formed line of this user's own file, so an empty answer can come only
  // from refusing the link.
  std::filesystem::create_symlink(target, dir / std::to_string(mine + 8));
  EXPECT_FALSE(ktr::session::ReportedConnection(mine + 8).has_value());
  EXPECT_FALSE(ktr::session::ReportSessionChange(Change(SessionEvent::ConsoleConnect, mine + 8)));
  // Malformed lines are skipped; the well-formed ones around them count.
  { std::ofstream(dir / std::to_string(mine + 9)) << "3 not-an-address\n99 -\n3 127.0.113.9\nx\n"; }
  // "not-an-address" does not parse, 99 is out of range and "x" has no blank, which leaves the
  // third line as the only change.
  const auto last = ktr::session::ReportedConnection(mine + 9);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->client->text, "127.0.113.9");
  if (geteuid() != 0) GTEST_SKIP() << "a record of another account needs the superuser to make";
  { std::ofstream(dir / std::to_string(mine + 10)) << "3 127.0.113.9\n"; }
  // The new owner is neither this process's user nor the superuser, so the otherwise valid record
  // must be ignored.
  ASSERT_EQ(chown((dir / std::to_string(mine + 10)).c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ktr::session::ReportedConnection(mine + 10).has_value());
}

TEST(SessionChanges, ANotificationTellsEachLaterChangeOfItsSessionInOrder) {
  const DWORD mine = ktr::session::CurrentSessionId();
  // Reported before the watch exists, so it must not be among the changes seen.
  ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::RemoteConnect, mine, "127.0.2.1")));
  // The callback runs on the watch's thread while the test polls the vector, so both take this
  // lock. The mutex and the vector are declared outside the block so that they outlive the watch.
  std::mutex lock;
  std::vector<SessionChange> seen;
  {
    ktr::session::SessionNotification watch(mine, [&](const SessionChange& c) {
      std::lock_guard guard(lock);
      seen.push_back(c);
    });
    ASSERT_TRUE(watch.Valid());
    // Lands in the same watched directory and so wakes the thread, which must pass it over by its
    // file name.
    ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::ConsoleConnect, mine + 1)));
    ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::RemoteDisconnect, mine)));
    ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::RemoteConnect, mine, "::1")));
    ASSERT_TRUE(ktr::testing::WaitUntil([&] {
      std::lock_guard guard(lock);
      return seen.size() >= 2;
    }));
  }
  // Leaving the block joined the watch's thread, so the vector can be read here without the lock.
  ASSERT_EQ(seen.size(), 2u) << "the change before the watch and the other session's are not told";
  EXPECT_EQ(seen[0].event, SessionEvent::RemoteDisconnect);
  EXPECT_FALSE(seen[0].client.has_value());
  EXPECT_EQ(seen[1].event, SessionEvent::RemoteConnect);
  ASSERT_TRUE(seen[1].client.has_value());
  EXPECT_EQ(seen[1].client->family, 23);
  EXPECT_EQ(seen[1].sessionId, mine);
  // After the watch has gone nothing more is told.
  ASSERT_TRUE(ktr::session::ReportSessionChange(Change(SessionEvent::ConsoleConnect, mine)));
  EXPECT_EQ(seen.size(), 2u);
}
