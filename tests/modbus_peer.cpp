// modbus_peer: an independent Modbus RTU slave for tests, built on libmodbus.
//
//   modbus_peer <serial-path> <slave-id> [<address>=<value> | i<address>=<value>]...
//
// Opens serial-path (one end of a pseudo-terminal pair, e.g. a socat link) at
// 9600 8N1 and answers the requests addressed to slave-id until it is killed.
// It has 1024 holding registers and 1024 input registers, all 0 except the
// presets: "<address>=<value>" sets a holding register, "i<address>=<value>"
// an input register (addresses and values decimal or 0x hex). Writes
// (functions 6 and 16) change the holding registers, so a later read sees
// them. libmodbus answers what it does not implement (7, 8) with an
// exception reply, and refuses counts above its limits (read 125, write 123).
// A request for another slave is ignored, and so is the next frame on the
// line, which libmodbus takes for that other slave's answer.
//
// Prints "ready\n" on standard output once it listens; errors go to
// standard error with exit status 1 (bad arguments: 2).
#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int PEER_REGISTER_COUNT = 1024;

bool parse_number(const char* text, long limit, long* value) {
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || parsed < 0 || parsed > limit) return false;
    *value = parsed;
    return true;
}

// "<address>=<value>" or "i<address>=<value>" into the mapping.
bool apply_preset(modbus_mapping_t* mapping, const char* argument) {
    bool input_register = argument[0] == 'i';
    const char* text = input_register ? argument + 1 : argument;
    const char* equals = strchr(text, '=');
    if (!equals) return false;
    char address_text[32];
    size_t address_length = static_cast<size_t>(equals - text);
    if (address_length == 0 || address_length >= sizeof address_text) return false;
    memcpy(address_text, text, address_length);
    address_text[address_length] = '\0';
    long address = 0;
    long value = 0;
    if (!parse_number(address_text, PEER_REGISTER_COUNT - 1, &address) || !parse_number(equals + 1, 0xFFFF, &value))
        return false;
    uint16_t* table = input_register ? mapping->tab_input_registers : mapping->tab_registers;
    table[address] = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <serial-path> <slave-id> [<address>=<value> | i<address>=<value>]...\n", argv[0]);
        return 2;
    }
    long slave = 0;
    if (!parse_number(argv[2], 247, &slave)) {
        fprintf(stderr, "bad slave id: %s\n", argv[2]);
        return 2;
    }

    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, PEER_REGISTER_COUNT, PEER_REGISTER_COUNT);
    if (!mapping) {
        fprintf(stderr, "modbus_mapping_new: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        if (!apply_preset(mapping, argv[i])) {
            fprintf(stderr, "bad preset: %s\n", argv[i]);
            return 2;
        }
    }

    modbus_t* context = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
    if (!context || modbus_set_slave(context, static_cast<int>(slave)) != 0 || modbus_connect(context) != 0) {
        fprintf(stderr, "cannot listen on %s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }

    printf("ready\n");
    fflush(stdout);

    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        int length = modbus_receive(context, request);
        if (length > 0) {
            modbus_reply(context, request, length, mapping);
        } else if (length < 0) {
            if (errno == EBADF) return 1;
            // A broken frame, or a line without a peer yet: wait a little and listen again.
            usleep(1000);
        }
        // 0: a request for another slave, ignored.
    }
}
