// The service's entry: the command word decides what runs.
#include "service_host.h"

int main(int argc, char** argv) {
    return ombrel::service::svc_main(argc, argv);
}
