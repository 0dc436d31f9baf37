// wine_probe: small jobs for the Wine set-up of the end-to-end suite.
//
//   wine_probe acp          prints "<ANSI code page> <OEM code page>", e.g. "949 949"
//   wine_probe stay <s>     stays for s seconds (1 to 86400) and ends; while it runs
//                           the wineserver and Wine's own processes stay up, so each
//                           further program start takes milliseconds, not a second
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long STAY_MAX_SECONDS = 86400;

int usage()
{
    std::fprintf(stderr, "usage: wine_probe acp | stay <seconds>\n");
    return 2;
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
    return usage();
}
