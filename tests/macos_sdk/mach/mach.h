// Declaration-only stand-in for Apple's <mach/mach.h>, for type-checking the macOS sources on
// Linux (see tests/macos_sdk/README.md). Only what our code uses. mach_error_string is not
// here: it comes from <mach/mach_error.h>.
#pragma once

#include <stdint.h>

extern "C" {

typedef int kern_return_t;
#define KERN_SUCCESS 0

typedef unsigned int natural_t;
typedef int integer_t;
typedef natural_t mach_port_t;
typedef mach_port_t host_t;
typedef mach_port_t vm_map_t;
typedef natural_t mach_msg_type_number_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;

host_t mach_host_self(void);
extern mach_port_t mach_task_self_;
#define mach_task_self() mach_task_self_

kern_return_t vm_deallocate(vm_map_t target_task, vm_address_t address, vm_size_t size);
kern_return_t host_page_size(host_t host, vm_size_t* out_page_size);

// Processor load, per processor, in ticks of each state.
typedef int processor_flavor_t;
typedef integer_t* processor_info_array_t;
#define PROCESSOR_CPU_LOAD_INFO 2
#define CPU_STATE_MAX 4
#define CPU_STATE_USER 0
#define CPU_STATE_SYSTEM 1
#define CPU_STATE_IDLE 2
#define CPU_STATE_NICE 3
struct processor_cpu_load_info {
  unsigned int cpu_ticks[CPU_STATE_MAX];
};
typedef struct processor_cpu_load_info* processor_cpu_load_info_t;
kern_return_t host_processor_info(host_t host, processor_flavor_t flavor,
                                  natural_t* out_processor_count,
                                  processor_info_array_t* out_processor_info,
                                  mach_msg_type_number_t* out_processor_infoCnt);

// Virtual memory figures, in pages. Apple's structure has more members, among them 64-bit
// event counters; these are the page counts our code reads, with their documented types.
typedef int host_flavor_t;
typedef integer_t* host_info64_t;
#define HOST_VM_INFO64 4
struct vm_statistics64 {
  natural_t free_count;
  natural_t active_count;
  natural_t inactive_count;
  natural_t wire_count;
  natural_t purgeable_count;
  natural_t speculative_count;
  natural_t compressor_page_count;
  natural_t internal_page_count;
} __attribute__((aligned(8)));
typedef struct vm_statistics64 vm_statistics64_data_t;
#define HOST_VM_INFO64_COUNT \
  ((mach_msg_type_number_t)(sizeof(vm_statistics64_data_t) / sizeof(integer_t)))
kern_return_t host_statistics64(host_t host_priv, host_flavor_t flavor,
                                host_info64_t host_info64_out,
                                mach_msg_type_number_t* host_info64_outCnt);

}  // extern "C"
