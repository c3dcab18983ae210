/*
 * Answers memory queries on Linux: the task handle is the pid, and the VmRSS and VmHWM lines of
 * /proc/<pid>/status are read in bytes.
 */
#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int get_current_task_port(void) { return (int)getpid(); }

int sonavex_task_vm_info_read(int task, sonavex_task_vm_info* info) {
    char path[64];
    char line[256];
    int haveRss = 0;
    FILE* f;
    if (!info || task <= 0) return -1;
    snprintf(path, sizeof path, "/proc/%d/status", task);
    f = fopen(path, "re");
    if (!f) return -1;
    memset(info, 0, sizeof *info);
    while (fgets(line, sizeof line, f)) {
        unsigned long long kb;
        if (sscanf(line, "VmRSS: %llu kB", &kb) == 1) {
            info->resident_size = (uint64_t)kb * 1024u;
            haveRss = 1;
        } else if (sscanf(line, "VmHWM: %llu kB", &kb) == 1) {
            info->resident_size_peak = (uint64_t)kb * 1024u;
        }
    }
    fclose(f);
    /* With no VmRSS line the call fails; a peak missing or below the resident size is raised to
       it. */
    if (!haveRss) return -1;
    if (info->resident_size_peak < info->resident_size) info->resident_size_peak = info->resident_size;
    return 0;
}
