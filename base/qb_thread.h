// Thread names for debuggers and tools, and environment variables.
#pragma once

#include "base/qb_types.h"

// Names the calling thread. The kernel keeps 15 characters; the full name
// stays readable through thread_get_name.
void thread_set_name(const char* name);
// The full name a thread of this process gave itself, else its id in
// decimal. The text lives in a per-thread buffer until that thread's next
// call.
const char* thread_get_name(u32 thread_id);
// The calling thread's id as the kernel counts it (gettid).
u32 thread_current_id();
// The variable's value (cut to 1023 characters), or null when it is unset
// or empty. Per-thread buffer, as thread_get_name.
const char* env_get(const char* name);
