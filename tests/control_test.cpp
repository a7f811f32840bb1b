/*
 * Checks the control exchange, in which a box reports its type, version and name and gets a short
 * text back. request builds the datagram, and answer passes it through answer_control_request with
 * a table of one row and a clock that stands still, so the reply and the lines to print can be
 * compared exactly. Some tests edit the encoded bytes by hand to reach malformed requests. Others
 * cover how a box's text becomes its name, and how name or address decides whether two boxes are
 * the same.
 */
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "protocol/box_identity.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

const platform::Ipv4Endpoint kBox{0xc0a80214, 5000};  // 192.168.2.20
const std::string kNow = "Wed Dec 16 14:28:25 2026";
std::string fixed_clock() { return kNow; }

// The row offers version 0x0205 under the wildcard name. A box reporting 0x0204 is given its text;
// one already at 0x0205 gets "none".
UpgradeTable one_image_table() {
  UpgradeTable table;
  table.register_image(0, "00000000", 0x301, 0x100, 0x0205, "udp: 10.0.0.5 8500 123");
  return table;
}

std::vector<uint8_t> request(uint16_t type, uint16_t version, const std::string& text,
                             uint32_t kind = 0) {
  return encode_control_request({0x301, type, version, kind, text});
}

ControlAnswer answer(std::span<const uint8_t> datagram, int verbose = 0) {
  // Built on the first call and shared by the later ones; it is const, so no test can change what
  // another sees.
  static const UpgradeTable table = one_image_table();
  return answer_control_request(datagram, kBox, table, verbose, fixed_clock);
}

std::string answer_text(const ControlAnswer& a) {
  // A reply that cannot be decoded becomes a placeholder, so the comparison fails with readable
  // text instead of throwing.
  return decode_control_reply(a.reply).value_or("<no reply>");
}

TEST(ControlReply, CarriesAnswerZerosAndItsSum) {
  const auto reply = encode_control_reply("testok");
  // Sixteen header bytes are followed by 128 of text. The sum is that of the letters of testok:
  // 116 + 101 + 115 + 116 + 111 + 107 = 666 = 0x029a. The entries not listed are zero.
  std::array<uint8_t, 144> expected{'j', 'b', 'o', 'x',  0,    0,   1,   2,   0,   0,   0,
                                    0,   0,   0,   0x02, 0x9a, 't', 'e', 's', 't', 'o', 'k'};
  EXPECT_EQ(reply, expected);
  // The longest answer still keeps its terminating zero.
  const auto longest = encode_control_reply(std::string(200, 'x'));
  EXPECT_EQ(decode_control_reply(longest), std::string(127, 'x'));
}

TEST(AnswerControlRequest, AnswersFromTheTable) {
  EXPECT_EQ(answer_text(answer(request(0x100, 0x0204, "1234ABCD"))), "udp: 10.0.0.5 8500 123");
  EXPECT_EQ(answer_text(answer(request(0x100, 0x0205, "1234ABCD"))), "none");
  EXPECT_EQ(answer_text(answer(request(0, 0, "", kTestKind))), "testok");
}

TEST(AnswerControlRequest, TestKindWithEmptyPayloadAndUncheckedFields) {
  // Magic, version 1, L 0, sum 0: the fields after offset 16 are used though no sum covers them.
  std::vector<uint8_t> datagram{'j', 'b', 'o', 'x', 0, 0, 0, 1, 0, 0,    0,    0,    0,    0,   0,
                                0,   1,   2,   3,   4, 5, 6, 7, 8, 0x10, 0x5f, 0x09, 0xc6, 'x', 0};
  // With a payload length of 0 the sum runs over no bytes and matches the 0 in the header, yet the
  // kind behind offset 16 must still be read to give testok.
  EXPECT_EQ(answer_text(answer(datagram)), "testok");
}

