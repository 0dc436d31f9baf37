// Where Google Chrome and Xshell 5 are installed on the examiner's PC, in the
// order the station tests them: the 32-bit program folder first.

#include "pf_process.h"

#include <cstdio>

namespace {

const char *const browsers[] = {
    "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
    "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
};
const char *const ssh_clients[] = {
    "C:\\Program Files (x86)\\NetSarang\\Xshell 5\\Xshell.exe",
    "C:\\Program Files\\NetSarang\\Xshell 5\\Xshell.exe",
    "D:\\Program Files (x86)\\NetSarang\\Xshell 5\\Xshell.exe",
    "D:\\Program Files\\NetSarang\\Xshell 5\\Xshell.exe",
};

} // namespace

int pf_tool_candidate(int which, int index, char *out, int size)
{
    constexpr int browser_count = sizeof browsers / sizeof browsers[0];
    constexpr int ssh_client_count = sizeof ssh_clients / sizeof ssh_clients[0];
    const char *const *table = which == 0 ? browsers : ssh_clients;
    int count = which == 0 ? browser_count : ssh_client_count;
    if (index < 0 || index >= count)
        return -1;
    return std::snprintf(out, static_cast<std::size_t>(size), "%s", table[index]) < size ? 0 : -1;
}
