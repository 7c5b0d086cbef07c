// A bare libtorrent session, the anchor of bench/daemon_memory.py: the
// settings a user of the library gets by default, listening on loopback
// without discovery. Each line on standard input names a torrent file,
// added stopped; an empty line is answered with the number held.
#include <libtorrent/session.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/settings_pack.hpp>

#include <iostream>
#include <string>

int main(int argc, char **argv) {
  if (argc != 3) return 2;  // PORT SAVE_PATH
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, std::string("127.0.0.1:") + argv[1]);
  for (auto name : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
                    lt::settings_pack::enable_natpmp})
    pack.set_bool(name, false);
  lt::session session(pack);
  int held = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) {
      std::cout << held << std::endl;
      continue;
    }
    lt::add_torrent_params params = lt::load_torrent_file(line);
    params.save_path = argv[2];
    params.flags |= lt::torrent_flags::paused;
    params.flags &= ~lt::torrent_flags::auto_managed;
    session.add_torrent(std::move(params));
    ++held;
  }
}
