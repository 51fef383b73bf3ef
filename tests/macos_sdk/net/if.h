// Declaration-only stand-in for Apple's <net/if.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md): glibc's header plus the routing-socket messages of
// the interface list. Apple's structures have more members; these are the ones our code
// reads, with their types.
#pragma once

#include_next <net/if.h>
#include <stdint.h>

struct if_data {
  uint32_t ifi_ibytes;
  uint32_t ifi_obytes;
};

struct if_data64 {
  uint64_t ifi_ibytes;
  uint64_t ifi_obytes;
};

// Every message of the list starts like this; ifm_type tells which one it is.
struct if_msghdr {
  unsigned short ifm_msglen;
  unsigned char ifm_version;
  unsigned char ifm_type;
  int ifm_addrs;
  int ifm_flags;
  unsigned short ifm_index;
  struct if_data ifm_data;
};

struct if_msghdr2 {
  unsigned short ifm_msglen;
  unsigned char ifm_version;
  unsigned char ifm_type;
  int ifm_addrs;
  int ifm_flags;
  unsigned short ifm_index;
  int ifm_snd_len;
  int ifm_snd_maxlen;
  int ifm_snd_drops;
  int ifm_timer;
  struct if_data64 ifm_data;
};
