#if defined(_WIN32)
#include "pf_ssh_login.h"
#endif
