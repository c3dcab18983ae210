#include "WriteGuard/WriteGuard.h"

#include <errno.h>
#include <fcntl.h>
#include <seccomp.h>
#include <stddef.h>

/* System calls that change the file system whatever their arguments. openat2 takes its flags behind a pointer,
 * which a filter cannot read, so it is refused outright (callers fall back to openat). io_uring could write without
 * any of these calls, so setting one up is refused too. */
static const char* const deniedCalls[] = {
    "creat",      "openat2",      "open_by_handle_at", "io_uring_setup", "truncate",   "unlink",     "unlinkat",
    "rename",     "renameat",     "renameat2",         "mkdir",          "mkdirat",    "rmdir",      "link",
    "linkat",     "symlink",      "symlinkat",         "mknod",          "mknodat",    "chmod",      "fchmod",
    "fchmodat",   "chown",        "fchown",            "lchown",         "fchownat",   "utime",      "utimes",
    "futimesat",  "utimensat",    "setxattr",          "lsetxattr",      "fsetxattr",  "removexattr",
    "lremovexattr", "fremovexattr",
};

/* Open flags that ask for writing, creating, truncating or appending; any one of them is refused. */
static const unsigned long writeFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND};

static int denyOpenWithWriteFlags(scmp_filter_ctx filter, const char* call, unsigned int flagsArgument) {
    const int number = seccomp_syscall_resolve_name(call);
    if (number == __NR_SCMP_ERROR) return 0; /* not a call of this architecture */
    for (unsigned i = 0; i < sizeof writeFlags / sizeof writeFlags[0]; ++i) {
        const int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), number, 1,
                                        SCMP_CMP(flagsArgument, SCMP_CMP_MASKED_EQ, writeFlags[i], writeFlags[i]));
        if (rc != 0) return rc;
    }
    return 0;
}

int32_t corvane_deny_file_writes(void) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == NULL) return -ENOMEM;
    /* No new privileges lets an unprivileged process load the filter; thread sync puts every existing thread under
     * it as well (new threads inherit it). */
    int rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1);
    if (rc == 0) rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    for (unsigned i = 0; rc == 0 && i < sizeof deniedCalls / sizeof deniedCalls[0]; ++i) {
        const int number = seccomp_syscall_resolve_name(deniedCalls[i]);
        if (number == __NR_SCMP_ERROR) continue;
        rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), number, 0);
    }
    if (rc == 0) rc = denyOpenWithWriteFlags(filter, "open", 1);
    if (rc == 0) rc = denyOpenWithWriteFlags(filter, "openat", 2);
    if (rc == 0) rc = seccomp_load(filter);
    seccomp_release(filter);
    return rc;
}
