/* The peer's side of the large-payload comparison, on a private message bus.
 *
 *   busbigdata ADDRESS serve                         owns org.kelvo.bench.Big and answers, on
 *                                                    object "/" with interface
 *                                                    org.kelvo.bench.Big, SumArray(ay) -> t and
 *                                                    SumFd(h) -> t; prints "ready"
 *   busbigdata ADDRESS SIZE array|memfd ROUNDS       the client
 *
 * SumFd maps the sealed memory file it is passed read-only and reads all of it. The client
 * fills its buffer once; a call with an array is timed from appending the array to the reply,
 * a call with a memory file from making it, writing the buffer into it and sealing it, as
 * kelvo's region is made, to the reply. Prints: median MICROSECONDS min MICROSECONDS, or "failed"
 * and why.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

static uint64_t checksum(const uint8_t* bytes, size_t size) {
    uint64_t sum = 0;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        uint64_t word;
        memcpy(&word, bytes + at, 8);
        sum += word;
    }
    return sum;
}

static int sumArray(sd_bus_message* message, void* data, sd_bus_error* error) {
    (void)data;
    (void)error;
    const void* bytes = NULL;
    size_t size = 0;
    int r = sd_bus_message_read_array(message, 'y', &bytes, &size);
    if (r < 0) return r;
    return sd_bus_reply_method_return(message, "t", checksum(bytes, size));
}

static int sumFd(sd_bus_message* message, void* data, sd_bus_error* error) {
    (void)data;
    (void)error;
    int fd = -1;
    int r = sd_bus_message_read(message, "h", &fd);
    if (r < 0) return r;
    struct stat status;
    int seals = fcntl(fd, F_GET_SEALS);
    if (fstat(fd, &status) != 0 || seals < 0 || (seals & F_SEAL_WRITE) == 0) return -EINVAL;
    size_t size = (size_t)status.st_size;
    void* at = mmap(NULL, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (at == MAP_FAILED) return -ENOMEM;
    uint64_t sum = checksum(at, size);
    munmap(at, size);
    return sd_bus_reply_method_return(message, "t", sum);
}

static const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SumArray", "ay", "t", sumArray, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SumFd", "h", "t", sumFd, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

static sd_bus* connectTo(const char* address) {
    sd_bus* bus = NULL;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    return r >= 0 ? bus : NULL;
}

static int serve(const char* address) {
    sd_bus* bus = connectTo(address);
    int r = bus ? 0 : -1;
    if (r >= 0) r = sd_bus_add_object_vtable(bus, NULL, "/", "org.kelvo.bench.Big", vtable, NULL);
    if (r >= 0) r = sd_bus_request_name(bus, "org.kelvo.bench.Big", 0);
    if (r < 0) {
        printf("failed: %d\n", r);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        r = sd_bus_process(bus, NULL);
        if (r < 0) return 1;
        if (r == 0 && sd_bus_wait(bus, (uint64_t)-1) < 0) return 1;
    }
}

static double now(void) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return (double)at.tv_sec * 1e6 + (double)at.tv_nsec / 1e3;
}

static int byValue(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[2], "serve") == 0) return serve(argv[1]);
    if (argc != 5) {
        fprintf(stderr, "usage: busbigdata ADDRESS serve | ADDRESS SIZE array|memfd ROUNDS\n");
        return 2;
    }
    size_t size = strtoull(argv[2], NULL, 10);
    int memfd = strcmp(argv[3], "memfd") == 0;
    int rounds = atoi(argv[4]);
    sd_bus* bus = connectTo(argv[1]);
    uint8_t* filled = malloc(size);
    double* times = calloc((size_t)rounds, sizeof *times);
    if (bus == NULL || filled == NULL || times == NULL) {
        printf("failed: no bus\n");
        return 1;
    }
    for (size_t i = 0; i < size; ++i) filled[i] = (uint8_t)(i * 31 + 7);
    uint64_t expected = checksum(filled, size);
    for (int round = 0; round < rounds; ++round) {
        double start = now();
        sd_bus_message* message = NULL;
        int r = sd_bus_message_new_method_call(bus, &message, "org.kelvo.bench.Big", "/",
                                               "org.kelvo.bench.Big", memfd ? "SumFd" : "SumArray");
        if (r >= 0 && memfd) {
            /* Written through the file, as kelvo's region is made. */
            int fd = memfd_create("bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            size_t done = 0;
            if (fd >= 0 && ftruncate(fd, (off_t)size) == 0) {
                while (done < size) {
                    ssize_t n = pwrite(fd, filled + done, size - done, (off_t)done);
                    if (n <= 0) break;
                    done += (size_t)n;
                }
            }
            r = done == size ? fcntl(fd, F_ADD_SEALS,
                                     F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)
                             : -ENOMEM;
            if (r >= 0) r = sd_bus_message_append(message, "h", fd);
            if (fd >= 0) close(fd);
        } else if (r >= 0) {
            r = sd_bus_message_append_array(message, 'y', filled, size);
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = NULL;
        uint64_t sum = 0;
        if (r >= 0) r = sd_bus_call(bus, message, 120 * 1000000ULL, &error, &reply);
        if (r >= 0) r = sd_bus_message_read(reply, "t", &sum);
        times[round] = now() - start;
        if (r < 0 || sum != expected) {
            printf("failed: %s\n",
                   r < 0 ? (error.message ? error.message : strerror(-r)) : "wrong checksum");
            return 1;
        }
        sd_bus_message_unref(reply);
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
    qsort(times, (size_t)rounds, sizeof *times, byValue);
    printf("median %.0f min %.0f\n", times[rounds / 2], times[0]);
    return 0;
}
