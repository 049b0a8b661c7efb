#include "subscription/sub_error.h"

namespace ombrel::subscription {

std::string sub_error_text(const SubError& error) {
    switch (error.kind) {
        case SubError::Kind::InvalidUrl:
            return "invalid_url";
        case SubError::Kind::Network:
            return "network:" + error.detail;
        case SubError::Kind::Http:
            return "http:" + std::to_string(error.status);
        case SubError::Kind::DeviceLimit:
            return "device_limit";
        case SubError::Kind::Empty:
            return "empty";
        case SubError::Kind::Parse:
            return "parse:" + error.detail;
    }
    return "empty";
}

}  // namespace ombrel::subscription
