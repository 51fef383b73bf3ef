/*
 * Decodes hand-written socket tables with parse_proc_net, once as IPv4 and once as IPv6, and
 * checks the fields of the entries that come back.
 */
#include "platform/linux/proc_net.h"

#include <gtest/gtest.h>

namespace tavo::platform::linux_proc {
namespace {

TEST(ProcNetTest, ReadsAddressPortStateAndInodeOfEachLine) {
  // As the kernel prints them on a little-endian machine.
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "17 1 0000000000000000 100 0 0 10 0\n"
      "   2: broken line\n";
  auto entries = parse_proc_net(tcp, false);
  // Neither the heading nor the broken line yields an entry, and neither stops the parse.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].address, "127.0.0.1");
  EXPECT_EQ(entries[0].port, 8080);
  EXPECT_EQ(entries[0].state, kTcpListen);
  EXPECT_EQ(entries[0].inode, 4242u);
  EXPECT_EQ(entries[1].address, "0.0.0.0");
  EXPECT_EQ(entries[1].port, 22);

  // Bytes are reversed only within each group of eight digits: the last group, 01000000, reads
  // 00000001, which makes the address ::1. Port 0277 is 631.
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 99 1 0000000000000000 100 0 0 10 0\n";
  auto six = parse_proc_net(tcp6, true);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].address, "::1");
  EXPECT_EQ(six[0].port, 631);
}

}  // namespace
}  // namespace tavo::platform::linux_proc
