/* The floor of a round trip between two processes: 4 bytes there and back on a Unix stream
 * socket pair, COUNT times; prints the median of batches of 1000, in microseconds. With
 * "poll", each side first tries its read again and again for up to 50 us before it sleeps in
 * read, as kelvo's waits do; without it, each side sleeps at once and is woken for every
 * message.
 *
 *   pingpong [COUNT] [poll] */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"

static int polling;

static int receive(int fd, char* word) {
    if (polling) {
        double until = now() + 50e-6;
        do {
            int n = (int)recv(fd, word, 4, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        } while (now() < until);
    }
    return (int)read(fd, word, 4);
}

int main(int argc, char** argv) {
    int batches = argc > 1 ? atoi(argv[1]) / 1000 : 20;
    polling = argc > 2 && strcmp(argv[2], "poll") == 0;
    if (batches < 1) batches = 1;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        char word[4];
        while (receive(fds[1], word) == 4 && write(fds[1], word, 4) == 4) {
        }
        _exit(0);
    }
    close(fds[1]);
    double* each = calloc((size_t)batches, sizeof *each);
    char word[4] = {1, 2, 3, 4};
    for (int b = 0; b < batches; ++b) {
        double start = now();
        for (int i = 0; i < 1000; ++i) {
            if (write(fds[0], word, 4) != 4 || receive(fds[0], word) != 4) return 1;
        }
        each[b] = (now() - start) * 1e3; /* µs per round trip: ms per 1000 */
    }
    close(fds[0]);
    waitpid(child, NULL, 0);
    qsort(each, (size_t)batches, sizeof *each, ascending);
    printf("%.2f\n", each[batches / 2]);
    return 0;
}
