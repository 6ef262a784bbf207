// Recovery switches in setup frames that are sent again.
#include <gtest/gtest.h>

#include "feed_harness.h"
#include "ktrgrcat/recovery.h"
#include "ktrgrcat/splitter.h"

#include <cstdio>

namespace ktr::grcat {
namespace {

using namespace std::string_view_literals;
using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::Repeat;

// Runs one frame at a time through FixRecoveryCommands and compares all its bytes, so a change in
// the wrong place fails as well as a missing one. The rewrites swap a single digit and never
// change the size of the frame.
TEST(GrRecoveryCommands, RewriteTable) {
  struct Case {
    const char* Name;
    std::uint32_t PaperOut;
    std::uint32_t Finish;
    std::int32_t Pages;
    std::int32_t Target;
    Bytes Frame;
    Bytes Expected;
  };
  // PaperOut 0 turns the third parameter of /| from 1 to 0. For /} the first parameter goes to 0:
  // with Finish 3 even at 9 pages of 10, with Finish 1 at 3 pages but not at 9, and not when the
  // fourth parameter is 5. Bytes that a command takes as data stay as they are: the 9 bytes behind
  // ESC Q9!a are exactly one /| command.
  const Case cases[] = {
      {"paper out recovery off", 0, 0, 0, 1, B("\x1BQ0;0;1/|"sv), B("\x1BQ0;0;0/|"sv)},
      {"paper out recovery on", 1, 0, 0, 1, B("\x1BQ0;0;1/|"sv), B("\x1BQ0;0;1/|"sv)},
      {"finish recovery 1, pages ahead", 0, 1, 3, 10, B("\x1BQ1;0;0;2/}"sv), B("\x1BQ0;0;0;2/}"sv)},
      {"finish recovery 1, at the page", 0, 1, 9, 10, B("\x1BQ1;0;0;2/}"sv), B("\x1BQ1;0;0;2/}"sv)},
      {"finish recovery 1, fourth parameter 5", 0, 1, 3, 10, B("\x1BQ1;0;0;5/}"sv), B("\x1BQ1;0;0;5/}"sv)},
      {"finish recovery 3", 0, 3, 9, 10, B("\x1BQ1;0;0;0/}"sv), B("\x1BQ0;0;0;0/}"sv)},
      {"finish recovery 0", 0, 0, 0, 10, B("\x1BQ1;0;0;2/}"sv), B("\x1BQ1;0;0;2/}"sv)},
      {"after other sequences", 0, 3, 0, 1,
       B("\x1BQ9;00000030/a\x1C(\x61\x71\x1B[1d\x1B\x7F" "abcd\x1BQ1!D\x1BQ1;0/}"sv),
       B("\x1BQ9;00000030/a\x1C(\x61\x71\x1B[1d\x1B\x7F" "abcd\x1BQ1!D\x1BQ0;0/}"sv)},
      {"fs short form", 0, 0, 0, 1, B("\x1CK\x1BQ0;0;1/|"sv), B("\x1CK\x1BQ0;0;0/|"sv)},
      {"data behind !a passed over", 0, 0, 0, 1, Cat({B("\x1BQ9!a"sv), B("\x1BQ0;0;1/|"sv)}),
       Cat({B("\x1BQ9!a"sv), B("\x1BQ0;0;1/|"sv)})},
      {"data behind !p passed over", 0, 0, 0, 1, Cat({B("\x1BQ!p"sv), Repeat('.', 32), B("\x1BQ0;0;1/|"sv)}),
       Cat({B("\x1BQ!p"sv), Repeat('.', 32), B("\x1BQ0;0;0/|"sv)})},
      {"text block passed over", 0, 0, 0, 1, B("\x1BQ0;9/`\x1BQ0;0;1/|\x1BQ0;0;1/|"sv),
       B("\x1BQ0;9/`\x1BQ0;0;1/|\x1BQ0;0;0/|"sv)},
      {"printable byte stops the walk", 0, 0, 0, 1, B("x\x1BQ0;0;1/|"sv), B("x\x1BQ0;0;1/|"sv)},
      {"printable byte after a command", 0, 0, 0, 1, B("\x1BQ0;0;1/|x\x1BQ0;0;1/|"sv),
       B("\x1BQ0;0;0/|x\x1BQ0;0;1/|"sv)},
      {"cut sequence at the end", 0, 0, 0, 1, B("\x1BQ0;0;1/|\x1BQ0;0;1"sv), B("\x1BQ0;0;0/|\x1BQ0;0;1"sv)},
      {"data length beyond the frame", 0, 0, 0, 1, B("\x1BQ0;2;9999!\x7F\x1BQ0;0;1/|"sv),
       B("\x1BQ0;2;9999!\x7F\x1BQ0;0;1/|"sv)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<SplitState> split;
    ASSERT_EQ(SplitCreate(true, split), 1);
    // The finish recovery depends on how far this count is from the target, so it is set directly
    // instead of feeding pages.
    split->PageCount = c.Pages;
    GrScanArea port;
    port.Settings.PaperOutRecovery = c.PaperOut;
    port.Settings.FinishPrtRecovery = c.Finish;
    port.Split = split.get();
    // The rewrite happens in place, so it gets a copy of the constant case data.
    Bytes frame = c.Frame;
    FixRecoveryCommands(port, frame, c.Target);
    EXPECT_EQ(frame, c.Expected);
  }
}

// The walk tells where it ended, so that a frame handed over in parts is
// walked on with its next part: a sequence the bytes cut (from its first
// byte), data passed over beyond the end, a printable byte that ends it.
TEST(GrRecoveryCommands, TheWalkTellsWhereItEnded) {
  struct Case {
    const char* Name;
    Bytes Frame;
    RecoveryWalk Expected;
  };
  // A /| command here is 9 bytes long, so two of them end at 18, and a cut second one leaves End
  // at 9, its first byte. ESC Q9!a takes 9 data bytes; 3 are there, so End is 8 and Skip 6.
  const Case cases[] = {
      {"whole commands", B("\x1BQ0;0;1/|\x1BQ0;0;1/|"sv), {.End = 18}},
      {"a command cut", B("\x1BQ0;0;1/|\x1BQ0;0;1"sv), {.End = 9, .Cut = true}},
      {"an ESC alone at the end", B("\x1BQ0;0;1/|\x1B"sv), {.End = 9, .Cut = true}},
      {"an FS sequence cut", B("\x1BQ0;0;1/|\x1C(a"sv), {.End = 9, .Cut = true}},
      {"a printable byte", B("\x1BQ0;0;1/|x\x1BQ0;0;1/|"sv), {.End = 9, .Done = true}},
      {"!a data beyond the end", B("\x1BQ9!aabc"sv), {.End = 8, .Skip = 6}},
      {"the four bytes behind 0x7F beyond the end", B("\x1B\x7F" "ab"sv), {.End = 4, .Skip = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // No splitter is attached: these frames hold no /} command, whose rewrite looks at the page
    // count.
    GrScanArea port;
    Bytes frame = c.Frame;
    const RecoveryWalk w = FixRecoveryCommands(port, frame, 1);
    EXPECT_EQ(w.End, c.Expected.End);
    EXPECT_EQ(w.Cut, c.Expected.Cut);
    EXPECT_EQ(w.Done, c.Expected.Done);
    EXPECT_EQ(w.Skip, c.Expected.Skip);
  }
}

// The setup block met last before the resumed page, as the splitter copied
// it, goes out with the printer's own recoveries switched off.
TEST(GrRecoveryCommands, LastCopiedSetupFrameBeforeThePage) {
  // Builds a block with an eight-digit length in its head. The length exceeds the data by 10, as
  // many bytes as the eight digits and the /a take up.
  auto block = [](char kind, const Bytes& data) {
    char head[32];
    std::snprintf(head, sizeof head, "\x1BQ%c;%08zu/a", kind, data.size() + 10);
    return Cat({B(head), data});
  };
  const Bytes first = block('9', B("\x1BQ0;0;1/|"sv));
  const Bytes last = block('9', B("\x1BQ1;0;0;2/}\x1BQ0;0;1/|"sv));
  // Two setup blocks of different content and size, so that finding the first instead of the last
  // shows in the size check.
  const Bytes job = Cat({first, block('2', B("page 1\x0C")), last, block('2', B("page 2\x0C"))});
  std::unique_ptr<SplitState> split;
  ASSERT_EQ(SplitCreate(false, split), 1);
  const auto len = static_cast<std::int32_t>(job.size());
  // One call need not take all the data, so the loop feeds the same buffer again until page 2 is
  // reached or everything is consumed.
  int reached = 0;
  while (!reached && SplitGetConsumed(*split) < len) reached = SplitFeedToPage(*split, job.data(), len, 2);
  ASSERT_EQ(reached, 1);
  const std::uint8_t* frame = nullptr;
  const auto found = FindLastFrame(*split, frame);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Size, last.size());
  // The found frame is read-only, while the rewrite needs writable bytes.
  Bytes copy(frame, frame + found->Size);
  GrScanArea port;
  port.Settings.FinishPrtRecovery = 1;
  port.Settings.PaperOutRecovery = 0;
  port.Split = split.get();
  // The frame begins with its own header, a sequence the walk passes over.
  FixRecoveryCommands(port, copy, 5);
  // Both switches in the block are off, and its length digits still hold because the size did not
  // change.
  EXPECT_EQ(copy, block('9', B("\x1BQ0;0;0;2/}\x1BQ0;0;0/|"sv)));
}

}  // namespace
}  // namespace ktr::grcat
