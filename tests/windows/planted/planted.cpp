// Stands in for a program an attacker placed beside our executable under a system
// program's name; it only says that it ran.
#include <cstdio>

int main() {
    std::puts("planted netsh ran");
    return 0;
}
