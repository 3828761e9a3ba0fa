#include "worker/engine/sandbox.hpp"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <linux/capability.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <seccomp.h>

#include "common/text.hpp"

namespace korvane {
namespace {

// ---------------------------------------------------------------------------------------------
// Capabilities

uint64_t capabilityBit(int capability) { return uint64_t{1} << capability; }

uint64_t keptCapabilities(SandboxProfile profile) {
    // An unpack writes into a directory the agent hands it, which an application's own install
    // script may have given to another owner. It creates every entry itself (owned by the worker,
    // modes masked to 0777, no device nodes), so it needs no CAP_CHOWN, CAP_FOWNER, CAP_FSETID
    // or CAP_MKNOD. An HTTP exchange writes only to descriptors it was given.
    return profile == SandboxProfile::Unpack ? capabilityBit(CAP_DAC_OVERRIDE) : 0;
}

struct CapabilitySets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    uint64_t effective() const { return data[0].effective | uint64_t{data[1].effective} << 32; }
    uint64_t permitted() const { return data[0].permitted | uint64_t{data[1].permitted} << 32; }
    void setAll(uint64_t effective, uint64_t permitted, uint64_t inheritable) {
        for (int word = 0; word < 2; ++word) {
            data[word].effective = static_cast<uint32_t>(effective >> (32 * word));
            data[word].permitted = static_cast<uint32_t>(permitted >> (32 * word));
            data[word].inheritable = static_cast<uint32_t>(inheritable >> (32 * word));
        }
    }
};

// The bounding set matters only at an exec, which the filter forbids; emptied all the same, so
// that what the worker could ever hold reads plainly in /proc/PID/status. Emptying it takes
// CAP_SETPCAP: a worker started without it has nothing to give up there.
MaybeError dropBoundingSet(uint64_t kept, uint64_t effective) {
    if ((effective & capabilityBit(CAP_SETPCAP)) == 0) return std::nullopt;
    // Ambient capabilities would survive an exec too; a kernel older than 4.3 has none (EINVAL).
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return Error{"clear ambient capabilities: " + errnoText(errno)};
    // Up to the kernel's last capability, where reading the next one fails.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        if ((kept & capabilityBit(capability)) != 0) continue;
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return Error{"drop capability " + std::to_string(capability) + ": " + errnoText(errno)};
    }
    return std::nullopt;
}

MaybeError dropCapabilities(uint64_t kept) {
    CapabilitySets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return Error{"capget: " + errnoText(errno)};
    if (auto err = dropBoundingSet(kept, sets.effective())) return err;
    const uint64_t remaining = kept & sets.permitted();
    sets.setAll(remaining, remaining, 0);
    if (::syscall(SYS_capset, &sets.header, sets.data) != 0) return Error{"capset: " + errnoText(errno)};
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The system-call filter
//
// Calls are named, not numbered: the same lists serve x86_64 and 32-bit ARM (EABI), and a name
// the running architecture does not have (mmap2 on x86_64, newfstatat on ARM) is passed over.
// On ARM, glibc 2.36 calls the 64-bit-time calls first (clock_gettime64, futex_time64, ...) and
// statx for fstat and fstatat.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif

// Both operations: memory, threads, time, signals to itself, reading and writing descriptors,
// reading files (locale, libraries' configuration, CA files), and making written data durable
// and measuring free space (posix_fallocate, fsync, fstatvfs for the download file and the
// unpacked tree).
constexpr std::initializer_list<const char*> kCommonCalls = {
    // memory
    "brk", "mmap", "mmap2", "munmap", "mremap", "mprotect", "madvise",
    // threads and their synchronisation
    "futex", "futex_time64", "set_robust_list", "rseq", "set_tid_address", "sched_yield", "sched_getaffinity",
    "set_tls",
    // time
    "clock_gettime", "clock_gettime64", "clock_getres", "clock_getres_time64", "gettimeofday", "time",
    "nanosleep", "clock_nanosleep", "clock_nanosleep_time64",
    // signals (sending one is restricted to the worker itself, below)
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigreturn", "sigaltstack", "restart_syscall",
    // who it is and what it runs on
    "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getuid32", "geteuid32", "getgid32",
    "getegid32", "uname", "sysinfo", "getrandom", "getrlimit", "ugetrlimit",
    "exit", "exit_group",
    // descriptors; frames go to the agent with send (MSG_NOSIGNAL), on the socket it was given
    "read", "write", "sendto", "send", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "lseek",
    "_llseek", "close", "dup", "dup2", "dup3", "fcntl", "fcntl64", "poll", "ppoll", "ppoll_time64",
    // files
    "openat", "open", "fstat", "fstat64", "newfstatat", "fstatat64", "stat", "stat64", "lstat", "lstat64", "statx",
    "access", "faccessat", "faccessat2", "readlink", "readlinkat", "getdents64", "getcwd",
    // durability and space; a file written under a temporary name and put in place
    "fsync", "fdatasync", "syncfs", "fallocate", "ftruncate", "ftruncate64", "statfs", "statfs64", "fstatfs",
    "fstatfs64", "renameat", "renameat2",
};

// An archive into its directory: entries are made with the *at calls below the directory's
// descriptor, and a failed unpack that may be undone removes them again.
constexpr std::initializer_list<const char*> kUnpackCalls = {
    "mkdirat", "symlinkat", "linkat", "fchmod", "unlinkat",
};

// HTTP: TCP over IPv4 and IPv6, a Unix socket (Docker's), and name resolution (UDP and TCP to
// the name servers, the routing netlink socket getaddrinfo reads the configured addresses from,
// nscd's Unix socket); libcurl's resolver thread wakes it through a socket pair or a pipe.
// Sockets of other families (raw, packet) are refused by the rules below.
constexpr std::initializer_list<const char*> kHttpCalls = {
    "connect", "bind", "getsockopt", "setsockopt", "getsockname", "getpeername", "shutdown",
    "recvfrom", "sendmsg", "recvmsg", "sendmmsg", "recvmmsg", "recvmmsg_time64", "recv",
    "select", "_newselect", "pselect6", "pselect6_time64", "epoll_create1", "epoll_ctl", "epoll_wait",
    "epoll_pwait", "eventfd2", "pipe", "pipe2",
};
constexpr std::initializer_list<int> kHttpSocketFamilies = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK};

