// The register block's system calls, made straight to the kernel. The C
// library's wrappers of these are cancellation points: once the process has
// started a thread (the load's worker), each call through them switches
// cancellation on and off around the system call, two atomic operations on
// the thread's descriptor. Nothing in the daemon is ever cancelled, so these
// make the same calls without that detour; each returns as its wrapper does
// (-1 with errno on failure).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// open(path, flags), for a descriptor that needs no mode.
inline int direct_open(const char* path, int flags) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags));
}

// read(fd, buffer, size).
inline ssize_t direct_read(int fd, void* buffer, size_t size) { return syscall(SYS_read, fd, buffer, size); }

// write(fd, data, size).
inline ssize_t direct_write(int fd, const void* data, size_t size) { return syscall(SYS_write, fd, data, size); }

// close(fd).
inline int direct_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

// ppoll(watched, count, timeout, mask); the timeout is not written back.
inline int direct_ppoll(pollfd* watched, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    timespec left;
    if (timeout) left = *timeout;
    // The kernel's signal set is 64 bits, not the C library's whole sigset_t.
    return static_cast<int>(syscall(SYS_ppoll, watched, count, timeout ? &left : nullptr, mask, _NSIG / 8));
}
