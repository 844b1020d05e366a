// Declarations of the parts of the blocks runtime header (usr/include/Block.h) that the
// backend's C++ uses: a block literal lives on the stack, Block_copy makes the heap copy that
// can outlive the scope, Block_release gives it back.
#ifndef _Block_H_
#define _Block_H_

#include <Availability.h>

#if defined(__cplusplus)
extern "C" {
#endif

extern void* _Block_copy(const void* aBlock) __OSX_AVAILABLE_STARTING(__MAC_10_6, __IPHONE_3_2);
extern void _Block_release(const void* aBlock) __OSX_AVAILABLE_STARTING(__MAC_10_6, __IPHONE_3_2);

#if defined(__cplusplus)
}
#endif

#define Block_copy(...) ((__typeof(__VA_ARGS__))_Block_copy((const void*)(__VA_ARGS__)))
#define Block_release(...) _Block_release((const void*)(__VA_ARGS__))

#endif
