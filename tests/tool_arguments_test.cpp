// The option values every operator tool reads: numbers, versions, addresses and servers.
#include <gtest/gtest.h>

#include "tools/common/arguments.h"

namespace velmorin::tools {
namespace {

TEST(ToolArguments, NumbersVersionsAndServerAddresses) {
  EXPECT_EQ(parse_unsigned("513", 0xffff), 513u);
  EXPECT_EQ(parse_unsigned("0x201", 0xffff), 0x201u);
  EXPECT_EQ(parse_unsigned("0X10000", 0xffffffff), 0x10000u);
  // Each has one defect: no digits, a sign, a stray letter, a leading blank. The last, 0x10000, is
  // well formed and refused only for being one above the limit; it passed just above under a
  // larger one.
  for (const std::string_view refused : {"", "0x", "-1", "12a", " 1", "0x10000"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_unsigned(refused, 0xffff));
  }

  EXPECT_EQ(parse_version("2.3"), 0x0203);
  EXPECT_EQ(parse_version("255.0"), 0xff00);
  EXPECT_EQ(parse_version("0x0203"), 0x0203);
  EXPECT_EQ(parse_version("0XFF00"), 0xff00);
  // 515 is 0x0203 in decimal: a number without a dot counts as a version only with the 0x prefix.
  for (const std::string_view refused :
       {"2", "2.", ".3", "256.0", "2.3.4", "0x2.3", "v2.3", "515", "0x10000", "0x"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_version(refused));
  }

  // The first part of the address lands in the highest byte, so 127 becomes 0x7f at the top.
  EXPECT_EQ(parse_ipv4("127.1.0.1"), 0x7f010001u);
  EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xffffffffu);
  EXPECT_EQ(parse_ipv4("0.0.0.0"), 0u);
  for (const std::string_view refused :
       {"", "127.1.0", "127.1.0.1.", "127.1.0.256", "01.2.3.4", "1..2.3", "a.b.c.d", "localhost",
        "1.2.3.4 ", "-1.2.3.4"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_ipv4(refused));
  }

  EXPECT_EQ(split_host_port("10.0.0.5", 8000), (HostAndPort{"10.0.0.5", 8000}));
  EXPECT_EQ(split_host_port("localhost:8002", 8000), (HostAndPort{"localhost", 8002}));
  // A colon promises a port: "host:" is refused and does not fall back to the 8000 given as
  // default.
  for (const std::string_view refused : {"", ":8000", "host:", "host:0", "host:65536"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(split_host_port(refused, 8000));
  }
}

}  // namespace
}  // namespace velmorin::tools
