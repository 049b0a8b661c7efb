#include "engine/disconnect.h"

#include <optional>
#include <utility>

#include "state/state.h"
#include "store/log.h"
#include "svc/service_client.h"

namespace ombrel::engine {

// Stand-in until the disconnect lands: there is nothing to end.
void stop_connection(state::AppState&) {}

void tunnel_teardown(state::AppState& app, bool hold) {
    struct Taken {
        bool previous_block;
        std::optional<svc::TunSession> session;
    };
    Taken taken = app.with_lock([&](state::StateInner& s) {
        Taken t{s.previous_block, std::move(s.tun_session)};
        s.tun_session.reset();
        s.previous_block = hold;
        return t;
    });
    if (hold) {
        if (!taken.previous_block)
            store::log_app_str(app.log_ring,
                        "kill switch: internet blocked until Ombrel connects again or is "
                        "disconnected");
    } else {
        bool stop = taken.session || taken.previous_block;
        if (!stop) {
            auto status = svc::service_status();
            if (status) {
                auto running = status->find("running");
                stop = running != status->end() && running->is_boolean() && running->get<bool>();
            }
        }
        if (stop) {
            (void)svc::service_stop();
            store::log_app_str(app.log_ring, "tunnel closed");
        }
    }
    // Closing the owning pipe last: after a stop there is nothing left to own, and with hold
    // the service keeps the armed block when its owner goes.
    taken.session.reset();
}

}  // namespace ombrel::engine
