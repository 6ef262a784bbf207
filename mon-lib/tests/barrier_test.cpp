// The exception barrier of the exported entry points: a value passes, an
// exception becomes the failed answer with its last error and event 1000.
#include "mon-lib/barrier.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "mon-lib/monitor.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/eventlog/eventlog.h"

using namespace ktr::mon;

namespace {

// Reads back only event 1000 of the monitor's source, so records of other events never disturb the
// counts below.
std::vector<ktr::eventlog::Record> Faults() {
  ktr::eventlog::Filter f;
  f.source = u"KTR Print Monitor";
  f.eventId = kEvent1000;
  return ktr::eventlog::ReadRecords(f);
}

TEST(EntryBarrier, AnExceptionBecomesTheFailedAnswerWithItsErrorAndEvent) {
  struct Case {
    const char* name;
    void (*body)();
    DWORD error;
    std::string text;
  };
  // A thrown int is no std::exception and has no what(), so the third case expects the fixed text;
  // memory failure alone keeps its own code, 8.
  const Case cases[] = {
      {"memory", [] { throw std::bad_alloc(); }, 8, "std::bad_alloc"},
      {"runtime", [] { throw std::runtime_error("the disk went away"); }, ERROR_UNHANDLED_EXCEPTION,
       "the disk went away"},
      {"not an exception", [] { throw 7; }, ERROR_UNHANDLED_EXCEPTION, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of earlier cases stay in the log, so each case counts from here: the second starts
    // at 3 and finds its events at 3, 4 and 5.
    const std::size_t before = Faults().size();
    // Cleared first, so that the code read below can only come from the barrier.
    SetLastError(0);
    EXPECT_EQ(EntryBarrier("OpenPort", FALSE, [&] {
                c.body();
                return TRUE;
              }),
              FALSE);
    EXPECT_EQ(GetLastError(), c.error);
    // This form hands the error code back as its answer instead of FALSE.
    EXPECT_EQ(EntryBarrierCode("XcvDataPort", [&]() -> DWORD {
                c.body();
                return 0;
              }),
              c.error);
    // The void form has no answer to compare; the flag proves that the body was entered before it
    // threw.
    bool ran = false;
    EntryBarrierVoid("Shutdown", [&] {
      ran = true;
      c.body();
    });
    EXPECT_TRUE(ran);
    const auto events = Faults();
    ASSERT_EQ(events.size(), before + 3);
    const char16_t* entries[] = {u"EXC-OpenPort", u"EXC-XcvDataPort", u"EXC-Shutdown"};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& e = events[before + i];
      ASSERT_EQ(e.Strings.size(), 4u);
      EXPECT_EQ(e.Strings[0], entries[i]);
      EXPECT_EQ(e.Strings[1], u"unknown");
      // The terminating zero is part of the data: "std::bad_alloc" has 14 characters and gives 15
      // bytes.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.Data.data()), e.Data.size()), c.text + '\0');
    }
  }
}

TEST(EntryBarrier, AnswersPassAndNothingIsReportedWithoutAnException) {
  // The 5 is a marker: a call without an exception must leave the caller's last error alone.
  SetLastError(5);
  EXPECT_EQ(EntryBarrier("EnumPorts", FALSE, [] { return TRUE; }), TRUE);
  EXPECT_EQ(EntryBarrierCode("XcvDataPort", []() -> DWORD { return 122; }), 122u);
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_TRUE(Faults().empty());
}

TEST(EntryBarrier, ALongTextIsCutTo255Bytes) {
  EntryBarrierVoid("WritePort", [] { throw std::runtime_error(std::string(1000, 'x')); });
  const auto events = Faults();
  ASSERT_EQ(events.size(), 1u);
  // 255 bytes of the 1000 are kept and the terminating zero follows, which makes 256.
  EXPECT_EQ(events[0].Data.size(), 256u);
  EXPECT_EQ(events[0].Data.back(), 0);
}

}  // namespace
