// Alert dispatch: takes what libtorrent reported since the last call and
// applies it to the engine's torrents, the mover and the resume store.
#pragma once

void alerts_process();
