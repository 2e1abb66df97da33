/* Times whole processes. With one command, runs it RUNS times; with two (separated by "--"),
 * runs them in turn, A then B, RUNS times each, and compares them pair by pair. Prints medians
 * and min-max in milliseconds, the median of the per-pair ratios A/B, the median processor time
 * of A (user and system), and the largest resident set of A in KiB (the kernel's count for the
 * child, which includes what this small static program had before exec: compare with a program
 * that does nothing).
 *
 *   wallclock RUNS LABEL CMD... [-- CMD...]
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "clock.h"

extern char** environ;

/* Runs argv to its end with standard output thrown away; its wall time in ms, or -1 when it
 * could not run or did not exit 0 (a comparison of failures would mean nothing). */
static double runOnce(char** argv, long* maxrss, double* cpu) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    double start = now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) return -1;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    double elapsed = (now() - start) * 1e3;
    posix_spawn_file_actions_destroy(&actions);
    if (maxrss != NULL && usage.ru_maxrss > *maxrss) *maxrss = usage.ru_maxrss;
    if (cpu != NULL) {
        *cpu = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "wallclock: %s did not exit 0\n", argv[0]);
        return -1;
    }
    return elapsed;
}

static void describe(const char* what, double* values, int count) {
    qsort(values, (size_t)count, sizeof *values, ascending);
    printf(" %s %.3f [%.3f-%.3f]", what, values[count / 2], values[0], values[count - 1]);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: wallclock RUNS LABEL CMD... [-- CMD...]\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    const char* label = argv[2];
    char** first = argv + 3;
    char** second = NULL;
    for (char** word = first; *word != NULL; ++word) {
        if (strcmp(*word, "--") == 0) {
            *word = NULL;
            second = word + 1;
            break;
        }
    }
    double* a = calloc((size_t)runs, sizeof *a);
    double* b = calloc((size_t)runs, sizeof *b);
    double* ratio = calloc((size_t)runs, sizeof *ratio);
    double* cpu = calloc((size_t)runs, sizeof *cpu);
    long maxrss = 0;
    /* One run of each first, unmeasured, so that neither pays for a cold cache. */
    if (runOnce(first, NULL, NULL) < 0 || (second != NULL && runOnce(second, NULL, NULL) < 0)) {
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        if ((a[i] = runOnce(first, &maxrss, &cpu[i])) < 0) return 1;
        if (second != NULL) {
            if ((b[i] = runOnce(second, NULL, NULL)) < 0) return 1;
            ratio[i] = a[i] / b[i];
        }
    }
    printf("%s:", label);
    describe("ms", a, runs);
    if (second != NULL) {
        describe("vs ms", b, runs);
        describe("ratio", ratio, runs);
    }
    qsort(cpu, (size_t)runs, sizeof *cpu, ascending);
    printf(" cpu_ms %.3f peak_kib %ld\n", cpu[runs / 2], maxrss);
    return 0;
}
