/*
 * Pins the byte layout of two message formats in both directions. Each layout test encodes a
 * filled structure, compares it with a hand-written byte list and decodes it again, so encoder and
 * decoder cannot drift apart together. The other tests hand cut or inconsistent payloads to the
 * decoders: a broken routing part rejects the whole request, while a reply is kept as far as it
 * can be read. Multi-byte numbers are little-endian; names and item texts are UTF-16.
 */
#include <gtest/gtest.h>

#include "Mon-srv/msgfmt/sender_replies.h"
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
  // The second dword, 40, counts the whole routing part: 12 head bytes, 2 addresses of 4, 6 bytes
  // ending in the reply destination, 2 for the owner length, 4 for the receiving host and 8 for
  // the zero-padded owner. The 5 record bytes follow uncounted.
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
  // Without a reply destination the owner length, host and owner are left out, so the part is 12 +
  // 4 + 6 + 6 = 28 bytes. The name's length word counts bytes: 6 for three characters.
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
  // Each payload breaks one rule, so a failure points at one check. Five addresses need 20 bytes
  // where 18 - 12 leaves 6; the odd name fills its part exactly (12 + 4 + 1 + 6 = 23), leaving
  // only the odd length to refuse it.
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
  // The smallest accepted part is the 12 head bytes plus the 6 that follow the destination list.
  const Bytes minimal = {0, 0, 0, 0, 18, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(DecodeSndmPayload(minimal).has_value()) << "no destination, no record";
}

TEST(SndmReplyRecord, FixedPartAndItemsHaveTheirExactBytes) {
  SndmReply r;
  r.reference = {7, 0, 0, 0, 0x34, 0x12, 0, 0, 26, 12, 17, 21, 4, 9, 2, 1};
  r.status = kSndmStatusHeld;
  r.receivingHost = 0x0A000002;
  r.printerOwn = 1;
  r.flags = kSndmReplyItemsFollow;
  r.items = {{kSndmReplyItemHostName, u"hb"}, {kSndmReplyItemHostAddress, u"1"}};
  // The fixed part takes 28 bytes: 16 of reference, 4 of status, 4 of host, one each for
  // printerOwn and flags, and two zeros.
  const Bytes expected = {7, 0, 0, 0, 0x34, 0x12, 0, 0, 26, 12, 17, 21, 4, 9, 2, 1,  //
                          8, 0, 0, 0, 2,    0,    0, 0x0A, 1, 1, 0, 0,               //
                          16, 0, 4, 0, 'h', 0, 'b', 0,                               //
                          17, 0, 2, 0, '1', 0};
  const Bytes got = EncodeSndmReply(r);
  EXPECT_EQ(got, expected);
  const auto back = DecodeSndmReply(got);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->complete);
  EXPECT_EQ(back->reference, r.reference);
  // Read from reference bytes 4 to 7, which are 34 12 00 00.
  EXPECT_EQ(back->MessageIdWord(), 0x1234u);
  EXPECT_EQ(back->status, r.status);
  EXPECT_EQ(back->receivingHost, r.receivingHost);
  EXPECT_EQ(back->printerOwn, 1);
  EXPECT_EQ(back->items, r.items);
}

TEST(SndmReplyRecord, ShortRepliesAndBrokenItemsAreReadAsFarAsTheyGo) {
  SndmReply r;
  r.status = 3;
  r.receivingHost = 5;
  Bytes full = EncodeSndmReply(r);
  ASSERT_EQ(full.size(), kSndmReplySize);
  // The status is the least a reply must hold: one byte less is refused.
  EXPECT_FALSE(DecodeSndmReply(std::span<const BYTE>(full).first(kSndmReplyStatusEnd - 1)).has_value());
  const auto statusOnly = DecodeSndmReply(std::span<const BYTE>(full).first(kSndmReplyStatusEnd));
  ASSERT_TRUE(statusOnly.has_value());
  EXPECT_EQ(statusOnly->status, 3u);
  EXPECT_FALSE(statusOnly->complete);
  EXPECT_EQ(statusOnly->receivingHost, 0u) << "not read from a short reply";

  // Items: a terminator ends a text; an item running past the payload ends the list.
  full[25] = kSndmReplyItemsFollow;
  // The first text has 6 bytes, but its zero character cuts it to "a"; the second item claims 9
  // bytes with only 2 left.
  full.insert(full.end(), {16, 0, 6, 0, 'a', 0, 0, 0, 'z', 0, 17, 0, 9, 0, '1', 0});
  const auto items = DecodeSndmReply(full);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->items, (std::vector<SndmReplyItem>{{16, u"a"}}));
  // Without the flag no item is read.
  full[25] = 0;
  EXPECT_TRUE(DecodeSndmReply(full)->items.empty());
}

}  // namespace
}  // namespace ktr::msg
