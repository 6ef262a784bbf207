#include <gtest/gtest.h>

#include "Mon-srv/msgfmt/sndm.h"

namespace ktr::msg {
namespace {

using Bytes = std::vector<BYTE>;

TEST(Sndm, AddressDestinationsWithAReplyDestinationHaveTheirExactBytes) {
  SndmRequest r;
  r.routing.slotWord = 3;
  r.routing.several = 1;
  r.routing.flags = kSndmFlagAlways | kSndmFlagReplyGiven;
  r.routing.destinations = {{0x0A000001, u""}, {0xC0A80002, u""}};
  r.routing.replyDestination = 2;
  r.routing.receivingHost = 0x0A0000FE;
  r.routing.owner = "abc";
  r.record = {0, 0, 10, 0, 1};
  const Bytes expected = {3,    0,    0,    0,    40, 0, 0, 0, 1, 0x05, 2, 0,  //
                          0x01, 0,    0,    0x0A, 0x02, 0, 0xA8, 0xC0,           //
                          0,    0,    0,    0,    0,  2,                         //
                          8,    0,    0xFE, 0,    0,  0x0A,                      //
                          'a',  'b',  'c',  0,    0,  0, 0, 0,                   //
                          0,    0,    10,   0,    1};
  const Bytes got = EncodeSndmPayload(r);
  EXPECT_EQ(got, expected);
  const auto back = DecodeSndmPayload(got);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->routing.slotWord, 3u);
  EXPECT_EQ(back->routing.destinations.size(), 2u);
  EXPECT_EQ(back->routing.destinations[1].address, 0xC0A80002u);
  EXPECT_EQ(back->routing.replyDestination, 2);
  EXPECT_EQ(back->routing.receivingHost, 0x0A0000FEu);
  EXPECT_EQ(back->routing.owner, "abc");
  EXPECT_EQ(back->record, r.record);
}

TEST(Sndm, NameDestinationsWithoutReplyDestination) {
  SndmRequest r;
  r.routing.flags = kSndmFlagAlways | kSndmFlagNames;
  r.routing.destinations = {{0, u"pc1"}};
  r.record = {9};
  const Bytes expected = {0, 0, 0, 0, 28, 0, 0, 0, 0, 0x03, 1, 0,  //
                          16, 0, 6, 0, 'p', 0, 'c', 0, '1', 0,      //
                          0, 0, 0, 0, 0, 0, 9};
  EXPECT_EQ(EncodeSndmPayload(r), expected);
  const auto back = DecodeSndmPayload(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->routing.destinations[0].name, u"pc1");
  EXPECT_EQ(back->routing.replyDestination, 0);
  EXPECT_TRUE(back->routing.owner.empty());
  EXPECT_EQ(back->record, (Bytes{9}));
}

TEST(Sndm, LengthsThatRunPastTheRoutingPartAreRefused) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  const Case cases[] = {
      {"shorter than the routing head", {0, 0, 0, 0, 12, 0, 0}},
      {"routing length below 12", {0, 0, 0, 0, 8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"routing length past the payload", {0, 0, 0, 0, 40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"more addresses than the part holds", {0, 0, 0, 0, 18, 0, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"a name past the part", {0, 0, 0, 0, 22, 0, 0, 0, 0, 3, 1, 0, 16, 0, 60, 0, 0, 0, 0, 0, 0, 0}},
      {"a name of odd length", {0, 0, 0, 0, 23, 0, 0, 0, 0, 3, 1, 0, 16, 0, 1, 0, 'x', 0, 0, 0, 0, 0, 0}},
      {"no room for the zero bytes", {0, 0, 0, 0, 16, 0, 0, 0, 0, 1, 1, 0, 1, 2, 3, 4}},
      {"owner field past the part",
       {0, 0, 0, 0, 24, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 40, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeSndmPayload(c.payload).has_value()) << c.what;
  const Bytes minimal = {0, 0, 0, 0, 18, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(DecodeSndmPayload(minimal).has_value()) << "no destination, no record";
}

}  // namespace
}  // namespace ktr::msg
