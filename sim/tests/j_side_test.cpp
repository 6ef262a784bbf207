// The J printer's requests for what it lacks and the LOADs that answer them,
// over a bare client that lays the requests out by hand.
#include <gtest/gtest.h>

#include <memory>

#include "platform/base/root.h"
#include "sim/printer_sim.h"
#include "sim/tests/sim_client.h"

namespace ktr::sim {
namespace {

using namespace ktr::sim::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCgdtWord = 0x00800000;
constexpr std::uint32_t kFirst = 0x80000000, kLast = 0x40000000;
// The status and counters items that begin every reply of this printer.
constexpr std::size_t kItemsBefore = 9 + 20;

class JSideTest : public ::testing::Test {
 protected:
  void Start(const std::string& script) {
    PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "sim";
    options.script = ParseScript(script);
    options.mode = PrinterSimulator::Mode::J;
    sim_ = std::make_unique<PrinterSimulator>(std::move(options));
    sim_->Start();
    client_ = std::make_unique<Client>(sim_->Port());
  }
  RawReply Load(const std::string& sub, std::uint32_t word, const Bytes& data) {
    return client_->Exchange(MakeRequest("LOAD", sub, 0x80000000, word, data));
  }
  // The asking part of a reply: its flag words 1 and 2 and the item behind the status and counters.
  static Bytes Asked(const RawReply& r) {
    const Bytes d = r.Data();
    return d.size() > kItemsBefore ? Bytes(d.begin() + kItemsBefore, d.end()) : Bytes{};
  }
  static Bytes Pattern(std::uint8_t seed, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
  }
  static void Entry(Bytes& out, std::uint8_t font, std::uint8_t size, std::uint16_t code, const Bytes& pattern) {
    out.insert(out.end(), {0xC0, 0, font, size, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
    out.insert(out.end(), pattern.begin(), pattern.end());
  }

  std::unique_ptr<PrinterSimulator> sim_;
  std::unique_ptr<Client> client_;
};

TEST_F(JSideTest, ThePrinterAsksForWhatItLacksUntilTheLoadsBringIt) {
  Start("lacks-pattern 0x00 0x11 0xB0A1 0xB0A2\nlacks-pattern 0x08 0x01 0xB1A1\nlacks-resource FORM01\n"
        "at OPEN ask\n");
  // Nothing is asked before the "ask".
  RawReply asgn = client_->Exchange(MakeRequest("ASGN", "", 0x80000000));
  EXPECT_EQ(asgn.Word(16), 0u);
  RawReply open = client_->Exchange(MakeRequest("OPEN", "", 0x80000000));
  EXPECT_EQ(open.Word(16), 0x20000000u);
  EXPECT_EQ(open.Word(20), 0x80u);
  EXPECT_EQ(Asked(open), (Bytes{0x10, 0x20, 0, 20, 0, 3,                 // item 0x1020, 3 entries
                                0, 0, 0x00, 0x11, 0xB0, 0xA1, 0, 0, 0x00, 0x11, 0xB0, 0xA2,
                                0, 0, 0x08, 0x01, 0xB1, 0xA1}));

  // One LOAD brings two of them: its reply asks for the third.
  Bytes first = {0, 3};
  Entry(first, 0x00, 0x11, 0xB0A2, Pattern(1, 128));
  Entry(first, 0x08, 0x01, 0xB1A1, Pattern(2, 72));
  RawReply r = Load("CGDT", kCgdtWord | kFirst | kLast, first);
  EXPECT_EQ(Asked(r), (Bytes{0x10, 0x20, 0, 8, 0, 1, 0, 0, 0x00, 0x11, 0xB0, 0xA1}));
  // A LOAD that brings nothing it lacked is not asked again in its reply.
  Bytes again = {0, 1};
  Entry(again, 0x00, 0x11, 0xB0A2, Pattern(1, 128));
  EXPECT_TRUE(Asked(Load("CGDT", kCgdtWord | kFirst | kLast, again)).empty());

  // Over two LOADs (the second without the count): then the resources.
  Bytes head = {0, 1};
  Entry(head, 0x00, 0x11, 0xB0A1, Pattern(3, 128));
  r = Load("CGDT", kCgdtWord | kFirst | kLast, head);
  EXPECT_EQ(r.Word(20), 0x20u);
  EXPECT_EQ(Asked(r), (Bytes{0x10, 0x21, 0, 10, 0, 1, 0xC6, 0xD6, 0xD9, 0xD4, 0xF0, 0xF1, 0x40, 0x40}));

  // The resource over two LOADs: count, the 20-byte head naming it, the 27-byte head, its bytes.
  Bytes res = {0, 1, 0xC0, 0, 0, 0, 0xC6, 0xD6, 0xD9, 0xD4, 0xF0, 0xF1, 0x40, 0x40, 0, 0, 0, 0, 1, 0, 0, 0};
  res.resize(2 + 47, 0);
  const Bytes part1 = Pattern(7, 300), part2 = Pattern(9, 100);
  res.insert(res.end(), part1.begin(), part1.end());
  EXPECT_TRUE(Asked(Load("OVRD", kCgdtWord | kFirst, res)).empty());
  r = Load("OVRD", kCgdtWord | kLast, part2);
  EXPECT_EQ(r.Word(16), 0u);
  EXPECT_TRUE(Asked(r).empty());
  // The printer lacks nothing more: the next reply asks nothing.
  EXPECT_TRUE(Asked(client_->Exchange(MakeRequest("ICTL", "INIT", 0x80000000))).empty());

  const jside::Received got = sim_->JReceived();
  EXPECT_TRUE(got.faults.empty());
  ASSERT_EQ(got.patterns.size(), 3u);
  EXPECT_EQ(got.patterns.at({0x00, 0x11, 0xB0A1}), Pattern(3, 128));
  EXPECT_EQ(got.patterns.at({0x08, 0x01, 0xB1A1}), Pattern(2, 72));
  Bytes whole = part1;
  whole.insert(whole.end(), part2.begin(), part2.end());
  ASSERT_EQ(got.resources.count("FORM01"), 1u);
  EXPECT_EQ(got.resources.at("FORM01"), whole);
}

TEST_F(JSideTest, LoadsThePrinterCannotReadAreKeptAsFaults) {
  Start("lacks-pattern 0x00 0x11 0xB0A1\nat OPEN ask\n");
  client_->Exchange(MakeRequest("OPEN", "", 0x80000000));
  Bytes cut = {0, 1};
  Entry(cut, 0x00, 0x11, 0xB0A1, Pattern(1, 100));  // 28 bytes short of a 30-dot pattern
  RawReply r = Load("CGDT", kCgdtWord | kFirst | kLast, cut);
  // Still lacking it, the printer brought nothing: not asked again.
  EXPECT_TRUE(Asked(r).empty());
  Load("OVRD", kCgdtWord | kLast, Bytes(10, 1));
  // The preload's patterns (0x00400000) are LOADs only.
  Load("CGDT", 0x00400000 | kFirst | kLast, Bytes(10, 1));
  const jside::Received got = sim_->JReceived();
  EXPECT_EQ(got.faults, (std::vector<std::string>{"CGDT pattern cut short at byte 2", "OVRD continuing no resource at byte 0"}));
  EXPECT_TRUE(got.patterns.empty());
  EXPECT_EQ(sim_->Loads().size(), 3u);
}

TEST(JSideScript, LacksAndAskAreRead) {
  const Script s = ParseScript("lacks-pattern 0x20 0x01 0xB0A1 0xB0A2\nlacks-resource FORM01 A1\nat WRT#2 ask\n");
  ASSERT_EQ(s.lacksPatterns.size(), 2u);
  EXPECT_EQ(s.lacksPatterns[1], (JPatternCode{0x20, 0x01, 0xB0A2}));
  EXPECT_EQ(s.lacksResources, (std::vector<std::string>{"FORM01", "A1"}));
  ASSERT_EQ(s.faults.size(), 1u);
  EXPECT_EQ(s.faults[0].action, Action::Ask);
  EXPECT_EQ(jside::EbcdicName("A1"), (std::array<std::uint8_t, 8>{0xC1, 0xF1, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}));
  for (const char* bad : {"lacks-pattern 0 0x12 0xB0A1", "lacks-pattern 0 0x11", "lacks-resource FORM0001X",
                          "lacks-resource form", "lacks-resource"})
    EXPECT_THROW(ParseScript(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace ktr::sim
