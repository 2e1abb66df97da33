/* The peer of bench/Throughput.cpp: one process whose threads all call Echo(int32) of the
 * message bus's echo service (busecho.c), each on a bus connection of its own, since a bus
 * connection is not for sharing between threads.
 *
 *   busthroughput ADDRESS NAME THREADS SECONDS            each thread waits for each reply
 *   busthroughput ADDRESS NAME IN_FLIGHT SECONDS async    one thread, IN_FLIGHT calls at once
 *   busthroughput ADDRESS NAME THREADS SECONDS oneway     no reply expected, each thread
 *                                                          flushing after every 64 calls
 *
 * Prints: calls PER_SECOND p50 MICROSECONDS p99 MICROSECONDS errors COUNT. A one-way call's
 * latency is the time until it was queued, and its count what was sent. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include "clock.h"

/* One per calling thread, filled only by that thread: latencies holds count measured calls in
   microseconds in a buffer of capacity entries, and errors counts failed or wrong replies, or is
   set to -1 when the thread could not connect. */
struct Caller {
    pthread_t thread;
    double* latencies;
    size_t count, capacity;
    long errors;
};

static const char* gAddress;
static const char* gName;
static double gSeconds;
/* The callers spin on this flag after connecting, so that each starts its clock and its calls
   together with the others. */
static atomic_int gGo;
static int gInFlight; /* async: the calls kept started; 0 otherwise */
static int gOneWay;

/* Grows the buffer by doubling, starting at 65536 entries, then stores the time since start in
   microseconds: a start of 2.000000 s read back at 2.000031 s gives 31. */
static void record(struct Caller* caller, double start) {
    if (caller->count == caller->capacity) {
        caller->capacity = caller->capacity ? 2 * caller->capacity : 65536;
        caller->latencies = realloc(caller->latencies, caller->capacity * sizeof(double));
    }
    caller->latencies[caller->count++] = (now() - start) * 1e6;
}

/* One per async call in flight, allocated by callAsync and freed by answered; running points at
   callAsync's local count of calls in flight, and slot is the call's registration, which answered
   releases. */
struct Started {
    struct Caller* caller;
    double start;
    int32_t sent;
    int* running;
    sd_bus_slot* slot;
};

/* A method error, an unreadable reply or an echoed value other than the one sent each count one
   error, but the call's latency is recorded either way, so the rate includes failed calls. */
static int answered(sd_bus_message* reply, void* data, sd_bus_error* error) {
    (void)error;
    struct Started* started = data;
    int32_t value = -1;
    if (sd_bus_message_is_method_error(reply, NULL) ||
        sd_bus_message_read(reply, "i", &value) < 0 || value != started->sent) {
        started->caller->errors++;
    }
    record(started->caller, started->start);
    --*started->running;
    sd_bus_slot_unref(started->slot);
    free(started);
    return 0;
}

static void callAsync(struct Caller* caller, sd_bus* bus, double end) {
    int running = 0;
    for (int32_t i = 0; now() < end; ++i) {
        /* Keeps at most gInFlight calls started: processes one queued message at a time, and waits
           without limit only when nothing is ready. */
        while (running >= gInFlight) {
            int r = sd_bus_process(bus, NULL);
            if (r < 0) return;
            if (r == 0) sd_bus_wait(bus, (uint64_t)-1);
        }
        struct Started* started = calloc(1, sizeof *started);
        started->caller = caller;
        started->start = now();
        started->sent = i;
        started->running = &running;
        if (sd_bus_call_method_async(bus, &started->slot, gName, "/", "org.kelvo.bench.Echo",
                                     "Echo", answered, started, "i", i) < 0) {
            /* A call that could not be started is counted as an error but neither recorded nor
               counted as in flight. */
            caller->errors++;
            free(started);
            continue;
        }
        ++running;
    }
    /* Once time is up, the calls still in flight are waited for, and their latencies count too. */
    while (running > 0) {
        int r = sd_bus_process(bus, NULL);
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus, (uint64_t)-1);
    }
}

