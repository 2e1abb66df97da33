/* The price of entering the kernel and coming back: COUNT calls of getppid, which does nothing
 * else; prints the median of batches of 1000, in microseconds. Each wait, read and send that a
 * round trip makes costs at least this much.
 *
 *   syscall [COUNT] */
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"

int main(int argc, char** argv) {
    int batches = argc > 1 ? atoi(argv[1]) / 1000 : 100;
    if (batches < 1) batches = 1;
    double* each = malloc(sizeof(double) * (size_t)batches);
    if (each == NULL) return 1;
    for (int b = 0; b < batches; ++b) {
        double start = now();
        for (int i = 0; i < 1000; ++i) syscall(SYS_getppid);
        each[b] = (now() - start) * 1e6 / 1000;
    }
    qsort(each, (size_t)batches, sizeof(double), ascending);
    printf("%.2f\n", each[batches / 2]);
    free(each);
    return 0;
}
