#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("usage: VyreCore\n\nThe headless Vyre core. It takes no arguments.");
        return 0;
    }
    std::fputs("VyreCore: the core host is not built yet.\n", stderr);
    return 0;
}
