// The client's entry; everything else is the application shell's.
#include "app/entry.h"

int main(int argc, char** argv) {
    return ombrel::app::app_main(argc, argv);
}
