#ifndef MACH_TASK_SELF_WRAPPER_H
#define MACH_TASK_SELF_WRAPPER_H
/* The toolkit's handle on its own process for memory queries. On Linux the "task port" is the process id and the
   virtual-memory information comes from /proc/<pid>/status. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint64_t resident_size;      /* VmRSS, bytes */
    uint64_t resident_size_peak; /* VmHWM, bytes */
} sonavex_task_vm_info;

/* The calling process's task handle (its pid). */
int get_current_task_port(void);

/* Fills `info` for the task; returns 0 on success, -1 when the figures cannot be read. */
int sonavex_task_vm_info_read(int task, sonavex_task_vm_info* info);

#ifdef __cplusplus
}
#endif
#endif
