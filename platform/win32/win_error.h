// The last system error of the calling thread as err's text, for the file
// calls of platform/win32 (file.cpp, path.cpp, whole_file.cpp): "call: the
// system's words", or "call: error N" when it has none. err holds PF_ERR_LEN
// bytes. Internal to platform/win32: POSIX reads errno through strerror at
// each call, so this has no counterpart there.
#pragma once

#if defined(_WIN32)

void pf_win32_set_error(char *err, const char *call);

#endif  // _WIN32