// Calls no operation makes: running a program, or reading and writing another process (the
// agent is the same user, root, and would be open to it). They end the worker rather than
// fail, so that an attempt shows as the worker's death by SIGSYS instead of passing as an error.
constexpr std::initializer_list<const char*> kForbiddenCalls = {
    "execve", "execveat", "ptrace", "process_vm_readv", "process_vm_writev",
};

// What the sanitizers' runtimes do inside a sanitized worker (test builds only): LeakSanitizer
// stops the world at exit by cloning a tracer task that attaches to every thread with ptrace and
// is signalled and waited for; a report starts the symbolizer program, which fails (EPERM)
// instead of ending the worker so that the report itself still gets out; the runtimes read
// their state with prctl, check memory with mincore, and list the threads with the older
// getdents on x86_64.
constexpr std::initializer_list<const char*> kSanitizerCalls = {
    "prctl", "wait4", "mincore", "pipe", "pipe2", "kill", "tgkill", "tkill", "clone", "getdents",
};

using FilterPtr = std::unique_ptr<void, decltype(&seccomp_release)>;

// libseccomp's SCMP_A0 and the like are C compound literals.
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t value, scmp_datum_t operand = 0) {
    return scmp_arg_cmp{index, op, value, operand};
}
scmp_arg_cmp argumentIs(unsigned index, scmp_datum_t value) { return argument(index, SCMP_CMP_EQ, value); }

class Filter {
public:
    Filter() : ctx_(seccomp_init(SCMP_ACT_ERRNO(EPERM)), seccomp_release) {}

    bool made() const { return ctx_ != nullptr; }

    void add(uint32_t action, std::initializer_list<const char*> names) {
        for (const char* name : names) add(action, name, {});
    }

    // One rule per comparison: a call that meets any of them takes the action.
    void add(uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> anyOf) {
        int number = seccomp_syscall_resolve_name(name);
        if (number < 0) {
            // Not a call of this architecture; a name neither knows is a slip in the lists.
            if (!knownOnEither(name)) record(name, -EINVAL);
            return;
        }
        if (anyOf.size() == 0) return record(name, seccomp_rule_add(ctx_.get(), action, number, 0));
        for (const scmp_arg_cmp& comparison : anyOf)
            record(name, seccomp_rule_add_array(ctx_.get(), action, number, 1, &comparison));
    }

    void set(scmp_filter_attr attribute, uint32_t value) {
        record("attribute", seccomp_attr_set(ctx_.get(), attribute, value));
    }

