// wine_probe: small jobs for the Wine set-up of the end-to-end suite.
//
//   wine_probe acp          prints "<ANSI code page> <OEM code page>", e.g. "949 949"
//   wine_probe stay <s>     stays for s seconds (1 to 86400) and ends; while it runs
//                           the wineserver and Wine's own processes stay up, so each
//                           further program start takes milliseconds, not a second
//   wine_probe version <f>  prints what Windows reads from the version resource of
//                           file f: "<file version> <product version>", then the
//                           lines "ProductName=", "ProductVersion=", "FileDescription="
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long STAY_MAX_SECONDS = 86400;

int usage()
{
    std::fprintf(stderr, "usage: wine_probe acp | stay <seconds> | version <file>\n");
    return 2;
}

// The version resource through the API that a file's Properties page uses.
int print_version(const char *path)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    static char info[16384];
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(path, 0, size, info)) {
        std::fprintf(stderr, "wine_probe: %s: no version resource\n", path);
        return 1;
    }
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info, "\\", reinterpret_cast<void **>(&fixed), &length) ||
        length < sizeof *fixed) {
        std::fprintf(stderr, "wine_probe: %s: no fixed version\n", path);
        return 1;
    }
    const DWORD parts[] = {fixed->dwFileVersionMS, fixed->dwFileVersionLS,
                           fixed->dwProductVersionMS, fixed->dwProductVersionLS};
    std::printf("%u.%u.%u.%u %u.%u.%u.%u\n",
                unsigned(HIWORD(parts[0])), unsigned(LOWORD(parts[0])),
                unsigned(HIWORD(parts[1])), unsigned(LOWORD(parts[1])),
                unsigned(HIWORD(parts[2])), unsigned(LOWORD(parts[2])),
                unsigned(HIWORD(parts[3])), unsigned(LOWORD(parts[3])));
    static const char *const keys[] = {"ProductName", "ProductVersion", "FileDescription"};
    for (const char *key : keys) {
        char query[64];
        std::snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", key);
        char *value = nullptr;
        if (!VerQueryValueA(info, query, reinterpret_cast<void **>(&value), &length))
            value = nullptr;
        std::printf("%s=%s\n", key, value ? value : "");
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "acp") == 0) {
        std::printf("%u %u\n", GetACP(), GetOEMCP());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "stay") == 0) {
        long seconds = std::strtol(argv[2], nullptr, 10);
        if (seconds < 1 || seconds > STAY_MAX_SECONDS) {
            return usage();
        }
        Sleep(static_cast<DWORD>(seconds) * 1000);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "version") == 0) {
        return print_version(argv[2]);
    }
    return usage();
}
