/* What the processor-identification instruction costs, and how many of them a program executes
 * from exec to exit. On a virtual machine the instruction is answered by the hypervisor, and a
 * C library's start-up asks it about the processor and its caches many times before main, so
 * this is part of every process's start-up floor.
 *
 * Prints the median cost of one instruction over batches of 100, in microseconds; then, when
 * a command is given, runs it once under single-stepping and prints how many instructions it
 * executed and how many of them identified the processor.
 *
 *   cpuid [CMD...] */
#include <cpuid.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"

enum { kBatches = 50, kPerBatch = 100 };

static double costOfOne(void) {
    double each[kBatches];
    unsigned a, b, c, d;
    for (int batch = 0; batch < kBatches; ++batch) {
        double start = now();
        for (int i = 0; i < kPerBatch; ++i) __cpuid_count(4, (unsigned)i & 3, a, b, c, d);
        each[batch] = (now() - start) * 1e6 / kPerBatch;
    }
    qsort(each, kBatches, sizeof each[0], ascending);
    (void)a, (void)b, (void)c, (void)d;
    return each[kBatches / 2];
}

/* Single-steps argv from its exec to its exit. Returns 0 and the counts, or -1. */
static int countInstructions(char** argv, long* executed, long* identifying) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(127);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    /* The child stops at its exec; from there, one instruction at a time. */
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -1;
    *executed = 0;
    *identifying = 0;
    for (;;) {
        struct user_regs_struct registers;
        if (ptrace(PTRACE_GETREGS, child, NULL, &registers) != 0) break;
        errno = 0;
        long word = ptrace(PTRACE_PEEKTEXT, child, (void*)registers.rip, NULL);
        if (errno == 0 && (word & 0xFFFF) == 0xA20F) ++*identifying; /* 0F A2 */
        if (ptrace(PTRACE_SINGLESTEP, child, NULL, NULL) != 0) break;
        if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
        ++*executed;
    }
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
        return -1;
    }
    return 0;
}

int main(int argc, char** argv) {
    printf("%.2f", costOfOne());
    if (argc > 1) {
        long executed = 0, identifying = 0;
        if (countInstructions(argv + 1, &executed, &identifying) != 0) {
            printf("\n");
            fprintf(stderr, "cpuid: could not follow %s\n", argv[1]);
            return 1;
        }
        printf(" %ld %ld", executed, identifying);
    }
    printf("\n");
    return 0;
}