    MaybeError load() {
        if (error_) return error_;
        if (int rc = seccomp_load(ctx_.get()); rc != 0) return Error{"load the system-call filter: " + errnoText(-rc)};
        return std::nullopt;
    }

private:
    static bool knownOnEither(const char* name) {
        return seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, name) >= 0 ||
               seccomp_syscall_resolve_name_arch(SCMP_ARCH_ARM, name) >= 0;
    }

    void record(const char* name, int rc) {
        if (rc != 0 && !error_) error_ = Error{std::string("system-call filter: ") + name + ": " + errnoText(-rc)};
    }

    FilterPtr ctx_;
    MaybeError error_;
};

// The worker is the same user as the agent and every other root process: a signal or a
// resource limit could otherwise reach any of them.
void addSelfOnlyRules(Filter& filter) {
    filter.add(SCMP_ACT_ALLOW, "prlimit64", {argumentIs(0, 0)});
    if (kSanitized) return;  // kSanitizerCalls allows signals whole
    // glibc's raise and abort send with tgkill to the process's own id.
    const auto self = static_cast<scmp_datum_t>(::getpid());
    filter.add(SCMP_ACT_ALLOW, "kill", {argumentIs(0, self)});
    filter.add(SCMP_ACT_ALLOW, "tgkill", {argumentIs(0, self)});
}

void addThreadRules(Filter& filter) {
    // Threads (libcurl's resolver), never a new process. clone3 keeps its flags in memory where
    // the filter cannot read them: refused as unknown, so that glibc falls back to clone.
    filter.add(SCMP_ACT_ERRNO(ENOSYS), "clone3", {});
    if (!kSanitized) filter.add(SCMP_ACT_ALLOW, "clone", {argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
}

void addIoctlRules(Filter& filter) {
    // What glibc and libcurl ask of a descriptor: is it a terminal, non-blocking mode, bytes
    // waiting. Nothing that acts on a device or another process's terminal.
    filter.add(SCMP_ACT_ALLOW, "ioctl",
               {argumentIs(1, TCGETS), argumentIs(1, FIONBIO), argumentIs(1, FIONREAD)});
}

void addHttpSocketRules(Filter& filter) {
    for (int family : kHttpSocketFamilies)
        filter.add(SCMP_ACT_ALLOW, "socket", {argumentIs(0, static_cast<scmp_datum_t>(family))});
    filter.add(SCMP_ACT_ALLOW, "socketpair", {argumentIs(0, AF_UNIX)});
}

uint32_t forbiddenAction() {
    // Level 3: the kernel ends the whole process; before it, only the calling thread.
    return seccomp_api_get() >= 3 ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_KILL;
}

MaybeError installFilter(SandboxProfile profile) {
    Filter filter;
    if (!filter.made()) return Error{"system-call filter: cannot make one"};
    // A sanitizer's runtime may have a thread of its own by now; the worker itself has none yet.
    if (kSanitized) filter.set(SCMP_FLTATR_CTL_TSYNC, 1);
    filter.add(SCMP_ACT_ALLOW, kCommonCalls);
    filter.add(SCMP_ACT_ALLOW, profile == SandboxProfile::Unpack ? kUnpackCalls : kHttpCalls);
    if (profile == SandboxProfile::Http) addHttpSocketRules(filter);
    addSelfOnlyRules(filter);
    addThreadRules(filter);
    addIoctlRules(filter);
    if (kSanitized) filter.add(SCMP_ACT_ALLOW, kSanitizerCalls);
    // Under a sanitizer the forbidden calls fail as the default has them (EPERM), ptrace aside
    // where LeakSanitizer needs it.
    if (kLeakChecked) filter.add(SCMP_ACT_ALLOW, "ptrace", {});
    if (!kSanitized) filter.add(forbiddenAction(), kForbiddenCalls);
    return filter.load();
}

// A kernel built without seccomp answers EINVAL; so does qemu-user, which keeps the host's
// filter to itself (the armhf tests run there).
bool kernelHasSeccomp() { return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 || errno != EINVAL; }

}  // namespace

Expected<SandboxLevel> enterSandbox(SandboxProfile profile) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Error{"no_new_privs: " + errnoText(errno)};
    if (auto err = dropCapabilities(keptCapabilities(profile))) return *err;
    if (!kernelHasSeccomp()) return SandboxLevel::KernelHasNoFilter;
    if (auto err = installFilter(profile)) return *err;
    return SandboxLevel::Filtered;
}

}  // namespace korvane
