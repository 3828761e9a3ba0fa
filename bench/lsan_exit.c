/* Preloaded into a sanitizer build of the agent by bench/soak.py --leak-check.
 *
 * The agent ends with _exit (after SIGINT, and on start-up failures), which skips the atexit hook
 * where LeakSanitizer would look for leaks. This _exit runs that check first, then ends the
 * process as _exit does. The sanitizer runtime must come after this library in the search order
 * (ASAN_OPTIONS=verify_asan_link_order=0), or its own _exit would be the one found. */
#include <sys/syscall.h>
#include <unistd.h>

extern void __lsan_do_leak_check(void) __attribute__((weak));

void _exit(int status) {
    if (__lsan_do_leak_check) __lsan_do_leak_check();
    for (;;) syscall(SYS_exit_group, status);
}
