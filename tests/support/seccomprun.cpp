// Runs a program under a seccomp filter, the way an application sandbox does,
// so that the crash tests can crash an application where tracing is refused.
//
//   seccomprun <profile> <program> [arguments...]
//
// It sets no_new_privs, installs the profile's filter (everything else is
// allowed) and execs the program. A filter is inherited by every child and
// kept across execve, so the reporter that the crashing program starts runs
// under it too.
//
// Profiles:
//   ptrace          ptrace fails with EPERM
//   ptrace-vmread   ptrace and process_vm_readv fail with EPERM
//   flatpak         the desktop application sandbox's filter for an application
//                   that was not started for development (see flatpakProfile)
//   flatpak-devel   the same sandbox's filter for development: what it always
//                   refuses, so tracing is allowed; the traced twin of "flatpak"
//
// Exit status: the program's; 2 for a wrong command line, 126 when the filter
// cannot be installed, 127 when the program cannot be started.
#include <seccomp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A comparison of argument number argument (libseccomp's SCMP_A0 and the like
// leave a field to its default, which some compilers warn about).
scmp_arg_cmp argument(unsigned int number, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0)
{
    return scmp_arg_cmp{number, op, a, b};
}

class Filter
{
public:
    Filter()
        : m_context(seccomp_init(SCMP_ACT_ALLOW))
    {
    }
    ~Filter()
    {
        if (m_context)
            seccomp_release(m_context);
    }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    // Makes the system call fail with error (where its arguments match, when
    // a comparison is given). A call that this architecture does not have
    // (the old umount on x86-64) is left out.
    void refuse(const char *name, int error, const scmp_arg_cmp *comparison = nullptr)
    {
        const int number = seccomp_syscall_resolve_name(name);
        if (number < 0)
            return;
        const int result = comparison
            ? seccomp_rule_add(m_context, SCMP_ACT_ERRNO(error), number, 1, *comparison)
            : seccomp_rule_add(m_context, SCMP_ACT_ERRNO(error), number, 0);
        if (result < 0 && m_error.empty())
            m_error = std::string("cannot add a rule for ") + name + ": " + strerror(-result);
    }
    void refuse(std::initializer_list<const char *> names, int error)
    {
        for (const char *name : names)
            refuse(name, error);
    }

    // True when installed; otherwise *error says why.
    bool install(std::string *error)
    {
        if (!m_context)
            m_error = "seccomp_init failed";
        if (m_error.empty()) {
            const int result = seccomp_load(m_context);
            if (result < 0)
                m_error = std::string("cannot load the filter: ") + strerror(-result);
        }
        *error = m_error;
        return m_error.empty();
    }

private:
    scmp_filter_ctx m_context;
    std::string m_error;
};

// What the desktop application sandbox refuses every application, even one
// started for development: the kernel log, obsolete or accounting calls, the
// key ring, NUMA and page migration, everything that sets up namespaces or
// mounts, faking terminal input, and sockets of unusual families.
void flatpakDevelopmentProfile(Filter &filter)
{
    filter.refuse({"syslog",        "uselib",        "acct",
                   "modify_ldt",    "quotactl",      "open_by_handle_at",
                   "add_key",       "keyctl",        "request_key",
                   "move_pages",    "mbind",         "get_mempolicy",
                   "set_mempolicy", "migrate_pages", "unshare",
                   "setns",         "mount",         "umount",
                   "umount2",       "pivot_root",    "chroot"},
                  EPERM);
    const scmp_arg_cmp newUserNamespace
        = argument(0, SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER);
    filter.refuse("clone", EPERM, &newUserNamespace);
    const scmp_arg_cmp injectInput = argument(1, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCSTI);
    filter.refuse("ioctl", EPERM, &injectInput);
    const scmp_arg_cmp virtualConsole = argument(1, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCLINUX);
    filter.refuse("ioctl", EPERM, &virtualConsole);
    // clone3's flags are out of a filter's reach; ENOSYS makes the C library
    // fall back to clone. The same for the new mount calls.
    filter.refuse({"clone3", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount", "fspick",
                   "mount_setattr"},
                  ENOSYS);

    // Only the families an ordinary application needs (AF_UNSPEC, which the
    // kernel refuses anyway, is on its list too).
    for (int family = 0; family < AF_MAX; ++family) {
        if (family == AF_UNSPEC || family == AF_UNIX || family == AF_INET || family == AF_INET6
            || family == AF_NETLINK)
            continue;
        const scmp_arg_cmp sameFamily = argument(0, SCMP_CMP_EQ, scmp_datum_t(family));
        filter.refuse("socket", EAFNOSUPPORT, &sameFamily);
    }
    const scmp_arg_cmp laterFamily = argument(0, SCMP_CMP_GE, scmp_datum_t(AF_MAX));
    filter.refuse("socket", EAFNOSUPPORT, &laterFamily);
}

// The same sandbox's filter for an application that runs without its
// development permission: debuggers, profilers and other personalities too.
void flatpakProfile(Filter &filter)
{
    flatpakDevelopmentProfile(filter);
    filter.refuse({"ptrace", "perf_event_open"}, EPERM);
    const scmp_arg_cmp otherPersonality = argument(0, SCMP_CMP_NE, PER_LINUX);
    filter.refuse("personality", EPERM, &otherPersonality);
}

bool addProfile(Filter &filter, const std::string &profile)
{
    if (profile == "ptrace") {
        filter.refuse("ptrace", EPERM);
    } else if (profile == "ptrace-vmread") {
        filter.refuse({"ptrace", "process_vm_readv"}, EPERM);
    } else if (profile == "flatpak") {
        flatpakProfile(filter);
    } else if (profile == "flatpak-devel") {
        flatpakDevelopmentProfile(filter);
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr,
                "usage: seccomprun <ptrace|ptrace-vmread|flatpak|flatpak-devel> <program> "
                "[arguments...]\n");
        return 2;
    }
    Filter filter;
    if (!addProfile(filter, argv[1])) {
        fprintf(stderr, "seccomprun: unknown profile \"%s\"\n", argv[1]);
        return 2;
    }
    // A filter may be installed without privileges only by a process that can
    // gain none.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fprintf(stderr, "seccomprun: cannot set no_new_privs: %s\n", strerror(errno));
        return 126;
    }
    std::string error;
    if (!filter.install(&error)) {
        fprintf(stderr, "seccomprun: %s\n", error.c_str());
        return 126;
    }
    execvp(argv[2], argv + 2);
    fprintf(stderr, "seccomprun: cannot run %s: %s\n", argv[2], strerror(errno));
    return 127;
}
