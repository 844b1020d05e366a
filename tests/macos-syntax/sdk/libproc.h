// libproc, reduced to what the helper's macOS sources use (see PROVENANCE.md).
#ifndef _LIBPROC_H_
#define _LIBPROC_H_

#include <stdint.h>
#include <sys/proc_info.h>

#include <Availability.h>

#if defined(__cplusplus)
extern "C" {
#endif

int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize) __OSX_AVAILABLE_STARTING(__MAC_10_5, __IPHONE_2_0);

#if defined(__cplusplus)
}
#endif

#endif /*_LIBPROC_H_ */