static void callOneWay(struct Caller* caller, sd_bus* bus, double end) {
    for (int32_t i = 0;; ++i) {
        double start = now();
        if (start >= end) break;
        sd_bus_message* message = NULL;
        int r = sd_bus_message_new_method_call(bus, &message, gName, "/", "org.kelvo.bench.Echo",
                                               "Echo");
        if (r >= 0) r = sd_bus_message_append(message, "i", i);
        /* With no reply expected the call ends when sd_bus_send queues it, which is the time
           record measures. */
        if (r >= 0) r = sd_bus_message_set_expect_reply(message, 0);
        if (r >= 0) r = sd_bus_send(bus, message, NULL);
        sd_bus_message_unref(message);
        /* Flushes after calls 63, 127, 191 and so on, so queued calls reach the socket in batches
           of 64. */
        if (r >= 0 && i % 64 == 63) r = sd_bus_flush(bus);
        if (r < 0) caller->errors++;
        record(caller, start);
    }
    /* Sends what was queued after the last multiple of 64. */
    sd_bus_flush(bus);
}

static void* call(void* argument) {
    struct Caller* caller = argument;
    sd_bus* bus = NULL;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, gAddress);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        caller->errors = -1;
        return NULL;
    }
    while (!atomic_load(&gGo)) sched_yield();
    double end = now() + gSeconds;
    if (gInFlight > 0 || gOneWay) {
        if (gOneWay) {
            callOneWay(caller, bus, end);
        } else {
            callAsync(caller, bus, end);
        }
        sd_bus_flush_close_unref(bus);
        return NULL;
    }
    /* Each blocking call counts as an error when it fails, its reply cannot be read, or the echoed
       value differs from i. */
    for (int32_t i = 0;; ++i) {
        double start = now();
        if (start >= end) break;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = NULL;
        int32_t value = -1;
        r = sd_bus_call_method(bus, gName, "/", "org.kelvo.bench.Echo", "Echo", &error, &reply, "i",
                               i);
        if (r < 0 || sd_bus_message_read(reply, "i", &value) < 0 || value != i) caller->errors++;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        record(caller, start);
    }
    sd_bus_flush_close_unref(bus);
    return NULL;
}

int main(int argc, char** argv) {
    /* Five words mean the default mode, sync. */
    const char* mode = argc == 6 ? argv[5] : "sync";
    if ((argc != 5 && argc != 6) ||
        (strcmp(mode, "sync") != 0 && strcmp(mode, "async") != 0 && strcmp(mode, "oneway") != 0)) {
        fprintf(stderr, "usage: busthroughput ADDRESS NAME THREADS SECONDS [sync|async|oneway]\n");
        return 2;
    }
    gAddress = argv[1];
    gName = argv[2];
    int threads = atoi(argv[3]);
    gSeconds = atof(argv[4]);
    /* In async mode the THREADS word becomes the number of calls in flight on one thread: "8
       SECONDS async" gives gInFlight 8 and one caller. */
    if (strcmp(mode, "async") == 0) {
        gInFlight = threads;
        threads = 1;
    }
    gOneWay = strcmp(mode, "oneway") == 0;
    struct Caller* callers = calloc((size_t)threads, sizeof *callers);
    for (int t = 0; t < threads; ++t) pthread_create(&callers[t].thread, NULL, call, &callers[t]);
    /* The clock runs from just before go until the last join, so the rate includes the wait for
       async replies: 50000 calls over 2.5 s print 20000. */
    double started = now();
    atomic_store(&gGo, 1);
    size_t total = 0;
    long errors = 0;
    for (int t = 0; t < threads; ++t) {
        pthread_join(callers[t].thread, NULL);
        total += callers[t].count;
        errors += callers[t].errors;
    }
    double seconds = now() - started;
    /* With no call recorded there is no percentile to pick. */
    if (total == 0) return 1;
    double* all = malloc(total * sizeof(double));
    size_t at = 0;
    for (int t = 0; t < threads; ++t) {
        memcpy(all + at, callers[t].latencies, callers[t].count * sizeof(double));
        at += callers[t].count;
    }
    /* Percentiles are picked by index in the sorted latencies: 1000 calls give p50 at index 499
       and p99 at index 989. */
    qsort(all, total, sizeof(double), ascending);
    printf("calls %.0f p50 %.0f p99 %.0f errors %ld\n", (double)total / seconds,
           all[(total - 1) / 2], all[(size_t)(0.99 * (double)(total - 1))], errors);
    return 0;
}
