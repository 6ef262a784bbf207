/*
 * Exercises ktr::SharedFile, which applies Win32 access, sharing and disposition rules to files on
 * a POSIX system, by opening real files under ktr::SystemRoot() and comparing results with tables
 * of expected codes. Conflicts are provoked between two objects, between threads and, through
 * Holder, with a forked process that keeps a file open. Retries run against a manual clock, so
 * their waits are counted. The link tests build targets outside the root with InnerRoot, which
 * redirects KTR_ROOT while it lives, and then check that those targets were neither changed nor
 * created.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/testing/helpers.h"

namespace fs = std::filesystem;

namespace {

// Short names keep a table row readable as access and share of the first open, then access and
// share of the second.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ;
constexpr DWORD SW = FILE_SHARE_WRITE;
constexpr DWORD SD = FILE_SHARE_DELETE;

// The temporary stream is destroyed at the end of its statement, so the content is on the file and
// the descriptor closed before a test opens the path. An existing file of that name is emptied
// first.
fs::path MakeFile(const std::string& name, const std::string& content) {
  fs::path p = ktr::SystemRoot() / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// The span points into the caller's characters and must not outlive them. A literal's terminator
// is not counted: "hello world" gives 11 bytes.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Two opens can coexist when the access of each lies within the share of the other. In the fourth
// row the first open shares reading and writing, so the second's writing passes, but the second
// shares writing alone while the first reads, and that direction fails.
TEST(FileShare, SecondOpenIsCheckedAgainstTheFirstBothWays) {
  struct Case {
    DWORD access1, share1, access2, share2, expected;
  };
  const fs::path p = MakeFile("shared.txt", "data");
  for (auto c : std::vector<Case>{
           {R, SR, R, SR, ERROR_SUCCESS},
           {R, SR, W, SR | SW, ERROR_SHARING_VIOLATION},       // the first does not share writing
           {R, SR | SW, W, SR | SW, ERROR_SUCCESS},
           {R, SR | SW, W, SW, ERROR_SHARING_VIOLATION},       // the second would deny the first's reading
           {R | W, SR, R, SR, ERROR_SHARING_VIOLATION},        // the second would deny the first's writing
           {R | W, SR, R, SR | SW, ERROR_SUCCESS},
           {W, SR | SW, W, SR | SW, ERROR_SUCCESS},
           {W, 0, R, SR | SW | SD, ERROR_SHARING_VIOLATION},
           {R, SR | SW, DELETE, SR | SW, ERROR_SHARING_VIOLATION},  // deletion not shared
           {R, SR | SW | SD, DELETE, SR | SW, ERROR_SUCCESS},
       }) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                    << c.share2);
    // Declared inside the loop so that their destructors drop the claims of one row before the
    // next. A claim carried over would change later results and leave something in the share
    // folder checked at the end.
    ktr::SharedFile first, second;
    ASSERT_EQ(first.Open(p, c.access1, c.share1, OPEN_EXISTING), ERROR_SUCCESS);
    EXPECT_EQ(second.Open(p, c.access2, c.share2, OPEN_EXISTING), c.expected);
    // The outcome is reported twice, as return value and as last error, and a success sets the
    // last error too.
    EXPECT_EQ(GetLastError(), c.expected);
    EXPECT_EQ(second.IsOpen(), c.expected == ERROR_SUCCESS);
    // Once the first is closed nothing stands in the way.
    second.Close();
    first.Close();
    // The same request now succeeds, which shows that the refusal came from the conflict and not
    // from the path or flags, and that a refused open left no claim of its own.
    EXPECT_EQ(second.Open(p, c.access2, c.share2, OPEN_EXISTING), ERROR_SUCCESS);
  }
  // The last close leaves no lock file behind.
  EXPECT_TRUE(fs::is_empty(ktr::RuntimeDir() / "share"));
}

// Share 0 admits no second open, so at most one thread may be between a successful Open and the
// end of its loop pass. The counters record a breach of that.
TEST(FileShare, ConcurrentExclusiveOpensNeverOverlap) {
  const fs::path p = MakeFile("race.txt", "");
  std::atomic<int> holders{0}, overlaps{0}, successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ktr::SharedFile f;
        DWORD r = f.Open(p, R | W, 0, OPEN_ALWAYS);
        if (r != ERROR_SUCCESS) {
          // Counting 1000 sets an unexpected error apart from a real overlap in the failure
          // message: two such errors and one overlap would show as 2001.
          if (r != ERROR_SHARING_VIOLATION) overlaps += 1000;  // only a conflict may stop an open
          continue;
        }
        // The atomic increment returns the new value, so of two threads inside at the same time
        // the later one sees 2 and records the overlap.
        if (++holders != 1) ++overlaps;
        ++successes;
        // Must come before the destructor of f closes the file. The other way round, another
        // thread could open in the gap and be counted as an overlap that never happened.
        --holders;
      }
    });
  }
  // The threads use the counters by reference, so they must have ended before the totals are read
  // and the counters go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Without this the test would pass even if all opens were refused.
  EXPECT_GT(successes.load(), 0);
}

// Result and last error have separate columns because they can differ: CREATE_ALWAYS and
// OPEN_ALWAYS on an existing file succeed, yet leave ERROR_ALREADY_EXISTS as the last error. In
// "always3" the old content goes although reading alone was asked for, while "trunc3" is refused
// without write access and keeps it.
TEST(FileShare, DispositionsAndTheirResults) {
  const fs::path dir = ktr::SystemRoot() / "disp";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    bool exists;
    DWORD access, disposition, result, lastError;
    // An empty string stands for a file that exists with no content, either new or emptied by the
    // open.
    const char* contentAfter;  // nullptr: no file
  };
  for (auto c : std::vector<Case>{
           {"new1", false, R | W, CREATE_NEW, ERROR_SUCCESS, ERROR_SUCCESS, ""},
           {"new2", true, R | W, CREATE_NEW, ERROR_FILE_EXISTS, ERROR_FILE_EXISTS, "old"},
           {"always1", false, W, CREATE_ALWAYS, ERROR_SUCCESS, ERROR_SUCCESS, ""},
           {"always2", true, W, CREATE_ALWAYS, ERROR_SUCCESS, ERROR_ALREADY_EXISTS, ""},
           {"always3", true, R, CREATE_ALWAYS, ERROR_SUCCESS, ERROR_ALREADY_EXISTS, ""},
           {"open1", false, R, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, nullptr},
           {"open2", true, R, OPEN_EXISTING, ERROR_SUCCESS, ERROR_SUCCESS, "old"},
           {"openalways1", false, R | W, OPEN_ALWAYS, ERROR_SUCCESS, ERROR_SUCCESS, ""},
           {"openalways2", true, R | W, OPEN_ALWAYS, ERROR_SUCCESS, ERROR_ALREADY_EXISTS, "old"},
           {"trunc1", true, W, TRUNCATE_EXISTING, ERROR_SUCCESS, ERROR_SUCCESS, ""},
           {"trunc2", false, W, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, nullptr},
           {"trunc3", true, R, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, "old"},
           {"bad", true, R, 9, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, "old"},
       }) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / c.name;
    if (c.exists) std::ofstream(p) << "old";
    ktr::SharedFile f;
    EXPECT_EQ(f.Open(p, c.access, SR, c.disposition), c.result);
    EXPECT_EQ(GetLastError(), c.lastError);
    f.Close();
    if (c.contentAfter) EXPECT_EQ(ktr::testing::ReadFile(p), c.contentAfter);
    else EXPECT_FALSE(fs::exists(p));
  }
  ktr::SharedFile f;
  // A missing folder on the way is told apart from a missing file in an existing folder, which
  // gave ERROR_FILE_NOT_FOUND in the table. CREATE_ALWAYS does not make the folder.
  EXPECT_EQ(f.Open(dir / "missing" / "x", R, SR, OPEN_EXISTING), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(f.Open(dir / "missing" / "x", W, SR, CREATE_ALWAYS), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(f.Open(dir, R, SR, OPEN_EXISTING), ERROR_ACCESS_DENIED);
}

// A file made for its own account alone has mode 0600; an existing file
// keeps its mode; by default a new file is open to every account the umask lets.
TEST(FileShare, ANewFileIsMadeForItsOwnAccountAloneWhenAsked) {
  const fs::path dir = ktr::SystemRoot() / "modes";
  fs::create_directories(dir);
  // The mask belongs to the whole process, so the old one is kept for putting back at the end.
  // With 022 the expected modes no longer depend on the environment: a file requested as 0666
  // becomes 0644.
  const mode_t umask = ::umask(022);
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  constexpr auto kOwner = fs::perms::owner_read | fs::perms::owner_write;
  ktr::SharedFile f;
  // These three dispositions can create a file. The number in the names gives each pass new files,
  // so the mode seen is that of a creation.
  for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS}) {
    SCOPED_TRACE(disposition);
    const fs::path mine = dir / ("mine" + std::to_string(disposition));
    const fs::path shared = dir / ("shared" + std::to_string(disposition));
    ASSERT_EQ(f.Open(mine, W, SR, disposition, ktr::NewFileAccess::OwnerOnly), 0u);
    EXPECT_EQ(mode(mine), kOwner);
    ASSERT_EQ(f.Open(shared, W, SR, disposition), 0u);
    EXPECT_EQ(mode(shared), kOwner | fs::perms::group_read | fs::perms::others_read);
  }
  f.Close();
  const fs::path old = dir / "old";
  std::ofstream(old) << "old";
  // Mode 0740 differs from both 0600 and 0644, so applying either mode for new files to this
  // existing file would show.
  fs::permissions(old, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  ASSERT_EQ(f.Open(old, W, SR, OPEN_ALWAYS, ktr::NewFileAccess::OwnerOnly), 0u);
  EXPECT_EQ(mode(old), fs::perms::owner_all | fs::perms::group_read);
  ::umask(umask);
}

// CREATE_ALWAYS and TRUNCATE_EXISTING empty a file, so the sharing check has to come before the
// emptying. If it came after, the call would return the right error with the content already lost.
TEST(FileShare, ACreateThatMeetsAViolationLeavesTheFileAlone) {
  const fs::path p = MakeFile("keep.txt", "precious");
  ktr::SharedFile holder, other;
  ASSERT_EQ(holder.Open(p, R, SR, OPEN_EXISTING), ERROR_SUCCESS);
  EXPECT_EQ(other.Open(p, W, SR | SW, CREATE_ALWAYS), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(other.Open(p, W, SR | SW, TRUNCATE_EXISTING), ERROR_SHARING_VIOLATION);
  // Deleting obeys the sharing rules as well: the holder shares reading but not deletion.
  EXPECT_EQ(ktr::DeleteSharedFile(p), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ktr::testing::ReadFile(p), "precious");
  holder.Close();
  EXPECT_EQ(ktr::DeleteSharedFile(p), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(ktr::DeleteSharedFile(p), ERROR_FILE_NOT_FOUND);
}

TEST(FileShare, ReadWriteSeekSizeAndEnd) {
  const fs::path p = ktr::SystemRoot() / "rw.bin";
  ktr::SharedFile f;
  ASSERT_EQ(f.Open(p, R | W, SR, CREATE_ALWAYS), ERROR_SUCCESS);
  // With close-on-exec set, a program started by exec does not inherit the descriptor and so
  // cannot keep the file open.
  EXPECT_TRUE(fcntl(f.Descriptor(), F_GETFD) & FD_CLOEXEC);
  DWORD n = 0;
  ASSERT_EQ(f.Write(Bytes("hello world"), n), ERROR_SUCCESS);
  EXPECT_EQ(n, 11u);
  ULONGLONG size = 0, pos = 0;
  EXPECT_EQ(f.Size(size), ERROR_SUCCESS);
  EXPECT_EQ(size, 11u);
  // Five back from the end of 11 bytes is position 6, the start of "world".
  EXPECT_EQ(f.Seek(-5, FILE_END, &pos), ERROR_SUCCESS);
  EXPECT_EQ(pos, 6u);
  std::array<std::byte, 16> buf{};
  EXPECT_EQ(f.Read(buf, n), ERROR_SUCCESS);
  EXPECT_EQ(n, 5u);  // short only at the end of the file
  EXPECT_EQ(std::memcmp(buf.data(), "world", 5), 0);
  // Reading at the end is a success with a count of 0, not an error, so callers find the end by
  // the count.
  EXPECT_EQ(f.Read(buf, n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u);
  // 11 - 12 would be position -1.
  EXPECT_EQ(f.Seek(-12, FILE_END), ERROR_NEGATIVE_SEEK);
  // A positioned write leaves the position where it was.
  EXPECT_EQ(f.Seek(2, FILE_BEGIN), ERROR_SUCCESS);
  EXPECT_EQ(f.WriteAt(6, Bytes("W"), n), ERROR_SUCCESS);
  EXPECT_EQ(n, 1u);
  // Moving by 0 from the current position is the way to ask for the position: still 2, although
  // the byte at 6 was written.
  EXPECT_EQ(f.Seek(0, FILE_CURRENT, &pos), ERROR_SUCCESS);
  EXPECT_EQ(pos, 2u);
  // The largest unsigned 64-bit value has no counterpart among signed file offsets, so it is
  // refused before it could turn negative.
  EXPECT_EQ(f.WriteAt(~0ULL, Bytes("x"), n), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(f.Seek(5, FILE_BEGIN), ERROR_SUCCESS);
  // The file ends at the current position, here 5, which also cuts off the "W" written at 6 and
  // leaves "hello".
  EXPECT_EQ(f.SetEnd(), ERROR_SUCCESS);
  EXPECT_EQ(f.Size(size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(f.Seek(1, 7), ERROR_INVALID_PARAMETER);
  f.Close();
  EXPECT_EQ(ktr::testing::ReadFile(p), "hello");
  // A closed object answers ERROR_INVALID_HANDLE, distinct from the ERROR_ACCESS_DENIED of an open
  // one that lacks the access.
  EXPECT_EQ(f.Read(buf, n), ERROR_INVALID_HANDLE);
  EXPECT_EQ(f.WriteAt(0, Bytes("x"), n), ERROR_INVALID_HANDLE);

  // What the open did not ask for is refused.
  ASSERT_EQ(f.Open(p, R, SR, OPEN_EXISTING), ERROR_SUCCESS);
  EXPECT_EQ(f.Write(Bytes("x"), n), ERROR_ACCESS_DENIED);
  EXPECT_EQ(f.WriteAt(0, Bytes("x"), n), ERROR_ACCESS_DENIED);
  // The object is still open for reading with writing unshared, which would conflict with this
  // request. Success means that Open gives up the object's former claim before it checks the new
  // one.
  ASSERT_EQ(f.Open(p, W, SR, OPEN_EXISTING), ERROR_SUCCESS);
  EXPECT_EQ(f.Read(buf, n), ERROR_ACCESS_DENIED);
}

// A second process that opens the file and holds it until told to close it.
class Holder {
 public:
  // The child opens the file itself after the fork, so the claim belongs to another process. It
  // sends 'o' or 'e' for the open, waits for one byte, closes and sends 'c'. The constructor
  // returns only after the first answer, so a test can rely on the file being held when opened()
  // is true.
  Holder(const fs::path& path, DWORD access, DWORD share) {
    int toChild[2], toParent[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(toParent, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      ktr::SharedFile f;
      char status = f.Open(path, access, share, OPEN_EXISTING) == ERROR_SUCCESS ? 'o' : 'e';
      (void)!write(toParent[1], &status, 1);
      char c;
      (void)!read(toChild[0], &c, 1);  // told to close, or the parent went away
      f.Close();
      status = 'c';
      (void)!write(toParent[1], &status, 1);
      // Ends the child without running exit handlers or flushing copied stdio buffers, which
      // belong to the test program in the parent.
      _exit(0);
    }
    // The child's ends stay with the child.
    ktr::UniqueFd(toChild[0]).reset();
    // While the parent kept this write end, the pipe would never report its end. With it closed, a
    // child that dies makes Receive return at once instead of after the timeout.
    ktr::UniqueFd(toParent[1]).reset();
    toChild_.reset(toChild[1]);
    fromChild_.reset(toParent[0]);
    opened_ = Receive() == 'o';
  }
  ~Holder() { Kill(); }
  bool opened() const { return opened_; }
  // Tells the holder to close and waits until it has.
  bool CloseFile() {
    char c = 'x';
    if (write(toChild_.get(), &c, 1) != 1) return false;
    return Receive() == 'c';
  }
  // Gives the child no chance to close its file, then waits until it is gone, so its descriptors
  // are released on return. Setting pid_ to -1 makes a second call, such as the destructor's, do
  // nothing. The test for a positive value matters because kill with -1 would signal all processes
  // it may reach.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  // Waits up to 60 seconds for one byte. A timeout, an error or a closed pipe gives 0, which
  // matches neither 'o' nor 'c', so callers see it as a failure.
  char Receive() {
    pollfd pfd{fromChild_.get(), POLLIN, 0};
    char c = 0;
    if (poll(&pfd, 1, 60000) != 1 || read(fromChild_.get(), &c, 1) != 1) return 0;
    return c;
  }
  pid_t pid_ = -1;
  ktr::UniqueFd toChild_;
  ktr::UniqueFd fromChild_;
  bool opened_ = false;
};

TEST(FileShare, AnOpenInAnotherProcessGivesSharingViolationUntilItCloses) {
  const fs::path p = MakeFile("log.txt", "x");
  Holder holder(p, R | W, 0);
  ASSERT_TRUE(holder.opened());
  ktr::SharedFile f;
  // This request shares reading and writing, so the refusal is due to the holder's share of 0.
  EXPECT_EQ(f.Open(p, R, SR | SW, OPEN_EXISTING), ERROR_SHARING_VIOLATION);

  // The retry closes the other's file at its first wait: the second try succeeds.
  ktr::ManualClock clock;
  bool closed = false;
  // Runs in place of the passing of time at a wait. The flag stops a second CloseFile after
  // success, when the child has already left.
  clock.SetSleepHook([&](DWORD) {
    if (!closed) closed = holder.CloseFile();
  });
  ktr::ScopedTestClock use(clock);
  // Starts at a value the call must overwrite, so an untouched output would be noticed.
  DWORD waited = 99;
  // The first try fails, one wait of 10 follows in which the hook frees the file, and the second
  // try succeeds: 10 waited of the 30000 allowed.
  EXPECT_EQ(ktr::OpenSharedRetry(f, p, R, SR, OPEN_EXISTING, 10, 30000, &waited), ERROR_SUCCESS);
  EXPECT_TRUE(closed);
  EXPECT_EQ(waited, 10u);
  EXPECT_EQ(clock.Slept(), 10u);
}

TEST(FileShare, RetryGivesUpAfterItsTotalAndADeadHolderLetsGo) {
  const fs::path p = MakeFile("busy.txt", "x");
  Holder holder(p, R, SR);
  ASSERT_TRUE(holder.opened());
  ktr::ManualClock clock;
  ktr::ScopedTestClock use(clock);
  ktr::SharedFile f;
  DWORD waited = 0;
  // The holder never lets go, so the waits add up to exactly the total of 10000 before the
  // violation is returned.
  EXPECT_EQ(ktr::OpenSharedRetry(f, p, W, SR | SW, OPEN_EXISTING, 10, 10000, &waited), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(waited, 10000u);
  EXPECT_EQ(clock.Slept(), 10000u);
  EXPECT_FALSE(f.IsOpen());
  // Another error is not retried.
  EXPECT_EQ(ktr::OpenSharedRetry(f, p.string() + ".none", R, SR, OPEN_EXISTING, 10, 10000, &waited),
            ERROR_FILE_NOT_FOUND);
  // The output is set afresh by each call: it still held 10000 from the one before.
  EXPECT_EQ(waited, 0u);

  holder.Kill();  // its claims end with the process
  // The killed process ran no Close, so a claim that outlived its process would refuse this write,
  // which the holder's share did not allow.
  EXPECT_EQ(f.Open(p, W, SR | SW, OPEN_EXISTING), ERROR_SUCCESS);
}

// The system root of a test body: a folder inside the test's own root, so
// that the test's root holds places outside it.
class InnerRoot {
 public:
  // The old root is read before the variable changes, and DrivesDir() is asked afterwards so that
  // the folders are made inside the new root.
  InnerRoot() : outer_(ktr::SystemRoot()) {
    setenv("KTR_ROOT", (outer_ / "inner").c_str(), 1);
    fs::create_directories(ktr::DrivesDir() / "c" / "KTR");
  }
  ~InnerRoot() { setenv("KTR_ROOT", outer_.c_str(), 1); }
  const fs::path& Outside() const { return outer_; }
  // A copy would restore the variable a second time, possibly while the other object still needs
  // its inner root.
  InnerRoot(const InnerRoot&) = delete;
  InnerRoot& operator=(const InnerRoot&) = delete;

 private:
  fs::path outer_;
};

// Counted as able to change a file are write access and also dispositions that may create or empty
// one, so reading with OPEN_ALWAYS or CREATE_ALWAYS is refused at a link too. CREATE_NEW gives
// ERROR_FILE_EXISTS, because the link already takes the name.
TEST(FileShare, AnOpenThatCanChangeAFileFollowsNoLink) {
  InnerRoot root;
  // The variable shares its name with the namespace. Before "::" the language looks up only
  // namespaces and types, so ktr::SharedFile still works below, while ktr / "decoy" means this
  // path.
  const fs::path ktr = ktr::DrivesDir() / "c" / "KTR";
  const fs::path target = root.Outside() / "target.txt";
  std::ofstream(target, std::ios::binary) << "original";
  fs::create_symlink(target, ktr / "decoy");
  // Following this link with OPEN_ALWAYS would create a file outside the root, which the check for
  // missing.txt below would reveal.
  fs::create_symlink(root.Outside() / "missing.txt", ktr / "dangling");
  fs::create_directories(root.Outside() / "folder");
  std::ofstream(root.Outside() / "folder" / "x.txt", std::ios::binary) << "in the folder";
  fs::create_symlink(root.Outside() / "folder", ktr / "linked");
  fs::create_symlink(target, root.Outside() / "decoy-outside");
  struct Case {
    fs::path path;
    DWORD access, disposition, expected;
  };
  for (const Case& c : std::vector<Case>{
           {ktr / "decoy", W, OPEN_EXISTING, ERROR_CANT_ACCESS_FILE},
           {ktr / "decoy", R | W, OPEN_ALWAYS, ERROR_CANT_ACCESS_FILE},
           {ktr / "decoy", R, CREATE_ALWAYS, ERROR_CANT_ACCESS_FILE},
           {ktr / "decoy", W, TRUNCATE_EXISTING, ERROR_CANT_ACCESS_FILE},
           {ktr / "decoy", R, OPEN_ALWAYS, ERROR_CANT_ACCESS_FILE},
           {ktr / "decoy", W, CREATE_NEW, ERROR_FILE_EXISTS},
           {ktr / "dangling", W, OPEN_ALWAYS, ERROR_CANT_ACCESS_FILE},
           {ktr / "linked" / "x.txt", W, OPEN_EXISTING, ERROR_CANT_ACCESS_FILE},  // a folder on the way
           {ktr / "linked" / "new.txt", W, OPEN_ALWAYS, ERROR_CANT_ACCESS_FILE},
           {ktr / "none" / "new.txt", W, OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
           {root.Outside() / "decoy-outside", W, OPEN_EXISTING, ERROR_CANT_ACCESS_FILE},  // outside the root too
       }) {
    SCOPED_TRACE(c.path.string() + " disposition " + std::to_string(c.disposition));
    ktr::SharedFile f;
    EXPECT_EQ(f.Open(c.path, c.access, SR | SW, c.disposition), c.expected);
    EXPECT_EQ(GetLastError(), c.expected);
    EXPECT_FALSE(f.IsOpen());
  }
  // The error codes alone do not prove that nothing happened, so the targets are checked for
  // emptied content and for files created through a link.
  EXPECT_EQ(ktr::testing::ReadFile(target), "original");
  EXPECT_EQ(ktr::testing::ReadFile(root.Outside() / "folder" / "x.txt"), "in the folder");
  EXPECT_FALSE(fs::exists(root.Outside() / "missing.txt"));
  EXPECT_FALSE(fs::exists(root.Outside() / "folder" / "new.txt"));

  // Reading follows a link, as through the file's own name.
  for (const fs::path& p : {ktr / "decoy", ktr / "linked" / "x.txt"}) {
    ktr::SharedFile f;
    ASSERT_EQ(f.Open(p, R, SR, OPEN_EXISTING), ERROR_SUCCESS) << p;
    char buf[32] = {};
    DWORD got = 0;
    EXPECT_EQ(f.Read(std::as_writable_bytes(std::span(buf)), got), ERROR_SUCCESS);
    EXPECT_GT(got, 0u);
  }
  // Deleting a link removes the link.
  EXPECT_EQ(ktr::DeleteSharedFile(ktr / "decoy"), ERROR_SUCCESS);
  // symlink_status looks at the link itself, whereas status would follow it.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(ktr / "decoy")));
  EXPECT_EQ(ktr::testing::ReadFile(target), "original");
  // A file of the same folders without links is written as ever.
  ktr::SharedFile f;
  EXPECT_EQ(f.Open(ktr / "trace.log", W, SR | SW, OPEN_ALWAYS), ERROR_SUCCESS);
  // A path that a Windows path mapped to nothing.
  EXPECT_EQ(f.Open(fs::path(), W, SR | SW, OPEN_ALWAYS), ERROR_BAD_PATHNAME);
}

TEST(FileShare, ALinkPlantedInPlaceOfALockFileIsNotFollowed) {
  // Every account may create files in the lock folder: a link there to
  // another file must not make the opener change that file's mode.
  const fs::path p = MakeFile("locked.txt", "data");
  const fs::path victim = MakeFile("victim.txt", "keep");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  char name[64];
  // The name must equal the one Open gives its lock file, device and inode in hexadecimal: device
  // 0x801 and inode 0x1f give "801-1f". With another format the link would not be met and the open
  // would succeed. Two 64-bit numbers, the dash and the terminator need at most 34 characters.
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const fs::path lockFolder = ktr::RuntimeDir() / "share";
  // Nothing has been opened in this test yet, so the folder may not exist. An existing one is
  // accepted.
  fs::create_directories(lockFolder);
  fs::create_symlink(victim, lockFolder / name);
  ktr::SharedFile f;
  // The requested file is an ordinary one, yet the open fails as a whole, since its claim cannot
  // be recorded through a link.
  EXPECT_EQ(f.Open(p, R, SR, OPEN_EXISTING), ERROR_CANT_ACCESS_FILE);
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ktr::testing::ReadFile(victim), "keep");
}

}  // namespace
