#include <cstdio>

int main() {
    std::puts("usage: vyre-mcp            MCP server on standard input and output\n"
              "       vyre <command> ...  command-line tool");
    return 0;
}
