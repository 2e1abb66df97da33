/* What the small timing programs share: a monotonic clock in seconds, and the order for qsort
 * that finds their medians. */
#ifndef KELVO_BENCH_PEER_CLOCK_H
#define KELVO_BENCH_PEER_CLOCK_H

#include <time.h>

static inline double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static inline int ascending(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

#endif
