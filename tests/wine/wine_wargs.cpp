// wine_wargs: a launch target that records its arguments as CommandLineToArgvW
// reads them from its command line, converted back to code page 949. The C
// runtime's own reading is what the stand-in records; the two must agree.
//
// Appends one record to the file named by STANDIN_LOG, in the stand-in's form:
// the argument count, then each argument in lower-case hex, "-" for an empty one.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int ARG_BYTES = 8192;

void write_arg(std::FILE *f, const wchar_t *arg)
{
    static char bytes[ARG_BYTES];
    int n = WideCharToMultiByte(949, 0, arg, -1, bytes, sizeof bytes, nullptr, nullptr);
    if (n <= 1) {
        std::fputc(n == 1 ? '-' : '!', f);
        return;
    }
    for (int i = 0; i < n - 1; i++) {
        std::fprintf(f, "%02x", static_cast<unsigned char>(bytes[i]));
    }
}

}  // namespace

int main()
{
    const char *log_path = std::getenv("STANDIN_LOG");
    int count = 0;
    wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (log_path == nullptr || args == nullptr) {
        return 1;
    }
    std::FILE *f = std::fopen(log_path, "ab");
    if (f == nullptr) {
        return 1;
    }
    std::fprintf(f, "%d", count - 1);
    for (int i = 1; i < count; i++) {
        std::fputc(' ', f);
        write_arg(f, args[i]);
    }
    std::fputc('\n', f);
    std::fclose(f);
    LocalFree(args);
    return 0;
}