TEST(AnswerControlRequest, MalformedRequestsAreDroppedAndReportedAtLevel3) {
  std::vector<uint8_t> good = request(0x100, 0x0204, "box");
  auto with = [&](std::size_t at, uint8_t value) {
    std::vector<uint8_t> bytes = good;
    bytes[at] = value;
    return bytes;
  };
  std::vector<uint8_t> overlong_payload = good;
  // The payload starts at offset 16, so size - 16 is the largest length that fits and size - 15 is
  // one byte too many.
  write_be16(std::span(overlong_payload).subspan<8, 2>(),
             static_cast<uint16_t>(overlong_payload.size() - 15));
  std::vector<uint8_t> wrong_sum = good;
  write_be32(std::span(wrong_sum).subspan<12, 4>(), 0);
  std::vector<uint8_t> bad_sum_zero_field(28, 0);
  std::copy_n("jbox\0\0\0\1\0\x0c", 10, bad_sum_zero_field.begin());
  // Two bytes of 0x80 within the 12-byte payload add up to 0x100, which the log line shows with
  // its bytes reversed as 0x10000.
  bad_sum_zero_field[16] = 0x80;
  bad_sum_zero_field[27] = 0x80;

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::string log_line;
  };
  // The version is printed as a signed number: 0xff in its top byte gives 0xff000001, shown as
  // -16777215.
  const std::vector<Case> cases{
      {"empty", {}, "invalid header\n"},
      {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 27),
       "invalid header\n"},
      {"wrong magic", with(3, 'y'), "invalid header\n"},
      {"version 2", with(7, 2), "invalid header versioon '2'\n"},
      {"negative version", with(4, 0xff), "invalid header versioon '-16777215'\n"},
      {"payload length past the datagram", overlong_payload,
       "invalid payload length " + std::to_string(overlong_payload.size() - 15) + ": only " +
           std::to_string(overlong_payload.size()) + " bytes received\n"},
      {"changed byte in the summed range", with(20, 0x7f), ""},
      {"wrong sum", wrong_sum, ""},
      {"sum shown byte-reversed", bad_sum_zero_field, "invalid sum: hsum 0x0 != csum 0x10000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ControlAnswer level3 = answer(c.datagram, 3);
    EXPECT_TRUE(level3.reply.empty());
    ASSERT_EQ(level3.lines.size(), 2u);
    EXPECT_EQ(level3.lines[0], (Message{Route::console, kNow + " 192.168.2.20 "}));
    EXPECT_EQ(level3.lines[1].route, Route::log);
    // An empty log_line leaves the exact text open; the check below still wants it to begin with
    // "invalid ".
    if (!c.log_line.empty()) {
      EXPECT_EQ(level3.lines[1].text, c.log_line);
    }
    EXPECT_EQ(level3.lines[1].text.rfind("invalid ", 0), 0u);
    // Below level 3 the prefix stands alone; at level 0 nothing is printed.
    EXPECT_EQ(answer(c.datagram, 2).lines.size(), 1u);
    EXPECT_TRUE(answer(c.datagram, 0).lines.empty());
  }
}

TEST(AnswerControlRequest, Level1PrintsPrefixDetailAndAnswer) {
  const ControlAnswer a = answer(request(0x100, 0x0204, " \t1234ABCD more words"), 1);
  const std::vector<Message> expected{
      {Route::console, kNow + " 192.168.2.20 "},
      {Route::log, " H=00000301 S=0100 V=0204 T=00 ' \t1234ABCD more words'\n"},
      {Route::console, "\t-> <udp: 10.0.0.5 8500 123>\n"},
  };
  EXPECT_EQ(a.lines, expected);
  // The kind is printed as a signed number, so 0xffffffff shows as -1.
  EXPECT_EQ(answer(request(0, 0, "x", 0xffffffff), 1).lines[1].text,
            " H=00000301 S=0000 V=0000 T=-1 'x'\n");
}

