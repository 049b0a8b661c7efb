// The client's entry. The application shell builds everything else.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("Ombrel %s\n", OMBREL_VERSION);
    return 0;
}
