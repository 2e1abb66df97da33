/* The peer's side of the comparison: one process on a private message bus that owns N names
 * (org.kelvo.bench.S0000 ...) and answers Echo(int32) -> int32 on object "/" with interface
 * org.kelvo.bench.Echo. Prints "ready" once every name is owned.
 *
 *   busecho ADDRESS N
 */
#include <stdio.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

static int echo(sd_bus_message* message, void* data, sd_bus_error* error) {
    (void)data;
    (void)error;
    int32_t value = 0;
    int r = sd_bus_message_read(message, "i", &value);
    if (r < 0) return r;
    return sd_bus_reply_method_return(message, "i", value);
}

static const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "i", "i", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: busecho ADDRESS N\n");
        return 2;
    }
    sd_bus* bus = NULL;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, NULL, "/", "org.kelvo.bench.Echo", vtable, NULL);
    for (int i = 0; r >= 0 && i < atoi(argv[2]); ++i) {
        char name[64];
        snprintf(name, sizeof name, "org.kelvo.bench.S%04d", i);
        r = sd_bus_request_name(bus, name, 0);
    }
    if (r < 0) {
        fprintf(stderr, "busecho: %d\n", r);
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
