// Starts a libtorrent session on loopback with every discovery switched off,
// waits for its listen socket and prints the port. A mismatch between the
// library's compile definitions and ours fails to link or crashes here.
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include <chrono>
#include <cstdio>

int main()
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error);
    lt::session session(pack);

    for (int round = 0; round < 100; ++round) {
        session.wait_for_alert(std::chrono::milliseconds(100));
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (auto* listening = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
                std::printf("libtorrent %s session listening on port %d\n", lt::version(),
                            listening->port);
                return 0;
            }
            if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(a)) {
                std::printf("listen failed: %s\n", failed->message().c_str());
                return 1;
            }
        }
    }
    std::printf("no listen socket within 10 s\n");
    return 1;
}
