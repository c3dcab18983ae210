#ifndef CORVANE_WRITE_GUARD_H
#define CORVANE_WRITE_GUARD_H
/* Denies every file write of this process, on every thread, until it ends; it cannot be lifted.
 * Afterwards opening a file for writing, creating, truncating, renaming or removing files and folders, links,
 * device nodes, changes of mode, owner, times or extended attributes fail with EACCES. Descriptors opened before
 * (standard output, standard error) keep working, and so do reads and read-only mappings.
 * Returns 0 when the denial is in force (also on a second call), any other value when the system refused it. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t corvane_deny_file_writes(void);

#ifdef __cplusplus
}
#endif

#endif