TEST(AnswerControlRequest, DetailLineKeepsTheBoxTextOnItsOwnLine) {
  // Printed raw, the newline would start a line that looks like the server's own. The newlines,
  // the escape and the high byte must come out as \x codes, and the backslash doubled.
  const std::string forged =
      "box\nDone uploading code to 10.9.9.9 (Wed Dec 16 14:28:25 2026)\n\x1b[2J\\\xff";
  EXPECT_EQ(answer(request(0x100, 0x0204, forged), 1).lines[1].text,
            " H=00000301 S=0100 V=0204 T=00 'box\\x0aDone uploading code to 10.9.9.9 (Wed Dec 16 "
            "14:28:25 2026)\\x0a\\x1b[2J\\\\\\xff'\n");
}

TEST(BoxName, FirstTokenSeparatedBySpacesAndTabs) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"1234ABCD", "1234ABCD"},
      {"1234ABCD more", "1234ABCD"},
      {" \t 1234ABCD\tx", "1234ABCD"},
      {"1234ABCD\r\n", "1234ABCD\r\n"},
      {"", ""},
      {"  \t ", ""},
      {std::string(300, 'n'), std::string(127, 'n')},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(box_name_of(text), name);
    EXPECT_EQ(box_name_in(text), name);
  }
  // The token before the cut, by which a tool tells a name the server would cut.
  EXPECT_EQ(first_token(" \t" + std::string(300, 'n') + " x"), std::string(300, 'n'));
}

TEST(BoxIdentity, ABoxIsItsOwnNameElseItsAddress) {
  constexpr uint32_t kHere = 0x0a000001;
  constexpr uint32_t kThere = 0x0a000002;
  const struct {
    std::string text;
    std::string name;  // empty: known by its address
  } cases[] = {
      {"SN0001 lab bench", "SN0001"},
      {"\tSN0001", "SN0001"},
      {"00000000 spare", ""},  // the wildcard name many boxes report
      {"000000001", "000000001"},
      {"", ""},
      {" \t ", ""},
      {std::string(300, 'n'), std::string(127, 'n')},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const BoxIdentity here = identify_box(row.text, kHere);
    EXPECT_EQ(here.name, row.name);
    EXPECT_EQ(own_box_name(row.text), row.name);
    EXPECT_EQ(here.address, kHere);
    // Named boxes stay themselves from any address; unnamed ones are their address.
    EXPECT_EQ(here == identify_box(row.text, kThere), here.by_name());
    // 00000000 counts as no name, so this identity is the bare address: a row equals it only if it
    // has no name of its own.
    EXPECT_EQ(here == identify_box("00000000", kHere), !here.by_name());
    EXPECT_FALSE(here == identify_box("other", kHere));
  }
  EXPECT_FALSE(is_own_box_name(""));
  EXPECT_FALSE(is_own_box_name("00000000"));
  // Seven zeros are a name like any other, as are the nine characters 000000001 in the table
  // above.
  EXPECT_TRUE(is_own_box_name("0000000"));
}

TEST(AnswerControlRequest, TextWithoutNulEndsWithTheDatagram) {
  UpgradeTable table;
  table.register_image(0, "1234ABCD", 0x301, 0x100, 0x0300, "named");
  std::vector<uint8_t> datagram = request(0x100, 0x0205, "1234ABCD");
  datagram.pop_back();  // drop the NUL; the payload length then covers one byte too many
  write_be16(std::span(datagram).subspan<8, 2>(), static_cast<uint16_t>(datagram.size() - 16));
  // Both fields depend on the shortened datagram, so they are written after pop_back. The sum
  // starts at offset 16, so storing it at offset 12 does not change what it covers.
  write_be32(std::span(datagram).subspan<12, 4>(), byte_sum(std::span(datagram).subspan(16)));
  const ControlAnswer a = answer_control_request(datagram, kBox, table, 0, fixed_clock);
  EXPECT_EQ(decode_control_reply(a.reply), "named");
  // A carriage return is part of the name, which then matches nothing.
  const ControlAnswer cr =
      answer_control_request(request(0x100, 0x0205, "1234ABCD\r"), kBox, table, 0, fixed_clock);
  EXPECT_EQ(decode_control_reply(cr.reply), "none");
}

}  // namespace
}  // namespace velmorin
