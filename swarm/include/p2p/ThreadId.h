#pragma once
// The calling thread's id as the decimal number that log lines show.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace p2p {

inline uint64_t CurrentThreadNumber() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

}  // namespace p2p
