// How platform/ says why a call failed. A call that can fail takes err, a
// buffer of PF_ERR_LEN bytes, and on failure fills it with the system call's
// name and the system's reason on one line: "bind: Address already in use".
// Where a socket call's err may be null, the caller does not want to know.
#pragma once

constexpr int PF_ERR_LEN = 160;

// The system's reason alone, what follows "call: " in err: for a message
// that names the call itself.
inline const char *pf_err_reason(const char *err)
{
    for (const char *p = err; p[0] != '\0'; p++) {
        if (p[0] == ':' && p[1] == ' ')
            return p + 2;
    }
    return err;
}
