// The service's entry: the command word decides what runs.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("ombrel-svc %s\n", OMBREL_VERSION);
    return 0;
}
