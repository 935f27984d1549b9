// Result words and reasons of failed reads, as the feed's records carry them.
#include "feed/feed_words.h"

#include <stdio.h>

#include "modbus/exception_reply.h"
#include "modbus/modbus_rtu.h"

const char* feed_result_word(int result, int exception_code) {
    switch (result) {
        case MODBUS_OK: return "ok";
        case MODBUS_ERR_TIMEOUT: return "timeout";
        // modbus_transaction returns MODBUS_ERR_CRC for an exception reply too, so only a nonzero
        // code tells the two apart.
        case MODBUS_ERR_CRC: return exception_code != 0 ? "exception" : "crc";
        case MODBUS_ERR_SLAVE: return "slave";
        case MODBUS_ERR_FUNCTION: return "function";
        default: return "port";
    }
}

// poll_time_ms appears only in the timeout text. Call this for failed reads only: MODBUS_OK would
// reach the default case and give "failed read (0)".
const char* feed_failure_reason(int result, int exception_code, int poll_time_ms) {
    // The longest text, for exception code 11, takes 60 characters, so 96 bytes hold each reason
    // with its terminator.
    static char reason[96];
    switch (result) {
        case MODBUS_ERR_TIMEOUT: snprintf(reason, sizeof reason, "no reply within %d ms", poll_time_ms); break;
        case MODBUS_ERR_CRC:
            if (exception_code == 0) return "reply failed its CRC check";
            if (const char* words = modbus_exception_text(exception_code))
                snprintf(reason, sizeof reason, "exception reply %d (%s)", exception_code, words);
            else
                snprintf(reason, sizeof reason, "exception reply %d", exception_code);
            break;
        case MODBUS_ERR_SLAVE: return "reply from another slave";
        case MODBUS_ERR_FUNCTION: return "reply with an unexpected function code";
        default: snprintf(reason, sizeof reason, "failed read (%d)", result); break;
    }
    return reason;
}
